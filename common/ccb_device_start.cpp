// Starting and stopping a device (its storage client, page table, timer and
// task thread), deleting it, the flush of its queues and the storage
// client's status reports.
#include <cstring>

#include "client/dbd_client.h"
#include "common/ccb_device.h"
#include "common/ccb_engine.h"
#include "common/ccb_trans.h"
#include "infr/trace.h"
#include "linux/kal_lock.h"
#include "linux/kal_thread.h"
#include "linux/kal_timer.h"
#include "linux/sys_diag.h"
#include "linux/sys_mem.h"
#include "linux/sys_time.h"

static constexpr auto PAGE_LINK = &ccb_page::link;

static int32_t pnp(struct ccb* d, int32_t event) { return ccb_state.pnp.callback(d, event, ccb_state.pnp.context); }

static bool_t has_client(struct ccb* d) {
    ccb_global_lock();
    bool_t r = d->client != nullptr;
    ccb_global_unlock();
    return r;
}

// Takes the thread handle off the device (under request_lock, where the
// submitters read it), then joins and frees the thread.
static void thread_join(struct ccb* d) {
    kal_spinlock_lock(d->request_lock);
    struct kal_thread* t = d->thread.exchange(nullptr);
    kal_spinlock_unlock(d->request_lock);
    if (!t) return;
    kal_thread_wake(t);
    kal_thread_join(t);
    kal_thread_free(t);
}

// A thread that ended on its own (the volume went away) is joined by the
// next command that looks at the device.
static void thread_reap(struct ccb* d) {
    if (d->thread.load() && d->stop.load()) thread_join(d);
}

static void set_plugged(struct ccb* d, int32_t on) {
    kal_spinlock_lock(d->request_lock);
    d->plugged = on;
    kal_spinlock_unlock(d->request_lock);
}

// ---- commands

int32_t ovix_ccbEnable(const struct DeviceConfig* config) {
    int32_t slot = ovix_ccbFindConfig(config, 0);
    if (slot < 0) return -11;
    return ovix_deviceEnable(ccb_state.devices[slot]);
}

int32_t ovix_ccbDisable(const struct DeviceConfig* config) {
    int32_t slot = ovix_ccbFindConfig(config, 0);
    if (slot < 0) return -11;
    struct ccb* d = ccb_state.devices[slot];
    if (config->force != 1 && ccb_slot_busy(slot)) return -23;
    return ovix_deviceDisable(d);
}

// ---- devices

int32_t ovix_deviceEnable(struct ccb* d) {
    if (!d) return -11;
    thread_reap(d);
    if (has_client(d)) return -17;
    pnp(d, OVIX_PNP_ENABLING);
    ccb_global_lock();
    int32_t r = ccb_createDBDClient(d);
    ccb_global_unlock();
    if (r != 0) return -13;
    d->stop = 0;
    struct kal_thread* t = kal_thread_create(taskThread, d, "device_thread");
    if (!t) {
        ovix_logError(OVIX_EV_NO_IO_THREAD, OVIX_MSG_NO_IO_THREAD);
        ccb_global_lock();
        ccb_destroyDBDClient(d);
        ccb_global_unlock();
        return -13;
    }
    kal_spinlock_lock(d->request_lock);
    d->thread = t;
    kal_spinlock_unlock(d->request_lock);
    kal_semaphore_up(d->thread_sem);
    kal_semaphore_down(d->start_sem);
    return 0;
}

int32_t ovix_deviceDisable(struct ccb* d) {
    if (!d) return -5;
    // The front ends go under the global mutex, where the device's pass
    // plugs in and resizes: a resize never finds them half gone, and no
    // pass plugs the device in between the unplug and the stop.
    ccb_global_lock();
    pnp(d, OVIX_PNP_DISABLING);
    if (!d->client) {
        ccb_global_unlock();
        thread_reap(d);
        return -18;
    }
    if (pnp(d, OVIX_PNP_UNPLUG) == -1) {
        ccb_global_unlock();
        return -18;
    }
    set_plugged(d, 0);
    d->stop = 1;
    ccb_global_unlock();
    thread_join(d);
    return 0;
}

int32_t ovix_deviceDelete(struct ccb* d) {
    if (!d) return -1;
    thread_reap(d);
    // A thread that panicked is parked for good, before the end of its
    // teardown: its timer, sockets and records may still be in use, so the
    // device stays, as its client does.
    if (has_client(d) || d->running.load()) return -17;
    pnp(d, OVIX_PNP_DELETING);
    // Emptied before the record goes: the console thread reads the slots
    // under the global mutex.
    ccb_global_lock();
    if (ccb_state.devices[d->slot] == d) ccb_state.devices[d->slot] = nullptr;
    ccb_global_unlock();
    ccb_device_free(d);
    return 0;
}

int32_t ccb_createDBDClient(struct ccb* d) {
    if (d->client) return -5;
    d->mc_addr = ccb_mc_group_addr();
    d->alarm_time = time_intern((etime)sys_gettime());
    d->client_ready = 0;
    d->timer = kal_timer_create();
    if (!d->timer) return -1;
    queuep_init(&d->page.waiting);
    queuep_init(&d->page.ready);
    queuep_init(&d->page.sync);
    queuep_init(&d->page.delay);
    block_queue_create(&d->request_queue);
    block_queue_create(&d->defer_queue);
    block_queue_create(&d->spare_queue);
    block_queue_create(&d->paranoid_queue);
    page_hashtbl_create("DBD", &d->page.hash, CCB_PAGE_HASH_SHIFT);
    d->page.delay_time = 0;
    kal_timer_set(d->timer, timer_event, d, CCB_TIMER_MS);
    memset((void*)d->stream, 0, sizeof d->stream);
    d->client = dbd_client_create(d, &d->signature, &d->auth_group_name, &d->volume_name, d->lock_mode,
                                  &d->mgmt_group_name, status_handler, d, FALSE);
    if (d->client) return 0;
    // Nothing of the attempt is left for the next one to leak.
    kal_timer_destroy(d->timer);
    d->timer = nullptr;
    page_hashtbl_free(&d->page.hash);
    return -1;
}

