// Character device registration, the caller of each call and the copies
// to and from its memory.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "kernel/fs.h"
#include "kernel/khost.h"
#include "kernel/major_table.h"
#include "kernel/uaccess.h"

namespace {

// Never destroyed: registrations may be looked up while the process exits.
major_table<file_operations, MAX_CHRDEV>& chrdevs() {
    static auto& t = *new major_table<file_operations, MAX_CHRDEV>;
    return t;
}

// Set by kcaller_scope for the current thread; null outside any scope.
thread_local const kcaller* tls_caller;
std::atomic<int> g_default_cap{1};
std::mutex& fault_mutex() {
    static std::mutex& m = *new std::mutex;
    return m;
}
// Guarded by fault_mutex; equal bounds mean that no range is set.
uintptr_t g_fault_lo, g_fault_hi; // [lo, hi)

// Bytes of [addr, addr+n) before the first faulting one.
unsigned long accessible_prefix(const void* addr, unsigned long n) {
    uintptr_t a = (uintptr_t)addr;
    if (n == 0) return 0;
    if (a + n < a || a < 4096) return 0; // wraps, or the unmapped low page
    std::lock_guard<std::mutex> g(fault_mutex());
    // With a range starting at 0x5000, 0x20 bytes at 0x4ff0 give a prefix of 0x10. An address
    // inside the range gives 0, and one range at most is in force.
    if (g_fault_hi > g_fault_lo && a < g_fault_hi && a + n > g_fault_lo) return a >= g_fault_lo ? 0 : g_fault_lo - a;
    return n;
}

// Null means the caller's memory is in this process and is accessed directly.
const kuser_copier* copier() {
    const kcaller* c = tls_caller;
    return c && c->copier ? c->copier : nullptr;
}

} // namespace

int register_chrdev(unsigned int major, const char* name, struct file_operations* fops) {
    return chrdevs().add(major, name, fops);
}
int unregister_chrdev(unsigned int major, const char* name) { return chrdevs().remove(major, name); }
int kchr_find(const char* name) { return chrdevs().find(name); }
const struct file_operations* kchr_fops(unsigned major) { return chrdevs().get(major); }

// Keeps the address of c, not a copy, so c must outlive the scope. Saving the previous caller lets
// scopes nest, provided they end in reverse order on the thread that opened them.
kcaller_scope::kcaller_scope(const kcaller& c) : prev_(tls_caller) { tls_caller = &c; }
kcaller_scope::~kcaller_scope() { tls_caller = prev_; }
const kcaller* kcaller_current() { return tls_caller; }
void kcaller_default_cap(int cap_sys_admin) { g_default_cap.store(cap_sys_admin); }
bool kuser_in_process() { return copier() == nullptr; }

// Replaces any earlier range; a length of 0 removes it.
void kuser_fault_range(const void* addr, size_t len) {
    std::lock_guard<std::mutex> g(fault_mutex());
    g_fault_lo = (uintptr_t)addr;
    g_fault_hi = len ? g_fault_lo + len : g_fault_lo;
}

// No capability but CAP_SYS_ADMIN is ever granted. The current scope's flag wins over the
// process-wide default, which counts only when the thread has no caller.
int capable(int cap) {
    if (cap != CAP_SYS_ADMIN) return 0;
    const kcaller* c = tls_caller;
    return c ? (c->cap_sys_admin != 0) : (g_default_cap.load() != 0);
}

// Returns the number of bytes not copied, so 0 is full success.
unsigned long copy_from_user(void* to, const void* from, unsigned long n) {
    unsigned long left;
    if (const kuser_copier* cp = copier()) {
        left = cp->from_user(cp->ctx, to, from, n);
        // A copier's count above n would make n - left wrap in the memset below.
        if (left > n) left = n;
    } else {
        unsigned long ok = accessible_prefix(from, n);
        if (ok) std::memmove(to, from, ok);
        left = n - ok;
    }
    // Clears the part that did not arrive, so the destination holds no stale bytes: with n = 32
    // and left = 16, bytes 16 to 31 become zero.
    if (left) std::memset((char*)to + (n - left), 0, left);
    return left;
}

// Also returns the bytes left over, but clears nothing, since the remainder of the destination is
// what could not be reached.
unsigned long copy_to_user(void* to, const void* from, unsigned long n) {
    if (const kuser_copier* cp = copier()) {
        unsigned long left = cp->to_user(cp->ctx, to, from, n);
        return left > n ? n : left;
    }
    unsigned long ok = accessible_prefix(to, n);
    if (ok) std::memmove(to, from, ok);
    return n - ok;
}

int access_ok(int type, const void* addr, unsigned long size) {
    // A copier without an access callback accepts every range here; a bad address then shows only
    // in the result of the copy.
    if (const kuser_copier* cp = copier()) return cp->access ? cp->access(cp->ctx, type, addr, size) != 0 : 1;
    return size == 0 || accessible_prefix(addr, size) == size;
}

// Reverses the sense of access_ok: 0 means accessible.
int verify_area(int type, const void* addr, unsigned long size) { return access_ok(type, addr, size) ? 0 : -EFAULT; }
