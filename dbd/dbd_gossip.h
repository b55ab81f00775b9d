// Gossip: the header that announces a client, manager or store, the bodies
// the protocol defines, the iSCSI lock messages, and the dispatcher that
// decodes a received header, filters it by system id and hands the body to
// the handler of its type.
//
// Encoders prepend, as every encoder does. Body decoders read the body in
// wire order after the header and answer whether the decoder is still good;
// a failed read fails the decoder, so the handler drops the message whole.
#pragma once
#include "dbd/dbd_enum.h"
#include "dbd/dbd_types.h"
#include "dbd/dbd_volume_lock.h"
#include "infr/marsh.h"
#include "infr/md5.h"
#include "linux/sys_types.h"

// The version this module sends; it reads 0 and 2 and refuses 1 and above 2.
#define DBD_GOSSIP_PROTO_VERSION 2
#define DBD_GOSSIP_PROTO_VERSION_MAX 2

#define dbd_version_auto_discovery_eqc(v, n) ((uint32_t)(v) == (uint32_t)(n))
#define dbd_version_auto_discovery_greater_eqc(v, n) ((uint32_t)(v) >= (uint32_t)(n))

struct dbd_gossip_header_t {
    uint16_t proto_version;
    dbd_gossip_type type;
    dbd_signature_t sender;
    struct version_id version; // stamped with the current version at every encode
    dbd_endpt_t endpt;
    dbd_addr_t addr;
    md5_t system_md5; // on the wire from version 2 on
};

// Bytes of a header of version 2 or more without its version text.
#define DBD_GOSSIP_HEADER_FIXED_LEN (2 + 1 + 16 + DBD_NAME_LEN + 4 + 10 + 18 + 16)
// authgroup, volume name, volume_id, ltime, three booleans, the lock.
#define DBD_GOSSIP_CLIENT_BODY_LEN (2 * DBD_NAME_LEN + 8 + 8 + 3 + DBD_VOLUME_LOCK_MARSH_LEN)
static_assert(DBD_GOSSIP_HEADER_FIXED_LEN + 11 == 206, "a version 2 header with an 11-character version");
static_assert(DBD_GOSSIP_CLIENT_BODY_LEN == 436, "the client body is 436 bytes");

// All zero but proto_version 0xFFFF and type 10: every decode starts from it.
const dbd_gossip_header_t* dbd_gossip_header_empty(void);

// Stamps the header's version and prepends the header to m (the body).
void dbd_marsh_gossip(struct marsh* m, dbd_gossip_header_t* header);
// Decodes a header into *header. False when the version is refused, the
// message ends right after the type, or a read fails; a complete header
// with nothing after it decodes (its handler drops the empty body).
bool_t dbd_unmarsh_gossip(struct unmarsh* u, dbd_gossip_header_t* header);

// --- bodies ---------------------------------------------------------------

// A new encoder with the client body and the header; the header's type must
// be client_uni or client_multi.
struct marsh* dbd_marsh_gossip_client(dbd_gossip_header_t* header, const dbd_name_t* authgroup,
                                      const dbd_name_t* volume, uint64_t volume_id, uint64_t ltime,
                                      bool_t read_access, bool_t write_access, bool_t exclusive,
                                      const dbd_volume_lock_t* lock);
bool_t dbd_unmarsh_gossip_client(struct unmarsh* u, dbd_name_t* authgroup, dbd_name_t* volume, uint64_t* volume_id,
                                 uint64_t* ltime, bool_t* read_access, bool_t* write_access, bool_t* exclusive,
                                 dbd_volume_lock_t* lock);

// Sets the header's type to store and returns a new encoder with the store
// body and the header.
struct marsh* dbd_marsh_gossip_store(dbd_gossip_header_t* header, uint32_t incarnation, uint64_t number,
                                     const dbd_name_t* name);
bool_t dbd_unmarsh_gossip_store(struct unmarsh* u, uint32_t* incarnation, uint64_t* number, dbd_name_t* name);

// --- iSCSI lock messages ------------------------------------------------------

