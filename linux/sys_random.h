// Random numbers from the kernel's random source.
#pragma once
#include "linux/sys_types.h"

uint32_t sys_random(uint32_t n);      // below n; n > 0
uint64_t sys_random64(uint64_t max); // below max; max > 0
