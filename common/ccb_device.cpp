// The device table with its shared records, and the device records:
// adding, finding and deleting, the accessors and the statistics.
#include <cstring>
#include <new>

#include "common/ccb_device.h"
#include "common/ccb_engine.h"
#include "dbd/dbd_types.h"
#include "infr/marsh.h"
#include "infr/md5.h"
#include "infr/trace.h"
#include "linux/kal_hostname.h"
#include "linux/kal_lock.h"
#include "linux/sys_diag.h"
#include "linux/sys_mem.h"
#include "linux/sys_time.h"

#define dm_trace(...) trace_point("CCB_DM", "_TRACE", "CCB_DM", ":TRACE", __VA_ARGS__)

static constexpr auto PAGE_LINK = &ccb_page::link;
static constexpr auto OP_LINK = &ccb_op::link;
// These name the member that links each record type into its free list, so a record needs no
// separate list node; adding and taking must use the same one.
static constexpr auto SYNC_LINK = &ccb_sync::link;

// Returns null both for a null text and when memory runs out. The copy takes strlen + 1 bytes, the
// size to give back to sys_free.
char* sys_strdup(const char* text) {
    if (!text) return nullptr;
    size_t n = strlen(text) + 1;
    char* s = (char*)sys_alloc(n);
    if (s) memcpy(s, text, n);
    return s;
}

// sys_free wants the storage size, which is recomputed here from the text: "abc" gives back 4
// bytes. This fits the copies of sys_strdup and config_dup, whose storage is exactly the text and
// its NUL.
static void strfree(char* s) {
    if (s) sys_free(s, strlen(s) + 1);
}

// ---- shared records

static void sync_free(struct ccb_sync* sync) {
    // A record whose setup stopped half way has null entries here, so each buffer is tested before
    // it is freed.
    for (uint32_t i = 0; i < CCB_SYNC_BUFFERS; i++)
        if (sync->buffers[i]) sys_free(sync->buffers[i], CCB_SECTOR_SIZE);
    sys_free(sync, sizeof *sync);
}

// Frees just what is on the three free lists at this moment. A record still held by a device is
// not reached, which is why cleanup compares the list lengths with the totals before it calls
// this.
static void records_free(void) {
    while (!queuep1_empty(&ccb_state.free.sync)) sync_free(queuep1_take<SYNC_LINK>(&ccb_state.free.sync));
    while (!queuep1_empty(&ccb_state.free.op)) {
        struct ccb_op* op = queuep1_take<OP_LINK>(&ccb_state.free.op);
        sys_free(op, sizeof *op);
    }
    while (!queuepl_empty(&ccb_state.free.page)) {
        struct ccb_page* page = queuepl_take<PAGE_LINK>(&ccb_state.free.page);
        sys_free(page, sizeof *page);
    }
}

// 0, -6 or -7.
static int32_t records_make(int32_t num_pages) {
    // Only a failed sync record gives -6; a failed sector buffer, page or op gives -7. Nothing is
    // released here on failure: the caller runs table_undo, which finds all that was made through
    // the free lists.
    for (int32_t i = 0; i < DBD_NUM_SYNC; i++) {
        struct ccb_sync* sync = (struct ccb_sync*)sys_alloc_zero(sizeof(struct ccb_sync));
        if (!sync) return -6;
        new (sync) ccb_sync();
        sync->state = nullptr;
        // The record is queued before its buffers are allocated, so that if one of them fails,
        // records_free still finds the record and the buffers it already has.
        queuep1_add<SYNC_LINK>(&ccb_state.free.sync, sync);
        for (uint32_t b = 0; b < CCB_SYNC_BUFFERS; b++) {
            sync->buffers[b] = (uint8_t*)sys_alloc(CCB_SECTOR_SIZE);
            if (!sync->buffers[b]) return -7;
        }
    }
    for (int32_t i = 0; i < num_pages; i++) {
        struct ccb_page* page = (struct ccb_page*)sys_alloc_zero(sizeof(struct ccb_page));
        if (!page) return -7;
        new (page) ccb_page();
        queuepl_add<PAGE_LINK>(&ccb_state.free.page, page);
    }
    for (int32_t i = 0; i < DBD_NUM_OP; i++) {
        struct ccb_op* op = (struct ccb_op*)sys_alloc_zero(sizeof(struct ccb_op));
        if (!op) return -7;
        new (op) ccb_op();
        queuep1_add<OP_LINK>(&ccb_state.free.op, op);
    }
    return 0;
}

