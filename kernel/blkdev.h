// Block devices: registration, the per-major tables, buffer heads, the
// request queue with its make-request function, disks and block ioctls.
#pragma once
#include "kernel/atomic.h"
#include "kernel/fs.h"
#include "kernel/wait.h"

#define READ 0
#define WRITE 1
#define READA 2

// Buffer state bits (b_state).
#define BH_Uptodate 0
#define BH_Dirty 1
#define BH_Lock 2
#define BH_Req 3

struct page;

struct buffer_head {
    unsigned long b_blocknr;
    unsigned int b_size; // bytes
    kdev_t b_dev;
    kdev_t b_rdev;         // the device the request goes to
    unsigned long b_rsector; // its first 512-byte sector there
    unsigned long b_state;
    struct buffer_head* b_reqnext;
    char* b_data;
    struct page* b_page;
    // Runs in the completer's context (a device thread holding its driver's
    // lock, or the submitter for a buffer failed at once): never blocks.
    void (*b_end_io)(struct buffer_head* bh, int uptodate);
    void* b_private;
};

static inline int buffer_locked(const struct buffer_head* bh) {
    return (__atomic_load_n(&bh->b_state, __ATOMIC_ACQUIRE) >> BH_Lock) & 1;
}
static inline int buffer_uptodate(const struct buffer_head* bh) {
    return (__atomic_load_n(&bh->b_state, __ATOMIC_ACQUIRE) >> BH_Uptodate) & 1;
}
static inline void mark_buffer_uptodate(struct buffer_head* bh, int on) {
    if (on)
        __atomic_fetch_or(&bh->b_state, 1ul << BH_Uptodate, __ATOMIC_ACQ_REL);
    else
        __atomic_fetch_and(&bh->b_state, ~(1ul << BH_Uptodate), __ATOMIC_ACQ_REL);
}

struct request_queue_t;
typedef void(request_fn_proc)(struct request_queue_t* q);
// Nonzero: the buffer was remapped to another device, submit it again.
typedef int(make_request_fn)(struct request_queue_t* q, int rw, struct buffer_head* bh);

struct request_queue_t {
    request_fn_proc* request_fn;
    int (*make_request_fn)(struct request_queue_t* q, int rw, struct buffer_head* bh);
};

struct blk_dev_struct {
    request_queue_t request_queue;
};
extern struct blk_dev_struct blk_dev[MAX_BLKDEV];
#define BLK_DEFAULT_QUEUE(major) (&blk_dev[major].request_queue)

void blk_init_queue(request_queue_t* q, request_fn_proc* rfn);
void blk_queue_make_request(request_queue_t* q, make_request_fn* mfn);
void blk_cleanup_queue(request_queue_t* q);
request_queue_t* blk_get_queue(kdev_t dev);

// Hands a buffer to its device's queue. A buffer beyond the end of the
// device (as blk_size gives it) or of an unregistered major ends at once as
// failed.
void generic_make_request(int rw, struct buffer_head* bh);
// No high memory here: the buffer itself.
struct buffer_head* create_bounce(int rw, struct buffer_head* bh);

// Per-major tables, indexed by minor, written by the driver: size in KiB,
// block size and hard sector size in bytes, largest request in sectors; and
// the read-ahead of each major in sectors.
extern int* blk_size[MAX_BLKDEV];
extern int* blksize_size[MAX_BLKDEV];
extern int* hardsect_size[MAX_BLKDEV];
extern int* max_sectors[MAX_BLKDEV];
extern int read_ahead[MAX_BLKDEV];

// Sectors queued for I/O, and the waiters for buffer space below the low mark.
extern atomic_t queued_sectors;
extern int low_queued_sectors;
extern wait_queue_head_t blk_buffers_wait;

struct block_device_operations {
    void* owner;
    int (*open)(struct inode*, struct file*);
    int (*release)(struct inode*, struct file*);
    int (*ioctl)(struct inode*, struct file*, unsigned int, unsigned long);
};

// As register_chrdev, for the block majors.
int register_blkdev(unsigned int major, const char* name, struct block_device_operations* bdops);
int unregister_blkdev(unsigned int major, const char* name);

struct gendisk {
    int major;
    const char* major_name;
    int* sizes;
};

// Announces minors first.. as a disk of size sectors; called again for a
// disk already there, it announces its new size. The size and read-only
// state are read again at set_device_ro, which a driver calls after it has
// written its tables.
void register_disk(struct gendisk* gd, kdev_t first, unsigned minors, struct block_device_operations* ops, long size);
// The disk of that minor is gone.
void unregister_disk(kdev_t dev);
void set_device_ro(kdev_t dev, int flag);
int is_read_only(kdev_t dev);

// No buffer cache here: writing back does nothing; dropping a minor's cached
// buffers tells the host, which keeps the cache.
int fsync_dev(kdev_t dev);
void invalidate_buffers(kdev_t dev);

#define BLKROSET 0x125D
#define BLKROGET 0x125E
#define BLKRRPART 0x125F
#define BLKGETSIZE 0x1260
#define BLKFLSBUF 0x1261
#define BLKRASET 0x1262
#define BLKRAGET 0x1263
#define BLKSSZGET 0x1268
#define BLKBSZGET 0x80041270u
#define BLKGETSIZE64 0x80041272u
#define HDIO_GETGEO 0x0301

struct hd_geometry {
    unsigned char heads;
    unsigned char sectors;
    unsigned short cylinders;
    unsigned long start;
};

// The generic requests: BLKROGET, BLKRAGET, BLKSSZGET, BLKGETSIZE64; others -EINVAL.
int blk_ioctl(kdev_t dev, unsigned int cmd, unsigned long arg);
