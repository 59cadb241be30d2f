// The gateway's watch over its signs (the rules are SignWatch's): between
// commands each sign is read back in turn, every write is read back at once,
// a sign that lost what it was confirmed to show is healed when asked, and each
// sign's retained state tells what it should show (desired), what it showed
// (reported) and whether it needs attention.

#include "gateway.h"

#include "gatewaymetrics.h"
#include "orderedjson.h"
#include "rfc3339.h"
#include "serialclock.h"
#include "signport.h"

#include <QJsonArray>

namespace {

using Op = SignCommand::Op;

// A line another program holds (zarnctl, the console) is tried again after
// this, or after a period when that is shorter.
constexpr qint64 kBusyRetryMs = 10000;

QJsonValue timeValue(const std::optional<QDateTime>& time)
{
    return time ? QJsonValue(Rfc3339::format(*time)) : QJsonValue();
}

} // namespace

void Gateway::setWatch(const SignWatch::Settings& settings, const std::bitset<100>& ids)
{
    m_watch.setSettings(settings);
    for (int id = 0; id < Protocol::kSignIdCount && m_watch.readsBack(); ++id) {
        if (ids[size_t(id)])
            m_watch.watch(id, m_now());
    }
    // Once the event loop runs: the memory is loaded and the broker link set up by then.
    QMetaObject::invokeMethod(this, &Gateway::publishKnownStates, Qt::QueuedConnection);
}

// A write is read back at once, for the sign's reported state and the result's "confirmed".
void Gateway::askReadBack(JobRequest& request) const
{
    if (m_watch.readsBack()
        && (request.job == SignJob::sjSendValues || request.job == SignJob::sjDownloadFormats))
        request.readBack = true;
}

// The watch's work runs only while no command waits, and never dials: on a
// dialled line only while a call stands.
bool Gateway::startWatchWork()
{
    if (m_running || !m_queue.empty() || !m_stopReason.isEmpty() || (m_dialedLine && m_call != Call::Up))
        return false;
    const QDateTime now = m_now();
    if (watchWaitsUntil(now) > now)
        return false;
    Queued work;
    if (!m_healing.empty()) {
        work = std::move(m_healing.front());
        m_healing.pop_front();
    } else if (const std::optional<int> due = m_watch.due(now)) {
        work.kind = Queued::Kind::ReadBack;
        work.request.job = SignJob::sjUploadSystemData;
        work.request.signId = *due;
    } else {
        return false;
    }
    QString error;
    if (!tryTakeLine(&error)) {
        const qint64 retry = std::min(kBusyRetryMs, m_watch.settings().periodMs);
        m_log(QStringLiteral("watch: the line is not to be had (%1); trying again in %2 s")
                  .arg(error)
                  .arg(retry / 1000.0));
        m_lineBusyUntil = now.addMSecs(retry);
        if (work.kind == Queued::Kind::Heal)
            m_healing.push_front(std::move(work));
        return false;
    }
    m_lineBusyUntil = {};
    m_letGoTimer->stop();
    m_watchTimer->stop();
    m_running = std::move(work);
    m_session.start(m_running->kind == Queued::Kind::Heal ? m_running->steps.first() : m_running->request);
    return true;
}

// Not before the line is to be had again, and not so close before a
// scheduled command that a read-back of a sign that does not answer would hold
// the command past its time: its pause, its whole reply wait, and the quiet
// the line then owes (less than another reply wait).
QDateTime Gateway::watchWaitsUntil(const QDateTime& now) const
{
    QDateTime until = m_lineBusyUntil.isValid() ? m_lineBusyUntil : now;
    const qint64 longest =
        m_session.sendPause() + 2 * qint64(m_session.replyWaitMs(Protocol::systemDataRequest(0).size()));
    if (const std::optional<QDateTime> next = m_schedule.nextAt(); next && now.msecsTo(*next) < longest)
        until = std::max(until, next->addMSecs(longest));
    return until;
}

void Gateway::armWatch()
{
    if (!m_stopReason.isEmpty() || m_running)
        return;
    const QDateTime now = m_now();
    std::optional<qint64> ms = m_watch.msUntilDue(now);
    if (const QDateTime until = watchWaitsUntil(now); until > now)
        ms = std::max<qint64>(ms.value_or(0), now.msecsTo(until));
    if (!ms && m_healing.empty())
        return m_watchTimer->stop();
    m_watchTimer->start(int(std::clamp<qint64>(ms.value_or(0), 0, 24 * 3600 * 1000)),
                        [this] { startNext(); });
}

