/*
 * Checks frame encoding and decoding against the client_frames helpers in both directions:
 * cf::parse reads what rpc_control builds, and rpc_open reads what cf::frame builds. A layout
 * mistake made alike in the code's own writer and reader would therefore still show. The rejection
 * tests begin with a well-formed frame and spoil it in one place, so the fault they expect also
 * fixes which check comes first. The tests share no state and can run in any order.
 */
#include "cluster/rpc_wire.h"

#include <gtest/gtest.h>

#include <random>

#include "tests/cluster/client_frames.h"

namespace {

using namespace cluster;
namespace cf = client_frames;

TEST(RpcWire, FragmentRuleAgainstTotalLength) {
    // An empty message still takes one fragment. 63 * 132096 = 8322048 is the last total that fits
    // 63 fragments; one byte more counts as 64 and is not clamped, so a caller can see that it is
    // too long.
    struct row {
        uint64_t tot;
        uint64_t count;
    } rows[] = {{0, 1}, {1, 1}, {132096, 1}, {132097, 2}, {3 * 132096, 3}, {8322048, 63}, {8322049, 64}};
    for (const row& r : rows) EXPECT_EQ(rpc_frag_count(r.tot), r.count) << r.tot;

    // The last fragment carries the remainder, 132097 - 132096 = 1 byte. An index past the end
    // gives 0 and must not wrap below zero.
    struct len_row {
        uint32_t tot, fragi, len;
    } lens[] = {{0, 0, 0}, {100, 0, 100}, {132097, 0, 132096}, {132097, 1, 1}, {132097, 2, 0},
                {8322048, 62, 132096}};
    for (const len_row& r : lens) EXPECT_EQ(rpc_frag_length(r.tot, r.fragi), r.len) << r.tot << "/" << r.fragi;
}

TEST(RpcWire, ControlFrameReadsBackFieldByField) {
    bytes empty = rpc_control(rpc_type::conn, {7, 9}, 3, 4, {});
    ASSERT_EQ(empty.size(), 60u);
    cf::parsed p = cf::parse(empty);
    EXPECT_TRUE(p.hdr_ok);
    // A zero in this field means the payload is unchecked, so a computed CRC of 0 is sent as all
    // ones.
    EXPECT_EQ(p.checksum_pay, 0xFFFFFFFFu);  // the CRC of nothing is 0
    EXPECT_EQ(p.version, 1u);
    EXPECT_EQ(p.type, cf::CONN);
    EXPECT_EQ(p.incarn, 7u);
    EXPECT_EQ(p.ltime, 9u);
    EXPECT_EQ(p.cseq, 3u);
    EXPECT_EQ(p.sseq, 4u);
    EXPECT_EQ(p.frag_len, 0u);
    EXPECT_EQ(p.fragn | p.fragi | p.slot | p.tot_len | p.seqno, 0u);

    bytes pay = {1, 2, 3, 4, 5};
    cf::parsed q = cf::parse(rpc_control(rpc_type::sync, {1, 2}, 0, 0, pay));
    EXPECT_TRUE(q.hdr_ok && q.pay_ok);
    EXPECT_EQ(q.checksum_pay, cf::crc(pay.data(), pay.size()));
    EXPECT_EQ(q.pay, pay);

    // And the store reads the client encoder's frames.
    cf::hdr h;
    h.type = cf::DATA;
    h.fragn = 2;
    h.fragi = 1;
    h.slot = 63;
    h.incarn = 0xA1B2C3D4;
    // 132100 - 132096 leaves 4 bytes for fragment 1, which is what makes the header consistent
    // below.
    h.tot_len = 132100;
    h.ltime = 0x1122334455667788ull;
    h.seqno = 5;
    h.cseq = 6;
    h.sseq = 7;
    bytes f = cf::frame(h, {9, 9, 9, 9});
    rpc_header r;
    ASSERT_EQ(rpc_open(f.data(), f.size(), r), rpc_fault::none);
    EXPECT_EQ(r.fragi, 1);
    EXPECT_EQ(r.fragn, 2);
    EXPECT_EQ(r.slot, 63);
    EXPECT_EQ(r.incarn, 0xA1B2C3D4u);
    EXPECT_EQ(r.frag_len, 4u);
    EXPECT_EQ(r.tot_len, 132100u);
    EXPECT_EQ(r.ltime, 0x1122334455667788ull);
    EXPECT_EQ(r.seqno, 5u);
    EXPECT_EQ(r.client_seqno, 6u);
    EXPECT_EQ(r.server_seqno, 7u);
    EXPECT_TRUE(rpc_frag_consistent(r));
}

TEST(RpcWire, CrcAgreesWithBitwiseReference) {
    // The fixed seed keeps a failure repeatable.
    std::mt19937 g(7);
    for (size_t n : {0, 1, 15, 16, 17, 1000}) {
        bytes b(n);
        for (auto& x : b) x = uint8_t(g());
        EXPECT_EQ(rpc_crc(b.data(), n), cf::crc(b.data(), n)) << n;
    }
}

TEST(RpcWire, EveryHeaderBitFlipIsRejected) {
    bytes f = rpc_control(rpc_type::sync, {3, 4}, 5, 6, {1, 2, 3});
    // Flips in type or length fields must also report the header CRC, so that check has to precede
    // theirs. Only the first 32 bits may fail as a bad version instead.
    for (size_t bit = 0; bit < 60 * 8; bit++) {
        bytes g = f;
        g[bit / 8] ^= uint8_t(1u << (bit % 8));
        rpc_header h;
        rpc_fault r = rpc_open(g.data(), g.size(), h);
        EXPECT_TRUE(r == rpc_fault::bad_header_crc || (bit < 32 && r == rpc_fault::bad_version)) << bit;
    }
}

TEST(RpcWire, OpenRejectsBadFrames) {
    // The edit runs before framing, so the checksums cover the changed fields and the intended
    // check is reached.
    auto data = [](auto edit, bytes pay = {1, 2, 3}) {
        cf::hdr h;
        h.fragn = 1;
        h.tot_len = uint32_t(pay.size());
        edit(h);
        return cf::frame(h, pay);
    };
    bytes good = data([](cf::hdr&) {});
    bytes bad_pay = good;
    // Flipped after framing, so the stored payload CRC no longer matches.
    bad_pay.back() ^= 1;
    struct row {
        const char* what;
        bytes f;
        rpc_fault want;
    } rows[] = {
        {"good", good, rpc_fault::none},
        {"59 bytes", bytes(good.begin(), good.begin() + 59), rpc_fault::short_frame},
        {"version 2", data([](cf::hdr& h) { h.version = 2; }), rpc_fault::bad_version},
        {"version 0", data([](cf::hdr& h) { h.version = 0; }), rpc_fault::bad_version},
        {"type 5", data([](cf::hdr& h) { h.type = 5; }), rpc_fault::bad_type},
        {"type 7", data([](cf::hdr& h) { h.type = 7; }), rpc_fault::bad_type},
        {"frag_len long", data([](cf::hdr& h) { h.frag_len = 4; }), rpc_fault::bad_length},
        {"frag_len short", data([](cf::hdr& h) { h.frag_len = 2; }), rpc_fault::bad_length},
        {"payload flipped", bad_pay, rpc_fault::bad_payload_crc},
        {"payload unchecked", data([](cf::hdr& h) { h.pay_crc = 0; }), rpc_fault::none},
    };
    for (const row& r : rows) {
        rpc_header h;
        EXPECT_EQ(rpc_open(r.f.data(), r.f.size(), h), r.want) << r.what;
    }
}

}  // namespace
