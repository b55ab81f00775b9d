/*
 * Pins the byte layout of the store protocol messages and checks that their decoders read back
 * good messages and refuse damaged ones. The encoder grows towards the front, so payload and items
 * are added first and the header with its type word last. A request is decoded in two steps,
 * read_type for the leading word and then the matching unmarsh call for the body; replies begin
 * with a status byte and have no type word. Each decoder is ended once, by unmarsh_done where its
 * result matters or else by unmarsh_free. Bad values given to an encoder abort the process, while
 * bad bytes given to a decoder fail just that message.
 */
#include "dbd/dbd_store_msg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "tests/dbd/dbd_test_util.h"
#include "tests/support/test_support.h"

namespace {

// Two small, different numbers make the fields easy to find in a dump: volume_id shows up as 01
// and seven zero bytes, ltime as 02 and seven zero bytes.
const voltime vt12 = {1, 2};

// Reads the type word; answers it, or -1 when the decoder failed.
int read_type(unmarsh* u) {
    // This consumes the four bytes of the type word, so it has to run before a request's body
    // decoder, which starts right behind them.
    dbd_store_header_type t{};
    unmarsh_dbd_store_header_type(u, &t);
    return unmarsh_failed(u) ? -1 : (int)t.DBD_OPAQUE_FIELD;
}

// Fills the flags exactly as given and checks nothing, which lets the death test build
// combinations that the encoder refuses, such as cleaned without valid.
dbd_page_status_t ps_of(dbd_sync sync, bool valid, bool cleaned, bool blocked, bool blocked_global) {
    dbd_page_status_t ps = {};
    ps.sync = sync;
    ps.valid = valid;
    ps.cleaned = cleaned;
    ps.blocked = blocked;
    ps.blocked_global = blocked_global;
    return ps;
}

// Builds a 90-byte request: 4 for the type, 2 for the flags, 4 for the count and two items of 40.
// An item is a 16-byte voltime, two 4-byte syncs and two 8-byte windows, so its first window
// starts 24 bytes in. The offsets patched by the rejection tests rest on this layout.
std::string handle_request_two_items() {
    return encode([](marsh* m) {
        // The two windows split the range in half. The second one ends at 500 + 500 = 1000, the
        // highest end that is accepted, since 999 + 2 is refused below.
        dbd_window_t a = dbd_window(0, 500), b = dbd_window(500, 500);
        // Items are prepended from the last layer back to the first.
        dbd_marsh_store_handle(m, voltime{8, 9}, dbd_sync{1, 0x3}, dbd_sync{1, 0x1}, &b, &a);
        // Encoded second, so this item with volume 6 comes first in the bytes. Its windows are
        // swapped against the other item, which lets a reader tell the two apart by offset as
        // well.
        dbd_marsh_store_handle(m, voltime{6, 7}, dbd_sync{1, 0x3}, dbd_sync{1, 0x2}, &a, &b);
        // The header goes in last to end up in front. Its count has to equal the number of items
        // encoded above, because the reader loops on it.
        dbd_marsh_store_handle_request(m, TRUE, FALSE, 2);
    });
}

} // namespace

TEST(DbdStoreMsg, LayoutCheckPasses) { check_align(); }

TEST(DbdStoreMsg, PageReadRequestBytes) {
    std::string bytes =
        encode([](marsh* m) { dbd_marsh_store_page_read_request(m, vt12, 0x40000, 4096, DBD_OP_KIND_STRONG); });
    // Integers are little-endian: type 11 is 0B 00 00 00, address 0x40000 is 00 00 04 and five
    // zeros, length 4096 is 00 10 00 00. The op kind is one byte at offset 32, and strong is 0.
    EXPECT_EQ(hex(bytes), "0B 00 00 00 01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 "
                          "00 00 04 00 00 00 00 00 00 10 00 00 00");

    // The cut at 17 falls inside ltime, which fills bytes 12 to 19, so that field has to be put
    // together from two pieces.
    unmarsh* u = decoder(bytes, 17);
    ASSERT_EQ(read_type(u), 11);
    voltime vt;
    uint64_t virt;
    uint32_t len;
    dbd_op_kind kind;
    EXPECT_TRUE(dbd_unmarsh_store_page_read_request(u, &vt, &virt, &len, &kind));
    EXPECT_TRUE(unmarsh_done(u));
    EXPECT_EQ(vt.volume_id, 1u);
    EXPECT_EQ(vt.ltime, 2u);
    EXPECT_EQ(virt, 0x40000u);
    EXPECT_EQ(len, 4096u);
    EXPECT_EQ(kind, DBD_OP_KIND_STRONG);
}

