// The manager's encoders against the wire tables (hand-written bytes) and
// the module's decoders where the module has them.
#include <gtest/gtest.h>

#include "cluster/manager_wire.h"
#include "infr/udp_header.h"
#include "tests/cluster/module_side.h"

using namespace cluster;
using module_side::str;

namespace {

// Bytes from text such as "05 00 0A", with runs written as "00*7".
bytes hx(const std::string& t) {
    // Tokens are read left to right, two hex digits each, and a run directly after them sets how
    // often the byte is repeated. So "02 01 00*6" gives eight bytes: 02, 01 and six zeros.
    bytes out;
    for (size_t i = 0; i < t.size();) {
        if (t[i] == ' ') {
            i++;
            continue;
        }
        uint8_t v = uint8_t(std::stoi(t.substr(i, 2), nullptr, 16));
        i += 2;
        size_t n = 1;
        if (i < t.size() && t[i] == '*') {
            // The count ends at the next space. For a run that ends the text, find gives npos, the
            // substr length becomes huge and is clamped to what is left, and i has to be set to
            // the size by hand to end the loop.
            size_t e = t.find(' ', i);
            n = std::stoul(t.substr(i + 1, e - i - 1));
            i = e == std::string::npos ? t.size() : e;
        }
        out.insert(out.end(), n, v);
    }
    return out;
}

bytes name_bytes(const std::string& s) {
    // Names have a fixed width of 128 bytes on the wire, padded with zeros. The names used here
    // have one or two letters, so the copy stays inside the field.
    bytes b(128, 0);
    std::copy(s.begin(), s.end(), b.begin());
    return b;
}

bytes cat(std::initializer_list<bytes> parts) {
    bytes b;
    for (const bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

// The other 14 md5 bytes are zero, which is why the tables show this owner as "AA BB 00*14"
// followed by the padded name.
const signature client_sig{"cl", {0xAA, 0xBB}};

}  // namespace

// With a status other than ok the body ends at the status byte: no id, ltime, lock or layout
// follows.
TEST(ManagerWire, StatusOnlyVolumeMessage) {
    volume_message m;
    m.seqno = 0x0102;
    m.client = client_sig;
    m.volume = "v";
    m.status = volume_status::deleted;
    // Integers go low byte first, so seqno 0x0102 starts with 02 01. The md5 comes before the
    // name, the reverse of the order in the signature struct. The total is 8 + 4 + 16 + 128 + 128
    // + 1 = 285 bytes.
    bytes want = cat({hx("02 01 00*6  02 00 00 00  AA BB 00*14"), name_bytes("cl"), name_bytes("v"), hx("03")});
    EXPECT_EQ(volume_body(m), want);
}

// The status is left at its default, which encodes as 00, so the body goes on with the volume id,
// ltime, lock, checksum flag, stores and layers.
TEST(ManagerWire, VolumeMessageWithLayout) {
    volume_message m;
    m.seqno = 7;
    m.client = client_sig;
    m.volume = "v";
    m.volume_id = 5;
    m.ltime = 9;
    m.lock = {3, lock_mode::exclusive, client_sig, 0};
    m.data_checksum = true;
    store_record s1;
    s1.id = 1;
    s1.name = "s";
    s1.incarn = 2;
    s1.ready = true;
    s1.up = true;
    // The salt is last in the struct but first on the wire, low byte first. The address and port
    // go high byte first, so port 9000 (0x2328) is 23 28.
    s1.endpt = {{0x0A000001, 9000}, 4};
    s1.addr = {{0x0A000001, 9000}, {{{0x0A000001, 9001}, {0x0A000002, 9002}}}};
    s1.rpc_tag = 0x11;
    // An empty name is sent as a has-name byte of 0 with no 128-byte field after it, so this
    // record is shorter than that of s1.
    store_record s2;
    s2.id = 2;
    s2.incarn = 1;
    s2.ready = false;
    s2.up = false;
    layer_record top;
    top.volume_id = 5;
    top.ltime = 8;
    top.npages = 16;
    top.windows = {window{1, 2}, window{3, 4}};
    top.nreplica = 2;
    // The table shows the chain status values: up is written as 2, syncing as 1 and the snapshot's
    // down as 0.
    top.regions = {{1, chain_status::up}, {2, chain_status::syncing}};
    layer_record snap;
    snap.volume_id = 5;
    snap.ltime = 4;
    snap.npages = 8;
    snap.read_only = true;
    snap.deleting = true;
    snap.layout = 1;
    snap.nreplica = 1;
    snap.regions = {{2, chain_status::down}};
    m.lay.stores = {s1, s2};
    // The message holds its layers top first while the wire carries them bottom first, so the
    // expected bytes start with snap (ltime 4) and end with top (ltime 8).
    m.lay.layers = {top, snap};
    bytes want = cat({
        hx("07 00*7  02 00 00 00  AA BB 00*14"), name_bytes("cl"), name_bytes("v"), hx("00"),
        hx("05 00*7  09 00*7"),
        // lock: ltime, mode, owner md5, owner name, dlm_time
        hx("03 00*7  00  AA BB 00*14"), name_bytes("cl"), hx("00*8"),
        hx("01  00*8"),
        // nvolume, nstore
        hx("02 00 00 00  02 00 00 00"),
        // store 1: id, has-name, name, incarn, ready, status, endpt (salt, ip, port), addr, rpc_tag
        hx("01 00*7  01"), name_bytes("s"),
        hx("02 00 00 00  01  01  04 00 00 00 0A 00 00 01 23 28"),
        hx("0A 00 00 01 23 28  0A 00 00 01 23 29  0A 00 00 02 23 2A  11 00 00 00"),
        // store 2 without a name
        hx("02 00*7  00  01 00 00 00  00  00  00*10  00*18  00*4"),
        // bottom layer first: id, ltime, npages, deleting, read_only, windows, nregion, layout, nreplica
        hx("05 00*7  04 00*7  08 00*7  01 01  00*16  01 00 00 00  01  01 00 00 00"),
        hx("02 00*7  00"),
        // top layer
        hx("05 00*7  08 00*7  10 00*7  00 00  01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00"),
        hx("02 00 00 00  00  02 00 00 00  01 00*7 02  02 00*7 01"),
    });
    bytes got = volume_body(m);
    // Comparing the sizes first reports a missing or extra field as two numbers and stops before
    // the long byte comparison.
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(got, want);
    // The module reads the same lock at its place.
    dbd_volume_lock_t l;
    // lock_of reads at the fixed offset 301, which holds only for a body with status ok. The
    // lock's ltime of 3 differs from the message's 9, so reading the wrong field would show.
    ASSERT_TRUE(module_side::lock_of(got, &l));
    EXPECT_EQ(l.ltime, 3u);
    EXPECT_STREQ(l.owner.name.buf, "cl");
    EXPECT_EQ(l.owner.md5.buf[0], 0xAA);
}

TEST(ManagerWire, HeartbeatReadByTheModule) {
    gossip_header h;
    h.type = gossip_type::manager_heartbeat;
    h.sender = {"mgr", {1, 2, 3}};
    h.endpt = {{0x7F000001, 8454}, 9};
    h.addr = {{0x7F000001, 8454}, {}};
    h.system_md5 = {0x55};
    // open() undoes the RPC wrap and decodes the gossip header with the module's code, and what is
    // left becomes r.body. r.ok stays false if either step fails.
    module_side::received r = module_side::open(gossip_payload(h, heartbeat_body(0x42)));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.header.proto_version, 2);
    EXPECT_EQ(r.header.type, DBD_GOSSIP_TYPE_MANAGER_HEARTBEAT);
    EXPECT_STREQ(r.header.sender.name.buf, "mgr");
    EXPECT_EQ(r.header.sender.md5.buf[2], 3);
    EXPECT_EQ(r.header.endpt.salt, 9u);
    // The module keeps addresses and ports in network order in memory, so they are swapped before
    // comparing. The salt is a plain integer and is compared as it is.
    EXPECT_EQ(module_side::net32(r.header.endpt.addr.inet), 0x7F000001u);
    EXPECT_EQ(module_side::net16(r.header.endpt.addr.port), 8454);
    EXPECT_EQ(module_side::net16(r.header.addr.addr.port), 8454);
    EXPECT_EQ(r.header.system_md5.buf[0], 0x55);
    EXPECT_STREQ(r.header.version.buf, "6.0.25.0015");
    EXPECT_EQ(r.body, hx("42 00*7"));
}

TEST(ManagerWire, ClientGossipFromTheModule) {
    module_side::client c;
    // The empty owner is replaced by c.self inside gossip(), which is what the owner check below
    // relies on.
    c.asked = {0, lock_mode::shared, {}, 6};
    c.volume_id = 3;
    c.ltime = 4;
    c.write_access = false;
    bytes g = c.gossip(true);
    auto got = open_gossip(g);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->header.type, gossip_type::client_uni);
    EXPECT_EQ(got->header.sender, c.self);
    EXPECT_EQ(got->header.endpt, c.at);
    auto body = read_client_body(got->body);
    ASSERT_TRUE(body);
    // read_client_body advances the reader inside got, so this has to come after it. It proves
    // that the module's encoder wrote no field that the cluster's decoder leaves unread.
    EXPECT_TRUE(got->body.done());
    EXPECT_EQ(body->volume, "vol");
    EXPECT_EQ(body->authgroup, "group");
    EXPECT_EQ(body->volume_id, 3u);
    EXPECT_EQ(body->ltime, 4u);
    EXPECT_FALSE(body->write_access);
    EXPECT_EQ(body->lock.mode, lock_mode::shared);
    EXPECT_EQ(body->lock.owner, c.self);
    EXPECT_EQ(body->lock.dlm_time, 6u);
    // Any flipped byte fails one of the CRCs; a cut body fails the read.
    for (size_t at : {size_t(3), size_t(70), g.size() - 1}) {
        // Each round damages a fresh copy by one bit, so a rejection is due to that byte alone.
        bytes bad = g;
        bad[at] ^= 1;
        EXPECT_FALSE(open_gossip(bad)) << at;
    }
}

