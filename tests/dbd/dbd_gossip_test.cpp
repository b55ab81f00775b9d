/*
 * Pins down the gossip wire format byte by byte and the routing of decoded messages to handlers.
 * Small builders supply fixed values; the encoders turn them into byte strings, which are compared
 * with hand-built images, cut short or patched, and fed back to the decoders. The header is
 * decoded first, and the body decoder carries on in the same unmarsh. Dispatcher tests register a
 * recording handler with a Seen as its environment and read there what arrived. Log and trace are
 * shared, so the fixture resets them.
 */
#include "dbd/dbd_gossip.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "infr/trace.h"
#include "tests/dbd/dbd_test_util.h"
#include "tests/support/test_support.h"

namespace {

// Rising bytes, so digest(0xA0) is A0 A1 up to AF and a shifted or reversed byte shows. The result
// is non-zero for any first, which the system id tests rely on.
md5_t digest(uint8_t first) {
    md5_t d;
    for (int i = 0; i < MD5_LEN; i++) d.buf[i] = (uint8_t)(first + i);
    return d;
}

dbd_name_t name(const char* text) {
    dbd_name_t n;
    dbd_name_set(&n, text, "test");
    return n;
}

// Starts from the empty header, so the version text stays zero until an encoder stamps it. Nothing
// is checked here: tests also pass version 1 or type 10 to see the encoder refuse them.
dbd_gossip_header_t header(uint16_t version, dbd_gossip_type type, md5_t system = {}) {
    dbd_gossip_header_t h = *dbd_gossip_header_empty();
    h.proto_version = version;
    h.type = type;
    dbd_name_t n = name("client-7");
    md5_t d = digest(0x10);
    h.sender = dbd_signature(&n, &d);
    h.endpt.addr.inet = 0x0100007F;  // 127.0.0.1 as stored
    // The low byte goes first on the wire, so this is sent as 30 39, which read in network order
    // is 12345.
    h.endpt.addr.port = 0x3930;
    h.endpt.salt = 0xA1B2C3D4;
    h.addr.addr = {0x0200007F, 0x0102};
    h.addr.tcp[0] = {0x0300007F, 0x0304};
    h.addr.tcp[1] = {0x0400007F, 0x0506};
    h.system_md5 = system;
    return h;
}

// The two times differ, so a swap of ltime and dlm_time shows. A lock takes 8 + 1 + 16 + 128 + 8 =
// 161 bytes on the wire.
dbd_volume_lock_t lock() {
    dbd_name_t n = name("owner");
    md5_t d = digest(0x40);
    return dbd_volume_lock_t{0x1122, DBD_VOLUME_LOCK_MODE_SHARED, dbd_signature(&n, &d), 0x3344};
}

// The iovec is freed only after its bytes are copied into the string. No caller frees or uses m
// afterwards.
std::string take_marsh(marsh* m) {
    iovec* v = marsh_to_iovec(m);
    std::string s = vec_str(v);
    iovec_free(v);
    return s;
}

// The header is passed mutable because the encoder stamps the current version text into it. The
// body is 436 bytes: two names of 128, two 8-byte numbers, three flag bytes and a 161-byte lock.
std::string client_message(dbd_gossip_header_t* h) {
    dbd_name_t ag = name("group"), vol = name("vol-a");
    dbd_volume_lock_t l = lock();
    return take_marsh(dbd_marsh_gossip_client(h, &ag, &vol, 0x0102030405060708, 9, TRUE, FALSE, TRUE, &l));
}

// Field by field: the record has padding.
bool same_header(const dbd_gossip_header_t& a, const dbd_gossip_header_t& b) {
    return a.proto_version == b.proto_version && a.type == b.type && dbd_signature_eq(&a.sender, &b.sender) &&
           version_id_eq(&a.version, &b.version) && dbd_endpt_eq(&a.endpt, &b.endpt) && dbd_addr_eq(&a.addr, &b.addr) &&
           md5_eq(&a.system_md5, &b.system_md5);
}

bool same_lock(const dbd_volume_lock_t& a, const dbd_volume_lock_t& b) {
    return a.ltime == b.ltime && a.mode == b.mode && dbd_signature_eq(&a.owner, &b.owner) && a.dlm_time == b.dlm_time;
}

// Little-endian and raw pieces of an expected wire image, written without
// the module's encoders.
struct Bytes {
    std::string s;
    // Appends the low n bytes of v, lowest first: le(0x0102, 2) gives 02 01. n may be at most 8,
    // since a shift by 64 or more is undefined.
    Bytes& le(uint64_t v, int n) {
        for (int i = 0; i < n; i++) s.push_back((char)(v >> (8 * i)));
        return *this;
    }
    Bytes& raw(const void* p, size_t n) {
        s.append((const char*)p, n);
        return *this;
    }
    Bytes& name(const char* text) {
        std::string n(text);
        n.resize(DBD_NAME_LEN, '\0');
        s += n;
        return *this;
    }
    Bytes& addr(sys_addr a) { return le(a.inet, 4).le(a.port, 2); }
};

// One handler slot's record of what reached it.
struct Seen {
    int calls = 0;
    dbd_gossip_header_t header = {};
    uint32_t body_len = 0;
};

// The handler owns the message and must free it even though it reads none of the body; the length
// has to be taken before that. The header is copied so that it can be compared after dispatch
// returns.
void record(void* env, const dbd_gossip_header_t* h, unmarsh* message) {
    Seen* seen = (Seen*)env;
    seen->calls++;
    seen->header = *h;
    seen->body_len = unmarsh_length(message);
    unmarsh_free(message);
}

// Tests compare the whole log text, so each must start with an empty log. The trace is removed in
// TearDown so that a failed ASSERT, which leaves the test early, does not leave it switched on.
class DbdGossip : public ::testing::Test {
  protected:
    void SetUp() override { klog_clear_all(); }
    void TearDown() override {
        trace_remove("DBD_GOSSIP_DISPATCHER");
        klog_clear_all();
    }
};

} // namespace

