/* Drives the control device file through ioctl, as the control program
   will, from plain C. On the tests' fake module:
     ctl_prog FILE plug MINOR SECTORS   add and enable a disk
     ctl_prog FILE unplug MINOR         disable and delete it
     ctl_prog FILE checks               a good record, bad pointers, callers without the rights
     ctl_prog FILE refused BLKFD        a caller without the rights: every command refused
   On the module's own record:
     ctl_prog FILE add SLOT GROUP VOLUME [MANAGER]
                                        add a device (sockets on 127.0.0.1, the
                                        manager there too unless given)
     ctl_prog FILE enable|disable|delete SLOT
     ctl_prog FILE rchecks              the same checks as above
     ctl_prog FILE rrefused BLKFD       as refused
   FILE fd:N is the descriptor N, inherited (a caller that could not open
   the file); BLKFD is an inherited descriptor of a block file.
   Exit 0 when every step went as expected; a line on stderr for each failure. */
#define _GNU_SOURCE
#include <errno.h>
#include <arpa/inet.h>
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
#include "tests/host/real_record.h"

static const char* dev_file;
static int dev_fd = -1; /* inherited, in place of dev_file */

static void fill(struct fake_record* r, uint32_t op) {
    memset(r, 0, sizeof *r);
    r->op = op;
    for (unsigned i = 0; i < sizeof r->payload; i++) r->payload[i] = (char)(i * 7);
}

/* The ioctl's result: 0 or -errno; -1000 - errno when the open fails. */
static int control_cmd(unsigned long cmd, void* arg) {
    int fd = dev_fd >= 0 ? dev_fd : open(dev_file, O_RDWR);
    if (fd < 0) return -1000 - errno;
    int rc = ioctl(fd, cmd, arg);
    int err = rc < 0 ? -errno : rc;
    if (fd != dev_fd) close(fd);
    return err;
}
static int control(void* arg) { return control_cmd(fake_ctl_cmd, arg); }

static int failures;
static void expect(int ok, const char* what, int got) {
    if (ok) return;
    fprintf(stderr, "ctl_prog: %s: got %d\n", what, got);
    failures++;
}

/* Records at addresses the caller cannot give: refused with fault, the
   readable part untouched; a read-only copy of rec gives read_only and stays
   as it was. */