// Covers the size and type number of the requests in the table without decoding their bodies. A
// changed field width or a renumbered type would break the agreement between peers, and it shows
// up here with the name of the request.
TEST(DbdStoreMsg, RequestSizes) {
    dbd_page_status_t ps = ps_of({1, 0x1}, true, false, false, false);
    struct Case {
        const char* what;
        std::function<void(marsh*)> fill;
        size_t len;
        int type;
    };
    // Lengths are written as the 4-byte type word plus the body. For page copy the body is 16 + 1
    // + 16 + 4 + 8 + 1 = 46: voltime, op kind, voltime, sync, address and flag. Device format has
    // 128 on its own because a name takes its full width even when it is empty.
    const Case cases[] = {
        {"page status", [&](marsh* m) { dbd_marsh_store_page_status_request(m, vt12, 0, &ps); }, 4 + 32, 13},
        {"page delete", [](marsh* m) { dbd_marsh_store_page_delete_request(m, vt12, 0); }, 4 + 24, 14},
        {"page copy",
         [](marsh* m) {
             dbd_marsh_store_page_copy_request(m, vt12, DBD_OP_KIND_WEAK, voltime{3, 4}, dbd_sync{0, 1}, 0, TRUE);
         },
         4 + 46, 15},
        {"page zero", [](marsh* m) { dbd_marsh_store_page_zero_request(m, vt12, 0, dbd_sync{0, 1}); }, 4 + 28, 16},
        {"handle read", [](marsh* m) { dbd_marsh_store_handle_read_request(m, 1, 2, 3); }, 4 + 20, 19},
        {"store devices", [](marsh* m) { dbd_marsh_store_devices_request(m, 1, 2, 3); }, 4 + 20, 3},
        {"device format",
         [](marsh* m) { dbd_marsh_store_device_format_request(m, 1, 2, 3, dbd_name_empty()); }, 4 + 24 + 128, 4},
        {"device unformat", [](marsh* m) { dbd_marsh_store_device_unformat_request(m, 1, 2); }, 4 + 16, 5},
        {"enum volumes", [](marsh* m) { dbd_marsh_store_enum_volumes_request(m, 1); }, 4 + 4, 6},
        {"volume add", [](marsh* m) { dbd_marsh_store_volume_add_request(m, 1, 2, vt12, 3, 4, 5); }, 4 + 52, 7},
        {"volume status",
         [](marsh* m) { dbd_marsh_store_volume_status_request(m, vt12, DBD_CHAIN_SYNC_SYNC); }, 4 + 17, 8},
        {"volume enum pages",
         [](marsh* m) { dbd_marsh_store_volume_enum_pages_request(m, vt12, 1, TRUE, &dbd_window_full); },
         4 + 29, 9},
        {"volume delete", [](marsh* m) { dbd_marsh_store_volume_delete_request(m, vt12); }, 4 + 16, 10},
        {"page clean", [](marsh* m) { dbd_marsh_store_page_clean_request(m, 1); }, 4 + 4, 17},
    };
    for (const Case& c : cases) {
        std::string bytes = encode(c.fill);
        EXPECT_EQ(bytes.size(), c.len) << c.what;
        unmarsh* u = decoder(bytes);
        EXPECT_EQ(read_type(u), c.type) << c.what;
        // The body has not been read at this point, so the decoder is released rather than
        // finished with unmarsh_done.
        unmarsh_free(u);
    }
}

