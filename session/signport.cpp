#include "signport.h"

#include "comport.h"
#include "exception.h"

#include <QFileInfo>

ComPortSignPort::ComPortSignPort(ComPort& port, Reading reading, QObject* parent)
    : SignPort(parent), m_port(port)
{
    connect(&m_port, &ComPort::openChanged, this, &ComPortSignPort::onOpenChanged);
    if (reading == Reading::ReadsLine)
        connect(&m_port, &ComPort::triggerAvail, this, &ComPortSignPort::onTriggerAvail);
    if (m_port.isOpen())
        onOpenChanged(true);
}

ComPortSignPort::~ComPortSignPort() = default;

void ComPortSignPort::write(const QByteArray& message)
{
    claim();
    m_port.putString(message);
}

QString ComPortSignPort::portName() const
{
    return m_portName.isEmpty() ? QStringLiteral("COM%1").arg(m_port.comNumber()) : m_portName;
}

// The device a COMn link leads to, as the audit log should name it.
QString ComPortSignPort::devicePath() const
{
    const QString path = m_port.devicePath();
    const QString target = QFileInfo(path).canonicalFilePath();
    return target.isEmpty() ? path : target;
}

void ComPortSignPort::claim()
{
    if (m_lock.tryAcquire(devicePath()))
        return;
    const QString why =
        m_lock.error().isEmpty() ? QStringLiteral("busy (another program holds the line)") : m_lock.error();
    throw EPortError(QStringLiteral("%1 (%2): %3").arg(portName(), devicePath(), why));
}

// Holding the line from the moment the port opens keeps other programs off it
// between two jobs too. When another program got there first, the port stays
// open and the next write reports the line busy.
void ComPortSignPort::onOpenChanged(bool open)
{
    if (open)
        m_lock.tryAcquire(devicePath());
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
