// The FUSE file system of the host and its life: load, serve, stop.
#define FUSE_USE_VERSION 312
#include <fuse3/fuse.h>

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/host.h"
#include "host/detach.h"
#include "kernel/blkdev.h"
#include "kernel/khost.h"
#include "kernel/module.h"

namespace {

constexpr unsigned kMaxPieceSectors = 128;
constexpr unsigned kMaxRequests = 64; // FUSE requests served at once
constexpr int kMallocArenas = 4;
constexpr int kMallocMapFrom = 512 * 1024; // below libfuse's receive buffer, above most requests
constexpr size_t kPageSize = 4096;
constexpr uintptr_t kUserTop = 0x800000000000ull; // end of a user address space on x86-64

const tavo_host_module* g_module;
struct fuse* g_fuse;

// ---- The calling process ----

// capable(CAP_SYS_ADMIN) as this host's user namespace sees the process: it
// must live in that namespace (a process of a child namespace holds nothing
// here, whatever its own CapEff says) and have the bit in its effective set.
// Both are read through one descriptor of its /proc directory, so that they
// are of the same process; pid 0 and an unreadable process hold nothing.
bool has_cap_sys_admin(int pid) {
    static struct stat own_ns;
    static const bool own_known = stat("/proc/self/ns/user", &own_ns) == 0;
    if (pid <= 0 || !own_known) return false;
    char dir[32];
    std::snprintf(dir, sizeof dir, "/proc/%d", pid);
    int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return false;
    struct stat ns;
    bool cap = false;
    if (fstatat(dfd, "ns/user", &ns, 0) == 0 && ns.st_dev == own_ns.st_dev && ns.st_ino == own_ns.st_ino) {
        int fd = openat(dfd, "status", O_RDONLY | O_CLOEXEC);
        std::string text;
        char buf[4096];
        for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, (size_t)n);
        if (fd >= 0) close(fd);
        size_t at = text.find("\nCapEff:");
        if (at != std::string::npos) {
            char* end = nullptr;
            unsigned long long caps = std::strtoull(text.c_str() + at + 8, &end, 16);
            cap = end != text.c_str() + at + 8 && ((caps >> CAP_SYS_ADMIN) & 1);
        }
    }
    close(dfd);
    return cap;
}

bool user_range_ok(const void* addr, unsigned long n) {
    uintptr_t a = (uintptr_t)addr;
    return a + n >= a && a + n <= kUserTop;
}

intptr_t pid_of(void* ctx) { return (intptr_t)ctx; }

unsigned long vm_copy(int pid, void* local, const void* remote, unsigned long n, bool write) {
    if (n == 0) return 0;
    if (pid <= 0 || !user_range_ok(remote, n)) return n;
    iovec l{local, n}, r{const_cast<void*>(remote), n};
    ssize_t got = write ? process_vm_writev(pid, &l, 1, &r, 1, 0) : process_vm_readv(pid, &l, 1, &r, 1, 0);
    if (got <= 0) return n;
    return n - std::min<unsigned long>((unsigned long)got, n);
}

unsigned long pid_from_user(void* ctx, void* to, const void* from, unsigned long n) {
    return vm_copy((int)pid_of(ctx), to, from, n, false);
}
unsigned long pid_to_user(void* ctx, void* to, const void* from, unsigned long n) {
    return vm_copy((int)pid_of(ctx), const_cast<void*>(from), to, n, true);
}
int pid_access(void* ctx, int, const void* addr, unsigned long n) {
    return pid_of(ctx) > 0 && user_range_ok(addr, n);
}

// The process a FUSE request serves, as the module sees it.
struct caller {
    kuser_copier copier;
    kcaller kc;
    // remote_memory: the module's user pointers are the caller's (ioctl);
    // otherwise they are the host's buffers for this request.
    explicit caller(bool remote_memory) {
        int pid = fuse_get_context()->pid;
        copier = {pid_from_user, pid_to_user, pid_access, (void*)(intptr_t)pid};
        kc = {pid, has_cap_sys_admin(pid), remote_memory ? &copier : nullptr};
    }
};

// ---- Names ----

enum class node { none, dir, chr, blk, proc_modules, proc_filesystems, proc_entry };

