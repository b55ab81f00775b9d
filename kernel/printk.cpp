/*
 * Formats log messages and keeps them in one in-memory text buffer that can be read, searched and
 * cleared. A message is formatted by kvsnprintf, appended under the ring's mutex and, if echo is
 * switched on, also written to stderr. Panic and the aborting form of parking log first, then
 * flush the end of the buffer to stderr before the process dies. The mutex is not recursive, so
 * code that holds it must not log.
 */
#include "kernel/printk.h"

#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <atomic>
#include <string>

#include "kernel/sched.h"

#include "kernel/internal.h"
#include "kernel/ktest.h"

namespace {

const size_t RING_MAX = 4u << 20;

// Never destroyed: the stand-in's threads may log while the process exits.
std::mutex& ring_mutex() {
    static std::mutex& m = *new std::mutex;
    return m;
}
// Callers must hold ring_mutex for as long as they use the reference.
std::string& ring() {
    static std::string* r = new std::string();
    return *r;
}
bool echo_on() {
    // Evaluated once, on first use, so later changes to the environment have no effect. Unset,
    // empty and "0" mean off.
    static const bool on = [] {
        const char* v = std::getenv("TAVO_KLOG");
        return v && *v && std::strcmp(v, "0") != 0;
    }();
    return on;
}

void ring_append(const char* s, size_t n) {
    std::lock_guard<std::mutex> g(ring_mutex());
    std::string& r = ring();
    r.append(s, n);
    if (r.size() > RING_MAX) {
        // Past 4 MiB, about the last 2 MiB are kept, so the costly erase does not happen on every
        // append. The cut falls just after a newline to keep the first line whole, or mid-line if
        // there is no newline in that half.
        size_t cut = r.find('\n', r.size() - RING_MAX / 2);
        r.erase(0, cut == std::string::npos ? r.size() - RING_MAX / 2 : cut + 1);
    }
}

} // namespace

int vprintk(const char* fmt, va_list ap) {
    char buf[1024]; // the kernel formats each printk into a buffer of this size
    int n = kvsnprintf(buf, sizeof buf, fmt, ap);
    if (n < 0) return n;
    // kvsnprintf returns the untruncated length: a 2000-character message is stored as 1023 bytes,
    // and 1023 is returned.
    size_t len = (size_t)n < sizeof buf ? (size_t)n : sizeof buf - 1;
    ring_append(buf, len);
    if (echo_on()) {
        std::fwrite(buf, 1, len, stderr);
        std::fflush(stderr);
    }
    return (int)len;
}

int printk(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vprintk(fmt, ap);
    va_end(ap);
    return n;
}

void dump_stack(void) {
    void* frames[32];
    int n = backtrace(frames, 32);
    printk("Call Trace:");
    // Frame 0 is dump_stack itself. The pieces are separate printk calls, so another thread's
    // message can land between them.
    for (int i = 1; i < n; i++) printk(" [<%p>]", frames[i]);
    printk("\n");
}

