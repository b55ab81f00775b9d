// The raw front end: each online device as a character device whose reads
// and writes go straight between the caller's pinned pages and the volume,
// one page at a time, waited for in the caller's process.
#include <atomic>

#include "common/ccb_device.h"
#include "common/ccb_request.h"
#include "kernel/fs.h"
#include "kernel/iobuf.h"
#include "kernel/module.h"
#include "kernel/printk.h"
#include "kernel/wait.h"
#include "linux/ovix_os.h"
#include "linux/sys_diag.h"

#define OVIX_RAW_MAX_OFFSET 0x1FFFFFFFE00ull

static int32_t g_raw_major;
static std::atomic<struct ccb*> handles[LINUX_RAW_MAX_MINORS];
// Transfers running per slot; a slot's device is not freed while any runs.
static std::atomic<int32_t> busy[LINUX_BLOCK_MAX_MINORS];

// One transfer's wait for its piece in flight: the completion marks it, so
// that a piece completed before its waiter sleeps is not missed.
struct ovixraw_wait {
    struct completion done;
    int32_t status;
};

static int ovixraw_open(struct inode* inode, struct file* file);
static int ovixraw_close(struct inode* inode, struct file* file);
static ssize_t ovixraw_read(struct file* file, char* buffer, size_t size, loff_t* pos);
static ssize_t ovixraw_write(struct file* file, const char* buffer, size_t size, loff_t* pos);
static int ovixraw_ioctl(struct inode* inode, struct file* file, unsigned int request, unsigned long arg);

static struct file_operations ovixraw_fops = {
    nullptr, ovixraw_read, ovixraw_write, ovixraw_ioctl, ovixraw_open, ovixraw_close,
};

static int ovixraw_complete_request(int32_t, uint64_t, uint32_t, void*, int32_t status, void* context) {
    struct ovixraw_wait* w = (struct ovixraw_wait*)context;
    if (!w) return 0;
    w->status = status;
    complete(&w->done);
    return 0;
}

int32_t ovix_raw_init(int32_t major) {
    g_raw_major = major;
    // The kernel offers no synchronous wake-up: plain ones are used.
    ovix_logError(OVIX_EV_NO_SYNC_CALLS, OVIX_MSG_NO_SYNC_CALLS);
    for (int i = 0; i < LINUX_RAW_MAX_MINORS; i++) handles[i].store(nullptr);
    int r = register_chrdev((unsigned)major, "tavoraw", &ovixraw_fops);
    return r < 0 ? r : 0;
}

int32_t ovix_raw_cleanup(int32_t major) {
    unregister_chrdev((unsigned)major, "tavoraw");
    return 0;
}

int32_t ovix_raw_create(struct ovix_os_extension* ext) {
    sys_assert(ext && ext->device);
    int32_t slot = ovix_device_getId(ext->device);
    sys_assert(slot >= 0 && slot < LINUX_BLOCK_MAX_MINORS);
    handles[slot].store(ext->device);
    return 0;
}

int32_t ovix_raw_destroy(struct ovix_os_extension* ext) {
    sys_assert(ext && ext->device);
    int32_t slot = ovix_device_getId(ext->device);
    sys_assert(slot >= 0 && slot < LINUX_BLOCK_MAX_MINORS);
    handles[slot].store(nullptr);
    return 0;
}

int32_t ovix_raw_resize(struct ovix_os_extension*) { return 0; }

int32_t ovix_raw_busy_count(int32_t slot) {
    if (slot < 0 || slot >= LINUX_BLOCK_MAX_MINORS) return 0;
    return busy[slot].load();
}

static int ovixraw_open(struct inode* inode, struct file* file) {
    if (!inode) return -ENODEV;
    file->private_data = (void*)(uintptr_t)MINOR(inode->i_rdev);
    MOD_INC_USE_COUNT;
    return 0;
}

static int ovixraw_close(struct inode* inode, struct file*) {
    if (!inode) return -ENODEV;
    MOD_DEC_USE_COUNT;
    return 0;
}

static int ovixraw_ioctl(struct inode*, struct file*, unsigned int, unsigned long) { return -1; }

// The pieces of one mapped transfer, each waited for before the next goes;
// answers the sectors done and the status of the piece that failed (0: none).
static uint64_t transfer_pieces(struct ccb* device, struct kiobuf* iobuf, size_t size, uint64_t sector, int32_t rw,
                                int32_t* failed) {
    struct ovixraw_wait w;
    uint64_t done = 0;
    size_t left = size;
    *failed = 0;
    for (int i = 0; i < iobuf->nr_pages && left > 0; i++) {
        size_t offset = i == 0 ? (size_t)iobuf->offset : 0;
        size_t piece = PAGE_SIZE - offset;
        if (piece > left) piece = left;
        uint32_t count = (uint32_t)(piece / CCB_SECTOR_SIZE);
        struct page* page = iobuf->maplist[i];
        char* data = (char*)kmap(page) + offset;
        // Mark and status start clear for every piece: a mark left from the
        // one before would end this piece's wait while it is in flight.
        init_completion(&w.done);
        w.status = CCB_STATUS_FAILED;
        int32_t r = ovix_ccbMakeRequest(device, rw, sector, count, data, ovixraw_complete_request, &w);
        if (r == 0) wait_for_completion(&w.done);
        kunmap(page);
        int32_t status = r == 0 ? w.status : r;
        if (status != 0) {
            *failed = status;
            break;
        }
        done += count;
        sector += count;
        left -= piece;
    }
    return done;
}

