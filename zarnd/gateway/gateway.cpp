#include "gateway.h"

#include "gatewaymetrics.h"
#include "guards.h"
#include "orderedjson.h"
#include "serialclock.h"
#include "signport.h"
#include "textescape.h"

#include <QJsonArray>

namespace {

using Op = SignCommand::Op;

// A retained command comes again at every subscription, so after each restart
// of the gateway or the broker it would overwrite newer prices.
const QString kRetainedRefusal = QStringLiteral(
    "a retained command is not carried out: it would run again at every reconnect; publish it without "
    "the retain flag (and clear the retained one with an empty retained message)");

QJsonArray textArray(const LineTexts& texts)
{
    QJsonArray array;
    for (const QString& text : texts)
        array.append(text);
    return array;
}

SignJob jobFor(Op op)
{
    switch (op) {
    case Op::Send:
        return SignJob::sjSendValues;
    case Op::Fetch:
        return SignJob::sjUploadSystemData;
    case Op::Dim:
        return SignJob::sjSendDimming;
    case Op::Formats:
        return SignJob::sjDownloadFormats;
    case Op::SelfTest:
        return SignJob::sjStartSelfTest;
    case Op::Cancel:
    case Op::PriceSet:
        break;
    }
    return SignJob::sjUploadSystemData;
}

} // namespace

PlanInput Gateway::planInput(const SignCommand& command)
{
    PlanInput input;
    input.job = jobFor(command.op);
    input.signId = command.signId;
    input.verify = command.verify;
    input.force = command.force;
    input.values = command.values;
    input.formats = command.formats;
    input.dimming = {command.dimFixed, command.dayLevel, command.nightLevel, command.fixedLevel};
    input.by = command.by;
    return input;
}

QString Gateway::requestLabel(const std::optional<QString>& requestId)
{
    return requestId ? QStringLiteral(" (%1)").arg(*requestId) : QString();
}

QString Gateway::signLabel(int signId)
{
    if (signId == SignCommand::kPriceSetId)
        return QStringLiteral("price set");
    return signId < 0 ? QStringLiteral("sign ?")
                      : QStringLiteral("sign %1").arg(signId, 2, 10, QLatin1Char('0'));
}

Gateway::Gateway(CommandParser parser, SignSession& session, LineTexts defaultFormats, Publisher publish,
                 Logger log, QObject* parent)
    : QObject(parent), m_parser(std::move(parser)), m_session(session),
      m_defaultFormats(std::move(defaultFormats)), m_publish(std::move(publish)),
      // Request ids, ops, field names, topics and values come from publishers:
      // escaped, none of them can start a line of its own in the journal.
      m_log([sink = std::move(log)](const QString& line) { sink(TextEscape::text(line)); }),
      m_now([] { return QDateTime::currentDateTime(); }),
      m_answers(
          m_journal,
          [this](int signId, const QByteArray& payload) {
              m_publish(m_parser.resultTopic(signId), payload, false);
          },
          m_log, [this] { return timeText(); }),
      m_letGoTimer(systemClock().createTimer()), m_watch(m_memory, session.port().portName(), {0}),
      m_watchTimer(systemClock().createTimer())
{
    connect(&m_session, &SignSession::finished, this, &Gateway::onFinished);
    setUpSchedule();
}

Gateway::~Gateway() = default;

void Gateway::setMetrics(GatewayMetrics* metrics)
{
    m_metrics = metrics;
    if (!m_metrics)
        return;
    m_metrics->watch(*this);
    m_journal.setWriteObserver(
        [metrics](double seconds, bool written) { metrics->journalWritten(seconds, written); });
    connect(&m_session, &SignSession::replyTimedOut, this,
            [metrics](int signId) { metrics->readBackTimedOut(signId); });
}

bool Gateway::idle() const
{
    return !m_running && (m_queue.empty() || !m_stopReason.isEmpty()) && m_call != Call::Dialling
           && m_call != Call::HangingUp;
}

