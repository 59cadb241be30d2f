#pragma once

#include "commandline.h"

// zarnctl ports and link. Each returns the exit status.
int listPorts(const CommandLine& line);
int linkPort(const CommandLine& line);
