// The store under loss, duplication, reordering, corruption and a restart,
// driven by a small model of the client's rules: every request completes
// once, an ok reply is exactly what the handler gave, and the handler runs
// once per request.
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <map>
#include <optional>
#include <random>

#include "cluster/fault_link.h"
#include "cluster/rpc_store.h"
#include "tests/cluster/client_frames.h"

namespace {

using namespace cluster;
namespace cf = client_frames;
using cf::FRAG;

// Stamps the id into the first eight bytes, low byte first, over a pattern that depends on id and
// position. The i * 3 part repeats every 256 bytes, so i >> 11 adds one per 2048 bytes to make
// distant blocks differ. A body shorter than eight bytes holds just the low bytes of the id.
bytes body_of(uint64_t id, size_t n) {
    bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = uint8_t(id * 131 + i * 3 + (i >> 11));
    for (size_t i = 0; i < 8 && i < n; i++) b[i] = uint8_t(id >> (8 * i));
    return b;
}

// Inverse of the stamp in body_of. It yields the full id for bodies of eight bytes or more, which
// is why run never builds a shorter one.
uint64_t id_of(const bytes& b) {
    uint64_t id = 0;
    for (size_t i = 0; i < 8 && i < b.size(); i++) id |= uint64_t(b[i]) << (8 * i);
    return id;
}

// Picks a length from the id alone, so the handler and the final check agree without shared state.
// Seven consecutive small ids take each length once: id 1 gives index 5, or 2 * FRAG + 77, and id
// 7 gives index 0, the empty reply.
size_t reply_len(uint64_t id) {
    static const size_t lens[] = {0, 1, 100, FRAG, FRAG + 1, 2 * FRAG + 77, 4 * FRAG};
    return lens[id * 2654435761u % std::size(lens)];
}

// The complemented id makes the reply differ from the request body, so an echoed request cannot
// pass for a reply.
bytes reply_for(uint64_t id) { return body_of(~id, reply_len(id)); }

// The low n bits set: low(3) is 7. Shifting a 64-bit value by 64 is undefined, hence the separate
// case.
uint64_t low(uint32_t n) { return n >= 64 ? ~0ull : (1ull << n) - 1; }

// The client's side, reduced to what the store relies on.
struct model_client {
    struct req {
        // log is the value of cseq just before the latest transmission; a store sync has to quote
        // a higher one to cause a resend.
        uint64_t id = 0, seqno = 0, log = 0;
        bytes body, reply;
        // One bit per reply fragment received. Bits beyond the last fragment are set in advance,
        // so a whole reply reads as all ones.
        uint64_t mask = 0;
        // nfrag stays 0 until the first valid reply fragment fixes the reply's shape.
        uint32_t nfrag = 0, tot = 0;
    };
    cf::pair_t pair;
    bool synced = false;
    bool checksum = true;
    uint64_t seqno = 0, cseq = 0, sseq = 0;
    std::array<std::optional<req>, 64> slots;
    std::deque<req> queue;
    unsigned rot = 0;
    std::function<void(bytes)> send;
    std::map<uint64_t, bytes> ok;  // id -> reply
    std::vector<uint64_t> failed;
    uint64_t resets = 0;  // resets that failed a request sent or queued

