/*
 * Splits the plans into steps, fetches for sends that keep lines first and then a job for each
 * plan, and gathers their outcomes. next() leaves the step it gives as the current one; take()
 * stores the outcome against that step and moves on, so the two must be called in turn. A fetch's
 * reply is kept for the later send and can have its plan made again. The lists of plans, replies,
 * outcomes and refitted lines share one index, the plan's.
 */
#include "plannedrun.h"

#include "readback.h"

#include <algorithm>

namespace {

bool keepsLines(const JobRequest& request)
{
    // A line to keep is an empty optional, so a send with a value for every line gets no fetch
    // step.
    return request.job == SignJob::sjSendValues
           && std::any_of(request.values.begin(), request.values.end(),
                          [](const std::optional<QString>& value) { return !value; });
}

// The fetch for a send's kept lines, recorded as the send's own: who asked, the set.
JobRequest fetchFor(const JobRequest& send)
{
    JobRequest fetch;
    fetch.job = SignJob::sjUploadSystemData;
    fetch.signId = send.signId;
    fetch.setName = send.setName;
    fetch.by = send.by;
    return fetch;
}

JobOutcome unwritten(const Plan& plan, const QString& error)
{
    JobOutcome outcome;
    outcome.id = plan.input.signId;
    outcome.job = plan.input.job;
    outcome.error = error;
    return outcome;
}

} // namespace

PlannedRun::PlannedRun(QList<Plan> plans, Replan replan)
    : m_plans(std::move(plans)), m_replan(std::move(replan)), m_shown(m_plans.size()),
      m_outcomes(m_plans.size()), m_refitted(m_plans.size())
{
    // Each request is dereferenced unchecked, so a plan must come with one. Plans A, B and C,
    // where A and C keep lines, give the steps fetch A, fetch C, A, B, C.
    for (qsizetype i = 0; i < m_plans.size(); ++i) {
        if (keepsLines(*m_plans[i].request))
            m_steps << Step{i, true};
    }
    for (qsizetype i = 0; i < m_plans.size(); ++i)
        m_steps << Step{i, false};
}

std::optional<JobRequest> PlannedRun::next()
{
    for (; m_next < m_steps.size(); ++m_next) {
        const Step& step = m_steps[m_next];
        if (step.fetch)
            return fetchFor(*m_plans[step.plan].request);
        // Tested at job steps only: after a refusal the remaining fetches still run, but no job
        // does. Plans change only in fetch steps, which all come first, so a refusal cannot arise
        // between two jobs.
        if (refused())
            break;
        if (m_outcomes[step.plan])
            continue; // its fetch failed
        JobRequest job = *m_plans[step.plan].request;
        job.shown = m_shown[step.plan];
        return job;
    }
    // With the steps used up, take() ignores a late outcome and next() keeps giving none.
    m_next = m_steps.size();
    return std::nullopt;
}

void PlannedRun::take(const JobOutcome& outcome)
{
    if (m_next >= m_steps.size())
        return;
    const Step step = m_steps[m_next++];
    // Replaced by each outcome; outcomes() lends the last one to plans that have none of their
    // own.
    m_auditHead = outcome.auditHead;
    if (step.fetch)
        return takeFetch(step.plan, outcome);
    JobOutcome done = outcome;
    done.refittedLines = m_refitted[step.plan];
    m_outcomes[step.plan] = done;
}

void PlannedRun::fail(const QString& cause)
{
    for (qsizetype i = 0; i < m_plans.size(); ++i) {
        // Plans that already have an outcome or a refusal keep it.
        if (!m_outcomes[i] && !m_plans[i].refused())
            m_outcomes[i] = unwritten(m_plans[i], cause);
    }
    m_next = m_steps.size();
}

// A send whose fetch failed fails with its cause, as it did when the send fetched itself.
void PlannedRun::takeFetch(qsizetype index, const JobOutcome& outcome)
{
    // A reply that is ok but carries no system data counts as a failed fetch too. The outcome
    // stored here makes next() pass over the send, while the other signs go on.
    if (!outcome.ok || !outcome.systemData) {
        JobOutcome failed = unwritten(m_plans[index], outcome.error);
        failed.auditHead = outcome.auditHead;
        m_outcomes[index] = failed;
        return;
    }
    m_shown[index] = outcome.systemData;
    planAgain(index, *outcome.systemData);
}

// Only what the plan fitted changes; what the front end added to the request
// (a read-back, the set's name) stays.
void PlannedRun::planAgain(qsizetype index, const Protocol::SystemData& shown)
{
    Plan& plan = m_plans[index];
    const QList<ReadBack::Mismatch> changed =
        ReadBack::formatChanges(plan.request->fittedFormats, shown.formats);
    // The same formats as before leave the plan, its values and its notes untouched.
    if (changed.isEmpty())
        return;
    PlanInput input = plan.input;
    input.signFormats = shown.formats;
    Plan again = m_replan(input);
    const QString why = QStringLiteral("the sign's formats are not those its values were fitted to (%1)")
                            .arg(ReadBack::describe(changed));
    if (again.refused()) {
        // Both texts go in with one arg() call, so a "%2" inside the refusal itself is not
        // replaced.
        again.refusal = QStringLiteral("%1; %2, so nothing was written").arg(again.refusal, why);
        // The whole plan is replaced, request included. That is possible because a plan has one
        // fetch at most, and next() stops at refused() before it would read this request for the
        // job.
        plan = again;
        return;
    }
    JobRequest& request = *plan.request;
    request.values = again.request->values;
    request.fittedFormats = again.request->fittedFormats;
    request.forcedGuards = again.request->forcedGuards;
    plan.input = input;
    plan.forced = again.forced;
    plan.notes = QStringList{why + QStringLiteral(": fitted to them again")} + again.notes;
    request.notes = plan.notes;
    for (const ReadBack::Mismatch& line : changed)
        m_refitted[index] << line.line;
}

bool PlannedRun::refused() const
{
    return std::any_of(m_plans.begin(), m_plans.end(), [](const Plan& plan) { return plan.refused(); });
}

QList<JobOutcome> PlannedRun::outcomes() const
{
    QList<JobOutcome> outcomes;
    for (qsizetype i = 0; i < m_plans.size(); ++i) {
        const Plan& plan = m_plans[i];
        JobOutcome outcome;
        // A refusal comes first, then a stored outcome, so a sign whose fetch failed reports that
        // cause even when another sign refused the run.
        if (plan.refused()) {
            outcome = unwritten(plan, plan.refusal);
            outcome.refused = true;
        } else if (m_outcomes[i]) {
            outcome = *m_outcomes[i];
        } else {
            outcome = unwritten(plan, kNotWrittenForAnother);
        }
        if (outcome.auditHead.isEmpty())
            outcome.auditHead = m_auditHead;
        outcomes << outcome;
    }
    return outcomes;
}
