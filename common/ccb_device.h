// The device table: its start and cleanup with the records every device
// shares, the device configuration record of the control commands, adding,
// finding, starting, stopping and deleting devices, their accessors, the
// storage client's status reports, and the device's task thread.
#pragma once
#include <cstddef>

#include "client/dbd_client.h"
#include "common/ccb.h"
#include "common/ccb_console.h"
#include "dbd/dbd_enum.h"
#include "linux/sys_types.h"

#define CCB_CONFIG_NAME_LEN 256
#define CCB_PAGE_HASH_SHIFT 12
#define CCB_TIMER_MS 1000
#define CCB_ALARM_USECS 0x500000u
#define CCB_DELAY_USECS 10000000u
#define CCB_MGMT_RETRY_MS 500
#define CCB_MAX_SWEEPS 7
#define CCB_DATAGRAMS_PER_SWEEP 64 // per socket: a flood must not hold the global mutex
#define CCB_SYNC_BUFFERS 256

#define ovix_core_version "6.0.25.0015"

// The device part of a control request (host byte order).
struct DeviceConfig {
    char management_group[CCB_CONFIG_NAME_LEN];
    char volume_name[CCB_CONFIG_NAME_LEN];
    char auth_group[CCB_CONFIG_NAME_LEN];
    char reserved_name[CCB_CONFIG_NAME_LEN];
    uint32_t reserved0;
    uint32_t ip_bind; // network byte order
    int16_t lock_mode;
    int16_t use_multicast;
    int16_t reserved1;
    int16_t use_unicast;
    int16_t unicast_count;
    int16_t pad0;
    uint32_t unicast_list[CCB_MAX_UNICAST]; // network byte order
    int16_t slot;
    uint16_t force;
    uint32_t flags;
    uint8_t unused[516];
} __attribute__((packed));
static_assert(sizeof(DeviceConfig) == 1632, "DeviceConfig is 1632 bytes");
static_assert(offsetof(DeviceConfig, volume_name) == 0x100);
static_assert(offsetof(DeviceConfig, auth_group) == 0x200);
static_assert(offsetof(DeviceConfig, reserved_name) == 0x300);
static_assert(offsetof(DeviceConfig, reserved0) == 0x400);
static_assert(offsetof(DeviceConfig, ip_bind) == 0x404);
static_assert(offsetof(DeviceConfig, lock_mode) == 0x408);
static_assert(offsetof(DeviceConfig, use_multicast) == 0x40a);
static_assert(offsetof(DeviceConfig, reserved1) == 0x40c);
static_assert(offsetof(DeviceConfig, use_unicast) == 0x40e);
static_assert(offsetof(DeviceConfig, unicast_count) == 0x410);
static_assert(offsetof(DeviceConfig, unicast_list) == 0x414);
static_assert(offsetof(DeviceConfig, slot) == 0x454);
static_assert(offsetof(DeviceConfig, force) == 0x456);
static_assert(offsetof(DeviceConfig, flags) == 0x458);
static_assert(offsetof(DeviceConfig, unused) == 0x45c);

// ---- table and records
// The command and global mutexes live from before the control device is
// registered until after it is unregistered (module start and stop make
// and destroy them; the table's start and cleanup do not touch them).
int32_t ovix_ccbCreateLocks(void); // 0, or -1 without memory
void ovix_ccbDestroyLocks(void);
// Answers how many opens and transfers of a slot's front ends are still
// running: disable (unless forced) and delete refuse with -23 while any
// are. Set by the OS side before the table starts; none: never busy.
typedef int32_t (*tavo_busy_handler_t)(int32_t slot);
void ovix_ccbSetBusyHandler(tavo_busy_handler_t handler);
// The handler's answer for a slot, as disable and delete test it.
bool_t ccb_slot_busy(int32_t slot);
int32_t ovix_ccbInitializeEx(tavo_pnp_handler_t callback, void* context, int32_t pool_size, int32_t scc_enabled,
                             int32_t num_pages);
int32_t ovix_ccbCleanup(void);
int32_t ovix_ccbPanic(void);

int32_t ovix_ccbAddConfig(const struct DeviceConfig* config);
int32_t ovix_ccbDeleteConfig(const struct DeviceConfig* config);
int32_t ovix_ccbFindConfig(const struct DeviceConfig* config, int32_t names_only);
int32_t ovix_ccbFindFreeSlot(void);
int32_t ovix_ccbEnable(const struct DeviceConfig* config);
int32_t ovix_ccbDisable(const struct DeviceConfig* config);
int32_t ovix_ccbModifyGossipList(const struct DeviceConfig* config);

// ---- devices
int32_t ovix_deviceDelete(struct ccb* device);
// Frees the record with its names, locks and collision map.
void ccb_device_free(struct ccb* device);
int32_t ovix_deviceEnable(struct ccb* device);
int32_t ovix_deviceDisable(struct ccb* device);
int32_t ccb_createDBDClient(struct ccb* device);
int32_t ccb_destroyDBDClient(struct ccb* device);
void ccb_flushQueues(struct ccb* device, bool_t ok);
int32_t status_handler(void* env, dbd_client_status status, dbd_volume_status vstatus, bool_t ready,
                       bool_t manager_known, const voltime* vt, bool_t read_only, uint64_t npages,
                       uint64_t dlm_time);

// ---- accessors
int32_t ovix_device_getId(const struct ccb* device);
const char* ovix_device_getManagementGroup(const struct ccb* device);
const char* ovix_device_getVolumeName(const struct ccb* device);
int32_t ovix_device_setExtension(struct ccb* device, void* extension);
void* ovix_device_getExtension(const struct ccb* device);
uint64_t ovix_device_getMaxLba(const struct ccb* device);
int32_t ovix_device_getMode(const struct ccb* device);
int32_t ovix_device_getState(const struct ccb* device);
int32_t ovix_device_getStats(const struct ccb* device, struct ovix_device_stats* out);
int32_t ovix_device_resetStats(struct ccb* device);
int32_t ovix_getPhysicalSectorSize(void);
int32_t ovix_getPhysicalSectorBits(void);
char* sys_strdup(const char* text);

// ---- the task thread
void taskThread(void* device);
int32_t ovix_task_handler(struct ccb* device);
void drain_requests(struct ccb* device);
// The shared records that can be taken now. Under the global mutex, every
// path that may give records back (a pass, a teardown) counts them before
// and then wakes the other devices that wait for one.
struct ccb_free_counts {
    uint32_t op, sync, page;
};
struct ccb_free_counts ccb_count_free(void);
void ccb_wake_waiting(struct ccb* self, struct ccb_free_counts before);
void timer_event(struct kal_timer* timer, void* device);

// The global mutex, held by this thread's pass or teardown so that a panic
// there gives it up.
void ccb_global_lock(void);
void ccb_global_unlock(void);
