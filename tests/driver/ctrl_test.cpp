// The control device: its use count, the refusals before dispatch that
// leave the caller's record untouched, and the copies in and out.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/ccb_ioctl.h"
#include "kernel/uaccess.h"
#include "tests/driver/os_fixture.h"
#include "tests/support/test_support.h"

namespace {

// A record as a sender fills it: command, result preset to -1, bytes after.
ControlRequest sent_record(int32_t command) {
    ControlRequest r;
    std::string bytes = pattern(sizeof r, 17);
    memcpy(&r, bytes.data(), sizeof r);
    r.command = command;
    r.result = -1;
    return r;
}

class CtrlTest : public ModuleTest {
  protected:
    void SetUp() override {
        ModuleTest::SetUp();
        ASSERT_EQ(load(), 0);
        fops = kchr_fops(176);
        ASSERT_NE(fops, nullptr);
    }
    void TearDown() override {
        kuser_fault_range(nullptr, 0);
        ModuleTest::TearDown();
    }
    int call(unsigned request, void* rec, int cap = 1, const kuser_copier* copier = nullptr) {
        kcaller who{1234, cap, copier};
        kcaller_scope scope(who);
        return fops->ioctl(&inode_, &file_, request, (unsigned long)rec);
    }
    const file_operations* fops = nullptr;
    inode inode_{MKDEV(176, 0)};
    file file_{};
};

TEST_F(CtrlTest, OpenAndCloseCountModuleUsers) {
    int before = kmodule_use_count();
    EXPECT_EQ(fops->open(&inode_, &file_), 0);
    EXPECT_EQ(fops->open(&inode_, &file_), 0);
    EXPECT_EQ(kmodule_use_count(), before + 2);
    EXPECT_TRUE(MOD_IN_USE);
    EXPECT_EQ(fops->release(&inode_, &file_), 0);
    EXPECT_EQ(fops->release(&inode_, &file_), 0);
    EXPECT_EQ(kmodule_use_count(), before);
    EXPECT_EQ(fops->read, nullptr);
    EXPECT_EQ(fops->write, nullptr);
}

TEST_F(CtrlTest, AdministratorCheck) {
    {
        kcaller who{1, 0, nullptr};
        kcaller_scope scope(who);
        EXPECT_EQ(ovix_isRoot(), 0);
    }
    kcaller who{1, 1, nullptr};
    kcaller_scope scope(who);
    EXPECT_EQ(ovix_isRoot(), 1);
}

// Each case is refused before dispatch: the code is the ioctl's own and the
// record stays as sent.
TEST_F(CtrlTest, RefusalsLeaveTheRecordUntouched) {
    struct Case {
        const char* what;
        int cap;
        unsigned request;
        int fault; // 0 none, 1 the record's last byte, 2 the whole record
        int result;
    } cases[] = {
        {"no capability", 0, TAVO_IOCTL_REQUEST, 0, -13},
        {"no capability, wrong request", 0, 10002, 0, -13},
        {"no capability, faulting record", 0, TAVO_IOCTL_REQUEST, 2, -13},
        {"request 10002", 1, 10002, 0, -1},
        {"request 0", 1, 0, 0, -1},
        {"last byte faults", 1, TAVO_IOCTL_REQUEST, 1, -1},
        {"record faults", 1, TAVO_IOCTL_REQUEST, 2, -1},
    };
    for (const Case& c : cases) {
        ControlRequest rec = sent_record(TAVO_CMD_MODIFY_CONFIG);
        ControlRequest before = rec;
        if (c.fault == 1) kuser_fault_range((char*)&rec + sizeof rec - 1, 1);
        if (c.fault == 2) kuser_fault_range(&rec, sizeof rec);
        EXPECT_EQ(call(c.request, &rec, c.cap), c.result) << c.what;
        kuser_fault_range(nullptr, 0);
        EXPECT_EQ(memcmp(&rec, &before, sizeof rec), 0) << c.what;
    }
    // The low page is never the caller's.
    EXPECT_EQ(call(TAVO_IOCTL_REQUEST, (void*)16), -1);
    EXPECT_EQ(call(TAVO_IOCTL_REQUEST, nullptr), -1);
}

TEST_F(CtrlTest, DispatchedRecordComesBackWithItsResult) {
    ControlRequest rec = sent_record(TAVO_CMD_MODIFY_CONFIG);
    ControlRequest before = rec;
    EXPECT_EQ(call(TAVO_IOCTL_REQUEST, &rec), 0);
    EXPECT_EQ(rec.result, 0);
    EXPECT_EQ(memcmp(rec.payload, before.payload, sizeof rec.payload), 0);
    EXPECT_EQ(rec.index, before.index);

    rec = sent_record(TAVO_CMD_SET_CLIENT_NAME);
    EXPECT_EQ(call(TAVO_IOCTL_REQUEST, &rec), -22);
    EXPECT_EQ(rec.result, -22);
}

TEST_F(CtrlTest, CommandsOutsideTheTableGetMinus22) {
    unload();
    ControlRequest rec = sent_record(TAVO_CMD_MODIFY_CONFIG);
    inode i{MKDEV(176, 0)};
    file f{};
    EXPECT_EQ(ctrl_ioctl(&i, &f, TAVO_IOCTL_REQUEST, (unsigned long)&rec), -22);
    EXPECT_EQ(rec.result, -22);
}

// A caller whose memory is reached through its own copier (as a host serves
// a real program): short copies in, and a range that may not be written.
struct Remote {
    ControlRequest mem;
    unsigned long short_by = 0; // bytes a copy in leaves out
    bool writable = true;
    int copies_out = 0;
};

unsigned long remote_from(void* ctx, void* to, const void* from, unsigned long n) {
    auto* r = (Remote*)ctx;
    unsigned long k = n > r->short_by ? n - r->short_by : 0;
    memcpy(to, from, k);
    return n - k;
}

unsigned long remote_to(void* ctx, void* to, const void* from, unsigned long n) {
    auto* r = (Remote*)ctx;
    r->copies_out++;
    memcpy(to, from, n);
    return 0;
}

int remote_access(void* ctx, int type, const void*, unsigned long) {
    auto* r = (Remote*)ctx;
    return type == VERIFY_WRITE ? r->writable : 1;
}

TEST_F(CtrlTest, CallerCopierShortCopyAndUnwritableRange) {
    Remote r;
    kuser_copier cp{remote_from, remote_to, remote_access, &r};

    r.mem = sent_record(TAVO_CMD_MODIFY_CONFIG);
    ControlRequest before = r.mem;
    r.short_by = 1;
    EXPECT_EQ(call(TAVO_IOCTL_REQUEST, &r.mem, 1, &cp), -1);
    EXPECT_EQ(memcmp(&r.mem, &before, sizeof before), 0);
    EXPECT_EQ(r.copies_out, 0);

    // The command takes effect and its result is the ioctl's; the reply is lost.
    r.short_by = 0;
    r.writable = false;
    EXPECT_EQ(call(TAVO_IOCTL_REQUEST, &r.mem, 1, &cp), 0);
    EXPECT_EQ(r.copies_out, 0);
    EXPECT_EQ(r.mem.result, -1);

    r.writable = true;
    EXPECT_EQ(call(TAVO_IOCTL_REQUEST, &r.mem, 1, &cp), 0);
    EXPECT_EQ(r.copies_out, 1);
    EXPECT_EQ(r.mem.result, 0);
}

} // namespace
