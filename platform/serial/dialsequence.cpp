/*
 * Runs dialling as a state machine in which m_phase decides what a timer tick or a modem answer
 * means. Each tick arms the next one, and failed attempts lead through a retry wait back to a new
 * attempt. Handlers may cancel or restart from inside an event, so phase and timer are settled
 * before an event is raised.
 */
#include "dialsequence.h"

#include "exception.h"
#include "serialclock.h"

namespace {

// The pause between Dial (or the end of a retry wait) and the attempt.
constexpr int kStartDelayMs = 200;
constexpr int kSecondMs = 1000;

struct FailedResult {
    ModemResult result;
    DialerEvent event;
    DialerOption abortOption;
};

constexpr FailedResult kFailedResults[] = {
    {ModemResult::Busy, DialerEvent::Busy, mdAbortOnBusy},
    {ModemResult::Voice, DialerEvent::Voice, mdAbortOnVoice},
    {ModemResult::NoCarrier, DialerEvent::NoCarrier, mdAbortOnNoCarrier},
    {ModemResult::NoDialTone, DialerEvent::NoDialTone, mdAbortOnNoDialtone},
    {ModemResult::Error, DialerEvent::Error, mdAbortOnError},
};

// Null for a result outside the table, such as Ok, which onModemResponse then ignores.
const FailedResult* failedResultFor(ModemResult result)
{
    for (const auto& failed : kFailedResults)
        if (failed.result == result)
            return &failed;
    return nullptr;
}

} // namespace

DialSequence::DialSequence(DialLine& line, SerialClock& clock, EventSink sink)
    : m_line(line), m_sink(std::move(sink)), m_timer(clock.createTimer())
{ }

DialSequence::~DialSequence() = default;

void DialSequence::start()
{
    if (isRunning())
        throw EPortError("Dialer is already dialing");
    ++m_generation;
    m_failures = 0;
    wait(Phase::StartWait, kStartDelayMs);
}

void DialSequence::cancel()
{
    if (!isRunning())
        throw EPortError("Dialer is not dialing");
    // Read before finish() resets the phase. The line is told last, so an error it throws finds
    // the sequence already ended.
    const bool modemDialing = m_phase == Phase::Dialing;
    finish();
    if (modemDialing)
        m_line.cancelDial();
}

void DialSequence::wait(Phase phase, int ms)
{
    m_phase = phase;
    m_timer->start(ms, [this] { onTimer(); });
}

void DialSequence::onTimer()
{
    switch (m_phase) {
    case Phase::StartWait:
        beginAttempt();
        break;
    case Phase::Dialing:
        countDialing();
        break;
    case Phase::RetryWait:
        countRetry();
        break;
    default:
        break;
    }
}

void DialSequence::beginAttempt()
{
    // An empty number gives the modem nothing to dial: the attempt shows as
    // started and then nothing happens until the user ends it.
    if (m_number.isEmpty()) {
        // Stalled has no timer but still counts as running: start() refuses until cancel() ends
        // it.
        m_phase = Phase::Stalled;
        raise(DialerEvent::DialStart);
        return;
    }
    // A modem that refuses (still busy with a command, or its port failed) leaves
    // the sequence waiting for Break; nobody is told.
    if (!m_line.startDial(m_number)) {
        m_phase = Phase::Stalled;
        return;
    }
    m_remaining = m_settings.dialTimeoutSecs;
    wait(Phase::Dialing, kSecondMs);
    raise(DialerEvent::DialStart);
}

void DialSequence::countDialing()
{
    // With a time-out of 60, DialCount reports 59 down to 1 and the 60th tick fails the attempt.
    if (--m_remaining > 0) {
        wait(Phase::Dialing, kSecondMs);
        raise(DialerEvent::DialCount, m_remaining);
        return;
    }
    // Out of time: the attempt failed; the modem must stop dialling before the next.
    try {
        // An error from the line is dropped so that the failure is still counted and the retry
        // still happens.
        m_line.cancelDial();
    } catch (...) { }
    attemptFailed();
}

void DialSequence::countRetry()
{
    // With retrySecs 2, RetryCount reports 1 after a second and RetryEnd follows a second later.
    if (--m_remaining > 0) {
        wait(Phase::RetryWait, kSecondMs);
        raise(DialerEvent::RetryCount, m_remaining);
        return;
    }
    wait(Phase::StartWait, kStartDelayMs);
    raise(DialerEvent::RetryEnd);
}

void DialSequence::onModemResponse(ModemResult result)
{
    // Answers that arrive after a time-out or during a retry wait belong to no current attempt.
    if (m_phase != Phase::Dialing)
        return;
    if (result == ModemResult::Connect) {
        m_timer->stop();
        m_phase = Phase::Connecting;
        raise(DialerEvent::Connect);
        return;
    }
    const FailedResult* failed = failedResultFor(result);
    if (!failed)
        return;
    m_timer->stop();
    if (m_settings.options.testFlag(failed->abortOption)) {
        finish();
        raise(failed->event);
        return;
    }
    // The sequence stays running while the handler is called, so cancel() works there; if the
    // handler does cancel, no retry may be armed.
    m_phase = Phase::Stalled;
    if (raise(failed->event))
        attemptFailed();
}

void DialSequence::onConnectionReady(qint32 lineSpeed)
{
    if (m_phase != Phase::Connecting)
        return;
    finish();
    raise(DialerEvent::GotLineSpeed, lineSpeed);
}

void DialSequence::attemptFailed()
{
    // The first attempt counts too: with maxDialTries 15, the 15th failure ends the sequence.
    if (++m_failures >= m_settings.maxDialTries) {
        finish();
        raise(DialerEvent::TooManyTries);
        return;
    }
    m_remaining = m_settings.retrySecs;
    wait(Phase::RetryWait, m_remaining > 0 ? kSecondMs : 0);
    raise(DialerEvent::RetryStart);
}

void DialSequence::finish()
{
    m_timer->stop();
    m_phase = Phase::Idle;
    ++m_generation;
}

bool DialSequence::raise(DialerEvent event, qint32 value)
{
    // Running alone is not proof enough: a handler that cancels and starts again leaves a running
    // sequence, but the generation has moved on by two, and the caller must not touch the new one.
    const unsigned generation = m_generation;
    m_sink(event, value);
    return generation == m_generation && isRunning();
}