bool parse_devno(const char* s, kdev_t& dev) {
    unsigned v[2];
    for (int i = 0; i < 2; i++) {
        if (*s < '0' || *s > '9') return false;
        unsigned x = 0;
        while (*s >= '0' && *s <= '9') {
            x = x * 10 + (unsigned)(*s++ - '0');
            if (x > 255) return false;
        }
        v[i] = x;
        if (*s != (i == 0 ? ':' : '\0')) return false;
        if (i == 0) s++;
    }
    dev = MKDEV(v[0], v[1]);
    return true;
}

struct what {
    node kind = node::none;
    kdev_t dev = 0;
    std::string proc; // path below /proc
};

what classify(const char* path) {
    what w;
    std::string p = path;
    static const char* const dirs[] = {"/", "/proc", "/sys", "/sys/dev", "/sys/dev/char", "/sys/dev/block"};
    for (const char* d : dirs)
        if (p == d) {
            w.kind = node::dir;
            return w;
        }
    if (p == "/proc/modules") {
        w.kind = node::proc_modules;
    } else if (p == "/proc/filesystems") {
        w.kind = node::proc_filesystems;
    } else if (p.rfind("/proc/", 0) == 0) {
        w.proc = p.substr(6);
        if (kproc_exists(w.proc.c_str())) w.kind = w.proc.find('/') == std::string::npos ? node::dir : node::proc_entry;
    } else if (p.rfind("/sys/dev/char/", 0) == 0) {
        if (parse_devno(path + 14, w.dev) && kchr_fops(MAJOR(w.dev))) w.kind = node::chr;
    } else if (p.rfind("/sys/dev/block/", 0) == 0) {
        kblk_disk d;
        if (parse_devno(path + 15, w.dev) && kblk_disk_info(w.dev, &d) == 0) w.kind = node::blk;
    }
    return w;
}

// ---- Disk events ----

std::mutex g_ev_mutex;
std::condition_variable g_ev_cv;
std::deque<kdev_t> g_events;
std::set<kdev_t> g_disks; // present disks, for listing
bool g_ev_stop;

// In the driver's context: record and hand over, never block on I/O.
void disk_hook(void*, const kblk_event* ev) {
    std::lock_guard<std::mutex> g(g_ev_mutex);
    if (ev->kind == KBLK_REMOVED)
        g_disks.erase(ev->disk.dev);
    else if (ev->kind == KBLK_ADDED)
        g_disks.insert(ev->disk.dev);
    g_events.push_back(ev->disk.dev);
    g_ev_cv.notify_one();
}

// Drops the kernel's attributes and pages of the disk's file, so that a slot
// plugged in again never shows the old volume's size or data.
void event_thread() {
    std::unique_lock<std::mutex> g(g_ev_mutex);
    for (;;) {
        g_ev_cv.wait(g, [] { return g_ev_stop || !g_events.empty(); });
        if (g_events.empty()) return;
        kdev_t dev = g_events.front();
        g_events.pop_front();
        g.unlock();
        char path[48];
        std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u", MAJOR(dev), MINOR(dev));
        if (g_fuse) fuse_invalidate_path(g_fuse, path); // -ENOENT: never looked up, nothing cached
        g.lock();
    }
}

// ---- Open files ----

struct handle {
    node kind;
    kdev_t dev = 0;
    inode ino{};
    file f{};
    std::string text; // proc files: built at open
    bool writable = false;
    std::shared_mutex* rmw = nullptr; // block files: the disk's, looked up at open
    // Writes of this handle whose buffers have not all completed: fsync waits for them.
    std::mutex io_mutex;
    std::condition_variable io_cv;
    unsigned writes_in_flight = 0;
};

// Counts a write of the handle from its first buffer's submission to its last completion.
class write_scope {
public:
    explicit write_scope(handle* h) : h_(h) {
        std::lock_guard<std::mutex> g(h_->io_mutex);
        h_->writes_in_flight++;
    }
    ~write_scope() {
        std::lock_guard<std::mutex> g(h_->io_mutex);
        if (--h_->writes_in_flight == 0) h_->io_cv.notify_all();
    }
    write_scope(const write_scope&) = delete;
    write_scope& operator=(const write_scope&) = delete;

private:
    handle* h_;
};

// The open files by the number FUSE keeps for them. A number FUSE passes is
// looked up here, never taken for a pointer: libfuse hands its own records
// (a directory's) and 0 to the same operations.
std::mutex g_handles_mutex;
std::map<uint64_t, handle*> g_handles;
uint64_t g_next_handle = 1;

