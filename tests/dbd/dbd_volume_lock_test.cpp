/*
 * Checks the rule by which a client learns whether a granted volume lock makes it the owner, and
 * the byte form in which such a lock travels. The rule is run over a table of own and granted
 * locks, comparing both the returned flag and the status. The codec tests encode a lock, compare
 * bytes at fixed offsets, decode it again, and then damage single bytes to see the message
 * refused.
 */
#include "dbd/dbd_volume_lock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/dbd/dbd_test_util.h"

namespace {

// The digest is one byte repeated, so two owners can share a name and still differ, as me and
// me_other_digest do below.
dbd_signature_t owner(const char* name, uint8_t digest) {
    dbd_name_t n;
    dbd_name_set(&n, name, "test");
    md5_t d;
    memset(d.buf, digest, sizeof d.buf);
    return dbd_signature(&n, &d);
}

dbd_volume_lock_t lock(uint64_t ltime, dbd_volume_lock_mode mode, dbd_signature_t who = {}, uint64_t dlm_time = 0) {
    return dbd_volume_lock_t{ltime, mode, who, dlm_time};
}

} // namespace

TEST(DbdVolumeLock, OwnershipRule) {
    const dbd_volume_lock_mode X = DBD_VOLUME_LOCK_MODE_EXCLUSIVE, S = DBD_VOLUME_LOCK_MODE_SHARED,
                               D = DBD_VOLUME_LOCK_MODE_DLM;
    const dbd_signature_t me = owner("host", 1), me_other_digest = owner("host", 2), empty = {};
    struct Case {
        const char* what;
        dbd_volume_lock_t own, granted;
        dbd_volume_status status;
        bool owner;
    };
    // The cases fix the order of the checks. An own ltime of 5 against 7 is refused as too old
    // although the modes differ as well, so ltime comes before mode, and mode before owner. A
    // status of OK does not imply ownership: an exclusive lock nobody owns, or a granted dlm time
    // of 8 against an own 10, gives OK with false.
    const Case cases[] = {
        {"own ltime 0 is never too old", lock(0, S), lock(7, S), DBD_VOLUME_STATUS_OK, true},
        {"older own ltime, even with other modes", lock(5, X, me), lock(7, S), DBD_VOLUME_STATUS_CLIENT_INVALID_LTIME,
         false},
        {"equal ltime passes", lock(7, S), lock(7, S), DBD_VOLUME_STATUS_OK, true},
        {"modes differ", lock(9, X, me), lock(7, S), DBD_VOLUME_STATUS_CLIENT_WRONG_MODE, false},
        {"exclusive, same owner", lock(7, X, me), lock(7, X, me), DBD_VOLUME_STATUS_OK, true},
        {"exclusive, nobody owns it", lock(7, X, me), lock(7, X, empty), DBD_VOLUME_STATUS_OK, false},
        {"exclusive, same name other digest", lock(7, X, me), lock(7, X, me_other_digest),
         DBD_VOLUME_STATUS_CLIENT_NOT_OWNER, false},
        {"dlm, own time earlier", lock(7, D, me, 10), lock(7, D, me, 12), DBD_VOLUME_STATUS_DLM_BLOCKED, false},
        {"dlm, own time later", lock(7, D, me, 10), lock(7, D, me, 8), DBD_VOLUME_STATUS_OK, false},
        {"dlm, same time", lock(7, D, me, 10), lock(7, D, empty, 10), DBD_VOLUME_STATUS_OK, true},
        {"shared ignores owners and dlm times", lock(7, S, me, 1), lock(7, S, me_other_digest, 2),
         DBD_VOLUME_STATUS_OK, true},
    };
    for (const Case& c : cases) {
        dbd_volume_status st = {99};
        // The call takes the granted lock first, while the table lists the own lock first.
        bool is_owner = dbd_volume_lock_is_owner(c.granted, c.own, &st);
        EXPECT_EQ(is_owner, c.owner) << c.what;
        EXPECT_EQ(st, c.status) << c.what << ": " << dbd_volume_status_to_string(st);
    }
}

