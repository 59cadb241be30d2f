#pragma once

#include <QObject>
#include <QString>

class QTimer;

// Tells systemd how the service is doing, through the notify socket
// (sd_notify(3)): that it is ready (Type=notify), that it is alive
// (WatchdogSec=), and that it is stopping. Outside systemd, with no
// NOTIFY_SOCKET, it does nothing.
//
// The heartbeat is a timer on the event loop of the thread that owns it, at
// half the watchdog period: it beats only while that loop moves. A program
// stuck in one place (a call that never returns, a loop that never ends) stops
// beating, and systemd kills and restarts it.
class ServiceNotifier : public QObject {
    Q_OBJECT
public:
    explicit ServiceNotifier(QObject* parent = nullptr);

    // READY=1 with a STATUS= line, and the heartbeat starts when systemd
    // asked for one (WATCHDOG_USEC, for this process).
    void ready(const QString& status);
    void status(const QString& status);
    void stopping();

    // The heartbeat's interval in ms; 0 when systemd watches nothing.
    int heartbeatMs() const { return m_heartbeatMs; }

private:
    void beat();

    QTimer* m_heartbeat = nullptr;
    int m_heartbeatMs = 0;
};
