#include "cluster/rpc_store.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace cluster {

namespace {

// Conn pairs remembered per connection, so that late copies of earlier conns
// get their old answer instead of moving the connection on.
constexpr size_t kAnswersKept = 16;

constexpr size_t kSyncFixed = 16;  // next seqno, slot mask
constexpr size_t kSyncEntry = 20;  // slot u32, seqno u64, mask u64

store_drop drop_of(rpc_fault f) {
    switch (f) {
    case rpc_fault::short_frame: return store_drop::short_frame;
    case rpc_fault::bad_version: return store_drop::bad_version;
    case rpc_fault::bad_header_crc: return store_drop::bad_header_crc;
    case rpc_fault::bad_type: return store_drop::bad_type;
    case rpc_fault::bad_length: return store_drop::bad_length;
    default: return store_drop::bad_payload_crc;
    }
}

}  // namespace

const char* store_drop_text(store_drop d) {
    static const char* const texts[] = {
        "short frame",      "bad version",       "bad header checksum", "bad type",
        "bad length",       "bad payload checksum", "bad data header",  "bad control header",
        "bad conn",         "bad sync",          "unexpected type",     "unknown pair",
        "stale pair",       "stale request",     "duplicate",           "inconsistent fragment",
    };
    static_assert(sizeof(texts) / sizeof(texts[0]) == size_t(store_drop::count_));
    return size_t(d) < size_t(store_drop::count_) ? texts[size_t(d)] : "?";
}

uint64_t rpc_store_stats::drops_total() const {
    uint64_t n = 0;
    for (uint64_t d : dropped) n += d;
    return n;
}

rpc_store::rpc_store(rpc_store_config cfg, request_handler handler)
    : cfg_(cfg), handler_(std::move(handler)) {
    if (!handler_) throw std::invalid_argument("rpc_store needs a request handler");
}

void rpc_store::not_in_handler() const {
    if (in_handler_) throw std::logic_error("rpc_store called from its request handler");
}

void rpc_store::stream_opened(peer_id p) {
    not_in_handler();
    streams_.insert(p);
}

void rpc_store::stream_closed(peer_id p) {
    not_in_handler();
    streams_.erase(p);
}

void rpc_store::restart(uint32_t new_incarn) {
    not_in_handler();
    // Clients ignore older pairs, so a lower incarnation would strand them.
    if (new_incarn <= cfg_.incarn) throw std::invalid_argument("restart needs a larger incarnation");
    cfg_.incarn = new_incarn;
    clock_ = 0;
    conns_.clear();
    out_.clear();
}

std::vector<rpc_out> rpc_store::drain() {
    not_in_handler();
    std::vector<rpc_out> r;
    r.swap(out_);
    return r;
}

std::optional<rpc_pair> rpc_store::pair(peer_id p) const {
    auto it = conns_.find(p);
    if (it == conns_.end() || !it->second.connected) return std::nullopt;
    return it->second.cur;
}

size_t rpc_store::replies_held(peer_id p) const {
    auto it = conns_.find(p);
    if (it == conns_.end()) return 0;
    return std::count_if(it->second.slots.begin(), it->second.slots.end(),
                         [](const slot_state& s) { return s.ph == phase::replied; });
}

void rpc_store::receive(peer_id p, const uint8_t* msg, size_t n) {
    not_in_handler();
    stats_.received++;
    rpc_header h;
    rpc_fault f = rpc_open(msg, n, h);
    if (f != rpc_fault::none) return drop(drop_of(f));
    const uint8_t* pay = msg + rpc_header_len;

    switch (rpc_type(h.type)) {
    case rpc_type::data:
        if (h.slot >= rpc_nslot || !rpc_frag_consistent(h)) return drop(store_drop::bad_data_header);
        break;
    case rpc_type::sync:
    case rpc_type::conn:
        // Control payloads always carry a CRC.
        if (h.fragi || h.fragn || h.slot || h.tot_len || h.seqno || h.checksum_pay == 0)
            return drop(store_drop::bad_control_header);
        break;
    default:
        return drop(store_drop::unexpected_type);
    }

    if (rpc_type(h.type) == rpc_type::conn) return handle_conn(p, h);
    auto it = conns_.find(p);
    if (it == conns_.end()) return other_pair(p, h);
    conn_state& c = it->second;
    if (!c.connected || pair_of(h) != c.cur) {
        // The first message under an offered pair starts its connection.
        if (!c.offers(pair_of(h))) return other_pair(p, h);
        start(c, pair_of(h));
    }
    c.client_seqno = std::max(c.client_seqno, h.client_seqno);
    if (rpc_type(h.type) == rpc_type::data)
        handle_data(p, c, h, pay);
    else
        handle_sync(p, c, h, pay);
}

