// What a host program (or a test) uses to serve the module's registrations
// to real programs. Never used by module code.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "kernel/blkdev.h"
#include "kernel/fs.h"
#include "kernel/proc_fs.h"

// ---- The process a call into the module serves ----
// Each op returns the bytes not copied; access answers 1 when the range may
// be used. "User" addresses are the caller's, as it passed them.
struct kuser_copier {
    unsigned long (*from_user)(void* ctx, void* to, const void* from, unsigned long n);
    unsigned long (*to_user)(void* ctx, void* to, const void* from, unsigned long n);
    int (*access)(void* ctx, int type, const void* addr, unsigned long n);
    void* ctx;
};

struct kcaller {
    int pid;
    int cap_sys_admin; // answer of capable(CAP_SYS_ADMIN)
    const kuser_copier* copier; // null: the in-process copier
};

// Calls on this thread serve the caller until the scope ends (scopes nest).
class kcaller_scope {
public:
    explicit kcaller_scope(const kcaller& c);
    ~kcaller_scope();
    kcaller_scope(const kcaller_scope&) = delete;
    kcaller_scope& operator=(const kcaller_scope&) = delete;

private:
    const kcaller* prev_;
};
// The caller of this thread's calls, or null outside every scope.
const kcaller* kcaller_current();
// Outside every scope: the capability answer (1 at start) and the in-process copier.
void kcaller_default_cap(int cap_sys_admin);
// In-process copier: addresses below 4096 and the range given here fault
// (a copy stops at the first faulting byte). Length 0 clears it.
void kuser_fault_range(const void* addr, size_t len);
// True when the caller of this thread copies in-process (direct pointers are its memory).
bool kuser_in_process();

// ---- Character devices ----
// Major registered under the name, or -1.
int kchr_find(const char* name);
const struct file_operations* kchr_fops(unsigned major);

// ---- Block devices ----
int kblk_find(const char* name);
const struct block_device_operations* kblk_fops(unsigned major);

struct kblk_disk {
    kdev_t dev;
    uint64_t sectors; // 512-byte sectors
    int read_only;
    int hardsect;    // bytes, from hardsect_size (512 when the table is missing)
    int max_sectors; // from max_sectors (255 when missing)
};
// 0 and the facts of an announced disk, -ENODEV when there is none.
int kblk_disk_info(kdev_t dev, kblk_disk* out);

enum kblk_event_kind { KBLK_ADDED = 1, KBLK_CHANGED = 2, KBLK_REMOVED = 3, KBLK_INVALIDATED = 4 };
struct kblk_event {
    kblk_event_kind kind;
    kblk_disk disk; // the new facts (for REMOVED and INVALIDATED: the last known)
};
// Called in the driver's context (a command, or a device thread under the
// module's global lock), in order, outside the stand-in's own lock: it must
// neither block nor do I/O; queue the event for a host thread. Null clears.
// Events of one call come from one thread at a time.
typedef void (*kblk_hook_fn)(void* ctx, const kblk_event* ev);
void kblk_set_hook(kblk_hook_fn fn, void* ctx);

// ---- /proc ----
// Path below /proc, e.g. "tavo/client". True when the entry is there.
bool kproc_exists(const char* path);
// One read(2) as the kernel serves it from read_proc: up to n bytes into buf
// (host memory) from *pos, advancing *pos the way the routine asks. Returns
// bytes read (0 at end), -ENOENT for no such file, or the routine's error.
long kproc_read(const char* path, char* buf, size_t n, long long* pos);
// The whole text, read in reads of chunk bytes from position 0.
std::string kproc_read_all(const char* path, size_t chunk = 4096);
