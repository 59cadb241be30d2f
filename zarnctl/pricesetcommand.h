#pragma once

#include "commandline.h"

// zarnctl priceset FILE: reads a price set, plans every sign through the job
// planner, writes nothing when one sign is refused, else writes the signs in
// order on the line (verifying where asked) and prints one result. Returns the
// exit status.
int runPriceSet(const CommandLine& line);
