// Wire encoder (marsh) and decoder (unmarsh).
//
// The encoder prepends: a message F1, F2, ..., Fk followed by a payload vector
// is built with marsh_of_iovec(payload) and then the encoders of Fk, ..., F1.
// Integers are little-endian, fields are packed, IPv4 addresses and ports
// travel as stored (network byte order).
//
// The decoder reads forward. A read past the end or of an out-of-range value
// fails: it yields zero, marks the decoder failed, and every later read fails
// the same way without touching the message.
#pragma once
#include "infr/etime.h"
#include "infr/iovec.h"
#include "infr/md5.h"
#include "linux/sys_addr.h"
#include "linux/sys_types.h"

#define MARSH_INIT_LEN 128
#define SIZEOF_NET_PORT_T 2
#define VERSION_ID_LEN 16

struct marsh {
    uint8_t* buf;       // front storage; the bytes written are buf[ofs, len)
    uint32_t ofs;       // first written byte (free room in front)
    uint32_t len;       // capacity of buf
    struct iovec* iov;  // tail: the bytes after the front bytes
};

// Flattened copy of an encoder: its tail (own references), then len front bytes.
// (Shares its name with the raw-bytes encoder marsh_buf(); say "struct marsh_buf".)
struct marsh_buf {
    struct iovec* iov;
    uint32_t len;
    uint8_t buf[1];  // len bytes
};
typedef struct marsh_buf marsh_buf_t;

struct unmarsh {
    uint32_t ofs;            // bytes [0, ofs) of iov are read
    struct iovec_loc loc;    // cursor of the reads on iov
    struct iovec* iov;       // the message, owned by the decoder
    bool_t free;             // 1: heap record, freed with the decoder
    bool_t failed;           // set for good by the first failed read
    uint32_t len;            // iovec_len(iov), kept so that reads never walk the vector
};

// At most 14 characters, NUL-padded.
struct version_id {
    char buf[VERSION_ID_LEN];
};
static_assert(sizeof(version_id) == VERSION_ID_LEN, "version_id is 16 bytes");
typedef uint32_t version_protocol_id;

// Encoder life.
struct marsh* marsh_create(void);
struct marsh* marsh_of_iovec(struct iovec* iovec);  // takes the vector
uint32_t marsh_length(const struct marsh* m);
// The front bytes and the tail as they are; nothing is copied or handed over.
void marsh_get(const struct marsh* m, uint8_t** buf, uint32_t* len, struct iovec** iov);
struct iovec* marsh_to_iovec(struct marsh* m);            // consumes m
struct iovec* marsh_to_iovec_reuse_hack(struct marsh* m);  // m becomes a new empty encoder
struct iovec* marsh_to_iovec_copy(const struct marsh* m);
// Replaces the message by a private flat copy of its bytes and returns them,
// writable (fault injection must not touch buffers it only references).
// Null for an empty message.
uint8_t* marsh_privatize(struct marsh* m);
struct unmarsh* marsh_to_unmarsh(struct marsh* m);  // consumes m
struct unmarsh* marsh_to_unmarsh_copy(const struct marsh* m);
void marsh_free(struct marsh* m);
bool_t marsh_eq(const struct marsh* a, const struct marsh* b);  // front bytes only
struct marsh_buf* marsh_to_buf(const struct marsh* m);
struct marsh* marsh_of_buf(const struct marsh_buf* buf);
uint32_t marsh_buf_length(const struct marsh_buf* buf);
void marsh_buf_check(const struct marsh_buf* buf);
void marsh_buf_free(struct marsh_buf* buf);

// Field encoders (each prepends its field).
void marsh_buf(struct marsh* m, const void* buf, uint32_t len);
void marsh_buf_random(struct marsh* m, uint32_t len);
void marsh_uint8(struct marsh* m, uint8_t v);
void marsh_uint16(struct marsh* m, uint16_t v);
void marsh_uint32(struct marsh* m, uint32_t v);
void marsh_uint64(struct marsh* m, uint64_t v);
void marsh_uint8_hack(struct marsh* m, uint32_t v);
void marsh_uint16_hack(struct marsh* m, uint32_t v);
void marsh_bool(struct marsh* m, bool_t b);
void marsh_enum(struct marsh* m, uint32_t v, uint32_t max);  // v < max <= 255
void marsh_rank(struct marsh* m, uint32_t v);
void marsh_len(struct marsh* m, uint32_t v);
void marsh_mux(struct marsh* m, uint32_t v);
void marsh_incarn(struct marsh* m, uint32_t v);
void marsh_seqno(struct marsh* m, uint64_t v);
void marsh_ltime(struct marsh* m, uint64_t v);
void marsh_time(struct marsh* m, etime t);
void marsh_md5(struct marsh* m, const struct md5_t* digest);
void marsh_inet(struct marsh* m, uint32_t inet);      // network byte order
void marsh_net_port(struct marsh* m, uint16_t port);  // network byte order
void marsh_sys_addr(struct marsh* m, const struct sys_addr* addr);
void marsh_string(struct marsh* m, const char* s);
void marsh_version_id(struct marsh* m, const struct version_id* v);
void marsh_version_protocol_id(struct marsh* m, version_protocol_id v);

