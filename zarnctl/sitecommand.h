#pragma once

#include "commandline.h"
#include "output.h"

#include <optional>

// zarnctl --site NAME: the command runs on the files and the line of the
// gateway zarnd@NAME as its unit has them (GatewaySite): XDG_CONFIG_HOME and
// XDG_STATE_HOME as the unit sets them, so ZARN.INI, the COMn links and the
// audit log are the gateway's; the gateway's line (--port, --device, --speed,
// --rs485, --dial of its options) where the command line names none; its guards, its
// sign memory (read, never written: the gateway keeps its own) and its Sign
// IDs for the planner. The line lock keeps the line the gateway's while it
// has work, as for every program.
//
// Run as root, zarnctl then runs as the owner of the gateway's state
// directory, so that whatever it writes there (the audit log, a rotation of
// it) stays the gateway's. Returns the exit status of a refusal.
std::optional<int> useGatewaySite(CommandLine& line, const Output& output);
