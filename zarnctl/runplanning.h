#pragma once

#include "guards.h"
#include "jobplanner.h"
#include "memoryfile.h"
#include "output.h"
#include "plannedrun.h"
#include "requestcheck.h"
#include "signsession.h"
#include "site.h"

#include <pwd.h>
#include <unistd.h>

// The name of the user the process runs as (its effective user), or the
// number when the system has no name for it.
inline QString runningUser()
{
    const uid_t uid = ::geteuid();
    if (const passwd* entry = ::getpwuid(uid))
        return QString::fromLocal8Bit(entry->pw_name).left(RequestCheck::kMaxByLength);
    return QString::number(uid);
}

// What a run plans its jobs with: the user's sign memory, the price guards
// beside ZARN.INI and ZARN.INI's masks, for the line the run uses; with
// --site, the gateway's memory (read only), guards, site and Sign IDs. Every
// sign is planned before the line is opened, and run() runs the plans; the
// memory learns from each job and is saved at the end (memory.save()).
struct RunPlanning {
    RunPlanning(const Output& output, const SiteSettings& site, const QString& portName,
                const std::optional<GatewaySite>& gateway)
        : memory(output, gateway ? gateway->signMemory() : SignMemory::defaultPath(), gateway.has_value()),
          guards(Guards::load(gateway ? gateway->guardsFile : guardsPath(site))),
          planner({&memory.memory(), portName, &guards, gateway ? gateway->site : QString(),
                   site.settings.Formats, gateway ? gateway->servedIds : std::nullopt})
    { }

    // Runs the plans on the session as one unit (PlannedRun), every job's
    // outcome remembered; the run as it ended.
    PlannedRun run(SignSession& session, const QList<Plan>& plans, const QString& portName)
    {
        PlannedRun run(plans, [this](const PlanInput& input) { return planner.plan(input); });
        while (const std::optional<JobRequest> job = run.next()) {
            const JobOutcome outcome = session.run(*job);
            memory.remember(portName, *job, outcome);
            run.take(outcome);
        }
        return run;
    }

    MemoryFile memory;
    const Guards guards;
    const JobPlanner planner;
    // Who asks: the user zarnctl runs as, for the audit log.
    const QString by = runningUser();
};
