#pragma once

#include "commandjournal.h"
#include "schedule.h"
#include "signcommand.h"
#include "signsession.h"

#include <QDateTime>
#include <QObject>

#include <deque>
#include <functional>
#include <map>

class DialedLine;
class QTimer;

// How much may wait, and how long.
struct QueueLimits {
    int maxQueue = 1000;         // commands taken and not answered: waiting, running or scheduled
    qint64 maxAgeSeconds = 3600; // a command that waited longer is answered "expired" at its turn
};

// Carries out the commands that arrive from the broker on the sign line, one job
// at a time in the order they arrived (a scheduled one when its time comes),
// through the sign session, and answers each with a result. Every command taken
// is in the journal until it is answered. Knows nothing of MQTT: messages come
// in through take(), and what is to be published goes out through the publisher.
class Gateway : public QObject {
    Q_OBJECT
public:
    // topic, payload, retained; always QoS 1.
    using Publisher = std::function<void(const QString&, const QByteArray&, bool)>;
    using Logger = std::function<void(const QString&)>;

    // defaultFormats: the Display formats of ZARN.INI, for every sign until the
    // gateway has read a sign's own (a fetch, a verify, a formats job).
    Gateway(CommandParser parser, SignSession& session, LineTexts defaultFormats, Publisher publish,
            Logger log, QObject* parent = nullptr);
    ~Gateway() override;

    // With a dialled line, a burst of jobs first dials the number and hangs up
    // once the queue has run empty.
    void setDialedLine(DialedLine* line, QString number);
    // The wall clock: the time in answers, and what the limits and "expires" are
    // measured against.
    void setClock(std::function<QDateTime()> now) { m_now = std::move(now); }
    void setLimits(const QueueLimits& limits) { m_limits = limits; }
    // Keeps its journal in dir: every command taken stays there until its result
    // is published, with the request ids answered. What the journal still holds
    // from before runs first, once the event loop runs. Without a journal the
    // gateway remembers in memory only.
    bool openJournal(const QString& dir, QString* error);

    // One message from the broker; retained: it came marked as retained.
    void take(const QString& topic, const QByteArray& payload, bool retained = false);

    // Stopping: the running job runs to its end and nothing more starts; what
    // waits stays in the journal for the next start, and every command that
    // arrives from now on is refused with the reason.
    void stopTaking(const QString& reason);

    qsizetype queued() const { return qsizetype(m_queue.size()); }
    // Nothing runs, and nothing will start.
    bool idle() const { return !m_running && (m_queue.empty() || !m_stopReason.isEmpty()); }

signals:
    // The queue ran empty and nothing runs (for tests and benchmarks).
    void drained();

private:
    struct Queued {
        SignCommand command;
        JobRequest request;
        qint64 seq = 0; // in the journal
        QDateTime received;
    };

    // A command's checks, when it is taken and again when its turn comes (the
    // place for every rule about what may go out).
    std::optional<JobRequest> check(const SignCommand& command, const QDateTime& received,
                                    QString* refusal) const;
    std::optional<JobRequest> toRequest(const SignCommand& command, QString* refusal) const;
    void dropUnrunnable();
    const LineTexts& formatsFor(int signId) const;
    void startNext();
    void startEarly();
    void runFront();
    void startDial();
    void onDialed(bool connected, const QString& error);
    void onFinished(const JobOutcome& outcome);
    bool answerAgain(const SignCommand& command);
    // "sign 05 send (r1)", for the log.
    static QString describe(const SignCommand& command);
    void resumeJournal();
    // Scheduled commands (gatewayschedule.cpp).
    void setUpSchedule();
    bool isScheduled(const SignCommand& command) const;
    QByteArray scheduledAnswer(const SignCommand& command) const;
    void enqueue(Queued queued, bool announce = true);
    void onScheduleTick();
    void armSchedule();
    void cancel(const ParsedCommand& parsed);
    void publishSchedule(int signId);
    void scheduleSeen(int signId, const QByteArray& payload);
    void publishResult(const Queued& done, const JobOutcome& outcome);
    void answer(qint64 seq, int signId, const QByteArray& payload);
    void publishState(const SignCommand& command, const JobRequest& request, const JobOutcome& outcome);
    // Logs a refusal and publishes it on topic (when there is one and publish is
    // set); returns the answer.
    QByteArray refuse(const QString& topic, const QString& op, const std::optional<QString>& requestId,
                      int signId, const QString& why, bool publish = true);
    QString timeText() const;

    CommandParser m_parser;
    SignSession& m_session;
    LineTexts m_defaultFormats;
    std::map<int, LineTexts> m_signFormats;
    Publisher m_publish;
    Logger m_log;
    std::function<QDateTime()> m_now;
    QueueLimits m_limits;
    CommandJournal m_journal;
    std::deque<Queued> m_queue;
    Schedule m_schedule{[this] { return m_now(); }};
    QTimer* m_scheduleTimer = nullptr;
    std::optional<Queued> m_running;
    DialedLine* m_dialedLine = nullptr;
    QString m_dialNumber;
    bool m_dialing = false;
    bool m_callUp = false;
    QString m_stopReason;
};
