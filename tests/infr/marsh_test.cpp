/*
 * Checks the message encoder and decoder, from exact wire bytes of single fields to random and
 * damaged messages. The encoder writes from the end of its storage towards the front, so tests add
 * the last field first, while the decoder reads forward over a vector cut anywhere. A decoder that
 * fails once stays failed and yields zeros. Several calls consume their encoder or decoder, among
 * them marsh_to_iovec, unmarsh_to_iovec and unmarsh_done, so no free follows them, and the fixture
 * checks the buffers left over. The final test compares the decoder with a simple model that works
 * on flat bytes.
 */
#include "infr/marsh.h"

#include <gtest/gtest.h>

#include <random>

#include "infr/crc.h"
#include "infr/iovec_ops.h"
#include "infr/vmstring.h"
#include "linux/kal_byteorder.h"
#include "tests/infr/iovec_helpers.h"
#include "tests/support/test_support.h"

namespace {

using Marsh = LeakCheck;
using Unmarsh = LeakCheck;

// A decoder over the given bytes, cut into elements of the given lengths.
unmarsh* decoder(const std::string& bytes, const std::vector<size_t>& cut = {}) {
    // The decoder owns the vector made here and releases it at its own end. Bytes beyond the given
    // lengths form one last element.
    return unmarsh_of_iovec(make_cut(bytes, cut));
}

TEST_F(Marsh, FieldsArePrependedInWireOrder) {
    marsh* m = marsh_create();
    // The string is added first and so ends up last. Its own length goes in front of its
    // characters, as four bytes with the lowest first.
    marsh_string(m, "ab");
    marsh_uint32(m, 1);
    EXPECT_EQ(hex(marsh_bytes(m)), "01 00 00 00 02 00 00 00 61 62");
    marsh_free(m);

    m = marsh_create();
    sys_addr a;
    // Address and port are held in network order and copied as they are: 8454 is 0x2106 and
    // appears as 21 06, unlike the integer fields.
    a.inet = kal_htonl(0x0A000001);
    a.port = kal_htons(8454);
    marsh_sys_addr(m, &a);
    EXPECT_EQ(hex(marsh_bytes(m)), "0A 00 00 01 21 06");
    marsh_free(m);
}

TEST_F(Marsh, PrimitiveWireForms) {
    struct {
        const char* name;
        // The lambdas capture nothing, so they convert to plain function pointers.
        void (*enc)(marsh*);
        // Integers go out lowest byte first. The hack form drops what is above 16 bits, so 0x10203
        // leaves 03 02. One second is 1000000 units, which is 0x0F4240.
        const char* bytes;
    } cases[] = {
        {"uint8", [](marsh* m) { marsh_uint8(m, 0xAB); }, "AB"},
        {"uint16", [](marsh* m) { marsh_uint16(m, 0x1234); }, "34 12"},
        {"uint32", [](marsh* m) { marsh_uint32(m, 0x12345678); }, "78 56 34 12"},
        {"uint64", [](marsh* m) { marsh_uint64(m, 0x0102030405060708ull); }, "08 07 06 05 04 03 02 01"},
        {"bool", [](marsh* m) { marsh_bool(m, TRUE); }, "01"},
        {"enum", [](marsh* m) { marsh_enum(m, 4, 5); }, "04"},
        {"uint16_hack", [](marsh* m) { marsh_uint16_hack(m, 0x10203); }, "03 02"},
        {"rank", [](marsh* m) { marsh_rank(m, 7); }, "07 00 00 00"},
        {"seqno", [](marsh* m) { marsh_seqno(m, 0x100); }, "00 01 00 00 00 00 00 00"},
        {"time", [](marsh* m) { marsh_time(m, time_of_secs(1)); }, "40 42 0F 00 00 00 00 00"},
        {"net_port", [](marsh* m) { marsh_net_port(m, kal_htons(0x2106)); }, "21 06"},
        {"empty string", [](marsh* m) { marsh_string(m, ""); }, "00 00 00 00"},
        {"version", [](marsh* m) {
             version_id v = version_id_create();
             // Encoded like a string: the length 0B, which is 11, then the characters without a
             // terminator.
             marsh_version_id(m, &v);
         }, "0B 00 00 00 36 2E 30 2E 32 35 2E 30 30 31 35"},
        {"protocol", [](marsh* m) { marsh_version_protocol_id(m, version_protocol_id_create()); }, "00 00 00 00"},
    };
    for (auto& c : cases) {
        marsh* m = marsh_create();
        c.enc(m);
        EXPECT_EQ(hex(marsh_bytes(m)), c.bytes) << c.name;
        marsh_free(m);
    }
}

TEST_F(Marsh, FrontStorageGrowsByDoubling) {
    struct {
        uint32_t first, second;
        // Expected storage size and the offset of the first used byte. For 200 bytes 128 doubles
        // to 256 and the data starts at 256 - 200 = 56; for 300 it doubles twice and starts at 512
        // - 300 = 212.
        uint32_t len, ofs;
    } cases[] = {
        {200, 0, 256, 56},
        {300, 0, 512, 212},
        {128, 0, 128, 0},
        {100, 100, 256, 56},  // keeps what was written at the end
    };
    std::string bytes(300, 'x');
    for (auto& c : cases) {
        marsh* m = marsh_create();
        EXPECT_EQ(m->len, 128u);
        // An empty encoder has its offset at the end of the storage, since it fills towards the
        // front.
        EXPECT_EQ(m->ofs, 128u);
        marsh_buf(m, bytes.data(), c.first);
        // In the last case 28 bytes are free when 100 more arrive, so the storage grows to 256 and
        // the bytes already written move to its end.
        marsh_buf(m, bytes.data(), c.second);
        EXPECT_EQ(m->len, c.len);
        EXPECT_EQ(m->ofs, c.ofs);
        // The length counts written bytes, not the storage.
        EXPECT_EQ(marsh_length(m), c.first + c.second);
        marsh_free(m);
    }
}

TEST_F(Marsh, PayloadVectorIsNeverCopied) {
    iovec* payload = make_vec({"page", "data"});
    // Address and buffer are noted so that the final vector can be shown to use the very same
    // memory.
    uint8_t* first = payload->body[0].buf;
    refbuf* rb = payload->body[1].rbuf;
    marsh* m = marsh_of_iovec(payload);
    marsh_uint32(m, 9);
    EXPECT_EQ(marsh_length(m), 12u);
    uint8_t* front;
    uint32_t nfront;
    iovec* tail;
    marsh_get(m, &front, &nfront, &tail);
    EXPECT_EQ(nfront, 4u);
    // The tail is the caller's vector itself and still belongs to the encoder.
    EXPECT_EQ(tail, payload);
    uint8_t* storage = m->buf;
    // This consumes the encoder. The vector has one element for the front bytes, followed by the
    // payload's two.
    iovec* v = marsh_to_iovec(m);
    ASSERT_EQ(v->len, 3u);
    EXPECT_EQ(v->body[0].rbuf->buf, storage);  // the front storage is handed over
    EXPECT_EQ(v->body[0].rbuf->len, 128u);
    EXPECT_FALSE(v->body[0].rbuf->writable);
    EXPECT_EQ(v->body[1].buf, first);
    EXPECT_EQ(v->body[2].rbuf, rb);
    // The payload's elements were moved, so their references are unchanged.
    EXPECT_EQ(rb->count, 1);
    EXPECT_EQ(hex(vec_str(v)), "09 00 00 00 70 61 67 65 64 61 74 61");
    iovec_free(v);
}

TEST_F(Marsh, EmptyEncoderGivesOneEmptyElement) {
    iovec* v = marsh_to_iovec(marsh_create());
    // The front element is there even when no bytes were written, so readers have to cope with a
    // leading element of length 0.
    EXPECT_EQ(v->len, 1u);
    EXPECT_EQ(iovec_len(v), 0u);
    EXPECT_TRUE(unmarsh_done(unmarsh_of_iovec(v)));
}

TEST_F(Marsh, CopiesReuseAndFlatForms) {
    marsh* m = marsh_of_iovec(make_vec({"tail"}));
    marsh_uint16(m, 0x0102);
    iovec* c = marsh_to_iovec_copy(m);
    EXPECT_EQ(vec_str(c), "\x02\x01tail");
    iovec_free(c);

    // The flat form has its own front bytes, and its len counts those without the tail: 2 of 6
    // bytes here. The encoder stays usable.
    marsh_buf_t* flat = marsh_to_buf(m);
    EXPECT_EQ(flat->len, 2u);
    EXPECT_EQ(marsh_buf_length(flat), 6u);
    marsh_buf_check(flat);
    // The new encoder does not take over the flat form, which is freed separately below. It starts
    // with the usual 128 bytes of storage.
    marsh* back = marsh_of_buf(flat);
    EXPECT_EQ(back->len, 128u);
    EXPECT_TRUE(marsh_eq(back, m));
    EXPECT_EQ(marsh_bytes(back), marsh_bytes(m));
    marsh_free(back);
    marsh_buf_free(flat);

    marsh* other = marsh_of_iovec(make_vec({"different"}));
    marsh_uint16(other, 0x0102);
    EXPECT_TRUE(marsh_eq(m, other));  // tails are not compared
    // One more front byte makes the encoders differ, since front bytes are compared.
    marsh_uint8(other, 0);
    EXPECT_FALSE(marsh_eq(m, other));
    marsh_free(other);

    // This decoder works on a copy, so m can go on being used.
    unmarsh* u = marsh_to_unmarsh_copy(m);
    uint16_t x;
    unmarsh_uint16(u, &x);
    EXPECT_EQ(x, 0x0102);
    unmarsh_free(u);

    // The encoder survives this call: its bytes move to the vector and it is empty again, with the
    // offset back at 128.
    iovec* first = marsh_to_iovec_reuse_hack(m);
    EXPECT_EQ(vec_str(first), "\x02\x01tail");
    EXPECT_EQ(marsh_length(m), 0u);
    EXPECT_EQ(m->ofs, 128u);
    marsh_uint8(m, 5);
    iovec* second = marsh_to_iovec(m);
    // The second message holds only what was written after the reuse, and the first one is still
    // intact.
    EXPECT_EQ(vec_str(second), "\x05");
    iovec_free(first);
    iovec_free(second);
}

// Encodes one message of every field, then decodes it from vectors cut in
// several ways (including one element per byte): every field comes back.
TEST_F(Unmarsh, EveryFieldRoundTripsAcrossElementBoundaries) {
    md5_t d;
    // The digest becomes 00, 11, 22 up to FF, so bytes out of place would show.
    for (int i = 0; i < 16; i++) d.buf[i] = (uint8_t)(i * 17);
    sys_addr addr = {kal_htonl(0xC0A80001), kal_htons(8455)};
    version_id ver = version_id_create();
    // The payload goes behind the fields and must be what is left when they have been read.
    marsh* m = marsh_of_iovec(make_vec({"PAY", "", "LOAD"}));
    // Prepended last field first.
    marsh_version_protocol_id(m, 0);
    marsh_version_id(m, &ver);
    marsh_string(m, "hello");
    marsh_sys_addr(m, &addr);
    marsh_net_port(m, kal_htons(1));
    marsh_inet(m, kal_htonl(0x7F000001));
    marsh_md5(m, &d);
    marsh_time(m, 123456789);
    marsh_ltime(m, 77);
    marsh_seqno(m, 0xFFFFFFFFFFFFFFFFull);
    marsh_incarn(m, 4);
    marsh_mux(m, 3);
    marsh_len(m, 2);
    marsh_rank(m, 1);
    marsh_enum(m, 2, 3);
    marsh_bool(m, FALSE);
    marsh_bool(m, TRUE);
    marsh_uint64(m, 0x8877665544332211ull);
    marsh_uint32(m, 0xDEADBEEF);
    marsh_uint16(m, 0xBEEF);
    marsh_uint8(m, 0x42);
    std::string bytes = marsh_bytes(m);
    marsh_free(m);

    // The cuts are one single element, one element per byte, and a mix with empty ones; in the
    // second each field longer than a byte crosses borders.
    std::vector<std::vector<size_t>> cuts = {{}, std::vector<size_t>(bytes.size(), 1), {3, 0, 7, 1, 0, 13, 2}};
    for (auto& cut : cuts) {
        unmarsh* u = decoder(bytes, cut);
        uint8_t u8;
        uint16_t u16, port;
        uint32_t u32, e, rank, len, mux, incarn, inet;
        uint64_t u64, seqno, ltime;
        etime t;
        bool_t b1, b0;
        md5_t dd;
        sys_addr aa;
        char* s;
        version_id vv;
        version_protocol_id pv;
        unmarsh_uint8(u, &u8);
        unmarsh_uint16(u, &u16);
        unmarsh_uint32(u, &u32);
        unmarsh_uint64(u, &u64);
        unmarsh_bool(u, &b1);
        // This form returns the value instead of storing it; the same rules apply to both.
        b0 = unmarsh_bool_val(u);
        unmarsh_enum(u, &e, 3);
        unmarsh_rank(u, &rank);
        unmarsh_len(u, &len);
        unmarsh_mux(u, &mux);
        unmarsh_incarn(u, &incarn);
        unmarsh_seqno(u, &seqno);
        unmarsh_ltime(u, &ltime);
        unmarsh_time(u, &t);
        unmarsh_md5(u, &dd);
        unmarsh_inet(u, &inet);
        unmarsh_net_port(u, &port);
        unmarsh_sys_addr(u, &aa);
        unmarsh_string(u, &s);
        unmarsh_version_id(u, &vv);
        // The reads run in the reverse of the encoding order, because the field encoded last
        // stands first.
        unmarsh_version_protocol_id(u, &pv);
        // One check after the last read is enough, as a failure at any earlier field would have
        // stuck.
        EXPECT_FALSE(unmarsh_failed(u));
        EXPECT_EQ(u8, 0x42);
        EXPECT_EQ(u16, 0xBEEF);
        EXPECT_EQ(u32, 0xDEADBEEF);
        EXPECT_EQ(u64, 0x8877665544332211ull);
        EXPECT_EQ(b1, TRUE);
        EXPECT_EQ(b0, FALSE);
        EXPECT_EQ(e, 2u);
        // The four fields were encoded as 1, 2, 3 and 4.
        EXPECT_EQ(rank + len + mux + incarn, 10u);
        EXPECT_EQ(seqno, 0xFFFFFFFFFFFFFFFFull);
        EXPECT_EQ(ltime, 77u);
        EXPECT_EQ(t, 123456789u);
        EXPECT_TRUE(md5_eq(&dd, &d));
        EXPECT_EQ(inet, kal_htonl(0x7F000001));
        EXPECT_EQ(port, kal_htons(1));
        EXPECT_EQ(aa.inet, addr.inet);
        EXPECT_EQ(aa.port, addr.port);
        EXPECT_STREQ(s, "hello");
        EXPECT_TRUE(version_id_is_current(&vv));
        EXPECT_TRUE(version_protocol_id_is_current(pv));
        // The decoded string is an allocation of its own that belongs to the caller.
        string_free(s);
        EXPECT_EQ(unmarsh_length(u), 7u);
        // The rest becomes a vector and the decoder is consumed, so there is no unmarsh_free in
        // this loop.
        iovec* rest = unmarsh_to_iovec(u);
        EXPECT_EQ(vec_str(rest), "PAYLOAD");
        iovec_free(rest);
    }
}

// A failed read yields zero, marks the decoder failed for good, and every
// later read yields zero too although bytes remain.
struct FailCase {
    const char* name;
    std::string bytes;
    // Reads the one field under test and checks that it came back as zero or empty.
    void (*read)(unmarsh*);
    const char* log;  // expected error line, or nullptr
};

TEST_F(Unmarsh, FailedReadsYieldZeroAndStayFailed) {
    const FailCase cases[] = {
        {"short uint32", std::string("\x01\x02\x03", 3),
         [](unmarsh* u) {
             // Starting from a value other than zero shows that the failed read stored a zero.
             uint32_t v = 1;
             unmarsh_uint32(u, &v);
             EXPECT_EQ(v, 0u);
         },
         nullptr},
        {"bool 2", std::string("\x02\x01\x01\x01", 4),
         [](unmarsh* u) { EXPECT_EQ(unmarsh_bool_val(u), FALSE); }, "MARSH:unmarshalled value 2 is not boolean\n"},
        {"enum at its bound", std::string("\x05\x01\x01\x01", 4),
         [](unmarsh* u) {
             // The bound is exclusive: for a maximum of 5 the values 0 to 4 are valid.
             uint32_t v = 9;
             unmarsh_enum(u, &v, 5);
             EXPECT_EQ(v, 0u);
         },
         "unmarshalled enumerated value 5 >= max=5\n"},
        {"string longer than the rest", std::string("\x05\x00\x00\x00" "abc", 7),
         [](unmarsh* u) {
             // A failed read still stores an allocated empty string, so the caller frees it the
             // same way as after success.
             char* s;
             unmarsh_string(u, &s);
             EXPECT_STREQ(s, "");
             string_free(s);
         },
         nullptr},
        {"string length 0xFFFFFFFF", std::string("\xFF\xFF\xFF\xFF" "abcd", 8),
         [](unmarsh* u) {
             // Position 4 plus 0xFFFFFFFF wraps to 3 in 32 bits and would seem to fit; the length
             // has to be held against the bytes that remain.
             char* s;
             unmarsh_string(u, &s);
             EXPECT_STREQ(s, "");
             string_free(s);
         },
         nullptr},
        {"version text of 15", std::string("\x0F\x00\x00\x00" "123456789012345" "\x01\x01\x01\x01", 23),
         [](unmarsh* u) {
             version_id v;
             // The fill shows that the failed read clears the whole record. Fifteen characters are
             // present, so the text fails for its size and not for missing bytes.
             memset(&v, 0x55, sizeof(v));
             unmarsh_version_id(u, &v);
             EXPECT_TRUE(record_is_zero(&v));
         },
         nullptr},
        {"address with a short port", std::string("\x0A\x00\x00\x01\x21", 5),
         [](unmarsh* u) {
             // The four address bytes are there but the port has one of its two.
             sys_addr a = {1, 1};
             unmarsh_sys_addr(u, &a);
             EXPECT_EQ(a.inet, 0u);  // not half an address
             EXPECT_EQ(a.port, 0u);
         },
         nullptr},
        {"raw bytes past the end", std::string("\x01\x02", 2),
         [](unmarsh* u) {
             uint8_t b[3] = {9, 9, 9};
             unmarsh_buf(u, b, 3);
             EXPECT_EQ(b[0] | b[1] | b[2], 0);
         },
         nullptr},
    };
    for (const FailCase& c : cases) {
        SCOPED_TRACE(c.name);
        klog_clear_all();
        // The cut after bytes 1 and 3 puts element borders inside the four-byte fields.
        unmarsh* u = decoder(c.bytes, {1, 2});
        EXPECT_FALSE(unmarsh_failed(u));
        c.read(u);
        EXPECT_TRUE(unmarsh_failed(u));
        // The position is noted after the failure and must stay put during the later reads.
        uint32_t pos = u->ofs;
        // Every later read is zero and leaves the vector alone.
        uint8_t b = 7;
        unmarsh_uint8(u, &b);
        EXPECT_EQ(b, 0);
        EXPECT_EQ(unmarsh_bool_val(u), FALSE);
        EXPECT_EQ(unmarsh_enum_ret(u, 1), 0u);
        EXPECT_EQ(u->ofs, pos);
        if (c.log) {
            EXPECT_EQ(klog_count(c.log), 1);
        } else {
            EXPECT_EQ(klog_text(), "");
        }
        EXPECT_EQ(klog_count("unmarshalled"), c.log ? 1 : 0);  // later reads print nothing
        // The answer is no for a failed decoder, and the call also releases it, so each round ends
        // without a free.
        EXPECT_FALSE(unmarsh_done(u));
    }
}

TEST_F(Unmarsh, DoneNeedsEveryByteRead) {
    unmarsh* u = decoder(std::string("\x01\x00\x00\x00\x07", 5));
    uint32_t v;
    unmarsh_uint32(u, &v);
    EXPECT_EQ(v, 1u);
    EXPECT_EQ(unmarsh_length(u), 1u);
    // The call releases the decoder whatever it answers, which is why u can be given a new one
    // next.
    EXPECT_FALSE(unmarsh_done(u));  // one byte left over

    u = decoder(std::string("\x0E\x00\x00\x00" "12345678901234", 18));
    version_id ver;
    unmarsh_version_id(u, &ver);
    EXPECT_STREQ(ver.buf, "12345678901234");  // 14 characters fit
    // The text was read correctly but is not the current version; the two questions are separate.
    EXPECT_FALSE(version_id_is_current(&ver));
    EXPECT_TRUE(unmarsh_done(u));

    u = decoder(std::string("\x00\x00\x00\x00", 4));
    char* s;
    unmarsh_string(u, &s);
    // A length of zero is a valid string, not a failure.
    EXPECT_STREQ(s, "");
    string_free(s);
    EXPECT_TRUE(unmarsh_done(u));
}

TEST_F(Unmarsh, ChecksumOfTheRestLeavesThePositionAlone) {
    marsh* m = marsh_of_iovec(make_vec({"0123456789", "", "abcdef"}));
    marsh_uint32(m, 0xCAFE);
    marsh_uint16(m, 3);
    std::string bytes = marsh_bytes(m);
    marsh_free(m);
    // The first element holds one byte, so the two-byte field read first crosses into the second.
    unmarsh* u = decoder(bytes, {1, 4, 0, 5, 3});
    uint16_t a;
    unmarsh_uint16(u, &a);
    uint32_t crc = 0;
    unmarsh_checksum_calc(u, &crc);
    // The checksum covers what follows the position, here from byte 2 on.
    EXPECT_EQ(crc, checksum_update_bytewise(0, bytes.data() + 2, bytes.size() - 2));
    md5_t rest, want;
    unmarsh_md5_calc(u, &rest);
    md5(bytes.data() + 2, (uint32_t)bytes.size() - 2, &want);
    EXPECT_TRUE(md5_eq(&rest, &want));
    uint32_t b;
    // Reading goes on with the field right after the first one, which shows that neither digest
    // moved the position.
    unmarsh_uint32(u, &b);
    char tail[16];
    unmarsh_buf(u, tail, 16);
    EXPECT_EQ(a, 3);
    EXPECT_EQ(b, 0xCAFEu);
    // The array has no terminator, so the length is given.
    EXPECT_EQ(std::string(tail, 16), "0123456789abcdef");
    EXPECT_TRUE(unmarsh_done(u));
}

TEST_F(Marsh, DigestsOverTheWholeMessage) {
    marsh* m = marsh_of_iovec(make_vec({"xyz"}));
    marsh_string(m, "abc");
    std::string bytes = marsh_bytes(m);
    // The checksum, like the hash below, continues from the value passed in.
    uint32_t crc = 5;
    marsh_checksum_calc(m, &crc);
    EXPECT_EQ(crc, checksum_update_bytewise(5, bytes.data(), bytes.size()));
    uint32_t h = 0xFEEDFACE, g = 0xFEEDFACE;
    marsh_hash_calc(m, &h);
    hash_buf(&g, bytes.data(), (uint32_t)bytes.size());
    EXPECT_EQ(h, g);
    // The digest covers what has been encoded so far and is put in front as 16 bytes, so it has to
    // be added after the fields it protects.
    marsh_md5_sum(m);
    unmarsh* u = marsh_to_unmarsh(m);
    EXPECT_EQ(unmarsh_length(u), 16 + bytes.size());
    // This reads the 16 digest bytes and compares them with a digest of the rest, so the position
    // then stands at the string.
    EXPECT_TRUE(unmarsh_md5_sum(u));
    char* s;
    unmarsh_string(u, &s);
    EXPECT_STREQ(s, "abc");
    string_free(s);
    unmarsh_free(u);

    // A changed byte behind the digest is found.
    m = marsh_of_iovec(make_vec({"xyz"}));
    marsh_md5_sum(m);
    iovec* v = marsh_to_iovec(m);
    std::string t = vec_str(v);
    iovec_free(v);
    // Flipping one bit changes the last payload byte, while the digest in front stays as it was.
    t.back() ^= 1;
    // The digest gets an element of its own and the payload follows in the next.
    u = decoder(t, {16});
    EXPECT_FALSE(unmarsh_md5_sum(u));
    unmarsh_free(u);
}

TEST_F(Unmarsh, FlatRecordsAndBufForms) {
    unmarsh u;
    unmarsh_of_iovec_flat(&u, make_vec({"\x01\x02", "\x03"}));
    // The record lies on the stack, and this flag tells unmarsh_free to release the vector but not
    // the record.
    EXPECT_FALSE(u.free);
    uint8_t x;
    unmarsh_uint8(&u, &x);
    // The copy starts at the current position and leaves the decoder usable.
    iovec* copy = unmarsh_to_iovec_copy(&u);
    EXPECT_EQ(vec_str(copy), "\x02\x03");
    iovec_free(copy);
    marsh_buf_t* b = unmarsh_to_buf(&u);
    // The remaining bytes are all held in the tail of the flat form; it has no front bytes.
    EXPECT_EQ(b->len, 0u);
    unmarsh* again = unmarsh_of_buf(b);
    uint16_t y;
    unmarsh_uint16(again, &y);
    // Bytes 02 03 with the lowest first are 0x0302.
    EXPECT_EQ(y, 0x0302);
    EXPECT_TRUE(unmarsh_done(again));
    // The second decoder did not take over the flat form, so it is freed here on its own.
    marsh_buf_free(b);
    unmarsh_free(&u);

    marsh* m = marsh_create();
    marsh_uint8(m, 1);
    marsh_buf_t* front = marsh_to_buf(m);
    marsh_free(m);
    // A flat form made by an encoder has front bytes, one here, and a decoder accepts just the
    // kind without them.
    EXPECT_DEATH(unmarsh_of_buf(front), "Assertion failed 'buf->len'");
    marsh_buf_free(front);
}

TEST_F(Marsh, VersionIdentifiers) {
    version_id v = version_id_create();
    EXPECT_STREQ(v.buf, "6.0.25.0015");
    // After the 11 characters, bytes 11 to 15 have to be zero.
    EXPECT_TRUE(record_is_zero_help(v.buf + 11, 5));
    EXPECT_TRUE(version_id_is_current(&v));
    char* t = version_id_to_string_alloc(&v);
    EXPECT_STREQ(t, "6.0.25.0015");
    string_free(t);
    version_id w = v;
    // One changed character is enough to make two versions unequal.
    w.buf[0] = '7';
    EXPECT_FALSE(version_id_eq(&v, &w));
    EXPECT_TRUE(version_protocol_id_eq(3, 3));
    EXPECT_FALSE(version_protocol_id_is_current(1));
    t = version_protocol_id_to_string_alloc(0);
    EXPECT_STREQ(t, "{version=0}");
    string_free(t);
}

TEST(MarshDeath, OwnValuesAreChecked) {
    marsh* m = marsh_create();
    // Values given by the program itself are asserted, whereas the same values read from a message
    // merely mark the decoder failed.
    EXPECT_DEATH(marsh_bool(m, 2), "Assertion failed");
    EXPECT_DEATH(marsh_enum(m, 5, 5), "Assertion failed 'v < max'");
    // An enumerated value travels in one byte, which limits the bound.
    EXPECT_DEATH(marsh_enum(m, 0, 256), "Assertion failed 'max <= 255'");
    marsh_free(m);
    unmarsh* u = decoder("x");
    EXPECT_DEATH(unmarsh_enum_ret(u, 300), "Assertion failed 'max <= 255'");
    u->ofs = 2;  // a read position beyond the vector
    EXPECT_DEATH(unmarsh_length(u), "Assertion failed 'm->ofs <= iovec_len\\(m->iov\\)'");
    // The position is put back so that the decoder is in a valid state when it is freed.
    u->ofs = 0;
    unmarsh_free(u);
}

TEST_F(Marsh, RandomBytesFillTheirField) {
    marsh* m = marsh_create();
    marsh_buf_random(m, 64);
    std::string b = marsh_bytes(m);
    EXPECT_EQ(b.size(), 64u);
    // For 64 random bytes to be all zero is too unlikely to matter, so this cannot fail by chance
    // in practice.
    EXPECT_NE(b, std::string(64, '\0'));
    marsh_free(m);
}

// ---- peer bytes ----

// What a decoder must answer, worked out on the flat bytes.
struct Model {
    std::string bytes;
    size_t pos = 0;
    bool failed = false;
    int logs = 0;  // error lines for out-of-range values

