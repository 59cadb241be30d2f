// The site's own commands, on balo/<site>/priceset/cmd: price sets (each
// planned whole, then written sign by sign, or only planned in a dry run) and
// scans (a short fetch to each Sign ID in turn, to find the signs on the line).

#include "gateway.h"

#include "gatewaymetrics.h"
#include "orderedjson.h"

#include <QJsonArray>

namespace {

using Op = SignCommand::Op;

QString twoDigits(int id)
{
    return QStringLiteral("%1").arg(id, 2, 10, QLatin1Char('0'));
}

} // namespace

QString Gateway::setRefusal(const PriceSetPlan& set)
{
    return set.refused() ? refusalLine(set) : QString();
}

PriceSetPlan Gateway::planFor(const SignCommand& command, const JobPlanner& planner, const QDateTime& now)
{
    if (command.op != Op::Scan)
        return command.priceSet ? planPriceSet(*command.priceSet, planner,
                                               {.now = now,
                                                .at = command.at,
                                                .anyDate = command.anyDate,
                                                .anyDateOption = QStringLiteral("\"any_date\": true"),
                                                .by = command.by})
                                : PriceSetPlan();
    // The IDs asked, or every one served: an ID the gateway does not serve is refused.
    QList<int> ids = command.scanIds;
    if (ids.isEmpty())
        for (int id = 0; id < Protocol::kSignIdCount; ++id)
            if (planner.serves(id))
                ids << id;
    PriceSetPlan scan;
    scan.name = SignCommand::opName(Op::Scan);
    for (int id : ids) {
        PlanInput input;
        input.job = SignJob::sjUploadSystemData;
        input.signId = id;
        scan.plans << planner.plan(input);
        scan.signIds << id;
    }
    return scan;
}

// A scan's Sign ID is done: remembered and its state published as a fetch's.
// The next Sign ID is asked at once (true); a scan ends where the line fails:
// only a sign that does not answer is passed over.
bool Gateway::nextSign(const JobOutcome& outcome)
{
    Queued& running = *m_running;
    const JobRequest& request = running.request;
    rememberOutcome(request, outcome);
    running.setOutcomes << outcome;
    SignCommand sign = running.command;
    sign.op = Op::Fetch;
    sign.signId = request.signId;
    noteSign(request, outcome, &sign, SignCommand::opName(sign.op));
    publishAttention(outcome.systemData ? std::optional(sign.signId) : std::nullopt);
    const QList<JobRequest> requests = running.set.requests();
    if (running.setOutcomes.size() >= requests.size() || (!outcome.ok && !gotNoReply(outcome)))
        return false;
    running.request = requests[running.setOutcomes.size()];
    startJob(running.request);
    return true;
}

void Gateway::publishSetResult(const Queued& done)
{
    const QJsonObject set = toJson(done.set, done.setOutcomes);
    const QString said = summary(done.set, done.setOutcomes);
    // Each sign's own read-back says whether it shows its values.
    QJsonArray signs = set["signs"].toArray();
    const QList<JobRequest> requests = done.set.requests();
    for (qsizetype i = 0; i < signs.size() && i < requests.size() && i < done.setOutcomes.size(); ++i) {
        QJsonObject sign = signs[i].toObject();
        const QJsonObject confirmed = confirmation(requests[i], done.setOutcomes[i]);
        for (auto field = confirmed.begin(); field != confirmed.end(); ++field)
            sign.insert(field.key(), field.value());
        signs[i] = sign;
    }
    OrderedJson result;
    if (done.command.requestId)
        result.add("request_id", *done.command.requestId);
    result.add("op", SignCommand::opName(Op::PriceSet))
        .add("name", set["name"])
        .add("ok", set["ok"])
        .add("refused", false)
        .add("signs", signs);
    if (!done.setOutcomes.isEmpty() && !done.setOutcomes.last().auditHead.isEmpty())
        result.add("audit", done.setOutcomes.last().auditHead);
    result.add("time", timeText());
    const bool ok = set["ok"].toBool();
    if (!ok)
        result.add("error", said);
    m_log(QStringLiteral("%1: %2%3")
              .arg(describe(done.command), ok ? QString() : QStringLiteral("failed: "), said));
    if (m_metrics)
        m_metrics->ran(SignCommand::opName(Op::PriceSet), ok);
    answer(done.seq, done.command.signId, result.toJson());
}