// What a table start made, undone (a start that failed half way).
static void table_undo(void) {
    records_free();
    if (ccb_state.pool) pool_destroy(ccb_state.pool);
    ccb_state.pool = nullptr;
    ccb_state.pnp.callback = nullptr;
    ccb_state.pnp.context = nullptr;
    ccb_state.initialized = 0;
}

// ---- the locks and the busy check

static tavo_busy_handler_t busy_handler;

// Makes only the mutexes that do not exist yet, so a repeated call keeps those in use. If either
// is missing afterwards both are destroyed, so the caller finds either the pair or neither.
int32_t ovix_ccbCreateLocks(void) {
    if (!ccb_state.global_lock_mutex) ccb_state.global_lock_mutex = kal_mutex_create();
    if (!ccb_state.ioctl_lock_mutex) ccb_state.ioctl_lock_mutex = kal_mutex_create();
    if (ccb_state.global_lock_mutex && ccb_state.ioctl_lock_mutex) return 0;
    ovix_ccbDestroyLocks();
    return -1;
}

// The table must be cleaned up first, since its commands take these mutexes. Either pointer may be
// null, as after a half-failed create, and both are cleared so that a second call does nothing.
void ovix_ccbDestroyLocks(void) {
    sys_assert(!ccb_state.initialized);
    if (ccb_state.ioctl_lock_mutex) kal_mutex_destroy(ccb_state.ioctl_lock_mutex);
    if (ccb_state.global_lock_mutex) kal_mutex_destroy(ccb_state.global_lock_mutex);
    ccb_state.ioctl_lock_mutex = nullptr;
    ccb_state.global_lock_mutex = nullptr;
}

void ovix_ccbSetBusyHandler(tavo_busy_handler_t handler) { busy_handler = handler; }

// A handler answer of zero or less counts as not busy, as does having no handler.
bool_t ccb_slot_busy(int32_t slot) { return busy_handler && busy_handler(slot) > 0; }

// ---- table start and cleanup

// Runs under the command mutex: the control device exists already, and a
// command must find the table either not started or complete.
static int32_t table_start(tavo_pnp_handler_t callback, void* context, int32_t pool_size, int32_t scc_enabled,
                           int32_t num_pages) {
    ccb_state.page_count = num_pages;
    ccb_state.initialized = 1;
    ccb_state.pnp.callback = callback;
    ccb_state.pnp.context = context;

    ccb_state.panic = 0;
    ccb_state.jump = nullptr;
    ccb_state.pool_size = pool_size;
    ccb_state.pool = pool_create(pool_size);
    for (struct ccb*& d : ccb_state.devices) d = nullptr;
    // The lists are initialized before the pool is checked, because table_undo drains them even
    // when the pool is what failed.
    queuep1_init(&ccb_state.free.sync);
    queuep1_init(&ccb_state.free.op);
    queuepl_init(&ccb_state.free.page);
    if (!ccb_state.pool) {
        table_undo();
        return -7;
    }

    int32_t r = records_make(num_pages);
    if (r != 0) {
        table_undo();
        return r;
    }
    // The console starts last, when nothing after it can fail, so table_undo never has to stop its
    // thread. Its result is ignored: a table without a console is still a successful start.
    if (scc_enabled == 1) ovix_manager_start();
    sys_eprintf(" + MaxTargets:                  %d\n", CCB_MAX_DEVICES);
    return 0;
}

