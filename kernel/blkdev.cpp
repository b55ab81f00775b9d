// Block device registration, the submission entry, disks and their events
// for the host.
#include "kernel/blkdev.h"

#include <cstring>
#include <mutex>

#include "kernel/khost.h"
#include "kernel/major_table.h"
#include "kernel/printk.h"
#include "kernel/uaccess.h"

struct blk_dev_struct blk_dev[MAX_BLKDEV];
int* blk_size[MAX_BLKDEV];
int* blksize_size[MAX_BLKDEV];
int* hardsect_size[MAX_BLKDEV];
int* max_sectors[MAX_BLKDEV];
int read_ahead[MAX_BLKDEV];
atomic_t queued_sectors;
int low_queued_sectors = 1024;
wait_queue_head_t blk_buffers_wait;
// The comma expression runs init_waitqueue_head during static initialisation; the integer exists
// only to carry that call.
static int blk_buffers_wait_ready = (init_waitqueue_head(&blk_buffers_wait), 0);

namespace {

// Allocated once and never deleted, so lookups still work while static destructors run at exit.
major_table<block_device_operations, MAX_BLKDEV>& blkdevs() {
    static auto& t = *new major_table<block_device_operations, MAX_BLKDEV>;
    return t;
}

// Guarded by blk_mutex. The size is in 512-byte sectors. The ro flag is kept while no disk is
// present and applies to the next one registered on that minor.
struct disk_state {
    bool present;
    bool ro;
    uint64_t sectors;
};

// Registrations and disks; events are delivered under ev_mutex (in order)
// but outside blk_mutex, so that a hook may ask for a disk's facts.
std::mutex& blk_mutex() {
    static std::mutex& m = *new std::mutex;
    return m;
}
// Recursive so that a hook may call back into functions that raise events on the same thread.
// Where both locks are needed, this one is taken before blk_mutex.
std::recursive_mutex& ev_mutex() {
    static std::recursive_mutex& m = *new std::recursive_mutex;
    return m;
}
disk_state g_disks[MAX_BLKDEV][256];
// The hook and its context change and are read under ev_mutex.
kblk_hook_fn g_hook;
void* g_hook_ctx;

// The caller holds blk_mutex. A missing driver table or a zero entry falls back to 512-byte hard
// sectors and 255 sectors per request.
kblk_disk facts_locked(kdev_t dev) {
    unsigned ma = MAJOR(dev), mi = MINOR(dev);
    const disk_state& d = g_disks[ma][mi];
    kblk_disk k{};
    k.dev = dev;
    k.sectors = d.sectors;
    k.read_only = d.ro;
    k.hardsect = hardsect_size[ma] && hardsect_size[ma][mi] ? hardsect_size[ma][mi] : 512;
    k.max_sectors = max_sectors[ma] && max_sectors[ma][mi] ? max_sectors[ma][mi] : 255;
    return k;
}

// Table entries are in KiB, so 1000 gives 2000 sectors. Going through unsigned keeps entries above
// 2^31 from turning negative, and widening before the doubling avoids overflow. The fallback
// applies only when the major has no table; a zero entry gives 0.
uint64_t table_sectors(kdev_t dev, uint64_t fallback) {
    int* t = blk_size[MAJOR(dev)];
    return t ? (uint64_t)(unsigned)t[MINOR(dev)] * 2 : fallback;
}

// The caller holds ev_mutex but not blk_mutex. The event lives on this stack frame, so the hook
// must copy what it wants to keep.
void deliver(kblk_event_kind kind, const kblk_disk& disk) {
    if (!g_hook) return;
    kblk_event ev{kind, disk};
    g_hook(g_hook_ctx, &ev);
}

// Under ev_mutex: announce what changed of a present disk.
void refresh(kdev_t dev, uint64_t sectors, bool ro) {
    kblk_disk k;
    {
        std::lock_guard<std::mutex> g(blk_mutex());
        disk_state& d = g_disks[MAJOR(dev)][MINOR(dev)];
        bool changed = d.sectors != sectors || d.ro != ro;
        // Stored even for an absent disk, so a read-only flag set before register_disk shows up in
        // the later KBLK_ADDED event.
        d.sectors = sectors;
        d.ro = ro;
        if (!d.present || !changed) return;
        // A snapshot taken under the lock; delivery waits until the lock is gone, because a hook
        // calling kblk_disk_info would deadlock on blk_mutex.
        k = facts_locked(dev);
    }
    deliver(KBLK_CHANGED, k);
}

} // namespace

