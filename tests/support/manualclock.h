/*
 * Replaces real time behind the SerialClock interface: timers from createTimer() set their due
 * times from m_now, and their callbacks run inside advance(). Each Timer enters itself in the
 * clock's list and leaves it when destroyed, so the clock must outlive its timers.
 */
#pragma once

#include "serialclock.h"

#include <algorithm>
#include <vector>

// A clock that only moves when the test says so. Timers due within an advance
// fire in order of their due time, each seeing the clock at that moment.
class ManualClock : public SerialClock {
public:
    class Timer : public SerialTimer {
    public:
        explicit Timer(ManualClock& clock) : m_clock(clock) { clock.m_timers.push_back(this); }
        ~Timer() override { std::erase(m_clock.m_timers, this); }
        void start(int ms, std::function<void()> onTimeout) override
        {
            m_due = m_clock.m_now + ms;
            m_onTimeout = std::move(onTimeout);
            m_active = true;
        }
        void stop() override { m_active = false; }
        bool isActive() const override { return m_active; }

    private:
        friend class ManualClock;
        ManualClock& m_clock;
        qint64 m_due = 0;
        bool m_active = false;
        std::function<void()> m_onTimeout;
    };

    std::unique_ptr<SerialTimer> createTimer() override { return std::make_unique<Timer>(*this); }

    qint64 now() const override { return m_now; }

    void advance(qint64 ms)
    {
        const qint64 target = m_now + ms;
        // Searches again after every callback, so timers started or stopped there count at once:
        // one that restarts itself for 3 ms fires at 3, 6 and 9 within advance(10).
        while (Timer* next = nextDue(target)) {
            m_now = next->m_due;
            next->m_active = false;
            // Runs a copy, because the callback may restart this timer and replace m_onTimeout.
            auto callback = next->m_onTimeout;
            callback();
        }
        m_now = target;
    }

private:
    Timer* nextDue(qint64 target) const
    {
        Timer* next = nullptr;
        for (Timer* timer : m_timers)
            if (timer->m_active && timer->m_due <= target && (!next || timer->m_due < next->m_due))
                next = timer;
        return next;
    }

    std::vector<Timer*> m_timers;
    qint64 m_now = 0;
};