// An encoder and a decoder sharing one mistake would still round-trip, so the bytes are compared
// with a hand-built image before they are decoded.
TEST_F(DbdGossip, ClientMessageWireForm) {
    md5_t system = digest(0xA0);
    dbd_gossip_header_t h = header(2, DBD_GOSSIP_TYPE_CLIENT_UNI, system);
    memset(h.version.buf, 'x', 14);  // stamped over by the encoder
    std::string wire = client_message(&h);
    EXPECT_TRUE(version_id_is_current(&h.version));

    const dbd_volume_lock_t l = lock();
    Bytes want;
    // Version 2, type 1, then the sender as digest and name: 2 + 1 + 16 + 128 = 147 bytes. The
    // version text follows as a 4-byte length and its 11 characters without padding, which makes
    // 162, so the header's size depends on that text.
    want.le(2, 2).le(1, 1).raw(h.sender.md5.buf, 16).name("client-7").le(11, 4).raw("6.0.25.0015", 11);
    // The salt goes ahead of the endpoint's address. With 10 bytes for the endpoint, 18 for the
    // three addresses below and 16 for the system id, the header comes to 162 + 44 = 206.
    want.le(0xA1B2C3D4, 4).addr(h.endpt.addr);
    want.addr(h.addr.addr).addr(h.addr.tcp[0]).addr(h.addr.tcp[1]);
    want.raw(system.buf, 16);
    ASSERT_EQ(want.s.size(), 206u);
    want.name("group").name("vol-a").le(0x0102030405060708, 8).le(9, 8).le(1, 1).le(0, 1).le(1, 1);
    want.le(l.ltime, 8).le(DBD_VOLUME_LOCK_MODE_SHARED.DBD_OPAQUE_FIELD, 1).raw(l.owner.md5.buf, 16).name("owner");
    want.le(l.dlm_time, 8);
    ASSERT_EQ(want.s.size(), 206u + 436u);
    EXPECT_EQ(hex(wire), hex(want.s));

    // And back: the header, then the body in wire order.
    unmarsh* u = decoder(wire, 150);
    dbd_gossip_header_t got;
    ASSERT_TRUE(dbd_unmarsh_gossip(u, &got));
    EXPECT_TRUE(same_header(got, h));
    EXPECT_EQ(unmarsh_length(u), 436u);
    dbd_name_t ag, vol;
    uint64_t volume_id, ltime;
    bool_t r, w, x;
    dbd_volume_lock_t gl;
    ASSERT_TRUE(dbd_unmarsh_gossip_client(u, &ag, &vol, &volume_id, &ltime, &r, &w, &x, &gl));
    EXPECT_STREQ(ag.buf, "group");
    EXPECT_STREQ(vol.buf, "vol-a");
    EXPECT_EQ(volume_id, 0x0102030405060708u);
    EXPECT_EQ(ltime, 9u);
    EXPECT_EQ((int)r * 4 + (int)w * 2 + (int)x, 5);
    EXPECT_TRUE(same_lock(gl, l));
    EXPECT_TRUE(unmarsh_done(u));
}

