/* Drives the control device file through ioctl, as the control program
   will, from plain C:
     ctl_prog FILE plug MINOR SECTORS   add and enable a disk
     ctl_prog FILE unplug MINOR         disable and delete it
     ctl_prog FILE checks               a good record, bad pointers, callers without the rights
   Exit 0 when every step went as expected; a line on stderr for each failure. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/host/fake_record.h"

static const char* dev_file;

static void fill(struct fake_record* r, uint32_t op) {
    memset(r, 0, sizeof *r);
    r->op = op;
    for (unsigned i = 0; i < sizeof r->payload; i++) r->payload[i] = (char)(i * 7);
}

/* The ioctl's result: 0 or -errno; -1000 - errno when the open fails. */
static int control(void* arg) {
    int fd = open(dev_file, O_RDWR);
    if (fd < 0) return -1000 - errno;
    int rc = ioctl(fd, fake_ctl_cmd, arg);
    int err = rc < 0 ? -errno : rc;
    close(fd);
    return err;
}

static int failures;
static void expect(int ok, const char* what, int got) {
    if (ok) return;
    fprintf(stderr, "ctl_prog: %s: got %d\n", what, got);
    failures++;
}

/* Runs fn in a child; its exit code. */
static int in_child(int (*fn)(void)) {
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) _exit(fn());
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -1;
    return WEXITSTATUS(st);
}

/* Without CAP_SYS_ADMIN in its effective set: refused, the record untouched. */
static int without_admin(void) {
    struct __user_cap_header_struct hdr = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[2];
    if (syscall(SYS_capget, &hdr, data) != 0) return 10;
    data[0].effective &= ~(1u << CAP_SYS_ADMIN);
    if (syscall(SYS_capset, &hdr, data) != 0) return 11;
    struct fake_record r, before;
    fill(&r, fake_op_echo);
    before = r;
    int rc = control(&r);
    if (rc != -EPERM) return 12;
    return memcmp(&r, &before, sizeof r) == 0 ? 0 : 13;
}

/* As nobody the file does not even open: the host checks the file's mode. */
static int as_nobody(void) {
    struct passwd* pw = getpwnam("nobody");
    uid_t uid = pw ? pw->pw_uid : 65534;
    gid_t gid = pw ? pw->pw_gid : 65534;
    if (setgid(gid) != 0 || setuid(uid) != 0) return 20;
    struct fake_record r;
    fill(&r, fake_op_echo);
    int rc = control(&r);
    return rc == -1000 - EACCES || rc == -1000 - EPERM ? 0 : 21;
}

static int checks(void) {
    struct fake_record r;
    fill(&r, fake_op_echo);
    int rc = control(&r);
    expect(rc == 0 && r.answered == fake_answered, "good record", rc);
    int flipped = 1;
    for (unsigned i = 0; i < sizeof r.payload; i++)
        if (r.payload[i] != (char)~(char)(i * 7)) flipped = 0;
    expect(flipped, "answer written back", 0);

    rc = control(NULL);
    expect(rc == -EFAULT, "null pointer", rc);
    rc = control((void*)8);
    expect(rc == -EFAULT, "pointer into page zero", rc);
    rc = control((void*)~0ul);
    expect(rc == -EFAULT, "pointer at the top of the address space", rc);

    /* A record that runs into an unmapped page: a fault, and its mapped part untouched. */
    long pg = sysconf(_SC_PAGESIZE);
    char* m = mmap(NULL, 2 * pg, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED || munmap(m + pg, pg) != 0) {
        expect(0, "mapping", errno);
    } else {
        char* at = m + pg - 1000;
        fill(&r, fake_op_echo);
        memcpy(at, &r, 1000);
        rc = control(at);
        expect(rc == -EFAULT, "record across an unmapped page", rc);
        expect(memcmp(at, &r, 1000) == 0, "mapped part untouched", 0);
        munmap(m, pg);
    }
    /* A read-only record: read, answered, but the answer cannot be written. */
    char* ro = mmap(NULL, pg, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (ro != MAP_FAILED) {
        fill(&r, fake_op_echo);
        memcpy(ro, &r, sizeof r);
        mprotect(ro, pg, PROT_READ);
        rc = control(ro);
        expect(rc == -EFAULT, "read-only record", rc);
        munmap(ro, pg);
    }

    rc = in_child(without_admin);
    expect(rc == 0, "caller without CAP_SYS_ADMIN", rc);
    rc = in_child(as_nobody);
    expect(rc == 0, "caller as nobody", rc);
    return failures ? 1 : 0;
}

static int command(uint32_t op, const char* minor, const char* sectors) {
    struct fake_record r;
    fill(&r, op);
    r.minor = (uint32_t)strtoul(minor, NULL, 10);
    if (sectors) r.sectors = (uint32_t)strtoul(sectors, NULL, 10);
    int rc = control(&r);
    if (rc == 0) rc = r.result;
    if (rc != 0) fprintf(stderr, "ctl_prog: command %u on minor %s: %d\n", op, minor, rc);
    return rc == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: ctl_prog FILE plug MINOR SECTORS | unplug MINOR | checks\n");
        return 2;
    }
    dev_file = argv[1];
    if (strcmp(argv[2], "plug") == 0 && argc == 5) return command(fake_op_plug, argv[3], argv[4]);
    if (strcmp(argv[2], "unplug") == 0 && argc == 4) return command(fake_op_unplug, argv[3], NULL);
    if (strcmp(argv[2], "checks") == 0 && argc == 3) return checks();
    fprintf(stderr, "ctl_prog: bad arguments\n");
    return 2;
}