int32_t ovix_ccbInitializeEx(tavo_pnp_handler_t callback, void* context, int32_t pool_size, int32_t scc_enabled,
                             int32_t num_pages) {
    sys_eprintf(" + Tavo core version:           %s\n", ovix_core_version);
    // The callback is required because ovix_ccbAddConfig calls it for each new device without
    // testing for null.
    if (ccb_state.initialized || !callback) return -1;
    if (num_pages < 64) return -1;
    // Without a record no request could ever be served.
    if (pool_size <= 0) return -1;
    // Module start makes the locks before the control device exists.
    if (!ccb_state.global_lock_mutex || !ccb_state.ioctl_lock_mutex) return -1;

    kal_mutex_lock(ccb_state.ioctl_lock_mutex);
    int32_t r = table_start(callback, context, pool_size, scc_enabled, num_pages);
    kal_mutex_unlock(ccb_state.ioctl_lock_mutex);
    return r;
}

// Disables and deletes the devices, stops the console, and then frees the pool and the shared
// records, in that order, because devices use both. Returns -1 if the table was not started,
// otherwise 0, also after a panic, when the pool and records are kept.
int32_t ovix_ccbCleanup(void) {
    if (!ccb_state.initialized) return -1;
    kal_mutex_lock(ccb_state.ioctl_lock_mutex);
    // Cleared before the devices go, so code that tests the flag sees the table as down during the
    // teardown.
    ccb_state.initialized = 0;
    for (int32_t i = 0; i < CCB_MAX_DEVICES; i++) {
        struct ccb* d = ccb_state.devices[i];
        if (!d) continue;
        ovix_deviceDisable(d);
        // After a panic a device whose thread parked keeps its client: it
        // stays, as the records it holds do.
        ovix_deviceDelete(d);
    }
    kal_mutex_unlock(ccb_state.ioctl_lock_mutex);
    // Also after a panic: the console's thread must not outlive the locks.
    ovix_manager_stop();

    if (ccb_state.panic) {
        // A parked thread may still hold shared records and the pool's
        // records: nothing of it is freed.
        return 0;
    }
    pool_destroy(ccb_state.pool);
    ccb_state.pool = nullptr;
    // With all devices gone every shared record should be back on its list. A shorter list means
    // something still holds a record, which records_free would miss. Pages are checked twice, by
    // walking the queue and by the length kept beside it.
    sys_assert_eq_uint64(queuep1_length(&ccb_state.free.sync), DBD_NUM_SYNC);
    sys_assert_eq_uint64(queuep1_length(&ccb_state.free.op), DBD_NUM_OP);
    sys_assert_eq_uint64(queuep_length(&ccb_state.free.page.q), (uint64_t)ccb_state.page_count);
    sys_assert_eq_uint64(ccb_state.free.page.len, (uint64_t)ccb_state.page_count);
    records_free();
    ccb_state.pnp.callback = nullptr;
    ccb_state.pnp.context = nullptr;
    return 0;
}

// ---- configuration names

// A configuration that breaks the name or list rules: nothing is made or
// changed.
static constexpr int32_t CONFIG_REFUSED = -15;

// Terminated inside its field, and a valid protocol name.
static bool_t config_name_ok(const char* field) {
    // The order matters: memchr first proves that a NUL lies within the 256 bytes, and only then
    // may the text be handed on as a string.
    return memchr(field, 0, CCB_CONFIG_NAME_LEN) != nullptr && dbd_name_string_ok(field);
}

static bool_t config_names_ok(const struct DeviceConfig* c) {
    return config_name_ok(c->management_group) && config_name_ok(c->volume_name) && config_name_ok(c->auth_group);
}

