// Page windows: every page offset hashes into one of DBD_WINDOW_LEN buckets,
// and a window is a run of buckets [ofs, ofs + len).
#pragma once
#include "linux/sys_types.h"

struct marsh;
struct unmarsh;

#define DBD_WINDOW_LEN 1000u

struct dbd_window_t {
    uint32_t ofs;
    uint32_t len;
};

inline constexpr dbd_window_t dbd_window_empty = {0, 0};
inline constexpr dbd_window_t dbd_window_full = {0, DBD_WINDOW_LEN};

// Well formed: ofs + len <= DBD_WINDOW_LEN, tested without wrap-around.
inline bool_t dbd_window_ok(const dbd_window_t* w) {
    return w->ofs <= DBD_WINDOW_LEN && w->len <= DBD_WINDOW_LEN - w->ofs;
}
void dbd_window_check(const dbd_window_t* w);
dbd_window_t dbd_window(uint32_t ofs, uint32_t len);
// The bucket of a page-aligned byte offset.
uint32_t dbd_window_bucket(uint64_t ofs);
bool_t dbd_window_contains(const dbd_window_t* w, uint64_t ofs);
bool_t dbd_window_eq(const dbd_window_t* a, const dbd_window_t* b);

void marsh_dbd_window(struct marsh* m, const dbd_window_t* w);
// A window past the bucket range is logged and fails the decoder.
void unmarsh_dbd_window(struct unmarsh* u, dbd_window_t* w);
