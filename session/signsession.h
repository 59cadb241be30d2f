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

// A sign session on one line: runs one job at a time for one sign.
//
// Asynchronous: start() returns at once; the 300 ms pause before each message
// and the 8 s wait for the 97-character reply run on timers of the session's
// clock, and finished() reports the outcome. A send with kept lines fetches the
// system data first and sends those lines as the sign showed them (each must
// pass ValueCheck, or the job fails with nothing sent); verify
// fetches afterwards and compares what the sign shows with what was written
// (ReadBack). Each message written goes to the audit log.
//
// run() is the blocking convenience for programs without their own event loop
// work (zarnctl): it runs the event loop until the outcome is there.
class SignSession : public QObject {
    Q_OBJECT
public:
    static constexpr int kSendPauseMs = 300;
    static constexpr int kReplyTimeoutMs = 8000;

    explicit SignSession(SignPort& port, QString program, QObject* parent = nullptr);
    ~SignSession() override;

    SignPort& port() const { return m_port; }

    // The clock of the pause and the reply wait; the wall clock unless replaced.
    void setClock(SerialClock& clock);
    void setSendPause(int ms) { m_sendPauseMs = ms; }
    int sendPause() const { return m_sendPauseMs; }
    void setReplyTimeout(int ms) { m_replyTimeoutMs = ms; }
    // Where each message is recorded; none when null. Not owned.
    void setAuditLog(AuditLog* log) { m_audit = log; }
    // Where saveFormats stores the formats (and which file it saves); not owned.
    void setSettings(ConsoleSettings* settings) { m_settings = settings; }

    bool isBusy() const;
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

private:
    class Job;
    void onReceived(const QByteArray& bytes);
    void finish(JobOutcome outcome);
    void record(const JobRequest& request, SignJob job, const QByteArray& message, const QString& outcome);

    SignPort& m_port;
    QString m_program;
    SerialClock* m_clock;
    AuditLog* m_audit = nullptr;
    ConsoleSettings* m_settings = nullptr;
    int m_sendPauseMs = kSendPauseMs;
    int m_replyTimeoutMs = kReplyTimeoutMs;
    std::unique_ptr<Job> m_job;
    struct PendingRecord {
        int signId;
        SignJob job;
        QByteArray message;
    };
    std::optional<PendingRecord> m_pendingRecord;
};
