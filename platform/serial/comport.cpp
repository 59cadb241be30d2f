#include "comport.h"