void Gateway::take(const QString& topic, const QByteArray& payload, bool retained)
{
    if (const int signId = m_parser.scheduleSignOf(topic); signId >= 0) {
        scheduleSeen(signId, payload);
        return;
    }
    // An empty message is no command: it clears a retained one at the broker,
    // or it is a board finding out whether the broker lets its user command.
    if (payload.isEmpty())
        return;
    ParsedCommand parsed = m_parser.parse(topic, payload);
    if (retained) {
        parsed.command.reset();
        parsed.refusal = kRetainedRefusal;
    }
    if (!parsed.command) {
        refuse(parsed.replyTopic, parsed.op, parsed.requestId, parsed.signId, parsed.refusal);
        return;
    }
    const SignCommand& command = *parsed.command;
    if (command.op == Op::Cancel) {
        cancel(parsed);
        return;
    }
    if (command.dryRun) {
        answerDryRun(parsed);
        return;
    }
    if (answerAgain(parsed, payload))
        return;
    const QDateTime received = m_now();
    QString refusal = takeRefusal();
    std::optional<JobRequest> request;
    PriceSetPlan set;
    if (refusal.isEmpty())
        request = check(command, received, &refusal, &set);
    const QByteArray scheduled = request && isScheduled(command) ? scheduledAnswer(command) : QByteArray();
    std::optional<qint64> seq;
    if (request) {
        QString error;
        seq = m_journal.take(command.signId, command.requestId, received, payload, scheduled, &error);
        if (!seq)
            refusal = QStringLiteral("the command cannot be kept on disk, so it is not taken: %1").arg(error);
    }
    m_answers.publishRecorded(); // held ones written ahead of this command
    if (!seq) {
        if (set.refused())
            refuseSet(parsed.replyTopic, command, set);
        else
            refuse(parsed.replyTopic, parsed.op, parsed.requestId, command.signId, refusal);
        return;
    }
    if (!scheduled.isEmpty())
        m_publish(parsed.replyTopic, scheduled, false);
    if (m_metrics)
        m_metrics->taken(SignCommand::opName(command.op));
    enqueue({command, *request, *seq, received, set, {}});
    startNext();
}

// A request id taken before is not run again; its last answer is published
// again, so a client that lost it can ask once more. The same id for other
// contents is another client's command: refused, not taken for a repeat.
bool Gateway::answerAgain(const ParsedCommand& parsed, const QByteArray& payload)
{
    const SignCommand& command = *parsed.command;
    if (!command.requestId)
        return false;
    const std::optional<RequestMemory::Recall> known =
        m_journal.memory().recall(command.signId, *command.requestId);
    if (!known)
        return false;
    if (!known->digest.isEmpty() && known->digest != RequestMemory::digestOf(payload)) {
        refuse(parsed.replyTopic, parsed.op, command.requestId, command.signId,
               QStringLiteral("request_id %1 was already used for another command").arg(*command.requestId));
        return true;
    }
    if (!known->answer.isEmpty())
        m_publish(m_parser.resultTopic(command.signId), known->answer, false);
    m_log(QStringLiteral("%1 already taken; not run again, %2")
              .arg(describe(command), known->finished ? QStringLiteral("its result published again")
                                      : known->answer.isEmpty()
                                          ? QStringLiteral("its result follows when it has run")
                                          : QStringLiteral("its answer so far published again")));
    return true;
}

// Why no command is taken now (stopping, a full queue); empty when one is.
QString Gateway::takeRefusal() const
{
    if (!m_stopReason.isEmpty())
        return m_stopReason;
    if (waiting() >= m_limits.maxQueue)
        return QStringLiteral("the queue is full: %1 commands wait; publish it again later").arg(waiting());
    return {};
}

void Gateway::stopTaking(const QString& reason)
{
    m_stopReason = reason;
    m_answers.retry();
    if (const qsizetype waiting = qsizetype(m_queue.size()) + m_schedule.size())
        m_log(QStringLiteral("journal: %1 command(s) wait for the next start").arg(waiting));
    // The line (and a call) is let go at once rather than after the delay.
    letGoIfIdle();
}

QString Gateway::describe(const SignCommand& command)
{
    if (command.op == Op::Scan)
        return QStringLiteral("scan%1").arg(requestLabel(command.requestId));
    if (command.priceSet)
        return QStringLiteral("price set \"%1\"%2")
            .arg(command.priceSet->name, requestLabel(command.requestId));
    return QStringLiteral("%1 %2%3").arg(signLabel(command.signId), SignCommand::opName(command.op),
                                         requestLabel(command.requestId));
}

void Gateway::keepSignMemory(const QString& path)
{
    m_memoryFile = path;
    SignMemory::Loaded loaded = SignMemory::load(path);
    if (!loaded.warning.isEmpty())
        m_log(QStringLiteral("sign memory: %1; it is written anew after the next job").arg(loaded.warning));
    m_memory = std::move(loaded.memory);
}

JobPlanner Gateway::planner(const Guards* guards) const
{
    return JobPlanner({&m_memory, m_session.port().portName(), guards, m_parser.site(), m_defaultFormats,
                       m_parser.servedIds()});
}

