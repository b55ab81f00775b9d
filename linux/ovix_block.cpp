// The block front end: one disk of the block major per device slot, every
// buffer handed straight to the request engine, the opens of each minor
// counted, and the disk requests that tools and file systems ask.
#include <atomic>
#include <cstring>

#include "common/ccb_device.h"
#include "common/ccb_request.h"
#include "kernel/blkdev.h"
#include "kernel/fs.h"
#include "kernel/module.h"
#include "kernel/printk.h"
#include "kernel/uaccess.h"
#include "linux/ovix_os.h"
#include "linux/sys_diag.h"

#define OVIX_BLOCK_READ_AHEAD 32
#define OVIX_BLOCK_SIZE 1024
#define OVIX_BLOCK_MAX_RA 255
#define OVIX_BLOCK_MAX_COUNT 0xFFFFFFFFull

static int32_t g_major;
static int32_t g_sector_bits;
// The kernel reads the tables for any minor of the major: minors beyond the
// device slots stay 0.
#define OVIX_BLOCK_TABLE_LEN (MINORMASK + 1)
static int ovixdisk_device_sizes_kb[OVIX_BLOCK_TABLE_LEN];
static int ovixdisk_sector_sizes_byte[OVIX_BLOCK_TABLE_LEN];
static int ovixdisk_hard_sector_sizes_byte[OVIX_BLOCK_TABLE_LEN];
static int ovixdisk_max_sectors[OVIX_BLOCK_TABLE_LEN];
static int ovixdisk_sectors_shift[LINUX_BLOCK_MAX_MINORS];
// Read by submitters and openers while plug-in and unplug change it.
static std::atomic<struct ccb*> disk_handle[LINUX_BLOCK_MAX_MINORS];
// Opens not yet released, per minor: kept here rather than in the device so
// that a release after an unplug, or after the slot got a new device, still
// takes back its own open.
static std::atomic<int32_t> open_count[LINUX_BLOCK_MAX_MINORS];

static int ovixdisk_open(struct inode* inode, struct file* file);
static int ovixdisk_close(struct inode* inode, struct file* file);
static int ovixdisk_ioctl(struct inode* inode, struct file* file, unsigned int request, unsigned long arg);

static struct block_device_operations ovixdisk_ops = {
    nullptr,
    ovixdisk_open,
    ovixdisk_close,
    ovixdisk_ioctl,
};

static void block_request(request_queue_t*) { sys_do_panic("block_request called!"); }

static void end_buffer(struct buffer_head* bh, int uptodate) { bh->b_end_io(bh, uptodate); }

static int complete_request(int32_t, uint64_t, uint32_t, void* buffer, int32_t status, void* context) {
    struct buffer_head* bh = (struct buffer_head*)context;
    sys_assert(buffer);
    sys_assert(bh);
    bh->b_reqnext = nullptr;
    atomic_sub((int)(bh->b_size >> g_sector_bits), &queued_sectors);
    if (atomic_read(&queued_sectors) < 0) {
        printk("block: queued_sectors < 0\n");
        atomic_set(&queued_sectors, 0);
    }
    if (atomic_read(&queued_sectors) < low_queued_sectors) wake_up(&blk_buffers_wait);
    end_buffer(bh, status == 0);
    return 0;
}

static int make_request(request_queue_t*, int rw, struct buffer_head* bh) {
    sys_assert(bh);
    unsigned minor = MINOR(bh->b_rdev);
    // Minors beyond the table, buffers below one sector, those above the
    // largest request and those of part of a sector come from outside: they
    // fail like a minor without a device. A part sector would be dropped
    // and the buffer still end up to date.
    if (minor >= LINUX_BLOCK_MAX_MINORS || bh->b_size < CCB_SECTOR_SIZE ||
        bh->b_size > (unsigned)OVIX_BLOCK_MAX_SECTORS * CCB_SECTOR_SIZE || bh->b_size % CCB_SECTOR_SIZE != 0) {
        end_buffer(bh, 0);
        return 0;
    }
    struct ccb* device = disk_handle[minor].load();
    if (!device) {
        end_buffer(bh, 0);
        return 0;
    }
    int32_t write = rw == WRITE ? 1 : 0;
    if (!buffer_locked(bh)) printk("tavo: WARNING: Operating on an unlocked buffer\n");
    bh = create_bounce(rw, bh);
    int sectors = (int)(bh->b_size >> g_sector_bits);
    atomic_add(sectors, &queued_sectors);
    int32_t r = ovix_ccbMakeRequest(device, write, (uint64_t)bh->b_rsector,
                                    bh->b_size >> ovixdisk_sectors_shift[minor], bh->b_data, complete_request, bh);
    if (r == -1) {
        atomic_sub(sectors, &queued_sectors);
        end_buffer(bh, 0);
    }
    return 0;
}

