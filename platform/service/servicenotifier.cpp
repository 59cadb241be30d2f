#include "servicenotifier.h"

#include <QTimer>

#include <systemd/sd-daemon.h>

#include <algorithm>

namespace {

void notify(const QByteArray& state)
{
    // Without NOTIFY_SOCKET this returns 0 and sends nothing; a failed send
    // changes nothing for the program, so its result is not acted on.
    sd_notify(0, state.constData());
}

// Status text is one line: a newline would start a field of its own.
QByteArray statusLine(const QString& status)
{
    QByteArray line = status.toUtf8();
    line.replace('\n', ' ');
    return "STATUS=" + line;
}

} // namespace

ServiceNotifier::ServiceNotifier(QObject* parent) : QObject(parent), m_heartbeat(new QTimer(this))
{
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0)
        m_heartbeatMs = int(std::clamp<uint64_t>(usec / 2000, 1, 3600 * 1000));
    m_heartbeat->setInterval(m_heartbeatMs);
    connect(m_heartbeat, &QTimer::timeout, this, &ServiceNotifier::beat);
}

void ServiceNotifier::ready(const QString& status)
{
    notify("READY=1\n" + statusLine(status));
    if (m_heartbeatMs > 0) {
        beat();
        m_heartbeat->start();
    }
}

void ServiceNotifier::status(const QString& status)
{
    notify(statusLine(status));
}

void ServiceNotifier::stopping()
{
    notify("STOPPING=1");
}

void ServiceNotifier::beat()
{
    notify("WATCHDOG=1");
}
