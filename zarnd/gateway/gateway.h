#pragma once

#include "commandjournal.h"
#include "duefirstqueue.h"
#include "durableanswers.h"
#include "guardfile.h"
#include "jobplanner.h"
#include "plannedrun.h"
#include "schedule.h"
#include "signcommand.h"
#include "signmemory.h"
#include "signsession.h"
#include "signwatch.h"

#include <QDateTime>
#include <QObject>

#include <deque>
#include <functional>
#include <map>
#include <memory>

class DialedLine;
class GatewayMetrics;
class OrderedJson;
class QTimer;
class SerialClock;
class SerialTimer;

// How much may wait, and how long.
struct QueueLimits {
    int maxQueue = 1000;         // commands taken and not answered: waiting, running or scheduled
    qint64 maxAgeSeconds = 3600; // a command that waited longer is answered "expired" at its turn
};

// Carries out the commands that arrive from the broker on the sign line, one job
// at a time in the order they arrived (a scheduled one when its time comes,
// ahead of those without a time),
// through the sign session, and answers each with a result. Every command taken
// is in the journal until it is answered. Knows nothing of MQTT: messages come
// in through take(), and what is to be published goes out through the publisher.
// Between commands it watches the signs (SignWatch, gatewaywatch.cpp): each is
// read back in turn while no command waits, and its retained state tells what
// it should show, what it showed and whether it needs attention.
class Gateway : public QObject {
    Q_OBJECT
public:
    // topic, payload, retained; always QoS 1.
    using Publisher = std::function<void(const QString&, const QByteArray&, bool)>;
    // One line of the gateway's log, control characters already escaped.
    using Logger = std::function<void(const QString&)>;

    // defaultFormats: the Display formats of ZARN.INI, for every sign until the
    // gateway knows a sign's own (a fetch, a verify, a formats job: its SignMemory).
    Gateway(CommandParser parser, SignSession& session, LineTexts defaultFormats, Publisher publish,
            Logger log, QObject* parent = nullptr);
    ~Gateway() override;

    // The gateway holds the line only while it has work: take() before a job (it
    // opens the port and takes the line's lock, raising the cause when it
    // cannot), letGo() once the queue has stayed empty for letGoDelay ms, so
    // that zarnctl or the console may use the line meanwhile. Without them the
    // line counts as always held.
    void setLineHolding(std::function<void()> take, std::function<void()> letGo);
    static constexpr int kLetGoDelayMs = 2000;
    void setLetGoDelay(int ms) { m_letGoDelayMs = ms; }
    // The clock of the let-go delay; the wall clock unless replaced.
    void setTimerClock(SerialClock& clock);
    // With a dialled line, a burst of jobs first dials the number; the call is
    // hung up when the line is let go. No dial starts before a hang-up has ended.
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

    // The price guards (balo-guards(5)): the file is read at every check, when a
    // command is taken and again when it runs, so an edit counts from the next
    // check on. Empty: no guards. A missing file is no guards, unless it was
    // there before (GuardFile).
    void setGuardsFile(QString path) { m_guards = GuardFile(std::move(path), m_log); }
    // Keeps what the gateway learns of each sign (its formats and the values it
    // last showed) in this file, read now and written after every job, so that
    // a restart keeps it. A file that cannot be read is logged and replaced.
    // Without it the memory lasts as long as the gateway.
    void keepSignMemory(const QString& path);
    const SignMemory& signMemory() const { return m_memory; }

    // One message from the broker; retained: it came marked as retained.
    void take(const QString& topic, const QByteArray& payload, bool retained = false);

    // Stopping: the running job runs to its end and nothing more starts; what
    // waits stays in the journal for the next start, and every command that
    // arrives from now on is refused with the reason.
    // The line (and a call) is let go as soon as the running job has ended.
    void stopTaking(const QString& reason);

    // The job a command asks for, planned by the job planner (fitted to the
    // formats it knows for the sign, checked, guarded), or its refusal in words.
    static Plan requestFor(const SignCommand& command, const JobPlanner& planner);
    // A price set's plan: every sign's job, or the refused ones' reasons; a
    // scan's: a fetch for each Sign ID it asks.
    static PriceSetPlan planFor(const SignCommand& command, const JobPlanner& planner, const QDateTime& now);
    static QString setRefusal(const PriceSetPlan& set);

