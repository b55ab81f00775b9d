// The stand-in manager: its lock policy against the module's ownership
// rule, its answers to client gossip, heartbeats, and the control knobs.
#include <gtest/gtest.h>

#include "cluster/manager.h"
#include "tests/cluster/module_side.h"

using namespace cluster;

namespace {

// Serves as both the gossip digest and the system id of the fixture's manager; the drop tests use
// other values to be refused.
const md5_bytes group_md5{0x77};

// A volume message as the client would read it (header by the module,
// the lock by the module, the rest by a reader of the test's own).
struct vol_msg {
    // Which fields are filled depends on the message: a heartbeat sets only type and seqno, and
    // the fields from volume_id on are set only when status is ok.
    gossip_type type{};
    uint64_t seqno = 0;
    signature client;
    std::string volume;
    volume_status status{};
    uint64_t volume_id = 0, ltime = 0;
    dbd_volume_lock_t lock{};
    layout lay;
};

// Stops early once the reader has failed, so a damaged count cannot keep the loops going. The
// result may then be partial; read rejects it through r.done().
layout read_layout(reader& r) {
    layout l;
    // The volume count comes first on the wire although the stores are listed before the volumes.
    uint32_t nvolume = r.u32(), nstore = r.u32();
    for (uint32_t i = 0; i < nstore && !r.failed; i++) {
        store_record s;
        s.id = r.u64();
        if (r.boolean()) s.name = r.name();
        s.incarn = r.u32();
        s.ready = r.boolean();
        s.up = r.enumerated(2) == 1;
        s.endpt = r.endpt();
        s.addr = r.addr();
        s.rpc_tag = r.u32();
        l.stores.push_back(s);
    }
    for (uint32_t i = 0; i < nvolume && !r.failed; i++) {
        layer_record v;
        v.volume_id = r.u64();
        v.ltime = r.u64();
        v.npages = r.u64();
        v.deleting = r.boolean();
        v.read_only = r.boolean();
        // Braces evaluate left to right, so the two windows are read in wire order.
        v.windows = {r.win(), r.win()};
        uint32_t nregion = r.u32();
        v.layout = r.enumerated(2);
        v.nreplica = r.u32();
        for (uint32_t k = 0; k < nregion && !r.failed; k++) {
            uint64_t id = r.u64();
            v.regions.push_back({id, chain_status(r.enumerated(3))});
        }
        // The wire lists layers in the opposite order to layout::layers, so each one goes in at
        // the front: A then B on the wire becomes {B, A}.
        l.layers.insert(l.layers.begin(), v);
    }
    return l;
}

// Returns nothing if the module side cannot open the message, if the lock does not parse, or if
// the body is too short or has bytes left over.
std::optional<vol_msg> read(const datagram_out& d) {
    module_side::received g = module_side::open(d.payload);
    if (!g.ok) return std::nullopt;
    vol_msg m;
    m.type = gossip_type(g.header.type.DBD_OPAQUE_FIELD);
    reader r(g.body);
    m.seqno = r.u64();
    // A heartbeat body ends after its sequence number, so nothing else may follow.
    if (m.type == gossip_type::manager_heartbeat) return r.done() ? std::optional(m) : std::nullopt;
    EXPECT_EQ(r.u32(), 2u);
    m.client = r.sig();
    m.volume = r.name();
    m.status = volume_status(r.enumerated(11));
    if (m.status == volume_status::ok) {
        m.volume_id = r.u64();
        m.ltime = r.u64();
        // The lock is decoded by the module side from the whole body. The r.lock() after it
        // discards its result and only moves this reader past the same bytes, so that the layout
        // is read from the right place.
        if (!module_side::lock_of(g.body, &m.lock)) return std::nullopt;
        r.lock();
        r.boolean();
        r.u64();
        m.lay = read_layout(r);
    }
    if (!r.done()) return std::nullopt;
    return m;
}

// One layer at layout time 1 with a single region, replicated on stores 1 and 2, both up. Tests
// rely on these numbers, and on store id 2 sitting at index 1.
layout two_store_layout() {
    layout l;
    for (uint64_t id : {1, 2}) {
        store_record s;
        s.id = id;
        s.name = "s" + std::to_string(id);
        s.endpt = {{0x7F000001, uint16_t(9000 + id)}, 0};
        s.addr.addr = s.endpt.addr;
        l.stores.push_back(s);
    }
    layer_record top;
    top.volume_id = 5;
    top.ltime = 1;
    top.npages = 8;
    top.nreplica = 2;
    top.regions = {{1, chain_status::up}, {2, chain_status::up}};
    l.layers = {top};
    return l;
}

struct fixture {
    manager m;
    // The configuration is built by a lambda called in place, because the manager needs it at
    // construction.
    fixture() : m([] {
        manager_config c;
        c.gossip_md5 = group_md5;
        c.system_id = group_md5;
        return c;
    }()) {
        m.add_volume("vol", 5, two_store_layout(), true);
    }
    // The signature and port come from the first letter of the name, so clients in one test need
    // different first letters: "a" gets port 7097 and "b" 7098.
    module_side::client client(const std::string& name, lock_mode mode, uint64_t dlm = 0) {
        module_side::client c;
        c.self = {name, {uint8_t(name[0]), 1}};
        c.at.addr.port = uint16_t(7000 + name[0]);
        c.asked.mode = mode;
        c.asked.dlm_time = dlm;
        c.write_access = mode != lock_mode::shared;
        return c;
    }
    // The one message the manager sends for the gossip, read.
    std::optional<vol_msg> ask(const module_side::client& c) {
        // Counts everything in the manager's queue, so earlier messages must have been drained or
        // the answer is nullopt.
        m.receive(c.gossip());
        auto out = m.drain();
        if (out.size() != 1) return std::nullopt;
        EXPECT_EQ(out[0].to, c.at);
        return read(out[0]);
    }
    // Empties the queue. A message that cannot be read fails the test and is left out of the
    // result.
    std::vector<vol_msg> sent() {
        std::vector<vol_msg> v;
        for (const datagram_out& d : m.drain()) {
            auto r = read(d);
            EXPECT_TRUE(r);
            if (r) v.push_back(*r);
        }
        return v;
    }
};

// The lock as the client itself would state it, in the module's form: what it asked for, with
// itself as owner and the given grant time.
dbd_volume_lock_t own_lock(const module_side::client& c, uint64_t ltime) {
    volume_lock l = c.asked;
    l.owner = c.self;
    l.ltime = ltime;
    return module_side::lock(l);
}

}  // namespace