TEST(DbdVolumeLockDeath, InvalidModeOfTheModuleIsFatal) {
    dbd_volume_status st;
    // Mode 3 is the first value past dlm, which is 2. In a lock the module itself passes in it is
    // fatal, whereas in a received lock it only fails the message.
    EXPECT_DEATH(dbd_volume_lock_is_owner(lock(1, dbd_volume_lock_mode{3}), lock(1, DBD_VOLUME_LOCK_MODE_SHARED), &st),
                 "v.DBD_OPAQUE_FIELD < DBD_VOLUME_LOCK_MODE_MAX");
}

// The length is 8 bytes of ltime, 1 of mode, 16 of digest, 128 of name and 8 of dlm_time: 161.
TEST(DbdVolumeLock, WireFormIs161Bytes) {
    dbd_volume_lock_t l = lock(0x0102, DBD_VOLUME_LOCK_MODE_DLM, owner("host", 0xAB), 0x0304);
    std::string bytes = encode([&](marsh* m) { marsh_dbd_volume_lock(m, &l); });
    ASSERT_EQ(bytes.size(), (size_t)DBD_VOLUME_LOCK_MARSH_LEN);
    EXPECT_EQ(hex(bytes.substr(0, 9)), "02 01 00 00 00 00 00 00 02");
    EXPECT_EQ(bytes.substr(9, 16), std::string(16, '\xAB'));
    // The explicit length of 5 keeps the terminating zero in the comparison. The other 123 bytes
    // of the name field, 30 to 152, must be zero.
    EXPECT_EQ(bytes.substr(25, 5), std::string("host\0", 5));
    EXPECT_EQ(bytes.substr(30, 123), std::string(123, '\0'));
    EXPECT_EQ(hex(bytes.substr(153)), "04 03 00 00 00 00 00 00");
    EXPECT_EQ(take(dbd_volume_lock_to_string_alloc(&l)),
              "{ltime=258;mode=dlm;dlm_time=772;owner={'host', abababababababababababababababab}}");

    dbd_volume_lock_t out;
    unmarsh* u = decoder(bytes, 100);
    unmarsh_dbd_volume_lock(u, &out);
    EXPECT_TRUE(unmarsh_done(u));
    EXPECT_EQ(out.ltime, l.ltime);
    EXPECT_EQ(out.mode, l.mode);
    EXPECT_TRUE(dbd_signature_eq(&out.owner, &l.owner));
    EXPECT_EQ(out.dlm_time, l.dlm_time);
}

TEST(DbdVolumeLock, ReceivedLockWithBadModeOrNameFailsTheMessage) {
    dbd_volume_lock_t l = lock(5, DBD_VOLUME_LOCK_MODE_SHARED, owner("host", 1), 0);
    const std::string good = encode([&](marsh* m) { marsh_dbd_volume_lock(m, &l); });
    struct Case {
        const char* what;
        size_t at;
        char byte;
    };
    // Byte 8 is the mode. Byte 25 + 127 is the last of the name field, and 25 + 10 lies behind the
    // terminator of "host" at 25 + 4, so padding that is not zero is refused too.
    const Case cases[] = {{"mode 3", 8, 3}, {"byte 127 of the name", 25 + 127, 'x'}, {"stray name byte", 25 + 10, 'x'}};
    for (const Case& c : cases) {
        std::string bad = good;
        bad[c.at] = c.byte;
        dbd_volume_lock_t out;
        unmarsh* u = decoder(bad);
        unmarsh_dbd_volume_lock(u, &out);
        EXPECT_FALSE(unmarsh_done(u)) << c.what;
    }
    dbd_volume_lock_t out;
    // One byte short of the full 161.
    unmarsh* u = decoder(good.substr(0, 160));
    unmarsh_dbd_volume_lock(u, &out);
    EXPECT_FALSE(unmarsh_done(u));
}
