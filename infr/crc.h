// The 32-bit CRC of the protocol: polynomial 0x04C11DB7, most significant bit
// first, start value 0, no final inversion. The value 0 is reserved for "no CRC
// computed", so checksum_done maps a computed 0 to 0xFFFFFFFF.
#pragma once
#include <cstddef>

#include "linux/sys_types.h"

#define CHECKSUM_KEY 0x04C11DB7u

// Built at compile time; checksum_table_inited is always 1 and
// checksum_table_init is kept for callers that build it before first use.
extern const uint32_t (&checksum_table)[256];
extern const bool_t checksum_table_inited;
void checksum_table_init(void);

// Continues the CRC r over n bytes: folded with carry-less multiplication
// where the CPU has it, table-sliced otherwise and for short runs.
uint32_t checksum_update(uint32_t r, const void* buf, size_t n);
// One table lookup per byte; the reference the faster forms are held to.
uint32_t checksum_update_bytewise(uint32_t r, const void* buf, size_t n);

// The form checksum_update uses. AUTO is the CPU's choice; tests and
// benchmarks force the others.
enum checksum_impl { CHECKSUM_IMPL_AUTO, CHECKSUM_IMPL_SLICED, CHECKSUM_IMPL_FOLDED };
// Selects the form; FALSE (and no change) for FOLDED on a CPU without it.
bool_t checksum_select_impl(enum checksum_impl impl);
// The form in use now, never AUTO.
enum checksum_impl checksum_selected_impl(void);

inline bool_t checksum_is_zero(uint32_t r) { return r == 0; }
inline bool_t checksum_eq(uint32_t a, uint32_t b) { return a == b; }
// r, or 0xFFFFFFFF for 0; never 0.
uint32_t checksum_done(uint32_t r);

// Fault injection: inverts one random bit of buf[0, n) and traces the change.
void checksum_corrupt_buffer(uint8_t* buf, uint32_t n, const char* name);
// Self-test against known values; fatal on a mismatch.
void checksum_test(void);
