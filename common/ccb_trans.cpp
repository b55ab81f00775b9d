// The transport operations carried out without a socket: handles, the
// upcall registration, the device's own addresses and the clock.
#include "common/ccb_trans.h"

#include <new>

#include "infr/trace.h"
#include "linux/sys_diag.h"
#include "linux/sys_mem.h"
#include "linux/sys_time.h"

// A handle names a device, an endpoint and an address but holds no stream: each send looks the
// stream up by endpoint, so a handle outlives the streams it causes. The upcalls registered here
// are stored in the device, where the stream code finds them.
#define ccb_trace(text) trace_point("CCB", "", "CCB", "", text)

// Copies endpoint and address, so the caller's may go. Nothing connects before the first send.
struct trans_xmit* dbd_trans_connect(struct ccb* device, const dbd_endpt_t* endpt, const dbd_addr_t* addr) {
    sys_assert(addr);
    struct trans_xmit* x = new (sys_alloc(sizeof(struct trans_xmit))) trans_xmit;
    x->device = device;
    x->endpt = *endpt;
    x->addr = *addr;
    return x;
}

// Takes over m, even when it is dropped.
void dbd_trans_xmit(struct trans_xmit* xmit, struct marsh* m) { do_stream_xmit(xmit->device, xmit, m); }

// Points into the handle and is valid until that is freed.
const dbd_endpt_t* dbd_trans_xmit_endpt(struct trans_xmit* xmit) { return &xmit->endpt; }

void dbd_trans_xmit_kick(struct trans_xmit* xmit) {
    ccb_trace("trans_xmit_kick");
    // FALSE only looks for an open stream. Closing it drops its unsent messages and affects every
    // handle with this endpoint.
    struct trans_stream* str = stream_connect(xmit->device, xmit, FALSE);
    if (str) stream_close(xmit->device, str, "xmit_free");
}

void dbd_trans_xmit_free(struct trans_xmit* xmit) {
    ccb_trace("trans_xmit_free");
    dbd_trans_xmit_kick(xmit);
    sys_free(xmit, sizeof *xmit);
}

dbd_endpt_t dbd_trans_endpt(struct ccb* device) { return device->endpt; }

dbd_addr_t dbd_trans_addr(struct ccb* device) {
    ccb_trace("trans_addr");
    return device->addr;
}

void dbd_trans_handler(struct ccb* device, dbd_trans_handler_t trans_handler, dbd_trans_spare_t spare,
                       dbd_trans_stream_t stream_init, dbd_trans_stream_t stream_done,
                       dbd_trans_alarm_t alarm_handler, void* env) {
    ccb_trace("trans_handler");
    // Registration happens once per device.
    sys_assert(!device->trans_handler);
    sys_assert(trans_handler);
    sys_assert(alarm_handler);
    device->trans_handler = trans_handler;
    device->spare = spare;
    device->stream_init = stream_init;
    device->stream_done = stream_done;
    device->alarm_handler = alarm_handler;
    device->env = env;
}

void dbd_trans_close(void) {}

etime dbd_trans_xmit_time(void) {
    ccb_trace("trans_xmit_time");
    return (etime)sys_gettime();
}
