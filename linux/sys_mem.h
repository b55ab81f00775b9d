// Memory that never fails: kernel first without sleeping, then the global
// block pool, then wait and retry.
#pragma once
#include <atomic>

#include "linux/sys_types.h"

#define SYS_HINT_KERNEL 0 // plain kernel allocation that may sleep
#define SYS_HINT_POOL 1   // through sys_alloc

#define MEM_POOL_CLASSES 10

void* sys_alloc(size_t size);
void* sys_alloc_zero(size_t size);
void* sys_realloc(void* old, size_t len_old, size_t len_new);
// The size is accepted and not used: pool blocks are recognised by address.
void sys_free(void* p, size_t size);

void* sys_alloc_hint(size_t size, int hint);
void sys_free_hint(void* p, size_t size, int hint);

int create_memory_pool(void);
void destroy_memory_pool(void);

int get_pool(size_t size);
void* get_memory_from_pool(size_t size);
int return_memory_to_pool(void* p);

// Pool parameters (block counts per class; pool_debug bits).
extern int pool_128, pool_256, pool_512, pool_1k, pool_2k, pool_4k, pool_8k, pool_16k, pool_32k, pool_64k;
extern int pool_debug;

// Inspection for the module's own checks and tests. A free scans the table
// without the pool lock, so the two fields that change are atomics.
struct mem_pool_entry {
    void* block;
    std::atomic<void*> handed_out; // the block once handed out; kept after its return
    uint32_t class_size;
    std::atomic<uint32_t> free; // set under the pool lock
};
int mem_pool_size(void);
const struct mem_pool_entry* mem_pool_entry_at(int index);
