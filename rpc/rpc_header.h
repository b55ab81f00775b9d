// The 60-byte header in front of every RPC message and gossip datagram, the
// message types, the control framing of sync, conn and gossip messages and
// the fault injection of the RPC layer.
#pragma once
#include <cstddef>

#include "infr/marsh.h"
#include "linux/sys_types.h"

constexpr uint32_t RPC_VERSION = 1;
constexpr uint32_t RPC_NSLOT = 64;
constexpr uint32_t RPC_HEADER_LEN = 60;
constexpr uint32_t MAX_NFRAG = 63;
// Payload bytes of every data fragment but the last; no frame carries more.
constexpr uint32_t rpc_frag_len = 0x20400u;
// The longest legal control body: a store sync naming all 64 slots.
constexpr uint32_t RPC_CTRL_MAX_LEN = 8u + 20u * RPC_NSLOT;

enum rpc_type : uint8_t {
    RPC_DATA = 0,
    RPC_NAK = 1,
    RPC_SYNC = 2,
    RPC_CONN = 3,
    RPC_GOSSIP = 4,
    RPC_MAX = 5,
};

// Copied to and from the wire byte for byte (little-endian host).
#pragma pack(push, 1)
struct rpc_header_t {
    uint32_t version;
    uint32_t checksum_hdr; // CRC of the 60 bytes with this field 0
    uint32_t checksum_pay; // CRC of the payload, 0 when unchecked
    uint8_t type;
    uint8_t fragi;
    uint8_t fragn; // 0 in control messages
    uint8_t slot;
    uint32_t incarn;
    uint32_t frag_len; // payload bytes after this header
    uint32_t tot_len;  // bytes of the whole data message; 0 in control messages
    uint64_t ltime;
    uint64_t seqno;
    uint64_t client_seqno;
    uint64_t server_seqno;
};
#pragma pack(pop)
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the header is copied to the wire as it is");
static_assert(sizeof(rpc_header_t) == RPC_HEADER_LEN, "rpc_header_t is 60 bytes");
static_assert(offsetof(rpc_header_t, checksum_hdr) == 4 && offsetof(rpc_header_t, checksum_pay) == 8);
static_assert(offsetof(rpc_header_t, type) == 12 && offsetof(rpc_header_t, fragi) == 13);
static_assert(offsetof(rpc_header_t, fragn) == 14 && offsetof(rpc_header_t, slot) == 15);
static_assert(offsetof(rpc_header_t, incarn) == 16 && offsetof(rpc_header_t, frag_len) == 20);
static_assert(offsetof(rpc_header_t, tot_len) == 24 && offsetof(rpc_header_t, ltime) == 28);
static_assert(offsetof(rpc_header_t, seqno) == 36 && offsetof(rpc_header_t, client_seqno) == 44);
static_assert(offsetof(rpc_header_t, server_seqno) == 52);

const char* rpc_type_to_string(uint32_t type);

// CRC of the header with checksum_hdr taken as 0; never 0.
uint32_t rpc_header_checksum(const rpc_header_t* hdr);
// Seals a header built from the module's own values (both CRCs already
// decided by the caller: checksum_pay filled) and prepends it to m, with
// the fault injection of the layer.
void marsh_rpc_header(struct marsh* m, rpc_header_t* hdr);
void marsh_rpc_header_ctrl(struct marsh* m, uint32_t type, uint32_t incarn, uint64_t ltime, uint64_t client_seqno,
                           uint64_t server_seqno);

// The header check of every receive path: version, header CRC, type. On
// success *hdr holds the received fields.
bool_t rpc_header_check(const uint8_t* bytes, rpc_header_t* hdr);
// Reads 60 bytes and checks them; false when the decoder is too short or the
// header is rejected.
bool_t unmarsh_rpc_header(struct unmarsh* u, rpc_header_t* hdr);
// Whether the unread rest of u matches a nonzero payload CRC; *calc gets the
// computed value.
bool_t rpc_payload_check(const struct unmarsh* u, uint32_t expected, uint32_t* calc);

void rpc_gossip(struct marsh* m);
// The decoder positioned at the gossip message, or null (the datagram freed).
struct unmarsh* rpc_ungossip(struct unmarsh* u);

void rpc_set_error_rate(uint64_t rate);
uint64_t rpc_get_error_rate(void);
// Whether this send is to be corrupted (1 in rpc_error_rate).
bool_t rpc_error_draw(void);
// Replaces the payload of m by a copy with one bit inverted.
void rpc_corrupt_payload(struct marsh* m);

uint64_t rpc_request_id(void);
