/* Makes, as whoever runs it, the calls a local user can aim at the host's
   files. Each argument is a path, or fd:N for an inherited descriptor (of a
   file the user could not open); for each call one line goes to stdout,
     ARG CALL RESULT
   RESULT being the call's result (0, a count) or -errno. Exit 0 once every
   call was made. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

static const char* label;

static long say(const char* call, long rc) {
    long v = rc < 0 ? -errno : rc;
    printf("%s %s %ld\n", label, call, v);
    fflush(stdout);
    return v;
}

/* Request numbers: none, a terminal's, the file-flag pair lsattr and chattr
   use, FS_IOC_FSGETXATTR, the block requests (BLKGETSIZE64 in both
   encodings), the control request, and one of the largest size. */
static const unsigned long requests[] = {0,          0x5401,     0x541B,     0x80086601, 0x40086602,
                                         0x801c581f, 0x1260,     0x1261,     0x80041270, 0x80041272,
                                         0x80081272, 0x125F,     10001,      0xFFFF7801};

static void on_fd(int fd) {
    static char buf[1 << 14];
    char name[32];
    for (size_t i = 0; i < sizeof requests / sizeof requests[0]; i++) {
        memset(buf, 0, sizeof buf);
        snprintf(name, sizeof name, "ioctl:%#lx", requests[i]);
        say(name, ioctl(fd, requests[i], buf));
    }
    say("ioctl-badptr", ioctl(fd, 0x80086601, (void*)8));
    say("read", read(fd, buf, 4096));
    say("pread", pread(fd, buf, 512, 4096));
    say("write", write(fd, buf, 1));
    say("lseek", lseek(fd, 0, SEEK_END));
    say("fsync", fsync(fd));
    say("fallocate", fallocate(fd, 0, 0, 4096));
    say("ftruncate", ftruncate(fd, 0));
    say("fgetxattr", fgetxattr(fd, "user.x", buf, sizeof buf));
    say("fsetxattr", fsetxattr(fd, "user.x", "1", 1, 0));
}

static void on_path(const char* path) {
    char other[4096];
    static char buf[4096];
    static const int modes[] = {O_RDWR, O_WRONLY, O_WRONLY | O_TRUNC, O_RDONLY | O_DIRECTORY, O_RDWR | O_DIRECT};
    for (size_t i = 0; i < sizeof modes / sizeof modes[0]; i++) {
        char name[32];
        snprintf(name, sizeof name, "open:%#x", modes[i]);
        int fd = open(path, modes[i]);
        say(name, fd);
        if (fd >= 0) close(fd);
    }
    say("getxattr", getxattr(path, "user.x", buf, sizeof buf));
    say("listxattr", listxattr(path, buf, sizeof buf));
    say("setxattr", setxattr(path, "user.x", "1", 1, 0));
    say("removexattr", removexattr(path, "user.x"));
    say("truncate", truncate(path, 0));
    say("chmod", chmod(path, 0777));
    snprintf(other, sizeof other, "%s/n", path);
    say("mknod-in", mknod(other, S_IFREG | 0644, 0));
    say("mknod-chr-in", mknod(other, S_IFCHR | 0644, makedev(1, 3)));
    say("mkdir-in", mkdir(other, 0755));
    snprintf(other, sizeof other, "%s.n", path);
    say("mknod-beside", mknod(other, S_IFREG | 0644, 0));
    say("rename", rename(path, other));
    say("link", link(path, other));
    say("symlink-in", symlink(path, other));
    say("unlink", unlink(path));
    int fd = open(path, O_RDONLY);
    say("open:0", fd);
    if (fd >= 0) {
        on_fd(fd);
        close(fd);
    }
}

int main(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        label = argv[i];
        if (strncmp(argv[i], "fd:", 3) == 0)
            on_fd(atoi(argv[i] + 3));
        else
            on_path(argv[i]);
    }
    return 0;
}