TEST(DbdStoreMsg, PageStatusRequestCarriesTheFlagsLast) {
    dbd_page_status_t ps = ps_of({4, 0x5}, true, true, false, false);
    std::string bytes = encode([&](marsh* m) { dbd_marsh_store_page_status_request(m, vt12, 0x80000, &ps); });
    // Offset 28 is 4 for the type, 16 for the voltime and 8 for the address. The sync follows with
    // its mask before its mod, then one byte per flag in the order blocked_global, blocked,
    // cleaned, valid, so the two set flags come out as the final 01 01.
    EXPECT_EQ(hex(bytes.substr(28)), "05 00 04 00 00 00 01 01");

    unmarsh* u = decoder(bytes, 30);
    ASSERT_EQ(read_type(u), 13);
    voltime vt;
    uint64_t virt;
    dbd_page_status_t out;
    EXPECT_TRUE(dbd_unmarsh_store_page_status_request(u, &vt, &virt, &out));
    EXPECT_TRUE(unmarsh_done(u));
    EXPECT_EQ(virt, 0x80000u);
    // The packed form has valid and cleaned in the two lowest bits, which gives 0x3 for this
    // status.
    EXPECT_EQ(dbd_page_status_bits(&out), 0x3);
    EXPECT_EQ(out.sync.mod, 4);
    EXPECT_EQ(out.sync.mask, 0x5);
}

// EXPECT_DEATH runs its statement in a child process, so the one encoder can serve all the cases:
// whatever a dying call wrote to it is lost with the child. The patterns are regular expressions
// searched for in the error output, hence the escaped plus sign in the window case.
TEST(DbdStoreMsgDeath, EncodersAssertTheModulesOwnValues) {
    marsh* m = marsh_create();
    // The mask is non-zero and cleaned is set without valid, so the flag rule is what this status
    // breaks.
    dbd_page_status_t bad = ps_of({0, 0x1}, false, true, false, false);
    EXPECT_DEATH(dbd_marsh_store_page_status_request(m, vt12, 0, &bad), "ps->cleaned ==> ps->valid");
    EXPECT_DEATH(dbd_marsh_store_handle_request(m, TRUE, TRUE, 0), "nitem");
    EXPECT_DEATH(dbd_marsh_store_page_zero_request(m, vt12, 0, dbd_sync{0, 16}), "sync.mask");
    EXPECT_DEATH(dbd_marsh_store_page_read_request(m, vt12, 0, 1, dbd_op_kind{3}),
                 "v.DBD_OPAQUE_FIELD < DBD_OP_KIND_MAX");
    dbd_marsh_store_page_write_request_t write = {};
    // The record stores the kind as a plain number, so an out-of-range value can be assigned
    // without a cast. Strong, weak and strongest are 0, 1 and 2, which makes 3 the first value
    // refused.
    write.kind = 3;
    EXPECT_DEATH(dbd_marsh_store_page_write_request(m, &write), "v.DBD_OPAQUE_FIELD < DBD_OP_KIND_MAX");
    // 999 + 2 = 1001 goes one past the permitted end of 1000, although the offset and the length
    // are each within range.
    dbd_window_t wide = {999, 2};
    EXPECT_DEATH(dbd_marsh_store_handle(m, vt12, dbd_sync{}, dbd_sync{}, &wide, &dbd_window_full),
                 "w->ofs \\+ w->len <= DBD_WINDOW_LEN");
    marsh_free(m);
}

