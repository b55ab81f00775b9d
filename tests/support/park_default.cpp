// Module panics park their thread; in test programs they end the process
// instead, so that death tests observe them. Tests of parking turn it off.
#include "kernel/ktest.h"

static const int park_aborts_on = (kpark_aborts(true), 0);