// The header goes in as CLIENT_MULTI and comes out as STORE: this encoder writes the type into the
// caller's header, whereas the client encoder dies on a header of type STORE.
TEST_F(DbdGossip, StoreBodySetsTheTypeAndRoundTrips) {
    dbd_gossip_header_t h = header(2, DBD_GOSSIP_TYPE_CLIENT_MULTI);
    dbd_name_t n = name("store-3");
    std::string wire = take_marsh(dbd_marsh_gossip_store(&h, 77, 0xDEADBEEF01, &n));
    EXPECT_EQ(h.type, DBD_GOSSIP_TYPE_STORE);
    ASSERT_EQ(wire.size(), 206u + 4 + 8 + 128);
    EXPECT_EQ((uint8_t)wire[2], 0);
    EXPECT_EQ(hex(wire.substr(206, 12)), hex(Bytes().le(77, 4).le(0xDEADBEEF01, 8).s));

    unmarsh* u = decoder(wire);
    dbd_gossip_header_t got;
    ASSERT_TRUE(dbd_unmarsh_gossip(u, &got));
    uint32_t incarnation;
    uint64_t number;
    dbd_name_t gn;
    ASSERT_TRUE(dbd_unmarsh_gossip_store(u, &incarnation, &number, &gn));
    EXPECT_EQ(incarnation, 77u);
    EXPECT_EQ(number, 0xDEADBEEF01u);
    EXPECT_STREQ(gn.buf, "store-3");
    EXPECT_TRUE(unmarsh_done(u));
}

