// Stand-ins for the block and raw front ends: they hold their majors and
// serve no disk.
#include "kernel/blkdev.h"
#include "kernel/fs.h"
#include "linux/ovix_os.h"

// Both tables are static and zero-filled, so they carry no handlers; the registrations below hand
// out their addresses, which must stay valid while the majors are held.
static struct block_device_operations stub_block_ops;
static struct file_operations stub_raw_fops;

int32_t ovix_block_init(int32_t major) { return register_blkdev((unsigned)major, "tavodisk", &stub_block_ops); }
int32_t ovix_block_cleanup(int32_t major) { return unregister_blkdev((unsigned)major, "tavodisk"); }
int32_t ovix_block_create(struct ovix_os_extension*) { return 0; }
int32_t ovix_block_resize(struct ovix_os_extension*) { return 0; }
int32_t ovix_block_destroy(struct ovix_os_extension*) { return 0; }
int32_t ovix_block_open_count(int32_t) { return 0; }

int32_t ovix_raw_init(int32_t major) {
    // register_chrdev may answer a positive number, as it does when it picks the major itself;
    // that becomes 0, so callers see either 0 or a negative error.
    int r = register_chrdev((unsigned)major, "tavoraw", &stub_raw_fops);
    return r < 0 ? r : 0;
}
int32_t ovix_raw_cleanup(int32_t major) { return unregister_chrdev((unsigned)major, "tavoraw"); }
int32_t ovix_raw_create(struct ovix_os_extension*) { return 0; }
int32_t ovix_raw_destroy(struct ovix_os_extension*) { return 0; }
int32_t ovix_raw_resize(struct ovix_os_extension*) { return 0; }
// No transfer runs here, so a caller waiting for the count to drop goes on at once.
int32_t ovix_raw_busy_count(int32_t) { return 0; }