// A command's checks, when it is taken and again when its turn comes: its
// time, then its job as it would go out now, planned with what is known by then
// (the sign's formats and last values) and the guard file as it is now.
// A price set is planned whole, every sign before any is written.
std::optional<JobRequest> Gateway::check(const SignCommand& command, const QDateTime& received,
                                         QString* refusal, PriceSetPlan* set) const
{
    if (command.expiredAt(m_now(), received, m_limits.maxAgeSeconds)) {
        *refusal = QStringLiteral("expired");
        return std::nullopt;
    }
    const Guards guards = m_guards.load();
    if (command.op == Op::PriceSet || command.op == Op::Scan) {
        *set = planFor(command, planner(&guards), m_now());
        for (Plan& plan : set->plans) {
            if (plan.request)
                askReadBack(*plan.request);
        }
        const QList<JobRequest> requests = set->requests();
        *refusal = setRefusal(*set);
        return requests.isEmpty() ? std::nullopt : std::optional(requests.first());
    }
    Plan plan = requestFor(command, planner(&guards));
    *refusal = plan.refusal;
    if (plan.request)
        askReadBack(*plan.request);
    return plan.request;
}

Plan Gateway::requestFor(const SignCommand& command, const JobPlanner& planner)
{
    return planner.plan(planInput(command));
}

// The commands at the front whose turn came too late, or that no longer pass
// their checks, are answered and leave the queue; the next one is planned.
void Gateway::dropUnrunnable()
{
    while (!m_queue.empty() && m_stopReason.isEmpty()) {
        Queued& next = m_queue.front();
        QString refusal;
        if (std::optional<JobRequest> request = check(next.command, next.received, &refusal, &next.set)) {
            next.request = *request;
            return;
        }
        const SignCommand& command = next.command;
        answer(next.seq, command.signId,
               next.set.refused() ? refuseSet({}, command, next.set, false)
                                  : refuse({}, SignCommand::opName(command.op), command.requestId,
                                           command.signId, refusal, false));
        m_queue.popFront();
    }
}

void Gateway::startNext()
{
    if (m_running || m_call == Call::Dialling || m_call == Call::HangingUp)
        return;
    dropUnrunnable();
    if (m_queue.empty() || !m_stopReason.isEmpty()) {
        if (startWatchWork())
            return;
        if (!m_stopReason.isEmpty())
            letGoIfIdle();
        else if (m_lineHeld)
            m_letGoTimer->start(m_letGoDelayMs, [this] { letGoIfIdle(); });
        armWatch();
        if (idle())
            emit drained();
        return;
    }
    m_letGoTimer->stop();
    QString error;
    if (!tryTakeLine(&error)) {
        failFront(error);
        return;
    }
    if (m_dialedLine && m_call == Call::Down) {
        startDial();
        return;
    }
    runFront();
}

void Gateway::runFront()
{
    m_running = std::move(m_queue.front());
    m_queue.popFront();
    if (runsAsUnit(m_running->command)) {
        beginRun();
        return runNext();
    }
    startJob(m_running->request);
}

// The next job starts before the last one's result is synced to the disk and
// published, so that its pause before writing runs meanwhile: only when it can
// run as it stands. Anything else (a dial, a command to answer as expired, a
// line to take again, the end of the queue) waits until the result is out, so
// answers keep their order.
void Gateway::startEarly()
{
    if (m_queue.empty() || !m_stopReason.isEmpty() || (m_dialedLine && m_call != Call::Up))
        return;
    QString refusal;
    PriceSetPlan set;
    const std::optional<JobRequest> request =
        check(m_queue.front().command, m_queue.front().received, &refusal, &set);
    if (!request || !tryTakeLine(&refusal))
        return;
    m_queue.front().request = *request;
    m_queue.front().set = set;
    runFront();
}

void Gateway::onFinished(const JobOutcome& outcome)
{
    if (!m_running)
        return;
    if (!outcome.auditHead.isEmpty())
        m_auditHead = outcome.auditHead;
    if (m_running->kind != Queued::Kind::Command)
        return finishWatchJob(outcome);
    if (m_running->run)
        return stepRun(outcome);
    const bool scan = m_running->command.op == Op::Scan;
    if (scan && nextSign(outcome))
        return;
    if (!scan) {
        rememberOutcome(m_running->request, outcome);
        noteSign(m_running->request, outcome, &m_running->command,
                 SignCommand::opName(m_running->command.op));
    }
    finishCommand(outcome);
}

