#include "comport.h"

#include "exception.h"
#include "windirs.h"

#include <QFileInfo>
#include <QSerialPort>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Waiting longer than the line needs for the text plus this margin means the
// device has stopped taking data.
constexpr int kWriteMarginMs = 2000;

bool isTerminal(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return true; // cannot tell; let the driver's own error speak
    const bool terminal = ::isatty(fd) == 1;
    ::close(fd);
    return terminal;
}

// The user may open the device for reading and writing, checked as the open
// itself was: against the effective user and groups.
bool userMayOpen(const QString& path)
{
    return ::faccessat(AT_FDCWD, QFile::encodeName(path).constData(), R_OK | W_OK, AT_EACCESS) == 0;
}

struct FaultText {
    PortFault fault;
    const char* text;
};

// %1: the detail (the permission hint, the driver's explanation).
constexpr FaultText kFaultTexts[] = {
    {PortFault::Missing, "no such device"},        {PortFault::Busy, "busy (in use by another program)"},
    {PortFault::NotSerial, "not a serial device"}, {PortFault::PermissionDenied, "permission denied.\n%1"},
    {PortFault::Refused, "refused: %1"},
};

constexpr uint kReadWriteGroup = S_IRGRP | S_IWGRP;
constexpr uint kReadWriteOwner = S_IRUSR | S_IWUSR;
constexpr uint kReadWriteOthers = S_IROTH | S_IWOTH;
constexpr uint kRootGroup = 0;

QString modeText(uint mode)
{
    return QStringLiteral("%1").arg(mode & 07777, 4, 8, QLatin1Char('0'));
}

} // namespace

std::optional<DeviceAccess> deviceAccessOf(const QString& path)
{
    struct stat info { };
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return std::nullopt;
    DeviceAccess access;
    const passwd* owner = ::getpwuid(info.st_uid);
    access.owner = owner ? QString::fromLocal8Bit(owner->pw_name) : QString::number(info.st_uid);
    const group* members = ::getgrgid(info.st_gid);
    access.group = members ? QString::fromLocal8Bit(members->gr_name) : QString::number(info.st_gid);
    access.groupId = info.st_gid;
    access.mode = info.st_mode & 07777;
    return access;
}

QString permissionHint(const std::optional<DeviceAccess>& access)
{
    // A user who may not open the device almost always lacks the group that
    // owns it; the remedy only takes hold in a new login session.
    if (!access)
        return QStringLiteral("Its owner, group and mode cannot be read here: ask the administrator who "
                              "may use it.");
    if ((access->mode & kReadWriteGroup) == kReadWriteGroup && access->groupId != kRootGroup)
        return QStringLiteral("The device belongs to the group %1. Join it with\n"
                              "    sudo usermod -aG %1 $USER\n"
                              "then log out and in again")
            .arg(access->group);
    const QString owned = QStringLiteral("The device belongs to %1 (group %2, mode %3)")
                              .arg(access->owner, access->group, modeText(access->mode));
    if ((access->mode & kReadWriteOthers) == kReadWriteOthers)
        return owned
               + QStringLiteral(": every user may read and write it, so an access list or a security "
                                "module refuses it here.");
    const bool ownerMay = (access->mode & kReadWriteOwner) == kReadWriteOwner;
    return owned
           + QStringLiteral(": only %1 may use it.").arg(ownerMay ? access->owner : QStringLiteral("root"));
}

QString portFaultText(PortFault fault, const QString& detail)
{
    for (const FaultText& entry : kFaultTexts) {
        if (entry.fault != fault)
            continue;
        QString text = QString::fromLatin1(entry.text);
        return text.contains(QLatin1String("%1")) ? text.arg(detail) : text;
    }
    return {};
}

ComPort::ComPort(QObject* parent) : QObject(parent), m_port(new QSerialPort(this))
{
    connect(m_port, &QSerialPort::readyRead, this, &ComPort::onReadyRead);
    connect(m_port, &QSerialPort::errorOccurred, this, &ComPort::onErrorOccurred);
}