// A field without a NUL in its 256 bytes matches nothing; without that test strcmp could read past
// it into the next field of the packed record.
static bool_t name_matches(const char* copy, const char* field) {
    if (!copy) return FALSE;
    size_t n = strnlen(field, CCB_CONFIG_NAME_LEN);
    if (n == CCB_CONFIG_NAME_LEN) return FALSE;
    return strcmp(copy, field) == 0;
}

// Never reads beyond the field: a full one without a NUL gives n = 256 and a copy of 257 bytes,
// terminated here. Returns null without memory.
static char* config_dup(const char* field) {
    size_t n = strnlen(field, CCB_CONFIG_NAME_LEN);
    char* s = (char*)sys_alloc(n + 1);
    if (!s) return nullptr;
    memcpy(s, field, n);
    s[n] = 0;
    return s;
}

// The count matters only when use_unicast is 1; otherwise set_gossip_list ignores it and stores 0,
// so any value passes. With unicast on, both ends are checked, as the field is signed.
static bool_t unicast_count_ok(int16_t use_unicast, int16_t count) {
    return use_unicast != 1 || (count >= 0 && count <= CCB_MAX_UNICAST);
}

// The count must have passed unicast_count_ok, since it bounds the copy into the device's fixed
// array. With unicast off only the count is reset; old addresses stay in the array beyond it. For
// a device already in the table the caller holds the global mutex.
static void set_gossip_list(struct ccb* d, const struct DeviceConfig* c) {
    d->use_multicast = c->use_multicast;
    if (c->use_unicast == 1) {
        d->unicast_count = c->unicast_count;
        for (int32_t i = 0; i < c->unicast_count; i++) d->unicast_list[i] = c->unicast_list[i];
    } else {
        d->unicast_count = 0;
    }
}

// ---- finding

int32_t ovix_ccbFindFreeSlot(void) {
    for (int32_t i = 0; i < CCB_MAX_DEVICES; i++)
        if (!ccb_state.devices[i]) return i;
    return CCB_MAX_DEVICES;
}

// Slot -1 means search by management group and volume name, both of which must match. Any other
// slot is taken as the index itself and the names are not compared; with names_only set such a
// request finds nothing. The result is a slot in use, or -6.
int32_t ovix_ccbFindConfig(const struct DeviceConfig* config, int32_t names_only) {
    if (config->slot == -1) {
        for (int32_t i = 0; i < CCB_MAX_DEVICES; i++) {
            struct ccb* d = ccb_state.devices[i];
            if (d && name_matches(d->mgmt_group, config->management_group) &&
                name_matches(d->volume, config->volume_name))
                return i;
        }
        return -6;
    }
    if (names_only) return -6;
    // The cast turns a negative slot into a huge number, so one comparison covers both ends: -2
    // becomes 4294967294 and fails before the array is read.
    if ((uint32_t)(int32_t)config->slot < CCB_MAX_DEVICES && ccb_state.devices[config->slot]) return config->slot;
    return -6;
}

// ---- adding and deleting

static constexpr size_t kStatCounters = sizeof(ovix_device_stats) / sizeof(uint64_t);

static uint64_t* stat_words(struct ovix_device_stats* s) { return reinterpret_cast<uint64_t*>(s); }

static void stats_reset(struct ovix_device_stats* s) {
    for (size_t i = 0; i < kStatCounters; i++)
        std::atomic_ref<uint64_t>(stat_words(s)[i]).store(0, std::memory_order_relaxed);
    // This must follow the loop, which zeroes the whole structure including this word. Its
    // starting value is all ones rather than 0.
    std::atomic_ref<uint64_t>(s->reserved[1]).store(~(uint64_t)0, std::memory_order_relaxed);
}

