#pragma once

#include "guards.h"
#include "jobplanner.h"
#include "memoryfile.h"
#include "output.h"
#include "requestcheck.h"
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
// sign is planned before the line is opened; the memory learns from each job
// and is saved at the end (memory.save()).
struct RunPlanning {
    RunPlanning(const Output& output, const SiteSettings& site, const QString& portName,
                const std::optional<GatewaySite>& gateway)
        : memory(output, gateway ? gateway->signMemory() : SignMemory::defaultPath(), gateway.has_value()),
          guards(Guards::load(gateway ? gateway->guardsFile : guardsPath(site))),
          planner({&memory.memory(), portName, &guards, gateway ? gateway->site : QString(),
                   site.settings.Formats, gateway ? gateway->servedIds : std::nullopt})
    { }

    MemoryFile memory;
    const Guards guards;
    const JobPlanner planner;
    // Who asks: the user zarnctl runs as, for the audit log.
    const QString by = runningUser();
};
