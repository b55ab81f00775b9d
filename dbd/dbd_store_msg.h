// Store requests and replies: the type word, the encoded requests, the fixed
// raw records of writes and fast replies, and the administrative vocabulary
// of the stores (carried, never sent by the client).
//
// Encoders take an encoder that already holds whatever follows the fields and
// prepend the fields, and for requests finally the type word. Decoders read
// the fields after the type word in wire order (replies: the status first);
// they answer whether the decoder is still good. Anything that fails a check
// fails the decoder, so the whole message is dropped.
#pragma once
#include "dbd/dbd_enum.h"
#include "dbd/dbd_page_status.h"
#include "dbd/dbd_types.h"
#include "dbd/dbd_window.h"
#include "linux/sys_types.h"

struct marsh;
struct unmarsh;

// --- number wrappers of the stores' records ------------------------------

typedef uint16_t net_port_t;
struct net_uint16_t {
    uint16_t net;
};
struct net_uint32_t {
    uint32_t net;
};
#pragma pack(push, 1)
struct net_uint64_t {
    uint64_t net;
};
#pragma pack(pop)

// --- fixed raw records ---------------------------------------------------

#pragma pack(push, 1)
struct dbd_marsh_store_page_write_request_t {
    uint64_t volume_id;
    uint64_t ltime;
    uint64_t virt;
    uint64_t token;          // the store's token from its previous write reply (0: none)
    dbd_sync sync_clean[2];  // the region's clean sync, then the replica's dirty sync
    uint8_t kind;            // dbd_op_kind
    uint8_t alloc;           // the client sends 0
};

struct dbd_marsh_store_handle_write_request_t {
    uint64_t sync_clean; // the client's write token
    uint64_t handle;
    uint64_t virt;
};

struct dbd_marsh_store_page_read_reply_t {
    uint32_t nactive;
    uint32_t handle_depth;
    uint8_t status;
};

struct dbd_marsh_store_page_write_reply_t {
    uint64_t token; // the store's next write token
    uint8_t status;
};

struct dbd_marsh_store_handle_reply_t {
    uint64_t handle_id;
    uint8_t status;
};

struct dbd_marsh_store_page_status_reply_t {
    uint32_t nstatus;
    uint64_t volume_id;
    uint64_t ltime;
    uint64_t ofs;
    dbd_sync sync;
    uint8_t volume_sync; // dbd_chain_sync
    uint8_t bits;        // page status flags, bit numbers as in dbd_page_status_t
    uint8_t status;
};

struct dbd_marsh_store_page_delete_reply_t {
    uint8_t status;
};
struct dbd_marsh_store_page_copy_reply_t {
    uint8_t status;
};
struct dbd_marsh_store_page_zero_reply_t {
    uint8_t status;
};

// The stores' own page records; only their layout is checked here.
struct dbd_store_meta_phys_t {
    uint16_t version_id;
    uint8_t bits;
    uint8_t pad0;
    dbd_sync sync;
    uint64_t volume_id;
    uint64_t shadow_id;
    uint64_t virt;
};

struct dbd_store_pers_t {
    dbd_store_meta_phys_t meta;
    uint8_t _pad[32];
};
#pragma pack(pop)

static_assert(sizeof(dbd_marsh_store_page_write_request_t) == 42);
static_assert(sizeof(dbd_marsh_store_handle_write_request_t) == 24);
static_assert(sizeof(dbd_marsh_store_page_read_reply_t) == 9);
static_assert(sizeof(dbd_marsh_store_page_write_reply_t) == 9);
static_assert(sizeof(dbd_marsh_store_handle_reply_t) == 9);
static_assert(sizeof(dbd_marsh_store_page_status_reply_t) == 35);
static_assert(sizeof(dbd_marsh_store_page_delete_reply_t) == 1);
static_assert(sizeof(dbd_store_meta_phys_t) == 32);
static_assert(sizeof(dbd_store_pers_t) == 64);

#define page_read_reply_hdr_len 9u

// Compares every size and offset of the fixed records with their layout;
// stops the module on a mismatch.
void check_align(void);

// The request type word, first in every request, is coded by
// marsh_dbd_store_header_type and unmarsh_dbd_store_header_type.

// The raw records of the write requests (types 12 and 20), prepended in
// front of the data; decoding checks the op kind and the syncs' masks.
void dbd_marsh_store_page_write_request(struct marsh* m, const dbd_marsh_store_page_write_request_t* req);
bool_t dbd_unmarsh_store_page_write_request(struct unmarsh* u, dbd_marsh_store_page_write_request_t* req);
void dbd_marsh_store_handle_write_request(struct marsh* m, const dbd_marsh_store_handle_write_request_t* req);
bool_t dbd_unmarsh_store_handle_write_request(struct unmarsh* u, dbd_marsh_store_handle_write_request_t* req);

// --- requests the client sends -------------------------------------------

