// The status file /proc/tavo/client: the version, the majors and a block of
// lines per listed device, built afresh by every read.
#include <cstring>

#include "common/ccb_device.h"
#include "kernel/printk.h"
#include "kernel/proc_fs.h"
#include "linux/kal_lock.h"
#include "linux/ovix_os.h"
#include "linux/sys_mem.h"

#define OVIX_PROC_DIR "tavo"
#define OVIX_PROC_FILE "client"
#define OVIX_PROC_BUFFER_LEN 8102

static struct {
    // Leaf lock: guards the listing and the scratch buffer, and is held by
    // the reader around each device's block, so that a device is never
    // freed while its lines are made.
    struct kal_mutex* lock;
    struct proc_dir_entry* dir;
    struct proc_dir_entry* file;
    char* buffer;
    struct ccb* devices[CCB_MAX_DEVICES];
    int32_t major_ctrl, major_blk, major_raw;
} proc;

static const char* const size_units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB"};

static uint64_t len_to_size(uint64_t bytes, const char** unit) {
    int steps = 0;
    while (bytes > 10240 && steps < 8) {
        bytes >>= 10;
        steps++;
    }
    *unit = size_units[steps];
    return bytes;
}

static const char* state_text(int32_t state, char* scratch, size_t len) {
    switch (state) {
    case 0:
        return "Starting";
    case 1:
        return "Online ( Active )";
    case 2:
        return "Online ( Lost Manager )";
    case 3:
        return "Deleted";
    default:
        ksnprintf(scratch, len, "Unknown ( %i )", (int)state);
        return scratch;
    }
}

static const char* text_or_empty(const char* s) { return s ? s : ""; }

// Length of the clipped text formatted into the scratch buffer.
static int clipped(int n) { return n < 0 ? 0 : n >= OVIX_PROC_BUFFER_LEN ? OVIX_PROC_BUFFER_LEN - 1 : n; }

static int format_header(void) {
    return clipped(ksnprintf(proc.buffer, OVIX_PROC_BUFFER_LEN, "Version:%s\nMajors:%i:%i:%i:\n", ovix_driver_version,
                             (int)proc.major_ctrl, (int)proc.major_blk, (int)proc.major_raw));
}

static int format_device(const struct ccb* d) {
    struct ovix_device_stats s;
    ovix_device_getStats(d, &s);
    char unknown[32];
    const char *read_unit, *write_unit;
    uint64_t read = len_to_size(s.read_bytes, &read_unit);
    uint64_t write = len_to_size(s.write_bytes, &write_unit);
    uint64_t last = ovix_device_getMaxLba(d);
    uint64_t kb = last / 2 + (last & 1); // (last + 1) * 512 / 1024 without wrapping
    return clipped(ksnprintf(proc.buffer, OVIX_PROC_BUFFER_LEN,
                             "Device: %i ( %s:%s )\n"
                             "   Status:   %s\n"
                             "   Read:     %llu %s ( Requests: %llu )\n"
                             "   Write:    %llu %s ( Requests: %llu )\n"
                             "   ops:      %llu ( sync = %llu )\n"
                             "   Cycles:   %llu\n"
                             "   BSize:    %u\n"
                             "   Capacity: %llu kb\n",
                             (int)ovix_device_getId(d), text_or_empty(ovix_device_getManagementGroup(d)),
                             text_or_empty(ovix_device_getVolumeName(d)),
                             state_text(ovix_device_getState(d), unknown, sizeof unknown), (unsigned long long)read,
                             read_unit, (unsigned long long)s.read_requests, (unsigned long long)write, write_unit,
                             (unsigned long long)s.write_requests, (unsigned long long)s.ops,
                             (unsigned long long)s.syncs, (unsigned long long)s.cycles,
                             (unsigned)ovix_getPhysicalSectorSize(), (unsigned long long)kb));
}

