// Host order to network order and back (this processor is little-endian).
#pragma once
#include "linux/sys_types.h"

uint16_t kal_htons(uint16_t v);
uint32_t kal_htonl(uint32_t v);
