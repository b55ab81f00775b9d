/*
 * Calls the functions that talk to the driver and inspects the result at a fake one. Each call
 * fills a binary record, which the tests read back by byte offset, and returns either the driver's
 * own result or a code derived from the failed ioctl. Higher-level calls chain several commands:
 * starting a device adds and then enables it, stopping disables and then deletes it, and both undo
 * their first step when the second one fails. The fake can force results, refuse a call or be
 * absent.
 */
#include "tool/control.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "tests/tool/tool_fixture.h"

namespace {

using namespace tavotool;
using tooltest::Capture;
using tooltest::FakeScope;

TEST(ResultMessages, EveryCode) {
    // The last three rows are codes without an entry, one positive and two just next to known
    // ranges; they share one fallback text.
    const std::pair<int, const char*> table[] = {
        {0, "No Error"},
        {-1, "The TAVO Device Driver is not installed/running"},
        {-10, "The TAVO Device already exists"},
        {-11, "The TAVO Device does not exist"},
        {-12, "The TAVO Device registry is corrupt"},
        {-13, "The TAVO Device could not be started"},
        {-14, "The TAVO Device could not be stoped"},
        {-15, "Could not add TAVO Device configuration"},
        {-16, "Could not remove TAVO Device configuration"},
        {-17, "The TAVO Device is active"},
        {-18, "The TAVO Device is inactive"},
        {-19, "Cannot add more then 64 Devices"},
        {-9999, "Internal driver error occured"},
        {-20, "Unable to save the client name"},
        {-21, "Invalid IP Address"},
        {-22, "Unsuported IOCTL request"},
        {-23, "The TAVO Device is Busy. ( FS mounted? )"},
        {-24, "The TAVO Device is already configured with incompatible settings."},
        {-100, "iSCSI Target Support Reservation Failed."},
        {5, "Invalid errno"},
        {-2, "Invalid errno"},
        {-25, "Invalid errno"},
    };
    for (auto& [code, text] : table) EXPECT_STREQ(resultMessage(code), text) << code;
}

// Both names are longer than the record allows, so the add test can see them cut. Clearing the
// struct first makes the fields not set here predictable zeros.
DeviceConfig section() {
    DeviceConfig c;
    memset(&c, 0, sizeof c);
    strcpy(c.management_group, std::string(40, 'g').c_str());
    strcpy(c.volume_name, std::string(200, 'v').c_str());
    strcpy(c.auth_group, "ag");
    c.ip_bind = inet_addr("10.0.0.1");
    c.lock_mode = 1;
    c.use_multicast = 1;
    c.use_unicast = 1;
    c.unicast_count = 2;
    c.unicast_list[0] = inet_addr("1.2.3.4");
    c.unicast_list[1] = inet_addr("5.6.7.8");
    c.reserved1 = 1;  // the enabled flag is never sent
    return c;
}

// Copies the bytes out instead of casting the pointer, so alignment and aliasing do not matter.
// The record must hold at least off + sizeof(T) bytes; nothing checks this.
template <typename T>
T at(const std::vector<unsigned char>& rec, size_t off) {
    T v;
    memcpy(&v, rec.data() + off, sizeof v);
    return v;
}

TEST(ControlRecord, AddFilledFieldByField) {
    FakeScope s;
    ASSERT_EQ(addDevice(section(), 7), 0);
    const auto& r = s.fake.last;
    EXPECT_FALSE(s.fake.badRecord);
    EXPECT_EQ(at<int32_t>(r, 0), 1);
    // The payload begins after a 12-byte header, and its name fields lie 0x100 apart. The cuts are
    // shorter than the fields: 40 characters become 32 and 200 become 127.
    EXPECT_EQ(std::string((const char*)&r[12]), std::string(32, 'g'));
    EXPECT_EQ(std::string((const char*)&r[12 + 0x100]), std::string(127, 'v'));
    EXPECT_EQ(std::string((const char*)&r[12 + 0x200]), "ag");
    EXPECT_EQ(std::string((const char*)&r[12 + 0x300]), "NULL");
    EXPECT_EQ(at<uint32_t>(r, 12 + 0x400), 0u);
    EXPECT_EQ(at<uint32_t>(r, 12 + 0x404), inet_addr("10.0.0.1"));
    EXPECT_EQ(at<int16_t>(r, 12 + 0x408), 1);
    EXPECT_EQ(at<int16_t>(r, 12 + 0x40a), 1);
    EXPECT_EQ(at<int16_t>(r, 12 + 0x40c), 0);
    EXPECT_EQ(at<int16_t>(r, 12 + 0x40e), 1);
    EXPECT_EQ(at<int16_t>(r, 12 + 0x410), 2);
    // The address list starts at 0x414 and has room for 16 entries of 4 bytes, which is 0x40
    // bytes, so the device number follows at 0x454. Entries beyond the count stay zero.
    EXPECT_EQ(at<uint32_t>(r, 12 + 0x414), inet_addr("1.2.3.4"));
    EXPECT_EQ(at<uint32_t>(r, 12 + 0x418), inet_addr("5.6.7.8"));
    EXPECT_EQ(at<uint32_t>(r, 12 + 0x41c), 0u);
    EXPECT_EQ(at<int16_t>(r, 12 + 0x454), 7);
    EXPECT_EQ(at<uint16_t>(r, 12 + 0x456), 0);
    EXPECT_EQ(at<uint32_t>(r, 12 + 0x458), 0u);
}

TEST(ControlRecord, ByNumberAndTraceViews) {
    FakeScope s;
    s.fake.add(3, "g", "v", true);
    EXPECT_EQ(disableByNumber(3, 1), 0);
    const auto& r = s.fake.last;
    // A command by number carries the text "NULL" in both name fields; the device is identified by
    // the number at 0x454. The force flag follows at 0x456.
    EXPECT_EQ(std::string((const char*)&r[12]), "NULL");
    EXPECT_EQ(std::string((const char*)&r[12 + 0x100]), "NULL");
    EXPECT_EQ(at<int16_t>(r, 12 + 0x454), 3);
    EXPECT_EQ(at<uint16_t>(r, 12 + 0x456), 1);

    EXPECT_EQ(traceAdd("RPC:OP"), 0);
    EXPECT_EQ(s.fake.seen.back().command, 9001);
    EXPECT_EQ(s.fake.seen.back().rule, "RPC:OP");
    EXPECT_EQ(traceRemove("RPC:OP"), 0);
    EXPECT_EQ(s.fake.seen.back().command, 9002);
    EXPECT_FALSE(s.fake.badRecord);
}

TEST(ControlRecord, NotSentOrRefusedBeforeDispatch) {
    FakeScope s;
    s.fake.present = false;
    // An absent driver is reported as -1, and no command is recorded.
    EXPECT_EQ(enableByNumber(1), -1);
    EXPECT_TRUE(s.fake.seen.empty());

    s.fake.present = true;
    // The capability check refuses before dispatch: the record keeps its -1,
    // the ioctl's error names the cause.
    s.fake.refuseErrno = EACCES;
    // The code is the negated errno: EACCES is 13 on Linux, giving -13, and ENOMEM is 12, giving
    // -12.
    EXPECT_EQ(enableByNumber(1), -13);
    EXPECT_EQ(reserve(1, 1), -13);
    s.fake.refuseErrno = ENOMEM;
    EXPECT_EQ(enableByNumber(1), -12);
    // An error the table does not name stays -1.
    s.fake.refuseErrno = ENOTTY;
    // ENOTTY is 25, and -25 has no message of its own, so the initial -1 is kept.
    EXPECT_EQ(enableByNumber(1), -1);
    s.fake.refuseErrno = EPERM;
    EXPECT_EQ(enableByNumber(1), -1);
    EXPECT_TRUE(s.fake.seen.empty());

    // A dispatched command's own result stands even though the ioctl failed.
    s.fake.refuseErrno = 0;
    EXPECT_EQ(enableByNumber(1), -11);
}

TEST(ControlRecord, StatisticsAndReservation) {
    FakeScope s;
    s.fake.add(9, "g", "v", true);
    unsigned char st[kStatsBytes];
    ASSERT_EQ(getStats(9, st), 0);
    // The first four bytes of the statistics hold the state, the same number that --status prints.
    int32_t state;
    memcpy(&state, st, 4);
    EXPECT_EQ(state, 1);
    // An empty slot yields -1 here, not the -11 that the other commands give.
    EXPECT_EQ(getStats(10, st), -1);
    EXPECT_EQ(reserve(9, 1), 0);
    // Reserving twice fails until the reservation is released with 0. A value other than 0 or 1 is
    // refused too.
    EXPECT_EQ(reserve(9, 1), -100);
    EXPECT_EQ(reserve(9, 0), 0);
    EXPECT_EQ(reserve(9, 2), -100);
    EXPECT_EQ(s.fake.seen.back().index, 9);
}

TEST(ControlRecord, Mask) {
    // Each capture lives in its own block, so one ends before the next begins.
    FakeScope s;
    {
        Capture cap;
        maskGet();
        EXPECT_EQ(cap.text(), "Error: -22\n");
    }
    {
        s.fake.answerMask = true;
        Capture cap;
        maskGet();
        EXPECT_EQ(cap.text(), "Current mask: 0xdeadbeef\n");
    }
    {
        s.fake.present = false;
        Capture cap;
        maskGet();
        // Without a driver the query stays silent, unlike the error line printed when the driver
        // refuses the command.
        EXPECT_EQ(cap.text(), "");
        s.fake.present = true;
    }
    size_t before = s.fake.seen.size();
    // These are rejected before anything is sent, which the size check further down confirms. "-1"
    // has to be refused explicitly, since the C library's unsigned parsers accept a minus sign.
    for (const char* bad : {"", "12x", "-1", "zz"}) {
        Capture cap;
        EXPECT_EQ(maskSet(bad), -EINVAL) << bad;
        EXPECT_EQ(cap.text(), std::string("TAVO_CMD_SET_MASK: ") + strerror(EINVAL) + "\n");
    }
    // 0x100000000 is 2^32, one above the largest 32-bit mask. It gets a range error, not a syntax
    // error.
    for (const char* big : {"0x100000000", "99999999999999999999999"}) {
        Capture cap;
        EXPECT_EQ(maskSet(big), -ERANGE) << big;
        EXPECT_EQ(cap.text(), std::string("TAVO_CMD_SET_MASK: ") + strerror(ERANGE) + "\n");
    }
    EXPECT_EQ(s.fake.seen.size(), before);
    EXPECT_EQ(maskSet("0xffffffff"), -22);
    EXPECT_EQ(at<uint32_t>(s.fake.last, 12), 0xffffffffu);
    // The base follows the prefix, so a leading zero means octal and "010" is sent as 8. The -22
    // is the fake driver's answer; the mask itself did arrive.
    EXPECT_EQ(maskSet("010"), -22);
    EXPECT_EQ(at<uint32_t>(s.fake.last, 12), 8u);
}

// A section for the names g and v.
DeviceConfig named() {
    DeviceConfig c = section();
    strcpy(c.management_group, "g");
    strcpy(c.volume_name, "v");
    return c;
}

TEST(StartSequence, AddThenEnableTheAddedSlot) {
    FakeScope s;
    DeviceConfig c = named();
    // Another device of the same volume sits in a lower slot, stopped.
    s.fake.add(2, "g", "v", false);
    EXPECT_EQ(configureAndEnableDevice(c, 5), 0);
    EXPECT_TRUE(s.fake.dev[5].active);
    EXPECT_FALSE(s.fake.dev[2].active);
    ASSERT_EQ(s.fake.seen.size(), 2u);
    EXPECT_EQ(s.fake.seen[1].command, 100);
    // The enable must address the slot just added. Looking it up by names could start slot 2,
    // which carries the same ones.
    EXPECT_EQ(s.fake.seen[1].slot, 5);
}

TEST(StartSequence, FailedEnableRemovesOnlyWhatWasAdded) {
    FakeScope s;
    DeviceConfig c = named();
    s.fake.add(2, "g", "v", false);
    // Forces the enable, command 100, to fail once. The caller gets that error, and command 2, the
    // delete, takes back slot 5 while the older slot 2 remains.
    s.fake.forced[100] = {-13};
    EXPECT_EQ(configureAndEnableDevice(c, 5), -13);
    EXPECT_TRUE(s.fake.dev[2].used);
    EXPECT_FALSE(s.fake.dev[5].used);
    ASSERT_EQ(s.fake.seen.size(), 3u);
    EXPECT_EQ(s.fake.seen[2].command, 2);
    EXPECT_EQ(s.fake.seen[2].slot, 5);
}

TEST(StartSequence, SlotTakenByOtherNames) {
    FakeScope s;
    DeviceConfig c = named();
    s.fake.add(5, "other", "vol", false);
    // -10, then the enable by names finds nothing: -11; nothing of this run
    // was added, so nothing is deleted.
    EXPECT_EQ(configureAndEnableDevice(c, 5), -11);
    ASSERT_EQ(s.fake.seen.size(), 2u);
    EXPECT_EQ(s.fake.seen[1].command, 100);
    EXPECT_EQ(s.fake.seen[1].slot, -1);
    EXPECT_TRUE(s.fake.dev[5].used);

    // Already there under its names and already active.
    s.fake.add(6, "g", "v", true);
    // An existing device is no obstacle to the add step, but the enable then reports -17. The
    // device was there before, so it must survive the failure.
    EXPECT_EQ(configureAndEnableDevice(c, 6), -17);
    EXPECT_TRUE(s.fake.dev[6].used);
}

TEST(StopSequence, Table) {
    // An empty deleteResults lets the fake answer by itself. The enabledAgain column tells whether
    // a failed delete must be followed by a new enable, which is right just when this call had
    // stopped the device.
    struct Row {
        const char* what;
        bool active;
        std::deque<int32_t> deleteResults;
        int result;
        bool enabledAgain;
    } rows[] = {
        {"running device", true, {}, 0, false},
        {"configured, not started", false, {}, 0, false},
        {"delete fails after a disable", true, {-16}, -16, true},
        {"delete fails, was stopped already", false, {-16}, -16, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        for (bool byName : {true, false}) {
            FakeScope s;
            s.fake.add(4, "g", "v", r.active);
            s.fake.forced[2] = r.deleteResults;
            int rc = byName ? disableAndDeleteByName("g", "v") : disableAndDeleteByNumber(4, 0);
            EXPECT_EQ(rc, r.result);
            // Three commands mean disable, delete and enable. A device that was already stopped
            // gets no third command, so it is not started by a failed removal.
            bool enabled = s.fake.seen.size() == 3 && s.fake.seen[2].command == 100;
            EXPECT_EQ(enabled, r.enabledAgain);
            EXPECT_EQ(s.fake.dev[4].used, r.result != 0);
        }
    }
    FakeScope s;
    EXPECT_EQ(disableAndDeleteByNumber(4, 0), -11);
    // When the disable finds no device, the sequence ends there and no delete is sent.
    ASSERT_EQ(s.fake.seen.size(), 1u);
    s.fake.add(4, "g", "v", true);
    s.fake.dev[4].busy = true;
    EXPECT_EQ(disableAndDeleteByNumber(4, 0), -23);
    // Force is what turns the busy refusal of the line before into a success.
    EXPECT_EQ(disableAndDeleteByNumber(4, 1), 0);
}

}  // namespace