// The host's open file behind fi, or null for a number it did not give.
// FUSE sends no release while another request of the file runs, so the
// handle outlives the request.
handle* get(const fuse_file_info* fi) {
    if (!fi) return nullptr;
    std::lock_guard<std::mutex> g(g_handles_mutex);
    auto it = g_handles.find(fi->fh);
    return it == g_handles.end() ? nullptr : it->second;
}

// Every call of the request threads into the module passes it. A stop that
// cannot wait for the requests in flight closes it, then shuts the module
// off under them: later calls fail without entering it.
class module_gate {
public:
    bool enter() {
        std::lock_guard<std::mutex> g(m_);
        if (gone_) return false;
        inside_++;
        return true;
    }
    void leave() {
        std::lock_guard<std::mutex> g(m_);
        if (--inside_ == 0) cv_.notify_all();
    }
    // Closed at once; waits up to ms for the calls inside (a call that waits
    // in the module for the cluster may never leave by itself).
    void close(int ms) {
        std::unique_lock<std::mutex> g(m_);
        gone_ = true;
        cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return inside_ == 0; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int inside_ = 0;
    bool gone_ = false;
};
module_gate g_gate;

// One call into the module; false (and nothing entered) once it is shut off.
class in_module {
public:
    in_module() : ok_(g_gate.enter()) {}
    ~in_module() {
        if (ok_) g_gate.leave();
    }
    explicit operator bool() const { return ok_; }

private:
    bool ok_;
};

// Runs the module's release once for a handle taken out of the table.
void module_release(handle* h) {
    if (h->kind == node::chr) {
        const file_operations* fo = kchr_fops(MAJOR(h->dev));
        if (fo && fo->release) fo->release(&h->ino, &h->f);
    } else if (h->kind == node::blk) {
        const block_device_operations* bo = kblk_fops(MAJOR(h->dev));
        if (bo && bo->release) bo->release(&h->ino, &h->f);
    }
}

// ---- Block I/O ----

struct bio_wait {
    std::mutex m;
    std::condition_variable cv;
    unsigned pending = 0;
    bool failed = false;
};

// The completer's context: a short lock, never a wait.
void host_end_io(buffer_head* bh, int uptodate) {
    auto* w = static_cast<bio_wait*>(bh->b_private);
    std::lock_guard<std::mutex> g(w->m);
    if (!uptodate) w->failed = true;
    if (--w->pending == 0) w->cv.notify_all();
}


// Whole sectors [sector, sector + n) through generic_make_request, in pieces
// of at most piece sectors; waits for all of them. 0 or -EIO.
int sectors_io(int rw, kdev_t dev, uint64_t sector, char* buf, uint64_t n, unsigned piece) {
    std::vector<buffer_head> bhs((size_t)((n + piece - 1) / piece));
    bio_wait w;
    w.pending = (unsigned)bhs.size();
    for (size_t i = 0; i < bhs.size(); i++) {
        uint64_t s = sector + i * piece;
        uint64_t cnt = std::min<uint64_t>(piece, sector + n - s);
        buffer_head& bh = bhs[i];
        bh = {};
        bh.b_blocknr = (unsigned long)s;
        bh.b_size = (unsigned)(cnt * 512);
        bh.b_dev = bh.b_rdev = dev;
        bh.b_rsector = (unsigned long)s;
        bh.b_state = (1ul << BH_Lock) | (1ul << BH_Req) | (rw == WRITE ? (1ul << BH_Uptodate) : 0);
        bh.b_data = buf + (s - sector) * 512;
        bh.b_end_io = host_end_io;
        bh.b_private = &w;
    }
    {
        in_module in;
        if (!in) return -EIO;
        for (buffer_head& bh : bhs) generic_make_request(rw, &bh);
    }
    std::unique_lock<std::mutex> g(w.m);
    w.cv.wait(g, [&] { return w.pending == 0; });
    return w.failed ? -EIO : 0;
}

// Writes that read and rewrite bytes around them exclude all other writes of the disk.
std::mutex g_rmw_mutex;
std::map<kdev_t, std::shared_mutex> g_rmw;
std::shared_mutex& rmw_lock(kdev_t dev) {
    std::lock_guard<std::mutex> g(g_rmw_mutex);
    return g_rmw[dev];
}

long block_io(handle* h, int rw, char* buf, size_t size, off_t off) {
    kblk_disk d;
    if (kblk_disk_info(h->dev, &d) != 0) return -ENXIO;
    if (rw == WRITE && d.read_only) return -EROFS;
    uint64_t bytes = d.sectors * 512;
    if (off < 0) return -EINVAL;
    if ((uint64_t)off >= bytes || size == 0) return rw == READ || size == 0 ? 0 : -ENOSPC;
    size = (size_t)std::min<uint64_t>(size, bytes - (uint64_t)off);
    uint64_t align = d.hardsect >= 512 && d.hardsect % 512 == 0 ? (uint64_t)d.hardsect : 512;
    unsigned piece = (unsigned)std::min<uint64_t>(kMaxPieceSectors, d.max_sectors > 0 ? d.max_sectors : 255);
    piece -= piece % (unsigned)(align / 512);
    if (piece == 0) piece = (unsigned)(align / 512);
    uint64_t a0 = (uint64_t)off / align * align;
    uint64_t a1 = std::min<uint64_t>(((uint64_t)off + size + align - 1) / align * align, bytes);
    bool aligned = a0 == (uint64_t)off && a1 == (uint64_t)off + size;
    int err;
    if (aligned && rw == READ) {
        err = sectors_io(READ, h->dev, a0 / 512, buf, size / 512, piece);
    } else if (aligned) {
        std::shared_lock<std::shared_mutex> g(*h->rmw);
        err = sectors_io(WRITE, h->dev, a0 / 512, buf, size / 512, piece);
    } else if (rw == READ) {
        std::vector<char> bounce(a1 - a0);
        err = sectors_io(READ, h->dev, a0 / 512, bounce.data(), (a1 - a0) / 512, piece);
        if (!err) std::memcpy(buf, bounce.data() + (off - a0), size);
    } else {
        std::unique_lock<std::shared_mutex> g(*h->rmw);
        std::vector<char> bounce(a1 - a0);
        err = 0;
        if ((uint64_t)off != a0) err = sectors_io(READ, h->dev, a0 / 512, bounce.data(), align / 512, piece);
        uint64_t tail = a1 - align;
        if (!err && (uint64_t)off + size != a1 && (tail != a0 || (uint64_t)off == a0))
            err = sectors_io(READ, h->dev, tail / 512, bounce.data() + (tail - a0), align / 512, piece);
        if (!err) {
            std::memcpy(bounce.data() + (off - a0), buf, size);
            err = sectors_io(WRITE, h->dev, a0 / 512, bounce.data(), (a1 - a0) / 512, piece);
        }
    }
    return err ? err : (long)size;
}

// ---- Proc texts ----

std::string text_modules() {
    char line[128];
    std::snprintf(line, sizeof line, "%-20s%8d%4d\n", g_module->name, 0, kmodule_use_count());
    return line;
}

std::string text_filesystems() {
    std::ifstream in("/proc/filesystems");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// ---- Operations ----

void* op_init(fuse_conn_info* conn, fuse_config* cfg) {
    // The event thread drops a disk's pages at every plug-in, resize and
    // unplug; a read need not ask for the attributes first.
    conn->want &= ~FUSE_CAP_AUTO_INVAL_DATA;
    // A loop device with direct I/O keeps up to its queue depth of requests
    // in flight: let the kernel send that many at once (the default is 12).
    conn->max_background = kMaxRequests;
    conn->congestion_threshold = kMaxRequests * 3 / 4;
    if (conn->capable & FUSE_CAP_EXPLICIT_INVAL_DATA) conn->want |= FUSE_CAP_EXPLICIT_INVAL_DATA;
    // Every lookup and stat asks us: sizes and presence change with the disks.
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->use_ino = 0;
    cfg->hard_remove = 1;
    return nullptr;
}

int op_getattr(const char* path, struct stat* st, fuse_file_info*) {
    what w = classify(path);
    std::memset(st, 0, sizeof *st);
    st->st_nlink = 1;
    switch (w.kind) {
    case node::none:
        return -ENOENT;
    case node::dir:
        st->st_mode = S_IFDIR | 0555;
        st->st_nlink = 2;
        return 0;
    case node::chr:
        st->st_mode = S_IFREG | 0600;
        st->st_rdev = makedev(MAJOR(w.dev), MINOR(w.dev));
        return 0;
    case node::blk: {
        kblk_disk d;
        if (kblk_disk_info(w.dev, &d) != 0) return -ENOENT;
        st->st_mode = S_IFREG | (d.read_only ? 0400 : 0600);
        st->st_size = (off_t)(d.sectors * 512);
        st->st_blocks = (blkcnt_t)d.sectors;
        st->st_blksize = 4096;
        st->st_rdev = makedev(MAJOR(w.dev), MINOR(w.dev));
        return 0;
    }
    default:
        st->st_mode = S_IFREG | 0444;
        return 0;
    }
}

int op_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
    what w = classify(path);
    if (w.kind != node::dir) return -ENOTDIR;
    std::string p = path;
    std::vector<std::string> names = {".", ".."};
    if (p == "/") {
        names.insert(names.end(), {"proc", "sys"});
    } else if (p == "/proc") {
        names.insert(names.end(), {"modules", "filesystems"});
        if (kproc_exists("tavo")) names.push_back("tavo");
    } else if (p == "/proc/tavo") {
        if (kproc_exists("tavo/client")) names.push_back("client");
    } else if (p == "/sys") {
        names.push_back("dev");
    } else if (p == "/sys/dev") {
        names.insert(names.end(), {"char", "block"});
    } else if (p == "/sys/dev/char") {
        for (unsigned m = 1; m < MAX_CHRDEV; m++)
            if (kchr_fops(m)) names.push_back(std::to_string(m) + ":0");
    } else if (p == "/sys/dev/block") {
        std::lock_guard<std::mutex> g(g_ev_mutex);
        for (kdev_t d : g_disks) names.push_back(std::to_string(MAJOR(d)) + ":" + std::to_string(MINOR(d)));
    }
    for (const std::string& n : names) fill(buf, n.c_str(), nullptr, 0, (fuse_fill_dir_flags)0);
    return 0;
}

int op_open(const char* path, fuse_file_info* fi) {
    what w = classify(path);
    int acc = fi->flags & O_ACCMODE;
    auto h = std::make_unique<handle>();
    h->kind = w.kind;
    h->dev = w.dev;
    h->ino.i_rdev = w.dev;
    h->f.f_flags = (unsigned)fi->flags;
    h->f.f_mode = (acc != O_WRONLY ? FMODE_READ : 0) | (acc != O_RDONLY ? FMODE_WRITE : 0);
    h->writable = acc != O_RDONLY;
    switch (w.kind) {
    case node::none:
        return -ENOENT;
    case node::dir:
        return -EISDIR;
    case node::chr: {
        const file_operations* fo = kchr_fops(MAJOR(w.dev));
        if (!fo) return -ENODEV;
        if (fo->open) {
            in_module in;
            if (!in) return -EIO;
            caller c(false);
            kcaller_scope s(c.kc);
            int err = fo->open(&h->ino, &h->f);
            if (err) return err;
        }
        fi->direct_io = 1; // every read and write reaches the module, at its offset
        break;
    }
    case node::blk: {
        kblk_disk d;
        if (kblk_disk_info(w.dev, &d) != 0) return -ENXIO;
        if (h->writable && d.read_only) return -EROFS;
        h->rmw = &rmw_lock(w.dev);
        const block_device_operations* bo = kblk_fops(MAJOR(w.dev));
        if (bo && bo->open) {
            in_module in;
            if (!in) return -EIO;
            caller c(false);
            kcaller_scope s(c.kc);
            int err = bo->open(&h->ino, &h->f);
            if (err) return err;
        }
        break;
    }
    default:
        if (h->writable) return -EACCES;
        // The status file's position counts devices, not bytes: its text is
        // made whole here and served without the page cache.
        h->text = w.kind == node::proc_modules       ? text_modules()
                  : w.kind == node::proc_filesystems ? text_filesystems()
                                                     : kproc_read_all(w.proc.c_str());
        fi->direct_io = 1;
        break;
    }
    std::lock_guard<std::mutex> g(g_handles_mutex);
    fi->fh = g_next_handle++;
    g_handles[fi->fh] = h.release();
    return 0;
}

int op_release(const char*, fuse_file_info* fi) {
    handle* h;
    {
        std::lock_guard<std::mutex> g(g_handles_mutex);
        auto it = g_handles.find(fi->fh);
        if (it == g_handles.end()) return 0; // released at shutdown already, or not ours
        h = it->second;
        g_handles.erase(it);
    }
    if (h->kind == node::chr || h->kind == node::blk) {
        in_module in;
        caller c(false);
        kcaller_scope s(c.kc);
        if (in) module_release(h);
    }
    delete h;
    return 0;
}

// A character device's read or write at FUSE's offset. A FUSE request
// carries no address of the caller's buffer, and libfuse's is never
// sector-aligned: the module gets a page-aligned buffer of the host's, for
// this request (a raw device moves it page by page).
int chr_rw(handle* h, bool write, char* buf, size_t size, off_t off) {
    const file_operations* fo = kchr_fops(MAJOR(h->dev));
    if (!fo || (write ? !fo->write : !fo->read)) return -EINVAL;
    void* pages = nullptr;
    if (posix_memalign(&pages, kPageSize, std::max<size_t>(size, 1)) != 0) return -ENOMEM;
    std::unique_ptr<void, decltype(&std::free)> own(pages, std::free);
    char* at = static_cast<char*>(pages);
    if (write) std::memcpy(at, buf, size);
    in_module in;
    if (!in) return -EIO;
    caller c(false);
    kcaller_scope s(c.kc);
    loff_t pos = off;
    ssize_t n = write ? fo->write(&h->f, at, size, &pos) : fo->read(&h->f, at, size, &pos);
    if (!write && n > 0) std::memcpy(buf, at, std::min<size_t>((size_t)n, size));
    return (int)n;
}

int op_read(const char*, char* buf, size_t size, off_t off, fuse_file_info* fi) {
    handle* h = get(fi);
    if (!h) return -EBADF;
    switch (h->kind) {
    case node::chr:
        return chr_rw(h, false, buf, size, off);
    case node::blk:
        return (int)block_io(h, READ, buf, size, off);
    default:
        if (off < 0) return -EINVAL;
        if ((size_t)off >= h->text.size()) return 0;
        size = std::min(size, h->text.size() - (size_t)off);
        std::memcpy(buf, h->text.data() + off, size);
        return (int)size;
    }
}

int op_write(const char*, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
    handle* h = get(fi);
    if (!h) return -EBADF;
    switch (h->kind) {
    case node::chr:
        return chr_rw(h, true, const_cast<char*>(buf), size, off);
    case node::blk: {
        write_scope w(h);
        return (int)block_io(h, WRITE, const_cast<char*>(buf), size, off);
    }
    default:
        return -EBADF;
    }
}

// A write returns once its own buffers completed; fsync waits for the writes
// of this handle that other request threads still have in flight.
int op_fsync(const char*, int, fuse_file_info* fi) {
    handle* h = get(fi);
    if (!h) return -EBADF;
    if (h->kind != node::blk) return -EINVAL;
    {
        std::unique_lock<std::mutex> g(h->io_mutex);
        h->io_cv.wait(g, [&] { return h->writes_in_flight == 0; });
    }
    in_module in;
    return in ? fsync_dev(h->dev) : -EIO;
}

// The control device's and the block devices' ioctls, for the calling
// process. Directories (with FUSE's directory flag or, for some requests,
// without it) and files of other kinds serve none.
int op_ioctl(const char*, unsigned int cmd, void* arg, fuse_file_info* fi, unsigned int flags, void* data) {
    if (flags & FUSE_IOCTL_DIR) return -ENOTTY;
    handle* h = get(fi);
    if (!h) return -ENOTTY;
    if (flags & FUSE_IOCTL_COMPAT) return -ENOSYS;
    int (*fn)(inode*, file*, unsigned int, unsigned long) = nullptr;
    if (h->kind == node::chr) {
        const file_operations* fo = kchr_fops(MAJOR(h->dev));
        if (fo) fn = fo->ioctl;
    } else if (h->kind == node::blk) {
        const block_device_operations* bo = kblk_fops(MAJOR(h->dev));
        if (bo) fn = bo->ioctl;
    }
    if (!fn) return -ENOTTY;
    // arg is the caller's own pointer, and the module works on the caller's
    // memory whatever the command says: the size a command encodes need
    // not be what the module moves (an old command number's 4 bytes for an
    // 8-byte answer). FUSE copies its buffer out to the caller after a
    // success: it gets what the module left there.
    in_module in;
    if (!in) return -EIO;
    caller c(true);
    kcaller_scope s(c.kc);
    int r = fn(&h->ino, &h->f, cmd, (unsigned long)(uintptr_t)arg);
    unsigned out = _IOC_DIR(cmd) & _IOC_READ ? _IOC_SIZE(cmd) : 0;
    if (r >= 0 && out && data && pid_from_user(c.copier.ctx, data, arg, out) != 0) return -EFAULT;
    return r;
}

fuse_operations make_ops() {
    fuse_operations o{};
    o.init = op_init;
    o.getattr = op_getattr;
    o.readdir = op_readdir;
    o.open = op_open;
    o.release = op_release;
    o.read = op_read;
    o.write = op_write;
    o.fsync = op_fsync;
    o.ioctl = op_ioctl;
    return o;
}

// ---- Life ----

// The FUSE connection number of the mount at dir, from the mount table
// (a stat would ask our own file system, which does not serve yet); 0 when
// it is not there.
// A path as the mount table writes it: blanks, tabs, line ends and
// backslashes as octal escapes.
std::string mountinfo_escaped(const std::string& path) {
    std::string out;
    for (char c : path) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\%03o", (unsigned char)c);
            out += esc;
        } else {
            out += c;
        }
    }
    return out;
}

