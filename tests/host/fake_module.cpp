// A small module for the host's tests, on the stand-in's registration calls
// alone: a control device whose ioctl carries a 1644-byte record (and plugs
// RAM disks in and out), the disks' block device with a device thread that
// completes buffer heads, and a status file in /proc.
#include <atomic>
#include <condition_variable>
#include <string>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "host/host.h"
#include "kernel/blkdev.h"
#include "kernel/fs.h"
#include "kernel/module.h"
#include "kernel/printk.h"
#include "kernel/proc_fs.h"
#include "kernel/uaccess.h"
#include "tests/host/fake_record.h"

namespace {

// The test's modprobe run passes fake_tag=5, so a status header showing 5 instead of the default 7
// proves the parameter arrived before the file was read.
int fake_tag = 7;
MODULE_PARM_INT(fake_tag, "a number shown in the status file");
int fake_fail_start = 0;
MODULE_PARM_INT(fake_fail_start, "nonzero: start fails");

constexpr int kMinors = 4;
int sizes[kMinors];      // KiB
int hardsects[kMinors];  // bytes
int maxsects[kMinors];   // sectors
std::vector<char> ram[kMinors];
bool present[kMinors];
std::atomic<int> opens, releases;
// Counts buffers over fake_piece_limit sectors or of a size that is no multiple of 512. They are
// still served, so an oversized piece shows up in the status file and not as an I/O error.
int bad_pieces;
gendisk disk = {fake_blk_major, "tavo", sizes};

// Buffers go to the device thread, which completes them as a driver's would.
std::mutex q_mutex;
std::condition_variable q_cv;
// Direction and buffer in order of arrival, guarded by q_mutex. The buffers stay the submitter's;
// the queue holds bare pointers until b_end_io is called.
std::deque<std::pair<int, buffer_head*>> q;
bool q_stop;
std::thread dev_thread;
// Held while the device thread copies, so that plug and unplug cannot resize or clear a disk's
// bytes under a memcpy.
std::mutex ram_mutex;

void device_thread() {
    std::unique_lock<std::mutex> g(q_mutex);
    for (;;) {
        q_cv.wait(g, [] { return q_stop || !q.empty(); });
        // Reached with an empty queue only when q_stop is set, so buffers queued before the stop
        // are still completed.
        if (q.empty()) return;
        auto [rw, bh] = q.front();
        q.pop_front();
        // Copying and completing run without q_mutex: make_request can queue more meanwhile, even
        // from within b_end_io, which would otherwise deadlock on it.
        g.unlock();
        unsigned mi = MINOR(bh->b_rdev);
        bool ok = false;
        {
            std::lock_guard<std::mutex> r(ram_mutex);
            uint64_t at = (uint64_t)bh->b_rsector * 512;
            if (bh->b_size > fake_piece_limit * 512 || bh->b_size % 512) bad_pieces++;
            // The range test is in bytes. On a disk of 131072 sectors, 4096 bytes at sector 131064
            // end exactly at 67108864 and pass; at sector 131065 they fail. An unplugged minor
            // fails too, and the buffer is then completed with ok false.
            if (mi < kMinors && present[mi] && at + bh->b_size <= ram[mi].size()) {
                if (rw == WRITE)
                    std::memcpy(ram[mi].data() + at, bh->b_data, bh->b_size);
                else
                    std::memcpy(bh->b_data, ram[mi].data() + at, bh->b_size);
                ok = true;
            }
        }
        bh->b_end_io(bh, ok);
        g.lock();
    }
}

int make_request(request_queue_t*, int rw, buffer_head* bh) {
    std::lock_guard<std::mutex> g(q_mutex);
    // Read-ahead becomes a plain read. The return value only says the buffer was queued; success
    // or failure reaches the submitter through b_end_io.
    q.emplace_back(rw == READA ? READ : rw, bh);
    q_cv.notify_one();
    return 0;
}

// Plugs in (or resizes) a RAM disk through the normal calls.
int plug(unsigned mi, uint64_t sectors, int ro) {
    // The upper limit of 1048576 sectors is 512 MiB of RAM for a disk.
    if (mi >= kMinors || sectors == 0 || sectors > (1u << 20)) return -EINVAL;
    {
        std::lock_guard<std::mutex> r(ram_mutex);
        // A new disk starts zeroed. Plugging a present one again keeps its bytes up to the new
        // size, and any growth reads as zeros.
        if (!present[mi]) ram[mi].assign(sectors * 512, 0);
        else ram[mi].resize(sectors * 512, 0);
        present[mi] = true;
    }
    // Kept in KiB: 131072 sectors are stored as 65536, which BLKGETSIZE and the status file double
    // again.
    sizes[mi] = (int)(sectors / 2);
    register_disk(&disk, MKDEV(fake_blk_major, mi), 1, nullptr, (long)sectors);
    set_device_ro(MKDEV(fake_blk_major, mi), ro);
    return 0;
}

int unplug(unsigned mi) {
    if (mi >= kMinors) return -EINVAL;
    // These two calls come before ram_mutex is taken, since the device thread needs that mutex to
    // finish any buffer they might wait for.
    invalidate_buffers(MKDEV(fake_blk_major, mi));
    unregister_disk(MKDEV(fake_blk_major, mi));
    std::lock_guard<std::mutex> r(ram_mutex);
    present[mi] = false;
    sizes[mi] = 0;
    ram[mi].clear();
    return 0;
}

// Both devices count their opens and releases.
int dev_open(inode*, file*) {
    opens++;
    return 0;
}
int dev_release(inode*, file*) {
    releases++;
    return 0;
}

int ctl_ioctl(inode*, file*, unsigned cmd, unsigned long arg) {
    if (cmd != fake_ctl_cmd) return -ENOTTY;
    if (!capable(CAP_SYS_ADMIN)) return -EPERM;
    fake_record rec;
    if (copy_from_user(&rec, (void*)arg, sizeof rec)) return -EFAULT;
    switch (rec.op) {
    case fake_op_echo:
        break;
    case fake_op_plug:
        rec.result = plug(rec.minor, rec.sectors, rec.read_only);
        // A refused plug is reported in the record, while the ioctl itself still returns 0.
        break;
    case fake_op_unplug:
        rec.result = unplug(rec.minor);
        break;
    case fake_op_panic:
        panic("fake module asked to panic");
    default:
        rec.result = -EINVAL;
    }
    // Every payload byte comes back inverted, 0x5A as 0xA5, whatever the operation's result, so a
    // caller can tell that the whole record travelled both ways.
    for (unsigned i = 0; i < sizeof rec.payload; i++) rec.payload[i] = (char)~rec.payload[i];
    rec.answered = fake_answered;
    // A failure here undoes nothing: the disk stays plugged or unplugged.
    if (copy_to_user((void*)arg, &rec, sizeof rec)) return -EFAULT;
    return 0;
}

file_operations ctl_fops = {nullptr, nullptr, nullptr, ctl_ioctl, dev_open, dev_release};

// A few block ioctls, for administrators only as the module's: one with
// the caller's pointer, one with a size in the command; the rest go to the
// kernel's generic block ioctl.
int fake_blk_ioctl(inode* ino, file*, unsigned cmd, unsigned long arg) {
    if (!capable(CAP_SYS_ADMIN)) return -EACCES;
    unsigned mi = MINOR(ino->i_rdev);
    if (mi >= kMinors) return -ENXIO;
    switch (cmd) {
    case BLKGETSIZE: {
        unsigned long v = (unsigned long)sizes[mi] * 2;
        return copy_to_user((void*)arg, &v, sizeof v) ? -EFAULT : 0;
    }
    case BLKBSZGET: {
        int v = 4096;
        return copy_to_user((void*)arg, &v, sizeof v) ? -EFAULT : 0;
    }
    case BLKFLSBUF:
        return 0;
    default:
        return blk_ioctl(ino->i_rdev, cmd, arg);
    }
}

block_device_operations blk_fops = {nullptr, dev_open, dev_release, fake_blk_ioctl};

// One item per position: the header, then each plugged-in disk.
int read_status(char* page, char** start, long off, int count, int* eof, void*) {
    // The list is rebuilt for each call, so a disk plugged or unplugged between two reads shifts
    // the positions after it.
    std::vector<std::string> items;
    char line[128];
    std::lock_guard<std::mutex> r(ram_mutex);
    std::snprintf(line, sizeof line, "tavo fake tag %d bad_pieces %d\n", fake_tag, bad_pieces);
    items.push_back(line);
    for (int mi = 0; mi < kMinors; mi++)
        if (present[mi]) {
            std::snprintf(line, sizeof line, "disk %d:%d sectors %d\n", fake_blk_major, mi, sizes[mi] * 2);
            items.push_back(line);
        }
    int len = 0;
    long i = off;
    for (; i < (long)items.size() && len + (int)items[i].size() <= count; i++) {
        std::memcpy(page + len, items[i].data(), items[i].size());
        len += (int)items[i].size();
    }
    *start = (char*)(uintptr_t)(i - off);
    if (i >= (long)items.size()) *eof = 1;
    return len;
}

proc_dir_entry* proc_dir;

int start() {
    // Fails before anything is registered, so there is nothing to undo.
    if (fake_fail_start) return -EIO;
    if (register_chrdev(fake_ctl_major, "tavoctrl", &ctl_fops) < 0) return -EBUSY;
    if (register_blkdev(fake_blk_major, "tavo", &blk_fops) < 0) return -EBUSY;
    for (int i = 0; i < kMinors; i++) {
        hardsects[i] = 512;
        maxsects[i] = 255; // more than the host may send at once
    }
    blk_size[fake_blk_major] = sizes;
    hardsect_size[fake_blk_major] = hardsects;
    max_sectors[fake_blk_major] = maxsects;
    blk_queue_make_request(BLK_DEFAULT_QUEUE(fake_blk_major), make_request);
    // Must be cleared before the thread starts: left set by an earlier stop, it would end the new
    // thread at once on the empty queue.
    q_stop = false;
    dev_thread = std::thread(device_thread);
    proc_dir = proc_mkdir("tavo", nullptr);
    proc_dir_entry* e = create_proc_entry("client", 0, proc_dir);
    if (!e) return -ENOMEM;
    e->read_proc = read_status;
    return 0;
}

void stop() {
    // The disks go while the device thread still runs, so that I/O caused by their removal can
    // complete.
    for (int i = 0; i < kMinors; i++)
        if (present[i]) unplug(i);
    remove_proc_entry("client", proc_dir);
    remove_proc_entry("tavo", nullptr);
    {
        std::lock_guard<std::mutex> g(q_mutex);
        // Set under q_mutex, so the thread cannot miss it between testing its condition and going
        // to sleep.
        q_stop = true;
        q_cv.notify_all();
    }
    // Returns once the queue is drained; the request queue and the registrations must outlast
    // that.
    dev_thread.join();
    blk_cleanup_queue(BLK_DEFAULT_QUEUE(fake_blk_major));
    blk_size[fake_blk_major] = nullptr;
    unregister_blkdev(fake_blk_major, "tavo");
    unregister_chrdev(fake_ctl_major, "tavoctrl");
    std::fprintf(stderr, "fake module stopped: opens=%d releases=%d\n", opens.load(), releases.load());
}

} // namespace

const tavo_host_module tavo_host_linked_module = {"tavo", start, stop};