// Versions 0 and 2 are read (0 without a system id); 1 is refused silently,
// 3 with the error line.
TEST_F(DbdGossip, VersionHandling) {
    const md5_t system = digest(0xA0);
    // The system id is set although version 0 does not send it, so the zero found after decoding
    // shows that it was dropped: 206 - 16 = 190.
    dbd_gossip_header_t h0 = header(0, DBD_GOSSIP_TYPE_CLIENT_UNI, system);
    std::string v0 = client_message(&h0);
    ASSERT_EQ(v0.size(), 190u + 436u);  // no system id on the wire
    dbd_gossip_header_t h2 = header(2, DBD_GOSSIP_TYPE_CLIENT_UNI, system);
    std::string v2 = client_message(&h2);

    struct Case {
        const char* what;
        std::string bytes;
        bool accepted;
        bool system_id;
        const char* line;
    };
    // The encoder asserts on version 1, so the refused messages are made by patching the low
    // version byte of a good one, whose high byte is 0.
    std::string v1 = v2, v3 = v2, vmax = v2;
    v1[0] = 1;
    v3[0] = 3;
    vmax[0] = vmax[1] = (char)0xFF;
    const Case cases[] = {
        {"version 0", v0, true, false, ""},
        {"version 2", v2, true, true, ""},
        {"version 1", v1, false, false, ""},
        {"version 3", v3, false, false, "<3>unmarsh_auto_discovery:bad version 3 > max supported version 2\n"},
        {"version 65535", vmax, false, false,
         "<3>unmarsh_auto_discovery:bad version 65535 > max supported version 2\n"},
    };
    for (const Case& c : cases) {
        klog_clear_all();
        unmarsh* u = decoder(c.bytes);
        dbd_gossip_header_t got;
        // The junk fill proves that the decoder itself writes the zero system id of version 0 and
        // the defaults left by a refusal.
        memset(&got, 0x5A, sizeof got);
        EXPECT_EQ(!!dbd_unmarsh_gossip(u, &got), c.accepted) << c.what;
        EXPECT_EQ(klog_text(), c.line) << c.what;
        if (c.accepted) {
            EXPECT_EQ(got.proto_version, c.bytes[0]) << c.what;
            EXPECT_EQ(got.type, DBD_GOSSIP_TYPE_CLIENT_UNI) << c.what;
            EXPECT_STREQ(got.sender.name.buf, "client-7") << c.what;
            EXPECT_TRUE(c.system_id ? md5_eq(&got.system_md5, &system) : md5_is_zero(&got.system_md5)) << c.what;
            EXPECT_EQ(unmarsh_length(u), 436u) << c.what;
        } else {
            // Refused before the type: the rest is the empty header's.
            EXPECT_EQ(got.type.DBD_OPAQUE_FIELD, 10u) << c.what;
            EXPECT_TRUE(md5_is_zero(&got.system_md5)) << c.what;
        }
        unmarsh_free(u);
    }
}

// Where the header stops: right after the type it is refused; complete with
// no body it decodes; inside a field it fails.
TEST_F(DbdGossip, HeaderEnds) {
    dbd_gossip_header_t h = header(2, DBD_GOSSIP_TYPE_MANAGER_UNI);
    marsh* m = marsh_create();
    dbd_marsh_gossip(m, &h);
    std::string whole = take_marsh(m);
    ASSERT_EQ(whole.size(), 206u);
    // Tries each prefix from 0 to 206 bytes, so a cut at any byte of any field is covered. None of
    // the refusals may write to the log, unlike a version that is too high.
    for (size_t len = 0; len <= whole.size(); len++) {
        unmarsh* u = decoder(whole.substr(0, len), len / 2);
        dbd_gossip_header_t got;
        EXPECT_EQ(!!dbd_unmarsh_gossip(u, &got), len == whole.size()) << len;
        unmarsh_free(u);
    }
    EXPECT_EQ(klog_text(), "");
}

TEST_F(DbdGossip, MalformedHeaderFieldsAreRefused) {
    dbd_gossip_header_t h = header(2, DBD_GOSSIP_TYPE_MANAGER_UNI);
    marsh* m = marsh_create();
    // The body byte goes in before the header because a marsh grows towards the front; the offsets
    // below therefore still count from the header's first byte.
    marsh_uint8(m, 0);
    dbd_marsh_gossip(m, &h);
    const std::string good = take_marsh(m);
    struct Case {
        const char* what;
        size_t at;
        uint8_t value;
    };
    // 3 skips version and type, 16 more the sender's digest. 3 + 144 = 147 is the low byte of the
    // version text's length, 11 in the good message. The text starts at 151, so 154 is its fourth
    // character. Offset 3 + 16 + 100 lies in the zero padding after "client-7".
    const Case cases[] = {
        {"type 10", 2, 10},
        {"type 255", 2, 255},
        {"name without its terminating zero", 3 + 16 + 127, 'x'},
        {"name with bytes after its end", 3 + 16 + 100, 'x'},
        {"version longer than 14", 3 + 144, 15},
        {"version text with a zero inside", 3 + 144 + 4 + 3, 0},
    };
    for (const Case& c : cases) {
        std::string bad = good;
        bad[c.at] = (char)c.value;
        unmarsh* u = decoder(bad);
        dbd_gossip_header_t got;
        EXPECT_FALSE(dbd_unmarsh_gossip(u, &got)) << c.what;
        unmarsh_free(u);
    }
}

