// The time of day.
#pragma once
#include "linux/sys_types.h"

int64_t sys_gettime(void); // microseconds since the epoch