    // Counts what it takes, refuses and runs, and how its journal writes.
    void setMetrics(GatewayMetrics* metrics);

    // Watching (off until set): every sign the sign memory knows, and those of
    // ids, read back once a period while no command waits, and every write read
    // back at once; a sign that lost what it was confirmed to show healed when
    // the settings say so. Each sign's state is published now and whenever it
    // changes.
    void setWatch(const SignWatch::Settings& settings, const std::bitset<100>& ids = {});
    // What the watch knows of each sign (read only: the metrics read it).
    const SignWatch& watch() const { return m_watch; }

    qsizetype queued() const { return qsizetype(m_queue.size()); }
    // Commands taken and not answered: waiting, running or scheduled (what
    // --max-queue bounds).
    qsizetype waiting() const { return qsizetype(m_journal.waiting().size()); }
    const QueueLimits& limits() const { return m_limits; }
    // The journal's file; empty without one.
    QString journalFile() const { return m_journal.filePath(); }
    std::optional<QDateTime> nextScheduledAt() const { return m_schedule.nextAt(); }
    // Nothing runs or will start, and no dial or hang-up is under way.
    bool idle() const;
    // Idle, and the line let go: the gateway may end.
    bool atRest() const { return idle() && !m_lineHeld; }
    bool holdsLine() const { return m_lineHeld; }

    // The let-go delay's timer calls this: lets go of the line (hanging up first)
    // when nothing is to be done.
    void letGoIfIdle();

signals:
    // The queue ran empty and nothing runs (for tests and benchmarks), or,
    // after a stop, the line has been let go too.
    void drained();

private:
    struct Queued {
        SignCommand command;
        JobRequest request; // the job that runs (of a price set: its sign's that runs)
        qint64 seq = 0;     // in the journal
        QDateTime received;
        PriceSetPlan set;              // a price set's plan
        QList<JobOutcome> setOutcomes; // a price set's signs done so far
        // The watch's own work, which no command asked for: a read-back, or the
        // jobs of a heal (steps) with their outcomes so far.
        enum class Kind { Command, ReadBack, Heal } kind = Kind::Command;
        QList<JobRequest> steps;
        QList<JobOutcome> stepOutcomes;
        // A send's or a price set's jobs as one unit (gatewayrun.cpp): request
        // is the one of its jobs that runs.
        std::optional<PlannedRun> run;
    };

    // A command's checks, when it is taken and again when its turn comes (the
    // place for every rule about what may go out). A price set's plan goes to
    // set, also when one of its signs is refused; its first job is returned.
    std::optional<JobRequest> check(const SignCommand& command, const QDateTime& received, QString* refusal,
                                    PriceSetPlan* set) const;
    // The planner over what the gateway knows now; guards may be null.
    JobPlanner planner(const Guards* guards = nullptr) const;
    static PlanInput planInput(const SignCommand& command);
    void rememberOutcome(const JobRequest& request, const JobOutcome& outcome);
    void saveSignMemory();
    void dropUnrunnable();
    enum class Call { Down, Dialling, Up, HangingUp };

