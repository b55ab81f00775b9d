#pragma once
// A device's queues, and the page engine's steps of a service pass (intake,
// the move of delayed pages, operation and sync starts), for the tests and
// benchmarks that drive a device without its task thread.
#include "common/ccb.h"
#include "common/ccb_engine.h"
#include "linux/kal_lock.h"
#include "linux/sys_time.h"

inline constexpr auto CCB_STEPS_PAGE_LINK = &ccb_page::link;

inline void ccb_device_init(ccb* d) {
    d->request_lock = kal_spinlock_create();
    block_queue_create(&d->request_queue);
    block_queue_create(&d->defer_queue);
    block_queue_create(&d->spare_queue);
    block_queue_create(&d->paranoid_queue);
    queuep_init(&d->page.waiting);
    queuep_init(&d->page.ready);
    queuep_init(&d->page.sync);
    queuep_init(&d->page.delay);
}

inline ccb_page* page_queue_head(queuep* q) {
    return queuep_empty(q) ? nullptr : queue_link<CCB_STEPS_PAGE_LINK>::owner(q->body.prev);
}

// Takes the submitted requests into their pages.
inline void engine_intake(ccb* d) {
    kal_spinlock_lock(d->request_lock);
    if (d->flags & CCB_FLAG_PARANOID) paranoid_get_buffers(d);
    get_buffers(d);
    kal_spinlock_unlock(d->request_lock);
}

inline void engine_pass(ccb* d) {
    engine_intake(d);
    etime now = (etime)sys_gettime();
    if (now >= d->page.delay_time) {
        d->page.delay_time = now + 10000000;
        queuep_transfer(&d->page.sync, &d->page.delay);
    }
    if (!dbd_client_ready(d->client)) return;
    while (ccb_op_available()) {
        if (queuep_empty(&d->page.ready)) {
            ccb_page* p = page_queue_head(&d->page.waiting);
            if (!p) break;
            queuep_unlink<CCB_STEPS_PAGE_LINK>(p);
            p->partial = TRUE;
            queuep_add<CCB_STEPS_PAGE_LINK>(&d->page.ready, p);
        } else {
            page_start(d, page_queue_head(&d->page.ready));
        }
    }
    while (!queuep_empty(&d->page.sync) && ccb_sync_available()) {
        ccb_page* p = page_queue_head(&d->page.sync);
        queuep_unlink<CCB_STEPS_PAGE_LINK>(p);
        ccb_sync* s = ccb_sync_take();
        s->state = d;
        sync_start(d, p, s);
    }
}
