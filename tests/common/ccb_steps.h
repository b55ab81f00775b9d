#pragma once
// A device's queues and a look at their heads, for the tests and benchmarks
// that drive a device without its task thread.
#include "common/ccb.h"
#include "common/ccb_engine.h"
#include "linux/kal_lock.h"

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