    // The position never passes the end, so the subtraction cannot wrap.
    size_t left() const { return bytes.size() - pos; }
    std::string rest() const { return bytes.substr(pos); }
    // n bytes at the position; n zeros once the decoder has failed.
    std::string take(size_t n) {
        // The wanted length is compared with what is left instead of being added to the position.
        // On failure the position stays, as it must in the decoder.
        if (failed || n > left()) {
            failed = true;
            return std::string(n, '\0');
        }
        pos += n;
        return bytes.substr(pos - n, n);
    }
    uint64_t le(size_t n) {
        std::string b = take(n);
        uint64_t v = 0;
        // The cast to an unsigned byte keeps values from 0x80 up from spreading sign bits. Bytes
        // 34 12 give 0x1234.
        for (size_t i = 0; i < n; i++) v |= (uint64_t)(uint8_t)b[i] << (8 * i);
        return v;
    }
    // A value byte checked against its bound (2 for a boolean).
    uint32_t ranged(uint32_t max) {
        uint32_t v = (uint32_t)le(1);
        // A missing byte fails without a log line; a byte out of range is consumed, fails and
        // logs. For a maximum of 3 the value 3 is already too large.
        if (!failed && v >= max) {
            failed = true;
            logs++;
            return 0;
        }
        return v;
    }
    std::string string() {
        uint64_t n = le(4);
        if (failed) return "";
        // If the characters are too few, the position stays behind the four length bytes, which
        // have been read.
        if (n > left()) {
            failed = true;
            return "";
        }
        return take(n);
    }
};

using Rng = std::mt19937;

std::string random_string(Rng& rng, size_t n) {
    std::string s(n, '\0');
    // About a third of the bytes are zero, so strings with an embedded NUL turn up often.
    for (char& c : s) c = (char)(rng() % 3 == 0 ? 0 : rng());
    return s;
}

// A field kind: an encoder of a (sometimes bad) field and a read checked
// against the model. Kinds without an encoder read nothing.
struct FieldOp {
    const char* name;
    // Adds the field in front of what is already encoded.
    void (*enc)(marsh*, Rng&);
    // Reads through the decoder, takes the same from the model and compares; the generator is for
    // reads that choose their own size or bound.
    void (*dec)(unmarsh*, Model&, Rng&);
};

// Serves the plain integer kinds: the field's type gives the width, and the decoding call is a
// template argument.
template <typename T, void (*Dec)(unmarsh*, T*)>
void dec_int(unmarsh* u, Model& m, Rng&) {
    // The fill pattern would show if a failed read left the variable untouched, as the model then
    // expects zero.
    T v = (T)0x5A5A5A5A5A5A5A5Aull;
    Dec(u, &v);
    EXPECT_EQ((uint64_t)v, m.le(sizeof(T)));
}

template <size_t N>
void enc_random(marsh* m, Rng& rng) {
    std::string b = random_string(rng, N);
    marsh_buf(m, b.data(), N);
}

// Stands in the table for the checks that look at the decoder without reading a field.
void enc_none(marsh*, Rng&) {}

// A byte that is mostly in range, sometimes anything.
void enc_small(marsh* m, Rng& rng) { marsh_uint8(m, (uint8_t)(rng() % 4 == 0 ? rng() : rng() % 3)); }

// Characters, then a length that is sometimes wrong.
void enc_chars(marsh* m, Rng& rng, size_t max) {
    size_t n = rng() % (max + 1);
    std::string s = random_string(rng, n);
    // The characters go in first because the encoder prepends; the length then lands before them.
    marsh_buf(m, s.data(), (uint32_t)n);
    const uint32_t lens[] = {(uint32_t)n, (uint32_t)n + 1, (uint32_t)n + 100, 0xFFFFFFFFu, (uint32_t)rng()};
    // Three times in four the length is right. Otherwise one of the five is drawn, the right one
    // among them, the others usually reaching past the characters.
    marsh_uint32(m, rng() % 4 ? (uint32_t)n : lens[rng() % 5]);
}

// The test picks kinds by their index in this table and uses the same index to encode and to read.
const FieldOp field_ops[] = {
    {"uint8", enc_random<1>, dec_int<uint8_t, unmarsh_uint8>},
    {"uint16", enc_random<2>, dec_int<uint16_t, unmarsh_uint16>},
    {"uint32", enc_random<4>, dec_int<uint32_t, unmarsh_uint32>},
    {"uint64", enc_random<8>, dec_int<uint64_t, unmarsh_uint64>},
    {"rank", enc_random<4>, dec_int<uint32_t, unmarsh_rank>},
    {"len", enc_random<4>, dec_int<uint32_t, unmarsh_len>},
    {"mux", enc_random<4>, dec_int<uint32_t, unmarsh_mux>},
    {"incarn", enc_random<4>, dec_int<uint32_t, unmarsh_incarn>},
    {"seqno", enc_random<8>, dec_int<uint64_t, unmarsh_seqno>},
    {"ltime", enc_random<8>, dec_int<uint64_t, unmarsh_ltime>},
    {"time", enc_random<8>, dec_int<etime, unmarsh_time>},
    {"protocol", enc_random<4>, dec_int<version_protocol_id, unmarsh_version_protocol_id>},
    {"inet", enc_random<4>,
     [](unmarsh* u, Model& m, Rng&) {
         uint32_t v = 0x5A5A5A5A;
         unmarsh_inet(u, &v);
         // The bytes in memory are compared, as network-order values are stored without
         // conversion.
         EXPECT_EQ(std::string((char*)&v, 4), m.take(4));
     }},
    {"port", enc_random<2>,
     [](unmarsh* u, Model& m, Rng&) {
         uint16_t v = 0x5A5A;
         unmarsh_net_port(u, &v);
         EXPECT_EQ(std::string((char*)&v, 2), m.take(2));
     }},
    {"sys_addr", enc_random<6>,
     [](unmarsh* u, Model& m, Rng&) {
         sys_addr a = {0x5A5A5A5A, 0x5A5A};
         unmarsh_sys_addr(u, &a);
         // Address then port; a failure in either leaves the whole address zero.
         std::string want = m.take(4);
         // If the port is missing, the address bytes stay consumed in model and decoder alike,
         // although the result is zero.
         want += m.take(2);
         if (m.failed) want.assign(6, '\0');
         EXPECT_EQ(std::string((char*)&a.inet, 4) + std::string((char*)&a.port, 2), want);
     }},
    {"md5", enc_random<16>,
     [](unmarsh* u, Model& m, Rng&) {
         md5_t d;
         memset(&d, 0x5A, sizeof(d));
         unmarsh_md5(u, &d);
         EXPECT_EQ(std::string((char*)d.buf, 16), m.take(16));
     }},
    {"buf", [](marsh* m, Rng& rng) { enc_chars(m, rng, 12); },
     [](unmarsh* u, Model& m, Rng& rng) {
         // The size is independent of what was encoded, so this read may take part of the field or
         // run into the next one.
         size_t n = rng() % 13;
         std::string b(n, 'Z');
         unmarsh_buf(u, b.data(), (uint32_t)n);
         EXPECT_EQ(b, m.take(n));
     }},
    {"bool", enc_small,
     [](unmarsh* u, Model& m, Rng&) {
         // Neither TRUE nor FALSE, so a value left unwritten is noticed.
         bool_t b = 7;
         unmarsh_bool(u, &b);
         EXPECT_EQ((uint32_t)b, m.ranged(2));
     }},
    {"bool_val", enc_small, [](unmarsh* u, Model& m, Rng&) { EXPECT_EQ((uint32_t)unmarsh_bool_val(u), m.ranged(2)); }},
    {"enum", enc_small,
     [](unmarsh* u, Model& m, Rng& rng) {
         // A quarter of the bounds come from 0 to 255. A bound of 0 makes each value invalid.
         uint32_t max = rng() % 4 == 0 ? rng() % 256 : 1 + rng() % 3;
         uint32_t v = 77;
         unmarsh_enum(u, &v, max);
         EXPECT_EQ(v, m.ranged(max));
     }},
    {"enum_ret", enc_small,
     [](unmarsh* u, Model& m, Rng& rng) {
         uint32_t max = rng() % 4 == 0 ? rng() % 256 : 1 + rng() % 3;
         EXPECT_EQ(unmarsh_enum_ret(u, max), m.ranged(max));
     }},
    {"string", [](marsh* m, Rng& rng) { enc_chars(m, rng, 12); },
     [](unmarsh* u, Model& m, Rng&) {
         char* s = nullptr;
         unmarsh_string(u, &s);
         // Checked first, because the comparison and the free that follow use the pointer.
         ASSERT_NE(s, nullptr);
         EXPECT_STREQ(s, m.string().c_str());  // a peer's text may hold a NUL
         string_free(s);
     }},
    {"version", [](marsh* m, Rng& rng) { enc_chars(m, rng, 16); },
     [](unmarsh* u, Model& m, Rng&) {
         version_id v;
         memset(&v, 0x5A, sizeof(v));
         unmarsh_version_id(u, &v);
         std::string want = m.string();
         // Text longer than 14 fails after its characters were consumed, so the model's position
         // has already moved behind them.
         if (!m.failed && want.size() > 14) m.failed = true;
         if (m.failed) want.clear();
         // Padding to the full field also checks the zero bytes after the text.
         want.resize(VERSION_ID_LEN, '\0');
         EXPECT_EQ(std::string(v.buf, VERSION_ID_LEN), want);
     }},
    {"md5_sum",
     [](marsh* m, Rng& rng) {
         // Three times in four a true digest of the fields behind it is added, otherwise 16 random
         // bytes.
         if (rng() % 4) {
             marsh_md5_sum(m);
         } else {
             enc_random<16>(m, rng);
         }
     },
     [](unmarsh* u, Model& m, Rng&) {
         bool_t got = unmarsh_md5_sum(u);
         std::string d = m.take(16);
         bool want = false;
         // A digest cut short answers false and fails the decoder. One that merely does not match
         // answers false but leaves the decoder good, so the model's flag stays as it is.
         if (!m.failed) {
             md5_t rest;
             md5(m.rest().data(), (uint32_t)m.left(), &rest);
             want = std::string((char*)rest.buf, 16) == d;
         }
         EXPECT_EQ(got, want);
     }},
    {"length", enc_none,
     [](unmarsh* u, Model& m, Rng&) {
         EXPECT_EQ(unmarsh_length(u), m.left());
         // The double negation turns the integer flag into a bool for the comparison.
         EXPECT_EQ(!!unmarsh_failed(u), m.failed);
     }},
    {"checksum", enc_none,
     [](unmarsh* u, Model& m, Rng& rng) {
         uint32_t seed = (uint32_t)rng(), crc = seed;
         unmarsh_checksum_calc(u, &crc);
         // These calculations still cover the bytes that remain after a failure.
         EXPECT_EQ(crc, checksum_update_bytewise(seed, m.rest().data(), m.left()));
     }},
    {"md5_calc", enc_none,
     [](unmarsh* u, Model& m, Rng&) {
         md5_t got, want;
         unmarsh_md5_calc(u, &got);
         md5(m.rest().data(), (uint32_t)m.left(), &want);
         EXPECT_TRUE(md5_eq(&got, &want));
     }},
    {"rest", enc_none,
     [](unmarsh* u, Model& m, Rng&) {
         iovec* r = unmarsh_to_iovec_copy(u);
         // A copy and a flat form of the rest are made without moving the position, so the same
         // decoder goes on to the next read.
         EXPECT_EQ(vec_str(r), m.rest());
         iovec_free(r);
         marsh_buf_t* b = unmarsh_to_buf(u);
         EXPECT_EQ(marsh_buf_length(b), m.left());
         marsh_buf_free(b);
     }},
};
// Counted from the table, so a new kind takes part without further changes.
constexpr int nfield_ops = sizeof(field_ops) / sizeof(field_ops[0]);

// Random and damaged messages in random element splits, read field by field:
// nothing stops, a failed read yields zero and every later one too, and the
// out-of-range values print one line each.
TEST_F(Unmarsh, PeerBytesNeverStopTheDecoder) {
    Rng rng(20250101);
    // The loop ends after the first round with a failure, which keeps the trace to one message.
    for (int iter = 0; iter < 3000 && !HasFailure(); iter++) {
        std::vector<int> fields(rng() % 10);
        for (int& f : fields) f = (int)(rng() % nfield_ops);
        std::string bytes;
        // A quarter of the messages are pure noise of up to 47 bytes and ignore the chosen fields.
        if (rng() % 4 == 0) {
            bytes = random_string(rng, rng() % 48);
        } else {
            marsh* m = marsh_create();
            // Encoding runs from the last field to the first, so that the message holds them in
            // the order of the list.
            for (size_t i = fields.size(); i-- > 0;) field_ops[fields[i]].enc(m, rng);
            bytes = marsh_bytes(m);
            marsh_free(m);
            // The cut may take nothing or leave an empty message.
            if (rng() % 3 == 0) bytes.resize(rng() % (bytes.size() + 1));
            // The mask lies between 1 and 255, so the chosen byte does change. Emptiness is tested
            // after the cut, which may have removed everything.
            if (rng() % 3 == 0 && !bytes.empty()) bytes[rng() % bytes.size()] ^= (char)(1 + rng() % 255);
        }
        // Mostly the fields as encoded, sometimes others, sometimes past the end.
        std::vector<int> reads = fields;
        for (int& r : reads)
            if (rng() % 8 == 0) r = (int)(rng() % nfield_ops);
        // Up to two extra reads go past the fields, often past the end of the message.
        for (int i = (int)(rng() % 3); i > 0; i--) reads.push_back((int)(rng() % nfield_ops));

        SCOPED_TRACE(testing::Message() << "iter " << iter << " bytes " << hex(bytes));
        klog_clear_all();
        Model model{bytes};
        iovec* v = make_cut(bytes, random_lens(rng, bytes.size()));
        unmarsh flat;
        unmarsh* u = &flat;
        // Both forms of the decoder are used, the allocated one and the record on the stack.
        // Either takes over the vector.
        if (rng() % 4) {
            u = unmarsh_of_iovec(v);
        } else {
            unmarsh_of_iovec_flat(&flat, v);
        }
        for (int r : reads) {
            field_ops[r].dec(u, model, rng);
            // Failure flag and remaining length are compared after each read, so a mismatch is
            // reported at the field that caused it.
            ASSERT_EQ(!!unmarsh_failed(u), model.failed) << field_ops[r].name;
            ASSERT_EQ(unmarsh_length(u), model.left()) << field_ops[r].name;
        }
        // Only values out of range are logged, once for each decoder failure of that kind; short
        // messages add nothing.
        EXPECT_EQ(klog_count("unmarshalled"), model.logs);
        // Each branch ends the decoder in a different way and releases what it owns, so exactly
        // one of them may run.
        switch (rng() % 3) {
        case 0:
            EXPECT_EQ(!!unmarsh_done(u), !model.failed && model.left() == 0);
            break;
        case 1: {
            iovec* rest = unmarsh_to_iovec(u);
            EXPECT_EQ(vec_str(rest), model.rest());
            iovec_free(rest);
            break;
        }
        default:
            unmarsh_free(u);
        }
    }
}

}  // namespace