int register_blkdev(unsigned int major, const char* name, struct block_device_operations* bdops) {
    return blkdevs().add(major, name, bdops);
}
int unregister_blkdev(unsigned int major, const char* name) { return blkdevs().remove(major, name); }
int kblk_find(const char* name) { return blkdevs().find(name); }
const struct block_device_operations* kblk_fops(unsigned major) { return blkdevs().get(major); }

// Clears the make-request function, so blk_queue_make_request has to come after this call. With
// only request_fn set, generic_make_request fails each buffer.
void blk_init_queue(request_queue_t* q, request_fn_proc* rfn) {
    q->request_fn = rfn;
    q->make_request_fn = nullptr;
}
void blk_queue_make_request(request_queue_t* q, make_request_fn* mfn) { q->make_request_fn = mfn; }
void blk_cleanup_queue(request_queue_t* q) {
    q->request_fn = nullptr;
    q->make_request_fn = nullptr;
}

request_queue_t* blk_get_queue(kdev_t dev) {
    unsigned ma = MAJOR(dev);
    return ma < MAX_BLKDEV ? &blk_dev[ma].request_queue : nullptr;
}

// Each pass reads the device and sector afresh, since a make-request function may have remapped
// the buffer; the new target gets its own bounds check.
void generic_make_request(int rw, struct buffer_head* bh) {
    for (;;) {
        kdev_t dev = bh->b_rdev;
        unsigned ma = MAJOR(dev);
        if (ma < MAX_BLKDEV && blk_size[ma]) {
            uint64_t max = (uint64_t)(unsigned)blk_size[ma][MINOR(dev)] * 2;
            uint64_t end = (uint64_t)bh->b_rsector + (bh->b_size >> 9);
            // A size of 0 means unknown and skips the check. With max = 2000, a 1024-byte buffer
            // at sector 1999 ends at 2001 and fails. The second comparison catches an end that
            // wrapped around.
            if (max && (end > max || end < bh->b_rsector)) {
                printk(KERN_INFO "attempt to access beyond end of device\n");
                bh->b_end_io(bh, 0);
                return;
            }
        }
        request_queue_t* q = blk_get_queue(dev);
        // A major out of range and a queue without a function take the same failure path.
        make_request_fn* fn = q ? q->make_request_fn : nullptr;
        if (!fn) {
            printk(KERN_ERR "generic_make_request: Trying to access nonexistent block-device %02x:%02x (%lu)\n",
                   MAJOR(dev), MINOR(dev), bh->b_rsector);
            bh->b_end_io(bh, 0);
            return;
        }
        // Zero means the driver took the buffer, which may already be completed, so bh must not be
        // touched after this.
        if (fn(q, rw, bh) == 0) return;
    }
}

struct buffer_head* create_bounce(int rw, struct buffer_head* bh) { return bh; }

void register_disk(struct gendisk* gd, kdev_t first, unsigned minors, struct block_device_operations* ops, long size) {
    std::lock_guard<std::recursive_mutex> order(ev_mutex());
    // A negative size is treated as 0.
    uint64_t sectors = size > 0 ? (uint64_t)size : 0;
    // A count of 0 still registers the first minor.
    for (unsigned i = 0; i < (minors ? minors : 1); i++) {
        kdev_t dev = (kdev_t)(first + i);
        if (MAJOR(dev) >= MAX_BLKDEV) return;
        // Only the first minor gets the size argument; the rest take theirs from blk_size, or 0
        // without a table. With first at minor 16 and minors = 4, minors 17 to 19 are looked up.
        uint64_t n = i == 0 ? sectors : table_sectors(dev, 0);
        bool added = false;
        kblk_disk k;
        {
            std::lock_guard<std::mutex> g(blk_mutex());
            disk_state& d = g_disks[MAJOR(dev)][MINOR(dev)];
            if (!d.present) {
                d.present = added = true;
                d.sectors = n;
                k = facts_locked(dev);
            }
        }
        // A disk already present goes through refresh, which stays silent if nothing changed. This
        // must run outside the blk_mutex scope, as refresh and is_read_only both lock it.
        if (added)
            deliver(KBLK_ADDED, k);
        else
            refresh(dev, n, is_read_only(dev));
    }
}

