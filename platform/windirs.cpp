#include "windirs.h"
