#pragma once

#include <QObject>

#include <functional>

class QSocketNotifier;

// Turns SIGTERM, SIGINT and SIGHUP into a call on the event loop, so that a
// program ends as cleanly as on a normal exit: the gateway says "offline" and
// disconnects when systemd stops it, the virtual sign takes its COMn link away.
// One per program: the signals' handler writes to a single pipe.
class StopSignals : public QObject {
    Q_OBJECT
public:
    explicit StopSignals(std::function<void()> onStop, QObject* parent = nullptr);
    ~StopSignals() override;

private:
    QSocketNotifier* m_notifier = nullptr;
    std::function<void()> m_onStop;
};
