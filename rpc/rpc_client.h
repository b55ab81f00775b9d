// The RPC client: a reliable request and reply channel to one store over its
// transport handle, with 64 request slots, fragmented transmission, the
// connection and sync exchanges and the receive paths.
#pragma once
#include "dbd/dbd_trans.h"
#include "infr/etime.h"
#include "infr/iovec.h"
#include "infr/queuep.h"
#include "rpc/rpc_header.h"
#include "linux/sys_types.h"

#define RPC_NAME_LEN 64

// handler(ctx, ok, reply vector or null): called exactly once per request.
typedef void (*rpc_reply_handler_t)(void* ctx, bool_t ok, struct iovec* reply);
// msg(ctx): the whole request payload, the same bytes at every call, or null.
typedef struct marsh* (*rpc_msg_t)(void* ctx);

struct rpc_frag_t {
    uint64_t mask;  // bit i: fragment i is in or does not exist
    uint32_t nfrag; // 0 before the first fragment
    bool_t done;
};

struct rpc_request_t {
    struct queuep1_item_t link;
    etime time;
    bool_t flat; // 1: the caller owns the record
    uint64_t seqno;
    uint32_t slot;
    rpc_reply_handler_t handler;
    rpc_msg_t msg;
    void* ctx;
    struct rpc_frag_t frag;
    uint64_t log; // client_seqno just before the last transmission
    bool_t free_iovec;
    struct iovec* iovec;          // the reply is written here
    struct trans_xfer* recv_xfer; // the stream transfer writing into iovec
    const char* debug;
    uint32_t recv_fragi; // the fragment recv_xfer writes
    uint32_t tot_len;    // the reply's length, from its first accepted fragment
};

// The reply's length once the hook got ok 1 (0 before or after a failure).
inline uint32_t rpc_request_reply_len(const struct rpc_request_t* req) { return req->tot_len; }

struct rpc_client_t {
    uint32_t tag;
    bool_t alive;
    bool_t synced;
    bool_t checksum;
    etime time;
    etime retrans;
    etime timeout;
    uint32_t incarn;
    uint64_t ltime;
    uint64_t seqno;
    struct trans_xmit* xmit;
    struct rpc_request_t* request[RPC_NSLOT];
    struct queuep1 queue;
    uint64_t nretrans;
    uint64_t client_seqno;
    uint64_t server_seqno;
    uint64_t sync_seqno;
    char name[RPC_NAME_LEN];
    uint32_t sync_first; // slot the next client sync starts naming from
    bool_t releasing;    // rpc_client_free_flat is failing the requests
};

void rpc_client_create_flat(struct rpc_client_t* s, const char* name, bool_t checksum, uint32_t incarn, etime timeout,
                            etime retrans, struct trans_xmit* xmit, uint32_t tag);
void rpc_client_free_flat(struct rpc_client_t* s);
void rpc_client_reset(struct rpc_client_t* s);
void rpc_request_flat(struct rpc_request_t* req, struct rpc_client_t* s, const char* debug, rpc_msg_t msg,
                      rpc_reply_handler_t handler, void* ctx, struct iovec* iovec);
uint32_t rpc_client_stats(struct rpc_client_t* s, uint32_t* slots, uint64_t* nretrans, uint32_t* queue_len);
void rpc_client_check(const struct rpc_client_t* s);
void rpc_client_dump(const struct rpc_client_t* s);

void rpc_client_heartbeat(struct rpc_client_t* s, etime now);
// The decoder after the RPC header when the datagram is gossip; else null.
struct unmarsh* rpc_client_receive(struct rpc_client_t* s, struct unmarsh* u);
int32_t rpc_client_receive_stream_init(struct rpc_client_t* s, const uint8_t* header, struct trans_xfer* xfer);
int32_t rpc_client_receive_stream_done(struct rpc_client_t* s, const uint8_t* header, struct trans_xfer* xfer);
void rpc_client_receive_stream_init_ignore_hack(const uint8_t* header, struct trans_xfer* xfer);