// A refused price set's answer: every sign's outcome, the refused ones with
// their reason; nothing was written.
QByteArray Gateway::refuseSet(const QString& topic, const SignCommand& command, const PriceSetPlan& plan,
                              bool publish)
{
    if (command.op == Op::Scan)
        return refuse(topic, SignCommand::opName(Op::Scan), command.requestId, command.signId,
                      plan.refusals().join(QStringLiteral("; ")), publish);
    const QString why = setRefusal(plan);
    m_log(QStringLiteral("%1 refused: %2 (%3)")
              .arg(describe(command), why, plan.refusals().join(QStringLiteral("; "))));
    if (m_metrics)
        m_metrics->refused(SignCommand::opName(Op::PriceSet));
    const QJsonObject set = toJson(plan, plan.refusedOutcomes());
    OrderedJson result;
    if (command.requestId)
        result.add("request_id", *command.requestId);
    result.add("op", SignCommand::opName(Op::PriceSet))
        .add("name", plan.name)
        .add("ok", false)
        .add("refused", true)
        .add("signs", set["signs"])
        .add("time", timeText())
        .add("error", why);
    if (publish && !topic.isEmpty())
        m_publish(topic, result.toJson(), false);
    return result.toJson();
}

// A dry run answers as the set would be planned now, on the set's result
// topic, and leaves nothing behind: not in the journal, not among the request
// ids answered, nothing on the line.
void Gateway::answerDryRun(const ParsedCommand& parsed)
{
    const SignCommand& command = *parsed.command;
    QString refusal = takeRefusal();
    PriceSetPlan set;
    if (refusal.isEmpty())
        check(command, m_now(), &refusal, &set);
    set.name = command.priceSet->name;
    const QJsonObject plan = planJson(set);
    OrderedJson result;
    if (command.requestId)
        result.add("request_id", *command.requestId);
    result.add("op", SignCommand::opName(Op::PriceSet))
        .add("dry_run", true)
        .add("name", set.name)
        .add("ok", refusal.isEmpty())
        .add("refused", set.refused())
        .add("signs", plan["signs"])
        .add("time", timeText());
    if (!refusal.isEmpty())
        result.add("error", refusal);
    m_log(QStringLiteral("%1, dry run: %2")
              .arg(describe(command), refusal.isEmpty() ? QStringLiteral("would be written") : refusal));
    m_publish(parsed.replyTopic, result.toJson(), false);
}

// "2 of 4 Sign IDs answer: found [1, 2]"; a scan in which no sign answered, or
// that the line ended, failed.
void Gateway::publishScanResult(const Queued& done)
{
    QJsonArray found;
    for (const JobOutcome& outcome : done.setOutcomes)
        if (outcome.ok)
            found.append(outcome.id);
    const JobOutcome* stopped =
        !done.setOutcomes.isEmpty() && !done.setOutcomes.last().ok && !gotNoReply(done.setOutcomes.last())
            ? &done.setOutcomes.last()
            : nullptr;
    const qsizetype asked = done.set.plans.size();
    QString error;
    if (stopped)
        error = QStringLiteral("scan stopped at Sign ID %1: %2").arg(twoDigits(stopped->id), stopped->error);
    else if (found.isEmpty())
        error = QStringLiteral("no sign answered among %1 Sign IDs").arg(asked);
    const QString said = QStringLiteral("%1 of %2 Sign IDs answer").arg(found.size()).arg(asked);
    OrderedJson result;
    if (done.command.requestId)
        result.add("request_id", *done.command.requestId);
    result.add("op", SignCommand::opName(Op::Scan))
        .add("ok", error.isEmpty())
        .add("found", found)
        .add("message", said)
        .add("time", timeText());
    if (!error.isEmpty())
        result.add("error", error);
    m_log(QStringLiteral("%1: %2%3").arg(describe(done.command), said, error.isEmpty() ? QString() : "; " + error));
    if (m_metrics)
        m_metrics->ran(SignCommand::opName(Op::Scan), error.isEmpty());
    answer(done.seq, done.command.signId, result.toJson());
}

void Gateway::startJob(const JobRequest& request)
{
    if (m_running && m_running->command.op == Op::Scan) {
        if (!m_timingBeforeScan)
            m_timingBeforeScan = m_session.replyTiming();
        m_session.setReplyTiming(kScanReplyTiming);
    }
    m_session.start(request);
}

void Gateway::endScanTiming()
{
    if (m_timingBeforeScan)
        m_session.setReplyTiming(*std::exchange(m_timingBeforeScan, std::nullopt));
}
