#pragma once

#include "commandline.h"
#include "jobplanner.h"
#include "output.h"
#include "plannedrun.h"
#include "signsession.h"

#include <QByteArray>
#include <QList>

// The sign jobs of zarnctl (send, fetch, dim, formats, selftest): checks every
// input first, then opens the line (dialling when asked), runs the job for each
// Sign ID in turn and prints each outcome. Returns the exit status.
int runSignJobs(const CommandLine& line);

// A planner's refusal as zarnctl prints it: for a value that does not fit its
// line's format, what to do about it ("; send a value that fits, or give line 2
// a format that holds it: zarnctl formats --id 5 - FORMAT").
QString refusalText(const CommandLine& line, const Plan& plan, int signId);

// Each sign whose values a run fitted again to the formats its fetch found,
// noted with why ("sign 05 send: the sign's formats are not ...").
void noteRefits(const Output& output, const PlannedRun& run);

// What a dry run shows for one sign, in order: the fetch for kept lines, the
// job's own message with "<line N>" standing for a kept line's value, the
// fetch that verifies. keptLines gets the kept lines' numbers.
QList<QByteArray> dryRunMessages(const JobRequest& request, QList<int>& keptLines);