int32_t ccb_destroyDBDClient(struct ccb* d) {
    if (!d->client) return -999;
    struct ccb_free_counts before = ccb_count_free();
    // The timer reads the client and its alarm without a lock: it is
    // stopped, and its last run waited for, before they change.
    kal_timer_disable(d->timer);
    dbd_client_close(d->client);
    d->client = nullptr;
    d->trans_handler = nullptr;
    d->alarm_handler = nullptr;
    d->env = nullptr;
    d->client_ready = 0;
    ccb_flushQueues(d, FALSE);
    kal_timer_destroy(d->timer);
    d->timer = nullptr;
    sys_assert_eq_uint64(page_hashtbl_size(&d->page.hash), 0);
    page_hashtbl_free(&d->page.hash);
    close_management_channel(d);
    for (const struct trans_stream& s : d->stream) {
        const struct trans_stream* str = &s;
        sys_assert_eq_uint64(str->status, STREAM_UNUSED);
    }
    ccb_wake_waiting(d, before);
    return 0;
}

void ccb_flushQueues(struct ccb* d, bool_t ok) {
    drain_requests(d);
    ccb_request_lock(d);
    struct queuep all;
    queuep_init(&all);
    queuep_transfer(&all, &d->page.ready);
    queuep_transfer(&all, &d->page.sync);
    queuep_transfer(&all, &d->page.waiting);
    queuep_transfer(&all, &d->page.delay);
    while (!queuep_empty(&all)) {
        struct ccb_page* page = queuep_take<PAGE_LINK>(&all);
        block_queue_finish(d, &page->block, ok);
        page->need_sync = FALSE;
        page->delay = FALSE;
        page->partial = FALSE;
        // A page with operations in flight stays in the table, on no queue:
        // their completion settles it, and the teardown's flush ends what
        // is filed there meanwhile.
        if (page->nop == 0) ovix_page_release(d, page);
    }
    block_queue_finish(d, &d->request_queue, ok);
    paranoid_queue_finish(d, ok);
    ccb_request_unlock(d);
}

// ---- status reports

#define dm_point(suffix, ...) trace_point("CCB_DM", "_TRACE", "CCB_DM", suffix, __VA_ARGS__)

int32_t status_handler(void* env, dbd_client_status status, dbd_volume_status vstatus, bool_t ready,
                       bool_t manager_known, const voltime*, bool_t read_only, uint64_t npages, uint64_t) {
    struct ccb* d = (struct ccb*)env;
    dm_point(":ENTER", "status_handler");
    dm_point(":TRACE", "[%s:%s]:Device Info", d->mgmt_group, d->volume);
    dm_point(":TRACE", "status    = %u", (unsigned)status);
    dm_point(":TRACE", " enabled  = %u", (unsigned)ready);
    dm_point(":TRACE", " ro       = %u", (unsigned)read_only);
    dm_point(":TRACE", " mngr     = %u", (unsigned)manager_known);
    dm_point(":TRACE", " volume_s = %u ( %s )", (unsigned)vstatus.DBD_OPAQUE_FIELD,
             dbd_volume_status_to_string(vstatus));
    int32_t was_read_only = d->read_only;
    d->read_only = read_only ? 1 : 0;
    struct {
        uint32_t DBD_OPAQUE_FIELD;
    } v = {(uint32_t)status};
    if (!(v.DBD_OPAQUE_FIELD < DBD_CLIENT_STATUS_MAX))
        sys_assert_fail("v.DBD_OPAQUE_FIELD < DBD_CLIENT_STATUS_MAX", SYS_FILE, __LINE__, __func__);

    switch (status) {
    case DBD_CLIENT_STATUS_INIT:
        d->state = 0;
        break;
    case DBD_CLIENT_STATUS_READY:
        d->client_ready = ready ? 1 : 0;
        if (d->manager_known && !manager_known) {
            ovix_logError(OVIX_EV_LOST_MANAGER, OVIX_MSG_LOST_MANAGER, d->volume);
            d->state = 2;
        } else if (!d->manager_known && manager_known) {
            ovix_logError(OVIX_EV_ACQUIRED_MANAGER, OVIX_MSG_ACQUIRED_MANAGER, d->volume);
            d->state = 1;
        }
        d->manager_known = manager_known ? 1 : 0;
        // A device being disabled is not plugged in again.
        if (d->client_ready == 1 && !d->plugged && !d->stop) {
            d->npages = npages;
            set_plugged(d, 1);
            pnp(d, OVIX_PNP_PLUGIN);
            d->state = 1;
            ovix_manager_update();
        } else if (d->plugged && d->client_ready != 0 &&
                   (npages != d->npages || d->read_only != was_read_only)) {
            // The front end refreshes its read-only mark with the size.
            d->npages = npages;
            pnp(d, OVIX_PNP_RESIZE);
        }
        break;
    case DBD_CLIENT_STATUS_DONE:
        d->state = 3;
        set_plugged(d, 0);
        ccb_flushQueues(d, FALSE);
        ovix_logError(OVIX_EV_VOLUME_DELETED, OVIX_MSG_VOLUME_DELETED, d->volume);
        pnp(d, OVIX_PNP_REMOVED);
        d->stop = 1;
        ovix_manager_update();
        break;
    default:
        break;
    }
    dm_point(":EXIT", "status_handler");
    return 0;
}
