/*
 * Serves allocations from kmalloc first and falls back on a table of blocks reserved by
 * create_memory_pool. An entry is claimed under pool_lock, and its address is then published in
 * handed_out; a free looks the address up there and passes to kfree what the table does not know.
 * When both sources are empty the allocating thread sleeps and tries again, so callers get a block
 * or wait.
 */
#include "linux/sys_mem.h"

#include <cstring>
#include <new>

#include "kernel/module.h"
#include "kernel/slab.h"
#include "kernel/spinlock.h"
#include "linux/kal_thread.h"
#include "linux/sys_diag.h"

// Blocks reserved per size class; zero or a negative count leaves the class out. These defaults
// make a table of 89 entries.
int pool_128 = 32;
int pool_256 = 16;
int pool_512 = 8;
int pool_1k = 4;
int pool_2k = 6;
int pool_4k = 20;
int pool_8k = 2;
int pool_16k = 1;
int pool_32k = 0;
int pool_64k = 0;
int pool_debug = 0;

MODULE_PARM_INT(pool_128, "Internal use only.");
MODULE_PARM_INT(pool_256, "Internal use only.");
MODULE_PARM_INT(pool_512, "Internal use only.");
MODULE_PARM_INT(pool_1k, "Internal use only.");
MODULE_PARM_INT(pool_2k, "Internal use only.");
MODULE_PARM_INT(pool_4k, "Internal use only.");
MODULE_PARM_INT(pool_8k, "Internal use only.");
MODULE_PARM_INT(pool_16k, "Internal use only.");
MODULE_PARM_INT(pool_32k, "Internal use only.");
MODULE_PARM_INT(pool_64k, "Internal use only.");
MODULE_PARM_INT(pool_debug, "Internal use only.");

static struct mem_pool_entry* memPool;
static int memPoolSize;
static spinlock_t pool_lock;

#define CALLER ((unsigned long)__builtin_return_address(0))

// The wrappers pass pc in because CALLER evaluated here would name the wrapper and not the code
// that asked for memory.
static void* sys_alloc_at(size_t size, unsigned long pc) {
    for (unsigned count = 0;; count++) {
        void* p = kmalloc(size, GFP_ATOMIC);
        if (p) return p;
        p = get_memory_from_pool(size);
        if (p) return p;
        // Logs the first failure and then each thousandth retry, about every 1000 seconds given
        // the sleep below.
        if (count % 1000 == 0)
            sys_eprintf("tavo:: ENOMEM retrying: pc: %08lx, size: %u, count: %u\n", pc, (unsigned)size, count);
        kal_sleep_ms(1000);
    }
}

void* sys_alloc(size_t size) { return sys_alloc_at(size, CALLER); }

void* sys_alloc_zero(size_t size) {
    void* p = sys_alloc_at(size, CALLER);
    memset(p, 0, size);
    return p;
}

// The block always moves, so pointers into the old one become invalid. Growing from 100 to 300
// bytes copies 100 and leaves 200 zeroed; shrinking from 300 to 100 copies 100.
void* sys_realloc(void* old, size_t len_old, size_t len_new) {
    void* p = sys_alloc_at(len_new, CALLER);
    memset(p, 0, len_new);
    size_t len_min = len_old < len_new ? len_old : len_new;
    sys_assert(len_min <= len_new);
    sys_assert(len_min <= len_old);
    memcpy(p, old, len_min);
    sys_free(old, len_old);
    return p;
}

void sys_free(void* p, size_t) {
    if (!p) {
        sys_eprintf("tavo:: sys_alloc_free:pc=%08lx, object == NULL\n", CALLER);
        return;
    }
    // An answer of 1 means that no entry has handed out this address, so it belongs to kmalloc.
    if (return_memory_to_pool(p) == 1) kfree(p);
}

void* sys_alloc_hint(size_t size, int hint) {
    void* page = nullptr;
    switch (hint) {
    case SYS_HINT_KERNEL:
        // GFP_KERNEL may sleep, and this path never draws on the pool.
        while (!(page = kmalloc(size, GFP_KERNEL))) {
            sys_eprintf("tavo:: sys_alloc_hint ( retry ):pc=%08lx, size = %u\n", CALLER, (unsigned)size);
            kal_sleep_ms(500);
        }
        break;
    case SYS_HINT_POOL:
        page = sys_alloc_at(size, CALLER);
        break;
    default:
        sys_eprintf("tavo:: sys_alloc_hint: Invalid Hint = %u, size = %u\n", (unsigned)hint, (unsigned)size);
        break;
    }
    // Both valid hints loop until they have a block, so only an invalid hint fails here.
    sys_assert(page);
    return page;
}

void sys_free_hint(void* page, size_t size, int hint) {
    if (!page) {
        sys_eprintf("tavo:: sys_free_hint: NULL pointer = %u, size = %u\n", 0u, (unsigned)size);
        // Unlike sys_free, which logs a null pointer and returns, this stops.
        sys_assert(page);
    }
    // The cast also catches negative hints: -1 becomes 4294967295. Past this check the hint no
    // longer matters, as sys_free tells the blocks apart by address.
    if ((unsigned)hint > SYS_HINT_POOL) {
        sys_eprintf("tavo:: sys_free_hint: Invalid Hint = %u, size = %u\n", (unsigned)hint, (unsigned)size);
        return;
    }
    sys_free(page, size);
}

