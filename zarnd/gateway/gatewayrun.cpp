// A send's or a price set's jobs, run as one unit (PlannedRun): every fetch
// for kept lines before the first write, a sign whose formats are not those
// its values were fitted to planned again against the formats it reported,
// and nothing written to any sign when such a plan is refused.

#include "gateway.h"

#include "guards.h"

namespace {

using Op = SignCommand::Op;

} // namespace

bool Gateway::runsAsUnit(const SignCommand& command)
{
    return command.op == Op::Send || command.op == Op::PriceSet;
}

// A plan made again is checked as the command was when its turn came: the
// guard file as it is now, over what the gateway knows by then (the fetch's
// reply among it). What the gateway added (the read-back) stays on the job.
void Gateway::beginRun()
{
    Queued& running = *m_running;
    QList<Plan> plans = running.set.plans;
    if (running.command.op != Op::PriceSet) {
        Plan plan;
        plan.input = planInput(running.command);
        plan.request = running.request;
        plans = {plan};
    }
    running.run.emplace(plans, [this](const PlanInput& input) {
        const Guards guards = m_guards.load();
        return planner(&guards).plan(input);
    });
}

void Gateway::runNext()
{
    if (const std::optional<JobRequest> next = m_running->run->next()) {
        m_running->request = *next;
        return startJob(*next);
    }
    finishRun();
}

// Each job's outcome is remembered and told to its sign's state at once: a
// fetch's reply is what the sign reported, whether or not the run goes on.
void Gateway::stepRun(const JobOutcome& outcome)
{
    Queued& running = *m_running;
    const JobRequest& job = running.request;
    rememberOutcome(job, outcome);
    if (job.job == SignJob::sjUploadSystemData) { // the fetch for a send's kept lines
        noteSign(job, outcome, nullptr, SignCommand::opName(Op::Fetch));
        publishAttention(outcome.systemData ? std::optional(job.signId) : std::nullopt);
    } else if (running.command.op == Op::PriceSet) {
        SignCommand sign = running.command;
        sign.op = Op::Send;
        sign.signId = job.signId;
        noteSign(job, outcome, &sign, SignCommand::opName(Op::Send));
        publishAttention(outcome.written || outcome.systemData ? std::optional(sign.signId) : std::nullopt);
        logOutcome(QStringLiteral("%1 send%2, price set \"%3\"")
                       .arg(signLabel(sign.signId), requestLabel(sign.requestId), running.set.name),
                   job, outcome);
    } else {
        noteSign(job, outcome, &running.command, SignCommand::opName(running.command.op));
    }
    running.run->take(outcome);
    runNext();
}

void Gateway::finishRun()
{
    if (!m_running || !m_running->run)
        return;
    Queued& running = *m_running;
    const PlannedRun& run = *running.run;
    const QList<JobOutcome> outcomes = run.outcomes();
    for (qsizetype i = 0; i < outcomes.size(); ++i) {
        if (!outcomes[i].refittedLines.isEmpty())
            m_log(QStringLiteral("%1 send%2: %3")
                      .arg(signLabel(outcomes[i].id), requestLabel(running.command.requestId),
                           run.plans()[i].notes.join(QStringLiteral("; "))));
    }
    if (running.command.op == Op::PriceSet) {
        running.set.plans = run.plans();
        running.setOutcomes = outcomes;
    } else if (!run.plans().isEmpty() && run.plans().first().request) {
        running.request = *run.plans().first().request;
    }
    finishCommand(outcomes.value(0));
}