std::optional<rpc_pair> rpc_store::fresh_pair(rpc_pair over) {
    if (over.incarn > cfg_.incarn) return std::nullopt;
    uint64_t t = clock_;
    if (over.incarn == cfg_.incarn) t = std::max(t, over.ltime);
    if (t == UINT64_MAX) return std::nullopt;
    clock_ = t + 1;
    stats_.pairs_issued++;
    return rpc_pair{cfg_.incarn, clock_};
}

bool rpc_store::conn_state::offers(rpc_pair p) const {
    if (connected && p <= cur) return false;
    return std::any_of(answered.begin(), answered.end(), [&](const auto& a) { return a.second == p; });
}

void rpc_store::start(conn_state& c, rpc_pair p) {
    c.connected = true;
    c.cur = p;
    c.client_seqno = 0;
    c.server_seqno = 0;
    c.slots = {};
}

void rpc_store::send_control(peer_id p, bytes msg) {
    out_.push_back({p, streams_.count(p) == 0, std::move(msg)});
}

void rpc_store::handle_conn(peer_id p, const rpc_header& h) {
    if (h.frag_len != 0) return drop(store_drop::bad_conn);
    rpc_pair asked = pair_of(h);
    conn_state& c = conns_[p];
    auto hit = std::find_if(c.answered.begin(), c.answered.end(),
                            [&](const auto& a) { return a.first == asked; });
    rpc_pair answer;
    if (hit != c.answered.end() && c.offers(hit->second)) {
        // The client sends several conns: the same answer to each.
        answer = hit->second;
    } else {
        // A new conn, also one carrying the current pair (the client lost
        // sync), or a conn whose answer is in use already (a late copy, or a
        // new client at the same peer: it must not join the connection in
        // use). The connection in use stays until the offer is taken up.
        std::optional<rpc_pair> np = fresh_pair(asked);
        if (!np) return drop(store_drop::unknown_pair);
        answer = *np;
        if (hit != c.answered.end()) c.answered.erase(hit);
        c.answered.push_back({asked, answer});
        if (c.answered.size() > kAnswersKept) c.answered.erase(c.answered.begin());
    }
    bytes pay;
    append_u32(pay, answer.incarn);
    append_u64(pay, answer.ltime);
    stats_.conn_replies++;
    send_control(p, rpc_control(rpc_type::conn, asked, h.client_seqno, 0, pay));
}

void rpc_store::other_pair(peer_id p, const rpc_header& h) {
    rpc_pair seen = pair_of(h);
    conn_state& c = conns_[p];
    if (!c.connected || seen > c.cur) {
        // No connection for this pair (a restart lost it, or it was never
        // ours): make one newer than the client's, which the nak makes the
        // client adopt and conn for.
        std::optional<rpc_pair> np = fresh_pair(seen);
        if (!np) return drop(store_drop::unknown_pair);
        start(c, *np);
    }
    drop(store_drop::stale_pair);
    // Answered every time: a lost nak must not leave the client stuck.
    stats_.naks++;
    send_control(p, rpc_control(rpc_type::nak, c.cur, h.client_seqno, 0, {}));
}

void rpc_store::handle_data(peer_id p, conn_state& c, const rpc_header& h, const uint8_t* pay) {
    slot_state& s = c.slots[h.slot];
    if (s.ph != phase::none) {
        // A slot's requests come in seqno order; a later one means the client
        // is done with the earlier.
        if (h.seqno < s.seqno) return drop(store_drop::stale_request);
        if (h.seqno == s.seqno) {
            if (s.ph != phase::receiving) return drop(store_drop::duplicate);
            if (h.tot_len != s.tot_len) return drop(store_drop::inconsistent_frag);
            if (s.have >> h.fragi & 1) return drop(store_drop::duplicate);
        }
    }
    if (s.ph == phase::none || h.seqno > s.seqno) {
        s = slot_state{};
        s.ph = phase::receiving;
        s.seqno = h.seqno;
        s.tot_len = h.tot_len;
        s.buf.resize(h.tot_len);
    }
    if (h.frag_len) std::memcpy(s.buf.data() + size_t(h.fragi) * rpc_frag_len, pay, h.frag_len);
    s.have |= 1ull << h.fragi;
    if (s.have != low_bits(uint32_t(rpc_frag_count(s.tot_len)))) return;

    bytes req;
    req.swap(s.buf);
    s.ph = phase::done;  // handled, whatever the handler does
    stats_.handled++;
    bytes reply;
    {
        in_handler_ = true;
        struct reset_flag {
            bool& f;
            ~reset_flag() { f = false; }
        } guard{in_handler_};
        reply = handler_(p, req);
    }
    if (reply.size() > rpc_max_msg_len) throw std::length_error("reply longer than 63 fragments");
    s.buf = std::move(reply);
    s.ph = phase::replied;
    send_reply(p, c, h.slot, ~0ull);
}