TEST(DbdStoreMsg, HandleRequestWithTwoItems) {
    std::string bytes = handle_request_two_items();
    ASSERT_EQ(bytes.size(), 90u);
    // Type 18 is 12 in hex, then top is 01, bottom is 00 and the count is 2 in four bytes. The
    // items therefore start at offset 10.
    EXPECT_EQ(hex(bytes.substr(0, 10)), "12 00 00 00 01 00 02 00 00 00");
    EXPECT_EQ(hex(bytes.substr(10, 16)), "06 00 00 00 00 00 00 00 07 00 00 00 00 00 00 00"); // first layer first

    // Byte 45 is the last byte of the offset in the first item's second window, so the cut splits
    // that number three to one.
    unmarsh* u = decoder(bytes, 45);
    ASSERT_EQ(read_type(u), 18);
    bool_t top, bottom;
    uint32_t nitem;
    ASSERT_TRUE(dbd_unmarsh_store_handle_request(u, &top, &bottom, &nitem));
    EXPECT_TRUE(top);
    EXPECT_FALSE(bottom);
    ASSERT_EQ(nitem, 2u);
    // In decoding order, the reverse of the order in which the items were encoded.
    const uint16_t dirty_masks[] = {0x2, 0x1};
    for (uint32_t i = 0; i < nitem; i++) {
        voltime vt;
        dbd_sync clean, dirty;
        dbd_window_t w0, w1;
        ASSERT_TRUE(dbd_unmarsh_store_handle(u, &vt, &clean, &dirty, &w0, &w1));
        // Gives 6 for the first item and 8 for the second.
        EXPECT_EQ(vt.volume_id, 6u + 2 * i);
        EXPECT_EQ(clean.mask, 0x3);
        EXPECT_EQ(dirty.mask, dirty_masks[i]);
        EXPECT_EQ(w0.ofs, i == 0 ? 0u : 500u);
        EXPECT_EQ(w1.len, 500u);
    }
    EXPECT_TRUE(unmarsh_done(u));
}

// Here the body is the record's own memory image, so each sync appears with mod first, unlike the
// field-by-field requests, which send the mask first. The bulk data follows directly behind the
// record with no length of its own.
TEST(DbdStoreMsg, RawWriteRequestsPrecedeTheirData) {
    dbd_marsh_store_page_write_request_t req = {};
    req.volume_id = 1;
    req.ltime = 2;
    req.virt = 0x40000;
    req.token = 0x55;
    req.sync_clean[0] = {3, 0x7};
    req.sync_clean[1] = {3, 0x1};
    req.kind = DBD_OP_KIND_WEAK.DBD_OPAQUE_FIELD;
    iovec* data = make_vec({"DATA"});
    // The encoder starts out holding the data, and the request is then put in front of it.
    // Encoding in the other order would place the data ahead of the type word.
    marsh* m = marsh_of_iovec(data);
    dbd_marsh_store_page_write_request(m, &req);
    iovec* v = marsh_to_iovec(m);
    std::string bytes = vec_str(v);
    iovec_free(v);
    ASSERT_EQ(bytes.size(), 4u + 42 + 4);
    EXPECT_EQ(hex(bytes.substr(0, 4)), "0C 00 00 00");
    // Offset 36 skips the type word and four 8-byte fields. Then come {3, 7} and {3, 1} as mod and
    // mask, the weak kind as 01, a zero byte that ends the 42-byte record, and 44 41, the first
    // letters of the data.
    EXPECT_EQ(hex(bytes.substr(36, 12)), "03 00 07 00 03 00 01 00 01 00 44 41");
    EXPECT_EQ(bytes.substr(46), "DATA");

    unmarsh* u = decoder(bytes, 20);
    ASSERT_EQ(read_type(u), 12);
    dbd_marsh_store_page_write_request_t out;
    EXPECT_TRUE(dbd_unmarsh_store_page_write_request(u, &out));
    EXPECT_EQ(memcmp(&out, &req, sizeof req), 0);
    // The request decoder must stop at the end of its record: the four data bytes stay unread for
    // the caller, and the decoder is then freed instead of finished.
    EXPECT_EQ(unmarsh_length(u), 4u);
    unmarsh_free(u);

    dbd_marsh_store_handle_write_request_t hreq = {0x55, 0x66, 0x77};
    bytes = encode([&](marsh* mm) { dbd_marsh_store_handle_write_request(mm, &hreq); });
    ASSERT_EQ(bytes.size(), 4u + 24);
    EXPECT_EQ(hex(bytes.substr(0, 5)), "14 00 00 00 55");
    u = decoder(bytes);
    ASSERT_EQ(read_type(u), 20);
    dbd_marsh_store_handle_write_request_t hout;
    EXPECT_TRUE(dbd_unmarsh_store_handle_write_request(u, &hout));
    EXPECT_TRUE(unmarsh_done(u));
    EXPECT_EQ((uint64_t)hout.handle, 0x66u);
}

