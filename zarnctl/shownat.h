#pragma once

#include "commandline.h"

// zarnctl log --at TIME: for each sign in the audit log, the value each line
// showed at that time, when it was written, by which program and with which
// price set. Returns the exit status.
int printShownAt(const CommandLine& line);
