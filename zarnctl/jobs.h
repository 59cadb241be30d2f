#pragma once

#include "commandline.h"
#include "signsession.h"

#include <QByteArray>
#include <QList>

// The sign jobs of zarnctl (send, fetch, dim, formats, selftest): checks every
// input first, then opens the line (dialling when asked), runs the job for each
// Sign ID in turn and prints each outcome. Returns the exit status.
int runSignJobs(const CommandLine& line);

// What a dry run shows for one sign, in order: the fetch for kept lines, the
// job's own message with "<line N>" standing for a kept line's value, the
// fetch that verifies. keptLines gets the kept lines' numbers.
QList<QByteArray> dryRunMessages(const JobRequest& request, QList<int>& keptLines);