// The position is a device-index cursor: the kernel moves it by the number
// of indexes reported through start, so a block is never split between
// reads, and only the read at 0 carries the header.
static int ovix_proc_status_to_buffer(char* page, char** start, int64_t offset, int count, int* eof) {
    int total = 0;
    int64_t first = offset;
    if (offset < 0 || offset > CCB_MAX_DEVICES) {
        *eof = 1;
        return 0;
    }
    if (offset == 0) {
        kal_mutex_lock(proc.lock);
        int n = format_header();
        if (n < count) {
            memcpy(page, proc.buffer, (size_t)n);
            total = n;
        }
        kal_mutex_unlock(proc.lock);
    }
    for (int64_t i = first; i < CCB_MAX_DEVICES; i++) {
        kal_mutex_lock(proc.lock);
        struct ccb* d = proc.devices[i];
        if (!d) {
            kal_mutex_unlock(proc.lock);
            continue;
        }
        int n = format_device(d);
        bool_t fits = total + n < count;
        if (fits) {
            memcpy(page + total, proc.buffer, (size_t)n);
            total += n;
        }
        kal_mutex_unlock(proc.lock);
        if (!fits) {
            *start = (char*)(uintptr_t)(i - first);
            return total;
        }
    }
    *start = (char*)(uintptr_t)(CCB_MAX_DEVICES - first);
    *eof = 1;
    return total;
}

static int ovix_proc_read(char* page, char** start, long offset, int count, int* eof, void*) {
    return ovix_proc_status_to_buffer(page, start, (int64_t)offset, count, eof);
}

int32_t ovix_proc_init(int32_t major_ctrl, int32_t major_blk, int32_t major_raw) {
    proc.major_ctrl = major_ctrl;
    proc.major_blk = major_blk;
    proc.major_raw = major_raw;
    for (struct ccb*& d : proc.devices) d = nullptr;
    proc.lock = kal_mutex_create();
    if (!proc.lock) return -1;
    // The buffer exists before any reader can reach the file.
    proc.buffer = (char*)sys_alloc(OVIX_PROC_BUFFER_LEN);
    if (!proc.buffer) {
        ovix_proc_cleanup();
        return -1;
    }
    proc.dir = proc_mkdir(OVIX_PROC_DIR, nullptr);
    if (!proc.dir) {
        printk("Failed to make proc entry for tavo\n");
        ovix_proc_cleanup();
        return -1;
    }
    proc.file = create_proc_entry(OVIX_PROC_FILE, S_IFREG | 0644, proc.dir);
    if (!proc.file) {
        ovix_proc_cleanup();
        return -1;
    }
    proc.file->read_proc = ovix_proc_read;
    proc.file->data = nullptr;
    return 0;
}

// Removes and frees only what was made; removing the file waits for a read
// in progress, so the buffer goes after it.
int32_t ovix_proc_cleanup(void) {
    if (proc.file) remove_proc_entry(OVIX_PROC_FILE, proc.dir);
    proc.file = nullptr;
    if (proc.dir) remove_proc_entry(OVIX_PROC_DIR, nullptr);
    proc.dir = nullptr;
    if (proc.buffer) sys_free(proc.buffer, OVIX_PROC_BUFFER_LEN);
    proc.buffer = nullptr;
    if (proc.lock) kal_mutex_destroy(proc.lock);
    proc.lock = nullptr;
    for (struct ccb*& d : proc.devices) d = nullptr;
    return 0;
}

// Sets the device's entry, or clears it while it still names the device.
static int32_t proc_set(struct ccb* device, bool_t listed) {
    int32_t slot = ovix_device_getId(device);
    if (!proc.lock || slot < 0 || slot >= CCB_MAX_DEVICES) return 0;
    kal_mutex_lock(proc.lock);
    if (listed)
        proc.devices[slot] = device;
    else if (proc.devices[slot] == device)
        proc.devices[slot] = nullptr;
    kal_mutex_unlock(proc.lock);
    return 0;
}

int32_t ovix_proc_create(struct ccb* device) { return proc_set(device, TRUE); }
int32_t ovix_proc_destroy(struct ccb* device) { return proc_set(device, FALSE); }
int32_t ovix_proc_resize(struct ccb*) { return 0; }
