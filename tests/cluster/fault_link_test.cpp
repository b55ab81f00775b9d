/*
 * Sends numbered messages through a fault_link and checks what comes out against its settings and
 * counters. Each message can be rebuilt from its tag, so a test finds damage by comparing the
 * output with message(tag), without keeping the originals. Messages the link holds back for
 * reordering appear in a later take, or after release_held, which the tests call when they need
 * every copy accounted for.
 */
#include "cluster/fault_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>

namespace {

using namespace cluster;

// Message k: a 60-byte "header" whose type byte is data for even k and sync
// for odd k, then a body; its tag is k.
bytes message(uint64_t k) {
    // Lengths run from 100 to 149 bytes, so there is a body to damage behind every header. The
    // type byte is set after the fill, which would overwrite it.
    bytes b(60 + 40 + k % 50);
    for (size_t i = 0; i < b.size(); i++) b[i] = uint8_t(k * 31 + i);
    b[12] = k % 2 ? uint8_t(rpc_type::sync) : uint8_t(rpc_type::data);
    return b;
}

// Taking after every send records the order of release; release_held then flushes the copies still
// waiting, so none is missing from the result.
std::vector<link_msg> run(uint64_t seed, const fault_config& c, uint64_t n) {
    fault_link l(seed, c);
    std::vector<link_msg> all;
    for (uint64_t k = 0; k < n; k++) {
        l.send(message(k), k);
        for (link_msg& m : l.take()) all.push_back(std::move(m));
    }
    l.release_held();
    for (link_msg& m : l.take()) all.push_back(std::move(m));
    return all;
}

bool same(const std::vector<link_msg>& a, const std::vector<link_msg>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (a[i].tag != b[i].tag || a[i].msg != b[i].msg) return false;
    return true;
}

// Counts differing bits from byte from onward; b must be at least as long as a.
int bits_changed(const bytes& a, const bytes& b, size_t from = 0) {
    int n = 0;
    for (size_t i = from; i < a.size(); i++) n += __builtin_popcount(a[i] ^ b[i]);
    return n;
}

TEST(FaultLink, SameSeedSameRun) {
    fault_config c{0.1, 0.1, 0.2, 0.1};
    std::vector<link_msg> a = run(42, c, 3000);
    EXPECT_TRUE(same(a, run(42, c, 3000)));
    EXPECT_FALSE(same(a, run(43, c, 3000)));
}

TEST(FaultLink, RatesAndCounters) {
    const uint64_t n = 20000;
    struct row {
        fault_config c;
    } rows[] = {
        {{0.1, 0, 0, 0}}, {{0, 0.05, 0, 0}}, {{0, 0, 0.3, 0}}, {{0, 0, 0, 0.2}}, {{0.2, 0.2, 0.2, 0.2}},
    };
    for (const row& r : rows) {
        const fault_config& c = r.c;
        SCOPED_TRACE(testing::Message() << c.drop << " " << c.duplicate << " " << c.reorder << " " << c.corrupt);
        fault_link l(7, c);
        for (uint64_t k = 0; k < n; k++) l.send(message(k), k);
        l.release_held();
        std::vector<link_msg> out = l.take();
        const fault_stats& s = l.stats();
        // Within five standard deviations of the expected count.
        auto near = [](uint64_t got, double trials, double p) {
            // For 20000 trials at 0.1 the mean is 2000 and the deviation about 42.4, so counts
            // within about 213 pass. The extra 1 keeps the bound above zero when p is 0.
            return std::fabs(double(got) - trials * p) <= 5 * std::sqrt(trials * p * (1 - p)) + 1;
        };
        EXPECT_EQ(s.sent, n);
        EXPECT_TRUE(near(s.dropped, n, c.drop)) << s.dropped;
        // Each rate applies to what the earlier stage left: duplication to the messages not
        // dropped, reordering and corruption to every copy, duplicates included.
        double kept = double(n - s.dropped);
        EXPECT_TRUE(near(s.duplicated, kept, c.duplicate)) << s.duplicated;
        double copies = kept + double(s.duplicated);
        EXPECT_TRUE(near(s.reordered, copies, c.reorder)) << s.reordered;
        EXPECT_TRUE(near(s.corrupted, copies, c.corrupt)) << s.corrupted;
        EXPECT_EQ(out.size(), n - s.dropped + s.duplicated);
        EXPECT_EQ(s.delivered, out.size());

        uint64_t changed = 0;
        for (const link_msg& m : out) {
            int b = bits_changed(m.msg, message(m.tag));
            // Corruption flips one or two bits, so a corrupted copy differs from its original and
            // the changed copies must equal the counter.
            EXPECT_LE(b, 2);
            changed += b != 0;
        }
        EXPECT_EQ(changed, s.corrupted);
    }
}

TEST(FaultLink, HeldCopiesComeOutWithinTheirDelay) {
    fault_config c;
    c.reorder = 0.3;
    c.max_delay = 5;
    fault_link l(3, c);
    std::map<uint64_t, uint64_t> out_at;  // tag -> index of the send after which it came out
    bool inverted = false;
    uint64_t last = 0;
    for (uint64_t k = 0; k < 5000; k++) {
        l.send(message(k), k);
        for (const link_msg& m : l.take()) {
            ASSERT_FALSE(out_at.count(m.tag));
            out_at[m.tag] = k;
            // A tag below the highest one seen so far was overtaken, which proves that reordering
            // took place.
            inverted |= m.tag < last;
            last = std::max(last, m.tag);
        }
    }
    l.release_held();
    // Leftovers count as released one step after the last send, 4999. Tag 4995 then has a delay of
    // 5, just within the limit.
    for (const link_msg& m : l.take()) out_at[m.tag] = 5000;
    EXPECT_TRUE(inverted);
    ASSERT_EQ(out_at.size(), 5000u);  // nothing lost, nothing twice
    for (auto [tag, at] : out_at) EXPECT_LE(at - tag, c.max_delay) << tag;
}

TEST(FaultLink, HeaderScopeLeavesDataPayloadsAlone) {
    fault_config c;
    c.corrupt = 1;
    c.scope = corrupt_scope::headers_and_control;
    fault_link l(9, c);
    for (uint64_t k = 0; k < 4000; k++) l.send(message(k), k);
    bool control_body_hit = false;
    for (const link_msg& m : l.take()) {
        bytes orig = message(m.tag);
        EXPECT_GE(bits_changed(m.msg, orig), 1);
        // Even tags are data messages, whose bytes from 60 on must be intact. Odd tags are sync
        // messages, where the body may be hit and must be at least once.
        if (m.tag % 2 == 0)
            EXPECT_EQ(bits_changed(m.msg, orig, 60), 0) << m.tag;
        else
            control_body_hit |= bits_changed(m.msg, orig, 60) != 0;
    }
    EXPECT_TRUE(control_body_hit);
}

TEST(FaultLink, RefusesBadSettings) {
    EXPECT_THROW(fault_link(1, fault_config{1.5, 0, 0, 0}), std::invalid_argument);
    EXPECT_THROW(fault_link(1, fault_config{0, -0.1, 0, 0}), std::invalid_argument);
    // The other settings keep their defaults, so the zero delay alone is what gets refused.
    fault_config z;
    z.max_delay = 0;
    EXPECT_THROW(fault_link(1, z), std::invalid_argument);
}

}  // namespace
