/*
 * Checks how the dbd enumerations turn into text, go onto the wire and come back, and how
 * per-status counters are printed and summed. Out-of-range values are treated differently by
 * direction: converting or encoding one is expected to kill the process, while decoding one must
 * only fail the message, since those bytes come from outside. The wire tests run encoders and
 * decoders on separate hex bytes rather than on each other's output, so a matching change to both
 * sides still shows up.
 */
#include "dbd/dbd_enum.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/dbd/dbd_test_util.h"
#include "tests/support/test_support.h"

// Cases built from a raw number, such as 9 for "out_of_space" and "oos", pin the numeric value to
// its text, so renumbering the enumeration fails here. Cases using a named constant pin only the
// pairing of name and text.
TEST(DbdEnum, TextsByValue) {
    EXPECT_STREQ(dbd_store_header_type_to_string(DBD_STORE_HEADER_TYPE_NOP), "nop");
    EXPECT_STREQ(dbd_store_header_type_to_string(DBD_STORE_HEADER_TYPE_STORE_DEVICE_UNFORMAT),
                 "store_device_unformat");
    EXPECT_STREQ(dbd_store_header_type_to_string(dbd_store_header_type{20}), "handle_write");
    EXPECT_STREQ(dbd_status_to_string(dbd_status{9}), "out_of_space");
    EXPECT_STREQ(dbd_status_to_string_short(dbd_status{9}), "oos");
    EXPECT_STREQ(dbd_status_to_string(DBD_STATUS_UNKNOWN_DEVICE), "unknown_device");
    EXPECT_STREQ(dbd_status_to_string_short(DBD_STATUS_UNKNOWN_DEVICE), "ud");
    EXPECT_STREQ(dbd_volume_status_to_string(dbd_volume_status{8}), "client_not_owner");
    EXPECT_STREQ(dbd_volume_status_to_string(DBD_VOLUME_STATUS_READ_ONLY), "read_only");
    EXPECT_STREQ(dbd_gossip_type_to_string(dbd_gossip_type{9}), "manager_iscsi_multi");
    EXPECT_STREQ(dbd_volume_lock_mode_to_string(DBD_VOLUME_LOCK_MODE_DLM), "dlm");
    EXPECT_STREQ(dbd_store_status_to_string(DBD_STORE_STATUS_UP), "up");
    EXPECT_STREQ(dbd_chain_status_to_string(DBD_CHAIN_STATUS_SYNCING), "syncing");
    EXPECT_STREQ(dbd_chain_sync_to_string(DBD_CHAIN_SYNC_CONSERVATIVE), "conservative");
    EXPECT_STREQ(dbd_chain_sync_to_string_short(DBD_CHAIN_SYNC_CONSERVATIVE), "c");
    EXPECT_STREQ(dbd_op_kind_to_string(DBD_OP_KIND_STRONGEST), "strongest");
    EXPECT_STREQ(dbd_layout_to_string(DBD_LAYOUT_STACK), "stack");
    EXPECT_STREQ(dbd_snapshot_schedule_type_to_string(dbd_snapshot_schedule_type{2}), "backup");
    EXPECT_STREQ(dbd_retain_type_to_string(dbd_retain_type{1}), "by_num");
    EXPECT_STREQ(dbd_global_client_type_to_string(dbd_global_client_type{6}), "gateway");
    EXPECT_STREQ(dbd_primary_volume_status_to_string(dbd_primary_volume_status{2}), "inuse");
}

TEST(DbdEnumDeath, TextOfAValueAtItsBoundStops) {
    // The MAX constant is one past the last valid value, so it is the smallest input that must
    // abort.
    EXPECT_DEATH(dbd_status_to_string(dbd_status{DBD_STATUS_MAX}), "SYS:abort:file=dbd_enum.cpp line=[0-9]+");
    EXPECT_DEATH(dbd_chain_sync_to_string_short(dbd_chain_sync{3}), "SYS:abort:file=dbd_enum.cpp");
}

TEST(DbdEnumDeath, EncodingAValueAtItsBoundIsFatal) {
    // EXPECT_DEATH runs its statement in a child process, so this marsh survives both aborts in
    // the parent and still has to be freed there.
    marsh* m = marsh_create();
    EXPECT_DEATH(marsh_dbd_status(m, dbd_status{20}), "v.DBD_OPAQUE_FIELD < DBD_STATUS_MAX");
    EXPECT_DEATH(marsh_dbd_op_kind(m, dbd_op_kind{3}), "v.DBD_OPAQUE_FIELD < DBD_OP_KIND_MAX");
    marsh_free(m);
}

