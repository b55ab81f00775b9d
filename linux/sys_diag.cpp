/*
 * Carries failed assertions, panics and coded errors to the kernel log, and builds allocated
 * texts. The boolean and 64-bit comparisons end in sys_do_panic, which runs the registered hook
 * and parks the calling thread, while a plain failed assertion faults and then calls the kernel's
 * own panic. The log formatters work in stack buffers, so the allocator can report a shortage
 * without allocating.
 */
#include "linux/sys_diag.h"

#include <atomic>
#include <cstring>

#include "kernel/printk.h"
#include "linux/kal_thread.h"
#include "linux/sys_mem.h"

const struct ovix_event ovix_events[] = {
    {OVIX_EV_NO_IO_THREAD, OVIX_MSG_NO_IO_THREAD},
    {OVIX_EV_DEVICE_STATUS, OVIX_MSG_DEVICE_STATUS},
    {OVIX_EV_NO_MCAST_CHANNEL, OVIX_MSG_NO_MCAST_CHANNEL},
    {OVIX_EV_LOCK_MODE_INVALID, OVIX_MSG_LOCK_MODE_INVALID},
    {OVIX_EV_VOLUME_DELETED, OVIX_MSG_VOLUME_DELETED},
    {OVIX_EV_NO_MGMT_CHANNEL, OVIX_MSG_NO_MGMT_CHANNEL},
    {OVIX_EV_LOST_MANAGER, OVIX_MSG_LOST_MANAGER},
    {OVIX_EV_NO_SYNC_CALLS, OVIX_MSG_NO_SYNC_CALLS},
    {OVIX_EV_ACQUIRED_MANAGER, OVIX_MSG_ACQUIRED_MANAGER},
};
const int ovix_nevents = (int)(sizeof ovix_events / sizeof ovix_events[0]);

static std::atomic<sys_panic_hook> panic_hook{nullptr};

// The release store pairs with the acquire load in sys_do_panic: a thread that sees the hook also
// sees what was written before it was registered.
void sys_panic_register(sys_panic_hook hook) { panic_hook.store(hook, std::memory_order_release); }

void sys_assert_fail(const char* expr, const char* file, int line, const char* function) {
    printk("Assertion failed '%s' file=%s line=%d function=%s", expr, file, line, function);
    kernel_oops(file, line); // the forced fault: the kernel's report with the stack
    // Reached if the fault returns, since this function must not. The registered hook is not run
    // on this path.
    panic("assertion failed");
}

void sys_assert_eq_uint64_fail(const char* expr_a, const char* expr_b, uint64_t value_a, uint64_t value_b,
                               const char* file, int line, const char* function) {
    printk("Assertion failed '%s'(0x%llx)==(0x%llx)'%s' (file=%s line=%d function=%s\n", expr_a,
           (unsigned long long)value_a, (unsigned long long)value_b, expr_b, file, line, function);
    sys_do_panic("assertion failed");
}

// The boolean text of the string helpers, kept here so the platform layer
// needs nothing above it.
static const char* bool_text(bool_t b) { return b ? "T" : "f"; }

void sys_assert_eq_bool_fail(const char* expr_a, const char* expr_b, bool_t value_a, bool_t value_b,
                             const char* file, int line, const char* function) {
    sys_eprintf("%s:%d: Assertion failed '%s'(%s)==(%s)'%s' (file=%s line=%d function=%s\n", file, line, expr_a,
                bool_text(value_a), bool_text(value_b), expr_b, file, line, function);
    sys_do_abort();
}

void sys_do_panic(const char* fmt, ...) {
    char buf[MAX_STRING];
    va_list ap;
    va_start(ap, fmt);
    kvsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    printk("SYS_PANIC:%s", buf);
    printk("Dumping Stack:\n");
    dump_stack();
    sys_panic_hook hook = panic_hook.load(std::memory_order_acquire);
    if (hook) hook();
    // Parking keeps the noreturn promise: only this thread stops here, and locks it holds stay
    // held.
    kal_thread_park();
}

void sys_do_abort(void) { sys_do_panic("DBD:sys:do_abort"); }

void sys_eprintf(const char* fmt, ...) {
    char buf[MAX_STRING];
    va_list ap;
    va_start(ap, fmt);
    kvsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    printk("<3>%s", buf);
}

// The caller owns the result and frees it with sys_free. It comes from sys_alloc, so the call may
// sleep when memory is short but does not answer null.
char* sys_sprintf(const char* fmt, ...) {
    sys_assert(strlen(fmt) < MAX_FMT);
    char buf[MAX_STRING];
    va_list ap;
    va_start(ap, fmt);
    int n = kvsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // Texts that carry peer data may be long: cut them instead of failing.
    size_t len = n < 0 ? 0 : ((size_t)n < MAX_STRING ? (size_t)n : MAX_STRING - 1);
    // Ends the text even if formatting failed: a result of -1 gives length 0 and an empty text, 5
    // gives 5, and 1500 gives 1023.
    buf[len] = 0;
    char* s = (char*)sys_alloc(len + 1);
    memcpy(s, buf, len + 1);
    return s;
}

void ovix_logError(int32_t code, const char* fmt, ...) {
    char buf[MAX_STRING];
    va_list ap;
    va_start(ap, fmt);
    kvsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // The code is printed in decimal, so 0x1010003 appears as e-16842755.
    printk("<3>tavo(e-%i):%s\n", (int)code, buf);
}