// Digests over the message so far, in wire order.
void marsh_checksum_calc(const struct marsh* m, uint32_t* crc);
void marsh_md5_calc(const struct marsh* m, struct md5_t* digest);
void marsh_md5_sum(struct marsh* m);  // prepends the MD5 of the message
void marsh_hash_calc(const struct marsh* m, uint32_t* hash);

// Decoder life.
struct unmarsh* unmarsh_of_iovec(struct iovec* iovec);  // takes the vector
void unmarsh_of_iovec_flat(struct unmarsh* m, struct iovec* iovec);  // in the caller's record
uint32_t unmarsh_length(const struct unmarsh* m);
bool_t unmarsh_failed(const struct unmarsh* m);
// Puts the decoder into its failed state (for checks of composite fields).
void unmarsh_fail(struct unmarsh* m);
// True when no read failed and every byte was read; frees the decoder either way.
bool_t unmarsh_done(struct unmarsh* m);
void unmarsh_free(struct unmarsh* m);
struct iovec* unmarsh_to_iovec(struct unmarsh* m);  // the unread rest; consumes m
struct iovec* unmarsh_to_iovec_copy(const struct unmarsh* m);
struct marsh_buf* unmarsh_to_buf(const struct unmarsh* m);
struct unmarsh* unmarsh_of_buf(const struct marsh_buf* buf);

// Field decoders (each reads at the position and advances).
void unmarsh_buf(struct unmarsh* m, void* buf, uint32_t len);
void unmarsh_uint8(struct unmarsh* m, uint8_t* v);
void unmarsh_uint16(struct unmarsh* m, uint16_t* v);
void unmarsh_uint32(struct unmarsh* m, uint32_t* v);
void unmarsh_uint64(struct unmarsh* m, uint64_t* v);
void unmarsh_bool(struct unmarsh* m, bool_t* b);
bool_t unmarsh_bool_val(struct unmarsh* m);
void unmarsh_enum(struct unmarsh* m, uint32_t* v, uint32_t max);
uint32_t unmarsh_enum_ret(struct unmarsh* m, uint32_t max);
void unmarsh_rank(struct unmarsh* m, uint32_t* v);
void unmarsh_len(struct unmarsh* m, uint32_t* v);
void unmarsh_mux(struct unmarsh* m, uint32_t* v);
void unmarsh_incarn(struct unmarsh* m, uint32_t* v);
void unmarsh_seqno(struct unmarsh* m, uint64_t* v);
void unmarsh_ltime(struct unmarsh* m, uint64_t* v);
void unmarsh_time(struct unmarsh* m, etime* t);
void unmarsh_md5(struct unmarsh* m, struct md5_t* digest);
void unmarsh_inet(struct unmarsh* m, uint32_t* inet);
void unmarsh_net_port(struct unmarsh* m, uint16_t* port);
void unmarsh_sys_addr(struct unmarsh* m, struct sys_addr* addr);
// A new heap string (string_free); the empty string on failure.
void unmarsh_string(struct unmarsh* m, char** s);
void unmarsh_version_id(struct unmarsh* m, struct version_id* v);
void unmarsh_version_protocol_id(struct unmarsh* m, version_protocol_id* v);

// Digests over the unread rest; the read position does not move.
void unmarsh_checksum_calc(const struct unmarsh* m, uint32_t* crc);
void unmarsh_md5_calc(const struct unmarsh* m, struct md5_t* digest);
bool_t unmarsh_md5_sum(struct unmarsh* m);  // reads a digest, compares with the rest

// Version identifiers.
struct version_id version_id_create(void);  // "6.0.25.0015"
bool_t version_id_eq(const struct version_id* a, const struct version_id* b);
bool_t version_id_is_current(const struct version_id* v);
char* version_id_to_string_alloc(const struct version_id* v);
version_protocol_id version_protocol_id_create(void);  // 0
bool_t version_protocol_id_eq(version_protocol_id a, version_protocol_id b);
bool_t version_protocol_id_is_current(version_protocol_id v);
char* version_protocol_id_to_string_alloc(version_protocol_id v);  // "{version=%u}"
