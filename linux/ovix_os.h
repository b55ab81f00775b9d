// The driver's operating-system side: module start and stop, the control
// device, the plug-and-play glue, the status file and the block and raw
// front ends.
#pragma once
#include <atomic>

#include "common/ccb.h"
#include "common/ccb_console.h" // the driver's version text
#include "kernel/blkdev.h"
#include "kernel/fs.h"
#include "linux/sys_types.h"

#define LINUX_BLOCK_MAX_MINORS 64
// The largest request the block front end hands the engine, in sectors.
#define OVIX_BLOCK_MAX_SECTORS 128
#define LINUX_RAW_MAX_MINORS 256

// Module parameters.
extern int major_ctrl;
extern int major_blk;
extern int major_raw;
extern int pool_size;
extern int num_pages;
extern int scc_enabled;
extern int raw_enabled;

// Made zeroed at plug-in and freed at plug-out; names the device for its
// front ends.
struct ovix_os_extension {
    struct ccb* device;
};

// ---- module start and stop
int init_module(void);
void cleanup_module(void);
int32_t linux_pnp_handler(struct ccb* device, int32_t event, void* context);
void* driver_getRootHandle(void);

// ---- the control device
int32_t ovix_isRoot(void);
int ctrl_open(struct inode* inode, struct file* file);
int ctrl_close(struct inode* inode, struct file* file);
int ctrl_ioctl(struct inode* inode, struct file* file, unsigned int request, unsigned long arg);
extern struct file_operations ovix_ctrl_fops;

// ---- status file
int32_t ovix_proc_init(int32_t major_ctrl, int32_t major_blk, int32_t major_raw);
int32_t ovix_proc_cleanup(void);
int32_t ovix_proc_create(struct ccb* device);
int32_t ovix_proc_destroy(struct ccb* device);
int32_t ovix_proc_resize(struct ccb* device);

// ---- block front end
int32_t ovix_block_init(int32_t major);
int32_t ovix_block_cleanup(int32_t major);
int32_t ovix_block_create(struct ovix_os_extension* ext);
int32_t ovix_block_resize(struct ovix_os_extension* ext);
int32_t ovix_block_destroy(struct ovix_os_extension* ext);
// Opens of the slot's block device not yet released.
int32_t ovix_block_open_count(int32_t slot);

// ---- raw front end
int32_t ovix_raw_init(int32_t major);
int32_t ovix_raw_cleanup(int32_t major);
int32_t ovix_raw_create(struct ovix_os_extension* ext);
int32_t ovix_raw_destroy(struct ovix_os_extension* ext);
int32_t ovix_raw_resize(struct ovix_os_extension* ext);
// Raw transfers on the slot's device still running.
int32_t ovix_raw_busy_count(int32_t slot);
