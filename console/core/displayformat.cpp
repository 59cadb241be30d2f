#include "displayformat.h"
