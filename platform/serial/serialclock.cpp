/*
 * Implements the serial clock with Qt timers and a monotonic elapsed-time counter, one shared
 * instance serving the process. A pause takes a timer from whichever clock it is given and spins a
 * nested event loop until that timer fires, so other handlers run while the caller waits.
 */
#include "serialclock.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

namespace {

class QtSerialTimer : public SerialTimer {
public:
    QtSerialTimer()
    {
        m_timer.setSingleShot(true);
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            // The callback may start this timer again; keep it alive through the call.
            auto callback = m_onTimeout;
            callback();
        });
    }
    void start(int ms, std::function<void()> onTimeout) override
    {
        m_onTimeout = std::move(onTimeout);
        m_timer.start(ms);
    }
    void stop() override { m_timer.stop(); }
    bool isActive() const override { return m_timer.isActive(); }

private:
    QTimer m_timer;
    std::function<void()> m_onTimeout;
};

class QtSerialClock : public SerialClock {
public:
    QtSerialClock() { m_started.start(); }
    std::unique_ptr<SerialTimer> createTimer() override { return std::make_unique<QtSerialTimer>(); }
    qint64 now() const override { return m_started.elapsed(); }

private:
    QElapsedTimer m_started;
};

} // namespace

SerialClock& systemClock()
{
    static QtSerialClock clock;
    return clock;
}

void pauseProcessingEvents(SerialClock& clock, int ms)
{
    QEventLoop loop;
    auto timer = clock.createTimer();
    // The callback holds the loop by reference; the timer, declared after it, is destroyed first
    // and cannot outlive it.
    timer->start(ms, [&loop] { loop.quit(); });
    loop.exec();
}
