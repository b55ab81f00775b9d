// The device's task thread: it opens the management channel, then serves
// the device in passes under the global mutex (datagrams, stream slots,
// request intake, the storage client's alarm, delayed pages, page starts
// and syncs), sleeping between passes until something wakes it, and tears
// the storage client down as it leaves.
#include <atomic>

#include "client/dbd_client.h"
#include "common/ccb_device.h"
#include "common/ccb_engine.h"
#include "common/ccb_trans.h"
#include "infr/vmstring.h"
#include "linux/kal_lock.h"
#include "linux/kal_thread.h"
#include "linux/kal_timer.h"
#include "linux/sys_diag.h"
#include "linux/sys_time.h"

// This thread holds the global mutex in a pass, a teardown or a command.
static thread_local bool global_held;

void ccb_global_lock(void) {
    kal_mutex_lock(ccb_state.global_lock_mutex);
    global_held = true;
}

void ccb_global_unlock(void) {
    global_held = false;
    kal_mutex_unlock(ccb_state.global_lock_mutex);
}

// A thread that panics never returns to its pass: the locks it holds are
// given up here (the flag first, so that whoever takes them next sees it),
// and every later pass finds the flag and does nothing.
int32_t ovix_ccbPanic(void) {
    std::atomic_ref<int32_t>(ccb_state.panic).store(1);
    ccb_request_lock_give_up();
    if (global_held) {
        ccb_state.jump = nullptr;
        ccb_global_unlock();
    }
    return 0;
}

void drain_requests(struct ccb*) {}

void timer_event(struct kal_timer*, void* arg) {
    struct ccb* d = (struct ccb*)arg;
    if (d->client && d->alarm_handler) ccb_schedule(d, "alarm");
}

// Datagrams of one socket, at most a sweep's share. True when any came.
static bool_t datagrams(struct ccb* d, struct kal_sock* sock) {
    int n = 0;
    while (sock && n < CCB_DATAGRAMS_PER_SWEEP && datagram_receive(d, sock)) n++;
    return n > 0;
}

struct ccb_free_counts ccb_count_free(void) {
    return {ccb_op_usable(), ccb_sync_usable(), ccb_state.free.page.len};
}

// Records given back since before go to the devices that wait for one;
// they would otherwise wait for their next timer.
void ccb_wake_waiting(struct ccb* self, struct ccb_free_counts before) {
    struct ccb_free_counts now = ccb_count_free();
    bool ops = now.op > before.op;
    bool syncs = now.sync > before.sync;
    bool pages = now.page > before.page;
    if (!ops && !syncs && !pages) return;
    for (struct ccb* e : ccb_state.devices) {
        if (!e || e == self || !e->client || !dbd_client_ready(e->client)) continue;
        kal_spinlock_lock(e->request_lock);
        bool waits = (ops && (!queuep_empty(&e->page.ready) || !queuep_empty(&e->page.waiting))) ||
                     (syncs && !queuep_empty(&e->page.sync)) || (pages && !block_queue_empty(&e->request_queue));
        struct kal_thread* t = e->thread.load();
        if (waits && t) kal_thread_wake(t); // "record_free"
        kal_spinlock_unlock(e->request_lock);
    }
}

int32_t ovix_task_handler(struct ccb* d) {
    sys_assert(d);
    ccb_global_lock();
    ccb_state.jump = kal_setjump();
    if (d->client && !ccb_panicked()) {
        struct ccb_free_counts before = ccb_count_free();
        bool_t more = FALSE;
        for (int sweep = 0;; sweep++) {
            bool_t traffic = FALSE;
            if (datagrams(d, d->sock)) traffic = TRUE;
            if (datagrams(d, d->mc_sock)) traffic = TRUE;
            for (uint32_t i = 0; i < CCB_MAX_STREAMS; i++)
                if (ccb_stream_step(d, i)) traffic = TRUE;
            drain_requests(d);
            ccb_intake(d);

            etime now = time_intern((etime)sys_gettime());
            if (d->alarm_handler && now >= d->alarm_time) {
                d->alarm_time = now + CCB_ALARM_USECS;
                d->alarm_handler(d->env, now);
            }
            ccb_pages_step(d, now);
            // A send stops at the per-call limit, not when the socket is
            // full, so no write-space event follows: what is left of it, or
            // of a message this sweep started, is sent in the next sweep.
            if (!traffic && ccb_stream_send_waiting(d)) traffic = TRUE;
            if (d->stop || !traffic) break;
            if (sweep == CCB_MAX_SWEEPS - 1) {
                more = TRUE;
                break;
            }
        }
        // Work left at the sweep limit is taken up in the next pass, after
        // the mutex has been given to the others.
        if (more) ccb_schedule(d, "sweep_limit");
        ccb_wake_waiting(d, before);
    }
    ccb_state.jump = nullptr;
    ccb_global_unlock();
    return 0;
}

void taskThread(void* arg) {
    struct ccb* d = (struct ccb*)arg;
    sys_assert(d);
    // The enabling command stores the handle after the thread is made.
    while (!d->thread.load()) kal_semaphore_down(d->thread_sem);
    struct kal_thread* self = d->thread.load();

    char* name = sys_sprintf("tavo:%d", (int)d->slot);
    if (name) {
        kal_thread_demonize(name);
        string_free(name);
    } else {
        kal_thread_demonize("tavo:x");
    }
    kal_thread_setPriority(self, 0);
    kal_semaphore_up(d->start_sem);

    kal_timer_enable(d->timer);
    d->running = 1;

    bool logged = false;
    while (!d->stop) {
        ccb_global_lock();
        d->mc_addr = ccb_mc_group_addr();
        int32_t r = create_management_channel(d);
        if (r == 0) d->alarm_time = time_intern((etime)sys_gettime());
        ccb_global_unlock();
        if (r == 0) {
            ccb_schedule(d, "sock_online");
            break;
        }
        if (!logged) ovix_logError(OVIX_EV_NO_MGMT_CHANNEL, OVIX_MSG_NO_MGMT_CHANNEL, d->volume);
        logged = true;
        kal_sleep_ms(CCB_MGMT_RETRY_MS);
    }

    while (!d->stop) {
        ovix_task_handler(d);
        if (!d->stop) {
            kal_thread_sleep_idle(self);
            ccb_stat_add(d->stats.cycles, 1);
        }
    }

    ccb_global_lock();
    // After a panic the client and the records it holds are left alone.
    if (!ccb_panicked()) ccb_destroyDBDClient(d);
    ccb_global_unlock();
    d->running = 0;
    kal_thread_terminate(self);
}