// Also takes a half-built record: whatever is still null is skipped, which ovix_ccbAddConfig
// relies on when an allocation fails. It does not touch the table, so a record that was published
// must have left its slot first. The destructor is called by hand because the record was
// constructed in sys_alloc memory.
void ccb_device_free(struct ccb* d) {
    strfree(d->mgmt_group);
    strfree(d->auth_group);
    strfree(d->host_name);
    strfree(d->volume);
    if (d->block_hash) sys_free(d->block_hash, d->block_hash_size);
    if (d->request_lock) kal_spinlock_destroy(d->request_lock);
    if (d->start_sem) kal_semaphore_destroy(d->start_sem);
    if (d->thread_sem) kal_semaphore_destroy(d->thread_sem);
    d->~ccb();
    sys_free(d, sizeof *d);
}

// Checks the request before allocating anything, builds the record privately, and puts it in the
// table once it is complete. Returns -10 for a name pair or slot already in use and for slots
// below -1, -19 for a full table or a slot too high, CONFIG_REFUSED for bad names or counts, and
// -9999 without memory.
int32_t ovix_ccbAddConfig(const struct DeviceConfig* config) {
    // This finds a duplicate name pair only when the request leaves the slot open with -1; for a
    // given slot the check below is whether it is occupied.
    if (ovix_ccbFindConfig(config, 1) >= 0) return -10;
    int32_t slot;
    if (config->slot == -1) {
        slot = ovix_ccbFindFreeSlot();
        if (slot == CCB_MAX_DEVICES) return -19;
    } else if (config->slot >= 0 && config->slot < CCB_MAX_DEVICES) {
        if (ccb_state.devices[config->slot]) return -10;
        slot = config->slot;
    } else if (config->slot >= CCB_MAX_DEVICES) {
        return -19;
    } else {
        return -10;
    }
    if (!config_names_ok(config)) return CONFIG_REFUSED;
    // The count indexes a 16-entry list.
    if (!unicast_count_ok(config->use_unicast, config->unicast_count)) return CONFIG_REFUSED;

    struct ccb* d = (struct ccb*)sys_alloc_zero(sizeof(struct ccb));
    if (!d) return -9999;
    new (d) ccb();
    d->read_only = 1;
    d->stop = 0;
    d->client = nullptr;
    d->plugged = 0;
    d->manager_known = 0;
    d->state = 0;
    d->reserved = 0;
    d->request_lock = kal_spinlock_create();
    d->start_sem = kal_semaphore_create(0);
    d->thread_sem = kal_semaphore_create(0);
    d->flags = config->flags;
    block_queue_create(&d->request_queue);
    block_queue_create(&d->defer_queue);
    block_queue_create(&d->spare_queue);
    block_queue_create(&d->paranoid_queue);

    d->mgmt_group = config_dup(config->management_group);
    d->auth_group = config_dup(config->auth_group);
    d->host_name = zel_sys_gethostname();
    d->volume = config_dup(config->volume_name);
    // All allocations are tested together, as ccb_device_free copes with any mix of made and
    // missing parts.
    if (!d->mgmt_group || !d->auth_group || !d->host_name || !d->volume || !d->request_lock || !d->start_sem ||
        !d->thread_sem) {
        ccb_device_free(d);
        return -9999;
    }
    if (strlen(d->host_name) >= DBD_NAME_LEN) d->host_name[DBD_NAME_LEN - 1] = 0;
    dbd_name_set(&d->mgmt_group_name, d->mgmt_group, "CCB Tavo Driver");
    dbd_name_set(&d->auth_group_name, d->auth_group, "CCB Tavo Driver");
    dbd_name_set(&d->client_name, d->host_name, "CCB Tavo Driver");
    dbd_name_set(&d->volume_name, d->volume, "CCB Tavo Driver");

    // The system id is the MD5 of the management group name, so devices configured with the same
    // group get the same id.
    md5(d->mgmt_group, (uint32_t)strlen(d->mgmt_group), &d->system_id);
    d->signature.name = d->client_name;

    dm_trace("Starting Device:\n");
    dm_trace("  ClientName:   [%s]\n", d->host_name);
    dm_trace("  SystemId:     [%s]\n", d->mgmt_group);
    dm_trace("  Volume:       [%s]\n", d->volume);
    // The auth group is a credential: never in a trace line.
    dm_trace("  AuthGroup:    [%s]\n", "********");
    dm_trace("  IP Binding:   [%u]\n", (unsigned)config->ip_bind);
    dm_trace("  LockMode:     [%d]\n", (int)config->lock_mode);
    dm_trace("  Multicast:    [%d]\n", (int)config->use_multicast);
    dm_trace("  Unicast:      [%d]\n", (int)config->use_unicast);
    dm_trace("  Gossipers:    [%d]\n", (int)config->unicast_count);
    for (int32_t i = 0; i < CCB_MAX_UNICAST; i++) dm_trace("  Gosip[%d]:   %li\n", (int)i, (long)config->unicast_list[i]);

    if (config->lock_mode == 0) {
        d->lock_mode = DBD_VOLUME_LOCK_MODE_EXCLUSIVE;
    } else if (config->lock_mode == 1) {
        d->lock_mode = DBD_VOLUME_LOCK_MODE_SHARED;
    } else {
        // An unknown mode, such as 2, does not fail the add: it is logged with the volume name and
        // the device becomes shared. The last byte is set so that the logged text is terminated in
        // any case.
        char vol[CCB_CONFIG_NAME_LEN];
        memcpy(vol, config->volume_name, sizeof vol);
        vol[sizeof vol - 1] = 0;
        ovix_logError(OVIX_EV_LOCK_MODE_INVALID, OVIX_MSG_LOCK_MODE_INVALID, vol);
        d->lock_mode = DBD_VOLUME_LOCK_MODE_SHARED;
    }

    // The signature's digest is made from the client and volume names, the lock mode, the host
    // name and the current time. The names and the lock mode must therefore be final before this
    // point.
    struct marsh* m = marsh_create();
    marsh_dbd_name(m, &d->signature.name);
    marsh_dbd_name(m, &d->volume_name);
    marsh_enum(m, d->lock_mode.DBD_OPAQUE_FIELD, 3);
    marsh_string(m, d->host_name);
    dbd_marsh_rand((uint64_t)sys_gettime(), m, &d->signature.md5);
    marsh_free(m);

    d->client_ready = 1;
    d->ip_bind = config->ip_bind;
    set_gossip_list(d, config);
    d->slot = slot;
    d->running = 0;
    stats_reset(&d->stats);
    d->pool = ccb_state.pool;

    // The map is optional: if its memory cannot be had, the device is still added, with size and
    // flags set to 0.
    if (d->flags & CCB_FLAG_PARANOID) {
        d->block_hash_size = CCB_BLOCK_HASH_SIZE;
        sys_eprintf(" + Tavo Paranoid Mode:          enabled\n");
        sys_eprintf(" + Tavo Hash Size:              %d\n", (int)d->block_hash_size);
        d->block_hash = (uint8_t*)sys_alloc_zero(d->block_hash_size);
        if (!d->block_hash) {
            d->block_hash_size = 0;
            d->flags = 0;
        }
    }

    // The console thread reads the slots under the global mutex.
    ccb_global_lock();
    // From here on other threads can see the record, so everything they read must have been filled
    // in above.
    ccb_state.devices[slot] = d;
    ccb_global_unlock();
    sys_assert(ccb_state.pnp.callback);
    // Called after the slot is filled, so the device can already be found in the table, and
    // without the global mutex held by this function.
    ccb_state.pnp.callback(d, OVIX_PNP_ADDED, ccb_state.pnp.context);
    ccb_global_lock();
    // The console push needs the global mutex held. Its result is ignored, as it is -1 whenever no
    // responder runs, which must not fail the add.
    ovix_manager_update();
    ccb_global_unlock();
    return 0;
}

