// A price set through the gateway: planned whole, every sign before any is
// written, then each sign's send in turn as one unit of the queue and the
// journal, answered with one result.

#include "gateway.h"

#include "gatewaylabels.h"
#include "gatewaymetrics.h"
#include "orderedjson.h"

#include <QJsonArray>

using Op = SignCommand::Op;

// "2 of 3 signs refused, nothing written: sign 02, sign 07"; empty when none
// is. Each sign's reason is its own outcome's error: a hundred of them would
// make one text too long to pass on.
QString Gateway::setRefusal(const PriceSetPlan& set)
{
    if (!set.refused())
        return {};
    QStringList refused;
    for (qsizetype i = 0; i < set.plans.size(); ++i)
        if (set.plans[i].refused())
            refused << signLabel(set.signIds[i]);
    return QStringLiteral("%1: %2").arg(refusalSummary(set), refused.join(QStringLiteral(", ")));
}

PriceSetPlan Gateway::planFor(const SignCommand& command, const JobPlanner& planner)
{
    return command.priceSet ? planPriceSet(*command.priceSet, planner, false, false, command.by) : PriceSetPlan();
}

// A price set's sign is done: remembered, its state published and logged as a
// send's. The set's next sign starts at once (true); the set was planned whole
// before its first sign was written, so it is not checked again in between.
bool Gateway::nextSign(const JobOutcome& outcome)
{
    Queued& running = *m_running;
    const JobRequest& request = running.request;
    rememberOutcome(request, outcome);
    running.setOutcomes << outcome;
    SignCommand sign = running.command;
    sign.op = Op::Send;
    sign.signId = request.signId;
    noteSign(request, outcome, &sign, SignCommand::opName(Op::Send));
    publishAttention(outcome.written || outcome.systemData ? std::optional(sign.signId) : std::nullopt);
    logOutcome(QStringLiteral("%1 send%2, price set \"%3\"")
                   .arg(signLabel(sign.signId), requestLabel(sign.requestId), running.set.name),
               request, outcome);
    const QList<JobRequest> requests = running.set.requests();
    if (running.setOutcomes.size() >= requests.size())
        return false;
    running.request = requests[running.setOutcomes.size()];
    m_session.start(running.request);
    saveSignMemory();
    return true;
}

// The line could not be had for a price set: every sign fails with the cause
// (the last one through the usual finish).
void Gateway::failSet(const QString& error)
{
    if (m_running->command.op != Op::PriceSet)
        return;
    const QList<JobRequest> requests = m_running->set.requests();
    for (qsizetype i = 0; i + 1 < requests.size(); ++i) {
        JobOutcome outcome;
        outcome.id = requests[i].signId;
        outcome.job = requests[i].job;
        outcome.error = error;
        m_running->setOutcomes << outcome;
    }
    m_running->request = requests.last();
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