TEST(ManagerWire, DatagramFrame) {
    md5_bytes sys{0x10, 0x20};
    endpoint from{{0x7F000001, 8454}, 0};
    bytes f = frame_datagram(sys, from, hx("61 62 63 64"));
    // The header takes 38 bytes, and the payload adds 4.
    ASSERT_EQ(f.size(), 42u);
    EXPECT_EQ(bytes(f.begin(), f.begin() + 8), hx("EF BE AD DE EF BE AD DE"));
    // The sender's salt, address and port close the header at offsets 28 to 37; port 8454 is
    // 0x2106, written 21 06.
    EXPECT_EQ(bytes(f.begin() + 28, f.begin() + 38), hx("00 00 00 00 7F 00 00 01 21 06"));
    // The module's header check accepts the frame.
    unmarsh* u = decoder(str(f));
    EXPECT_TRUE(unmarsh_udp_header(u, udp_protocol_type(1)));
    unmarsh_free(u);
    auto o = open_frame(f, sys);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->from, from);
    EXPECT_EQ(o->payload, hx("61 62 63 64"));
    // Each row changes one thing about an exchange accepted just above. In the second row the
    // frame is intact and only the system id expected by the receiver differs.
    struct {
        const char* what;
        bytes frame;
        md5_bytes sys;
    } rejected[] = {
        {"41 bytes", bytes(f.begin(), f.end() - 1), sys},
        {"another system", f, md5_bytes{0x11}},
        {"flipped payload bit", [&] { bytes b = f; b[40] ^= 4; return b; }(), sys},
        {"other magic", [&] { bytes b = f; b[0] = 0xCE; return b; }(), sys},
    };
    for (const auto& r : rejected) EXPECT_FALSE(open_frame(r.frame, r.sys)) << r.what;
}
