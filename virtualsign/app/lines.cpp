#include "lines.h"

#include "netport.h"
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

constexpr int kReadPerWakeUp = 4096;
constexpr int kOwnNameFd = 600;

QString systemError(const char* what)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(what), QString::fromLocal8Bit(std::strerror(errno)));
}

// The descriptor moved to a number of kOwnNameFd or above. Others reach the
// device through /proc/<pid>/fd/<n>; should the process number ever be
// handed out again, a process with that number is unlikely to hold a
// descriptor this high (a shell keeps its terminal at 0 to 2 and 255).
int highDescriptor(int fd)
{
    if (fd < 0)
        return fd;
    const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, kOwnNameFd);
    if (high < 0)
        return fd;
    ::close(fd);
    return high;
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
    const int slave = highDescriptor(::open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC));
    termios raw{};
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
    : m_master(master), m_slaveKeepAlive(slave), m_slavePath(slavePath),
      m_notifier(new QSocketNotifier(master, QSocketNotifier::Read, this))
{
    connect(m_notifier, &QSocketNotifier::activated, this, &PtyLine::readSome);
}

PtyLine::~PtyLine()
{
    ::close(m_slaveKeepAlive);
    ::close(m_master);
}

void PtyLine::readSome()
{
    // One buffer's worth per wake-up, never "until empty": under a continuous
    // stream the event loop still gets its turn between reads (the window, the
    // answer, SIGTERM), and the notifier fires again while bytes are left.
    char buffer[kReadPerWakeUp];
    ssize_t n = 0;
    do {
        n = ::read(m_master, buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        emit received(QByteArray(buffer, n));
    } else if (n == 0 || errno != EAGAIN) {
        m_notifier->setEnabled(false);
        emit problem(systemError("line closed"));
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

QString PtyLine::ownName() const
{
    return QStringLiteral("/proc/%1/fd/%2").arg(::getpid()).arg(m_slaveKeepAlive);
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

SerialDeviceLine::SerialDeviceLine(QSerialPort* port, const QString& path) : m_port(port), m_path(path)
{
    m_port->setParent(this);
    // Bounded as the pseudo-terminal's reads are: a stream never starves the window.
    m_port->setReadBufferSize(kReadPerWakeUp);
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

// ---- NetworkLine -------------------------------------------------------------

std::unique_ptr<NetworkLine> NetworkLine::open(const QString& url, int baud, QString* error)
{
    QString why;
    const std::optional<NetAddress> address = parseNetAddress(url, &why);
    auto* port = new NetPort;
    if (address)
        why = port->open(*address, quint32(baud));
    if (!why.isEmpty()) {
        *error = QStringLiteral("cannot open %1: %2").arg(url, why);
        delete port;
        return nullptr;
    }
    return std::unique_ptr<NetworkLine>(new NetworkLine(port, url, baud));
}

NetworkLine::NetworkLine(NetPort* port, const QString& url, int baud) : m_port(port), m_url(url), m_baud(baud)
{
    m_port->setParent(this);
    connect(m_port, &NetPort::received, this, &Line::received);
    connect(m_port, &NetPort::ended, this, &Line::problem);
}

// A sign answers without waiting for the wire: what the server has not taken
// yet goes out as it takes it.
void NetworkLine::write(const QByteArray& bytes)
{
    const QString why = m_port->write(bytes);
    if (!why.isEmpty())
        emit problem(why);
}

QString NetworkLine::description() const
{
    return m_port->address().kind == NetAddress::Kind::Rfc2217
               ? QStringLiteral("%1 at %2 bit/s").arg(m_url).arg(m_baud)
               : QStringLiteral("%1 (at the server's speed)").arg(m_url);
}

// ---- ComLink ---------------------------------------------------------------

namespace {

// What stands at path, in words for the user; empty when nothing does.
QString entryThere(const QString& path)
{
    const QFileInfo entry(path);
    if (entry.isSymLink()) {
        const QString target = linkTarget(path);
        return entry.exists() ? QStringLiteral("a link to %1").arg(target)
                              : QStringLiteral("a link to %1, which is not there").arg(target);
    }
    return entry.exists() ? QStringLiteral("not a link") : QString();
}

} // namespace

std::unique_ptr<ComLink> ComLink::make(int com, const QString& target, QString* error)
{
    const QString path = QStringLiteral("%1/COM%2").arg(WinDirs::windowsDirectory()).arg(com);
    // Even a dangling link is somebody's setting (a USB adapter that is unplugged
    // just now), so whatever is there stays as it is.
    const QString there = entryThere(path);
    if (!there.isEmpty()) {
        *error = QStringLiteral("%1 already exists (%2). VirtualSign never replaces or removes what it did "
                                "not make: choose another --com, or remove it yourself if nobody needs it.")
                     .arg(path, there);
        return nullptr;
    }
    if (::symlink(target.toLocal8Bit().constData(), path.toLocal8Bit().constData()) != 0) {
        *error = systemError(qPrintable(QStringLiteral("cannot link %1").arg(path)));
        return nullptr;
    }
    return std::unique_ptr<ComLink>(new ComLink(path, target));
}

ComLink::ComLink(const QString& path, const QString& target) : m_path(path), m_target(target) { }

ComLink::~ComLink()
{
    if (linkTarget(m_path) == m_target)
        QFile::remove(m_path);
}
