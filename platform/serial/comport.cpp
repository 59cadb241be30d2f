#include "comport.h"

#include "exception.h"
#include "netport.h"
#include "windirs.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QSerialPort>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Waiting longer than the line needs for the text plus this margin means the
// device has stopped taking data.
constexpr int kWriteMarginMs = 2000;
// A character on the line: start bit, eight data bits, stop bit.
constexpr int kBitsPerCharacter = 10;
// While the driver still holds bytes, it is looked at again after this long at most.
constexpr int kLongestQueueLookMs = 20;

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

} // namespace

qint64 lineTimeMs(qint64 count, qint32 bitsPerSecond)
{
    const qint64 speed = qMax<qint32>(bitsPerSecond, 1);
    return (count * kBitsPerCharacter * 1000 + speed - 1) / speed;
}

ComPort::ComPort(QObject* parent) : QObject(parent), m_port(new QSerialPort(this)), m_net(new NetPort(this))
{
    connect(m_port, &QSerialPort::readyRead, this, &ComPort::onReadyRead);
    connect(m_port, &QSerialPort::errorOccurred, this, &ComPort::onErrorOccurred);
    connect(m_net, &NetPort::received, this, &ComPort::take);
    connect(m_net, &NetPort::ended, this, &ComPort::onNetworkEnded);
}

