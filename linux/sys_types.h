// Basic types of the module. Booleans are 32-bit and exactly 0 or 1.
#pragma once
#include <cstddef>
#include <cstdint>

typedef int32_t bool_t;
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
