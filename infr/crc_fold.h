// The CRC of infr/crc.h by folding with carry-less multiplication, for CPUs
// that have the instruction. Internal to infr/crc.cpp.
#pragma once
#include <cstddef>

#include "linux/sys_types.h"

// Whether this CPU can run checksum_fold_blocks.
bool_t checksum_fold_available(void);
// Continues the CRC r over the n / 16 whole 16-byte blocks at p (n >= 16);
// the caller runs the remaining n % 16 bytes.
uint32_t checksum_fold_blocks(uint32_t r, const uint8_t* p, size_t n);