    void startNext();
    void startEarly();
    void runFront();
    bool tryTakeLine(QString* error);
    void releaseLine();
    void failFront(const QString& error);
    void startDial();
    void onDialed(bool connected, const QString& error);
    void hangUp();
    void onHungUp(bool confirmed, const QString& error);
    void onFinished(const JobOutcome& outcome);
    void finishCommand(const JobOutcome& outcome);
    // A send or a price set runs as one unit (gatewayrun.cpp, PlannedRun): the
    // fetches for kept lines first, then every sign's send, each outcome
    // remembered and told to the sign's state as it comes.
    static bool runsAsUnit(const SignCommand& command);
    void beginRun();
    void runNext();
    void stepRun(const JobOutcome& outcome);
    void finishRun();
    // The site's own commands (gatewaysite.cpp). A scan fetches from its Sign
    // IDs one after the other: each outcome as a fetch's, the next started
    // (true), or the one result when all have run.
    bool nextSign(const JobOutcome& outcome);
    void publishSetResult(const Queued& done);
    void publishScanResult(const Queued& done);
    void answerDryRun(const ParsedCommand& parsed);
    // Starts a job with the reply timing it wants: a scan's short one, or the session's own.
    void startJob(const JobRequest& request);
    void endScanTiming();
    QString takeRefusal() const;
    static QString signLabel(int signId);
    static QString requestLabel(const std::optional<QString>& requestId);
    QByteArray refuseSet(const QString& topic, const SignCommand& command, const PriceSetPlan& plan,
                         bool publish = true);
    bool answerAgain(const ParsedCommand& parsed, const QByteArray& payload);
    // "sign 05 send (r1)", for the log.
    static QString describe(const SignCommand& command);
    void resumeJournal(const std::vector<CommandJournal::Entry>& entries);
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
    // The watch (gatewaywatch.cpp).
    void askReadBack(JobRequest& request) const;
    bool startWatchWork();
    QDateTime watchWaitsUntil(const QDateTime& now) const;
    void armWatch();
    void finishWatchJob(const JobOutcome& outcome);
    void noteSign(const JobRequest& request, const JobOutcome& outcome, const SignCommand* command,
                  const QString& source);
    void healIfDue(int signId);
    // {"confirmed":…,"confirmed_at":…} of a write that was read back; empty otherwise.
    QJsonObject confirmation(const JobRequest& request, const JobOutcome& outcome) const;
    // The confirmation and the audit log's head after the job's lines.
    void addConfirmation(OrderedJson& result, const JobRequest& request, const JobOutcome& outcome) const;
    void publishHealResult(const Queued& done);
    // Publishes the state of every sign whose attention changed, and of signId
    // (a job just told of it) once.
    void publishAttention(std::optional<int> signId = std::nullopt);
    void publishKnownStates();
    void publishState(int signId);
    void logOutcome(const QString& what, const JobRequest& request, const JobOutcome& outcome);
    // Logs a refusal and publishes it on topic (when there is one and publish is
    // set); returns the answer.
    QByteArray refuse(const QString& topic, const QString& op, const std::optional<QString>& requestId,
                      int signId, const QString& why, bool publish = true);
    QString timeText() const;

    CommandParser m_parser;
    SignSession& m_session;
    LineTexts m_defaultFormats;
    SignMemory m_memory;
    QString m_memoryFile;
    mutable GuardFile m_guards; // read at every check, which remembers that it was there
    Publisher m_publish;
    Logger m_log;
    std::function<QDateTime()> m_now;
    QueueLimits m_limits;
    CommandJournal m_journal;
    DurableAnswers m_answers;
    DueFirstQueue<Queued> m_queue;
    Schedule m_schedule{[this] { return m_now(); }};
    QTimer* m_scheduleTimer = nullptr;
    std::optional<Queued> m_running;
    std::function<void()> m_takeLine;
    std::function<void()> m_letGoLine;
    bool m_lineHeld = false;
    // How often the let-go waited for a quiet line; a line that stays noisy
    // through this many quiet periods is let go all the same.
    static constexpr int kMostQuietWaits = 5;
    int m_quietWaits = 0;
    int m_letGoDelayMs = kLetGoDelayMs;
    std::unique_ptr<SerialTimer> m_letGoTimer;
    DialedLine* m_dialedLine = nullptr;
    QString m_dialNumber;
    Call m_call = Call::Down;
    QString m_stopReason;
    GatewayMetrics* m_metrics = nullptr;
    std::optional<ReplyTiming> m_timingBeforeScan; // while a scan runs
    SignWatch m_watch;
    std::unique_ptr<SerialTimer> m_watchTimer;
    std::deque<Queued> m_healing; // heals due, run before the next read-back
    QDateTime m_lineBusyUntil;    // the watch found the line held by another program
    QString m_auditHead;          // the audit log's head after the last job's lines
};
