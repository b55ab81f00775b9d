// The store's end of the RPC channel, with no sockets and no threads: whole
// received messages from client connections go in, messages to send come
// out. Each peer has one connection at a time: its (incarnation, logical
// time) pair, request reassembly per slot, and the replies kept until the
// client shows them complete.
//
// A conn reply offers a pair newer than the conn's, the same offer to every
// copy of that conn while it is not taken up; the connection moves to an
// offer when the first message under it arrives, so that late conns never
// disturb the connection in use. A message under any other pair is answered
// with a nak carrying the connection's pair (after a restart, a new one), so
// that the client adopts it and conns again. Requests and replies are made
// good by the client's sync: the store answers it with the reply fragments
// the client lacks and a store sync naming the request fragments it holds.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "cluster/rpc_wire.h"

namespace cluster {

using peer_id = uint64_t;

struct rpc_out {
    peer_id peer;
    bool datagram;  // false: on the peer's stream
    bytes msg;      // header and payload
};

struct rpc_store_config {
    uint32_t incarn = 1;
    bool checksum = true;            // data replies carry a payload CRC
    bool datagram_replies = false;   // replies go as datagrams when their frames fit
    size_t datagram_max = std::numeric_limits<size_t>::max();  // largest datagram frame
};

// Called once per complete request; answers the reply payload (at most 63
// fragments). It must not call back into the store.
using request_handler = std::function<bytes(peer_id, const bytes& request)>;

// Why a received message was dropped.
enum class store_drop {
    short_frame,
    bad_version,
    bad_header_crc,
    bad_type,
    bad_length,
    bad_payload_crc,
    bad_data_header,     // slot, fragn, fragi or frag_len out of range or against tot_len
    bad_control_header,  // control header with data fields or without a payload CRC
    bad_conn,            // conn with a payload
    bad_sync,            // malformed client sync
    unexpected_type,     // nak or gossip from a client
    unknown_pair,        // a pair newer than any this store can answer
    stale_pair,          // older than the connection's: answered with a nak
    stale_request,       // an older request of the slot
    duplicate,           // a fragment held already, or of a request already handled
    inconsistent_frag,   // tot_len other than the request's first fragment
    count_
};
const char* store_drop_text(store_drop d);

struct rpc_store_stats {
    uint64_t received = 0;
    uint64_t handled = 0;          // requests handed to the handler
    uint64_t conn_replies = 0;
    uint64_t pairs_issued = 0;
    uint64_t naks = 0;
    uint64_t store_syncs = 0;
    uint64_t reply_frags = 0;      // data frames sent, first transmissions and resends
    uint64_t reply_resends = 0;    // of which resends asked for by a client sync
    uint64_t replies_done = 0;     // replies forgotten once the client had them
    uint64_t unsent = 0;           // stream frames not sent for want of a stream
    std::array<uint64_t, size_t(store_drop::count_)> dropped{};
    uint64_t drops(store_drop d) const { return dropped[size_t(d)]; }
    uint64_t drops_total() const;
};

class rpc_store {
public:
    rpc_store(rpc_store_config cfg, request_handler handler);

    // The peer's stream is up or down; messages for a stream that is down go
    // as datagrams (control) or wait for the client's sync to ask (data).
    void stream_opened(peer_id p);
    void stream_closed(peer_id p);

    // One whole received message (header and payload) from the peer.
    void receive(peer_id p, const uint8_t* msg, size_t n);
    void receive(peer_id p, const bytes& msg) { receive(p, msg.data(), msg.size()); }

    // A new incarnation, larger than the current one: every connection, kept
    // reply and unsent message is lost. Stream flags stay; they are the
    // caller's transport's.
    void restart(uint32_t new_incarn);

    // Messages to send, oldest first; the store keeps none of them.
    std::vector<rpc_out> drain();

    uint32_t incarn() const { return cfg_.incarn; }
    // The pair of the peer's connection, if it has one: the pair of the last
    // nak, or the offer of a conn reply once the client has used it.
    std::optional<rpc_pair> pair(peer_id p) const;
    // Replies kept for the peer, waiting for the client to show them complete.
    size_t replies_held(peer_id p) const;
    const rpc_store_stats& stats() const { return stats_; }

private:
    enum class phase { none, receiving, replied, done };
    struct slot_state {
        phase ph = phase::none;
        uint64_t seqno = 0;
        uint32_t tot_len = 0;  // of the request while receiving
        uint64_t have = 0;     // request fragments held
        bytes buf;             // the request while receiving, then the reply
    };
    struct conn_state {
        bool connected = false;
        rpc_pair cur;
        // Conn pairs answered and their answers, oldest first.
        std::vector<std::pair<rpc_pair, rpc_pair>> answered;
        // p is an answer not taken up yet and newer than the connection.
        bool offers(rpc_pair p) const;
        uint64_t client_seqno = 0;  // highest seen under cur
        uint64_t server_seqno = 0;  // messages sent under cur
        std::array<slot_state, rpc_nslot> slots;
    };

    void drop(store_drop d) { stats_.dropped[size_t(d)]++; }
    void not_in_handler() const;
    // A pair newer than over and than any issued; none when there is none.
    std::optional<rpc_pair> fresh_pair(rpc_pair over);
    void start(conn_state& c, rpc_pair p);
    void send_control(peer_id p, bytes msg);
    void handle_conn(peer_id p, const rpc_header& h);
    void other_pair(peer_id p, const rpc_header& h);
    void handle_data(peer_id p, conn_state& c, const rpc_header& h, const uint8_t* pay);
    void handle_sync(peer_id p, conn_state& c, const rpc_header& h, const uint8_t* pay);
    size_t send_reply(peer_id p, conn_state& c, unsigned slot, uint64_t missing);
    void forget(slot_state& s);

    rpc_store_config cfg_;
    request_handler handler_;
    uint64_t clock_ = 0;  // ltime of the newest pair issued
    std::map<peer_id, conn_state> conns_;
    std::set<peer_id> streams_;
    std::vector<rpc_out> out_;
    rpc_store_stats stats_;
    bool in_handler_ = false;
};

}  // namespace cluster