TEST(DbdStoreMsg, StatusRepliesAndTheStoreDevicesReply) {
    // A bare status reply is a single byte, with neither a type word nor padding.
    EXPECT_EQ(hex(encode([](marsh* m) { dbd_marsh_store_reply_status(m, DBD_STATUS_NOT_READY); })), "0A");
    EXPECT_EQ(hex(encode([](marsh* m) { dbd_marsh_store_page_clean_reply(m, DBD_STATUS_OK); })), "00");

    dbd_marsh_store_devices_reply_item item;
    // Clears the members that are not set below, because the whole struct is compared with memcmp
    // after the round trip.
    memset(&item, 0, sizeof item);
    item.val0 = 7;
    dbd_name_set(&item.name0, "disk0", "test");
    dbd_name_set(&item.name1, "/dev/sda", "test");
    item.flag = TRUE;
    dbd_name_set(&item.entry[1].name, "p1", "test");
    item.entry[1].val1 = 9;
    // The item is encoded before the reply header so that it lands behind it. The header says one
    // item, which matches.
    std::string bytes = encode([&](marsh* m) {
        marsh_dbd_store_devices_reply_item(m, &item);
        dbd_marsh_store_devices_reply(m, DBD_STATUS_OK, 1, 2, TRUE, FALSE, TRUE, 1);
    });
    ASSERT_EQ(bytes.size(), 1u + 16 + 3 + 4 + DBD_STORE_DEVICES_REPLY_ITEM_MARSH_LEN);
    // The header takes 24 bytes: status, two 8-byte numbers, three flag bytes 01 00 01 and a
    // 4-byte count that starts at offset 20.
    EXPECT_EQ(hex(bytes.substr(0, 24)), "00 01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 01 00 01 01 00 00 00");

    unmarsh* u = decoder(bytes, 300);
    dbd_status st;
    uint64_t a, b;
    bool_t f0, f1, f2;
    uint32_t n;
    ASSERT_TRUE(dbd_unmarsh_store_devices_reply(u, &st, &a, &b, &f0, &f1, &f2, &n));
    EXPECT_EQ(n, 1u);
    EXPECT_TRUE(f2);
    dbd_marsh_store_devices_reply_item out;
    ASSERT_TRUE(unmarsh_dbd_store_devices_reply_item(u, &out));
    EXPECT_TRUE(unmarsh_done(u));
    EXPECT_EQ(memcmp(&out, &item, sizeof item), 0);
}

TEST(DbdStoreMsg, AdministrativeRepliesReadBack) {
    std::string bytes = encode([](marsh* m) {
        dbd_marsh_store_volume_status_reply(m, DBD_STATUS_BUSY, 3, DBD_CHAIN_SYNC_CONSERVATIVE, 4);
    });
    // Busy is 0C, and the chain sync takes one byte between the two 8-byte numbers.
    EXPECT_EQ(hex(bytes), "0C 03 00 00 00 00 00 00 00 01 04 00 00 00 00 00 00 00");
    unmarsh* u = decoder(bytes);
    dbd_status st;
    uint64_t a, b;
    dbd_chain_sync cs;
    EXPECT_TRUE(dbd_unmarsh_store_volume_status_reply(u, &st, &a, &cs, &b));
    EXPECT_TRUE(unmarsh_done(u));
    EXPECT_EQ(st, DBD_STATUS_BUSY);
    EXPECT_EQ(cs, DBD_CHAIN_SYNC_CONSERVATIVE);
    EXPECT_EQ(b, 4u);

    // For this reply and the next one just the encoded bytes are compared. The numbers differ in
    // width: 5 takes eight bytes here and 6 takes four.
    bytes = encode(
        [](marsh* m) { dbd_marsh_store_volume_enum_pages_reply(m, DBD_STATUS_OK, DBD_CHAIN_SYNC_SYNC, 5, 6); });
    EXPECT_EQ(hex(bytes), "00 02 05 00 00 00 00 00 00 00 06 00 00 00");
    bytes = encode([](marsh* m) { dbd_marsh_store_enum_volumes_reply(m, DBD_STATUS_QUOTA, 1, 2); });
    EXPECT_EQ(hex(bytes), "10 01 00 00 00 02 00 00 00");
}

