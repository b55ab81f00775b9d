#include "host/detach.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>

namespace {
bool write_abort(unsigned conn) {
    char p[96];
    std::snprintf(p, sizeof p, "/sys/fs/fuse/connections/%u/abort", conn);
    int fd = open(p, O_WRONLY);
    if (fd < 0) return false;
    bool ok = write(fd, "1", 1) == 1;
    close(fd);
    return ok;
}
} // namespace

void host_detach(const char* path) { umount2(path, MNT_DETACH); }

void host_abort_connection(unsigned conn) {
    if (write_abort(conn)) return;
    mount("fusectl", "/sys/fs/fuse/connections", "fusectl", 0, nullptr);
    write_abort(conn);
}
