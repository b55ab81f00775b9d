// The transport contract between the storage client (with its RPC clients)
// and the device: transmit handles, the receive transfer descriptor of a
// stream, the upcalls and every transport operation. The block driver serves
// the operations; the layers above only hold the handles.
#pragma once
#include "dbd/dbd_types.h"
#include "infr/etime.h"
#include "infr/iovec.h"
#include "linux/sys_types.h"

struct marsh;
struct unmarsh;
// The device whose sockets carry the traffic (the driver's record).
struct ccb;
// One per peer: the device, the peer's endpoint (shared stream key) and its
// address record. Opaque here; the driver defines it.
struct trans_xmit;

// Where the body of the message whose header was just read from a stream goes.
struct trans_xfer {
    struct iovec* iovec; // destination; null while no body transfer is in progress
    uint32_t ofs;        // offset in iovec of the body's first byte
    uint32_t len;        // body bytes (0 for a message without body)
    bool_t ok;           // set before each done upcall: 1 body complete, 0 stream closing
    bool_t ignore;       // the body is read into scratch space and dropped
};

// Whether a complete transfer's body matches the expected CRC; an expected
// value of 0 means the payload was sent unchecked.
bool_t dbd_trans_xfer_checksum(const struct trans_xfer* xfer, uint32_t expected);

// Abandons the body arriving into xfer: the rest is read into scratch space
// and dropped. The previous destination stays the caller's.
void dbd_trans_xfer_cancel(struct trans_xfer* xfer);

// Upcalls, registered together by dbd_trans_handler; env comes back first.
// Datagram: the decoder is handed over and nothing may refer to its bytes
// once the upcall returns.
typedef void (*dbd_trans_handler_t)(void* env, const dbd_endpt_t* sender, struct unmarsh* u);
typedef void (*dbd_trans_spare_t)(void* env);
// Stream init and done, with the 60 raw header bytes and the slot's transfer.
// Init sets the destination; non-zero asks to close the stream. Done ends
// the message (ok set by the transport) and leaves the transfer without a
// destination; with ok 1 non-zero asks to close the stream.
typedef int32_t (*dbd_trans_stream_t)(void* env, const dbd_endpt_t* peer, const uint8_t* header,
                                      struct trans_xfer* xfer);
typedef void (*dbd_trans_alarm_t)(void* env, etime now);

// Operations on a handle. No operation reports a failure: what cannot be
// sent is dropped and the protocols above recover.
struct trans_xmit* dbd_trans_connect(struct ccb* device, const dbd_endpt_t* endpt, const dbd_addr_t* addr);
void dbd_trans_xmit(struct trans_xmit* xmit, struct marsh* m);          // stream; takes m
void dbd_trans_datagram_xmit(struct trans_xmit* xmit, struct marsh* m); // datagram; takes m
const dbd_endpt_t* dbd_trans_xmit_endpt(struct trans_xmit* xmit);
void dbd_trans_xmit_kick(struct trans_xmit* xmit); // closes the endpoint's stream
void dbd_trans_xmit_free(struct trans_xmit* xmit);

// Operations on a device.
void dbd_trans_gossip(struct ccb* device, struct marsh* m);
dbd_endpt_t dbd_trans_endpt(struct ccb* device);
dbd_addr_t dbd_trans_addr(struct ccb* device);
void dbd_trans_handler(struct ccb* device, dbd_trans_handler_t trans_handler, dbd_trans_spare_t spare,
                       dbd_trans_stream_t stream_init, dbd_trans_stream_t stream_done,
                       dbd_trans_alarm_t alarm_handler, void* env);
void dbd_trans_close(void);

etime dbd_trans_xmit_time(void);
void dbd_trans_stream_stats(void);
