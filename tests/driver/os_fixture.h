#pragma once
// The module loaded and unloaded the way the loader does it, with a check
// that a failed or finished load leaves nothing behind.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/ccb.h"
#include "common/ccb_device.h"
#include "kernel/khost.h"
#include "kernel/ktest.h"
#include "kernel/module.h"
#include "linux/ovix_os.h"
#include "linux/sys_mem.h"
#include "tests/common/ccb_fixture.h"

inline DeviceConfig os_config(const char* group, const char* volume, int16_t slot = -1) {
    return device_config(group, volume, slot);
}
// Nothing of the module is registered or allocated.
inline void expect_nothing_left() {
    EXPECT_EQ(kchr_find("tavoctrl"), -1);
    EXPECT_EQ(kblk_find("tavodisk"), -1);
    EXPECT_EQ(kchr_find("tavoraw"), -1);
    EXPECT_FALSE(kproc_exists("tavo/client"));
    EXPECT_EQ(mem_pool_size(), 0);
    EXPECT_EQ(ccb_state.initialized, 0);
    EXPECT_EQ(ccb_state.pool, nullptr);
    EXPECT_EQ(ccb_state.ioctl_lock_mutex, nullptr);
    EXPECT_EQ(ccb_state.global_lock_mutex, nullptr);
    EXPECT_EQ(ccb_state.pnp.callback, nullptr);
}

class ModuleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        kernel_param_reset_all();
        klog_clear_all();
    }
    void TearDown() override {
        if (loaded_) unload();
        kernel_param_reset_all();
    }
    int load() {
        int r = init_module();
        loaded_ = r == 0;
        return r;
    }
    void unload() {
        cleanup_module();
        loaded_ = false;
    }
    bool loaded_ = false;
};