void Gateway::finishWatchJob(const JobOutcome& outcome)
{
    Queued& work = *m_running;
    const JobRequest request =
        work.kind == Queued::Kind::Heal ? work.steps[work.stepOutcomes.size()] : work.request;
    rememberOutcome(request, outcome);
    if (work.kind == Queued::Kind::Heal) {
        work.stepOutcomes << outcome;
        if (outcome.ok && work.stepOutcomes.size() < work.steps.size()) {
            m_session.start(work.steps[work.stepOutcomes.size()]);
            return;
        }
    }
    const Queued done = std::move(work);
    m_running.reset();
    const int signId = request.signId;
    if (done.kind == Queued::Kind::ReadBack) {
        noteSign(request, outcome, nullptr, QStringLiteral("readback"));
    } else {
        noteSign(request, outcome, nullptr, QStringLiteral("heal"));
        publishHealResult(done);
    }
    saveSignMemory();
    publishAttention(signId);
    startNext();
}

// What a finished job teaches the sign's state. command is none for the
// watch's own work (a heal writes what is desired already: no new version).
void Gateway::noteSign(const JobRequest& request, const JobOutcome& outcome, const SignCommand* command,
                       const QString& source)
{
    const int signId = request.signId;
    const QDateTime now = m_now();
    const bool readAfter = outcome.written && outcome.confirmed.has_value();
    const bool readBackMissed = outcome.written && !readAfter && (request.readBack || request.verify);
    // A fetch that got nothing says so only of a sign the watch knows: a
    // mistyped Sign ID does not become one to watch.
    const bool fetchMissed =
        request.job == SignJob::sjUploadSystemData && !outcome.systemData && m_watch.state(signId);
    if (outcome.systemData && !readAfter)
        m_watch.readBack(signId, outcome.systemData, now); // the fetch, or the one before a send
    if (outcome.written && command)
        m_watch.wrote(signId, *outcome.written, command->requestId.value_or(QString()), command->by, now);
    if (readAfter)
        m_watch.readBack(signId, outcome.systemData, now);
    if (readBackMissed || fetchMissed)
        m_watch.readBack(signId, std::nullopt, now);
    const SignState* state = m_watch.state(signId);
    if (!state)
        return;
    if (outcome.written || outcome.systemData) {
        SignState& kept = m_memory.state(m_session.port().portName(), signId);
        kept.source = source;
        kept.sourceTime = now;
    }
    if (m_metrics && state->lastConfirmed == now)
        m_metrics->readBackConfirmed(signId, now);
    if (outcome.systemData)
        healIfDue(signId);
}

void Gateway::healIfDue(int signId)
{
    const QList<JobRequest> jobs = m_watch.heal(signId, m_now());
    if (jobs.isEmpty())
        return;
    const SignState* state = m_watch.state(signId);
    m_log(QStringLiteral("%1 heal: %2; writing what it was confirmed to show (version %3) again")
              .arg(signLabel(signId), ReadBack::describe(state->differences()))
              .arg(state->desired->version));
    Queued heal;
    heal.kind = Queued::Kind::Heal;
    heal.command.signId = signId;
    heal.steps = jobs;
    m_healing.push_back(std::move(heal));
}

QJsonObject Gateway::confirmation(const JobRequest& request, const JobOutcome& outcome) const
{
    if (!outcome.written || !(request.readBack || request.verify))
        return {};
    const bool confirmed = outcome.confirmed.value_or(false);
    const SignState* state = m_watch.state(request.signId);
    QJsonObject object{{"confirmed", confirmed}};
    if (confirmed && state && state->lastConfirmed)
        object.insert("confirmed_at", Rfc3339::format(*state->lastConfirmed));
    return object;
}

void Gateway::addConfirmation(OrderedJson& result, const JobRequest& request, const JobOutcome& outcome) const
{
    const QJsonObject confirmed = confirmation(request, outcome);
    if (confirmed.contains("confirmed"))
        result.add("confirmed", confirmed["confirmed"]);
    if (confirmed.contains("confirmed_at"))
        result.add("confirmed_at", confirmed["confirmed_at"]);
    if (!outcome.auditHead.isEmpty())
        result.add("audit", outcome.auditHead);
}