int32_t ovix_block_init(int32_t major) {
    g_major = major;
    int r = register_blkdev((unsigned)major, "tavodisk", &ovixdisk_ops);
    if (r < 0) return r;
    read_ahead[major] = OVIX_BLOCK_READ_AHEAD;
    for (int i = 0; i < LINUX_BLOCK_MAX_MINORS; i++) {
        set_device_ro(MKDEV(major, i), 1);
        ovixdisk_max_sectors[i] = OVIX_BLOCK_MAX_SECTORS;
        ovixdisk_device_sizes_kb[i] = 0;
        ovixdisk_sector_sizes_byte[i] = 0;
        ovixdisk_hard_sector_sizes_byte[i] = 0;
        ovixdisk_sectors_shift[i] = 0;
        disk_handle[i].store(nullptr);
    }
    blk_size[major] = ovixdisk_device_sizes_kb;
    blksize_size[major] = ovixdisk_sector_sizes_byte;
    hardsect_size[major] = ovixdisk_hard_sector_sizes_byte;
    max_sectors[major] = ovixdisk_max_sectors;
    blk_init_queue(BLK_DEFAULT_QUEUE(major), block_request);
    blk_queue_make_request(BLK_DEFAULT_QUEUE(major), make_request);
    g_sector_bits = ovix_getPhysicalSectorBits();
    sys_eprintf(" + Block Layer Initialized\n");
    return 0;
}

int32_t ovix_block_cleanup(int32_t major) {
    BLK_DEFAULT_QUEUE(major)->request_fn = nullptr;
    read_ahead[major] = 0;
    blk_size[major] = nullptr;
    blksize_size[major] = nullptr;
    hardsect_size[major] = nullptr;
    max_sectors[major] = nullptr;
    unregister_blkdev((unsigned)major, "tavodisk");
    blk_queue_make_request(BLK_DEFAULT_QUEUE(major), nullptr);
    return 0;
}

int32_t ovix_block_resize(struct ovix_os_extension* ext) {
    // A volume message may come after the unplug took the extension away.
    if (!ext || !ext->device) return 0;
    struct ccb* device = ext->device;
    int32_t minor = ovix_device_getId(device);
    sys_assert(minor >= 0 && minor < LINUX_BLOCK_MAX_MINORS);
    ovixdisk_hard_sector_sizes_byte[minor] = ovix_getPhysicalSectorSize();
    sys_assert(ovixdisk_hard_sector_sizes_byte[minor]);
    ovixdisk_sectors_shift[minor] = ovix_getPhysicalSectorBits();
    // Sizes are 32-bit sector counts: a larger volume shows the largest
    // count rather than a wrapped one.
    uint64_t last = ovix_device_getMaxLba(device);
    uint64_t n = last >= OVIX_BLOCK_MAX_COUNT ? OVIX_BLOCK_MAX_COUNT : last + 1;
    if (ovixdisk_hard_sector_sizes_byte[minor] == CCB_SECTOR_SIZE) {
        ovixdisk_sector_sizes_byte[minor] = OVIX_BLOCK_SIZE;
        ovixdisk_device_sizes_kb[minor] = (int)(n / 2);
    }
    set_device_ro(MKDEV(g_major, minor), ovix_device_getMode(device) == 1 ? 0 : 1);
    return 0;
}