// Each decoder fails the whole message on bad peer data, never the module.
TEST(DbdStoreMsg, DecodersRejectBadMessages) {
    // Encoders abort on bad values, so a damaged message cannot be encoded directly. Each one is
    // made by encoding a good message and then overwriting some of its bytes.
    dbd_page_status_t ps = ps_of({1, 0x1}, true, true, false, false);
    const std::string status_req = encode([&](marsh* m) { dbd_marsh_store_page_status_request(m, vt12, 0, &ps); });
    const std::string read_req =
        encode([](marsh* m) { dbd_marsh_store_page_read_request(m, vt12, 0, 1, DBD_OP_KIND_STRONG); });
    const std::string zero_req =
        encode([](marsh* m) { dbd_marsh_store_page_zero_request(m, vt12, 0, dbd_sync{1, 3}); });
    const std::string handle_req = handle_request_two_items();
    const std::string format_req =
        encode([](marsh* m) { dbd_marsh_store_device_format_request(m, 1, 2, 3, dbd_name_empty()); });
    // A count of 0 is valid in this reply, unlike in the handle request. With no items behind the
    // header, raising the count to 1 is enough to make it claim more than the message holds.
    const std::string devices_reply =
        encode([](marsh* m) { dbd_marsh_store_devices_reply(m, DBD_STATUS_OK, 1, 2, TRUE, FALSE, TRUE, 0); });

    auto status_request = [](unmarsh* u) {
        voltime vt;
        uint64_t virt;
        dbd_page_status_t out;
        return dbd_unmarsh_store_page_status_request(u, &vt, &virt, &out);
    };
    auto read_request = [](unmarsh* u) {
        voltime vt;
        uint64_t virt;
        uint32_t len;
        dbd_op_kind kind;
        return dbd_unmarsh_store_page_read_request(u, &vt, &virt, &len, &kind);
    };
    auto zero_request = [](unmarsh* u) {
        voltime vt;
        uint64_t virt;
        dbd_sync sync;
        return dbd_unmarsh_store_page_zero_request(u, &vt, &virt, &sync);
    };
    // Reads the items as well as the header, since a bad window sits in an item and would go
    // unnoticed if decoding stopped after the count. The casts give all the returns one type,
    // which the deduced return type needs.
    auto handle_request = [](unmarsh* u) {
        bool_t top, bottom;
        uint32_t nitem;
        if (!dbd_unmarsh_store_handle_request(u, &top, &bottom, &nitem)) return (bool_t)FALSE;
        for (uint32_t i = 0; i < nitem; i++) {
            voltime vt;
            dbd_sync a, b;
            dbd_window_t w0, w1;
            if (!dbd_unmarsh_store_handle(u, &vt, &a, &b, &w0, &w1)) return (bool_t)FALSE;
        }
        return (bool_t)TRUE;
    };
    auto format_request = [](unmarsh* u) {
        uint64_t s, a, b;
        dbd_name_t n;
        return dbd_unmarsh_store_device_format_request(u, &s, &a, &b, &n);
    };
    auto devices = [](unmarsh* u) {
        dbd_status st;
        uint64_t a, b;
        bool_t f0, f1, f2;
        uint32_t n;
        return dbd_unmarsh_store_devices_reply(u, &st, &a, &b, &f0, &f1, &f2, &n);
    };
    // Works on its own copy and overwrites as many bytes as the patch has, so the good message can
    // be reused and the length stays the same.
    auto with = [](std::string bytes, size_t at, const std::string& patch) {
        bytes.replace(at, patch.size(), patch);
        return bytes;
    };

    struct Case {
        const char* what;
        std::string bytes;
        std::function<bool_t(unmarsh*)> decode;
        bool ok;
        bool request = true; // the type word comes first
    };
    // Offsets count from the type word. In the status request the mask is at 28 and the flags are
    // at 32 to 35. A handle count of 3 needs 120 bytes where 80 follow. The wrapping window
    // matters because 0xFFFFFFFF + 2 is 1 in 32 bits, which would pass a bound check made on the
    // wrapped sum. The name patch sets the last of its 128 bytes, behind an empty text.
    const Case cases[] = {
        {"page status request", status_req, status_request, true},
        {"short message", status_req.substr(0, status_req.size() - 1), status_request, false},
        {"bad bool", with(status_req, 32, unhex("02")), status_request, false},
        {"cleaned without valid", with(status_req, 32, unhex("00 00 01 00")), status_request, false},
        {"blocked_global without blocked", with(status_req, 32, unhex("01 00 01 01")), status_request, false},
        {"valid with a zero mask", with(status_req, 28, unhex("00 00")), status_request, false},
        {"mask 16", with(status_req, 28, unhex("10 00")), status_request, false},
        {"op kind at its bound", with(read_req, 32, unhex("03")), read_request, false},
        {"page zero mask 16", with(zero_req, 28, unhex("10 00")), zero_request, false},
        {"handle request", handle_req, handle_request, true},
        {"window 999+2", with(handle_req, 10 + 24, unhex("E7 03 00 00 02 00 00 00")), handle_request, false},
        {"window that wraps", with(handle_req, 10 + 24, unhex("FF FF FF FF 02 00 00 00")), handle_request, false},
        {"handle count 0", with(handle_req, 6, unhex("00 00 00 00")), handle_request, false},
        {"handle count past the bytes", with(handle_req, 6, unhex("03 00 00 00")), handle_request, false},
        {"handle count huge", with(handle_req, 6, unhex("FF FF FF FF")), handle_request, false},
        {"device format", format_req, format_request, true},
        {"malformed name", with(format_req, 4 + 24 + 127, "x"), format_request, false},
        {"devices reply", devices_reply, devices, true, false},
        {"status at its bound", with(devices_reply, 0, unhex("14")), devices, false, false},
        {"devices count past the bytes", with(devices_reply, 20, unhex("01 00 00 00")), devices, false, false},
    };
    for (const Case& c : cases) {
        klog_clear_all();
        unmarsh* u = decoder(c.bytes, c.bytes.size() / 2);
        // Only moves past the type word; its value is not checked here. A reply has none, and
        // reading one would swallow the status and three more bytes.
        if (c.request) read_type(u);
        bool_t ok = c.decode(u);
        EXPECT_EQ(!!ok, c.ok) << c.what;
        // The final state has to agree with the decoder's answer, so a refused message also leaves
        // the decoder itself failed.
        EXPECT_EQ(!!unmarsh_done(u), c.ok) << c.what;
    }
}

