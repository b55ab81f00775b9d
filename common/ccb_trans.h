// The device's transports: the management channel (datagram frames on the
// unicast and multicast sockets), the stream slots with their connect,
// send queue, message reads and close, and the per-slot step of the
// service pass. The transport contract (dbd/dbd_trans.h) is served here.
//
// Everything but the socket event handlers runs in the device's task thread
// under the global mutex (ccb_state.global_lock_mutex).
#pragma once
#include "common/ccb.h"
#include "dbd/dbd_trans.h"
#include "linux/sys_types.h"

struct kal_sock;
struct marsh;

#define DBD_ENDPT_MARSH_LEN 38 // the stream greeting: header, system id, endpoint
#define MAX_IOV 16             // pieces of a sent frame
#define CCB_MC_GROUP_PORT 8455
#define CCB_MANAGER_PORT 8454
#define CCB_STREAM_QUEUE_MAX 64
#define CCB_STREAM_XMIT_MAX 0x11000u // bytes offered per send call
#define CCB_STREAM_MAX_PIECES 2048

struct trans_xmit {
    struct ccb* device;
    dbd_endpt_t endpt; // the peer; handles with equal endpoints share a stream
    dbd_addr_t addr;
};

// 239.255.0.123, port 8455, network byte order.
struct sys_addr ccb_mc_group_addr(void);

// ---- management channel
// 0 when the unicast socket is open (multicast or not), -1 otherwise; a
// failed attempt leaves no socket open.
int32_t create_management_channel(struct ccb* device);
// Closes both sockets (the device's teardown).
void close_management_channel(struct ccb* device);
void datagram_xmit(struct ccb* device, struct kal_sock* sock, const struct sys_addr* to, struct marsh* m);
// 1 when a datagram was taken (accepted or dropped), 0 when none waited.
int32_t datagram_receive(struct ccb* device, struct kal_sock* sock);
void datagram_receive_event(struct kal_sock* sock, int event, void* device);

// ---- stream slots
struct trans_stream* stream_connect(struct ccb* device, struct trans_xmit* xmit, bool_t allow_new);
void do_stream_xmit(struct ccb* device, struct trans_xmit* xmit, struct marsh* m);
bool_t stream_xmit(struct ccb* device, struct trans_stream* str, bool_t event);
void stream_recv_handler(struct trans_stream* str);
void stream_close(struct ccb* device, struct trans_stream* str, const char* reason);
void ovix_sock_event_receive(struct kal_sock* sock, int event, void* device);
void ovix_sock_event_send(struct kal_sock* sock, int event, void* device);

// The service pass's step for one slot: closes a socket that is neither
// connected nor connecting, receives when bytes wait, sends while it can.
// True when the slot had traffic.
bool_t ccb_stream_step(struct ccb* device, uint32_t slot);
// Some open slot has pending bytes its socket can take now.
bool_t ccb_stream_send_waiting(struct ccb* device);
