// The store's own codec of the RPC wire form: the 60-byte header, its two
// CRCs, control framing and the fragment rule. Written from the wire table,
// independent of the module's RPC client, so that each side checks the other.
#pragma once
#include <compare>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace cluster {

using bytes = std::vector<uint8_t>;

inline constexpr uint32_t rpc_version = 1;
inline constexpr size_t rpc_header_len = 60;
inline constexpr uint32_t rpc_frag_len = 0x20400;  // 132096
inline constexpr uint32_t rpc_max_frags = 63;
inline constexpr uint64_t rpc_max_msg_len = uint64_t(rpc_max_frags) * rpc_frag_len;
inline constexpr uint32_t rpc_nslot = 64;

enum class rpc_type : uint8_t { data = 0, nak = 1, sync = 2, conn = 3, gossip = 4 };
inline constexpr uint8_t rpc_type_max = 5;

struct rpc_header {
    uint32_t version = rpc_version;
    uint32_t checksum_hdr = 0;
    uint32_t checksum_pay = 0;
    uint8_t type = 0;
    uint8_t fragi = 0;
    uint8_t fragn = 0;
    uint8_t slot = 0;
    uint32_t incarn = 0;
    uint32_t frag_len = 0;
    uint32_t tot_len = 0;
    uint64_t ltime = 0;
    uint64_t seqno = 0;
    uint64_t client_seqno = 0;
    uint64_t server_seqno = 0;
};

// A connection's (incarnation, logical time); larger incarnation first, then
// larger time, is newer.
struct rpc_pair {
    uint32_t incarn = 0;
    uint64_t ltime = 0;
    auto operator<=>(const rpc_pair&) const = default;
};

inline rpc_pair pair_of(const rpc_header& h) { return {h.incarn, h.ltime}; }

// Little-endian field access for headers and control payloads.
void put_u32(uint8_t* p, uint32_t v);
void put_u64(uint8_t* p, uint64_t v);
uint32_t get_u32(const uint8_t* p);
uint64_t get_u64(const uint8_t* p);
void append_u32(bytes& b, uint32_t v);
void append_u64(bytes& b, uint64_t v);

// The fields as they are, no CRC computed.
void rpc_header_put(const rpc_header& h, uint8_t* out);
rpc_header rpc_header_get(const uint8_t* in);

// CRC of the protocol over n bytes, a computed 0 given as 0xFFFFFFFF.
uint32_t rpc_crc(const uint8_t* p, size_t n);
// CRC of 60 header bytes taken with their checksum_hdr field 0.
uint32_t rpc_header_crc(const uint8_t* hdr);

// Header and payload as one frame: frag_len is the payload length,
// checksum_pay its CRC when pay_crc (else 0), then checksum_hdr.
bytes rpc_frame(rpc_header h, const uint8_t* payload, size_t n, bool pay_crc);
bytes rpc_control(rpc_type t, rpc_pair p, uint64_t client_seqno, uint64_t server_seqno,
                  const bytes& payload);

enum class rpc_fault {
    none,
    short_frame,      // fewer than 60 bytes
    bad_version,
    bad_header_crc,
    bad_type,
    bad_length,       // frag_len is not what follows the header
    bad_payload_crc,
};
const char* rpc_fault_text(rpc_fault f);

// Checks a whole received frame; h holds its fields when the answer is none.
rpc_fault rpc_open(const uint8_t* msg, size_t n, rpc_header& h);

// max(1, ceil(tot_len / 132096)); above 63 for messages too long to send.
uint64_t rpc_frag_count(uint64_t tot_len);
// Length of fragment fragi of a tot_len message.
uint32_t rpc_frag_length(uint32_t tot_len, uint32_t fragi);
// fragn, fragi and frag_len agree with tot_len, which is at most 63 fragments.
bool rpc_frag_consistent(const rpc_header& h);
// Bits 0 .. n-1 set.
inline uint64_t low_bits(uint32_t n) { return n >= 64 ? ~0ull : (1ull << n) - 1; }

}  // namespace cluster
