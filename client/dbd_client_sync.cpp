// Page syncs: entry points and the held completions. The engine's body is
// still to come; until then every sync is refused as not ready.
#include "client/dbd_client_sync.h"
#include "client/dbd_client_impl.h"
#include "linux/sys_diag.h"

const char* dbd_client_phase_to_string(dbd_client_phase phase) {
    switch (phase) {
    case DBD_CLIENT_PHASE_STATUS: return "sync_status";
    case DBD_CLIENT_PHASE_ZERO: return "sync_zero";
    case DBD_CLIENT_PHASE_COPY: return "sync_copy";
    case DBD_CLIENT_PHASE_DELETE: return "sync_delete";
    case DBD_CLIENT_PHASE_READ: return "sync_read";
    case DBD_CLIENT_PHASE_WRITE: return "sync_write";
    default: break;
    }
    sys_abort();
}

uint32_t dbd_client_sync_bound(uint32_t nlayer) { return 16u * (nlayer + 1u); }

dbd_status dbd_client_sync_flat(client_sync_op* op, dbd_client_t* s, uint64_t virt, struct iovec* iovec,
                                dbd_client_closure closure, bool_t for_write) {
    (void)op, (void)s, (void)virt, (void)iovec, (void)closure, (void)for_write;
    return DBD_STATUS_NOT_READY;
}

dbd_status dbd_client_sync(dbd_client_t* s, uint64_t virt, struct iovec* iovec, dbd_client_closure closure,
                           bool_t for_write) {
    (void)s, (void)virt, (void)iovec, (void)closure, (void)for_write;
    return DBD_STATUS_NOT_READY;
}

void dbd_client_complete_delayed_sync_requests(dbd_client_t* s) {
    sys_assert(!s->delay.enabled);
    struct queuep1 held;
    queuep1_init(&held);
    queuep1_transfer(&held, &s->delay.queue_sync);
    sys_assert(queuep1_empty(&held));
}