void dbd_marsh_store_page_read_request(struct marsh* m, voltime vt, uint64_t virt, uint32_t len, dbd_op_kind kind);
bool_t dbd_unmarsh_store_page_read_request(struct unmarsh* u, voltime* vt, uint64_t* virt, uint32_t* len,
                                           dbd_op_kind* kind);

// The sync travels as ps->sync, then blocked_global, blocked, cleaned, valid.
void dbd_marsh_store_page_status_request(struct marsh* m, voltime vt, uint64_t virt, const dbd_page_status_t* ps);
bool_t dbd_unmarsh_store_page_status_request(struct unmarsh* u, voltime* vt, uint64_t* virt, dbd_page_status_t* ps);

void dbd_marsh_store_page_delete_request(struct marsh* m, voltime vt, uint64_t virt);
bool_t dbd_unmarsh_store_page_delete_request(struct unmarsh* u, voltime* vt, uint64_t* virt);

void dbd_marsh_store_page_copy_request(struct marsh* m, voltime first, dbd_op_kind kind, voltime second,
                                       dbd_sync sync, uint64_t virt, bool_t flag);
bool_t dbd_unmarsh_store_page_copy_request(struct unmarsh* u, voltime* first, dbd_op_kind* kind, voltime* second,
                                           dbd_sync* sync, uint64_t* virt, bool_t* flag);

void dbd_marsh_store_page_zero_request(struct marsh* m, voltime vt, uint64_t virt, dbd_sync sync);
bool_t dbd_unmarsh_store_page_zero_request(struct unmarsh* u, voltime* vt, uint64_t* virt, dbd_sync* sync);

// A handle request is its items (prepended last first with
// dbd_marsh_store_handle) behind the header of at least one item.
#define DBD_STORE_HANDLE_ITEM_LEN 40u
void dbd_marsh_store_handle(struct marsh* m, voltime vt, dbd_sync sync_clean, dbd_sync sync_dirty,
                            const dbd_window_t* window0, const dbd_window_t* window1);
bool_t dbd_unmarsh_store_handle(struct unmarsh* u, voltime* vt, dbd_sync* sync_clean, dbd_sync* sync_dirty,
                                dbd_window_t* window0, dbd_window_t* window1);
void dbd_marsh_store_handle_request(struct marsh* m, bool_t top, bool_t bottom, uint32_t nitem);
// Fails for no item, or more items than the bytes left can hold.
bool_t dbd_unmarsh_store_handle_request(struct unmarsh* u, bool_t* top, bool_t* bottom, uint32_t* nitem);

void dbd_marsh_store_handle_read_request(struct marsh* m, uint64_t handle, uint64_t virt, uint32_t len);
bool_t dbd_unmarsh_store_handle_read_request(struct unmarsh* u, uint64_t* handle, uint64_t* virt, uint32_t* len);

// --- administrative vocabulary -------------------------------------------
// Numbers the protocol leaves unnamed are called by position (val0, ...).

// A reply that is its status alone.
void dbd_marsh_store_reply_status(struct marsh* m, dbd_status status);
bool_t dbd_unmarsh_store_reply_status(struct unmarsh* u, dbd_status* status);

void dbd_marsh_store_devices_request(struct marsh* m, uint64_t seqno, uint64_t val0, uint32_t val1);
bool_t dbd_unmarsh_store_devices_request(struct unmarsh* u, uint64_t* seqno, uint64_t* val0, uint32_t* val1);

// In memory 556 bytes, zeroed before it is read.
#pragma pack(push, 1)
struct dbd_marsh_store_devices_reply_item {
    uint64_t val0;
    dbd_name_t name0;
    dbd_name_t name1;
    bool_t flag;
    struct {
        dbd_name_t name;
        uint64_t val0;
        uint64_t val1;
    } entry[2];
};
#pragma pack(pop)
static_assert(sizeof(dbd_marsh_store_devices_reply_item) == 556);
#define DBD_STORE_DEVICES_REPLY_ITEM_MARSH_LEN 553u

// The reply is its header and then nitem items (prepended last first).
void dbd_marsh_store_devices_reply(struct marsh* m, dbd_status status, uint64_t val0, uint64_t val1, bool_t flag0,
                                   bool_t flag1, bool_t flag2, uint32_t nitem);
// Fails when more items are announced than the bytes left can hold.
bool_t dbd_unmarsh_store_devices_reply(struct unmarsh* u, dbd_status* status, uint64_t* val0, uint64_t* val1,
                                       bool_t* flag0, bool_t* flag1, bool_t* flag2, uint32_t* nitem);
void marsh_dbd_store_devices_reply_item(struct marsh* m, const dbd_marsh_store_devices_reply_item* item);
bool_t unmarsh_dbd_store_devices_reply_item(struct unmarsh* u, dbd_marsh_store_devices_reply_item* item);