void unregister_disk(kdev_t dev) {
    if (MAJOR(dev) >= MAX_BLKDEV) return;
    std::lock_guard<std::recursive_mutex> order(ev_mutex());
    kblk_disk k;
    {
        std::lock_guard<std::mutex> g(blk_mutex());
        disk_state& d = g_disks[MAJOR(dev)][MINOR(dev)];
        if (!d.present) return;
        // Taken before the fields are cleared, so the removal event still carries the last known
        // size.
        k = facts_locked(dev);
        d.present = false;
        d.sectors = 0;
    }
    deliver(KBLK_REMOVED, k);
}

// Picks up a size the driver has since written to blk_size. Without a table the stored size is
// passed back unchanged, so only the flag can cause an event. Holding ev_mutex throughout keeps
// other updates out between the read and refresh.
void set_device_ro(kdev_t dev, int flag) {
    if (MAJOR(dev) >= MAX_BLKDEV) return;
    std::lock_guard<std::recursive_mutex> order(ev_mutex());
    uint64_t sectors;
    {
        std::lock_guard<std::mutex> g(blk_mutex());
        sectors = table_sectors(dev, g_disks[MAJOR(dev)][MINOR(dev)].sectors);
    }
    refresh(dev, sectors, flag != 0);
}

int is_read_only(kdev_t dev) {
    if (MAJOR(dev) >= MAX_BLKDEV) return 0;
    std::lock_guard<std::mutex> g(blk_mutex());
    return g_disks[MAJOR(dev)][MINOR(dev)].ro;
}

int fsync_dev(kdev_t dev) { return 0; }

// The event is sent whether or not a disk is present on the minor.
void invalidate_buffers(kdev_t dev) {
    if (MAJOR(dev) >= MAX_BLKDEV) return;
    std::lock_guard<std::recursive_mutex> order(ev_mutex());
    kblk_disk k;
    {
        std::lock_guard<std::mutex> g(blk_mutex());
        k = facts_locked(dev);
    }
    deliver(KBLK_INVALIDATED, k);
}

int kblk_disk_info(kdev_t dev, kblk_disk* out) {
    if (MAJOR(dev) >= MAX_BLKDEV) return -ENODEV;
    std::lock_guard<std::mutex> g(blk_mutex());
    if (!g_disks[MAJOR(dev)][MINOR(dev)].present) return -ENODEV;
    *out = facts_locked(dev);
    return 0;
}

// Taking ev_mutex waits for a delivery running on another thread, so after return the old hook is
// no longer in use there. Disks registered earlier are not announced to the new hook; it sees
// later events only.
void kblk_set_hook(kblk_hook_fn fn, void* ctx) {
    std::lock_guard<std::recursive_mutex> order(ev_mutex());
    g_hook = fn;
    g_hook_ctx = ctx;
}

int blk_ioctl(kdev_t dev, unsigned int cmd, unsigned long arg) {
    unsigned ma = MAJOR(dev), mi = MINOR(dev);
    if (ma >= MAX_BLKDEV) return -EINVAL;
    void* p = (void*)arg;
    switch (cmd) {
    case BLKROGET:
        // The caller's variable must match the width written: int here and for BLKSSZGET, long for
        // BLKRAGET, 64 bits for BLKGETSIZE64.
        return put_user(is_read_only(dev), (int*)p);
    case BLKRAGET:
        return put_user((long)read_ahead[ma], (long*)p);
    case BLKSSZGET:
        return put_user(hardsect_size[ma] && hardsect_size[ma][mi] ? hardsect_size[ma][mi] : 512, (int*)p);
    case BLKGETSIZE64: {
        uint64_t bytes;
        {
            std::lock_guard<std::mutex> g(blk_mutex());
            // Sectors to bytes: a table entry of 1000 KiB gives 2000 sectors, then 1024000 bytes.
            // The lock is released before the copy to the caller.
            bytes = table_sectors(dev, g_disks[ma][mi].sectors) << 9;
        }
        return put_user(bytes, (uint64_t*)p);
    }
    default:
        return -EINVAL;
    }
}