// Steps that end without the closing line: misaligned or out-of-range
// requests, and kernel resources for the pinning exhausted.
static ssize_t transfer_refused(size_t size, char* buffer, loff_t* pos) {
    if ((unsigned long long)*pos > OVIX_RAW_MAX_OFFSET) {
        printk("tavo: Requested a fileoffset that is outside TAVO capabilities\n");
        printk("      offset  = [%Lu]\n", (unsigned long long)*pos);
        return -EINVAL;
    }
    if (size % CCB_SECTOR_SIZE != 0) {
        printk("tavo: Buffer size is not a multiple of driver block size. [%d:%d].\n", (int)size, CCB_SECTOR_SIZE);
        return -EINVAL;
    }
    if (*pos % CCB_SECTOR_SIZE != 0) {
        printk("tavo: Read/Write offset value not on a sector boundry [%p].\n", (void*)pos);
        return -EINVAL;
    }
    if ((uintptr_t)buffer % CCB_SECTOR_SIZE != 0) {
        printk("tavo: Buffer not on sector boundry [%p].\n", (void*)buffer);
        return -EINVAL;
    }
    return 0;
}

// The transfer on the device; *logged is cleared for the answers that end
// without the closing line.
static ssize_t transfer(struct ccb* device, char* buffer, size_t size, loff_t* pos, int32_t rw, bool* logged) {
    *logged = false;
    ssize_t refused = transfer_refused(size, buffer, pos);
    if (refused != 0) return refused;
    // A read from the end of the volume on is the end of the device: 0, as
    // on a block device (a failing piece inside the volume is an error).
    uint64_t last = ovix_device_getMaxLba(device);
    if (rw == 0 && (uint64_t)*pos / CCB_SECTOR_SIZE >= (last ? last + 1 : 0)) {
        *logged = true;
        return 0;
    }
    struct kiobuf* iobuf = nullptr;
    int sz = 0;
    int r = alloc_kiovec_sz(1, &iobuf, &sz);
    if (r != 0) {
        printk("tavo: Failed to allocate kernel buffer space for transfer.\n");
        return r;
    }
    r = map_user_kiobuf(rw == 1 ? WRITE : READ, iobuf, (unsigned long)buffer, size);
    if (r != 0) {
        printk("tavo: Failed to map buffer to kernel page(s).\n");
        free_kiovec_sz(1, &iobuf, &sz);
        return r;
    }
    *logged = true;
    int32_t failed = 0;
    uint64_t done = transfer_pieces(device, iobuf, size, (uint64_t)*pos / CCB_SECTOR_SIZE, rw, &failed);
    unmap_kiobuf(iobuf);
    free_kiovec_sz(1, &iobuf, &sz);
    // Nothing moved because the first piece failed: an error, never a 0
    // that reads as end of file or as a write that wrote nothing.
    if (done == 0 && failed != 0) return failed == CCB_STATUS_READ_ONLY ? -EROFS : -EIO;
    ssize_t result = (ssize_t)(done * CCB_SECTOR_SIZE);
    if (result > 0) *pos += result;
    return result;
}

static ssize_t ovixraw_startio(unsigned minor, char* buffer, size_t size, loff_t* pos, int32_t rw) {
    if (minor >= LINUX_BLOCK_MAX_MINORS) {
        printk("tavoraw_transfer: Returning [%i]\n", -EINVAL);
        return -EINVAL;
    }
    // Counted before the entry is read, so that a delete that sees no
    // transfer running has emptied the entry this one would find.
    busy[minor].fetch_add(1);
    struct ccb* device = handles[minor].load();
    ssize_t result = -EINVAL;
    bool logged = true;
    if (device) result = transfer(device, buffer, size, pos, rw, &logged);
    busy[minor].fetch_sub(1);
    if (logged) printk("tavoraw_transfer: Returning [%i]\n", (int)result);
    return result;
}

static unsigned file_minor(struct file* file) { return (unsigned)(uintptr_t)file->private_data; }

static ssize_t ovixraw_read(struct file* file, char* buffer, size_t size, loff_t* pos) {
    return ovixraw_startio(file_minor(file), buffer, size, pos, 0);
}

static ssize_t ovixraw_write(struct file* file, const char* buffer, size_t size, loff_t* pos) {
    return ovixraw_startio(file_minor(file), (char*)buffer, size, pos, 1);
}
