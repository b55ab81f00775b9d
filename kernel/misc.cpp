// Random bytes, the host name and module parameters.
#include <unistd.h>

#include <cstdio>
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
std::mt19937_64& rng() {
    static std::mt19937_64 r{std::random_device{}()};
    return r;
}
kernel_param* g_params;
} // namespace

void get_random_bytes(void* buf, int nbytes) {
    std::lock_guard<std::mutex> g(rand_mutex());
    unsigned char* p = static_cast<unsigned char*>(buf);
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
    if (gethostname(u.nodename, sizeof u.nodename - 1) != 0) std::snprintf(u.nodename, sizeof u.nodename, "localhost");
    u.nodename[sizeof u.nodename - 1] = 0;
    std::snprintf(u.domainname, sizeof u.domainname, "(none)");
    return u;
}();

void kernel_set_hostname(const char* name) {
    std::snprintf(system_utsname.nodename, sizeof system_utsname.nodename, "%s", name);
}

void kernel_param_register(struct kernel_param* p) {
    p->next = g_params;
    g_params = p;
}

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