// Answers 0 on success, also when all counts are zero and no table is made. On -1 the table may be
// partly filled, and destroy_memory_pool releases what was reserved.
int create_memory_pool(void) {
    static int* const counts[MEM_POOL_CLASSES] = {&pool_128, &pool_256, &pool_512, &pool_1k, &pool_2k,
                                                  &pool_4k,  &pool_8k,  &pool_16k, &pool_32k, &pool_64k};
    // Summed wide: counts come from module parameters, and a sum that wrapped
    // would make the table shorter than the loop below fills.
    uint64_t sum = 0;
    for (int c = 0; c < MEM_POOL_CLASSES; c++) sum += *counts[c] > 0 ? (uint64_t)*counts[c] : 0;
    if (sum == 0) return 0;
    // Entries are indexed by int, and the second bound keeps the table's byte size from wrapping.
    if (sum > INT32_MAX || sum > SIZE_MAX / sizeof(struct mem_pool_entry)) return -1;
    int total = (int)sum;
    void* table = kmalloc(sizeof(struct mem_pool_entry) * (size_t)total, GFP_NOIO);
    if (!table) return -1;
    memPool = static_cast<struct mem_pool_entry*>(table);
    // Every entry empty first, so that destroying a pool that failed half way is safe.
    for (int i = 0; i < total; i++) new (&memPool[i]) mem_pool_entry();
    memPoolSize = total;
    spin_lock_init(&pool_lock);
    int i = 0;
    for (int c = 0; c < MEM_POOL_CLASSES; c++) {
        // Doubles per class: 128 for class 0, 4096 for class 5, 65536 for class 9. The ascending
        // order lets the first fit in get_pool be the smallest free one.
        uint32_t class_size = 128u << c;
        for (int k = 0; k < *counts[c]; k++, i++) {
            memPool[i].class_size = class_size;
            memPool[i].block = kmalloc(class_size, GFP_NOIO);
            if (!memPool[i].block) return -1;
            memPool[i].free.store(1, std::memory_order_relaxed);
        }
    }
    // Either of the two low bits prints the table; bit 0 alone also logs each block taken and
    // returned.
    if (pool_debug & 3)
        for (i = 0; i < memPoolSize; i++) sys_eprintf("%2d: 0x%p: %5d\n", i, memPool[i].block, (int)memPool[i].class_size);
    return 0;
}

// Takes no lock and frees blocks still handed out, so the pool must no longer be in use. A second
// call finds no table and does nothing.
void destroy_memory_pool(void) {
    if (!memPool) return;
    for (int i = 0; i < memPoolSize; i++)
        if (memPool[i].block) kfree(memPool[i].block);
    kfree(memPool);
    memPool = nullptr;
    memPoolSize = 0;
}

// Claims the first free entry that is large enough, or answers -1. A request for 600 bytes takes a
// 1024-byte block, or a 2048-byte one if those are gone.
int get_pool(size_t size) {
    unsigned long flags;
    int found = -1;
    spin_lock_irqsave(&pool_lock, flags);
    for (int i = 0; i < memPoolSize; i++) {
        if (memPool[i].class_size >= size && memPool[i].free.load(std::memory_order_relaxed) == 1 &&
            memPool[i].block) {
            memPool[i].free.store(0, std::memory_order_relaxed);
            found = i;
            break;
        }
    }
    spin_unlock_irqrestore(&pool_lock, flags);
    return found;
}

void* get_memory_from_pool(size_t size) {
    int i = get_pool(size);
    if (i < 0) return nullptr;
    // Published for the lock-free scan of the free that will return it.
    memPool[i].handed_out.store(memPool[i].block, std::memory_order_release);
    if (pool_debug & 1) sys_eprintf("Allocated 0x%p pool %d size: %5u\n", memPool[i].block, i, (unsigned)size);
    return memPool[i].block;
}

// p must not be null, because an entry never handed out holds null and would match. handed_out
// survives the return, so returning a block that is still free matches again, changes nothing and
// keeps it away from kfree.
int return_memory_to_pool(void* p) {
    for (int i = 0; i < memPoolSize; i++) {
        if (memPool[i].handed_out.load(std::memory_order_acquire) != p) continue;
        if (pool_debug & 1) sys_eprintf("Freeing   0x%p pool %d\n", p, i);
        // The caller holds the block, so its flag reads 0 unless it is a second
        // return; the store is under the lock the allocating scan takes, which
        // orders the caller's last use before the block's next owner.
        if (memPool[i].free.load(std::memory_order_relaxed) == 0) {
            unsigned long flags;
            spin_lock_irqsave(&pool_lock, flags);
            memPool[i].free.store(1, std::memory_order_relaxed);
            spin_unlock_irqrestore(&pool_lock, flags);
        }
        return 0;
    }
    return 1;
}

int mem_pool_size(void) { return memPoolSize; }

const struct mem_pool_entry* mem_pool_entry_at(int index) {
    return index >= 0 && index < memPoolSize ? &memPool[index] : nullptr;
}
