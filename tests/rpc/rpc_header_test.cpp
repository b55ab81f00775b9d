/*
 * Builds RPC frames with the marshalling calls, turns them into plain bytes and feeds them back to
 * the header and gossip parsers, comparing fields, return values and log lines. The fixture clears
 * the kernel log before each test, and the loops clear it again before each input, so a count
 * covers one input alone. The error rate is state of the whole module, so the test that raises it
 * puts it back to 0 before it ends.
 */
#include "rpc/rpc_header.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/rpc/rpc_test_util.h"
#include "tests/support/death_style.h"

namespace {

// The fixed 11 and 12 come back as client_seqno and server_seqno in the field test. An empty
// payload starts from an empty marsh rather than from a vector of one empty string. The vector
// that marsh_to_iovec returns is freed here once its bytes are copied out.
std::string ctrl_bytes(uint32_t type, const std::string& payload, uint32_t incarn, uint64_t ltime) {
    marsh* m = payload.empty() ? marsh_create() : marsh_of_iovec(make_vec({payload}));
    marsh_rpc_header_ctrl(m, type, incarn, ltime, 11, 12);
    iovec* v = marsh_to_iovec(m);
    std::string s = vec_str(v);
    iovec_free(v);
    return s;
}

unmarsh* dgram(const std::string& bytes) { return unmarsh_of_iovec(make_vec({bytes})); }

class RpcHeader : public LeakCheck {
  protected:
    void SetUp() override {
        LeakCheck::SetUp();
        klog_clear_all();
    }
};

} // namespace

TEST_F(RpcHeader, ControlHeaderFields) {
    std::string b = ctrl_bytes(RPC_CONN, "", 3, 9);
    ASSERT_EQ(b.size(), 60u);
    rpc_header_t h;
    ASSERT_TRUE(rpc_header_check((const uint8_t*)b.data(), &h));
    EXPECT_EQ(+h.version, 1u);
    EXPECT_EQ(+h.type, RPC_CONN);
    EXPECT_EQ(+h.frag_len, 0u);
    EXPECT_EQ(+h.checksum_pay, 0xFFFFFFFFu); // the CRC of nothing is 0, sent as all ones
    EXPECT_EQ(+h.fragi + h.fragn + h.slot + h.tot_len + h.seqno, 0u);
    EXPECT_EQ(+h.incarn, 3u);
    EXPECT_EQ(+h.ltime, 9u);
    EXPECT_EQ(+h.client_seqno, 11u);
    EXPECT_EQ(+h.server_seqno, 12u);

    std::string p = "payload bytes";
    b = ctrl_bytes(RPC_SYNC, p, 3, 9);
    ASSERT_TRUE(rpc_header_check((const uint8_t*)b.data(), &h));
    EXPECT_EQ(+h.frag_len, p.size());
    EXPECT_EQ(+h.checksum_pay, checksum_done(checksum_update(0, p.data(), p.size())));
    EXPECT_EQ(b.substr(60), p);
}

TEST_F(RpcHeader, EveryFlippedBitIsRejected) {
    std::string b = ctrl_bytes(RPC_SYNC, "abc", 1, 2);
    for (int bit = 0; bit < 60 * 8; bit++) {
        std::string c = b;
        // Bit 37, for example, is mask 0x20 in byte 4. Bits 0 to 31 are the version word.
        c[bit / 8] ^= (char)(1 << (bit % 8));
        klog_clear_all();
        rpc_header_t h;
        EXPECT_FALSE(rpc_header_check((const uint8_t*)c.data(), &h)) << bit;
        // A bad version is told apart before any CRC is computed.
        EXPECT_EQ(klog_count("RPC:BAD HEADER CHECKSUM"), bit < 32 ? 0 : 1) << bit;
    }
}

// The frame is built with type 7 already in the header, so the type is what gets it refused, and
// that refusal must leave no RPC line in the log.
TEST_F(RpcHeader, BadTypeWithValidCrcIsRejectedQuietly) {
    rpc_header_t h;
    memset(&h, 0, sizeof h);
    h.version = 1;
    h.type = 7;
    std::string b = test_trans_frame(h, "");
    rpc_header_t out;
    EXPECT_FALSE(rpc_header_check((const uint8_t*)b.data(), &out));
    EXPECT_EQ(klog_count("RPC:"), 0);
}

TEST_F(RpcHeader, TypeTexts) {
    const char* want[] = {"data", "nak", "sync", "conn", "gossip"};
    for (uint32_t t = 0; t < RPC_MAX; t++) EXPECT_STREQ(rpc_type_to_string(t), want[t]);
}

TEST_F(RpcHeader, GossipRoundTripAndRefusals) {
    marsh* m = marsh_of_iovec(make_vec({"gossip body"}));
    rpc_gossip(m);
    iovec* v = marsh_to_iovec(m);
    std::string good = vec_str(v);
    iovec_free(v);
    unmarsh* u = rpc_ungossip(dgram(good));
    ASSERT_TRUE(u);
    EXPECT_EQ(unmarsh_length(u), 11u);
    unmarsh_free(u);

    rpc_header_t h;
    memcpy(&h, good.data(), 60);
    // Passing false to test_trans_frame keeps this zero on the wire. An empty payload is sent as
    // all ones, so zero must not be accepted as a checksum left out.
    h.checksum_pay = 0;
    struct Case {
        const char* what;
        std::string bytes;
        const char* line;
    } cases[] = {
        {"unchecked payload", test_trans_frame(h, "gossip body", false), "BAD PAYLOAD CHECKSUM 00000000"},
        {"corrupt payload", good.substr(0, 60) + "gossip bodz", "BAD PAYLOAD CHECKSUM"},
        {"not gossip", ctrl_bytes(RPC_SYNC, "x", 0, 0), nullptr},
        {"short", good.substr(0, 30), nullptr},
        {"bad header", std::string(1, (char)(good[0] ^ 2)) + good.substr(1), nullptr},
    };
    for (const Case& c : cases) {
        klog_clear_all();
        EXPECT_EQ(rpc_ungossip(dgram(c.bytes)), nullptr) << c.what;
        if (c.line) {
            EXPECT_EQ(klog_count(c.line), 1) << c.what;
        }
    }
}

// The rate's line is printed once in the life of the module, so it is
// looked for in a process of its own: the tests before may have set a rate.
TEST_F(RpcHeader, ErrorRateCorruptsWhatIsSent) {
    {
        // The threadsafe style runs the test binary again for the child, which therefore starts
        // with the line not yet printed. A plain fork would inherit whatever earlier tests had
        // set.
        ScopedDeathTestStyle style("threadsafe");
        EXPECT_EXIT(
            {
                rpc_set_error_rate(1);
                rpc_set_error_rate(1);
                bool once = klog_count("RPC:error rate is being set to 1") == 1 &&
                            klog_count("(will not print this again)") == 1;
                if (!once) fprintf(stderr, "%s", klog_text().c_str());
                std::_Exit(once ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
    // Still 0 here, because the child changed the rate in its own process.
    EXPECT_EQ(rpc_get_error_rate(), 0u);
    rpc_set_error_rate(1);
    std::string b = ctrl_bytes(RPC_SYNC, "some payload", 1, 1);
    // Back to 0 before anything else is sent, or later frames in this process would be corrupted
    // too.
    rpc_set_error_rate(0);
    rpc_header_t h;
    // The header is corrupted after its CRC was computed: the receiver refuses it.
    EXPECT_FALSE(rpc_header_check((const uint8_t*)b.data(), &h));
    EXPECT_EQ(rpc_request_id(), 0u);
}