size_t rpc_store::send_reply(peer_id p, conn_state& c, unsigned slot, uint64_t missing) {
    const slot_state& s = c.slots[slot];
    uint32_t tot = uint32_t(s.buf.size());
    uint32_t n = uint32_t(rpc_frag_count(tot));
    // Only a reply whose every frame fits one datagram goes that way.
    bool dgram = cfg_.datagram_replies && rpc_header_len + rpc_frag_length(tot, 0) <= cfg_.datagram_max;
    bool stream = streams_.count(p) != 0;
    size_t sent = 0;
    for (uint32_t i = 0; i < n; i++) {
        if (!(missing >> i & 1)) continue;
        if (!dgram && !stream) {
            stats_.unsent++;
            continue;
        }
        rpc_header h;
        h.type = uint8_t(rpc_type::data);
        h.fragi = uint8_t(i);
        h.fragn = uint8_t(n);
        h.slot = uint8_t(slot);
        h.incarn = c.cur.incarn;
        h.ltime = c.cur.ltime;
        h.tot_len = tot;
        h.seqno = s.seqno;
        h.client_seqno = c.client_seqno;
        h.server_seqno = ++c.server_seqno;
        const uint8_t* frag = s.buf.data() + size_t(i) * rpc_frag_len;
        out_.push_back({p, dgram, rpc_frame(h, frag, rpc_frag_length(tot, i), cfg_.checksum)});
        stats_.reply_frags++;
        sent++;
    }
    return sent;
}

void rpc_store::forget(slot_state& s) {
    if (s.ph == phase::replied) stats_.replies_done++;
    if (s.ph != phase::none) s.ph = phase::done;
    bytes().swap(s.buf);
}

void rpc_store::handle_sync(peer_id p, conn_state& c, const rpc_header& h, const uint8_t* pay) {
    size_t n = h.frag_len;
    if (n < kSyncFixed || (n - kSyncFixed) % kSyncEntry) return drop(store_drop::bad_sync);
    uint64_t next = get_u64(pay);
    uint64_t held = get_u64(pay + 8);
    struct entry {
        uint32_t slot;
        uint64_t seqno, mask;
    };
    std::vector<entry> es;
    uint64_t seen = 0;
    for (size_t k = 0; k < (n - kSyncFixed) / kSyncEntry; k++) {
        const uint8_t* e = pay + kSyncFixed + k * kSyncEntry;
        entry x{get_u32(e), get_u64(e + 4), get_u64(e + 12)};
        // Every entry names a slotted request, once, issued before the sync.
        if (x.slot >= rpc_nslot || !(held >> x.slot & 1) || (seen >> x.slot & 1) || x.seqno >= next)
            return drop(store_drop::bad_sync);
        seen |= 1ull << x.slot;
        es.push_back(x);
    }

    // A slot the client no longer holds is done with every request issued
    // before the sync; later ones may be on their way still.
    for (unsigned i = 0; i < rpc_nslot; i++) {
        slot_state& s = c.slots[i];
        if (!(held >> i & 1) && (s.ph == phase::receiving || s.ph == phase::replied) && s.seqno < next)
            forget(s);
    }

    bytes ask;
    uint64_t named = 0;
    for (const entry& x : es) {
        slot_state& s = c.slots[x.slot];
        if (s.ph != phase::none && x.seqno < s.seqno) continue;  // an older sync
        uint64_t have;
        if (s.ph == phase::none || x.seqno > s.seqno) {
            forget(s);
            have = 0;
        } else if (s.ph == phase::receiving) {
            have = s.have;
        } else {
            if (s.ph == phase::replied) {
                if (x.mask == ~0ull)
                    forget(s);
                else
                    stats_.reply_resends += send_reply(p, c, x.slot, ~x.mask);
            }
            continue;
        }
        append_u32(ask, x.slot);
        append_u64(ask, x.seqno);
        append_u64(ask, have);
        named |= 1ull << x.slot;
    }
    if (!named) return;
    bytes msg;
    append_u64(msg, named);
    msg.insert(msg.end(), ask.begin(), ask.end());
    stats_.store_syncs++;
    // The client resends what was last sent before this sync's own counter.
    send_control(p, rpc_control(rpc_type::sync, c.cur, h.client_seqno, ++c.server_seqno, msg));
}

}  // namespace cluster
