#include "messagedlg.h"