TEST(Manager, LockPolicyPassesTheOwnershipRule) {
    using M = lock_mode;
    using S = volume_status;
    struct ask_t {
        const char* name;
        M mode;
        uint64_t dlm;
        S want;
    };
    struct {
        const char* what;
        // The asks run in order against one manager, so each expected status depends on the grants
        // before it. In the first scenario "a" holds the exclusive lock, which is why "b" is not
        // the owner and "c" has the wrong mode.
        std::vector<ask_t> asks;
    } scenarios[] = {
        {"exclusive first come", {{"a", M::exclusive, 0, S::ok}, {"b", M::exclusive, 0, S::client_not_owner},
                                  {"c", M::shared, 0, S::client_wrong_mode}, {"a", M::exclusive, 0, S::ok}}},
        {"shared by many", {{"a", M::shared, 0, S::ok}, {"b", M::shared, 0, S::ok},
                            {"c", M::exclusive, 0, S::client_wrong_mode}, {"d", M::dlm, 0, S::client_wrong_mode}}},
        {"dlm with each client's time", {{"a", M::dlm, 10, S::ok}, {"b", M::dlm, 12, S::ok},
                                         {"c", M::shared, 0, S::client_wrong_mode}}},
        {"a holder that changes its mode", {{"a", M::exclusive, 0, S::ok}, {"a", M::shared, 0, S::ok},
                                            {"b", M::shared, 0, S::ok}}},
    };
    for (const auto& sc : scenarios) {
        // A new manager for each scenario, so no grant carries over.
        fixture f;
        for (const ask_t& a : sc.asks) {
            SCOPED_TRACE(std::string(sc.what) + ": " + a.name);
            module_side::client c = f.client(a.name, a.mode, a.dlm);
            auto msg = f.ask(c);
            ASSERT_TRUE(msg);
            EXPECT_EQ(msg->type, gossip_type::manager_uni);
            EXPECT_EQ(msg->client, c.self);
            EXPECT_EQ(msg->volume, "vol");
            ASSERT_EQ(msg->status, a.want);
            // A refusal carries no lock or layout, so there is nothing further to compare.
            if (a.want != S::ok) continue;
            EXPECT_EQ(msg->volume_id, 5u);
            dbd_volume_status st;
            // The client claims time 0 here, as one that has not yet recorded the time of its
            // grant.
            EXPECT_TRUE(dbd_volume_lock_is_owner(msg->lock, own_lock(c, 0), &st));
            EXPECT_EQ(st, DBD_VOLUME_STATUS_OK);
            // The grant keeps its time: the holder passes with the time it took.
            f.m.set_layout("vol", two_store_layout());
            // The new layout may also be sent to clients granted earlier in the scenario, so the
            // loop picks out this one.
            auto next = f.sent();
            bool seen = false;
            for (const vol_msg& n : next) {
                if (!(n.client == c.self)) continue;
                seen = true;
                // The layout time rises even though the same layout is set again, while the lock's
                // own time below must stay put.
                EXPECT_GT(n.ltime, msg->ltime);
                EXPECT_TRUE(dbd_volume_lock_is_owner(n.lock, own_lock(c, msg->lock.ltime), &st));
                EXPECT_EQ(n.lock.ltime, msg->lock.ltime);
            }
            // Without this, a manager that sent the client nothing would pass the loop.
            EXPECT_TRUE(seen);
        }
    }
}

