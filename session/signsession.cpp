#include "signsession.h"

#include "auditlog.h"
#include "comport.h"
#include "netport.h"
#include "readback.h"
#include "replyreader.h"
#include "requestcheck.h"
#include "serialclock.h"
#include "signport.h"
#include "valuecheck.h"

#include <QEventLoop>
#include <QJsonArray>

namespace {

// True when at least one line has no value. A line given as an empty text counts as given, so it
// is sent as empty and does not cause a fetch.
bool keepsLines(const LineValues& values)
{
    return std::any_of(values.begin(), values.end(), [](const auto& value) { return !value.has_value(); });
}

ConsoleSettings dimmingSettings(const Dimming& dimming)
{
    ConsoleSettings settings;
    settings.ManualDim = dimming.fixed ? 1 : 0;
    settings.DayLevel = dimming.dayLevel - 1;
    settings.NightLevel = dimming.nightLevel - 1;
    settings.FixedLevel = dimming.fixedLevel - 1;
    return settings;
}

} // namespace

bool gotNoReply(const JobOutcome& outcome)
{
    return !outcome.ok && outcome.error.endsWith(QLatin1String("(timed out)"));
}

// ---------------------------------------------------------------- one job

// The steps of one job: each message after its pause, and for a request the wait
// for its reply. A step ends by calling its continuation, with the reply when
// one was awaited, or with the cause of its failure.
class SignSession::Job {
public:
    using Next = std::function<void(const QString& error, const QByteArray& reply)>;

    // Both timers come from the clock the session has at this moment, so a later setClock()
    // affects the next job and not this one.
    Job(SignSession& session, JobRequest request)
        : m_session(session), m_request(std::move(request)), m_pause(session.m_clock->createTimer()),
          m_replyTimer(session.m_clock->createTimer())
    {
        m_outcome.id = m_request.signId;
        m_outcome.job = m_request.job;
    }

    void run()
    {
        switch (m_request.job) {
        case SignJob::sjUploadSystemData:
            return fetch([this](const QString& error) { endFetchJob(error); });
        case SignJob::sjSendValues:
            if (!keepsLines(m_request.values))
                return sendJobMessage();
            if (m_request.shown)
                return sendValues(*m_request.shown);
            return fetch([this](const QString& error) {
                error.isEmpty() ? sendValues(*m_outcome.systemData) : fail(error);
            });
        default:
            return sendJobMessage();
        }
    }

    void receive(const QByteArray& bytes)
    {
        if (!m_reader)
            return; // as on the console: nothing counts unless a reply is awaited
        m_reader->take(bytes);
        if (!m_writing)
            takeReading();
    }

    // The line ended under a wait for a reply: no reply can come on it, and
    // the cause says more than a time-out would.
    void lineBroken(const QString& cause)
    {
        if (!m_reader)
            return;
        endWait();
        m_session.record(m_request, SignJob::sjUploadSystemData, m_requestMessage,
                         QStringLiteral("failed: ") + cause);
        std::exchange(m_next, {})(cause, {});
    }

private:
    void writeAfterPause(const QByteArray& message, bool awaitReply, Next next)
    {
        m_quietSince.reset();
        m_pause->start(m_session.m_sendPauseMs,
                       [this, message, awaitReply, next] { writeWhenQuiet(message, awaitReply, next); });
    }

    // After a reply that timed out or was refused the sign may still be
    // answering, and nothing in its answer says whom it answers: nothing goes
    // out until the line has been quiet for a whole reply's time and a margin.
    void writeWhenQuiet(const QByteArray& message, bool awaitReply, Next next)
    {
        const qint64 now = m_session.m_clock->now();
        if (!m_quietSince)
            m_quietSince = now;
        if (const qint64 owed = m_session.quietOwedMs(); owed > 0) {
            if (now - *m_quietSince >= m_session.longestQuietWaitMs()) {
                m_session.record(m_request, awaitReply ? SignJob::sjUploadSystemData : m_request.job, message,
                                 QStringLiteral("failed: line not quiet"));
                return next(QStringLiteral("the line did not fall quiet: bytes kept coming for %1 s after a "
                                           "reply that was not a sign's or timed out; nothing was sent")
                                .arg((now - *m_quietSince) / 1000.0),
                            {});
            }
            m_pause->start(int(owed),
                           [this, message, awaitReply, next] { writeWhenQuiet(message, awaitReply, next); });
            return;
        }
        write(message, awaitReply, next);
    }