void klog_flush_console() {
    if (echo_on()) return; // already on the console
    std::lock_guard<std::mutex> g(ring_mutex());
    const std::string& r = ring();
    // Only the last 8192 bytes are shown: with 10000 in the ring, output starts at offset 1808,
    // possibly mid-line.
    size_t from = r.size() > 8192 ? r.size() - 8192 : 0;
    std::fwrite(r.data() + from, 1, r.size() - from, stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

void panic(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    kvsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // The finished text is passed as an argument, so percent signs in it are not interpreted
    // again.
    printk("Kernel panic: %s\n", buf);
    klog_flush_console();
    std::abort();
}

// Only reports: control returns to the caller, unlike panic.
void kernel_oops(const char* file, int line) {
    printk("kernel BUG at %s:%d!\n", file, line);
    dump_stack();
}

namespace {
std::atomic<bool> g_park_aborts{false};
}

void kpark_aborts(bool on) { g_park_aborts.store(on); }

void kernel_park_current(void) {
    if (g_park_aborts.load()) {
        printk("<0>task parked\n");
        klog_flush_console();
        std::abort();
    }
    // A wake-up makes schedule return, so the state is set again and the task sleeps once more;
    // the function must never return.
    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        schedule();
    }
}

// Builds the whole output first, then copies what fits. The result is the full length even when
// cut, so a size of 0 measures without touching buf.
int kvsnprintf(char* buf, size_t size, const char* fmt, va_list ap) {
    std::string out;
    char piece[512];
    for (const char* f = fmt; *f;) {
        if (*f != '%') {
            out.push_back(*f++);
            continue;
        }
        const char* start = f++;
        if (*f == '%') {
            out.push_back('%');
            f++;
            continue;
        }
        std::string spec("%");
        while (*f && std::strchr("-+ #0", *f)) spec.push_back(*f++);
        if (*f == '*') {
            // A negative width turns into the minus flag: "%*d" with -5 becomes "%-5d", which
            // aligns left as in C.
            spec += std::to_string(va_arg(ap, int));
            f++;
        } else {
            while (*f >= '0' && *f <= '9') spec.push_back(*f++);
        }
        if (*f == '.') {
            spec.push_back(*f++);
            if (*f == '*') {
                spec += std::to_string(va_arg(ap, int));
                f++;
            } else {
                while (*f >= '0' && *f <= '9') spec.push_back(*f++);
            }
        }
        std::string len;
        while (*f && std::strchr("hlLqjzt", *f)) len.push_back(*f++);
        char conv = *f ? *f++ : 0;
        int n = 0;
        switch (conv) {
        case 'd': case 'i': case 'u': case 'x': case 'X': case 'o': case 'c': {
            // Each argument must be fetched with the width it was passed in, or the later ones are
            // misread. Types shorter than int arrive as int by promotion, so h and hh need no
            // case.
            std::string s = spec + len + conv;
            if (len == "ll" || len == "q" || len == "L" || len == "j")
                n = std::snprintf(piece, sizeof piece, s.c_str(), va_arg(ap, long long));
            else if (len == "l" || len == "z" || len == "t")
                n = std::snprintf(piece, sizeof piece, s.c_str(), va_arg(ap, long));
            else
                n = std::snprintf(piece, sizeof piece, s.c_str(), va_arg(ap, int));
            break;
        }
        case 's': {
            const char* a = va_arg(ap, const char*);
            std::string s = spec + 's';
            // Measured first because a string may be longer than piece. Width and precision apply
            // to the null text too: "%.3s" gives "<NU".
            int need = std::snprintf(nullptr, 0, s.c_str(), a ? a : "<NULL>");
            std::string tmp((size_t)need + 1, 0);
            std::snprintf(&tmp[0], tmp.size(), s.c_str(), a ? a : "<NULL>");
            out.append(tmp.data(), (size_t)need);
            continue;
        }
        case 'p':
            // Flags and width from the format are ignored: with 8-byte pointers 0x1234 prints as
            // 0000000000001234.
            n = std::snprintf(piece, sizeof piece, "%0*lx", (int)(2 * sizeof(void*)),
                              (unsigned long)va_arg(ap, void*));
            break;
        default: // unknown conversion: copy it as it stands
            // No argument is consumed here. A format ending inside a conversion also comes this
            // way, with conv 0.
            out.append(start, (size_t)(f - start));
            continue;
        }
        // snprintf returns the length it wanted, which a large width can push past the 511
        // characters piece holds.
        if (n > 0) out.append(piece, (size_t)n < sizeof piece ? (size_t)n : sizeof piece - 1);
    }
    if (size > 0) {
        size_t k = out.size() < size - 1 ? out.size() : size - 1;
        std::memcpy(buf, out.data(), k);
        buf[k] = 0;
    }
    return (int)out.size();
}

int ksnprintf(char* buf, size_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = kvsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

// Copies from the oldest text on. A result of n or more means the copy was cut, and n of 0 just
// asks for the size.
size_t klog_read(char* buf, size_t n) {
    std::lock_guard<std::mutex> g(ring_mutex());
    const std::string& r = ring();
    if (n > 0) {
        size_t k = r.size() < n - 1 ? r.size() : n - 1;
        std::memcpy(buf, r.data(), k);
        buf[k] = 0;
    }
    return r.size();
}

void klog_clear(void) {
    std::lock_guard<std::mutex> g(ring_mutex());
    ring().clear();
}

// Returns a copy made under the lock, so the caller can search it while other threads go on
// logging.
std::string klog_text() {
    std::lock_guard<std::mutex> g(ring_mutex());
    return ring();
}

void klog_clear_all() { klog_clear(); }

bool klog_contains(const std::string& s) { return klog_text().find(s) != std::string::npos; }