static void pointer_checks(unsigned long cmd, const void* rec, int fault, int read_only) {
    enum { len = 1644 };
    int rc = control_cmd(cmd, NULL);
    expect(rc == fault, "null pointer", rc);
    rc = control_cmd(cmd, (void*)8);
    expect(rc == fault, "pointer into page zero", rc);
    rc = control_cmd(cmd, (void*)~0ul);
    expect(rc == fault, "pointer at the top of the address space", rc);

    long pg = sysconf(_SC_PAGESIZE);
    char* m = mmap(NULL, 2 * pg, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED || munmap(m + pg, pg) != 0) {
        expect(0, "mapping", errno);
    } else {
        char* at = m + pg - 1000;
        memcpy(at, rec, 1000);
        rc = control_cmd(cmd, at);
        expect(rc == fault, "record across an unmapped page", rc);
        expect(memcmp(at, rec, 1000) == 0, "mapped part untouched", 0);
        munmap(m, pg);
    }
    char* ro = mmap(NULL, pg, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (ro != MAP_FAILED) {
        memcpy(ro, rec, len);
        mprotect(ro, pg, PROT_READ);
        rc = control_cmd(cmd, ro);
        expect(rc == read_only, "read-only record", rc);
        expect(memcmp(ro, rec, len) == 0, "read-only record unchanged", 0);
        munmap(ro, pg);
    }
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
/* Drops CAP_SYS_ADMIN from the effective set: 0, or the failing step. */
static int drop_admin(void) {
    struct __user_cap_header_struct hdr = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[2];
    if (syscall(SYS_capget, &hdr, data) != 0) return 10;
    data[0].effective &= ~(1u << CAP_SYS_ADMIN);
    if (syscall(SYS_capset, &hdr, data) != 0) return 11;
    return 0;
}

static int without_admin(void) {
    int err = drop_admin();
    if (err) return err;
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

    fill(&r, fake_op_echo);
    pointer_checks(fake_ctl_cmd, &r, -EFAULT, -EFAULT);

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

/* ---- the module's own record */

/* As the control program sends it: zeros, and a result that reads as a
   refusal when the module never answers. */
static void real_fill(struct tavo_request* r, int32_t command) {
    memset(r, 0, sizeof *r);
    r->command = command;
    r->result = -1;
}

static void real_by_slot(struct tavo_request* r, int32_t command, int slot) {
    real_fill(r, command);
    strcpy(r->config.management_group, "NULL");
    strcpy(r->config.volume_name, "NULL");
    r->config.slot = (int16_t)slot;
}

static int put_name(char* field, const char* name) {
    if (strlen(name) > 127) return -1;
    strcpy(field, name);
    return 0;
}

/* The ioctl's code, else the record's result: what the command did. */
static int real_send(struct tavo_request* r) {
    int rc = control_cmd(tavo_ctl_cmd, r);
    return rc != 0 ? rc : r->result;
}

static int real_command(const char* what, int argc, char** argv) {
    struct tavo_request r;
    int slot = atoi(argv[3]);
    if (strcmp(what, "add") == 0) {
        if (argc != 6 && argc != 7) return 2;
        real_by_slot(&r, tavo_cmd_add, slot);
        struct tavo_config* c = &r.config;
        if (put_name(c->management_group, argv[4]) || put_name(c->volume_name, argv[5]) ||
            put_name(c->auth_group, argv[4]))
            return 2;
        strcpy(c->reserved_name, "NULL");
        c->ip_bind = inet_addr("127.0.0.1");
        c->lock_mode = 0;
        c->use_unicast = 1;
        c->unicast_count = 1;
        c->unicast_list[0] = inet_addr(argc == 7 ? argv[6] : "127.0.0.1");
    } else {
        if (argc != 4) return 2;
        int command = strcmp(what, "enable") == 0    ? tavo_cmd_enable
                      : strcmp(what, "disable") == 0 ? tavo_cmd_disable
                      : strcmp(what, "delete") == 0  ? tavo_cmd_delete
                                                     : 0;
        if (!command) return 2;
        real_by_slot(&r, command, slot);
    }
    int rc = real_send(&r);
    if (rc != 0) fprintf(stderr, "ctl_prog: %s of slot %d: %d\n", what, slot, rc);
    return rc == 0 ? 0 : 1;
}

/* A copy fault or a wrong request number is refused before dispatch: -1. */
#define REAL_REFUSED (-EPERM)

static int real_without_admin(void) {
    int err = drop_admin();
    if (err) return err;
    struct tavo_request r, before;
    real_fill(&r, tavo_cmd_get_config);
    before = r;
    int rc = control_cmd(tavo_ctl_cmd, &r);
    if (rc != -EACCES) return 12;
    /* Refused before the request number is looked at, too. */
    rc = control_cmd(tavo_ctl_cmd + 1, &r);
    if (rc != -EACCES) return 14;
    return memcmp(&r, &before, sizeof r) == 0 ? 0 : 13;
}

static int real_checks(void) {
    struct tavo_request r, before;
    /* Accepted and answered: only the result changes. */
    real_fill(&r, tavo_cmd_get_config);
    memset(r.config.unused, 0x5a, sizeof r.config.unused);
    before = r;
    int rc = control_cmd(tavo_ctl_cmd, &r);
    before.result = 0;
    expect(rc == 0 && memcmp(&r, &before, sizeof r) == 0, "good record", rc);
    /* An answer written back: the first device of the table. */
    real_fill(&r, tavo_cmd_enum);
    r.index = -1;
    rc = control_cmd(tavo_ctl_cmd, &r);
    expect(rc == 0 && r.result == 0 && r.index >= 0 && r.index < 64, "enumeration", rc);
    /* An unknown command: the module's -22, in the record as well. */
    real_fill(&r, tavo_cmd_get_mask);
    rc = control_cmd(tavo_ctl_cmd, &r);
    expect(rc == -22 && r.result == -22, "unknown command", rc);
    /* Another request number: refused, the record untouched. */
    real_fill(&r, tavo_cmd_get_config);
    before = r;
    rc = control_cmd(tavo_ctl_cmd + 1, &r);
    expect(rc == REAL_REFUSED && memcmp(&r, &before, sizeof r) == 0, "request 10002", rc);

    /* A read-only record: the command runs, its answer is lost. */
    real_fill(&r, tavo_cmd_get_config);
    pointer_checks(tavo_ctl_cmd, &r, REAL_REFUSED, 0);

    rc = in_child(real_without_admin);
    expect(rc == 0, "caller without CAP_SYS_ADMIN", rc);
    rc = in_child(as_nobody); /* the open fails: the record's kind does not matter */
    expect(rc == 0, "caller as nobody", rc);
    return failures ? 1 : 0;
}

/* ---- a caller without the rights, whatever its namespace makes of it */

/* Each record refused with code and left as it was; then BLKGETSIZE on the
   block file refused with -EACCES and its answer untouched. */
static int refused_checks(const void* records, size_t size, int n, unsigned long cmd, int code, const char* blk_fd) {
    char rec[1644], before[1644];
    for (int i = 0; i < n; i++) {
        memcpy(rec, (const char*)records + (size_t)i * size, size);
        memcpy(before, rec, size);
        int rc = control_cmd(cmd, rec);
        if (rc != code || memcmp(rec, before, size) != 0) {
            fprintf(stderr, "ctl_prog: record %d: got %d, %s\n", i, rc,
                    memcmp(rec, before, size) ? "changed" : "unchanged");
            failures++;
        }
    }
    unsigned long sectors = 0x5a5a5a5aul;
    int rc = ioctl(atoi(blk_fd), 0x1260 /* BLKGETSIZE */, &sectors) < 0 ? -errno : 0;
    expect(rc == -EACCES && sectors == 0x5a5a5a5aul, "BLKGETSIZE", rc);
    return failures ? 1 : 0;
}

static int refused(const char* blk_fd) {
    static const uint32_t ops[] = {fake_op_echo, fake_op_plug, fake_op_unplug};
    struct fake_record r[3];
    for (int i = 0; i < 3; i++) {
        fill(&r[i], ops[i]);
        r[i].sectors = 64;
    }
    return refused_checks(r, sizeof r[0], 3, fake_ctl_cmd, -EPERM, blk_fd);
}

/* Every command of the table, on slot 0 (the device the test added), and
   a wrong request number: the module's -13 before dispatch. */
static int real_refused(const char* blk_fd) {
    static const int32_t commands[] = {tavo_cmd_add,  tavo_cmd_delete, tavo_cmd_get_config, tavo_cmd_enable,
                                       tavo_cmd_disable, tavo_cmd_enum, tavo_cmd_get_mask};
    enum { n = sizeof commands / sizeof commands[0] };
    struct tavo_request r[n];
    for (int i = 0; i < n; i++) {
        real_by_slot(&r[i], commands[i], 0);
        r[i].config.force = 1;
    }
    r[5].index = -1;
    int rc = refused_checks(r, sizeof r[0], n, tavo_ctl_cmd, -EACCES, blk_fd);
    return rc | refused_checks(r, sizeof r[0], 1, tavo_ctl_cmd + 1, -EACCES, blk_fd);
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: ctl_prog FILE plug MINOR SECTORS | unplug MINOR | checks\n"
                        "       ctl_prog FILE add SLOT GROUP VOLUME | enable SLOT | disable SLOT | delete SLOT | rchecks\n");
        return 2;
    }
    dev_file = argv[1];
    if (strncmp(dev_file, "fd:", 3) == 0) dev_fd = atoi(dev_file + 3);
    if (strcmp(argv[2], "refused") == 0 && argc == 4) return refused(argv[3]);
    if (strcmp(argv[2], "rrefused") == 0 && argc == 4) return real_refused(argv[3]);
    if (strcmp(argv[2], "plug") == 0 && argc == 5) return command(fake_op_plug, argv[3], argv[4]);
    if (strcmp(argv[2], "unplug") == 0 && argc == 4) return command(fake_op_unplug, argv[3], NULL);
    if (strcmp(argv[2], "checks") == 0 && argc == 3) return checks();
    if (strcmp(argv[2], "rchecks") == 0 && argc == 3) return real_checks();
    if (argc >= 4) {
        int rc = real_command(argv[2], argc, argv);
        if (rc != 2) return rc;
    }
    fprintf(stderr, "ctl_prog: bad arguments\n");
    return 2;
}