    void write(const QByteArray& message, bool awaitReply, const Next& next)
    {
        const SignJob job = awaitReply ? SignJob::sjUploadSystemData : m_request.job;
        try {
            if (awaitReply)
                beginWait(message, next);
            m_writing = true;
            m_session.m_port.write(message);
            m_writing = false;
        } catch (const std::exception& error) {
            m_writing = false;
            endWait();
            const QString cause = QString::fromUtf8(error.what());
            const QString failed = QStringLiteral("failed: ") + cause;
            m_session.record(m_request, job, message, awaitReply ? failed : forcedNote(failed));
            return next(cause, {});
        }
        m_session.m_quietOwed = false;
        if (awaitReply) {
            m_reader->requestLeft();
            return takeReading();
        }
        m_session.record(m_request, job, message, forcedNote(QStringLiteral("written")));
        next({}, {});
    }

    // A message written past a price guard says so in the audit log.
    QString forcedNote(const QString& outcome) const
    {
        if (m_request.forcedGuards.isEmpty())
            return outcome;
        return QStringLiteral("%1 (forced: %2)")
            .arg(outcome, m_request.forcedGuards.join(QStringLiteral("; ")));
    }

    // The wait starts before the write: the reader must see all that arrives
    // while the request leaves, to keep it out of the count.
    void beginWait(const QByteArray& message, Next next)
    {
        m_requestMessage = message;
        m_next = std::move(next);
        m_reader.emplace(message, m_session.m_lineEchoes);
        const int waitMs = m_session.replyWaitMs(message.size());
        m_replyTimer->start(waitMs, [this, waitMs] {
            const bool onlyEcho = m_reader->heardOnlyEcho();
            endWait();
            m_session.oweQuiet();
            m_session.record(m_request, SignJob::sjUploadSystemData, m_requestMessage,
                             QStringLiteral("timed out"));
            emit m_session.replyTimedOut(m_request.signId);
            const QString echoNote =
                onlyEcho ? QStringLiteral(", only our own request came back") : QString();
            std::exchange(m_next, {})(QStringLiteral("no reply from sign %1%2 within %3 s%4 (timed out)")
                                          .arg(m_request.signId, 2, 10, QLatin1Char('0'))
                                          .arg(networkPortNote())
                                          .arg(waitMs / 1000.0)
                                          .arg(echoNote),
                                      {});
        });
    }

    // The reply once the reader has it, or its refusal.
    void takeReading()
    {
        if (!m_reader || m_reader->state() == ReplyReader::State::Reading)
            return;
        const ReplyReader reader = *m_reader;
        endWait();
        if (reader.state() == ReplyReader::State::Refused) {
            m_session.oweQuiet();
            m_session.record(m_request, SignJob::sjUploadSystemData, m_requestMessage,
                             QStringLiteral("reply refused: ") + reader.refusal());
            const QString why = QStringLiteral("sign %1: %2")
                                    .arg(m_request.signId, 2, 10, QLatin1Char('0'))
                                    .arg(reader.refusal());
            return std::exchange(m_next, {})(why, {});
        }
        m_session.record(m_request, SignJob::sjUploadSystemData, m_requestMessage,
                         QStringLiteral("reply received"));
        std::exchange(m_next, {})({}, reader.reply()); // the next step may set up another wait
    }

    // A server that takes the connection and then forwards nothing looks like
    // a sign that does not answer: the error names the server, so the user
    // can tell which of the two to look at.
    QString networkPortNote() const
    {
        const QString device = m_session.m_port.devicePath();
        return isNetworkPortName(device) ? QStringLiteral(" through %1").arg(device) : QString();
    }

    void endWait()
    {
        m_reader.reset();
        m_replyTimer->stop();
    }

    // Reads the system data and then calls then, with an empty error on success. The data is
    // stored before that call, so the continuation may use it. A verifying fetch replaces the data
    // of an earlier fetch for kept lines.
    void fetch(std::function<void(const QString&)> then)
    {
        writeAfterPause(Protocol::systemDataRequest(m_request.signId), true,
                        [this, then](const QString& error, const QByteArray& reply) {
                            if (error.isEmpty())
                                m_outcome.systemData = Protocol::parseReply(reply);
                            then(error);
                        });
    }

    void endFetchJob(const QString& error)
    {
        // Set before the error check, so the outcome of a failed fetch also carries its message.
        m_outcome.message = Protocol::systemDataRequest(m_request.signId);
        if (!error.isEmpty())
            return fail(error);
        if (m_request.saveFormats && m_session.m_settings) {
            try {
                storeFormats(*m_outcome.systemData, *m_session.m_settings);
            } catch (const std::exception& error) {
                // Runs on a timer: a failed save must end the job, not escape into the event loop.
                return fail(QString::fromUtf8(error.what()));
            }
        }
        succeed();
    }

