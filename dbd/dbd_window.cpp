/*
 * Hashes page offsets into buckets, and tests, compares and encodes the bucket ranges that select
 * them. A malformed window passed in by a caller trips an assertion. One read from a message fails
 * the decoder instead and is replaced by the empty window.
 */
#include "dbd/dbd_window.h"

#include "dbd/dbd_types.h"
#include "infr/iovec_ops.h"
#include "infr/marsh.h"
#include "linux/sys_diag.h"

void dbd_window_check(const dbd_window_t* w) {
    // The sum of the message could wrap; the test itself does not.
    if (!dbd_window_ok(w)) sys_assert_fail("w->ofs + w->len <= DBD_WINDOW_LEN", SYS_FILE, __LINE__, __func__);
}

dbd_window_t dbd_window(uint32_t ofs, uint32_t len) {
    dbd_window_t w = {ofs, len};
    dbd_window_check(&w);
    return w;
}

uint32_t dbd_window_bucket(uint64_t ofs) {
    sys_assert(dbd_page_aligned(ofs));
    uint32_t h = 0xFEEDFACE;
    hash_uint64(&h, ofs);
    uint32_t pos = h % DBD_WINDOW_LEN;
    sys_assert(pos < DBD_WINDOW_LEN);
    return pos;
}

bool_t dbd_window_contains(const dbd_window_t* w, uint64_t ofs) {
    dbd_window_check(w);
    uint32_t pos = dbd_window_bucket(ofs);
    // The check above keeps the sum at 1000 or less, so it cannot wrap. The end is exclusive:
    // {990, 10} holds buckets 990 to 999, and a len of 0 holds none.
    return w->ofs <= pos && pos < w->ofs + w->len;
}

// Compares the fields, not the buckets covered: {0, 0} and {5, 0} are both empty yet unequal.
bool_t dbd_window_eq(const dbd_window_t* a, const dbd_window_t* b) {
    dbd_window_check(a);
    dbd_window_check(b);
    return a->ofs == b->ofs && a->len == b->len;
}

void marsh_dbd_window(struct marsh* m, const dbd_window_t* w) {
    dbd_window_check(w);
    marsh_uint32(m, w->len);
    marsh_uint32(m, w->ofs);
}

void unmarsh_dbd_window(struct unmarsh* u, dbd_window_t* w) {
    unmarsh_uint32(u, &w->ofs);
    unmarsh_uint32(u, &w->len);
    if (unmarsh_failed(u)) {
        *w = dbd_window_empty;
    } else if (!dbd_window_ok(w)) {
        sys_eprintf("DBD_MARSH:unmarsh_dbd_window: win->ofs (%u) + win->len (%u) > DBD_WINDOW_LEN (%lu)\n",
                    (unsigned)w->ofs, (unsigned)w->len, (unsigned long)DBD_WINDOW_LEN);
        unmarsh_fail(u);
        *w = dbd_window_empty;
    }
}
