#pragma once

#include "jobplanner.h"
#include "jobrequest.h"

#include <QList>
#include <QString>

#include <functional>
#include <optional>

// What a sign of a refused run or price set is told: nothing of it went out.
inline const QString kNotWrittenForAnother =
    QStringLiteral("not written: another sign of the set was refused");

// The jobs of one command, for one sign or several (a send to several Sign
// IDs, a price set), run as one unit: the one rule for zarnctl and zarnd of
// what a send does when the sign is not as its plan believed.
//
// Every job was planned before the run (JobPlanner), with the formats the sign
// memory or ZARN.INI gave. A send that keeps lines must ask the sign what they
// show, and its reply also tells the sign's formats now. So every such fetch
// runs first, before anything is written to any sign, and a send whose values
// were fitted to other formats than its sign reported (it restarted with its
// factory formats, another program gave it others) is planned again against
// the reported ones, with the same fit, checks and guards. When the planner
// refuses a plan made again, the run is refused: nothing is written to any
// sign, and the refusal, in the planner's words, names the formats the sign has.
// A send without kept lines, and any other job, runs as it was planned.
//
// The front end runs each job the run gives on its session and hands back the
// outcome; it remembers every outcome as it does any job's (SignMemory), so the
// memory learns the formats a fetch reported whether the run goes on or not:
//     PlannedRun run(plans, [&](const PlanInput& input) { return planner.plan(input); });
//     while (const std::optional<JobRequest> job = run.next()) {
//         const JobOutcome outcome = session.run(*job);
//         memory.remember(line, *job, outcome, now);
//         run.take(outcome);
//     }
//     ...run.outcomes(): one per plan, in order; run.refused(): nothing was written
class PlannedRun {
public:
    using Replan = std::function<Plan(const PlanInput&)>;

    // plans: each with its request (none refused), in the order to write them.
    PlannedRun(QList<Plan> plans, Replan replan);

    // The next job, none once the run is over: first a fetch for each send
    // that keeps lines, then every plan's job (a send with kept lines carries
    // the fetch's reply, JobRequest::shown, and asks no more).
    std::optional<JobRequest> next();
    // The outcome of the job that next() gave last.
    void take(const JobOutcome& outcome);
    // The line failed before the run could start: every plan not done fails with the cause.
    void fail(const QString& cause);

    // A plan made again was refused, so nothing was written.
    bool refused() const;
    // The plans as they stand: made again where a sign's formats had changed,
    // a refused one among them when refused().
    const QList<Plan>& plans() const { return m_plans; }
    // One outcome per plan, in order, once next() has given none: a job's own; a
    // send whose fetch failed, with the fetch's cause; when refused, the refused
    // sends with their refusal and the others "not written: another sign of the
    // set was refused".
    QList<JobOutcome> outcomes() const;

private:
    struct Step {
        qsizetype plan;
        bool fetch;
    };
    void takeFetch(qsizetype index, const JobOutcome& outcome);
    void planAgain(qsizetype index, const Protocol::SystemData& shown);

    QList<Plan> m_plans;
    Replan m_replan;
    QList<Step> m_steps;
    qsizetype m_next = 0; // the step next() gives
    QList<std::optional<Protocol::SystemData>> m_shown;
    QList<std::optional<JobOutcome>> m_outcomes;
    QList<QList<int>> m_refitted;
    QString m_auditHead; // after the last job's lines
};