TEST(DbdStoreMsg, HandleCountZeroIsLogged) {
    std::string bytes = handle_request_two_items();
    // Offset 6 follows the type word and the two flag bytes. The string is built from a count and
    // a character because a literal of zero bytes would be taken as empty.
    bytes.replace(6, 4, std::string(4, '\0'));
    klog_clear_all();
    unmarsh* u = decoder(bytes);
    read_type(u);
    bool_t top, bottom;
    // Starts at a value that is not in the message, which proves that the decoder stores the 0 it
    // read even though it returns failure.
    uint32_t nitem = 9;
    EXPECT_FALSE(dbd_unmarsh_store_handle_request(u, &top, &bottom, &nitem));
    EXPECT_EQ(nitem, 0u);
    unmarsh_free(u);
    EXPECT_EQ(klog_count("unmarsh_store_handle_request: nitem is 0"), 1);
}

TEST(DbdStoreMsg, RawWriteRequestChecks) {
    dbd_marsh_store_page_write_request_t req = {};
    // The second sync stays all zero, and the unpatched message still decodes, so an empty dirty
    // mask is acceptable.
    req.sync_clean[0] = {0, 1};
    std::string good = encode([&](marsh* m) { dbd_marsh_store_page_write_request(m, &req); });
    struct Case {
        const char* what;
        size_t at;
        const char* patch;
        bool ok;
    };
    // Within the 42-byte record the syncs start at 32 and 36 with mod first, which puts their
    // masks at 34 and 38; kind and alloc are the last two bytes. The first case has an empty patch
    // and replaces nothing, so it shows that the base message is good.
    const Case cases[] = {
        {"as built", 0, "", true},
        {"op kind 3", 4 + 40, "03", false},
        {"clean mask 16", 4 + 34, "10 00", false},
        {"dirty mask 16", 4 + 38, "10 00", false},
        {"alloc 2", 4 + 41, "02", false},
    };
    for (const Case& c : cases) {
        std::string bytes = good;
        std::string patch = unhex(c.patch);
        bytes.replace(c.at, patch.size(), patch);
        unmarsh* u = decoder(bytes);
        read_type(u);
        dbd_marsh_store_page_write_request_t out;
        EXPECT_EQ(!!dbd_unmarsh_store_page_write_request(u, &out), c.ok) << c.what;
        EXPECT_EQ(!!unmarsh_done(u), c.ok) << c.what;
    }
}

