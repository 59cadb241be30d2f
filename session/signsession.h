#pragma once

#include "jobrequest.h"
#include "settings.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <array>
#include <memory>
#include <optional>

class AuditLog;
class SerialClock;
class SerialTimer;
class SignPort;

// How long a reply is waited for, and how long the line must be quiet after
// one that failed.
struct ReplyTiming {
    // The wait for a reply: at least timeoutMs, and never less than the wire
    // time of the request and the reply plus marginMs (the sign's own time).
    int timeoutMs = 8000;
    int marginMs = 2000;
    // After a reply that timed out or was refused: a whole reply's wire time
    // plus this, without a byte, before the next message.
    int quietMarginMs = 2000;
};

// A scan asks one Sign ID after another whether a sign answers. A sign answers
// within a fraction of a second at 9600 bit/s; the 8 s of a job would make a
// scan of 100 IDs take a quarter of an hour. After an ID that did not answer,
// the line is quiet for half a second beyond a reply's wire time before the
// next ID is asked: a sign that answers a little late is not taken for the
// next one.
inline constexpr ReplyTiming kScanReplyTiming{1000, 500, 500};
// The job got no reply in time: for a scan, no sign at that ID. Anything else
// that failed (the line, a refused reply) ends a scan.
bool gotNoReply(const JobOutcome& outcome);

// A sign session on one line: runs one job at a time for one sign.
//
// Asynchronous: start() returns at once; the 300 ms pause before each message
// and the wait for the 97-character reply run on timers of the session's
// clock, and finished() reports the outcome. The wait is 8 s, or the time the
// request and the reply take on the wire plus 2 s when that is longer (8.3 s
// + 2 s at 150 bit/s). ReplyReader reads what comes back. After a reply that
// timed out or was refused, no message goes out until the line has been quiet
// for a whole reply's time on the wire plus 2 s: the sign may still be
// answering, and its answer would count as the next sign's. A send with kept lines fetches the
// system data first (or takes JobRequest::shown, the reply of a fetch just
// before) and sends those lines as the sign showed them (each must pass
// ValueCheck, or the job fails with nothing sent); when the sign has other
// formats than the values were fitted to, nothing is sent (PlannedRun fits
// them again before it comes to that); verify
// fetches afterwards and compares what the sign shows with what was written
// (ReadBack). Each message written goes to the audit log.
//
// run() is the blocking convenience for programs without their own event loop
// work (zarnctl): it runs the event loop until the outcome is there.
class SignSession : public QObject {
    Q_OBJECT
public:
    static constexpr int kSendPauseMs = 300;
    static constexpr int kReplyTimeoutMs = ReplyTiming().timeoutMs;

    explicit SignSession(SignPort& port, QString program, QObject* parent = nullptr);
    ~SignSession() override;

    SignPort& port() const { return m_port; }

    // The clock of the pause and the reply wait; the wall clock unless replaced.
    void setClock(SerialClock& clock);
    void setSendPause(int ms) { m_sendPauseMs = ms; }
    int sendPause() const { return m_sendPauseMs; }
    void setReplyTiming(const ReplyTiming& timing) { m_timing = timing; }
    const ReplyTiming& replyTiming() const { return m_timing; }
    int replyWaitMs(qsizetype requestLength) const;
    // The line hands back what we send (a 2-wire RS-485 adapter): an exact
    // echo of a request is discarded before the reply is counted, where
    // otherwise it is refused.
    void setLineEchoes(bool on) { m_lineEchoes = on; }
    // Where each message is recorded; none when null. Not owned.
    void setAuditLog(AuditLog* log) { m_audit = log; }
    // Where saveFormats stores the formats (and which file it saves); not owned.
    void setSettings(ConsoleSettings* settings) { m_settings = settings; }

    bool isBusy() const;
    // How long the line must still stay quiet before a message may go out; 0
    // unless a reply timed out or was refused and the line has not been quiet
    // long enough since.
    qint64 quietOwedMs() const;
    // Runs the event loop until the line is quiet as above, for a program that
    // hands the line over to the next one (zarnctl at its end). False when bytes
    // still kept coming after the longest reply wait.
    bool waitUntilQuiet();
    // Starts a job and returns at once. A job started while another runs, or
    // refused by its inputs, still ends with finished() (queued, never inside start()).
    void start(const JobRequest& request);
    JobOutcome run(const JobRequest& request);

    // The message a job sends, from plain inputs (every value present).
    static QByteArray message(const JobRequest& request);
    // Puts the reply's six formats into settings and saves them.
    static void storeFormats(const Protocol::SystemData& data, ConsoleSettings& settings);
    // A text as the sign keeps it and reports it: eight characters, cut or
    // filled with blanks.
    static QString keptField(const QString& text);

    // The steps the console's main window takes one at a time inside its job
    // tick, which keeps its own reply collection and time-out timer:
    // writes the message after the pause, blocking as the console always did,
    // and records it (a request's record waits for noteReply/noteTimeout).
    // Raises the port's error after recording it.
    void writeBlocking(int signId, SignJob job, const QByteArray& message);
    void noteReply(const QByteArray& reply);
    void noteTimeout();

signals:
    void finished(const JobOutcome& outcome);
    // A system-data request got no complete reply in time.
    void replyTimedOut(int signId);

private:
    class Job;
    void onReceived(const QByteArray& bytes);
    void oweQuiet();
    qint64 quietPeriodMs() const;
    qint64 longestQuietWaitMs() const;
    void finish(JobOutcome outcome);
    void record(const JobRequest& request, SignJob job, const QByteArray& message, const QString& outcome);

    SignPort& m_port;
    QString m_program;
    SerialClock* m_clock;
    AuditLog* m_audit = nullptr;
    ConsoleSettings* m_settings = nullptr;
    int m_sendPauseMs = kSendPauseMs;
    ReplyTiming m_timing;
    bool m_lineEchoes = false;
    bool m_quietOwed = false;
    qint64 m_lastHeardMs = 0; // on the session's clock: the last bytes, or the reply that failed
    std::unique_ptr<Job> m_job;
    struct PendingRecord {
        int signId;
        SignJob job;
        QByteArray message;
    };
    std::optional<PendingRecord> m_pendingRecord;
};