    // The seqno is given at submission, before a slot is free, so requests keep their submission
    // order while queued.
    void submit(uint64_t id, bytes body) {
        req r;
        r.id = id;
        r.body = std::move(body);
        r.seqno = seqno++;
        queue.push_back(std::move(r));
        pump();
    }
    void pump() {
        if (!synced) return;
        for (unsigned s = 0; s < 64 && !queue.empty(); s++) {
            if (slots[s]) continue;
            slots[s] = std::move(queue.front());
            queue.pop_front();
            transmit(s, 0);
        }
    }
    // Sends a request, leaving out the fragments whose bits are set in mask. A request of one
    // fragment goes out whatever the mask says.
    void transmit(unsigned s, uint64_t mask) {
        req& r = *slots[s];
        r.log = cseq++;
        std::vector<bytes> fs = cf::request(pair, uint8_t(s), r.seqno, r.body, cseq, checksum);
        for (size_t i = 0; i < fs.size(); i++)
            if (fs.size() == 1 || !(mask >> i & 1)) {
                // The latest sseq is written into the finished header, so the header checksum has
                // to be computed again before sending.
                put_u64(fs[i].data() + 52, sseq);
                reseal(fs[i]);
                send(fs[i]);
            }
    }
    static void reseal(bytes& f) {
        // The checksum field lies inside the 60 bytes it covers and counts as zero, so it is
        // cleared first.
        put_u32(f.data() + 4, 0);
        put_u32(f.data() + 4, cf::crc(f.data(), 60));
    }
    void conn() { send(cf::conn(pair, ++cseq)); }
    // Released and made again (a layout change): everything outstanding
    // fails, and the new client starts from the layout's pair.
    void renew(cf::pair_t start) {
        reset();
        pair = start;
        synced = false;
        seqno = cseq = sseq = 0;
        conn();
    }
    // Fails every request in a slot or in the queue. The counter rises at most once per call, and
    // not at all when nothing was outstanding, so a first connect leaves it at 0.
    void reset() {
        if (queue.size() || std::any_of(slots.begin(), slots.end(), [](auto& s) { return s.has_value(); }))
            resets++;
        for (auto& s : slots)
            if (s) failed.push_back(s->id), s.reset();
        for (req& r : queue) failed.push_back(r.id);
        queue.clear();
    }
    void heartbeat() {
        // Repeating the conn until an offer is taken is what recovers from a lost conn or a lost
        // answer.
        if (!synced) return conn();
        std::vector<unsigned> used;
        uint64_t held = 0;
        // The decrement inside the test walks 63 down to 0 without wrapping the unsigned counter.
        // held covers every used slot, even those that do not fit among the entries.
        for (unsigned s = 64; s-- > 0;)
            if (slots[s]) used.push_back(s), held |= 1ull << s;
        if (used.empty()) return;
        // At most 13 entries, highest slot first, starting further on each time.
        std::vector<cf::entry> es;
        // With 30 slots in use and start at 29, the entries come from positions 29, 0, 1 up to 11.
        // Each heartbeat moves on by one, so no slot is left out for good.
        size_t start = used.size() > 13 ? rot++ % used.size() : 0;
        for (size_t k = 0; k < std::min<size_t>(13, used.size()); k++) {
            unsigned s = used[(start + k) % used.size()];
            es.push_back({s, slots[s]->seqno, slots[s]->nfrag ? slots[s]->mask : 0});
        }
        // Wrapping around the end of used breaks the descending order, so it is restored here.
        std::sort(es.begin(), es.end(), [](auto& a, auto& b) { return a.slot > b.slot; });
        ++cseq;
        send(cf::sync(pair, cseq, seqno, held, es));
    }
    void receive(const bytes& f) {
        cf::parsed p = cf::parse(f);
        if (!p.hdr_ok || p.version != 1 || p.type > 4 || !p.pay_ok) return;
        if (!(p.pair() == pair)) {
            // The incarnation is compared first, then ltime: {4, 0} is newer than {3, 9}. A newer
            // pair is adopted and connected afresh; a frame from an older one is ignored.
            if (std::tie(p.incarn, p.ltime) > std::tie(pair.incarn, pair.ltime)) {
                pair = p.pair();
                synced = false;
                seqno = cseq = sseq = 0;
                conn();
                reset();
            }
            return;
        }
        // The maximum keeps a frame that arrives late from moving sseq backwards.
        sseq = std::max(sseq, p.sseq);
        if (p.type == cf::CONN) {
            if (p.pay.size() != 12) return;
            cf::pair_t o = cf::conn_offer(p);
            // The offer must be newer than the current pair, so a repeated or stale offer cannot
            // reset a connection already in use.
            if (std::tie(o.incarn, o.ltime) <= std::tie(pair.incarn, pair.ltime)) return;
            pair = o;
            synced = true;
            seqno = cseq = sseq = 0;
            reset();
            pump();
        } else if (p.type == cf::SYNC) {
            if (p.cseq > cseq) return;
            uint64_t done = 0;
            for (const cf::store_entry& e : cf::sync_entries(p)) {
                if (e.slot >= 64 || (done >> e.slot & 1)) continue;
                auto& r = slots[e.slot];
                // A sync that does not reflect the latest transmission is no reason to resend.
                // With log 7, a sync quoting cseq 7 is skipped and one quoting 8 is acted on.
                if (!synced || !r || r->seqno != e.seqno || r->log >= p.cseq) continue;
                done |= 1ull << e.slot;
                transmit(e.slot, e.mask);
            }
        } else if (p.type == cf::DATA) {
            if (p.slot >= 64 || !synced || !slots[p.slot] || slots[p.slot]->seqno != p.seqno) return;
            req& r = *slots[p.slot];
            // Rounds up, with an empty reply still taking one fragment. A length of FRAG + 1 gives
            // two, the second holding one byte.
            uint32_t n = p.tot_len == 0 ? 1 : uint32_t((uint64_t(p.tot_len) + FRAG - 1) / FRAG);
            uint64_t start = uint64_t(p.fragi) * FRAG;
            uint64_t len = start >= p.tot_len ? 0 : std::min<uint64_t>(FRAG, p.tot_len - start);
            if (p.fragn != n || n > 63 || p.fragi >= n || p.frag_len != len) return;
            if (r.nfrag == 0) {
                r.nfrag = n;
                r.tot = p.tot_len;
                // For two fragments this leaves just bits 0 and 1 clear, so the second arrival
                // makes the mask all ones.
                r.mask = ~low(n);
                r.reply.assign(p.tot_len, 0);
            } else if (n != r.nfrag || p.tot_len != r.tot) {
                return;
            }
            if (r.mask >> p.fragi & 1) return;
            std::copy(p.pay.begin(), p.pay.end(), r.reply.begin() + start);
            r.mask |= 1ull << p.fragi;
            if (r.mask != ~0ull) return;
            EXPECT_FALSE(ok.count(r.id)) << r.id;
            ok[r.id] = std::move(r.reply);
            // Freeing the slot makes later duplicates of this reply fail the slot and seqno test
            // above.
            slots[p.slot].reset();
            pump();
        }
    }
};

struct variant {
    const char* name;
    bool checksum;
    bool restart;     // the store restarts with a new incarnation
    bool new_client;  // the client is made again at the same peer
};

// Runs one client against one store over two faulty links until 120 requests have succeeded.
// Everything random comes from the seed, so a failing trace names what is needed to repeat it.
void run(uint64_t seed, const variant& v) {
    SCOPED_TRACE(testing::Message() << v.name << " seed " << seed);
    std::mt19937_64 g(seed);
    std::map<uint64_t, int> handled;
    rpc_store_config cfg;
    cfg.incarn = 3;
    cfg.checksum = v.checksum;
    cfg.datagram_replies = seed % 2;
    rpc_store st(cfg, [&](peer_id, const bytes& b) {
        handled[id_of(b)]++;
        return reply_for(id_of(b));
    });
    st.stream_opened(1);
    fault_config fc{0.15, 0.1, 0.15, 0.1};
    // Without checksums a damaged payload would go unnoticed, so corruption is then kept to
    // headers and control frames.
    fc.scope = v.checksum ? corrupt_scope::any : corrupt_scope::headers_and_control;
    fault_link up(seed * 2 + 1, fc), down(seed * 2 + 2, fc);

    model_client c;
    c.pair = {3, 0};
    c.checksum = v.checksum;
    c.send = [&](bytes b) { up.send(std::move(b)); };

    const uint64_t want = 120;
    uint64_t next_id = 1;
    std::vector<uint64_t> pending;  // submitted, not yet ok or failed
    c.heartbeat();
    int rounds = 0;
    for (; rounds < 3000; rounds++) {
        if (v.restart && rounds == 15) st.restart(4);
        if (v.new_client && rounds == 15) c.renew({3, 0});
        // Keep more than 13 in flight.
        while (c.ok.size() + pending.size() < want && pending.size() < 30 && (g() % 4)) {
            uint64_t id = next_id++;
            static const size_t sizes[] = {0, 9, 1000, FRAG, FRAG + 5, 3 * FRAG + 1};
            // At least eight bytes, so that the handler can read the whole id.
            bytes b = body_of(id, std::max<size_t>(8, sizes[g() % std::size(sizes)]));
            pending.push_back(id);
            if (c.synced) c.submit(id, std::move(b));
            else c.failed.push_back(id);  // never sent: the caller retries it
        }
        for (int pass = 0; pass < 4; pass++) {
            for (link_msg& m : up.take()) st.receive(1, m.msg);
            for (rpc_out& o : st.drain()) down.send(std::move(o.msg), o.datagram);
            for (link_msg& m : down.take()) c.receive(m.msg);
        }
        // Messages the links hold back are let go in rounds 2, 5, 8 and so on, behind later
        // traffic.
        if (rounds % 3 == 2) {
            up.release_held();
            down.release_held();
        }
        c.heartbeat();
        // Settle what completed.
        std::erase_if(pending, [&](uint64_t id) {
            return c.ok.count(id) || std::count(c.failed.begin(), c.failed.end(), id);
        });
        c.failed.clear();
        if (c.ok.size() >= want && pending.empty()) break;
    }
    ASSERT_GE(c.ok.size(), want) << "stuck after " << rounds << " rounds";
    for (auto& [id, reply] : c.ok) {
        // A completed request was handled exactly once; a failed one may have been handled once or
        // not at all, which the loop below allows.
        EXPECT_EQ(handled[id], 1) << id;
        EXPECT_TRUE(reply == reply_for(id)) << id;
    }
    for (auto& [id, n] : handled) EXPECT_LE(n, 1) << id;
    // Shows that the faults really forced some recovery, so the run was not an easy pass.
    EXPECT_GT(st.stats().reply_resends + st.stats().store_syncs, 0u);
    // Requests fail only through a new incarnation or a new client.
    if (!v.restart && !v.new_client) {
        EXPECT_EQ(c.resets, 0u);
    }
}

TEST(StoreProperty, EveryRequestOnceThroughFaults) {
    const variant vs[] = {
        {"checksum", true, false, false},
        {"no checksum", false, false, false},
        {"restart", true, true, false},
        {"new client", true, false, true},
    };
    int seeds = 2;
    // TAVO_SOAK multiplies the seeds: 10 gives 20 per variant. Text that is no number counts as 1.
    if (const char* s = std::getenv("TAVO_SOAK")) seeds *= std::max(1, std::atoi(s));
    for (size_t k = 0; k < std::size(vs); k++)
        for (int i = 0; i < seeds; i++) {
            run(1000 + 100 * k + i, vs[k]);
            // A failed ASSERT in run returns just from run, so the loop has to stop itself.
            if (HasFatalFailure()) return;
        }
}

}  // namespace
