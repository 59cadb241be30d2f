#pragma once

#include "commandline.h"

// zarnctl log: prints the audit log (or, with --at, what each sign showed at
// a time), or with --check walks its hash chain. Returns the exit status.
int printLog(const CommandLine& line);