    // Kept lines go out as the sign showed them, all eight characters, once they
    // pass the same check as a typed value: a sign that reports noise or echoes a
    // command ("}{QT}{E}") must not have it written back as commands. Values
    // fitted to other formats than the sign has would show other prices:
    // nothing goes out (PlannedRun fits them again first).
    void sendValues(const Protocol::SystemData& data)
    {
        if (const QList<ReadBack::Mismatch> changed =
                ReadBack::formatChanges(m_request.fittedFormats, data.formats);
            !changed.isEmpty())
            return fail(QStringLiteral("sign %1 has other formats than its values were fitted to (%2); "
                                       "nothing was written")
                            .arg(m_request.signId, 2, 10, QLatin1Char('0'))
                            .arg(ReadBack::describe(changed)));
        for (int n = 0; n < kLineCount; ++n) {
            if (m_request.values[n])
                continue;
            const QString& shown = data.values[n];
            const QString refusal =
                ValueCheck::refusal(n + 1, shown, ValueCheck::Subject::KeptValue, m_request.signId);
            if (!refusal.isEmpty())
                return fail(refusal);
            m_request.values[n] = shown;
            m_request.fittedFormats[n] = data.formats[n]; // it stays as it was
        }
        sendJobMessage();
    }

    void sendJobMessage()
    {
        m_outcome.message = message(m_request);
        writeAfterPause(m_outcome.message, false, [this](const QString& error, const QByteArray&) {
            if (!error.isEmpty())
                return fail(error);
            if (!writesLines())
                return succeed();
            m_outcome.written = writtenLines();
            if (m_request.verify)
                return fetch(
                    [this](const QString& error) { error.isEmpty() ? compare() : failReadBack(error); });
            if (m_request.readBack)
                return fetch(
                    [this](const QString& error) { error.isEmpty() ? compare() : readBackMissed(error); });
            succeed();
        });
    }

    // The job's message is on the sign by now; only the verify could not be read.
    void failReadBack(const QString& error)
    {
        fail(QStringLiteral("the %1 were written, but reading them back failed: %2")
                 .arg(m_request.job == SignJob::sjSendValues ? QStringLiteral("values")
                                                             : QStringLiteral("formats"),
                      error));
    }

    // The job's message went out; only the read-back after it got no reply.
    void readBackMissed(const QString& error)
    {
        m_outcome.readBackError = error;
        succeed();
    }

    bool writesLines() const
    {
        return m_request.job == SignJob::sjSendValues || m_request.job == SignJob::sjDownloadFormats;
    }

    // What the sign should show now: a send's values (kept lines as the sign
    // showed them) under the formats they were fitted to, or a formats job's formats.
    ReadBack::ExpectedLines writtenLines() const
    {
        if (m_request.job == SignJob::sjDownloadFormats)
            return ReadBack::expect(std::nullopt, m_request.formats);
        ReadBack::ExpectedLines lines;
        for (int n = 0; n < kLineCount; ++n)
            lines[n] = {m_request.values[n], m_request.fittedFormats[n]};
        return lines;
    }

    // A verify's mismatch fails the job; a plain read-back's only says so.
    void compare()
    {
        const QList<ReadBack::Mismatch> found =
            ReadBack::mismatches(*m_outcome.written, *m_outcome.systemData);
        for (const ReadBack::Mismatch& mismatch : found)
            m_outcome.differingLines << mismatch.line;
        m_outcome.confirmed = found.isEmpty();
        if (!m_request.verify)
            return succeed();
        m_outcome.verified = m_outcome.confirmed;
        if (*m_outcome.verified)
            return succeed();
        fail(QStringLiteral("verification failed: sign %1 %2")
                 .arg(m_request.signId, 2, 10, QLatin1Char('0'))
                 .arg(ReadBack::describe(found)));
    }

    void succeed()
    {
        m_outcome.ok = true;
        m_session.finish(m_outcome);
    }

    void fail(const QString& error)
    {
        m_outcome.ok = false;
        m_outcome.error = error;
        m_session.finish(m_outcome);
    }

    SignSession& m_session;
    JobRequest m_request;
    JobOutcome m_outcome;
    std::unique_ptr<SerialTimer> m_pause;
    std::unique_ptr<SerialTimer> m_replyTimer;
    std::optional<ReplyReader> m_reader; // while a reply is awaited
    bool m_writing = false;
    std::optional<qint64> m_quietSince; // when this message began to wait for a quiet line
    QByteArray m_requestMessage;
    // The continuation of the step that awaits a reply. It is moved out before it is called, so it
    // runs at most once per wait.
    Next m_next;
};

// ---------------------------------------------------------------- session

SignSession::SignSession(SignPort& port, QString program, QObject* parent)
    : QObject(parent), m_port(port), m_program(std::move(program)), m_clock(&systemClock())
{
    connect(&m_port, &SignPort::received, this, &SignSession::onReceived);
    connect(&m_port, &SignPort::broken, this, [this](const QString& cause) {
        if (m_job)
            m_job->lineBroken(cause);
    });
}

// Defined here because destroying m_job needs the complete Job class, which the header only
// declares.
SignSession::~SignSession() = default;

