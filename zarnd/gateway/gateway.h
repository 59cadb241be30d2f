#pragma once

#include "recentrequests.h"
#include "signcommand.h"
#include "signsession.h"

#include <QDateTime>
#include <QObject>

#include <deque>
#include <functional>
#include <map>
#include <memory>

class DialedLine;
class SerialClock;
class SerialTimer;

// Carries out the commands that arrive from the broker on the sign line, one job
// at a time in the order they arrived, through the sign session, and answers
// each with a result. Knows nothing of MQTT: messages come in through take(),
// and what is to be published goes out through the publisher.
class Gateway : public QObject {
    Q_OBJECT
public:
    // topic, payload, retained; always QoS 1.
    using Publisher = std::function<void(const QString&, const QByteArray&, bool)>;
    // One line of the gateway's log, control characters already escaped.
    using Logger = std::function<void(const QString&)>;

    // defaultFormats: the Display formats of ZARN.INI, for every sign until the
    // gateway has read a sign's own (a fetch, a verify, a formats job).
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
    // With a dialled line, a burst of jobs first dials the number; the call is
    // hung up when the line is let go. No dial starts before a hang-up has ended.
    void setDialedLine(DialedLine* line, QString number);
    void setClock(std::function<QDateTime()> now) { m_now = std::move(now); }
    // The clock of the let-go delay; the wall clock unless replaced.
    void setTimerClock(SerialClock& clock);

    // One message from the broker.
    void take(const QString& topic, const QByteArray& payload);

    // Stopping: every command still waiting fails with the reason, and so does
    // every command that arrives from now on; the running job runs to its end.
    void abandonQueue(const QString& reason);

    // The job a command asks for, its values fitted to the given formats (those
    // the gateway knows for the sign), or nothing with the refusal in words.
    // A job passes the session's own checks.
    static std::optional<JobRequest> requestFor(const SignCommand& command, const LineTexts& formats,
                                                QString* refusal);

    qsizetype queued() const { return qsizetype(m_queue.size()); }
    // Nothing queued, nothing running, no dial or hang-up under way.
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
        JobRequest request;
    };

    const LineTexts& formatsFor(int signId) const;
    enum class Call { Down, Dialling, Up, HangingUp };

    void startNext();
    bool holdLine();
    void releaseLine();
    void failFront(const QString& error);
    void startDial();
    void onDialed(bool connected, const QString& error);
    void hangUp();
    void onHungUp(bool confirmed, const QString& error);
    void onFinished(const JobOutcome& outcome);
    void publishResult(const SignCommand& command, const JobOutcome& outcome);
    void publishState(const SignCommand& command, const JobRequest& request, const JobOutcome& outcome);
    void refuse(const QString& topic, const QString& op, const std::optional<QString>& requestId,
                const QString& why);
    QString timeText() const;

    CommandParser m_parser;
    SignSession& m_session;
    LineTexts m_defaultFormats;
    std::map<int, LineTexts> m_signFormats;
    Publisher m_publish;
    Logger m_log;
    std::function<QDateTime()> m_now;
    RecentRequests m_recent;
    std::deque<Queued> m_queue;
    std::optional<Queued> m_running;
    std::function<void()> m_takeLine;
    std::function<void()> m_letGoLine;
    bool m_lineHeld = false;
    int m_letGoDelayMs = kLetGoDelayMs;
    std::unique_ptr<SerialTimer> m_letGoTimer;
    DialedLine* m_dialedLine = nullptr;
    QString m_dialNumber;
    Call m_call = Call::Down;
    QString m_stopReason;
};