TEST(Manager, AnswersOnlyClientsBehindTheLayout) {
    fixture f;
    module_side::client a = f.client("a", lock_mode::exclusive);
    auto msg = f.ask(a);
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->ltime, 1u);
    EXPECT_EQ(msg->lay, two_store_layout());
    // Up to date: its heartbeat answers get nothing.
    a.volume_id = 5;
    // Matches the layout the manager just sent, volume 5 at time 1, so it has nothing newer to
    // offer.
    a.ltime = 1;
    f.m.receive(a.gossip(true));
    EXPECT_TRUE(f.m.drain().empty());
    // A read-only client is given read-only layers.
    f.m.add_volume("ro", 6, two_store_layout());
    module_side::client r = f.client("r", lock_mode::shared);
    r.volume = "ro";
    msg = f.ask(r);
    ASSERT_TRUE(msg);
    ASSERT_EQ(msg->status, volume_status::ok);
    ASSERT_EQ(msg->lay.layers.size(), 1u);
    EXPECT_TRUE(msg->lay.layers[0].read_only);
    // The read-only mark goes on the layers sent to the client; the manager's own layout keeps its
    // value.
    EXPECT_FALSE(f.m.volume_layout("ro").layers[0].read_only);
    // An unknown volume is answered unknown.
    module_side::client u = f.client("u", lock_mode::exclusive);
    u.volume = "nope";
    msg = f.ask(u);
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->status, volume_status::unknown);
}

// Each bad message must raise the dropped count by exactly one and draw no answer. The cases are
// variations on one good gossip message, so each fails for its own reason.
TEST(Manager, DropsWhatFailsItsChecks) {
    fixture f;
    module_side::client a = f.client("a", lock_mode::exclusive);
    bytes good = a.gossip();
    module_side::client other = a;
    other.system_md5 = {0x78};
    struct {
        const char* what;
        bytes msg;
    } cases[] = {
        {"empty", {}},
        {"bad payload CRC", [&] { bytes b = good; b[8] ^= 1; b[4] ^= 0; return b; }()},
        {"another system's digest", other.gossip()},
        {"cut body", [&] {
             bytes b(good.begin(), good.end() - 1);
             // Re-frame the cut payload so that only the body is short.
             return rpc_control(cluster::rpc_type::gossip, {}, 0, 0, bytes(b.begin() + rpc_header_len, b.end()));
         }()},
        {"not a client", [&] {
             // The type is changed in the bare payload and the frame is built anew, so the
             // checksums match and the sender type is what gets the message dropped.
             bytes pay(good.begin() + rpc_header_len, good.end());
             pay[2] = uint8_t(gossip_type::store);
             return rpc_control(cluster::rpc_type::gossip, {}, 0, 0, pay);
         }()},
    };
    for (const auto& c : cases) {
        // The counter accumulates over the cases, so each is measured from its own start.
        uint64_t before = f.m.stats().dropped;
        f.m.receive(c.msg);
        EXPECT_TRUE(f.m.drain().empty()) << c.what;
        EXPECT_EQ(f.m.stats().dropped, before + 1) << c.what;
    }
    // Whole frames: the group's system id passes, another does not.
    f.m.receive_frame(frame_datagram({0x12}, a.at, good));
    EXPECT_TRUE(f.m.drain().empty());
    f.m.receive_frame(frame_datagram(group_md5, a.at, good));
    // The same bytes under the right system id are answered, so the silence before was due to the
    // id.
    EXPECT_EQ(f.m.drain().size(), 1u);
}

