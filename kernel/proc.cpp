// /proc entries and the kernel's read of them through read_proc.
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/iobuf.h"
#include "kernel/khost.h"
#include "kernel/proc_fs.h"

// Static, unlike the entries made later, so it must never reach free_tree; removal only searches
// below a parent.
struct proc_dir_entry proc_root = {"", S_IFDIR | 0555, nullptr, nullptr, nullptr, nullptr, nullptr};

namespace {

// Guards the tree and every read: a routine never runs while its entry is removed.
std::mutex& proc_mutex() {
    // Not recursive, and held while a read_proc routine runs, so such a routine must not create,
    // remove or read entries.
    static std::mutex& m = *new std::mutex;
    return m;
}

constexpr int kProcBlockSize = (int)PAGE_SIZE - 1024; // the most one routine call may give

// Taking a length lets a path component be matched in place; comparing lengths first keeps "net"
// from matching "network".
proc_dir_entry* find_child(proc_dir_entry* dir, const char* name, size_t len) {
    for (proc_dir_entry* e = dir->subdir; e; e = e->next)
        if (std::strlen(e->name) == len && std::memcmp(e->name, name, len) == 0) return e;
    return nullptr;
}

// Empty components are skipped, so "/a//b/" finds the same entry as "a/b", and "" gives the root.
// The caller holds proc_mutex.
proc_dir_entry* lookup(const char* path) {
    proc_dir_entry* e = &proc_root;
    while (*path) {
        const char* slash = std::strchr(path, '/');
        size_t len = slash ? (size_t)(slash - path) : std::strlen(path);
        if (len) {
            e = find_child(e, path, len);
            if (!e) return nullptr;
        }
        path += len + (slash ? 1 : 0);
    }
    return e;
}

void free_tree(proc_dir_entry* e) {
    while (proc_dir_entry* c = e->subdir) {
        // Unlinked before it is freed, so the loop never reads a freed child. The entry's data
        // pointer is left alone.
        e->subdir = c->next;
        free_tree(c);
    }
    delete[] e->name;
    delete e;
}

proc_dir_entry* make(const char* name, unsigned short mode, proc_dir_entry* parent) {
    if (!name || !*name || std::strchr(name, '/')) return nullptr;
    if (!parent) parent = &proc_root;
    std::lock_guard<std::mutex> g(proc_mutex());
    // Checked under the same lock as the insertion, so two threads cannot both add the same name.
    if (find_child(parent, name, std::strlen(name))) return nullptr;
    size_t n = std::strlen(name) + 1;
    // The entry owns its copy of the name, which free_tree releases; the caller's string need not
    // outlive the call.
    char* copy = new char[n];
    std::memcpy(copy, name, n);
    auto* e = new proc_dir_entry{copy, mode, nullptr, nullptr, parent, nullptr, parent->subdir};
    parent->subdir = e;
    return e;
}

} // namespace

struct proc_dir_entry* create_proc_entry(const char* name, unsigned short mode, struct proc_dir_entry* parent) {
    // A mode of plain permission bits, such as 0444, becomes a regular file.
    if (!(mode & (S_IFDIR | S_IFREG))) mode |= S_IFREG;
    return make(name, mode, parent);
}

struct proc_dir_entry* proc_mkdir(const char* name, struct proc_dir_entry* parent) {
    return make(name, S_IFDIR | 0555, parent);
}

void remove_proc_entry(const char* name, struct proc_dir_entry* parent) {
    if (!name) return;
    if (!parent) parent = &proc_root;
    std::lock_guard<std::mutex> g(proc_mutex());
    // Walking the links rather than the entries lets the first child be unlinked like any other.
    for (proc_dir_entry** pp = &parent->subdir; *pp; pp = &(*pp)->next) {
        if (std::strcmp((*pp)->name, name) == 0) {
            proc_dir_entry* e = *pp;
            *pp = e->next;
            // Everything below the entry goes too, so pointers to it or its descendants are
            // invalid afterwards.
            free_tree(e);
            return;
        }
    }
}

bool kproc_exists(const char* path) {
    std::lock_guard<std::mutex> g(proc_mutex());
    return lookup(path) != nullptr;
}

long kproc_read(const char* path, char* buf, size_t nbytes, long long* ppos) {
    std::lock_guard<std::mutex> g(proc_mutex());
    proc_dir_entry* e = lookup(path);
    if (!e || e == &proc_root) return -ENOENT;
    if (!e->read_proc) return -EINVAL;
    std::vector<char> page(PAGE_SIZE);
    long done = 0;
    int eof = 0;
    while (nbytes > 0 && !eof) {
        int count = nbytes < (size_t)kProcBlockSize ? (int)nbytes : kProcBlockSize;
        char* start = nullptr;
        int n = e->read_proc(page.data(), &start, (long)*ppos, count, &eof, e->data);
        if (n < 0) {
            // An error counts only if nothing was delivered yet; otherwise the bytes already
            // copied are reported.
            if (done == 0) done = n;
            break;
        }
        long advance;
        const char* from;
        if (!start) {
            // A routine that always writes from the file's start.
            if (*ppos >= n) break;
            // If the routine wrote 100 bytes and the position is 60, the 40 bytes from offset 60
            // are delivered. A position at or past the end has already left the loop.
            from = page.data() + *ppos;
            n -= (int)*ppos;
            if (n > count) n = count;
            advance = n;
        } else if (start < page.data()) {
            // A small value: the position moves by it, whatever was written.
            from = page.data();
            // The pointer itself is the number: with start 1 and 50 bytes written, 50 are copied
            // but the position moves by 1, letting a routine count in records.
            advance = (long)(uintptr_t)start;
        } else {
            from = start;
            // Bytes claimed beyond the page are cut off; a start past its end leaves room for
            // none, which ends the read.
            long room = start < page.data() + page.size() ? (long)(page.data() + page.size() - start) : 0;
            if (n > room) n = (int)room;
            advance = n;
        }
        // Without this, a routine that gives nothing and never sets eof would loop forever.
        if (n == 0) break;
        if (n > count) n = count;
        std::memcpy(buf, from, (size_t)n);
        *ppos += advance;
        nbytes -= (size_t)n;
        buf += n;
        done += n;
    }
    return done;
}

std::string kproc_read_all(const char* path, size_t chunk) {
    std::string out;
    // A zero-length read returns 0, which would look like the end of the file, so at least one
    // byte is asked for.
    std::vector<char> buf(chunk ? chunk : 1);
    long long pos = 0;
    for (;;) {
        long n = kproc_read(path, buf.data(), buf.size(), &pos);
        // An error ends the loop like the end of file, keeping what was read. The lock is dropped
        // between chunks, so the content may change from one to the next.
        if (n <= 0) break;
        out.append(buf.data(), (size_t)n);
    }
    return out;
}
