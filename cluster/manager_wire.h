// The manager's own codec of what only managers send: the gossip header it
// stamps on its messages, the heartbeat and volume message bodies, the
// layout, the lock, and the datagram frame around them. Written from the
// wire tables, apart from the module's decoders, so that each side checks
// the other. Readers are here too for what clients send (gossip header and
// client body) and fail on anything short or out of range.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cluster/rpc_wire.h"

namespace cluster {

using md5_bytes = std::array<uint8_t, 16>;

// An IPv4 socket address: ip and port as numbers (0x7F000001, 8454); both
// travel in network byte order.
struct sock_addr {
    uint32_t ip = 0;
    uint16_t port = 0;
    auto operator<=>(const sock_addr&) const = default;
};
struct endpoint {
    sock_addr addr;
    uint32_t salt = 0;
    auto operator<=>(const endpoint&) const = default;
};
// Datagram address and two stream candidates.
struct address {
    sock_addr addr;
    std::array<sock_addr, 2> tcp{};
    bool operator==(const address&) const = default;
};
// A name is at most 127 bytes of text.
struct signature {
    std::string name;
    md5_bytes md5{};
    bool operator==(const signature&) const = default;
};

enum class lock_mode : uint8_t { exclusive = 0, shared = 1, dlm = 2 };
struct volume_lock {
    uint64_t ltime = 0;
    lock_mode mode = lock_mode::exclusive;
    signature owner;
    uint64_t dlm_time = 0;
    bool operator==(const volume_lock&) const = default;
};

enum class gossip_type : uint8_t {
    store = 0, client_uni = 1, client_multi = 2,
    manager_uni = 3, manager_multi = 4, manager_heartbeat = 5,
};
enum class volume_status : uint8_t {
    ok = 0, unavailable = 1, unknown = 2, deleted = 3, client_not_authenticated = 4,
    client_invalid_ltime = 5, client_wrong_mode = 6, client_not_permitted = 7,
    client_not_owner = 8, dlm_blocked = 9, read_only = 10,
};
enum class chain_status : uint8_t { down = 0, syncing = 1, up = 2 };

struct window {
    uint32_t ofs = 0, len = 0;
    bool operator==(const window&) const = default;
};

// --- layout -----------------------------------------------------------------
struct store_record {
    uint64_t id = 0;
    std::optional<std::string> name;  // none: sent without a name
    uint32_t incarn = 1;
    bool ready = true;
    bool up = true;  // store status UP (1) or DOWN (0)
    endpoint endpt;
    address addr;
    uint32_t rpc_tag = 0;
    bool operator==(const store_record&) const = default;
};
struct region_entry {
    uint64_t store_id = 0;
    chain_status status = chain_status::up;
    bool operator==(const region_entry&) const = default;
};
struct layer_record {
    uint64_t volume_id = 0, ltime = 0, npages = 0;
    bool deleting = false, read_only = false;
    std::array<window, 2> windows{};
    uint8_t layout = 0;  // chain 0, stack 1
    uint32_t nreplica = 1;
    std::vector<region_entry> regions;  // nregion entries
    bool operator==(const layer_record&) const = default;
};
// Layers top first, as the client indexes them; they travel bottom first.
struct layout {
    std::vector<store_record> stores;
    std::vector<layer_record> layers;
    bool operator==(const layout&) const = default;
};

// --- writers ------------------------------------------------------------------
// Appends in wire order (the manager builds forward).
struct writer {
    bytes b;
    void u8(uint8_t v) { b.push_back(v); }
    void u16(uint16_t v) { u8(uint8_t(v)); u8(uint8_t(v >> 8)); }
    void u32(uint32_t v) { append_u32(b, v); }
    void u64(uint64_t v) { append_u64(b, v); }
    void boolean(bool v) { u8(v ? 1 : 0); }
    void raw(const uint8_t* p, size_t n) { b.insert(b.end(), p, p + n); }
    void raw(const bytes& v) { raw(v.data(), v.size()); }
    void name(const std::string& s);  // 128 bytes; throws past 127 bytes
    void string(const std::string& s);
    void md5(const md5_bytes& m) { raw(m.data(), m.size()); }
    void sock(const sock_addr& a);
    void endpt(const endpoint& e);
    void addr(const address& a);
    void sig(const signature& s) { md5(s.md5); name(s.name); }
    void lock(const volume_lock& l);
    void win(const window& w) { u32(w.ofs); u32(w.len); }
};

// Layout as it follows the volume message's head.
void put_layout(writer& w, const layout& l);

// The manager's gossip header (version 2, with its system id digest).
struct gossip_header {
    uint16_t proto_version = 2;
    gossip_type type = gossip_type::manager_uni;
    signature sender;
    std::string version = "6.0.25.0015";
    endpoint endpt;
    address addr;
    md5_bytes system_md5{};
};
void put_gossip_header(writer& w, const gossip_header& h);

// Bodies after the header.
bytes heartbeat_body(uint64_t seqno);
struct volume_message {
    uint64_t seqno = 0;
    uint32_t version = 2;
    signature client;
    std::string volume;
    volume_status status = volume_status::ok;
    // Only with status ok:
    uint64_t volume_id = 0, ltime = 0;
    volume_lock lock;
    bool data_checksum = false;
    uint64_t spare = 0;  // read and not used by clients
    layout lay;
};
bytes volume_body(const volume_message& m);

// Header and body wrapped in an RPC control header of type gossip.
bytes gossip_payload(const gossip_header& h, const bytes& body);

// --- the datagram frame --------------------------------------------------------
inline constexpr uint64_t frame_magic = 0xDEADBEEFDEADBEEFull;
inline constexpr size_t frame_head_len = 38;
bytes frame_datagram(const md5_bytes& system_id, const endpoint& from, const bytes& payload);
struct opened_frame {
    endpoint from;
    bytes payload;
};
// None for a frame of 41 bytes or less, another magic, a bad checksum or
// another system id.
std::optional<opened_frame> open_frame(const bytes& frame, const md5_bytes& system_id);

// --- readers ---------------------------------------------------------------------
// Reads forward; any short read or bad value fails it for good, and every
// later read yields zero.
struct reader {
    const uint8_t* p;
    size_t n;
    size_t at = 0;
    bool failed = false;
    reader(const uint8_t* data, size_t len) : p(data), n(len) {}
    explicit reader(const bytes& v) : p(v.data()), n(v.size()) {}
    size_t left() const { return failed ? 0 : n - at; }
    bool take(size_t k, const uint8_t*& out);
    uint8_t u8();
    uint16_t u16();
    uint32_t u32();
    uint64_t u64();
    bool boolean();
    uint8_t enumerated(uint8_t max);
    std::string name();
    std::string string(size_t max_len);
    md5_bytes md5();
    sock_addr sock();
    endpoint endpt();
    address addr();
    signature sig();
    volume_lock lock();
    window win();
    bool done() const { return !failed && at == n; }
};

struct received_gossip {
    gossip_header header;
    reader body;  // positioned after the header, over the caller's bytes
};
// Checks the RPC control header (CRCs, type gossip) and reads the gossip
// header; none when anything fails or the version is other than 0 and 2.
std::optional<received_gossip> open_gossip(const bytes& payload);

struct client_body {
    std::string authgroup, volume;
    uint64_t volume_id = 0, ltime = 0;
    bool read_access = false, write_access = false, exclusive = false;
    volume_lock lock;
};
std::optional<client_body> read_client_body(reader& r);

}  // namespace cluster