int32_t ovix_block_create(struct ovix_os_extension* ext) {
    sys_assert(ext && ext->device);
    ovix_block_resize(ext);
    int32_t minor = ovix_device_getId(ext->device);
    sys_eprintf("  + Tavo Block Device Initialized:\n");
    sys_eprintf("      + Physical Sector Size: %u\n", (unsigned)ovix_getPhysicalSectorSize());
    sys_eprintf("      + Logical Sector Size:  %u\n", (unsigned)ovixdisk_sector_sizes_byte[minor]);
    sys_eprintf("      + Capacity:             %u Kb\n", (unsigned)ovixdisk_device_sizes_kb[minor]);
    disk_handle[minor].store(ext->device);
    register_disk(nullptr, MKDEV(g_major, minor), 1, &ovixdisk_ops, (long)ovixdisk_device_sizes_kb[minor] * 2);
    return 0;
}

int32_t ovix_block_destroy(struct ovix_os_extension* ext) {
    sys_assert(ext); // "a_dev"
    int32_t minor = ovix_device_getId(ext->device);
    sys_assert(minor >= 0 && minor < LINUX_BLOCK_MAX_MINORS);
    disk_handle[minor].store(nullptr);
    ovixdisk_device_sizes_kb[minor] = 0;
    ovixdisk_sector_sizes_byte[minor] = 0;
    ovixdisk_hard_sector_sizes_byte[minor] = 0;
    // Cached buffers of this volume must never be written into the next
    // volume of the slot.
    invalidate_buffers(MKDEV(g_major, minor));
    unregister_disk(MKDEV(g_major, minor));
    return 0;
}

int32_t ovix_block_open_count(int32_t slot) {
    if (slot < 0 || slot >= LINUX_BLOCK_MAX_MINORS) return 0;
    return open_count[slot].load();
}

static int ovixdisk_open(struct inode* inode, struct file*) {
    if (!inode) return -ENODEV;
    unsigned minor = MINOR(inode->i_rdev);
    if (minor >= LINUX_BLOCK_MAX_MINORS || !disk_handle[minor].load()) return -ENODEV;
    open_count[minor].fetch_add(1);
    MOD_INC_USE_COUNT;
    return 0;
}

static int ovixdisk_close(struct inode* inode, struct file*) {
    MOD_DEC_USE_COUNT;
    if (!inode) return -ENODEV;
    unsigned minor = MINOR(inode->i_rdev);
    if (minor >= LINUX_BLOCK_MAX_MINORS) return 0;
    // Never below 0, whatever the caller releases.
    int32_t n = open_count[minor].load();
    while (n > 0 && !open_count[minor].compare_exchange_weak(n, n - 1)) {
    }
    return 0;
}

static int ovixdisk_ioctl(struct inode* inode, struct file*, unsigned int request, unsigned long arg) {
    if (!ovix_isRoot()) return -EACCES;
    if (!inode) return -ENODEV;
    kdev_t dev = inode->i_rdev;
    unsigned minor = MINOR(dev);
    if (minor >= LINUX_BLOCK_MAX_MINORS) return -ENODEV;
    switch (request) {
    case BLKGETSIZE:
        if (!arg) return -EINVAL;
        return put_user((unsigned long)(unsigned)ovixdisk_device_sizes_kb[minor] * 2, (unsigned long*)arg);
    case BLKBSZGET:
        if (!arg) return -EINVAL;
        return put_user(ovixdisk_sector_sizes_byte[minor], (int*)arg);
    case HDIO_GETGEO: {
        if (!arg) return -EINVAL;
        // Padding included: the caller gets all of the struct's bytes.
        struct hd_geometry geo;
        memset(&geo, 0, sizeof geo);
        return copy_to_user((void*)arg, &geo, sizeof geo) ? -EFAULT : 0;
    }
    case BLKRASET:
        if (!capable(CAP_SYS_ADMIN)) return -EACCES;
        if (arg > OVIX_BLOCK_MAX_RA) return -EINVAL;
        read_ahead[MAJOR(dev)] = (int)arg;
        return 0;
    case BLKFLSBUF:
        if (!capable(CAP_SYS_ADMIN)) return -EACCES;
        fsync_dev(dev);
        invalidate_buffers(dev);
        return 0;
    case BLKRRPART:
        return -EINVAL;
    default:
        return blk_ioctl(dev, request, arg);
    }
}
