#pragma once

#include <QObject>

#include <functional>

class QSocketNotifier;

// Turns SIGTERM, SIGINT and SIGHUP into a call on the event loop, so that the
// gateway can say "offline" and disconnect cleanly when systemd stops it.
class StopSignals : public QObject {
    Q_OBJECT
public:
    explicit StopSignals(std::function<void()> onStop, QObject* parent = nullptr);
    ~StopSignals() override;

private:
    QSocketNotifier* m_notifier = nullptr;
    std::function<void()> m_onStop;
};