// {"op":"heal","ok":…,"message":…,"confirmed":…,"confirmed_at":…,"audit":…,"time":…,"error":…}
// on the sign's result topic; no command asked for it, so no journal holds it.
void Gateway::publishHealResult(const Queued& done)
{
    const JobOutcome& last = done.stepOutcomes.last();
    const bool ok = done.stepOutcomes.size() == done.steps.size() && last.ok;
    OrderedJson result;
    result.add("op", QStringLiteral("heal")).add("ok", ok);
    if (!last.message.isEmpty())
        result.add("message", Protocol::fromLine(last.message));
    addConfirmation(result, done.steps[done.stepOutcomes.size() - 1], last);
    result.add("time", timeText());
    if (!ok)
        result.add("error", last.error);
    m_log(QStringLiteral("%1 heal: %2")
              .arg(signLabel(done.command.signId), !ok ? QStringLiteral("failed: %1").arg(last.error)
                                                   : last.confirmed.value_or(false)
                                                       ? QStringLiteral("done, confirmed")
                                                       : QStringLiteral("written, not confirmed")));
    m_publish(m_parser.resultTopic(done.command.signId), result.toJson(), false);
}

// Every sign whose attention changed (a sign turns stale with time alone).
void Gateway::publishAttention(std::optional<int> told)
{
    const QList<int> changed = m_watch.updateAttention(m_now());
    if (told && !changed.contains(*told))
        publishState(*told);
    for (int signId : changed) {
        const SignState* state = m_watch.state(signId);
        const QString attention = attentionName(state->attention);
        m_log(QStringLiteral("%1: %2").arg(signLabel(signId),
                                           attention.isEmpty() ? QStringLiteral("shows what it should")
                                                               : QStringLiteral("attention: ") + attention));
        if (m_metrics)
            m_metrics->signAttention(signId, attention);
        publishState(signId);
    }
}

// After a start (a kill -9 too): every state the sign memory kept is the
// broker's again, and the metrics have it.
void Gateway::publishKnownStates()
{
    m_watch.updateAttention(m_now());
    for (int signId : m_watch.watched()) {
        const SignState* state = m_watch.state(signId);
        if (m_metrics) {
            m_metrics->signAttention(signId, attentionName(state->attention));
            if (state->lastConfirmed)
                m_metrics->readBackConfirmed(signId, *state->lastConfirmed);
        }
        // A sign only named (--ids) and never heard of has nothing to say yet.
        const SignMemory::Sign* known = m_memory.sign(m_session.port().portName(), signId);
        const auto anything = [](const auto& lines) {
            return std::any_of(lines.begin(), lines.end(), [](const auto& line) { return line.has_value(); });
        };
        if (anything(known->values) || anything(known->formats) || state->attention != Attention::None)
            publishState(signId);
    }
    startNext();
}

// The retained state: what the sign shows as far as the gateway knows ("values",
// "formats", each as the sign keeps it, with "time" and "source"), and beside it
// "desired", "reported", "attention" and "attention_since" (zarnd(8)).
void Gateway::publishState(int signId)
{
    const QString line = m_session.port().portName();
    const SignMemory::Sign* known = m_memory.sign(line, signId);
    if (!known)
        return;
    const SignState& state = known->state;
    const JobPlanner formats = planner();
    QJsonArray values;
    QJsonArray shownFormats;
    std::optional<QDateTime> latest = state.sourceTime;
    for (int n = 1; n <= kLineCount; ++n) {
        const std::optional<SignMemory::Remembered>& value = known->values[n - 1];
        values.append(value ? QJsonValue(SignSession::keptField(value->text)) : QJsonValue());
        shownFormats.append(SignSession::keptField(formats.formatFor(signId, n).format));
        if (value && (!latest || value->time > *latest))
            latest = value->time;
    }
    OrderedJson payload;
    payload.add("values", values)
        .add("formats", shownFormats)
        .add("time", Rfc3339::format(latest.value_or(m_now())))
        .add("source", state.source.isEmpty() ? QJsonValue() : QJsonValue(state.source))
        .add("desired", state.desiredJson())
        .add("reported", state.reportedJson())
        .add("attention", state.attention == Attention::None ? QJsonValue() : attentionName(state.attention))
        .add("attention_since", timeValue(state.attentionSince));
    m_publish(m_parser.stateTopic(signId), payload.toJson(), true);
}
