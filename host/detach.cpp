/*
 * Detaches mounts lazily, on request or from a SIGABRT handler, and aborts FUSE connections by
 * writing to their control files.
 */
#include "host/detach.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

namespace {
char g_panic_path[4096];

// Async-signal-safe calls only.
void on_abort(int sig) {
    static const char msg[] = "tavo-host: the module panicked; exiting without stopping it\n";
    ssize_t n = write(2, msg, sizeof msg - 1);
    (void)n;
    if (g_panic_path[0]) umount2(g_panic_path, MNT_DETACH);
    // SIGABRT is blocked while its handler runs, so the raise stays pending and the default action
    // ends the process once the handler returns.
    signal(sig, SIG_DFL);
    raise(sig);
}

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

void host_on_panic_detach(const char* path) {
    // The last byte of the zeroed global is never written, so a path cut at 4095 bytes still ends
    // in a null.
    std::strncpy(g_panic_path, path, sizeof g_panic_path - 1);
    struct sigaction sa {};
    sa.sa_handler = on_abort;
    sigaction(SIGABRT, &sa, nullptr);
}
