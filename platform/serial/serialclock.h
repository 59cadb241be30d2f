#pragma once

#include <QtGlobal>

#include <functional>
#include <memory>

// The time base of the modem and the dialer. Their pauses and time-outs all run
// on timers made here, so a test can put in a clock it advances by hand and
// drive a whole dial sequence (minutes of waiting) in no time.
class SerialTimer {
public:
    virtual ~SerialTimer() = default;
    // One shot: onTimeout runs once, ms from now, on the owner's thread.
    // Starting an active timer starts it afresh.
    virtual void start(int ms, std::function<void()> onTimeout) = 0;
    virtual void stop() = 0;
    virtual bool isActive() const = 0;
};

class SerialClock {
public:
    virtual ~SerialClock() = default;
    virtual std::unique_ptr<SerialTimer> createTimer() = 0;
    // Milliseconds on this clock's own scale; only differences mean anything.
    virtual qint64 now() const = 0;
};

// Wall-clock time through QTimer.
SerialClock& systemClock();

// Runs the event loop (window messages, timers, port events) for ms of clock's time.
void pauseProcessingEvents(SerialClock& clock, int ms);
