// Steps shared by the parts of the storage client, and its trace points.
#pragma once
#include "client/dbd_client.h"
#include "infr/trace.h"

// Lines of the client carry its own name; lines about one operation also
// carry the operation's id.
#define CLIENT_NAME(s) ((s)->lock.owner.name.buf)
#define CLIENT_OP(s, id, ...) \
    trace_point_str_id("DBD_CLIENT", "_OP", "DBD_CLIENT", ":OP", CLIENT_NAME(s), (id), __VA_ARGS__)
#define CLIENT_OPS(s, ...) trace_point_str("DBD_CLIENT", "_OP", "DBD_CLIENT", ":OP", CLIENT_NAME(s), __VA_ARGS__)
#define CLIENT_HANDLE(s, ...) \
    trace_point_str("DBD_CLIENT", "_HANDLE", "DBD_CLIENT", ":HANDLE", CLIENT_NAME(s), __VA_ARGS__)
#define CLIENT_MSG(s, ...) trace_point_str("DBD_CLIENT", "_MSG", "DBD_CLIENT", ":MSG", CLIENT_NAME(s), __VA_ARGS__)
#define CLIENT_VOLUME(s, ...) \
    trace_point_str("DBD_CLIENT", "_VOLUME", "DBD_CLIENT", ":VOLUME", CLIENT_NAME(s), __VA_ARGS__)
#define CLIENT_PLAIN(s, ...) trace_point_str("DBD_CLIENT", "", "DBD_CLIENT", "", CLIENT_NAME(s), __VA_ARGS__)
#define CLIENT_INFO(s, ...) trace_point_str(trace_info, "", "DBD_CLIENT", "", CLIENT_NAME(s), __VA_ARGS__)
#define CLIENT_STAT(s, ...) trace_point_str(trace_stat, "", "DBD_CLIENT", "", CLIENT_NAME(s), __VA_ARGS__)
#define CLIENT_MANAGER(s, ...) \
    trace_point_str("DBD_CLIENT_MANAGER", "", "DBD_CLIENT_MANAGER", "", CLIENT_NAME(s), __VA_ARGS__)

typedef unsigned long long ull;

// Reply status bytes are preset to this before each send, so that a buffer
// never passes an earlier reply's status off as the new one's.
#define CLIENT_REPLY_STATUS_UNSET 0xFF

// A one-element vector over a buffer in the client's own records; the
// buffer's release does nothing and the vector holds no counted reference.
void client_flat_reply(struct iovec* flat, struct refbuf* rbuf, uint8_t* buf, uint32_t len);

// A page read's reply vector: the 9-byte header over flat's one element,
// then the slices of buf, borrowed without references (the body lands in
// place). Its header alone is freed with client_read_vector_free.
struct iovec* client_read_vector(const struct iovec* flat, const struct iovec* buf);
void client_read_vector_free(struct iovec* vec);

// The region of a byte address in a layer.
client_region* client_region_of(const client_volume* volume, uint64_t virt);

// Counts a reply status, out-of-range statuses being no reply (timeout).
void client_status_count(dbd_status_count_t* counts, dbd_status status);

// Reads a 9-byte reply header whose status byte is at 8; false (no reply)
// when fewer than 9 bytes came or the status is not a known one.
bool_t client_reply_status(const rpc_request_t* req, const uint8_t* hdr, dbd_status* status);

// Completes an operation (or holds it while a layout is replaced).
void op_done(op_t* op);
void page_write_request(op_t* op);

// The scan for missing store handles.
void handle_request(dbd_client_t* s, bool_t report);