ComPort::~ComPort()
{
    m_port->close();
    m_net->close();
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
    return m_port->isOpen() || m_net->isOpen();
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
    if (m_net->isOpen())
        return resolvedTarget() != m_openedTarget || m_net->hasEnded();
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

void ComPort::setRs485(bool on)
{
    m_rs485 = on;
    if (on && isOpen())
        applyRs485();
    if (!on)
        m_rs485Problem.clear();
}

void ComPort::putString(const QByteArray& text)
{
    if (m_autoOpen)
        ensureOpen();
    else if (!isOpen())
        fail("port is not open");
    m_heardBeforeSent = 0;
    if (text.isEmpty())
        return;
    if (m_net->isOpen())
        return putNetwork(text);
    if (m_port->write(text) != text.size() || !isOpen()) {
        dropUnsent();
        fail(isOpen() ? "write failed: " + m_port->errorString() : "device vanished");
    }
    drain();
    emit written();
}

void ComPort::drain()
{
    if (!isOpen())
        fail("port is not open");
    m_writing = true;
    try {
        if (m_net->isOpen())
            drainNetwork();
        else
            drainDevice();
    } catch (...) {
        m_writing = false;
        throw;
    }
    m_writing = false;
}

// What Qt reads while it still holds bytes of the text came before the text
// had left; so did what the kernel held while its queue was not yet empty.
// The rest is read in too, still inside the write, and announced afterwards.
void ComPort::drainDevice()
{
    waitUntilSent();
    const qsizetype beforeQueueEmptied = m_received.size() + waitUntilTransmitted();
    readArrivals();
    m_heardBeforeSent = int(qMin(beforeQueueEmptied, m_received.size()));
}

// As near as a network lets us know (NetPort::drain). A failed drain leaves
// nothing of the message to reach the sign later: the connection is closed.
void ComPort::drainNetwork()
{
    // The server's acknowledgement comes later than its line has the bytes:
    // what arrives during the drain may be the answer already.
    m_heardBeforeSent = int(m_received.size());
    const QString why = m_net->drain();
    if (!why.isEmpty()) {
        m_writing = false;
        closeDevice();
        fail(why);
    }
}

void ComPort::receiveWaiting()
{
    if (m_net->isOpen())
        m_net->hasEnded(); // reads what has come
    else
        readArrivals();
}

// Asked of the descriptor first: Qt's own wait would record a time-out as the
// port's error when nothing came.
void ComPort::readArrivals()
{
    if (!isOpen())
        return;
    pollfd line{int(m_port->handle()), POLLIN, 0};
    if (::poll(&line, 1, 0) > 0 && (line.revents & POLLIN))
        m_port->waitForReadyRead(0);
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

// The device node, or the URL of a network port; empty when the path leads nowhere.
QString ComPort::resolvedTarget() const
{
    if (m_pinned)
        return m_pinned->target;
    const QString path = devicePath();
    const QString url = networkPortBehind(path);
    return url.isEmpty() ? QFileInfo(path).canonicalFilePath() : url;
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

bool ComPort::isNetwork() const
{
    return m_pinned ? isNetworkPortName(m_pinned->target) : !networkPortBehind(devicePath()).isEmpty();
}

bool ComPort::turnedAway() const
{
    return m_net->turnedAway();
}

int ComPort::descriptor() const
{
    return m_port->isOpen() ? int(m_port->handle()) : -1;
}

void ComPort::openDevice()
{
    const QString path = devicePath();
    const QString url = networkPortBehind(path);
    if (!url.isEmpty())
        return openNetwork(url);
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
    if (m_rs485)
        applyRs485();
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

void ComPort::openNetwork(const QString& url)
{
    QString why;
    const std::optional<NetAddress> address = parseNetAddress(url, &why);
    if (!address)
        fail(why);
    m_received.clear();
    why = m_net->open(*address, quint32(qMax(m_baud, 0)));
    if (!why.isEmpty())
        fail(why);
    m_openedTarget = url;
    if (m_rs485)
        applyRs485();
    emit openChanged(true);
}

void ComPort::closeDevice()
{
    if (!isOpen())
        return;
    m_port->close();
    m_net->close();
    m_received.clear();
    emit openChanged(false);
}

void ComPort::applyBaud()
{
    if (m_net->isOpen()) {
        const QString why = m_net->setBaud(quint32(qMax(m_baud, 0)));
        if (!why.isEmpty())
            fail(why);
        return;
    }
    if (!m_port->setBaudRate(m_baud))
        fail(QString("speed %1 refused").arg(m_baud));
}

void ComPort::waitUntilSent()
{
    const qint64 lineMs = lineTimeMs(m_port->bytesToWrite(), m_baud);
    bool sent = true;
    while (sent && isOpen() && m_port->bytesToWrite() > 0)
        sent = m_port->waitForBytesWritten(int(lineMs) + kWriteMarginMs);
    if (!isOpen())
        fail("device vanished");
    if (!sent) {
        dropUnsent();
        fail("write timed out: " + m_port->errorString());
    }
}

// Once Qt has handed everything to the driver, the driver's queue and then the
// UART's empty at the line's speed. tcdrain alone could wait for ever on a
// wedged adapter, so the queue is watched against the line's time first and
// tcdrain only waits for the last few characters. Returns how many received
// characters the kernel held at a moment when the queue still held some of
// ours: counted first, the queue looked at after, so they surely came before
// the text had left.
int ComPort::waitUntilTransmitted()
{
    int heard = 0;
    int queued = 0;
    const auto look = [&] {
        int waiting = 0;
        const bool counted = ::ioctl(descriptor(), FIONREAD, &waiting) == 0;
        if (::ioctl(descriptor(), TIOCOUTQ, &queued) != 0)
            return false;
        if (counted && queued > 0)
            heard = waiting;
        return true;
    };
    if (!look())
        return 0; // no terminal's queue to wait for
    const QDeadlineTimer deadline(lineTimeMs(queued, m_baud) + kWriteMarginMs);
    while (queued > 0) {
        if (deadline.hasExpired()) {
            dropUnsent();
            fail(QString("write timed out: the device still holds %1 of the bytes").arg(queued));
        }
        QThread::msleep(ulong(qBound(qint64(1), lineTimeMs(queued, m_baud), qint64(kLongestQueueLookMs))));
        if (!isOpen() || !look())
            break;
    }
    while (isOpen() && ::tcdrain(descriptor()) != 0 && errno == EINTR) { }
    if (!isOpen())
        fail("device vanished");
    return heard;
}

// The driver's RS-485 settings as they are (delays, the RTS levels a board
// needs), with the mode on; RTS is the driver's from then on.
void ComPort::applyRs485()
{
    m_rs485Problem.clear();
    if (m_net->isOpen()) {
        m_rs485Problem = QString("%1: a port on a network server, whose RS-485 mode is the server's to set")
                             .arg(portLabel());
        return;
    }
    const int fd = descriptor();
    serial_rs485 settings{};
    if (::ioctl(fd, TIOCGRS485, &settings) != 0) {
        m_rs485Problem = QString("%1: the driver has no RS-485 mode (%2); an adapter that switches by itself "
                                 "works all the same")
                             .arg(portLabel(), QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    settings.flags |= SER_RS485_ENABLED;
    if (!(settings.flags & (SER_RS485_RTS_ON_SEND | SER_RS485_RTS_AFTER_SEND)))
        settings.flags |= SER_RS485_RTS_ON_SEND;
    if (::ioctl(fd, TIOCSRS485, &settings) != 0)
        m_rs485Problem = QString("%1: the driver refused RS-485 mode (%2)")
                             .arg(portLabel(), QString::fromLocal8Bit(std::strerror(errno)));
}

// A message reported as failed must not reach the sign later, glued to the
// front of the next one.
void ComPort::dropUnsent()
{
    if (isOpen())
        m_port->clear(QSerialPort::Output);
}

// The network port's write waits as a device's does: until the last byte can
// have left the server's line (drain). A failed write leaves nothing of the
// message to reach the sign later: the connection is closed.
void ComPort::putNetwork(const QByteArray& text)
{
    m_writing = true;
    const QString why = m_net->write(text);
    m_writing = false;
    if (!why.isEmpty()) {
        closeDevice();
        fail(why);
    }
    drain();
    emit written();
}

void ComPort::onNetworkEnded(const QString& cause)
{
    m_received.clear();
    announceLost(cause);
    emit openChanged(false);
}

// Inside a write the writer hears of it from the write's own error first.
void ComPort::announceLost(const QString& cause)
{
    if (m_writing)
        QMetaObject::invokeMethod(
            this, [this, cause] { emit lost(cause); }, Qt::QueuedConnection);
    else
        emit lost(cause);
}

void ComPort::onReadyRead()
{
    take(m_port->readAll());
}

void ComPort::take(const QByteArray& chunk)
{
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
    if (error == QSerialPort::ResourceError || error == QSerialPort::ReadError) {
        if (m_port->isOpen())
            announceLost(QStringLiteral("device vanished"));
        closeDevice();
    }
}

QString ComPort::portLabel() const
{
    const QString url = networkPortBehind(devicePath());
    const QString path = url.isEmpty() ? devicePath() : url;
    if (!m_fixedDevice.isEmpty())
        return path;
    return QString("COM%1 (%2)").arg(m_comNumber).arg(path.isEmpty() ? QStringLiteral("no device") : path);
}

void ComPort::fail(const QString& what) const
{
    throw EPortError(portLabel() + ": " + what);
}
