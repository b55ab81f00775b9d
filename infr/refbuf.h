// Reference-counted byte buffers. Storage goes back through the buffer's own
// release closure when the last reference is dropped.
#pragma once
#include "linux/sys_types.h"

struct refbuf;

typedef void (*refbuf_free_handler_t)(void* env, struct refbuf* rbuf);

struct refbuf_free_closure {
    refbuf_free_handler_t handler;
    void* env;
};

struct refbuf {
    int32_t count;       // references; the buffer is live while above 0
    uint8_t* buf;        // first byte of the storage
    uint32_t len;        // storage size (for heap storage also its allocation size)
    struct refbuf_free_closure closure;
    bool_t writable;     // whether slices may be written
    uint32_t opaque;     // carried for the creator, never read here
};

// A buffer that lives in its owner's record (or static storage) over storage
// the owner keeps; every reference must be gone before the storage is reused.
struct refbuf_flat {
    struct refbuf rbuf;
};

// Takes ownership of heap storage (sys_alloc) of len bytes.
struct refbuf* refbuf_create(uint8_t* buf, uint32_t len, bool_t writable);
struct refbuf* refbuf_create_full(struct refbuf_free_closure closure, uint8_t* buf, uint32_t len, bool_t writable,
                                  uint32_t opaque);

void refbuf_free_default(void* env, struct refbuf* rbuf);
void refbuf_free_nop(void* env, struct refbuf* rbuf);
bool_t refbuf_free_closure_is_none(const struct refbuf_free_closure* closure);

void refbuf_check(const struct refbuf* rbuf);
void refbuf_bounds(const struct refbuf* rbuf, const uint8_t* p, uint32_t ofs, uint32_t n);
// Guard before any write into a slice of the buffer.
void refbuf_write(const struct refbuf* rbuf);

// Takes one more reference; returns rbuf.
struct refbuf* refbuf_ref(struct refbuf* rbuf);
// Drops one reference; the last one applies the release closure.
void refbuf_free_apply(struct refbuf* rbuf);

void refbuf_active_incr(void);
void refbuf_active_decr(void);
void refbuf_stats(uint64_t* nactive, uint64_t* alloced, uint64_t* alloced_max);

// In-place initialisation of a flat buffer: count 1, release {refbuf_free_nop, 0},
// writable, counted live.
void refbuf_flat_init(struct refbuf_flat* flat, uint8_t* buf, uint32_t len);
// The owner is about to reuse or give back the storage: no reference may remain.
void refbuf_flat_check_free(const struct refbuf_flat* rbuf_flat);