void SignSession::setClock(SerialClock& clock)
{
    // Only the address is kept, so the clock must outlive its use by the session.
    m_clock = &clock;
}

bool SignSession::isBusy() const
{
    return m_job != nullptr;
}

void SignSession::start(const JobRequest& request)
{
    JobOutcome refused;
    refused.id = request.signId;
    refused.job = request.job;
    refused.refused = true;
    if (isBusy())
        refused.error = QStringLiteral("the session is running another job");
    else
        refused.error = RequestCheck::refusal(request);
    if (!refused.error.isEmpty()) {
        if (!isBusy())
            m_port.endJob();
        QMetaObject::invokeMethod(
            this, [this, refused] { emit finished(refused); }, Qt::QueuedConnection);
        return;
    }
    m_port.beginJob();
    m_job = std::make_unique<Job>(*this, request);
    m_job->run();
}

JobOutcome SignSession::run(const JobRequest& request)
{
    JobOutcome result;
    QEventLoop loop;
    // Connected before start(). Outcomes are queued, even a refusal, so quit() cannot come before
    // exec() has begun.
    const QMetaObject::Connection connection =
        connect(this, &SignSession::finished, &loop, [&](const JobOutcome& outcome) {
            result = outcome;
            loop.quit();
        });
    start(request);
    loop.exec();
    disconnect(connection);
    return result;
}

// The job object stays alive until its last step has returned.
void SignSession::finish(JobOutcome outcome)
{
    QMetaObject::invokeMethod(
        this,
        [this, outcome = std::move(outcome)]() mutable {
            if (m_audit)
                outcome.auditHead = m_audit->head();
            m_job.reset();
            m_port.endJob();
            emit finished(outcome);
        },
        Qt::QueuedConnection);
}

void SignSession::onReceived(const QByteArray& bytes)
{
    m_lastHeardMs = m_clock->now();
    if (m_job)
        m_job->receive(bytes);
}

int SignSession::replyWaitMs(qsizetype requestLength) const
{
    const qint64 wire = lineTimeMs(requestLength + Protocol::kReplyLength, m_port.bitsPerSecond());
    return int(qMax<qint64>(m_timing.timeoutMs, wire + m_timing.marginMs));
}

qint64 SignSession::quietPeriodMs() const
{
    return lineTimeMs(Protocol::kReplyLength, m_port.bitsPerSecond()) + m_timing.quietMarginMs;
}

void SignSession::oweQuiet()
{
    m_quietOwed = true;
    m_lastHeardMs = qMax(m_lastHeardMs, m_clock->now());
}

qint64 SignSession::quietOwedMs() const
{
    if (!m_quietOwed)
        return 0;
    return qMax<qint64>(0, m_lastHeardMs + quietPeriodMs() - m_clock->now());
}

// A line that stays noisy for longer than a reply may take is not going to fall quiet.
qint64 SignSession::longestQuietWaitMs() const
{
    return replyWaitMs(Protocol::systemDataRequest(0).size());
}

bool SignSession::waitUntilQuiet()
{
    const qint64 started = m_clock->now();
    while (const qint64 owed = quietOwedMs()) {
        if (m_clock->now() - started >= longestQuietWaitMs())
            return false;
        pauseProcessingEvents(*m_clock, int(owed));
    }
    return true;
}

QByteArray SignSession::message(const JobRequest& request)
{
    switch (request.job) {
    case SignJob::sjUploadSystemData:
        return Protocol::systemDataRequest(request.signId);
    // A line without a value goes out as empty text. A Job therefore fills its kept lines before
    // it calls this.
    case SignJob::sjSendValues:
        return Protocol::sendValues(request.signId, presentValues(request.values));
    case SignJob::sjSendDimming:
        return Protocol::sendDimming(request.signId, dimmingSettings(request.dimming));
    case SignJob::sjDownloadFormats:
        return Protocol::downloadFormats(request.signId, request.formats);
    case SignJob::sjStartSelfTest:
        return Protocol::startSelfTest(request.signId);
    }
    return {};
}

void SignSession::storeFormats(const Protocol::SystemData& data, ConsoleSettings& settings)
{
    settings.Formats = data.formats;
    SaveSettings(settings);
}

QString SignSession::keptField(const QString& text)
{
    return ReadBack::keptField(text);
}

void SignSession::record(const JobRequest& request, SignJob job, const QByteArray& message,
                         const QString& outcome)
{
    if (!m_audit)
        return;
    AuditEntry entry;
    entry.program = m_program;
    entry.port = m_port.portName();
    entry.device = m_port.devicePath();
    entry.signId = request.signId;
    entry.job = jobName(job);
    entry.message = message;
    entry.outcome = outcome;
    entry.setName = request.setName;
    entry.by = request.by;
    m_audit->append(entry);
}
