#include "cluster/rpc_store.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "tests/cluster/client_frames.h"

namespace {

using namespace cluster;
namespace cf = client_frames;
using cf::FRAG;

constexpr peer_id kPeer = 11;
constexpr uint32_t kIncarn = 5;

bytes pattern(size_t n, uint8_t seed) {
    bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = uint8_t(seed + i * 7 + (i >> 9));
    return b;
}

struct StoreTest : testing::Test {
    rpc_store_config cfg;
    std::vector<bytes> handled;                                      // requests the handler got
    std::function<bytes(const bytes&)> reply_of = [](const bytes& r) { return r; };
    std::unique_ptr<rpc_store> st;

    void SetUp() override {
        cfg.incarn = kIncarn;
        make();
    }
    void make() {
        st = std::make_unique<rpc_store>(cfg, [this](peer_id, const bytes& r) {
            handled.push_back(r);
            return reply_of(r);
        });
        st->stream_opened(kPeer);
    }
    void give(const bytes& f, peer_id p = kPeer) { st->receive(p, f); }
    void give(const std::vector<bytes>& fs) {
        for (const bytes& f : fs) give(f);
    }
    std::vector<cf::parsed> out() {
        std::vector<cf::parsed> r;
        for (rpc_out& o : st->drain()) {
            cf::parsed p = cf::parse(o.msg);
            EXPECT_TRUE(p.hdr_ok && p.pay_ok);
            r.push_back(p);
        }
        return r;
    }
    // The pair the store offers to a conn carrying asked.
    cf::pair_t offer(cf::pair_t asked, peer_id p = kPeer) {
        give(cf::conn(asked, 1), p);
        std::vector<cf::parsed> o = out();
        EXPECT_EQ(o.size(), 1u);
        if (o.size() != 1) return {0, 0};
        EXPECT_EQ(o[0].type, cf::CONN);
        EXPECT_EQ(o[0].pair(), asked);
        EXPECT_EQ(o[0].pay.size(), 12u);
        return cf::conn_offer(o[0]);
    }
    cf::pair_t connect() { return offer({kIncarn, 0}); }
    // Joins a reply's data frames, checking what the client checks.
    bytes join(const std::vector<cf::parsed>& fs, cf::pair_t p, uint8_t slot, uint64_t seqno) {
        bytes r;
        for (size_t i = 0; i < fs.size(); i++) {
            const cf::parsed& f = fs[i];
            EXPECT_EQ(f.type, cf::DATA);
            EXPECT_EQ(f.pair(), p);
            EXPECT_EQ(f.slot, slot);
            EXPECT_EQ(f.seqno, seqno);
            EXPECT_EQ(f.fragi, i);
            EXPECT_EQ(f.fragn, fs.size());
            EXPECT_EQ(f.fragn, f.tot_len == 0 ? 1 : (f.tot_len + FRAG - 1) / FRAG);
            EXPECT_EQ(f.frag_len, std::min<uint64_t>(FRAG, f.tot_len - uint64_t(i) * FRAG));
            r.insert(r.end(), f.pay.begin(), f.pay.end());
        }
        return r;
    }
};

uint64_t bit(unsigned i) { return 1ull << i; }

TEST_F(StoreTest, ConnAnswersNewerPairAndRepeatsTheSameAnswer) {
    cf::pair_t first = connect();
    EXPECT_EQ(first.incarn, kIncarn);
    EXPECT_GT(first.ltime, 0u);
    // The client sends several conns; each gets the same answer.
    for (int i = 0; i < 3; i++) EXPECT_EQ(offer({kIncarn, 0}), first);
    EXPECT_EQ(st->stats().pairs_issued, 1u);
    EXPECT_FALSE(st->pair(kPeer));  // offered, not yet used
    give(cf::request(first, 0, 5, {1}, 1));
    out();
    EXPECT_EQ(st->pair(kPeer), (rpc_pair{first.incarn, first.ltime}));

    // A late copy of the first conn, or a new client at this peer, must not
    // join the connection in use: a new offer, and the connection stays.
    cf::pair_t late = offer({kIncarn, 0});
    EXPECT_GT(late.ltime, first.ltime);
    EXPECT_EQ(offer({kIncarn, 0}), late);
    EXPECT_EQ(st->pair(kPeer), (rpc_pair{first.incarn, first.ltime}));
    EXPECT_EQ(st->replies_held(kPeer), 1u);

    // A conn with the connection's pair (the client lost sync) gets a newer one.
    cf::pair_t second = offer(first);
    EXPECT_GT(second.ltime, late.ltime);
    EXPECT_EQ(offer(first), second);
    // Taking it up starts a new connection; the old pair is now behind.
    give(cf::request(second, 0, 0, {2}, 1));
    EXPECT_EQ(handled.size(), 2u);
    EXPECT_EQ(st->pair(kPeer), (rpc_pair{second.incarn, second.ltime}));
    out();
    give(cf::sync(first, 3, 6, bit(0), {{0, 5, 0}}));
    std::vector<cf::parsed> o = out();
    ASSERT_EQ(o.size(), 1u);
    EXPECT_EQ(o[0].type, cf::NAK);
    EXPECT_EQ(o[0].pair(), second);

    // An older incarnation is answered with this one; a newer cannot be.
    EXPECT_EQ(offer({kIncarn - 2, 99}, 12).incarn, kIncarn);
    give(cf::conn({kIncarn + 1, 0}, 1), 13);
    EXPECT_TRUE(st->drain().empty());
    EXPECT_EQ(st->stats().drops(store_drop::unknown_pair), 1u);
    // A conn whose ltime is ahead of the store's clock still gets a newer one.
    cf::pair_t ahead = offer({kIncarn, 1000}, 14);
    EXPECT_EQ(ahead.incarn, kIncarn);
    EXPECT_GT(ahead.ltime, 1000u);
}

TEST_F(StoreTest, ControlGoesAsDatagramWithoutStream) {
    give(cf::conn({kIncarn, 0}, 3), 20);
    std::vector<rpc_out> o = st->drain();
    ASSERT_EQ(o.size(), 1u);
    EXPECT_TRUE(o[0].datagram);
    EXPECT_EQ(o[0].peer, 20u);
    EXPECT_EQ(cf::parse(o[0].msg).cseq, 3u);  // echoes the conn's counter
}

TEST_F(StoreTest, RequestHandledOnceAndReplySentInFragments) {
    struct row {
        size_t req, rep;
        bool checksum;
    } rows[] = {
        {0, 0, true}, {1, 100, true}, {FRAG, FRAG, true}, {FRAG + 1, FRAG + 1, false},
        {2 * FRAG + 5, 3 * FRAG, true}, {100, 5 * FRAG + 17, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.req << " -> " << r.rep << " checksum " << r.checksum);
        cfg.checksum = r.checksum;
        handled.clear();
        make();
        bytes reply = pattern(r.rep, 3);
        reply_of = [&](const bytes&) { return reply; };
        cf::pair_t p = connect();
        bytes req = pattern(r.req, 9);
        give(cf::request(p, 17, 0, req, 1));
        ASSERT_EQ(handled.size(), 1u);
        EXPECT_EQ(handled[0], req);
        std::vector<cf::parsed> o = out();
        ASSERT_EQ(o.size(), r.rep == 0 ? 1 : (r.rep + FRAG - 1) / FRAG);
        EXPECT_EQ(join(o, p, 17, 0), reply);
        for (size_t i = 0; i < o.size(); i++) {
            EXPECT_EQ(o[i].checksum_pay != 0, r.checksum);
            EXPECT_EQ(o[i].sseq, i + 1);  // the store's counter, one per message
            EXPECT_EQ(o[i].cseq, 1u);     // the highest the client sent
        }
        // Whole copies of the request change nothing.
        give(cf::request(p, 17, 0, req, 2));
        EXPECT_EQ(handled.size(), 1u);
        EXPECT_TRUE(out().empty());
    }
}

TEST_F(StoreTest, FragmentsReassembledInAnyOrder) {
    cf::pair_t p = connect();
    bytes req = pattern(2 * FRAG + 10, 1);
    std::vector<bytes> fs = cf::request(p, 2, 0, req, 1);
    for (int i : {2, 0, 2}) give(fs[i]);
    EXPECT_TRUE(handled.empty());
    EXPECT_EQ(st->stats().drops(store_drop::duplicate), 1u);
    give(fs[1]);
    ASSERT_EQ(handled.size(), 1u);
    EXPECT_EQ(handled[0], req);
    EXPECT_EQ(st->replies_held(kPeer), 1u);
}

TEST_F(StoreTest, SyncNamesRequestFragmentsHeld) {
    cf::pair_t p = connect();
    std::vector<bytes> fs = cf::request(p, 4, 1, pattern(2 * FRAG + 1, 2), 1);
    give(fs[0]);
    give(fs[2]);
    give(cf::request(p, 9, 0, {1, 2}, 2));  // complete: its reply is resent, not asked for
    out();
    give(cf::sync(p, 10, 3, bit(4) | bit(7) | bit(9),
                  {{9, 0, 0}, {7, 2, 0}, {4, 1, 0}}));
    std::vector<cf::parsed> o = out();
    ASSERT_EQ(o.size(), 2u);
    EXPECT_EQ(o[0].type, cf::DATA);  // slot 9's reply again
    EXPECT_EQ(o[0].slot, 9);
    EXPECT_EQ(o[1].type, cf::SYNC);
    EXPECT_EQ(o[1].pair(), p);
    EXPECT_EQ(o[1].cseq, 10u);  // the sync's own counter, which the client sent
    EXPECT_EQ(cf::get(&o[1].pay[0], 8), bit(4) | bit(7));
    std::vector<cf::store_entry> want = {{7, 2, 0}, {4, 1, 0b101}};
    EXPECT_EQ(cf::sync_entries(o[1]), want);

    // The retransmitted fragment completes the request.
    give(fs[1]);
    EXPECT_EQ(handled.size(), 2u);
    // Nothing left to ask for: no store sync.
    out();
    give(cf::sync(p, 11, 3, bit(4), {{4, 1, ~0ull}}));
    EXPECT_TRUE(out().empty());
}

TEST_F(StoreTest, ReplyKeptAndResentUntilClientHasIt) {
    cf::pair_t p = connect();
    reply_of = [](const bytes&) { return pattern(2 * FRAG + 10, 4); };
    give(cf::request(p, 3, 0, {7}, 1));
    out();  // all lost
    struct step {
        uint64_t mask;                // the client's reply fragment mask
        std::vector<uint8_t> resent;  // fragments sent again
        size_t held;
    } steps[] = {
        {0, {0, 1, 2}, 1},                           // nothing in yet
        {~0b111ull | 0b101, {1}, 1},                 // fragment 1 missing
        {~0b111ull | 0b011, {2}, 1},
        {~0ull, {}, 0},                              // complete: forgotten
        {0, {}, 0},                                  // a late sync resends nothing
    };
    uint64_t cseq = 2;
    for (const step& s : steps) {
        SCOPED_TRACE(testing::Message() << std::hex << s.mask);
        give(cf::sync(p, cseq++, 1, bit(3), {{3, 0, s.mask}}));
        std::vector<uint8_t> got;
        for (const cf::parsed& f : out()) {
            EXPECT_EQ(f.type, cf::DATA);
            EXPECT_EQ(f.fragn, 3);
            got.push_back(f.fragi);
        }
        EXPECT_EQ(got, s.resent);
        EXPECT_EQ(st->replies_held(kPeer), s.held);
    }
    EXPECT_EQ(st->stats().reply_resends, 5u);
    EXPECT_EQ(st->stats().replies_done, 1u);
}

TEST_F(StoreTest, SlotMaskReleasesWhatTheClientNoLongerHolds) {
    cf::pair_t p = connect();
    give(cf::request(p, 5, 0, {1}, 1));
    std::vector<bytes> part = cf::request(p, 6, 1, pattern(FRAG + 1, 0), 2);
    give(part[0]);
    out();
    // A sync built before either request (next seqno 0) releases nothing.
    give(cf::sync(p, 3, 0, 0, {}));
    EXPECT_EQ(st->replies_held(kPeer), 1u);
    // One built after them with both slots clear releases both.
    give(cf::sync(p, 4, 2, 0, {}));
    EXPECT_EQ(st->replies_held(kPeer), 0u);
    EXPECT_TRUE(out().empty());
    // Late copies are not handled again, nor the forgotten partial request.
    give(cf::request(p, 5, 0, {1}, 1));
    give(part[1]);
    EXPECT_EQ(handled.size(), 1u);
    // A later request in the same slot is a new one; an older one is stale.
    give(cf::request(p, 5, 2, {2}, 5));
    EXPECT_EQ(handled.size(), 2u);
    give(cf::request(p, 5, 1, {3}, 6));
    EXPECT_EQ(handled.size(), 2u);
    EXPECT_EQ(st->stats().drops(store_drop::stale_request), 1u);
}

TEST_F(StoreTest, RestartLosesConnectionsAndNaksOldPair) {
    cf::pair_t old = connect();
    give(cf::request(old, 0, 0, {1}, 1));
    give(cf::conn({kIncarn, 0}, 2), 99);
    st->restart(kIncarn + 1);
    EXPECT_TRUE(st->drain().empty());  // unsent messages are lost too
    EXPECT_EQ(st->replies_held(kPeer), 0u);
    EXPECT_FALSE(st->pair(kPeer));
    EXPECT_THROW(st->restart(kIncarn + 1), std::invalid_argument);

    // Every message under the old pair gets a nak with the same new pair,
    // so that a lost nak does not strand the client.
    cf::pair_t nak_pair{};
    for (int i = 0; i < 2; i++) {
        give(cf::sync(old, 3 + i, 1, bit(0), {{0, 0, 0}}));
        std::vector<cf::parsed> o = out();
        ASSERT_EQ(o.size(), 1u);
        EXPECT_EQ(o[0].type, cf::NAK);
        EXPECT_EQ(o[0].cseq, 3u + i);
        EXPECT_EQ(o[0].pay.size(), 0u);
        if (i) {
            EXPECT_EQ(o[0].pair(), nak_pair);
        }
        nak_pair = o[0].pair();
    }
    EXPECT_EQ(nak_pair.incarn, kIncarn + 1);
    // The client adopts it and conns with it: a newer pair, a new connection.
    cf::pair_t fresh = offer(nak_pair);
    EXPECT_EQ(fresh.incarn, kIncarn + 1);
    EXPECT_GT(fresh.ltime, nak_pair.ltime);
    give(cf::request(fresh, 0, 0, {1}, 1));
    EXPECT_EQ(handled.size(), 2u);
    // A message under the nak's pair, now behind the connection, gets a nak too.
    give(cf::request(nak_pair, 1, 0, {1}, 1));
    std::vector<cf::parsed> o = out();
    ASSERT_EQ(o.size(), 2u);
    EXPECT_EQ(o[1].type, cf::NAK);
    EXPECT_EQ(o[1].pair(), fresh);
    EXPECT_EQ(handled.size(), 2u);
}

TEST_F(StoreTest, BadFramesAreDropped) {
    cf::pair_t p = connect();
    auto data = [&](auto edit, bytes pay = {1, 2, 3}) {
        cf::hdr h;
        h.fragn = 1;
        h.incarn = p.incarn;
        h.ltime = p.ltime;
        h.tot_len = uint32_t(pay.size());
        edit(h);
        return cf::frame(h, pay);
    };
    auto control = [&](uint8_t type, auto edit, bytes pay = {}) {
        cf::hdr h;
        h.type = type;
        h.incarn = p.incarn;
        h.ltime = p.ltime;
        edit(h);
        return cf::frame(h, pay);
    };
    auto none = [](cf::hdr&) {};
    bytes good = data(none);
    bytes bad_hdr = good;
    bad_hdr[30] ^= 4;
    bytes bad_pay = good;
    bad_pay[61] ^= 1;
    bytes sync_ok = cf::sync_payload(1, bit(0), {{0, 0, 0}});
    struct row {
        const char* what;
        bytes f;
        store_drop why;
    } rows[] = {
        {"short", bytes(good.begin(), good.begin() + 40), store_drop::short_frame},
        {"version 2", data([](cf::hdr& h) { h.version = 2; }), store_drop::bad_version},
        {"header bit", bad_hdr, store_drop::bad_header_crc},
        {"type 7", data([](cf::hdr& h) { h.type = 7; }), store_drop::bad_type},
        {"truncated body", bytes(good.begin(), good.end() - 1), store_drop::bad_length},
        {"payload bit", bad_pay, store_drop::bad_payload_crc},
        {"slot 64", data([](cf::hdr& h) { h.slot = 64; }), store_drop::bad_data_header},
        {"fragn 0", data([](cf::hdr& h) { h.fragn = 0; }), store_drop::bad_data_header},
        {"fragn 64", data([](cf::hdr& h) { h.fragn = 64; }), store_drop::bad_data_header},
        {"fragi = fragn", data([](cf::hdr& h) { h.fragi = 1; }), store_drop::bad_data_header},
        {"fragn above tot_len", data([](cf::hdr& h) { h.fragn = 2; }), store_drop::bad_data_header},
        {"short first fragment", data([](cf::hdr& h) { h.fragn = 2, h.tot_len = FRAG + 1; }),
         store_drop::bad_data_header},
        {"tot_len beyond 63 fragments",
         data([](cf::hdr& h) { h.fragn = 63, h.fragi = 62, h.tot_len = 63 * FRAG + 1; }),
         store_drop::bad_data_header},
        {"nak", control(cf::NAK, none), store_drop::unexpected_type},
        {"gossip", control(cf::GOSSIP, none, {1}), store_drop::unexpected_type},
        {"conn with payload", control(cf::CONN, none, {0}), store_drop::bad_conn},
        {"conn without payload CRC", control(cf::CONN, [](cf::hdr& h) { h.pay_crc = 0; }),
         store_drop::bad_control_header},
        {"sync with fragn", control(cf::SYNC, [](cf::hdr& h) { h.fragn = 1; }, sync_ok),
         store_drop::bad_control_header},
        {"sync with seqno", control(cf::SYNC, [](cf::hdr& h) { h.seqno = 1; }, sync_ok),
         store_drop::bad_control_header},
        {"sync 15 bytes", control(cf::SYNC, none, bytes(15)), store_drop::bad_sync},
        {"sync cut in an entry", control(cf::SYNC, none, bytes(sync_ok.begin(), sync_ok.end() - 1)),
         store_drop::bad_sync},
        {"sync entry slot 64", control(cf::SYNC, none, cf::sync_payload(1, bit(0), {{64, 0, 0}})),
         store_drop::bad_sync},
        {"sync entry not in mask", control(cf::SYNC, none, cf::sync_payload(1, bit(1), {{0, 0, 0}})),
         store_drop::bad_sync},
        {"sync entry twice",
         control(cf::SYNC, none, cf::sync_payload(1, bit(0), {{0, 0, 0}, {0, 0, 0}})),
         store_drop::bad_sync},
        {"sync entry not yet issued", control(cf::SYNC, none, cf::sync_payload(1, bit(0), {{0, 1, 0}})),
         store_drop::bad_sync},
    };
    for (const row& r : rows) {
        uint64_t before = st->stats().drops(r.why);
        give(r.f);
        EXPECT_EQ(st->stats().drops(r.why), before + 1) << r.what;
        EXPECT_TRUE(st->drain().empty()) << r.what;
    }
    EXPECT_EQ(st->stats().drops_total(), std::size(rows));
    EXPECT_TRUE(handled.empty());

    // A later fragment whose tot_len differs from the first one's.
    std::vector<bytes> fs = cf::request(p, 1, 0, pattern(FRAG + 10, 0), 1);
    give(fs[0]);
    give(data([](cf::hdr& h) { h.slot = 1, h.fragn = 2, h.fragi = 1, h.tot_len = FRAG + 3; }));
    EXPECT_EQ(st->stats().drops(store_drop::inconsistent_frag), 1u);
    give(fs[1]);
    EXPECT_EQ(handled.size(), 1u);  // the store still works
    EXPECT_EQ(st->pair(kPeer), (rpc_pair{p.incarn, p.ltime}));
}

TEST_F(StoreTest, RepliesAsDatagramsOnlyWhenTheyFit) {
    struct row {
        size_t limit, rep;
        bool datagram;
    } rows[] = {
        {1500, 1440, true}, {1500, 1441, false}, {SIZE_MAX, 3 * FRAG, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.rep);
        cfg.datagram_replies = true;
        cfg.datagram_max = r.limit;
        make();
        reply_of = [&](const bytes&) { return pattern(r.rep, 0); };
        cf::pair_t p = connect();
        give(cf::request(p, 0, 0, {1}, 1));
        for (const rpc_out& o : st->drain()) EXPECT_EQ(o.datagram, r.datagram);
    }
}

TEST_F(StoreTest, ReplyWithoutStreamWaitsForTheClientsSync) {
    cf::pair_t p = connect();
    st->stream_closed(kPeer);
    give(cf::request(p, 8, 0, {1}, 1));
    EXPECT_TRUE(st->drain().empty());
    EXPECT_EQ(st->stats().unsent, 1u);
    st->stream_opened(kPeer);
    give(cf::sync(p, 2, 1, bit(8), {{8, 0, 0}}));
    std::vector<rpc_out> o = st->drain();
    ASSERT_EQ(o.size(), 1u);
    EXPECT_FALSE(o[0].datagram);
    EXPECT_EQ(cf::parse(o[0].msg).slot, 8);
}

TEST_F(StoreTest, HandlerMayNotCallTheStore) {
    cf::pair_t p = connect();
    reply_of = [&](const bytes&) {
        st->drain();
        return bytes{};
    };
    EXPECT_THROW(give(cf::request(p, 0, 0, {1}, 1)), std::logic_error);
    reply_of = [](const bytes& r) { return r; };
    give(cf::request(p, 1, 0, {1}, 2));  // the store is usable afterwards
    EXPECT_EQ(handled.size(), 2u);
}

}  // namespace