ComPort::~ComPort()
{
    m_port->close();
}

qint64 ComPort::comNumber() const
{
    return m_comNumber;
}

void ComPort::setComNumber(qint64 number)
{
    if (number == m_comNumber)
        return;
    m_comNumber = number;
    m_pinned.reset();
    if (isOpen()) {
        closeDevice();
        openDevice();
    }
}

qint32 ComPort::baud() const
{
    return m_baud;
}

void ComPort::setBaud(qint32 bitsPerSecond)
{
    if (bitsPerSecond == m_baud)
        return;
    m_baud = bitsPerSecond;
    if (isOpen())
        applyBaud();
}

bool ComPort::isOpen() const
{
    return m_port->isOpen();
}

void ComPort::setOpen(bool open)
{
    if (open == isOpen())
        return;
    if (open)
        openDevice();
    else
        closeDevice();
}

void ComPort::ensureOpen()
{
    if (isOpen() && deviceGone())
        closeDevice();
    if (!isOpen())
        openDevice();
}

void ComPort::setDevicePath(const QString& path)
{
    m_fixedDevice = path;
    m_pinned.reset();
}

bool ComPort::deviceGone() const
{
    const QString target = resolvedTarget();
    if (target.isEmpty() || target != m_openedTarget)
        return true;
    // A device node that is still there may be a dead one: a pulled adapter or
    // a pseudo-terminal whose far end closed reports a hang-up on the open file.
    pollfd line{int(m_port->handle()), POLLOUT, 0};
    return ::poll(&line, 1, 0) > 0 && (line.revents & (POLLHUP | POLLERR | POLLNVAL));
}

bool ComPort::autoOpen() const
{
    return m_autoOpen;
}

void ComPort::setAutoOpen(bool on)
{
    m_autoOpen = on;
}

void ComPort::putString(const QByteArray& text)
{
    if (m_autoOpen)
        ensureOpen();
    else if (!isOpen())
        fail("port is not open");
    if (text.isEmpty())
        return;
    if (m_port->write(text) != text.size() || !isOpen()) {
        dropUnsent();
        fail(isOpen() ? "write failed: " + m_port->errorString() : "device vanished");
    }
    waitUntilSent();
    emit written();
}

char ComPort::getChar()
{
    if (m_received.isEmpty())
        fail("no character waiting");
    const char c = m_received.front();
    m_received.remove(0, 1);
    return c;
}

int ComPort::charReady() const
{
    return int(m_received.size());
}

QString ComPort::devicePath() const
{
    if (m_pinned)
        return m_pinned->path;
    return m_fixedDevice.isEmpty() ? WinDirs::comPortDevice(m_comNumber) : m_fixedDevice;
}

QString ComPort::deviceTarget() const
{
    const QString target = resolvedTarget();
    return target.isEmpty() ? devicePath() : target;
}

// Empty when the path leads nowhere.
QString ComPort::resolvedTarget() const
{
    if (m_pinned)
        return m_pinned->target;
    return QFileInfo(devicePath()).canonicalFilePath();
}

void ComPort::pinDevice()
{
    if (!m_pinned)
        m_pinned = PinnedDevice{devicePath(), resolvedTarget()};
}

void ComPort::unpinDevice()
{
    m_pinned.reset();
}

int ComPort::descriptor() const
{
    return isOpen() ? int(m_port->handle()) : -1;
}

