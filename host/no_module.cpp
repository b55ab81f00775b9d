// The module is not linked in yet: start fails, so the host says so and exits.
#include <cerrno>
#include <cstdio>

#include "host/host.h"

namespace {
int start() {
    std::fprintf(stderr, "tavo-host: the module is not linked into this build\n");
    return -ENOSYS;
}
void stop() {}
} // namespace

const tavo_host_module tavo_host_linked_module = {"tavo", start, stop};
