#pragma once

#include "commandline.h"

// The sign jobs of zarnctl (send, fetch, dim, formats, selftest): checks every
// input first, then opens the line (dialling when asked), runs the job for each
// Sign ID in turn and prints each outcome. Returns the exit status.
int runSignJobs(const CommandLine& line);

// scan: a fetch to each Sign ID (00..99, or those of --id) with a short time-out,
// progress on standard error, each sign that answers on standard output.
// Exit status 0 when one answered at least.
int runScan(const CommandLine& line);
