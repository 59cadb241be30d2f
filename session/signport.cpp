#include "signport.h"

#include "comport.h"
#include "exception.h"

ComPortSignPort::ComPortSignPort(ComPort& port, Reading reading, QObject* parent)
    : SignPort(parent), m_port(port), m_reading(reading)
{
    connect(&m_port, &ComPort::openChanged, this, &ComPortSignPort::onOpenChanged);
    connect(&m_port, &ComPort::lost, this, [this](const QString& cause) {
        emit broken(QStringLiteral("%1: %2").arg(label(), cause));
    });
    if (reading == Reading::ReadsLine)
        connect(&m_port, &ComPort::triggerAvail, this, &ComPortSignPort::onTriggerAvail);
    if (m_port.isOpen())
        onOpenChanged(true);
}

ComPortSignPort::~ComPortSignPort() = default;

void ComPortSignPort::write(const QByteArray& message)
{
    claim();
    // A port that reopens on the way (its device went and came back) opens a new
    // file, whose lock has to be taken afresh before anything goes out.
    if (m_port.autoOpen()) {
        m_port.ensureOpen();
        claim();
    }
    // What came before the write, and what came while the message was still
    // leaving, is handed on before write returns; what the port holds after
    // that may be the answer, and comes from the event loop.
    if (m_reading == Reading::ReadsLine)
        m_port.receiveWaiting();
    m_port.putString(message);
    if (m_reading == Reading::ReadsLine)
        handOnWaiting();
}

qint32 ComPortSignPort::bitsPerSecond() const
{
    return m_port.baud();
}

QString ComPortSignPort::portName() const
{
    return m_portName.isEmpty() ? QStringLiteral("COM%1").arg(m_port.comNumber()) : m_portName;
}

QString ComPortSignPort::devicePath() const
{
    return m_port.deviceTarget();
}

void ComPortSignPort::beginJob()
{
    m_port.pinDevice();
}

void ComPortSignPort::endJob()
{
    m_port.unpinDevice();
}

// "COM1 (/dev/ttyUSB0)", or the device alone when it is the port's name.
QString ComPortSignPort::label() const
{
    const QString name = portName();
    const QString device = devicePath();
    return name == device ? name : QStringLiteral("%1 (%2)").arg(name, device);
}

bool ComPortSignPort::holdsLine() const
{
    return m_lock.isHeld() || (m_port.isNetwork() && m_port.isOpen());
}

void ComPortSignPort::claim()
{
    if (m_port.isNetwork()) {
        m_port.ensureOpen();
        return;
    }
    if (takeLock())
        return;
    // The device does not open for the lock: the port's own open says why in its
    // words (no such device, permission denied and its remedy), or opens it after
    // all and the lock goes through the port's descriptor.
    if (!m_lock.error().isEmpty() && !m_port.isOpen()) {
        m_port.setOpen(true);
        if (m_lock.isHeld())
            return;
    }
    const QString why = m_lock.error().isEmpty() ? LineLock::busyText(devicePath()) : m_lock.error();
    throw EPortError(QStringLiteral("%1: %2").arg(label(), why));
}

// An open port locks through its own descriptor: the terminal it opened
// exclusively takes no second opening.
bool ComPortSignPort::takeLock()
{
    // devicePath() has its links followed already, as the lock names its device.
    if (m_lock.isHeld() && m_lock.device() == devicePath())
        return true;
    const int descriptor = m_port.descriptor();
    return descriptor >= 0 ? m_lock.tryAcquire(devicePath(), descriptor) : m_lock.tryAcquire(devicePath());
}

// Holding the line from the moment the port opens keeps other programs off it
// between two jobs too. When another program got there first, the port stays
// open and the next write reports the line busy.
void ComPortSignPort::onOpenChanged(bool open)
{
    if (open && !m_port.isNetwork())
        takeLock();
    else
        m_lock.release();
}

void ComPortSignPort::onTriggerAvail(quint16 count)
{
    QByteArray bytes;
    for (int i = 0; i < count && m_port.charReady() > 0; ++i)
        bytes += m_port.getChar();
    if (!bytes.isEmpty())
        emit received(bytes);
}

// What arrived before the message had left, which the port announces only
// later from the event loop, is handed on now, while the writer can still tell
// it apart; the rest comes from the event loop as ever.
void ComPortSignPort::handOnWaiting()
{
    onTriggerAvail(quint16(qMin(m_port.heardBeforeSent(), 0xFFFF)));
}