TEST(Manager, Heartbeats) {
    fixture f;
    f.m.tick(0);  // nobody known yet
    EXPECT_TRUE(f.m.drain().empty());
    module_side::client a = f.client("a", lock_mode::exclusive), b = f.client("b", lock_mode::shared);
    f.ask(a);
    f.ask(b);
    const uint64_t iv = f.m.config().heartbeat_interval;
    uint64_t last = 0;
    // Times are chosen around the interval: 2 * iv - 1 is one unit short of a full interval after
    // the first beat, 2 * iv + 5 is only 5 after the second, and 3 * iv + 5 is late but still
    // yields a single beat per client.
    for (uint64_t now : {iv, 2 * iv - 1, 2 * iv, 2 * iv + 5, 3 * iv + 5}) {
        bool due = now == iv || now == 2 * iv || now == 3 * iv + 5;
        // Clears the queue before the tick, so that the count below covers only what the tick
        // produced.
        auto out = f.sent();
        f.m.tick(now);
        out = f.sent();
        ASSERT_EQ(out.size(), due ? 2u : 0u) << now;
        for (const vol_msg& h : out) {
            EXPECT_EQ(h.type, gossip_type::manager_heartbeat);
            // The sequence number must grow across both clients and across ticks, so last is kept
            // outside the loops.
            EXPECT_GT(h.seqno, last);
            last = h.seqno;
        }
    }
}

TEST(Manager, ControlKnobs) {
    fixture f;
    module_side::client a = f.client("a", lock_mode::exclusive);
    ASSERT_TRUE(f.ask(a));
    // The layout time the manager should have reached. The pushed helper raises it once for each
    // ok message, so a skipped or extra step shows up at the next push.
    uint64_t ltime = 1;
    // Expects exactly one message, as there is a single client. Only an ok status advances the
    // layout time and carries a layout. When nothing was sent it returns an empty message, so the
    // test can go on after the failure.
    auto pushed = [&](volume_status want) {
        auto out = f.sent();
        EXPECT_EQ(out.size(), 1u);
        if (out.empty()) return vol_msg{};
        EXPECT_EQ(out[0].status, want);
        if (want == volume_status::ok) {
            EXPECT_EQ(out[0].ltime, ++ltime);
            EXPECT_EQ(out[0].lay, f.m.volume_layout("vol"));
        }
        return out[0];
    };
    // A region entry down, then back through SYNCING; never straight up.
    struct {
        // The last two steps point outside the layout, which has one layer with two regions: layer
        // 1 and region 2 do not exist.
        size_t layer, region;
        chain_status to;
        bool accepted;
    } steps[] = {
        {0, 1, chain_status::down, true}, {0, 1, chain_status::up, false},
        {0, 1, chain_status::syncing, true}, {0, 1, chain_status::up, true},
        {1, 0, chain_status::down, false}, {0, 2, chain_status::down, false},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(f.m.set_chain_status("vol", s.layer, s.region, s.to), s.accepted);
        if (s.accepted) {
            vol_msg m = pushed(volume_status::ok);
            EXPECT_EQ(m.lay.layers[0].regions[s.region].status, s.to);
        } else {
            // A refused change sends nothing.
            EXPECT_TRUE(f.m.drain().empty());
        }
    }
    EXPECT_TRUE(f.m.set_store("vol", 2, false, false));
    EXPECT_FALSE(pushed(volume_status::ok).lay.stores[1].up);
    // Refused access is told at once and at every gossip; allowed again
    // with a newer layout time.
    f.m.refuse("vol", volume_status::unavailable);
    pushed(volume_status::unavailable);
    EXPECT_EQ(f.ask(a)->status, volume_status::unavailable);
    f.m.allow("vol");
    pushed(volume_status::ok);
    // Silence: nothing goes out, gossip is ignored.
    f.m.set_silent(true);
    f.m.tick(1000000000);
    f.m.receive(a.gossip());
    // All three triggers run before the one drain, so a message from any of them would show.
    f.m.set_layout("vol", two_store_layout());
    EXPECT_TRUE(f.m.drain().empty());
    f.m.set_silent(false);
    // The layout set during the silence still took a new time, but no push was seen to count it,
    // so it is added by hand.
    ltime++;
    EXPECT_EQ(f.ask(a)->ltime, ltime);
    // Deleted: told at once and at every gossip; the lock is gone.
    f.m.delete_volume("vol");
    pushed(volume_status::deleted);
    EXPECT_EQ(f.ask(a)->status, volume_status::deleted);
    // The client stays in the list after the deletion; only its grant is cleared.
    EXPECT_FALSE(f.m.clients()[0].grant.has_value());
}
