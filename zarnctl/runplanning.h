#pragma once

#include "guards.h"
#include "jobplanner.h"
#include "memoryfile.h"
#include "output.h"
#include "site.h"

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
};
