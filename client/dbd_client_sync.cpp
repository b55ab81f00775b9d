// The syncs held while a layout is replaced. Nothing starts a sync yet, so
// the queue stays empty; the sync engine completes what it held here.
#include "client/dbd_client_impl.h"
#include "linux/sys_diag.h"

void dbd_client_complete_delayed_sync_requests(dbd_client_t* s) {
    sys_assert(!s->delay.enabled);
    struct queuep1 held;
    queuep1_init(&held);
    queuep1_transfer(&held, &s->delay.queue_sync);
    // No sync record exists to complete before the sync engine starts them.
    sys_assert(queuep1_empty(&held));
}
