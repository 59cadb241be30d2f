#include "lines.h"

#include "windirs.h"

#include <QFile>
#include <QFileInfo>
#include <QSerialPort>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

namespace {

QString systemError(const char* what)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromLocal8Bit(std::strerror(errno)));
}

// Where the link points, exactly as written in it.
QString linkTarget(const QString& path)
{
    char target[4096];
    const ssize_t n = ::readlink(path.toLocal8Bit().constData(), target, sizeof target);
    return n > 0 ? QString::fromLocal8Bit(target, n) : QString();
}

} // namespace

// ---- PtyLine ---------------------------------------------------------------

std::unique_ptr<PtyLine> PtyLine::open(QString* error)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        *error = systemError("no pseudo-terminal");
        if (master >= 0)
            ::close(master);
        return nullptr;
    }
    const QString slavePath = QString::fromLocal8Bit(ptsname(master));
    const int slave = ::open(ptsname(master), O_RDWR | O_NOCTTY);
    termios raw {};
    if (slave < 0 || tcgetattr(slave, &raw) != 0) {
        *error = systemError("cannot open the pseudo-terminal's slave");
        ::close(master);
        return nullptr;
    }
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    return std::unique_ptr<PtyLine>(new PtyLine(master, slave, slavePath));
}

PtyLine::PtyLine(int master, int slave, const QString& slavePath)
    : m_master(master)
    , m_slaveKeepAlive(slave)
    , m_slavePath(slavePath)
    , m_notifier(new QSocketNotifier(master, QSocketNotifier::Read, this))
{
    connect(m_notifier, &QSocketNotifier::activated, this, &PtyLine::readAll);
}

PtyLine::~PtyLine()
{
    ::close(m_slaveKeepAlive);
    ::close(m_master);
}

void PtyLine::readAll()
{
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(m_master, buffer, sizeof buffer);
        if (n > 0) {
            emit received(QByteArray(buffer, n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || errno != EAGAIN) {
            m_notifier->setEnabled(false);
            emit problem(systemError("line closed"));
        }
        return;
    }
}

void PtyLine::write(const QByteArray& bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(m_master, bytes.constData() + done, size_t(bytes.size() - done));
        if (n > 0) {
            done += n;
        } else if (n < 0 && errno != EINTR) {
            // Nobody reads the other side and its buffer is full.
            emit problem(QStringLiteral("line full, %1 bytes dropped").arg(bytes.size() - done));
            return;
        }
    }
}

QString PtyLine::description() const
{
    return m_slavePath;
}

// ---- SerialDeviceLine ----------------------------------------------------------

std::unique_ptr<SerialDeviceLine> SerialDeviceLine::open(const QString& path, int baud, QString* error)
{
    auto* port = new QSerialPort(path);
    port->setBaudRate(baud);
    port->setDataBits(QSerialPort::Data8);
    port->setParity(QSerialPort::NoParity);
    port->setStopBits(QSerialPort::OneStop);
    port->setFlowControl(QSerialPort::NoFlowControl);
    if (!port->open(QIODevice::ReadWrite)) {
        *error = QStringLiteral("cannot open %1: %2").arg(path, port->errorString());
        delete port;
        return nullptr;
    }
    return std::unique_ptr<SerialDeviceLine>(new SerialDeviceLine(port, path));
}

SerialDeviceLine::SerialDeviceLine(QSerialPort* port, const QString& path)
    : m_port(port)
    , m_path(path)
{
    m_port->setParent(this);
    connect(m_port, &QSerialPort::readyRead, this, [this] { emit received(m_port->readAll()); });
    connect(m_port, &QSerialPort::errorOccurred, this, [this](QSerialPort::SerialPortError code) {
        if (code != QSerialPort::NoError)
            emit problem(m_port->errorString());
    });
}

void SerialDeviceLine::write(const QByteArray& bytes)
{
    m_port->write(bytes);
}

QString SerialDeviceLine::description() const
{
    return QStringLiteral("%1 at %2 bit/s").arg(m_path).arg(m_port->baudRate());
}

// ---- ComLink ---------------------------------------------------------------

std::unique_ptr<ComLink> ComLink::make(int com, const QString& device, QString* error)
{
    const QString path = QStringLiteral("%1/COM%2").arg(WinDirs::windowsDirectory()).arg(com);
    const QFileInfo existing(path);
    if (existing.isSymLink() && existing.exists()) {
        *error = QStringLiteral("%1 already links to %2, which is in use by something else; "
                                "remove the link or choose another --com")
                     .arg(path, linkTarget(path));
        return nullptr;
    }
    if (existing.exists()) {
        *error = QStringLiteral("%1 exists and is not a link; remove it or choose another --com").arg(path);
        return nullptr;
    }
    QFile::remove(path); // a link left over from a sign that is gone
    if (::symlink(device.toLocal8Bit().constData(), path.toLocal8Bit().constData()) != 0) {
        *error = systemError(qPrintable(QStringLiteral("cannot link %1").arg(path)));
        return nullptr;
    }
    return std::unique_ptr<ComLink>(new ComLink(path, device));
}

ComLink::ComLink(const QString& path, const QString& device)
    : m_path(path)
    , m_device(device)
{
}

ComLink::~ComLink()
{
    if (linkTarget(m_path) == m_device)
        QFile::remove(m_path);
}
