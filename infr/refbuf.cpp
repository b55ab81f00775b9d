/*
 * Counts references to byte buffers and keeps totals of live buffers and heap bytes. A buffer
 * starts at count 1, set by refbuf_new for a heap record or by refbuf_flat_init for one inside its
 * owner. refbuf_ref raises the count; refbuf_free_apply lowers it and, at zero, hands the record
 * to its handler. Both run refbuf_check first, so a record still in memory at count zero panics
 * instead of being revived or released twice.
 */
#include "infr/refbuf.h"

#include "infr/vmstring.h"
#include "linux/sys_diag.h"
#include "linux/sys_mem.h"

// Plain counters: buffers are only ever touched under the driver's global mutex.
static uint64_t refbuf_nactive;
static uint64_t refbuf_alloced;
static uint64_t refbuf_alloced_max;

static void refbuf_is_null(const struct refbuf* rbuf) { sys_assert(rbuf); }

void refbuf_active_incr(void) { refbuf_nactive++; }

// The assert stops an unmatched release from wrapping the unsigned counter below zero.
void refbuf_active_decr(void) {
    sys_assert(refbuf_nactive);
    refbuf_nactive--;
}

void refbuf_stats(uint64_t* nactive, uint64_t* alloced, uint64_t* alloced_max) {
    *nactive = refbuf_nactive;
    *alloced = refbuf_alloced;
    *alloced_max = refbuf_alloced_max;
}

bool_t refbuf_free_closure_is_none(const struct refbuf_free_closure* closure) { return closure->handler == nullptr; }

// Leaves record and storage with their owner. The count stays at 0, which is what
// refbuf_flat_check_free looks for.
void refbuf_free_nop(void* env, struct refbuf* rbuf) {}

void refbuf_free_default(void* env, struct refbuf* rbuf) {
    sys_assert(refbuf_alloced >= rbuf->len);
    refbuf_alloced -= rbuf->len;
    sys_assert(!rbuf->count);
    // The storage goes first because its address and size are read from the record.
    sys_free(rbuf->buf, rbuf->len);
    sys_free(rbuf, sizeof(*rbuf));
}

static struct refbuf* refbuf_new(struct refbuf_free_closure closure, uint8_t* buf, uint32_t len, bool_t writable,
                                 uint32_t opaque) {
    struct refbuf* rbuf = (struct refbuf*)sys_alloc(sizeof(*rbuf));
    rbuf->count = 1;
    rbuf->buf = buf;
    rbuf->len = len;
    rbuf->closure = closure;
    rbuf->writable = writable;
    rbuf->opaque = opaque;
    refbuf_active_incr();
    refbuf_check(rbuf);
    return rbuf;
}

struct refbuf* refbuf_create(uint8_t* buf, uint32_t len, bool_t writable) {
    struct refbuf_free_closure closure = {refbuf_free_default, nullptr};
    struct refbuf* rbuf = refbuf_new(closure, buf, len, writable, 0);
    refbuf_alloced += len;
    // Creating 100 and 50 bytes, then releasing the 100, leaves refbuf_alloced at 50 and the
    // maximum at 150.
    if (refbuf_alloced > refbuf_alloced_max) refbuf_alloced_max = refbuf_alloced;
    return rbuf;
}

// The len given here is not added to refbuf_alloced; only refbuf_create raises that total.
struct refbuf* refbuf_create_full(struct refbuf_free_closure closure, uint8_t* buf, uint32_t len, bool_t writable,
                                  uint32_t opaque) {
    sys_assert(!refbuf_free_closure_is_none(&closure));
    return refbuf_new(closure, buf, len, writable, opaque);
}

void refbuf_check(const struct refbuf* rbuf) {
    refbuf_is_null(rbuf);
    assert_bool(rbuf->writable);
    // A null buf is refused even when len is 0. The count is signed, so one that fell below zero
    // is caught too.
    if (!rbuf->buf || rbuf->count <= 0) {
        sys_do_panic("REBUF:check:failed:{count=%d;buf=0x%08lx;len=0x%08x;writable=%s}", (int)rbuf->count,
                     (unsigned long)rbuf->buf, (unsigned)rbuf->len, bool_to_string(rbuf->writable));
    }
}

void refbuf_bounds(const struct refbuf* rbuf, const uint8_t* p, uint32_t ofs, uint32_t n) {
    refbuf_check(rbuf);
    // Offsets from the storage start, so nothing can wrap.
    uintptr_t start = (uintptr_t)rbuf->buf, at = (uintptr_t)p;
    // p may point just past the last byte; room is then 0 and only ofs and n of 0 pass.
    bool ok = at >= start && at - start <= rbuf->len;
    if (ok) {
        // With len 100 and p 40 bytes in, room is 60: ofs 20 with n 40 passes, n 41 panics. The
        // sum below is taken in 64 bits because two 32-bit values can exceed 32 bits together.
        uint64_t room = rbuf->len - (at - start);
        ok = (uint64_t)ofs + n <= room;
    }
    if (!ok) {
        sys_do_panic("REBUF:bounds:failed:rbuf{count=%d;buf=0x%08lx;len=%u} buf=0x%08lx ofs=%u len=%u",
                     (int)rbuf->count, (unsigned long)rbuf->buf, (unsigned)rbuf->len, (unsigned long)p, (unsigned)ofs,
                     (unsigned)n);
    }
}

void refbuf_write(const struct refbuf* rbuf) { sys_assert(rbuf->writable); }

struct refbuf* refbuf_ref(struct refbuf* rbuf) {
    refbuf_is_null(rbuf);
    refbuf_check(rbuf);
    rbuf->count++;
    return rbuf;
}

void refbuf_free_apply(struct refbuf* rbuf) {
    refbuf_is_null(rbuf);
    refbuf_check(rbuf);
    rbuf->count--;
    if (rbuf->count) return;
    refbuf_active_decr();
    // The handler may free the record: take the closure out first.
    struct refbuf_free_closure closure = rbuf->closure;
    sys_assert(closure.handler);
    closure.handler(closure.env, rbuf);
}

void refbuf_flat_init(struct refbuf_flat* flat, uint8_t* buf, uint32_t len) {
    struct refbuf* rbuf = &flat->rbuf;
    rbuf->count = 1;
    rbuf->buf = buf;
    rbuf->len = len;
    rbuf->closure.handler = refbuf_free_nop;
    rbuf->closure.env = nullptr;
    rbuf->writable = TRUE;
    rbuf->opaque = 0;
    refbuf_active_incr();
    refbuf_check(rbuf);
}

void refbuf_flat_check_free(const struct refbuf_flat* rbuf_flat) { sys_assert_eq_uint64(rbuf_flat->rbuf.count, 0); }