// Returns -11 when no device matches and -23 while its front ends are busy. An error from
// ovix_deviceDelete is passed on, and the consoles are then not told, as they are only after a
// successful delete.
int32_t ovix_ccbDeleteConfig(const struct DeviceConfig* config) {
    int32_t slot = ovix_ccbFindConfig(config, 0);
    if (slot < 0) return -11;
    // A front end still open or transferring would use the freed record.
    if (ccb_slot_busy(slot)) return -23;
    int32_t r = ovix_deviceDelete(ccb_state.devices[slot]);
    if (r != 0) return r;
    ccb_global_lock();
    ovix_manager_update();
    ccb_global_unlock();
    return 0;
}

// ---- accessors

int32_t ovix_device_getId(const struct ccb* d) { return d ? d->slot : -5; }
const char* ovix_device_getManagementGroup(const struct ccb* d) { return d ? d->mgmt_group : nullptr; }
const char* ovix_device_getVolumeName(const struct ccb* d) { return d ? d->volume : nullptr; }

int32_t ovix_device_setExtension(struct ccb* d, void* extension) {
    if (!d) return -5;
    d->extension = extension;
    return 0;
}

void* ovix_device_getExtension(const struct ccb* d) { return d ? d->extension : nullptr; }

// The last sector number, with 512 sectors to a page: 1 page gives 511 and 2 pages give 1023. Zero
// pages are caught first, since 0 - 1 would wrap to the largest 64-bit value; so 0 stands for no
// size yet or no device. The page count is loaded once, so the test and the result use the same
// value.
uint64_t ovix_device_getMaxLba(const struct ccb* d) {
    uint64_t npages = d ? d->npages.load() : 0;
    if (npages == 0) return 0;
    return npages * 512 - 1;
}

