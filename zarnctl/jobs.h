#pragma once

#include "commandline.h"

// The sign jobs of zarnctl (send, fetch, dim, formats, selftest): checks every
// input first, then opens the line (dialling when asked), runs the job for each
// Sign ID in turn and prints each outcome. Returns the exit status.
int runSignJobs(const CommandLine& line);
