#pragma once

#include "modem.h"

#include <QFlags>
#include <QString>

#include <functional>
#include <memory>

class SerialClock;
class SerialTimer;

// What the dialer reports, in the order of the dial-up dialog's progress table.
enum class DialerEvent {
    DialStart,
    DialCount,
    Connect,
    GotLineSpeed,
    Busy,
    Voice,
    NoCarrier,
    NoDialTone,
    Error,
    RetryStart,
    RetryCount,
    RetryEnd,
    TooManyTries,
};

// Which failed results end a sequence at once instead of leading to a retry.
enum DialerOption {
    mdAbortOnVoice = 1 << 0,
    mdAbortOnBusy = 1 << 1,
    mdAbortOnNoCarrier = 1 << 2,
    mdAbortOnNoDialtone = 1 << 3,
    mdAbortOnError = 1 << 4,
};
Q_DECLARE_FLAGS(DialerOptions, DialerOption)
Q_DECLARE_OPERATORS_FOR_FLAGS(DialerOptions)

// The modem as the sequence sees it.
class DialLine {
public:
    virtual ~DialLine() = default;
    // False when the modem refuses to dial (busy, or the port failed).
    virtual bool startDial(const QString& number) = 0;
    virtual void cancelDial() = 0;
};

struct DialSettings {
    int maxDialTries = 15;
    int retrySecs = 2;
    DialerOptions options = {mdAbortOnNoDialtone, mdAbortOnError};
    int dialTimeoutSecs = 60;
};

// The dialer's rules without Qt signals: a short wait, an attempt counted down
// second by second, and after a failed attempt a retry wait and the next
// attempt, up to maxDialTries. Runs on the clock it is given.
//
// Events that end the sequence (a connection ready, an aborting result, too many
// tries) are raised after the sequence has ended, so their handlers may dial
// again. A handler may cancel at any event; nothing of that sequence follows.
class DialSequence {
public:
    using EventSink = std::function<void(DialerEvent event, qint32 value)>;

    DialSequence(DialLine& line, SerialClock& clock, EventSink sink);
    ~DialSequence();

    DialSettings& settings() { return m_settings; }
    // Later attempts of a running sequence dial the number set last.
    QString phoneNumber() const { return m_number; }
    void setPhoneNumber(const QString& number) { m_number = number; }

    bool isRunning() const { return m_phase != Phase::Idle; }
    // Raises EPortError("Dialer is already dialing") when a sequence runs.
    void start();
    // Raises EPortError when no sequence runs; may raise the line's error after
    // the sequence has ended.
    void cancel();

    void onModemResponse(ModemResult result);
    void onConnectionReady(qint32 lineSpeed);

private:
    enum class Phase { Idle, StartWait, Dialing, Connecting, RetryWait, Stalled };

    void wait(Phase phase, int ms);
    void onTimer();
    void beginAttempt();
    void countDialing();
    void countRetry();
    void attemptFailed();
    void finish();
    // Raises the event; false when a handler ended or restarted the sequence.
    bool raise(DialerEvent event, qint32 value = 0);

    DialLine& m_line;
    EventSink m_sink;
    std::unique_ptr<SerialTimer> m_timer;
    DialSettings m_settings;
    QString m_number;
    Phase m_phase = Phase::Idle;
    int m_failures = 0;
    int m_remaining = 0;
    unsigned m_generation = 0;
};
