// Module start and stop with the module's parameters, and the plug-and-play
// glue that gives each device its front ends and its status-file listing.
#include "common/ccb_device.h"
#include "kernel/fs.h"
#include "kernel/module.h"
#include "kernel/printk.h"
#include "linux/ovix_os.h"
#include "linux/sys_diag.h"
#include "linux/sys_mem.h"

int major_ctrl = 176;
int major_blk = 177;
int major_raw = 178;
int pool_size = 64000;
int num_pages = 4096;
int scc_enabled = 0;
int raw_enabled = 0;

MODULE_PARM_INT(major_ctrl, "Major Number of the TAVO Controller device.");
MODULE_PARM_INT(major_blk, "Major Number of the TAVO block device.");
MODULE_PARM_INT(major_raw, "Major Number of the TAVO raw device.");
MODULE_PARM_INT(pool_size, "Size of block pool.");
MODULE_PARM_INT(num_pages, "Internal use only.");
MODULE_PARM_INT(scc_enabled, "Should we report to the Quorvia Console.");
MODULE_PARM_INT(raw_enabled, "Should the raw device be active.");
MODULE_DESCRIPTION("TAVO Client Kernel Driver");

#define OVIX_CTRL_NAME "tavoctrl"
// A major of 0 would make the kernel choose one that nothing here records.
#define OVIX_MAJOR_MIN 1
#define OVIX_MAJOR_MAX 254
// The block front end's largest request; the engine needs one record per
// sector and one master, and asserts count < pool_size.
#define OVIX_POOL_SIZE_MIN (OVIX_BLOCK_MAX_SECTORS + 1)
// Start allocates every record up front and retries for ever without memory.
#define OVIX_POOL_SIZE_MAX 262144
#define OVIX_NUM_PAGES_MAX 65536

// The raw device is on for 1 only, at start and stop and for every device.
static bool_t raw_on(void) { return raw_enabled == 1; }

static bool_t param_in(const char* name, int value, int lo, int hi) {
    if (value >= lo && value <= hi) return TRUE;
    printk("tavo: Invalid module parameter %s = %d\n", name, value);
    return FALSE;
}

static bool_t params_ok(void) {
    bool_t ok = param_in("major_ctrl", major_ctrl, OVIX_MAJOR_MIN, OVIX_MAJOR_MAX);
    ok &= param_in("major_blk", major_blk, OVIX_MAJOR_MIN, OVIX_MAJOR_MAX);
    if (raw_on()) ok &= param_in("major_raw", major_raw, OVIX_MAJOR_MIN, OVIX_MAJOR_MAX);
    ok &= param_in("pool_size", pool_size, OVIX_POOL_SIZE_MIN, OVIX_POOL_SIZE_MAX);
    // Below 64 is the table's own refusal.
    ok &= param_in("num_pages", num_pages, INT32_MIN, OVIX_NUM_PAGES_MAX);
    return ok;
}

static int32_t ovix_busy(int32_t slot) { return ovix_block_open_count(slot) + ovix_raw_busy_count(slot); }

// Undo of the steps before the control device's registration.
static void undo_base(void) {
    ovix_ccbSetBusyHandler(nullptr);
    ovix_ccbDestroyLocks();
    sys_panic_register(nullptr);
    destroy_memory_pool();
}

static void undo_ctrl(void) {
    unregister_chrdev((unsigned)major_ctrl, OVIX_CTRL_NAME);
    undo_base();
}

int init_module(void) {
    printk("Quorvia TAVO Driver Loaded\n");
    printk(" + Version:    %s\n", ovix_driver_version);
    printk(" + Pool Size:  %d\n", pool_size);
    if (!params_ok()) return -22;

    if (create_memory_pool() != 0) {
        printk("Global Memory Pool allocation failed\n");
        destroy_memory_pool();
        return -1;
    }
    sys_panic_register(ovix_ccbPanic);
    // Commands may arrive as soon as the control device is registered.
    if (ovix_ccbCreateLocks() != 0) {
        undo_base();
        return -12;
    }

    int r = register_chrdev((unsigned)major_ctrl, OVIX_CTRL_NAME, &ovix_ctrl_fops);
    if (r < 0) {
        printk("tavoctrl: Invalid major number or Major number in use\n");
        undo_base();
        return r;
    }
    printk(" NOTICE: Could not register DevFS entries. \n");

    r = ovix_block_init(major_blk);
    if (r != 0) {
        printk("tavoblk: Invalid major number or Major number in use\n");
        undo_ctrl();
        return r;
    }
    if (raw_on()) {
        r = ovix_raw_init(major_raw);
        if (r != 0) {
            printk("tavoraw: Invalid major number or Major number in use\n");
            ovix_block_cleanup(major_blk);
            undo_ctrl();
            return r;
        }
    }
    ovix_proc_init(major_ctrl, major_blk, major_raw);

    ovix_ccbSetBusyHandler(ovix_busy);
    r = ovix_ccbInitializeEx(linux_pnp_handler, nullptr, pool_size, scc_enabled, num_pages);
    if (r != 0) {
        ovix_proc_cleanup();
        if (raw_on()) ovix_raw_cleanup(major_raw);
        ovix_block_cleanup(major_blk);
        undo_ctrl();
        return r;
    }
    return 0;
}

void cleanup_module(void) {
    ovix_ccbCleanup();
    ovix_block_cleanup(major_blk);
    if (raw_on()) ovix_raw_cleanup(major_raw);
    ovix_proc_cleanup();
    undo_ctrl();
    printk("Quorvia TAVO Driver Released\n");
}

// Front ends and extension of a device that is plugged in; none otherwise.
static void plug_out(struct ccb* device) {
    struct ovix_os_extension* ext = (struct ovix_os_extension*)ovix_device_getExtension(device);
    if (!ext) return;
    ovix_block_destroy(ext);
    if (raw_on()) ovix_raw_destroy(ext);
    sys_free(ext, sizeof *ext);
    ovix_device_setExtension(device, nullptr);
}

int32_t linux_pnp_handler(struct ccb* device, int32_t event, void*) {
    switch (event) {
    case OVIX_PNP_PLUGIN: {
        struct ovix_os_extension* ext = (struct ovix_os_extension*)sys_alloc_zero(sizeof *ext);
        if (!ext) return -1;
        ext->device = device;
        ovix_device_setExtension(device, ext);
        ovix_block_create(ext);
        if (raw_on()) ovix_raw_create(ext);
        return 0;
    }
    case OVIX_PNP_UNPLUG:
    case OVIX_PNP_DISABLING:
    case OVIX_PNP_REMOVED:
        if (!device) return event == OVIX_PNP_REMOVED ? 0 : -1;
        ovix_proc_destroy(device);
        plug_out(device);
        return 0;
    case OVIX_PNP_RESIZE: {
        // A disable may have taken the extension already.
        struct ovix_os_extension* ext = (struct ovix_os_extension*)ovix_device_getExtension(device);
        if (!ext) return 0;
        ovix_block_resize(ext);
        if (raw_on()) ovix_raw_resize(ext);
        ovix_proc_resize(device);
        return 0;
    }
    case 4:
    case 5:
        return -3;
    case OVIX_PNP_ADDED:
        ovix_proc_create(device);
        return 0;
    case OVIX_PNP_ENABLING:
        return 0;
    case OVIX_PNP_DELETING:
        ovix_proc_destroy(device);
        return 0;
    default:
        return -1;
    }
}

void* driver_getRootHandle(void) { return nullptr; }