// Gives 1 only for an exclusive device that is not read-only. A shared device, a null one and a
// freshly added one, which starts with read_only at 1, all give 0.
int32_t ovix_device_getMode(const struct ccb* d) {
    if (!d) return 0;
    sys_assert(d->lock_mode.DBD_OPAQUE_FIELD < 3);
    if (d->lock_mode == DBD_VOLUME_LOCK_MODE_SHARED) return 0;
    return d->read_only == 1 ? 0 : 1;
}

int32_t ovix_device_getState(const struct ccb* d) { return d ? d->state.load() : -1; }

// Each counter is read atomically, but not the set as a whole: counters that change during the
// copy may come from slightly different moments. The const_cast is there because atomic_ref needs
// a non-const object; nothing is written to the device.
int32_t ovix_device_getStats(const struct ccb* d, struct ovix_device_stats* out) {
    if (!d || !out) return -5;
    uint64_t* from = stat_words(const_cast<ovix_device_stats*>(&d->stats));
    for (size_t i = 0; i < kStatCounters; i++)
        stat_words(out)[i] = std::atomic_ref<uint64_t>(from[i]).load(std::memory_order_relaxed);
    return 0;
}

int32_t ovix_device_resetStats(struct ccb* d) {
    if (!d) return -5;
    stats_reset(&d->stats);
    return 0;
}

int32_t ovix_getPhysicalSectorSize(void) { return 512; }
// The shift that matches the sector size: 1 << 9 is 512.
int32_t ovix_getPhysicalSectorBits(void) { return 9; }

// ---- the gossip list

int32_t ovix_ccbModifyGossipList(const struct DeviceConfig* config) {
    int32_t slot = ovix_ccbFindConfig(config, 0);
    if (slot < 0) return -11;
    // Checked before anything is changed, so a refused request leaves the old list in force.
    if (!unicast_count_ok(config->use_unicast, config->unicast_count)) return CONFIG_REFUSED;
    struct ccb* d = ccb_state.devices[slot];
    // The mode, count and addresses change under one hold of the mutex, so a reader that also
    // takes it never sees a new count with old addresses.
    ccb_global_lock();
    set_gossip_list(d, config);
    ccb_global_unlock();
    return 0;
}
