// Random bytes, the host name and module parameters.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>

#include "kernel/ktest.h"
#include "kernel/module.h"
#include "kernel/random.h"
#include "kernel/utsname.h"

namespace {
// Never destroyed: the stand-in's threads may draw while the process exits.
std::mutex& rand_mutex() {
    static std::mutex& m = *new std::mutex;
    return m;
}
// Seeded on first use. The engine has no lock of its own, so callers hold rand_mutex.
std::mt19937_64& rng() {
    static std::mt19937_64 r{std::random_device{}()};
    return r;
}
// Null before any static initializer runs, so MODULE_PARM_INT can register from other files in
// whatever order they are initialized.
kernel_param* g_params;
const char* g_description = "";
std::atomic<int> g_use_count{0};
} // namespace

void get_random_bytes(void* buf, int nbytes) {
    std::lock_guard<std::mutex> g(rand_mutex());
    unsigned char* p = static_cast<unsigned char*>(buf);
    // One draw for each byte, of which the top 8 bits are kept. After krandom_seed, two calls for
    // 4 bytes therefore give the same bytes as one call for 8.
    for (int i = 0; i < nbytes; i++) p[i] = (unsigned char)(rng()() >> 56);
}

void krandom_seed(uint64_t seed) {
    std::lock_guard<std::mutex> g(rand_mutex());
    rng().seed(seed);
}

struct new_utsname system_utsname = [] {
    new_utsname u{};
    std::snprintf(u.sysname, sizeof u.sysname, "Linux");
    std::snprintf(u.release, sizeof u.release, "2.4.32");
    std::snprintf(u.machine, sizeof u.machine, "i686");
    // gethostname may leave a cut-off name without a terminator, so the last byte is kept out of
    // its reach and set to 0 below.
    if (gethostname(u.nodename, sizeof u.nodename - 1) != 0) std::snprintf(u.nodename, sizeof u.nodename, "localhost");
    u.nodename[sizeof u.nodename - 1] = 0;
    std::snprintf(u.domainname, sizeof u.domainname, "(none)");
    return u;
}();

void kernel_set_hostname(const char* name) {
    std::snprintf(system_utsname.nodename, sizeof system_utsname.nodename, "%s", name);
}

// Links the caller's struct itself into the list, so it must stay alive. The variable must already
// hold its default, as that is what is saved in def.
void kernel_param_register(struct kernel_param* p) {
    p->def = *p->value;
    p->next = g_params;
    g_params = p;
}

// Searches from the latest registration, so of two parameters with one name the later is found.
const struct kernel_param* kernel_param_find(const char* name) {
    for (kernel_param* p = g_params; p; p = p->next)
        if (std::strcmp(p->name, name) == 0) return p;
    return nullptr;
}

int kernel_param_set(const char* name, int value) {
    const kernel_param* p = kernel_param_find(name);
    if (!p) return -1;
    *p->value = value;
    return 0;
}

int kernel_param_parse(const char* arg) {
    const char* eq = std::strchr(arg, '=');
    if (!eq) return -2;
    char name[64];
    size_t n = (size_t)(eq - arg);
    // A name of 64 or more characters would leave no room for the terminator and is answered as
    // unknown.
    if (n >= sizeof name) return -1;
    std::memcpy(name, arg, n);
    name[n] = 0;
    if (!kernel_param_find(name)) return -1;
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(eq + 1, &end, 0);
    // Base 0 takes "0x10" as 16 and "010" as 8. An empty value leaves end at its start, "12k"
    // leaves it on the k, and a value beyond long long sets errno: all give -2. An unknown name
    // has already given -1, whatever its value.
    if (end == eq + 1 || *end || errno || v < INT_MIN || v > INT_MAX) return -2;
    return kernel_param_set(name, (int)v);
}

void kernel_param_reset_all(void) {
    for (kernel_param* p = g_params; p; p = p->next) *p->value = p->def;
}

void kmodule_set_description(const char* text) { g_description = text; }
const char* kmodule_description(void) { return g_description; }

// Atomic, so threads may take and drop uses without a lock.
void kmodule_use_inc(void) { g_use_count.fetch_add(1); }
void kmodule_use_dec(void) { g_use_count.fetch_sub(1); }
int kmodule_use_count(void) { return g_use_count.load(); }
