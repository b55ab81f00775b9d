// Kernel memory: kmalloc/kfree with the 2.4 GFP flag words.
#pragma once
#include "kernel/types.h"

#define __GFP_WAIT 0x10
#define __GFP_HIGH 0x20
#define __GFP_IO 0x40
#define __GFP_HIGHIO 0x80
#define GFP_ATOMIC 0x20 // never sleeps
#define GFP_NOIO 0x30   // may sleep, starts no I/O
#define GFP_KERNEL 0xD0 // may sleep and start I/O

void* kmalloc(size_t size, int flags);
void kfree(const void* p);

// Test hook: make allocations fail.
enum kmalloc_fail_mode {
    KMALLOC_FAIL_NONE = 0,
    KMALLOC_FAIL_ALL = 1,    // every allocation fails
    KMALLOC_FAIL_ATOMIC = 2, // only allocations that may not sleep fail
    KMALLOC_FAIL_NEXT = 3,   // the next n allocations fail, then none
};
void kmalloc_fail_set(enum kmalloc_fail_mode mode, unsigned n);
// The next n allocations succeed, then every one fails (until reset).
void kmalloc_fail_after(unsigned n);