// Bad bytes make the decoder return false, but a bad header handed to an encoder stops the
// process. EXPECT_DEATH runs its statement in a child process, so m stays usable in the parent and
// is freed once at the end.
TEST_F(DbdGossip, OwnHeadersAreChecked) {
    marsh* m = marsh_create();
    dbd_gossip_header_t h = header(1, DBD_GOSSIP_TYPE_STORE);
    EXPECT_DEATH(dbd_marsh_gossip(m, &h), "!dbd_version_auto_discovery_eqc\\(header->proto_version, 1\\)");
    h = header(0, DBD_GOSSIP_TYPE_ISCSI_MANAGER_UNI);
    EXPECT_DEATH(dbd_marsh_gossip(m, &h), "dbd_version_auto_discovery_greater_eqc\\(header->proto_version, 2\\)");
    h = header(2, dbd_gossip_type{10});
    EXPECT_DEATH(dbd_marsh_gossip(m, &h), "v.DBD_OPAQUE_FIELD < DBD_GOSSIP_TYPE_MAX");
    h = header(2, DBD_GOSSIP_TYPE_STORE);
    dbd_name_t n = name("x");
    dbd_volume_lock_t l = lock();
    EXPECT_DEATH(dbd_marsh_gossip_client(&h, &n, &n, 1, 1, TRUE, TRUE, TRUE, &l), "CLIENT_UNI");
    marsh_free(m);
}

TEST_F(DbdGossip, EmptyHeader) {
    const dbd_gossip_header_t* e = dbd_gossip_header_empty();
    // Both values are ones the decoder refuses, so a header left at its defaults cannot pass for a
    // received one.
    EXPECT_EQ(e->proto_version, 0xFFFF);
    EXPECT_EQ(e->type.DBD_OPAQUE_FIELD, 10u);
    EXPECT_TRUE(dbd_signature_is_empty(&e->sender));
    EXPECT_TRUE(record_is_zero(&e->version) && record_is_zero(&e->endpt) && record_is_zero(&e->addr));
    EXPECT_TRUE(md5_is_zero(&e->system_md5));
}

// These messages have a short header of their own, two version bytes and a type byte, which their
// encoders fill in without a header argument.
TEST_F(DbdGossip, IscsiLockMessages) {
    const dbd_volume_lock_t l = lock();
    const uint32_t inet[3] = {0x0100000A, 0x0200000A, 0x0300000A};
    std::string req = take_marsh(dbd_marsh_gossip_iscsi_vip_lock_request(0x55, &l));
    std::string status = take_marsh(dbd_marsh_gossip_iscsi_vip_lock_status(
        0x66, 0x77, DBD_VOLUME_STATUS_READ_ONLY, &l, inet));
    std::string rel = take_marsh(dbd_marsh_gossip_iscsi_vip_lock_release(0x88, &l));
    EXPECT_EQ(hex(req.substr(0, 11)), "01 00 01 55 00 00 00 00 00 00 00");
    EXPECT_EQ(req.size(), 3u + 8 + 161);
    EXPECT_EQ(hex(rel.substr(0, 3)), "01 00 03");
    ASSERT_EQ(status.size(), 3u + 8 + 8 + 1 + 161 + 12);
    // Index 19 follows the 3-byte header and two 8-byte numbers.
    EXPECT_EQ((uint8_t)status[19], 10);  // read_only
    EXPECT_EQ(hex(status.substr(status.size() - 12)), "0A 00 00 01 0A 00 00 02 0A 00 00 03");

    unmarsh* u = decoder(status);
    dbd_iscsi_gossip_header_t ih;
    ASSERT_TRUE(dbd_unmarsh_iscsi_gossip_header(u, &ih));
    EXPECT_EQ(ih.proto_version, 1);
    EXPECT_EQ(ih.type, DBD_ISCSI_GOSSIP_TYPE_VIP_LOCK_STATUS);
    uint64_t seqno, number;
    dbd_volume_status vs;
    dbd_volume_lock_t gl;
    uint32_t got[3];
    ASSERT_TRUE(dbd_unmarsh_gossip_iscsi_vip_lock_status(u, &seqno, &number, &vs, &gl, got));
    EXPECT_EQ(seqno, 0x66u);
    EXPECT_EQ(number, 0x77u);
    EXPECT_EQ(vs, DBD_VOLUME_STATUS_READ_ONLY);
    EXPECT_TRUE(same_lock(gl, l));
    EXPECT_EQ(std::vector<uint32_t>(got, got + 3), std::vector<uint32_t>(inet, inet + 3));
    EXPECT_TRUE(unmarsh_done(u));

    // The header is complete, so it is refused for its type, 4, and not for its length.
    u = decoder(unhex("01 00 04"));
    EXPECT_FALSE(dbd_unmarsh_iscsi_gossip_header(u, &ih));
    unmarsh_free(u);
}