struct dbd_iscsi_gossip_type {
    uint32_t DBD_OPAQUE_FIELD;
    constexpr bool operator==(const dbd_iscsi_gossip_type&) const = default;
};
enum : uint32_t { DBD_ISCSI_GOSSIP_TYPE_MAX = 4 };
inline constexpr dbd_iscsi_gossip_type DBD_ISCSI_GOSSIP_TYPE_VIP_LOCK_REQUEST{1};
inline constexpr dbd_iscsi_gossip_type DBD_ISCSI_GOSSIP_TYPE_VIP_LOCK_STATUS{2};
inline constexpr dbd_iscsi_gossip_type DBD_ISCSI_GOSSIP_TYPE_VIP_LOCK_RELEASE{3};

// Written with version 1 by this module's encoders.
#define DBD_ISCSI_GOSSIP_PROTO_VERSION 1

struct dbd_iscsi_gossip_header_t {
    uint16_t proto_version;
    dbd_iscsi_gossip_type type;
};

void dbd_marsh_iscsi_gossip_header(struct marsh* m, dbd_iscsi_gossip_type type);
// A type of 4 or more fails the decoder.
bool_t dbd_unmarsh_iscsi_gossip_header(struct unmarsh* u, dbd_iscsi_gossip_header_t* header);

// Each encoder returns a new encoder with the iSCSI header and the body;
// each decoder reads the body after the header.
struct marsh* dbd_marsh_gossip_iscsi_vip_lock_request(uint64_t number, const dbd_volume_lock_t* lock);
bool_t dbd_unmarsh_gossip_iscsi_vip_lock_request(struct unmarsh* u, uint64_t* number, dbd_volume_lock_t* lock);

// The three addresses are IPv4 in network byte order.
struct marsh* dbd_marsh_gossip_iscsi_vip_lock_status(uint64_t seqno, uint64_t number, dbd_volume_status status,
                                                     const dbd_volume_lock_t* lock, const uint32_t inet[3]);
// A volume status of 11 or more fails the decoder.
bool_t dbd_unmarsh_gossip_iscsi_vip_lock_status(struct unmarsh* u, uint64_t* seqno, uint64_t* number,
                                                dbd_volume_status* status, dbd_volume_lock_t* lock, uint32_t inet[3]);

struct marsh* dbd_marsh_gossip_iscsi_vip_lock_release(uint64_t number, const dbd_volume_lock_t* lock);
bool_t dbd_unmarsh_gossip_iscsi_vip_lock_release(struct unmarsh* u, uint64_t* number, dbd_volume_lock_t* lock);

// --- dispatcher -----------------------------------------------------------------

// The header is valid for the call only; the handler owns the message (the
// decoder positioned at the body) and frees it.
typedef void (*dbd_gossip_handler)(void* env, const dbd_gossip_header_t* header, struct unmarsh* message);

struct dbd_gossip_dispatch {
    dbd_gossip_handler handler;
    void* env;
};

struct dbd_gossip_dispatcher_t {
    dbd_gossip_dispatch dispatch[DBD_GOSSIP_TYPE_MAX];
    md5_t system_md5; // zero: messages of every system pass
};

dbd_gossip_dispatcher_t* dbd_gossip_dispatcher_alloc(void);
void dbd_gossip_dispatcher_free(dbd_gossip_dispatcher_t* d);
// Stores the closure in the type's slot, replacing any; true when the slot
// was empty.
bool_t dbd_gossip_dispatcher_register(dbd_gossip_dispatcher_t* d, dbd_gossip_type type, dbd_gossip_handler handler,
                                      void* env);
void dbd_gossip_dispatcher_set_system_md5(dbd_gossip_dispatcher_t* d, const md5_t* digest);
const md5_t* dbd_gossip_dispatcher_get_system_md5(const dbd_gossip_dispatcher_t* d);
// Decodes and routes one received message, which it consumes.
void dbd_gossip_dispatcher_dispatch(dbd_gossip_dispatcher_t* d, struct unmarsh* message);