unsigned connection_of(const std::string& path) {
    std::string dir = mountinfo_escaped(path);
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    unsigned conn = 0;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string id, parent, devno, rootf, at;
        f >> id >> parent >> devno >> rootf >> at;
        size_t colon = devno.find(':');
        if (at == dir && colon != std::string::npos) conn = (unsigned)std::strtoul(devno.c_str() + colon + 1, nullptr, 10);
    }
    return conn;
}

sigset_t stop_signals() {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGTERM);
    sigaddset(&s, SIGINT);
    sigaddset(&s, SIGHUP);
    sigaddset(&s, SIGUSR2); // our own: the loop has ended
    return s;
}

// ROOT/proc and ROOT/sys lead into the mount; anything else there is not ours.
bool make_link(const std::string& at, const char* target) {
    char buf[256];
    ssize_t n = readlink(at.c_str(), buf, sizeof buf - 1);
    if (n >= 0) {
        buf[n] = 0;
        if (std::strcmp(buf, target) == 0) return true;
    }
    struct stat st;
    if (lstat(at.c_str(), &st) == 0) {
        std::fprintf(stderr, "tavo-host: %s is in the way\n", at.c_str());
        return false;
    }
    if (symlink(target, at.c_str()) != 0) {
        std::fprintf(stderr, "tavo-host: cannot link %s: %s\n", at.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

} // namespace

int tavo_host_main(int argc, char** argv, const tavo_host_module& module) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: tavo-host ROOT [param=value ...]\n");
        return 2;
    }
    g_module = &module;
    // Each request thread would otherwise get a malloc arena of its own, and
    // once the first request thread has ended, the library's 1 MiB receive
    // buffers of the later ones come from those arenas too, which keep what
    // is freed: the resident size grows with the threads that come and go.
    // A few shared arenas, and a fixed mapping threshold below the receive
    // buffer's size (so that each is mapped and unmapped with its thread),
    // keep it bounded.
    mallopt(M_ARENA_MAX, kMallocArenas);
    mallopt(M_MMAP_THRESHOLD, kMallocMapFrom);
    char* real = realpath(argv[1], nullptr);
    if (!real) {
        std::fprintf(stderr, "tavo-host: %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    std::string root = real;
    free(real);
    for (int i = 2; i < argc; i++) {
        int r = kernel_param_parse(argv[i]);
        if (r != 0) {
            std::fprintf(stderr, "tavo-host: %s: %s\n", argv[i],
                         r == -1 ? "unknown parameter" : "invalid parameter value");
            return 2;
        }
    }
    // One host per root, for its whole life: a second one leaves the mount alone.
    std::string lock = root + "/.host.lock";
    int lock_fd = open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock_fd < 0) {
        std::fprintf(stderr, "tavo-host: %s: %s\n", lock.c_str(), std::strerror(errno));
        return 1;
    }
    if (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        std::fprintf(stderr, "tavo-host: another host serves %s\n", root.c_str());
        close(lock_fd);
        return 3;
    }
    // The lock file names the host's pid, for whoever stops it.
    char pid_line[32];
    int pid_len = std::snprintf(pid_line, sizeof pid_line, "%d\n", (int)getpid());
    if (ftruncate(lock_fd, 0) != 0 || pwrite(lock_fd, pid_line, (size_t)pid_len, 0) != pid_len)
        std::fprintf(stderr, "tavo-host: %s: %s\n", lock.c_str(), std::strerror(errno));
    std::string mnt = root + "/.host";
    struct stat st;
    if (stat(mnt.c_str(), &st) != 0 && errno == ENOTCONN) host_detach(mnt.c_str()); // a dead host's mount
    if (mkdir(mnt.c_str(), 0755) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "tavo-host: %s: %s\n", mnt.c_str(), std::strerror(errno));
        return 1;
    }
    if (!make_link(root + "/proc", ".host/proc") || !make_link(root + "/sys", ".host/sys")) return 1;

    // Every thread from here on, the module's included, leaves the stop signals to us.
    sigset_t sigs = stop_signals();
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

    kblk_set_hook(disk_hook, nullptr);
    std::thread events(event_thread);
    auto stop_events = [&] {
        kblk_set_hook(nullptr, nullptr);
        {
            std::lock_guard<std::mutex> g(g_ev_mutex);
            g_ev_stop = true;
            g_ev_cv.notify_all();
        }
        events.join();
    };

    kcaller_default_cap(1);
    int err = module.start();
    if (err) {
        std::fprintf(stderr, "tavo-host: module start failed (%d)\n", err);
        stop_events();
        return 1;
    }

    fuse_operations ops = make_ops();
    const char* fargv[] = {"tavo-host", "-o", "allow_other,default_permissions,fsname=tavo,subtype=tavo"};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(fargv));
    g_fuse = fuse_new(&args, &ops, sizeof ops, nullptr);
    fuse_opt_free_args(&args); // fuse_new may have extended them
    if (!g_fuse || fuse_mount(g_fuse, mnt.c_str()) != 0) {
        std::fprintf(stderr, "tavo-host: cannot mount %s\n", mnt.c_str());
        if (g_fuse) fuse_destroy(g_fuse);
        g_fuse = nullptr;
        stop_events();
        module.stop();
        return 1;
    }
    unsigned conn = connection_of(mnt);
    host_on_panic_detach(mnt.c_str());

    // Files the module still had open at the stop, released by us.
    std::set<handle*> left;
    auto take_handles = [&] {
        std::lock_guard<std::mutex> g(g_handles_mutex);
        for (auto& [fh, h] : g_handles) left.insert(h);
        g_handles.clear();
    };
    std::mutex loop_mutex;
    std::condition_variable loop_cv;
    bool loop_done = false;  // under loop_mutex
    bool module_stopped = false; // written by sig before it ends
    std::thread sig([&] {
        for (;;) {
            int s = 0;
            sigwait(&sigs, &s);
            {
                std::lock_guard<std::mutex> g(loop_mutex);
                if (loop_done) return;
            }
            if (s == SIGUSR2) continue;
            // Cut the connection first: requests in flight fail at once, so
            // the loop ends even while a caller waits on us.
            if (conn) host_abort_connection(conn);
            fuse_exit(g_fuse);
            std::unique_lock<std::mutex> g(loop_mutex);
            if (loop_cv.wait_for(g, std::chrono::seconds(3), [&] { return loop_done; })) return;
            g.unlock();
            // Request threads still wait for buffers the module holds (a
            // cluster that is gone): its stop fails them. Nothing enters it
            // any more from the request threads.
            std::fprintf(stderr, "tavo-host: requests still wait for the module: stopping it under them\n");
            g_gate.close(2000);
            take_handles();
            for (handle* h : left) module_release(h);
            module.stop();
            module_stopped = true;
            return;
        }
    });

    // As many request threads as requests may be in flight: each waits for
    // its own buffers (the library's default is 10).
    fuse_loop_config* cfg = fuse_loop_cfg_create();
    fuse_loop_cfg_set_clone_fd(cfg, 0);
    fuse_loop_cfg_set_idle_threads(cfg, 10);
    fuse_loop_cfg_set_max_threads(cfg, kMaxRequests);
    fuse_loop_mt(g_fuse, cfg);
    fuse_loop_cfg_destroy(cfg);
    if (conn) host_abort_connection(conn);
    {
        std::lock_guard<std::mutex> g(loop_mutex);
        loop_done = true;
        loop_cv.notify_all();
    }
    pthread_kill(sig.native_handle(), SIGUSR2);
    sig.join();
    // The event thread writes its invalidations to the FUSE device, which
    // the unmount closes: it ends first. The connection is cut, so a later
    // disk event would have nothing to invalidate.
    stop_events();

    // After an abort libfuse takes the mount for gone: detach it ourselves.
    fuse_unmount(g_fuse);
    host_detach(mnt.c_str());
    // The files still open never get their release from FUSE now (after a
    // forced stop, those opened meanwhile are only freed).
    take_handles();
    if (!module_stopped)
        for (handle* h : left) module_release(h);
    for (handle* h : left) delete h;
    if (!module_stopped) module.stop();
    fuse_destroy(g_fuse);
    g_fuse = nullptr;
    unlink((root + "/proc").c_str());
    unlink((root + "/sys").c_str());
    std::fprintf(stderr, "tavo-host: stopped (%zu open files released)\n", left.size());
    return 0;
}