// The system id filter both ways: a zero digest on either side lets every
// message through; two non-zero digests must match.
TEST_F(DbdGossip, SystemIdFilter) {
    const md5_t ours = digest(0xA0), theirs = digest(0xB0), zero = {};
    struct Case {
        md5_t dispatcher;
        uint16_t version;
        md5_t message;
        bool passes;
    };
    // Columns are the dispatcher's id, the message's version, the message's id and whether it gets
    // through. Rows four and five differ only in the message's id, so the comparison decides. The
    // last row repeats the mismatch of row five, but decoding version 0 yields a zero id and the
    // filter lets it pass.
    const Case cases[] = {
        {zero, 2, zero, true},   {zero, 2, theirs, true}, {ours, 2, zero, true},
        {ours, 2, ours, true},   {ours, 2, theirs, false}, {theirs, 2, ours, false},
        {ours, 0, theirs, true},  // version 0 carries no system id
    };
    trace_add("DBD_GOSSIP_DISPATCHER");
    for (const Case& c : cases) {
        dbd_gossip_dispatcher_t* d = dbd_gossip_dispatcher_alloc();
        Seen seen;
        dbd_gossip_dispatcher_register(d, DBD_GOSSIP_TYPE_CLIENT_UNI, record, &seen);
        // With a zero id the setter is skipped, which also checks that a fresh dispatcher starts
        // at zero.
        if (!md5_is_zero(&c.dispatcher)) dbd_gossip_dispatcher_set_system_md5(d, &c.dispatcher);
        EXPECT_TRUE(md5_eq(dbd_gossip_dispatcher_get_system_md5(d), &c.dispatcher));
        // Setting the id writes a trace line, which must not count as output of the dispatch.
        klog_clear_all();
        dbd_gossip_header_t h = header(c.version, DBD_GOSSIP_TYPE_CLIENT_UNI, c.message);
        // Dispatch takes over the unmarsh, so the test does not free it whether the message passes
        // or is dropped.
        dbd_gossip_dispatcher_dispatch(d, decoder(client_message(&h)));
        EXPECT_EQ(seen.calls, c.passes ? 1 : 0) << c.version << " " << (int)c.dispatcher.buf[0] << " "
                                                << (int)c.message.buf[0];
        if (c.passes) {
            EXPECT_EQ(seen.body_len, 436u);
            EXPECT_EQ(klog_text(), "");
        } else {
            char* m = md5_to_string_alloc(&c.message);
            char* o = md5_to_string_alloc(&c.dispatcher);
            EXPECT_EQ(klog_text(), std::string("<3>DBD_GOSSIP_DISPATCHER:dispatch: msg md5 ") + m +
                                       " != system md5 " + o + "\n");
            string_free(m);
            string_free(o);
        }
        dbd_gossip_dispatcher_free(d);
    }
}

