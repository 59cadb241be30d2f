#pragma once

#include "guards.h"
#include "jobplanner.h"
#include "memoryfile.h"
#include "output.h"
#include "site.h"

// What a run plans its jobs with: the user's sign memory, the price guards
// beside ZARN.INI and ZARN.INI's masks, for the line the run uses. Every sign
// is planned before the line is opened; the memory learns from each job and is
// saved at the end (memory.save()).
struct RunPlanning {
    RunPlanning(const Output& output, const SiteSettings& site, const QString& portName)
        : memory(output), guards(Guards::load(guardsPath(site))),
          planner({&memory.memory(), portName, &guards, QString(), site.settings.Formats})
    { }

    MemoryFile memory;
    const Guards guards;
    const JobPlanner planner;
};