void ComPort::openDevice()
{
    const QString path = devicePath();
    if (path.isEmpty() || !QFileInfo::exists(path))
        fail(portFaultText(PortFault::Missing));
    m_port->setPortName(path);
    if (!m_port->open(QIODevice::ReadWrite))
        fail(openFailureReason());
    m_port->clearError();
    m_received.clear();
    m_openedTarget = resolvedTarget();
    try {
        applyBaud();
    } catch (...) {
        m_port->close();
        throw;
    }
    m_port->setDataBits(QSerialPort::Data8);
    m_port->setParity(QSerialPort::NoParity);
    m_port->setStopBits(QSerialPort::OneStop);
    m_port->setFlowControl(QSerialPort::NoFlowControl);
    // A pseudo-terminal or a three-wire adapter has no modem lines; that is no
    // reason to refuse the port.
    m_port->setDataTerminalReady(true);
    m_port->setRequestToSend(true);
    m_port->clearError();
    emit openChanged(true);
}

QString ComPort::openFailureReason() const
{
    const QString path = devicePath();
    switch (m_port->error()) {
    case QSerialPort::DeviceNotFoundError:
        return portFaultText(PortFault::Missing);
    case QSerialPort::PermissionError:
        // The driver says the same for a lock held by another program.
        if (!userMayOpen(path))
            return portFaultText(PortFault::PermissionDenied, permissionHint(deviceAccessOf(path)));
        return portFaultText(PortFault::Busy);
    default:
        if (!isTerminal(path))
            return portFaultText(PortFault::NotSerial);
        return portFaultText(PortFault::Refused, m_port->errorString());
    }
}

void ComPort::closeDevice()
{
    if (!m_port->isOpen())
        return;
    m_port->close();
    m_received.clear();
    emit openChanged(false);
}

void ComPort::applyBaud()
{
    if (!m_port->setBaudRate(m_baud))
        fail(QString("speed %1 refused").arg(m_baud));
}

void ComPort::waitUntilSent()
{
    const qint64 lineMs = m_port->bytesToWrite() * 10 * 1000 / qMax(m_baud, 1);
    m_writing = true;
    bool sent = true;
    while (sent && isOpen() && m_port->bytesToWrite() > 0)
        sent = m_port->waitForBytesWritten(int(lineMs) + kWriteMarginMs);
    m_writing = false;
    if (!isOpen())
        fail("device vanished");
    if (!sent) {
        dropUnsent();
        fail("write timed out: " + m_port->errorString());
    }
}

// A message reported as failed must not reach the sign later, glued to the
// front of the next one.
void ComPort::dropUnsent()
{
    if (isOpen())
        m_port->clear(QSerialPort::Output);
}

void ComPort::onReadyRead()
{
    const QByteArray chunk = m_port->readAll();
    if (chunk.isEmpty())
        return;
    m_received += chunk;
    // Inside putString's wait Qt reads the line too; the owner hears of it from
    // the event loop, as from any other arrival, not in the middle of its write.
    if (m_writing)
        QMetaObject::invokeMethod(
            this, [this, chunk] { announce(chunk); }, Qt::QueuedConnection);
    else
        announce(chunk);
}

void ComPort::announce(const QByteArray& chunk)
{
    // Errors of the listeners are theirs: the port goes on delivering.
    try {
        emit dataReceived(chunk);
    } catch (...) { }
    if (m_received.isEmpty())
        return;
    try {
        emit triggerAvail(quint16(qMin<qsizetype>(m_received.size(), 0xFFFF)));
    } catch (...) { }
}

void ComPort::onErrorOccurred()
{
    // A USB adapter pulled out, or a line hung up for good, shows up as one of
    // these, depending on the driver. Qt would report it again at every turn of
    // the event loop; the device is gone, so is the port.
    const auto error = m_port->error();
    if (error == QSerialPort::ResourceError || error == QSerialPort::ReadError)
        closeDevice();
}

QString ComPort::portLabel() const
{
    const QString path = devicePath();
    if (!m_fixedDevice.isEmpty())
        return path;
    return QString("COM%1 (%2)").arg(m_comNumber).arg(path.isEmpty() ? QStringLiteral("no device") : path);
}

void ComPort::fail(const QString& what) const
{
    throw EPortError(portLabel() + ": " + what);
}