TEST(DbdEnum, OneByteOnTheWireExceptTheRequestTypeWord) {
    EXPECT_EQ(hex(encode([](marsh* m) { marsh_dbd_status(m, DBD_STATUS_TIMEOUT); })), "07");
    // The request type takes four bytes, low byte first: 11 becomes 0B 00 00 00.
    EXPECT_EQ(hex(encode([](marsh* m) { marsh_dbd_store_header_type(m, DBD_STORE_HEADER_TYPE_PAGE_READ); })),
              "0B 00 00 00");
}

// Decoding at the bound fails the message; below it every value reads back.
TEST(DbdEnum, DecodersRejectValuesAtTheirBound) {
    // The log count at the end is exact, so messages left by earlier tests must go first.
    klog_clear_all();
    struct Case {
        const char* what;
        std::string bytes;
        bool ok;
        std::function<uint32_t(unmarsh*)> read;
    };
    auto status = [](unmarsh* u) {
        // 99 is out of range and nonzero, so a decoder that fails without writing its output is
        // caught by the later check for 0.
        dbd_status v{99};
        unmarsh_dbd_status(u, &v);
        return v.DBD_OPAQUE_FIELD;
    };
    auto volume_status = [](unmarsh* u) {
        dbd_volume_status v{99};
        unmarsh_dbd_volume_status(u, &v);
        return v.DBD_OPAQUE_FIELD;
    };
    auto gossip_type = [](unmarsh* u) {
        dbd_gossip_type v{99};
        unmarsh_dbd_gossip_type(u, &v);
        return v.DBD_OPAQUE_FIELD;
    };
    auto header_type = [](unmarsh* u) {
        dbd_store_header_type v{99};
        unmarsh_dbd_store_header_type(u, &v);
        return v.DBD_OPAQUE_FIELD;
    };
    // Most types get their last valid value and the one after it. The high-byte case decodes to
    // 0x0100000B; its low byte alone would be a valid 11, so it fails only if the whole word is
    // compared with the bound.
    const Case cases[] = {
        {"status 19", unhex("13"), true, status},
        {"status 20", unhex("14"), false, status},
        {"volume status 10", unhex("0A"), true, volume_status},
        {"volume status 11", unhex("0B"), false, volume_status},
        {"gossip type 9", unhex("09"), true, gossip_type},
        {"gossip type 10", unhex("0A"), false, gossip_type},
        {"request type 20", unhex("14 00 00 00"), true, header_type},
        {"request type 21", unhex("15 00 00 00"), false, header_type},
        {"request type with a high byte", unhex("0B 00 00 01"), false, header_type},
        {"request type cut short", unhex("0B 00 00"), false, header_type},
    };
    for (const Case& c : cases) {
        unmarsh* u = decoder(c.bytes);
        uint32_t v = c.read(u);
        if (c.ok) {
            // The first byte is the whole expected value because the accepted request type has
            // zero upper bytes. Going through unsigned char avoids sign extension where char is
            // signed.
            EXPECT_EQ(v, (uint32_t)(unsigned char)c.bytes[0]) << c.what;
        } else {
            EXPECT_EQ(v, 0u) << c.what;
        }
        EXPECT_EQ(!!unmarsh_done(u), c.ok) << c.what;
    }
    // Only the "status 20" case yields this text; the other types have different bounds.
    EXPECT_EQ(klog_count("unmarshalled enumerated value 20 >= max=20"), 1);
}

TEST(DbdStatusCount, ListsNonZeroCountersInStatusOrder) {
    dbd_status_count_t c = {};
    EXPECT_EQ(take(dbd_status_count_to_string_alloc(&c)), "");
    EXPECT_EQ(dbd_status_count_total(&c), 0u);

    c.count[DBD_STATUS_UNKNOWN_DEVICE.DBD_OPAQUE_FIELD] = 1;
    EXPECT_EQ(take(dbd_status_count_to_string_alloc(&c)), "ud=1");

    c = {};
    c.count[DBD_STATUS_TIMEOUT.DBD_OPAQUE_FIELD] = 2; // counted first, listed after ok
    c.count[DBD_STATUS_OK.DBD_OPAQUE_FIELD] = 5;
    EXPECT_EQ(take(dbd_status_count_to_string_alloc(&c)), "ok=5;to=2");
    EXPECT_EQ(dbd_status_count_total(&c), 7u);

    // Dividing by 32 keeps the sum of 20 counters within 64 bits while each still prints 18
    // digits.
    for (uint32_t i = 0; i < DBD_STATUS_MAX; i++) c.count[i] = UINT64_MAX / 32;
    std::string all = take(dbd_status_count_to_string_alloc(&c));
    // "ud=" plus 18 digits is 21 characters, so a match at size minus 21 means the entry comes
    // last with no separator after it.
    EXPECT_EQ(all.rfind("ud=576460752303423487"), all.size() - 21);
    EXPECT_EQ(dbd_status_count_total(&c), (UINT64_MAX / 32) * 20);
}