void dbd_marsh_store_device_format_request(struct marsh* m, uint64_t seqno, uint64_t val0, uint64_t val1,
                                           const dbd_name_t* name);
bool_t dbd_unmarsh_store_device_format_request(struct unmarsh* u, uint64_t* seqno, uint64_t* val0, uint64_t* val1,
                                               dbd_name_t* name);

void dbd_marsh_store_device_unformat_request(struct marsh* m, uint64_t seqno, uint64_t val0);
bool_t dbd_unmarsh_store_device_unformat_request(struct unmarsh* u, uint64_t* seqno, uint64_t* val0);

void dbd_marsh_store_enum_volumes_request(struct marsh* m, uint32_t val0);
bool_t dbd_unmarsh_store_enum_volumes_request(struct unmarsh* u, uint32_t* val0);
void dbd_marsh_store_enum_volumes_reply(struct marsh* m, dbd_status status, uint32_t val0, uint32_t val1);
bool_t dbd_unmarsh_store_enum_volumes_reply(struct unmarsh* u, dbd_status* status, uint32_t* val0, uint32_t* val1);

void dbd_marsh_store_volume_add_request(struct marsh* m, uint64_t val0, uint64_t seqno, voltime vt, uint64_t val1,
                                        uint64_t val2, uint32_t val3);
bool_t dbd_unmarsh_store_volume_add_request(struct unmarsh* u, uint64_t* val0, uint64_t* seqno, voltime* vt,
                                            uint64_t* val1, uint64_t* val2, uint32_t* val3);

void dbd_marsh_store_volume_status_request(struct marsh* m, voltime vt, dbd_chain_sync sync);
bool_t dbd_unmarsh_store_volume_status_request(struct unmarsh* u, voltime* vt, dbd_chain_sync* sync);
void dbd_marsh_store_volume_status_reply(struct marsh* m, dbd_status status, uint64_t val0, dbd_chain_sync sync,
                                         uint64_t val1);
bool_t dbd_unmarsh_store_volume_status_reply(struct unmarsh* u, dbd_status* status, uint64_t* val0,
                                             dbd_chain_sync* sync, uint64_t* val1);

void dbd_marsh_store_volume_enum_pages_request(struct marsh* m, voltime vt, uint32_t val0, bool_t flag,
                                               const dbd_window_t* window);
bool_t dbd_unmarsh_store_volume_enum_pages_request(struct unmarsh* u, voltime* vt, uint32_t* val0, bool_t* flag,
                                                   dbd_window_t* window);
void dbd_marsh_store_volume_enum_pages_reply(struct marsh* m, dbd_status status, dbd_chain_sync sync, uint64_t val0,
                                             uint32_t val1);
bool_t dbd_unmarsh_store_volume_enum_pages_reply(struct unmarsh* u, dbd_status* status, dbd_chain_sync* sync,
                                                 uint64_t* val0, uint32_t* val1);

void dbd_marsh_store_volume_delete_request(struct marsh* m, voltime vt);
bool_t dbd_unmarsh_store_volume_delete_request(struct unmarsh* u, voltime* vt);

void dbd_marsh_store_page_clean_request(struct marsh* m, uint32_t val0);
bool_t dbd_unmarsh_store_page_clean_request(struct unmarsh* u, uint32_t* val0);

// Replies that are their status alone, by message.
inline void dbd_marsh_store_device_format_reply(struct marsh* m, dbd_status s) { dbd_marsh_store_reply_status(m, s); }
inline bool_t dbd_unmarsh_store_device_format_reply(struct unmarsh* u, dbd_status* s) {
    return dbd_unmarsh_store_reply_status(u, s);
}
inline void dbd_marsh_store_device_unformat_reply(struct marsh* m, dbd_status s) { dbd_marsh_store_reply_status(m, s); }
inline bool_t dbd_unmarsh_store_device_unformat_reply(struct unmarsh* u, dbd_status* s) {
    return dbd_unmarsh_store_reply_status(u, s);
}
inline void dbd_marsh_store_volume_add_reply(struct marsh* m, dbd_status s) { dbd_marsh_store_reply_status(m, s); }
inline bool_t dbd_unmarsh_store_volume_add_reply(struct unmarsh* u, dbd_status* s) {
    return dbd_unmarsh_store_reply_status(u, s);
}
inline void dbd_marsh_store_volume_delete_reply(struct marsh* m, dbd_status s) { dbd_marsh_store_reply_status(m, s); }
inline bool_t dbd_unmarsh_store_volume_delete_reply(struct unmarsh* u, dbd_status* s) {
    return dbd_unmarsh_store_reply_status(u, s);
}
inline void dbd_marsh_store_page_clean_reply(struct marsh* m, dbd_status s) { dbd_marsh_store_reply_status(m, s); }
inline bool_t dbd_unmarsh_store_page_clean_reply(struct unmarsh* u, dbd_status* s) {
    return dbd_unmarsh_store_reply_status(u, s);
}
