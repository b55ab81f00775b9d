// Control records dispatched on one device table: every command with its
// result codes, the slot-addressed views, records out of range, commands
// outside the table's lifetime, the busy check, the trace rules and the
// status reports that refresh a plugged device.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/ccb_device.h"
#include "common/ccb_ioctl.h"
#include "infr/trace.h"
#include "kernel/sched.h"
#include "linux/kal_lock.h"
#include "linux/kal_thread.h"
#include "tests/common/ccb_fixture.h"
#include "tests/support/net_peer.h"
#include "tests/support/test_support.h"

namespace {

// The busy answer of the OS side, per slot.
std::atomic<int32_t> busy_slots[CCB_MAX_DEVICES];
// The fixture registers this as the busy handler, so a test makes a device busy by storing a
// nonzero value at its slot.
int32_t busy_answer(int32_t slot) { return busy_slots[slot].load(); }

// Every byte a view does not name reads as this.
constexpr uint8_t kFill = 0xA5;

// Starts from filler and not from zeros, so a field the test didn't set reads as garbage and a
// string in it has no terminator. The result starts at 77, a code that no test here expects, so a
// command that leaves it unwritten fails the comparison in send().
ControlRequest record(int32_t command, int32_t index = 0) {
    ControlRequest r;
    memset(&r, kFill, sizeof r);
    r.command = command;
    r.result = 77;
    r.index = index;
    return r;
}

DeviceConfig config(const char* group, const char* volume, int16_t slot = -1) {
    return device_config(group, volume, slot);
}

ControlRequest device_record(int32_t command, const DeviceConfig& c) {
    ControlRequest r = record(command);
    memcpy(r.payload, &c, sizeof c);
    return r;
}

// Also checks that the code returned and the code stored in the record agree. The record keeps
// what the command wrote, which lets enumeration continue from it.
int32_t send(ControlRequest& r) {
    int32_t code = ovix_ioctl(&r);
    EXPECT_EQ(r.result, code);
    return code;
}

int32_t send_config(int32_t command, const DeviceConfig& c) {
    ControlRequest r = device_record(command, c);
    return send(r);
}

// The name goes to byte 16, counted from the start of the record and not of the payload. strcpy
// checks no length, so the name has to fit.
ControlRequest rule_record(int32_t command, const char* name) {
    ControlRequest r = record(command);
    strcpy((char*)&r + 16, name);
    return r;
}

int32_t view_int(const ControlRequest& r, size_t offset) {
    int32_t v;
    memcpy(&v, (const uint8_t*)&r + offset, sizeof v);
    return v;
}

// Reads at most 256 characters, the width of a name in the enumeration view, so a name without a
// terminator fails the comparison and doesn't run into the next field.
std::string view_name(const ControlRequest& r, size_t offset) {
    const char* p = (const char*)&r + offset;
    return std::string(p, strnlen(p, 256));
}

// Each test gets a fresh table, with the events it raises collected in log. GoogleTest runs
// TearDown even after a fatal failure in SetUp, and started keeps it from stopping a table that
// didn't start.
class ControlTable : public ::testing::Test {
  protected:
    pnp_log log;
    bool started = false;
    void SetUp() override {
        for (auto& b : busy_slots) b = 0;
        ovix_ccbSetBusyHandler(busy_answer);
        ASSERT_EQ(table_start(record_pnp, &log, 256, 0, 64), 0);
        started = true;
    }
    void TearDown() override {
        if (started) {
            EXPECT_EQ(table_stop(), 0);
        }
        ovix_ccbSetBusyHandler(nullptr);
    }
    ccb* dev(int slot) { return ccb_state.devices[slot]; }
};

// One table of records in order, each with its result: the device commands
// with every code they give, names and numbers out of range, the commands
// that are accepted and do nothing, and the unsupported ones.
TEST_F(ControlTable, EveryCommandOnOneTableOfRecords) {
    DeviceConfig a = config("grp", "a"), b = config("grp", "b");
    DeviceConfig unterminated = b, long_volume = b, long_auth = b, many = b, negative = b, by_slot_9 = a;
    memset(unterminated.management_group, 'g', sizeof unterminated.management_group);
    memset(long_volume.volume_name, 'v', 128);
    memset(long_auth.auth_group, 'x', 255);
    many.use_unicast = 1, many.unicast_count = 17;
    negative.use_unicast = 1, negative.unicast_count = -1;
    by_slot_9.slot = 9;
    DeviceConfig at64 = config("x", "y", 64), at_minus2 = config("x", "y", -2), missing = config("grp", "none");
    DeviceConfig gossip17 = a, gossip_negative = a, gossip16 = a;
    gossip17.use_unicast = 1, gossip17.unicast_count = 17;
    gossip_negative.use_unicast = 1, gossip_negative.unicast_count = -1;
    gossip16.use_unicast = 1, gossip16.unicast_count = 16;
    for (int i = 0; i < 16; i++) gossip16.unicast_list[i] = 0x0100007Fu + (uint32_t)i;
    // The volume field starts with the device's name but has no end in it.
    DeviceConfig no_end = a;
    memset(no_end.volume_name, 'a', sizeof no_end.volume_name);
    DeviceConfig forced = a;
    forced.force = 1;

    struct row {
        const char* what;
        int32_t command;
        const DeviceConfig* c;
        int32_t expect;
        std::function<void()> before = nullptr;
    };
    // The rows share one table and depend on their order. The first add takes slot 0 and the third
    // row puts the same names at slot 9; commands by name then act on slot 0 until it's deleted,
    // after which the same delete removes slot 9 and the next one gets -11. The failed thread
    // start leaves the device stopped, so the following enable gives 0 and not -17. Slot 0 stays
    // busy from the plain disable until the row with the unended delete clears it, so the delete
    // between gets -23.
    const std::vector<row> rows = {
        {"add", TAVO_CMD_ADD_CONFIG, &a, 0},
        {"add the same names", TAVO_CMD_ADD_CONFIG, &a, -10},
        {"add the same names at a free slot", TAVO_CMD_ADD_CONFIG, &by_slot_9, 0},
        {"add at that slot again", TAVO_CMD_ADD_CONFIG, &by_slot_9, -10},
        {"add at slot 64", TAVO_CMD_ADD_CONFIG, &at64, -19},
        {"add at slot -2", TAVO_CMD_ADD_CONFIG, &at_minus2, -10},
        {"add an unterminated group", TAVO_CMD_ADD_CONFIG, &unterminated, -15},
        {"add a volume of 128", TAVO_CMD_ADD_CONFIG, &long_volume, -15},
        {"add an auth group of 255", TAVO_CMD_ADD_CONFIG, &long_auth, -15},
        {"add 17 managers", TAVO_CMD_ADD_CONFIG, &many, -15},
        {"add -1 managers", TAVO_CMD_ADD_CONFIG, &negative, -15},
        {"modify", TAVO_CMD_MODIFY_CONFIG, &missing, 0},
        {"get", TAVO_CMD_GET_CONFIG, &missing, 0},
        {"gossip list of none", TAVO_CMD_MODIFY_GOSSIP_LIST, &missing, -11},
        {"gossip list of 17", TAVO_CMD_MODIFY_GOSSIP_LIST, &gossip17, -15},
        {"gossip list of -1", TAVO_CMD_MODIFY_GOSSIP_LIST, &gossip_negative, -15},
        {"gossip list of 16", TAVO_CMD_MODIFY_GOSSIP_LIST, &gossip16, 0},
        {"enable none", TAVO_CMD_ENABLE, &missing, -11},
        {"enable by an unended name", TAVO_CMD_ENABLE, &no_end, -11},
        {"disable none", TAVO_CMD_DISABLE, &missing, -11},
        {"disable a stopped device", TAVO_CMD_DISABLE, &a, -18},
        {"delete none", TAVO_CMD_DELETE_CONFIG, &missing, -11},
        {"enable without a thread", TAVO_CMD_ENABLE, &a, -13, [] { kernel_thread_fail_next(1); }},
        {"enable", TAVO_CMD_ENABLE, &a, 0},
        {"enable again", TAVO_CMD_ENABLE, &a, -17},
        {"delete a started device", TAVO_CMD_DELETE_CONFIG, &a, -17},
        {"disable while busy", TAVO_CMD_DISABLE, &a, -23, [] { busy_slots[0] = 1; }},
        {"disable forced while busy", TAVO_CMD_DISABLE, &forced, 0},
        {"delete while busy", TAVO_CMD_DELETE_CONFIG, &a, -23},
        {"delete by an unended name", TAVO_CMD_DELETE_CONFIG, &no_end, -11, [] { busy_slots[0] = 0; }},
        {"delete", TAVO_CMD_DELETE_CONFIG, &a, 0},
        {"delete the same names at slot 9", TAVO_CMD_DELETE_CONFIG, &a, 0},
        {"delete again", TAVO_CMD_DELETE_CONFIG, &a, -11},
    };
    for (const row& k : rows) {
        if (k.before) k.before();
        EXPECT_EQ(send_config(k.command, *k.c), k.expect) << k.what;
    }
    // Only the two good adds made devices; nothing refused left a trace.
    EXPECT_EQ(log.count(OVIX_PNP_ADDED), 2);
    EXPECT_EQ(log.count(OVIX_PNP_DELETING), 2);
    EXPECT_EQ(ovix_ccbFindFreeSlot(), 0);
}

TEST_F(ControlTable, AcceptedAndUnsupportedCommandsLeaveTheRecord) {
    for (int32_t command : {TAVO_CMD_MODIFY_CONFIG, TAVO_CMD_GET_CONFIG, TAVO_CMD_GET_CLIENT_NAME,
                            TAVO_CMD_SET_CLIENT_NAME, TAVO_CMD_GET_MASK, TAVO_CMD_SET_MASK, 0, -1, 99999}) {
        ControlRequest r = record(command, 5);
        ControlRequest before = r;
        bool accepted =
            command == TAVO_CMD_MODIFY_CONFIG || command == TAVO_CMD_GET_CONFIG || command == TAVO_CMD_GET_CLIENT_NAME;
        EXPECT_EQ(send(r), accepted ? 0 : -22) << command;
        // The result is the one field that may change here; it's carried over so that memcmp can
        // compare the rest, filler included.
        before.result = r.result;
        EXPECT_EQ(memcmp(&r, &before, sizeof r), 0) << command;
    }
}

TEST_F(ControlTable, EnumerationWalksTheOccupiedSlots) {
    DeviceConfig three = config("grp-3", "vol-3", 3), seven = config("grp-7", "vol-7", 7);
    ASSERT_EQ(send_config(TAVO_CMD_ADD_CONFIG, three), 0);
    ASSERT_EQ(send_config(TAVO_CMD_ADD_CONFIG, seven), 0);

    // The index is both the input and the answer: a call looks for the next occupied slot after it
    // and writes that slot back, so sending the same record again walks on. Here it goes from -1
    // to 3, then to 7, and the third call ends with -1.
    ControlRequest r = record(TAVO_CMD_ENUM, -1);
    ASSERT_EQ(send(r), 0);
    EXPECT_EQ(r.index, 3);
    // The group name takes 256 bytes from byte 12 and the volume name the next 256 from byte 268,
    // so the view ends at 12 + 512 = 524.
    EXPECT_EQ(view_name(r, 12), "grp-3");
    EXPECT_EQ(view_name(r, 268), "vol-3");
    EXPECT_EQ(((uint8_t*)&r)[524], kFill); // past the view
    ASSERT_EQ(send(r), 0);
    EXPECT_EQ(r.index, 7);
    EXPECT_EQ(view_name(r, 12), "grp-7");
    EXPECT_EQ(view_name(r, 268), "vol-7");
    EXPECT_EQ(send(r), -1);

    // Slots 5 and 63 are in range but empty, the others lie outside the table. Starting from 5
    // fails although slot 7 is occupied, because the walk continues from a slot that holds a
    // device; -1 is the exception that starts it.
    for (int32_t index : {63, 64, -2, 5, INT32_MIN}) {
        ControlRequest e = record(TAVO_CMD_ENUM, index);
        EXPECT_EQ(send(e), -1) << index;
        EXPECT_EQ(e.index, index);
    }
    // A slot emptied since the previous call ends the walk.
    ControlRequest from3 = record(TAVO_CMD_ENUM, 3);
    ASSERT_EQ(send_config(TAVO_CMD_DELETE_CONFIG, three), 0);
    EXPECT_EQ(send(from3), -1);
}

TEST_F(ControlTable, StatisticsResetAndReservationOfASlot) {
    ASSERT_EQ(send_config(TAVO_CMD_ADD_CONFIG, config("grp", "vol", 2)), 0);
    for (int32_t command : {TAVO_CMD_GET_STATS, TAVO_CMD_RESET_STATS, TAVO_CMD_ISCSI_RESERVE}) {
        for (int32_t index : {64, -1, 0, 63}) {
            ControlRequest r = record(command, index);
            EXPECT_EQ(send(r), -1) << command << " " << index;
        }
    }

    ControlRequest s = record(TAVO_CMD_GET_STATS, 2);
    ASSERT_EQ(send(s), 0);
    EXPECT_EQ(view_int(s, 12), 0); // "Starting"
    // Eleven 64-bit counters follow from byte 16 and end at 16 + 88 = 104, where the filler must
    // be intact. Counter 9 starts with all bits set, the others at zero.
    for (int i = 0; i < 11; i++) {
        uint64_t v;
        memcpy(&v, (uint8_t*)&s + 16 + 8 * i, sizeof v);
        EXPECT_EQ(v, i == 9 ? ~0ull : 0ull) << i;
    }
    EXPECT_EQ(((uint8_t*)&s)[104], kFill);

    dev(2)->stats.read_requests = 5;
    dev(2)->stats.reserved[1] = 3;
    dev(2)->state = 1;
    ASSERT_EQ(send(s), 0);
    EXPECT_EQ(view_int(s, 12), 1);
    EXPECT_EQ(view_int(s, 16), 5);
    ControlRequest reset = record(TAVO_CMD_RESET_STATS, 2);
    ASSERT_EQ(send(reset), 0);
    EXPECT_EQ(dev(2)->stats.read_requests, 0u);
    EXPECT_EQ(dev(2)->stats.reserved[1], ~0ull);

    // The steps build on each other: 1 takes the reservation and a second 1 gets -100, 0 releases
    // it and a second 0 gets -100. Values other than 0 and 1 get -100 and leave the flag as it
    // was.
    struct {
        int32_t value, expect, flag;
    } const steps[] = {{1, 0, 1}, {1, -100, 1}, {0, 0, 0}, {0, -100, 0}, {2, -100, 0}, {-1, -100, 0}};
    for (const auto& k : steps) {
        ControlRequest r = record(TAVO_CMD_ISCSI_RESERVE, 2);
        memcpy((uint8_t*)&r + 12, &k.value, sizeof k.value);
        EXPECT_EQ(send(r), k.expect) << k.value;
        EXPECT_EQ(dev(2)->reserved, k.flag) << k.value;
    }
}

// Commands before the table starts and after its cleanup
// all get -22, and the command mutex is free for the next one; before the
// locks exist no mutex is touched.
TEST(ControlLifetime, OutsideTheTableEveryCommandGetsMinus22) {
    pnp_log log;
    ControlRequest r = device_record(TAVO_CMD_ADD_CONFIG, config("grp", "vol"));
    ASSERT_EQ(ccb_state.ioctl_lock_mutex, nullptr);
    EXPECT_EQ(send(r), -22);
    ASSERT_EQ(ovix_ccbCreateLocks(), 0);
    EXPECT_EQ(send(r), -22);

    // The table is started without table_start(), which would create the locks a second time. The
    // record that was refused twice is now accepted, its payload being unchanged.
    ASSERT_EQ(ovix_ccbInitializeEx(record_pnp, &log, 64, 0, 64), 0);
    EXPECT_EQ(send(r), 0);
    EXPECT_EQ(ovix_ccbCleanup(), 0);
    EXPECT_EQ(log.count(OVIX_PNP_DELETING), 1);
    // In a running table some of these would fail with another code: statistics of slot -1 give
    // -1, and a trace name made of filler gives -15. Getting -22 shows that the lifetime check
    // comes first.
    for (int32_t command : {TAVO_CMD_ADD_CONFIG, TAVO_CMD_ENUM, TAVO_CMD_GET_STATS, TAVO_CMD_TRACE_ADD, 12345}) {
        ControlRequest c = record(command, -1);
        EXPECT_EQ(send(c), -22) << command;
    }
    EXPECT_EQ(ccb_state.devices[0], nullptr);
    ovix_ccbDestroyLocks();
    EXPECT_EQ(send(r), -22);
}

TEST_F(ControlTable, TraceRulesAreCheckedAndAFullTableIsReported) {
    ControlRequest add = rule_record(TAVO_CMD_TRACE_ADD, "NO_SUCH_MODULE_TRACE");
    EXPECT_EQ(send(add), 0);
    ControlRequest remove = rule_record(TAVO_CMD_TRACE_REMOVE, "NO_SUCH_MODULE_TRACE");
    EXPECT_EQ(send(remove), 0);
    // A name that runs to the record's end is refused.
    ControlRequest unended = record(TAVO_CMD_TRACE_ADD);
    EXPECT_EQ(send(unended), -15);
    unended.command = TAVO_CMD_TRACE_REMOVE;
    EXPECT_EQ(send(unended), -15);
    // A name ending on the record's last byte is taken.
    ControlRequest last = record(TAVO_CMD_TRACE_ADD);
    ((uint8_t*)&last)[TAVO_CONTROL_REQUEST_LEN - 1] = 0;
    EXPECT_EQ(send(last), 0);
    trace_remove(std::string((const char*)&last + 16, TRACE_NAME_LEN - 1).c_str());

    std::vector<std::string> filled;
    // The loop makes NTRACES + 1 attempts, one more than should fit, so it has to stop at a
    // refused rule. Fewer than NTRACES may go in when other rules are already present, hence an
    // upper bound in the check below and no exact count.
    for (int i = 0; i <= NTRACES; i++) {
        std::string name = "IOCTL_FILL_" + std::to_string(i);
        if (!trace_add(name.c_str())) break;
        filled.push_back(name);
    }
    ASSERT_FALSE(filled.empty());
    ASSERT_LT(filled.size(), (size_t)NTRACES + 1);
    ControlRequest full = rule_record(TAVO_CMD_TRACE_ADD, "IOCTL_ONE_MORE");
    EXPECT_EQ(send(full), -15);
    // A rule already present is no change and fits.
    ControlRequest present = rule_record(TAVO_CMD_TRACE_ADD, filled.back().c_str());
    EXPECT_EQ(send(present), 0);
    // With the fill removed, the record refused above is accepted, which shows that it was turned
    // away for lack of room and not for its name.
    for (const std::string& name : filled) trace_remove(name.c_str());
    EXPECT_EQ(send(full), 0);
    trace_remove("IOCTL_ONE_MORE");
}

// Device threads read the rules under the global mutex: a rule change
// waits while a pass holds it. The pass holds the mutex over a sleep on the
// manual clock; the change is seen asleep on the mutex (the command mutex is
// free) until the clock lets the pass end.
TEST_F(ControlTable, TraceRulesChangeUnderTheGlobalMutex) {
    kclock_manual(true);
    for (int32_t command : {TAVO_CMD_TRACE_ADD, TAVO_CMD_TRACE_REMOVE}) {
        kal_thread* pass = kal_thread_create(
            [](void*) {
                ccb_global_lock();
                kal_sleep_ms(50);
                ccb_global_unlock();
            },
            nullptr, "pass");
        ASSERT_NE(pass, nullptr);
        // The sender must not start before the pass is asleep, for the pass then holds the mutex;
        // otherwise the rule change could get in first and return at once.
        ASSERT_TRUE(kclock_wait_sleepers(1));
        // The sender publishes its own task here, since current names the calling thread's task,
        // and the test watches its state from outside.
        std::atomic<task_struct*> task{nullptr};
        std::atomic<int32_t> result{99};
        std::thread sender([&] {
            task = current;
            ControlRequest r = rule_record(command, "IOCTL_LOCKED_RULE");
            result = ovix_ioctl(&r);
        });
        EXPECT_TRUE(wait_until([&] { return task.load() && task.load()->state.load() == TASK_UNINTERRUPTIBLE; }))
            << command;
        EXPECT_EQ(result.load(), 99) << command;
        // This ends the pass's sleep and so releases the mutex; joining the sender before it would
        // wait forever.
        kclock_advance_ms(50);
        sender.join();
        EXPECT_EQ(result.load(), 0) << command;
        kal_thread_join(pass);
        kal_thread_free(pass);
    }
    kclock_manual(false);
}

// The front end's read-only mark follows the volume's: a change while
// plugged raises the resize event, as a change of length does.
TEST_F(ControlTable, AReadOnlyChangeWhilePluggedRaisesTheResizeEvent) {
    ASSERT_EQ(send_config(TAVO_CMD_ADD_CONFIG, config("grp", "vol")), 0);
    ccb* d = dev(0);
    // Reports a ready client and a good volume, so the read-only mark and the page count are what
    // varies. The global mutex is held around the handler, as in a pass.
    auto report = [&](bool read_only, uint64_t npages) {
        ccb_global_lock();
        status_handler(d, DBD_CLIENT_STATUS_READY, DBD_VOLUME_STATUS_OK, TRUE, TRUE, nullptr,
                       read_only ? TRUE : FALSE, npages, 0);
        ccb_global_unlock();
    };
    report(false, 10);
    EXPECT_EQ(log.count(OVIX_PNP_PLUGIN), 1);
    EXPECT_EQ(ovix_device_getMode(d), 1);
    report(false, 10);
    EXPECT_EQ(log.count(OVIX_PNP_RESIZE), 0);
    report(true, 10);
    EXPECT_EQ(log.count(OVIX_PNP_RESIZE), 1);
    EXPECT_EQ(ovix_device_getMode(d), 0);
    report(true, 10);
    EXPECT_EQ(log.count(OVIX_PNP_RESIZE), 1);
    report(false, 10);
    EXPECT_EQ(log.count(OVIX_PNP_RESIZE), 2);
    // The mode stays writable and the length goes from 10 to 12 pages, which makes the third
    // resize event.
    report(false, 12);
    EXPECT_EQ(log.count(OVIX_PNP_RESIZE), 3);
    EXPECT_EQ(log.count(OVIX_PNP_PLUGIN), 1);
}

} // namespace