// The command has run (a price set's or a scan's signs all of them): its
// answer, once the next command has started.
void Gateway::finishCommand(const JobOutcome& outcome)
{
    const Queued done = std::move(*m_running);
    m_running.reset();
    const SignCommand& command = done.command;
    const bool isSet = command.op == Op::PriceSet || command.op == Op::Scan;
    startEarly();
    saveSignMemory(); // while the next job's pause runs
    if (command.op == Op::Scan) {
        endScanTiming();
        publishScanResult(done);
    } else if (command.op == Op::PriceSet) {
        // Refused once its fetches showed a sign's formats: nothing was written.
        if (done.set.refused())
            answer(done.seq, command.signId, refuseSet({}, command, done.set, false));
        else
            publishSetResult(done);
    } else {
        publishResult(done, outcome);
        logOutcome(describe(command), done.request, outcome);
    }
    publishAttention(!isSet && (outcome.written || outcome.systemData) ? std::optional(command.signId)
                                                                       : std::nullopt);
    startNext();
}

void Gateway::logOutcome(const QString& what, const JobRequest& request, const JobOutcome& outcome)
{
    const QStringList& forced = request.forcedGuards;
    m_log(
        QStringLiteral("%1: %2%3")
            .arg(what, outcome.ok ? QStringLiteral("done") : QStringLiteral("failed: %1").arg(outcome.error),
                 forced.isEmpty() ? QString()
                                  : QStringLiteral(" (forced: %1)").arg(forced.join(QStringLiteral("; ")))));
}

// What the job showed of its sign (a reply, or what went out) is what the next
// plans fit to and guard against, at once; the file follows (saveSignMemory).
void Gateway::rememberOutcome(const JobRequest& request, const JobOutcome& outcome)
{
    m_memory.remember(m_session.port().portName(), request, outcome, m_now());
}

// Two syncs: once the next job has started, they overlap its pause before writing.
void Gateway::saveSignMemory()
{
    QString error;
    if (!m_memoryFile.isEmpty() && !m_memory.save(m_memoryFile, &error))
        m_log(QStringLiteral("sign memory: %1").arg(error));
}

void Gateway::publishResult(const Queued& done, const JobOutcome& outcome)
{
    const SignCommand& command = done.command;
    OrderedJson result;
    if (command.requestId)
        result.add("request_id", *command.requestId);
    result.add("op", SignCommand::opName(command.op)).add("ok", outcome.ok);
    if (!outcome.message.isEmpty())
        result.add("message", Protocol::fromLine(outcome.message));
    if (outcome.verified)
        result.add("verified", *outcome.verified);
    // The guards a forced send went past, as the audit log records them.
    if (!done.request.forcedGuards.isEmpty())
        result.add("forced", QJsonArray::fromStringList(done.request.forcedGuards));
    if (!done.request.notes.isEmpty())
        result.add("notes", QJsonArray::fromStringList(done.request.notes));
    if (!outcome.differingLines.isEmpty())
        result.add("differing", lineNumbers(outcome.differingLines));
    if (!outcome.refittedLines.isEmpty())
        result.add("refitted", lineNumbers(outcome.refittedLines));
    if (command.op == Op::Fetch && outcome.ok && outcome.systemData)
        result.add("values", textArray(outcome.systemData->values))
            .add("formats", textArray(outcome.systemData->formats));
    addConfirmation(result, done.request, outcome);
    result.add("time", timeText());
    if (!outcome.ok)
        result.add("error", outcome.error);
    if (m_metrics)
        m_metrics->ran(SignCommand::opName(command.op), outcome.ok);
    answer(done.seq, command.signId, result.toJson());
}

QByteArray Gateway::refuse(const QString& topic, const QString& op, const std::optional<QString>& requestId,
                           int signId, const QString& why, bool publish)
{
    m_log(QStringLiteral("%1%2 refused: %3").arg(signLabel(signId), requestLabel(requestId), why));
    if (m_metrics)
        m_metrics->refused(op);
    OrderedJson result;
    if (requestId)
        result.add("request_id", *requestId);
    result.add("op", op.isEmpty() ? QJsonValue() : QJsonValue(op))
        .add("ok", false)
        .add("time", timeText())
        .add("error", why);
    if (!m_auditHead.isEmpty())
        result.add("audit", m_auditHead); // nothing of its own: the head as it stands
    if (publish && !topic.isEmpty())
        m_publish(topic, result.toJson(), false);
    return result.toJson();
}

QString Gateway::timeText() const
{
    const QDateTime now = m_now();
    return now.toOffsetFromUtc(now.offsetFromUtc()).toString(Qt::ISODate);
}