TEST_F(DbdGossip, SettingTheSystemIdTraces) {
    trace_add("DBD_GOSSIP_DISPATCHER");
    dbd_gossip_dispatcher_t* d = dbd_gossip_dispatcher_alloc();
    EXPECT_TRUE(md5_is_zero(dbd_gossip_dispatcher_get_system_md5(d)));
    md5_t ours = digest(0);
    dbd_gossip_dispatcher_set_system_md5(d, &ours);
    EXPECT_EQ(klog_text(),
              "<3>DBD_GOSSIP_DISPATCHER:************* setting system_md5 to 000102030405060708090a0b0c0d0e0f\n");
    dbd_gossip_dispatcher_free(d);
    dbd_gossip_dispatcher_free(nullptr);
}

// Registration replaces; routing is by type; a message without a handler,
// a refused header and an empty body all end freed (the leak checker of the
// sanitizer build watches the first two).
TEST_F(DbdGossip, RegistrationAndRouting) {
    dbd_gossip_dispatcher_t* d = dbd_gossip_dispatcher_alloc();
    Seen first, second, store;
    EXPECT_TRUE(dbd_gossip_dispatcher_register(d, DBD_GOSSIP_TYPE_CLIENT_UNI, record, &first));
    // FALSE means that the slot already had a handler, not that the call failed: below, second
    // gets the message and first gets none.
    EXPECT_FALSE(dbd_gossip_dispatcher_register(d, DBD_GOSSIP_TYPE_CLIENT_UNI, record, &second));
    EXPECT_TRUE(dbd_gossip_dispatcher_register(d, DBD_GOSSIP_TYPE_STORE, record, &store));
    EXPECT_DEATH(dbd_gossip_dispatcher_register(d, dbd_gossip_type{10}, record, &first),
                 "v.DBD_OPAQUE_FIELD < DBD_GOSSIP_TYPE_MAX");

    dbd_gossip_header_t h = header(2, DBD_GOSSIP_TYPE_CLIENT_UNI);
    std::string client = client_message(&h);
    dbd_gossip_dispatcher_dispatch(d, decoder(client));
    EXPECT_EQ(first.calls, 0);
    EXPECT_EQ(second.calls, 1);
    EXPECT_TRUE(same_header(second.header, h));

    // Typed as a client message, but the store encoder changes the type, so it lands in the store
    // slot.
    dbd_gossip_header_t hs = header(2, DBD_GOSSIP_TYPE_CLIENT_UNI);
    dbd_name_t n = name("s");
    dbd_gossip_dispatcher_dispatch(d, marsh_to_unmarsh(dbd_marsh_gossip_store(&hs, 1, 2, &n)));
    EXPECT_EQ(store.calls, 1);
    EXPECT_EQ(store.header.type, DBD_GOSSIP_TYPE_STORE);

    // No handler for manager_uni; a header cut after its type; a version 3.
    dbd_gossip_header_t hm = header(2, DBD_GOSSIP_TYPE_MANAGER_UNI);
    marsh* m = marsh_create();
    marsh_uint32(m, 5);
    dbd_marsh_gossip(m, &hm);
    dbd_gossip_dispatcher_dispatch(d, marsh_to_unmarsh(m));
    // Three bytes hold just the version and the type. That type has a handler, which must not run
    // on an incomplete header.
    dbd_gossip_dispatcher_dispatch(d, decoder(client.substr(0, 3)));
    std::string v3 = client;
    v3[0] = 3;
    dbd_gossip_dispatcher_dispatch(d, decoder(v3));
    EXPECT_EQ(second.calls, 1);

    // A complete header alone reaches its handler with an empty body.
    m = marsh_create();
    dbd_marsh_gossip(m, &h);
    dbd_gossip_dispatcher_dispatch(d, marsh_to_unmarsh(m));
    EXPECT_EQ(second.calls, 2);
    EXPECT_EQ(second.body_len, 0u);
    dbd_gossip_dispatcher_free(d);
}