TEST(DbdStoreMsg, PageCopyRequestFieldOrder) {
    std::string bytes = encode([](marsh* m) {
        dbd_marsh_store_page_copy_request(m, vt12, DBD_OP_KIND_STRONGEST, voltime{3, 4}, dbd_sync{6, 0x9}, 0x40000,
                                          TRUE);
    });
    // The kind byte 02 sits between the two voltimes, so the second voltime starts at the odd
    // offset 21. The sync {6, 0x9} is sent as 09 00 06 00, mask first.
    EXPECT_EQ(hex(bytes), "0F 00 00 00 01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 02 "
                          "03 00 00 00 00 00 00 00 04 00 00 00 00 00 00 00 09 00 06 00 "
                          "00 00 04 00 00 00 00 00 01");
    // The cut at 25 falls inside the second volume id, which fills bytes 21 to 28.
    unmarsh* u = decoder(bytes, 25);
    ASSERT_EQ(read_type(u), 15);
    voltime first, second;
    dbd_op_kind kind;
    dbd_sync sync;
    uint64_t virt;
    bool_t flag;
    EXPECT_TRUE(dbd_unmarsh_store_page_copy_request(u, &first, &kind, &second, &sync, &virt, &flag));
    EXPECT_TRUE(unmarsh_done(u));
    EXPECT_EQ(second.ltime, 4u);
    EXPECT_EQ(kind, DBD_OP_KIND_STRONGEST);
    EXPECT_EQ(sync.mod, 6);
    EXPECT_EQ(sync.mask, 0x9);
    EXPECT_TRUE(flag);
}

// The fast reply is read byte for byte; its sync is in memory form, mod first.
// (Fields of packed records are read by value.)
TEST(DbdStoreMsg, PageStatusReplyRecord) {
    const std::string bytes = unhex("01 00 00 00  05 00 00 00 00 00 00 00  06 00 00 00 00 00 00 00 "
                                    "00 00 04 00 00 00 00 00  03 00 05 00  02 03 0E");
    // Guards the copy below: 4 + 3 * 8 + 4 + 3 = 35 bytes, so padding added to the struct would be
    // noticed here.
    ASSERT_EQ(bytes.size(), sizeof(dbd_marsh_store_page_status_reply_t));
    dbd_marsh_store_page_status_reply_t r;
    memcpy(&r, bytes.data(), sizeof r);
    EXPECT_EQ((uint32_t)r.nstatus, 1u);
    EXPECT_EQ((uint64_t)r.volume_id, 5u);
    EXPECT_EQ((uint64_t)r.ltime, 6u);
    EXPECT_EQ((uint64_t)r.ofs, 0x40000u);
    EXPECT_EQ((uint32_t)r.volume_sync, DBD_CHAIN_SYNC_SYNC.DBD_OPAQUE_FIELD);
    EXPECT_EQ((uint32_t)r.status, DBD_STATUS_VOLUME_SYNCED.DBD_OPAQUE_FIELD);
    dbd_page_status_t ps;
    // The bits byte is 03, valid and cleaned, which the text form shows as v=T and c=T with both
    // blocked flags false.
    ASSERT_TRUE(dbd_page_status_of_bits(r.sync, r.bits, 3, &ps));
    EXPECT_EQ(take(dbd_page_status_to_string_alloc(ps)), "{sync={3;0005};v=T;c=T;b=f;bg=f}");
}
