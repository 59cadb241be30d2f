#pragma once

#include "commandline.h"

// zarnctl ports, link and log. Each returns the exit status.
int listPorts(const CommandLine& line);
int linkPort(const CommandLine& line);
int printLog(const CommandLine& line);
