#pragma once

#include "commandline.h"

// scan: a fetch to each Sign ID (00..99, or those of --id) with a short time-out,
// progress on standard error, each sign that answers on standard output.
// Exit status 0 when one answered at least.
int runScan(const CommandLine& line);
