// The whole module end to end over loopback against the in-process cluster:
// loaded with the raw device on, driven through the control device as a
// management program drives it, with block and raw I/O, the status file,
// the volume deleted from the cluster, unload with devices online, and
// random command sequences against a model of the device table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/ccb_device.h"
#include "common/ccb_ioctl.h"
#include "kernel/blkdev.h"
#include "kernel/fs.h"
#include "kernel/khost.h"
#include "kernel/module.h"
#include "linux/ovix_os.h"
#include "tests/driver/driver_fixture.h"
#include "tests/driver/os_fixture.h"
#include "tests/support/test_support.h"

namespace {

using namespace drv;

constexpr int kMajorCtrl = 176;

class ModuleEndToEnd : public ::testing::Test {
  protected:
    disk_events disks;
    std::unique_ptr<cluster::net_cluster> net;
    std::unique_ptr<clock_driver> clock;
    std::string group;
    uint32_t manager = 0;
    bool loaded = false;

    void SetUp() override {
        std::string why;
        net = start_loop_cluster(group, manager, "e2e", why);
        if (!net) GTEST_SKIP() << why;
        kernel_param_reset_all();
        klog_clear_all();
        kblk_set_hook(disk_events::hook, &disks);
        ASSERT_EQ(kernel_param_set("raw_enabled", 1), 0);
        ASSERT_EQ(init_module(), 0);
        loaded = true;
        clock = std::make_unique<clock_driver>();
    }

    void TearDown() override {
        if (!net) return;
        if (loaded) unload();
        clock.reset();
        kblk_set_hook(nullptr, nullptr);
        kernel_param_reset_all();
        EXPECT_EQ(kmodule_use_count(), 0);
        net.reset();
        kclock_manual(false);
    }

    void unload() {
        cleanup_module();
        loaded = false;
        expect_nothing_left();
    }

    DeviceConfig volume(const char* name, int16_t slot = -1) { return loop_volume(group, manager, name, slot); }

    // One record through the control device, as the management program
    // sends it; the code comes back both as the answer and in the record.
    int32_t send(ControlRequest& rec) {
        const file_operations* fops = kchr_fops(kMajorCtrl);
        EXPECT_NE(fops, nullptr);
        if (!fops) return -9999;
        inode n{MKDEV(kMajorCtrl, 0)};
        file f{};
        EXPECT_EQ(fops->open(&n, &f), 0);
        rec.result = -1;
        int r = fops->ioctl(&n, &f, TAVO_IOCTL_REQUEST, (unsigned long)&rec);
        EXPECT_EQ(fops->release(&n, &f), 0);
        EXPECT_EQ(r, rec.result);
        return r;
    }
    int32_t command(int32_t cmd, const DeviceConfig& c) {
        ControlRequest rec;
        memset(&rec, 0, sizeof rec);
        rec.command = cmd;
        memcpy(rec.payload, &c, sizeof c);
        return send(rec);
    }
    // A slot-addressed command; value goes where the reserve command reads it.
    int32_t slot_command(int32_t cmd, int32_t index, ControlRequest* out = nullptr, int32_t value = 0) {
        ControlRequest rec;
        memset(&rec, 0, sizeof rec);
        rec.command = cmd;
        rec.index = index;
        memcpy(rec.payload, &value, sizeof value);
        int32_t r = send(rec);
        if (out) *out = rec;
        return r;
    }
    int32_t disable(DeviceConfig c, uint16_t force) {
        c.force = force;
        return command(TAVO_CMD_DISABLE, c);
    }

    int added(int minor) {
        std::lock_guard<std::mutex> g(disks.mu);
        int n = 0;
        for (auto& e : disks.events) n += e.kind == KBLK_ADDED && e.disk.dev == blk_dev_of(minor);
        return n;
    }
    // Enabled, and its disk announced to the host (the event comes just
    // after the disk is registered).
    bool online(const DeviceConfig& c, int minor) {
        int before = added(minor);
        if (command(TAVO_CMD_ENABLE, c) != 0) return false;
        kblk_disk disk;
        return wait_until([&] { return added(minor) > before && kblk_disk_info(blk_dev_of(minor), &disk) == 0; },
                          30000);
    }

    const block_device_operations* bops() { return kblk_fops(kMajorBlk); }
    int open_disk(int minor) {
        inode n{blk_dev_of(minor)};
        file f{};
        return bops()->open(&n, &f);
    }
    int release_disk(int minor) {
        inode n{blk_dev_of(minor)};
        file f{};
        return bops()->release(&n, &f);
    }
};

TEST_F(ModuleEndToEnd, AVolumeThroughTheControlDeviceTheDiskTheRawDeviceAndTheStatusFile) {
    DeviceConfig cfg = volume("vol");
    EXPECT_EQ(command(TAVO_CMD_ADD_CONFIG, cfg), 0);
    ASSERT_NE(ccb_state.devices[0], nullptr);
    ASSERT_TRUE(online(cfg, 0));
    kblk_disk disk;
    ASSERT_EQ(kblk_disk_info(blk_dev_of(0), &disk), 0);
    EXPECT_EQ(disk.sectors, (uint64_t)kPages * 512);
    EXPECT_EQ(disk.read_only, 0);
    EXPECT_EQ(disk.hardsect, 512);
    EXPECT_EQ(disk.max_sectors, 128);
    EXPECT_EQ(disks.count(KBLK_ADDED), 1);
    unsigned long sectors = 0;
    {
        inode n{blk_dev_of(0)};
        file f{};
        EXPECT_EQ(bops()->ioctl(&n, &f, BLKGETSIZE, (unsigned long)&sectors), 0);
    }
    EXPECT_EQ(sectors, (unsigned long)kPages * 512);

    // Block I/O through the submission entry, written and read back.
    std::string w = pattern(1 << 20, 11);
    ASSERT_TRUE(block_io(WRITE, w, 2048, blk_dev_of(0)));
    std::string r(w.size(), '?');
    ASSERT_TRUE(block_io(READ, r, 2048, blk_dev_of(0)));
    EXPECT_TRUE(r == w);

    // The raw device reads what the disk wrote, and writes what the disk reads.
    const file_operations* raw = kchr_fops(kMajorRaw);
    ASSERT_NE(raw, nullptr);
    inode rn{MKDEV(kMajorRaw, 0)};
    file rf{};
    ASSERT_EQ(raw->open(&rn, &rf), 0);
    pages buf(4 * 4096);
    loff_t pos = 2048 * 512;
    EXPECT_EQ(raw->read(&rf, buf.p, buf.n, &pos), (ssize_t)buf.n);
    EXPECT_EQ(pos, (loff_t)(2048 * 512 + buf.n));
    EXPECT_EQ(memcmp(buf.p, w.data(), buf.n), 0);
    std::string w2 = pattern(buf.n, 12);
    memcpy(buf.p, w2.data(), buf.n);
    pos = 8192 * 512;
    EXPECT_EQ(raw->write(&rf, buf.p, buf.n, &pos), (ssize_t)buf.n);
    EXPECT_EQ(raw->release(&rn, &rf), 0);
    std::string back(64 * 1024, '?');
    ASSERT_TRUE(block_io(READ, back, 8192, blk_dev_of(0)));
    EXPECT_TRUE(back.substr(0, buf.n) == w2);

    // The status file shows the device online with its totals: 1 MiB and
    // 5 pages read in 21 requests, 1 MiB and 4 pages written in 20.
    std::string text = kproc_read_all("tavo/client", 1024);
    std::ostringstream want;
    want << "Device: 0 ( " << group << ":vol )\n"
         << "   Status:   Online ( Active )\n"
         << "   Read:     1104 KiB ( Requests: 21 )\n"
         << "   Write:    1040 KiB ( Requests: 20 )\n";
    EXPECT_EQ(text.rfind("Version:08/27/04,6.0.25.0015\nMajors:176:177:178:\n", 0), 0u) << text;
    EXPECT_NE(text.find(want.str()), std::string::npos) << text;
    EXPECT_NE(text.find("   BSize:    512\n   Capacity: 1048576 kb\n"), std::string::npos) << text;

    // --list style enumeration, then the device's statistics.
    ControlRequest rec;
    ASSERT_EQ(slot_command(TAVO_CMD_ENUM, -1, &rec), 0);
    EXPECT_EQ(rec.index, 0);
    EXPECT_STREQ((const char*)rec.payload, group.c_str());
    EXPECT_STREQ((const char*)rec.payload + 256, "vol");
    EXPECT_EQ(slot_command(TAVO_CMD_ENUM, 0), -1);
    ASSERT_EQ(slot_command(TAVO_CMD_GET_STATS, 0, &rec), 0);
    int32_t state;
    ovix_device_stats stats;
    memcpy(&state, rec.payload, sizeof state);
    memcpy(&stats, rec.payload + 4, sizeof stats);
    EXPECT_EQ(state, 1);
    EXPECT_EQ(stats.read_requests, 21u);
    EXPECT_EQ(stats.read_bytes, 1104u * 1024);
    EXPECT_EQ(stats.write_requests, 20u);
    EXPECT_EQ(stats.write_bytes, 1040u * 1024);
    EXPECT_EQ(slot_command(TAVO_CMD_GET_STATS, 1), -1);

    // Open: an unforced disable is refused, until the release.
    ASSERT_EQ(open_disk(0), 0);
    EXPECT_EQ(kmodule_use_count(), 1);
    EXPECT_EQ(disable(cfg, 0), -23);
    EXPECT_EQ(command(TAVO_CMD_DELETE_CONFIG, cfg), -23);
    EXPECT_EQ(release_disk(0), 0);
    EXPECT_EQ(disable(cfg, 0), 0);
    EXPECT_EQ(disks.count(KBLK_REMOVED), 1);
    EXPECT_EQ(kblk_disk_info(blk_dev_of(0), &disk), -ENODEV);
    EXPECT_EQ(command(TAVO_CMD_DELETE_CONFIG, cfg), 0);
    EXPECT_EQ(ccb_state.devices[0], nullptr);
    EXPECT_EQ(slot_command(TAVO_CMD_ENUM, -1), -1);
    EXPECT_EQ(kproc_read_all("tavo/client"), "Version:08/27/04,6.0.25.0015\nMajors:176:177:178:\n");
}

TEST_F(ModuleEndToEnd, AVolumeDeletedInTheClusterWhileOpenThenANewVolumeInItsSlot) {
    DeviceConfig old_cfg = volume("vol");
    ASSERT_EQ(command(TAVO_CMD_ADD_CONFIG, old_cfg), 0);
    ASSERT_TRUE(online(old_cfg, 0));
    std::string w = pattern(64 * 1024, 21);
    ASSERT_TRUE(block_io(WRITE, w, 0, blk_dev_of(0)));
    ASSERT_EQ(open_disk(0), 0);

    ccb* d = ccb_state.devices[0];
    net->delete_volume("vol");
    ASSERT_TRUE(wait_until([&] { return d->state == 3 && d->running == 0; }, 30000));
    ASSERT_TRUE(wait_until([&] { return disks.count(KBLK_REMOVED) == 1; }, 30000));
    // The old volume's cached buffers went at the unplug, before any new disk.
    {
        std::lock_guard<std::mutex> g(disks.mu);
        bool invalidated = false;
        for (auto& e : disks.events) {
            if (e.kind == KBLK_INVALIDATED && e.disk.dev == blk_dev_of(0)) invalidated = true;
            if (e.kind == KBLK_REMOVED) {
                EXPECT_TRUE(invalidated) << "removed before its buffers were invalidated";
            }
        }
    }
    EXPECT_EQ(open_disk(0), -ENODEV);
    std::string lost(64 * 1024, 'x');
    EXPECT_FALSE(block_io(WRITE, lost, 0, blk_dev_of(0)));

    // The open keeps the slot from being reused.
    EXPECT_EQ(command(TAVO_CMD_DELETE_CONFIG, old_cfg), -23);
    EXPECT_EQ(disable(old_cfg, 0), -23);
    EXPECT_EQ(disable(old_cfg, 1), -18);
    EXPECT_EQ(release_disk(0), 0);
    EXPECT_EQ(command(TAVO_CMD_DELETE_CONFIG, old_cfg), 0);

    // A new volume in the same slot: none of the old one's data, its own
    // opens only, and a stale release leaves its count alone.
    DeviceConfig new_cfg = volume("two", 0);
    ASSERT_EQ(command(TAVO_CMD_ADD_CONFIG, new_cfg), 0);
    ASSERT_TRUE(online(new_cfg, 0));
    kblk_disk disk;
    ASSERT_EQ(kblk_disk_info(blk_dev_of(0), &disk), 0);
    EXPECT_EQ(disk.sectors, 64u * 512);
    std::string r(64 * 1024, '?');
    ASSERT_TRUE(block_io(READ, r, 0, blk_dev_of(0)));
    EXPECT_TRUE(r == std::string(r.size(), '\0'));
    EXPECT_EQ(ovix_block_open_count(0), 0);
    ASSERT_EQ(open_disk(0), 0);
    EXPECT_EQ(ovix_block_open_count(0), 1);
    EXPECT_EQ(disable(new_cfg, 0), -23);
    EXPECT_EQ(release_disk(0), 0);
    EXPECT_EQ(ovix_block_open_count(0), 0);
    EXPECT_EQ(disable(new_cfg, 0), 0);
    EXPECT_EQ(command(TAVO_CMD_DELETE_CONFIG, new_cfg), 0);
}

// Unload with three devices online: each is disabled and deleted while
// the block major is still there, and nothing is left.
TEST_F(ModuleEndToEnd, UnloadWithThreeDevicesOnline) {
    static std::atomic<int> removed_with_major{0};
    removed_with_major = 0;
    struct hook_ctx {
        disk_events* disks;
    } ctx{&disks};
    kblk_set_hook(
        [](void* c, const kblk_event* ev) {
            if (ev->kind == KBLK_REMOVED && kblk_find("tavodisk") == kMajorBlk) removed_with_major++;
            disk_events::hook(static_cast<hook_ctx*>(c)->disks, ev);
        },
        &ctx);
    const char* names[] = {"vol", "two", "three"};
    for (int i = 0; i < 3; i++) {
        DeviceConfig c = volume(names[i]);
        ASSERT_EQ(command(TAVO_CMD_ADD_CONFIG, c), 0);
        ASSERT_TRUE(online(c, i)) << names[i];
    }
    EXPECT_EQ(disks.count(KBLK_ADDED), 3);
    unload();
    EXPECT_EQ(disks.count(KBLK_REMOVED), 3);
    EXPECT_EQ(removed_with_major.load(), 3);
    for (int i = 0; i < 3; i++) EXPECT_EQ(ovix_block_open_count(i), 0);
}

// ---- random command sequences against a model of the device table

// What the table should hold for one slot.
struct slot_model {
    bool present = false;
    int name = -1; // index into the property test's names
    bool enabled = false;
    bool reserved = false;
    int opens = 0; // per minor: outlives the device
};

struct table_model {
    slot_model slots[CCB_MAX_DEVICES];
    int find_names(int name) const {
        for (int i = 0; i < CCB_MAX_DEVICES; i++)
            if (slots[i].present && slots[i].name == name) return i;
        return -1;
    }
    int first_free() const {
        for (int i = 0; i < CCB_MAX_DEVICES; i++)
            if (!slots[i].present) return i;
        return CCB_MAX_DEVICES;
    }
};

class ModuleCommandSequences : public ModuleEndToEnd {
  protected:
    struct name_pair {
        bool real; // of the cluster's group: plugs in once enabled
        const char* volume;
    };
    // Devices of another group look for a manager where none listens.
    const name_pair names[5] = {{true, "vol"}, {true, "two"}, {true, "three"}, {false, "vol"}, {false, "two"}};
    static constexpr int kSlots = 6; // explicit slots drawn from 0..kSlots-1

    DeviceConfig config_of(int name, int16_t slot) {
        DeviceConfig c = volume(names[name].volume, slot);
        // Shared: a volume's lock held by a device deleted a moment ago does
        // not keep the next device of that volume out.
        c.lock_mode = 1;
        if (!names[name].real) {
            strcpy(c.management_group, "nowhere");
            c.unicast_list[0] = peer_inet_net(127, 0, 0, 2);
        }
        return c;
    }
    // The slot a config addresses in the model, or -1.
    int find(const table_model& m, const DeviceConfig& c) {
        if (c.slot != -1) return c.slot >= 0 && c.slot < CCB_MAX_DEVICES && m.slots[c.slot].present ? c.slot : -1;
        for (int i = 0; i < CCB_MAX_DEVICES; i++) {
            if (!m.slots[i].present) continue;
            const name_pair& n = names[m.slots[i].name];
            bool real = strcmp(c.management_group, "nowhere") != 0;
            if (n.real == real && !strcmp(n.volume, c.volume_name)) return i;
        }
        return -1;
    }
    // A config addressing slot s: by its names or by its number.
    DeviceConfig address(const table_model& m, int s, bool by_names, std::mt19937& rng) {
        if (by_names && m.slots[s].present) return config_of(m.slots[s].name, -1);
        if (by_names) return config_of((int)(rng() % 5), -1);
        return config_of(0, (int16_t)s);
    }
};

TEST_F(ModuleCommandSequences, ResultsFollowTheModelAndUnloadLeavesNothing) {
    const char* soak = getenv("TAVO_SOAK");
    int mult = soak ? std::max(1, atoi(soak)) : 1;
    const uint32_t seed = 0x17e2e;
    const int steps = 8000 * mult;
    std::mt19937 rng(seed);
    table_model m;
    std::string trail;
    auto where = [&](int step) {
        return "seed " + std::to_string(seed) + " step " + std::to_string(step) + ": " + trail;
    };

    for (int step = 0; step < steps && !HasFailure(); step++) {
        // Mostly a slot in use, and for opens mostly one online.
        int s = (int)(rng() % kSlots);
        std::vector<int> used, online;
        for (int i = 0; i < kSlots; i++) {
            if (m.slots[i].present) used.push_back(i);
            if (m.slots[i].present && m.slots[i].enabled && names[m.slots[i].name].real) online.push_back(i);
        }
        int op = (int)(rng() % 16);
        if (op >= 14) op = 12 + (op - 14); // opens and releases twice as often
        if ((op == 12 || op == 13) && !online.empty() && rng() % 4 != 0)
            s = online[rng() % online.size()];
        else if (!used.empty() && rng() % 4 != 0)
            s = used[rng() % used.size()];
        bool by_names = rng() % 2;
        std::ostringstream what;
        int32_t got = 0, want = 0;
        switch (op) {
        case 0:
        case 1: { // add, by free slot or explicit
            int name = (int)(rng() % 5);
            bool pick = rng() % 3 != 0;
            if (!pick && m.find_names(name) >= 0) break; // one device per volume
            DeviceConfig c = config_of(name, pick ? (int16_t)-1 : (int16_t)s);
            int slot = pick ? m.first_free() : s;
            if (pick && m.find_names(name) >= 0)
                want = -10;
            else if (m.slots[slot].present)
                want = -10;
            else
                want = 0;
            what << "add " << name << " slot " << (pick ? -1 : s);
            got = command(TAVO_CMD_ADD_CONFIG, c);
            if (want == 0) m.slots[slot] = slot_model{true, name, false, false, m.slots[slot].opens};
            break;
        }
        case 2:
        case 3: { // enable
            DeviceConfig c = address(m, s, by_names, rng);
            int slot = find(m, c);
            want = slot < 0 ? -11 : m.slots[slot].enabled ? -17 : 0;
            what << "enable slot " << slot;
            got = command(TAVO_CMD_ENABLE, c);
            if (want == 0) {
                m.slots[slot].enabled = true;
                if (names[m.slots[slot].name].real) {
                    kblk_disk disk;
                    EXPECT_TRUE(wait_until([&] { return kblk_disk_info(blk_dev_of(slot), &disk) == 0; }, 30000))
                        << where(step) << " never plugged in";
                }
            }
            break;
        }
        case 4:
        case 5: { // disable, forced or not (only 1 forces)
            uint16_t force = (uint16_t)(rng() % 3);
            DeviceConfig c = address(m, s, by_names, rng);
            int slot = find(m, c);
            want = slot < 0 ? -11 : force != 1 && m.slots[slot].opens > 0 ? -23 : !m.slots[slot].enabled ? -18 : 0;
            what << "disable " << slot << " force " << force;
            got = disable(c, force);
            if (want == 0) m.slots[slot].enabled = false;
            break;
        }
        case 6: { // delete
            DeviceConfig c = address(m, s, by_names, rng);
            int slot = find(m, c);
            want = slot < 0 ? -11 : m.slots[slot].opens > 0 ? -23 : m.slots[slot].enabled ? -17 : 0;
            what << "delete " << slot;
            got = command(TAVO_CMD_DELETE_CONFIG, c);
            if (want == 0) m.slots[slot] = slot_model{};
            break;
        }
        case 7: { // the gossip list: the manager again, or a count out of range
            DeviceConfig c = m.slots[s].present ? config_of(m.slots[s].name, (int16_t)s) : config_of(0, (int16_t)s);
            int pick = (int)(rng() % 3);
            if (pick == 1) c.unicast_count = 17;
            if (pick == 2) c.unicast_count = -1;
            want = !m.slots[s].present ? -11 : pick ? -15 : 0;
            what << "gossip " << s << " pick " << pick;
            got = command(TAVO_CMD_MODIFY_GOSSIP_LIST, c);
            break;
        }
        case 8: { // enumeration from a slot, or from the start
            int from = rng() % 3 == 0 ? -1 : s;
            ControlRequest rec;
            int next = -1;
            if (from == -1 || m.slots[from].present)
                for (int i = from + 1; i < CCB_MAX_DEVICES && next < 0; i++)
                    if (m.slots[i].present) next = i;
            want = next < 0 ? -1 : 0;
            what << "enum " << from;
            got = slot_command(TAVO_CMD_ENUM, from, &rec);
            if (got == 0) {
                EXPECT_EQ(rec.index, next) << where(step);
                EXPECT_STREQ((const char*)rec.payload + 256, names[m.slots[next].name].volume) << where(step);
            }
            break;
        }
        case 9: { // statistics, or their reset
            int32_t cmd = rng() % 2 ? TAVO_CMD_GET_STATS : TAVO_CMD_RESET_STATS;
            int index = rng() % 8 == 0 ? CCB_MAX_DEVICES : s;
            want = index < CCB_MAX_DEVICES && m.slots[index].present ? 0 : -1;
            what << "stats " << cmd << " " << index;
            got = slot_command(cmd, index);
            break;
        }
        case 10: { // reserve and release the reservation
            int32_t value = (int32_t)(rng() % 3);
            const slot_model& x = m.slots[s];
            want = !x.present ? -1 : value == 1 && !x.reserved ? 0 : value == 0 && x.reserved ? 0 : -100;
            what << "reserve " << s << " " << value;
            got = slot_command(TAVO_CMD_ISCSI_RESERVE, s, nullptr, value);
            if (want == 0) m.slots[s].reserved = value == 1;
            break;
        }
        case 11: { // records the table refuses
            int pick = (int)(rng() % 5);
            DeviceConfig c = config_of((int)(rng() % 5), -1);
            int32_t cmd = TAVO_CMD_ADD_CONFIG;
            if (pick == 0) { // a name that fills its field
                memset(c.volume_name, 'v', sizeof c.volume_name);
                want = -15;
            } else if (pick == 1) {
                c.slot = CCB_MAX_DEVICES;
                want = -19;
            } else if (pick == 2) {
                c.slot = -2;
                want = -10;
            } else if (pick == 3) {
                cmd = (int32_t)(rng() % 2 ? 12345 : TAVO_CMD_GET_MASK);
                want = -22;
            } else {
                cmd = TAVO_CMD_TRACE_ADD;
                memset(c.management_group, 'x', sizeof c.management_group);
                memset(c.volume_name, 'x', sizeof c.volume_name);
                memset(c.auth_group, 'x', sizeof c.auth_group);
                memset(c.reserved_name, 'x', sizeof c.reserved_name);
                memset(&c.reserved0, 'x', sizeof c - offsetof(DeviceConfig, reserved0));
                want = -15;
            }
            what << "bad " << pick;
            got = command(cmd, c);
            break;
        }
        case 12: { // open
            const slot_model& x = m.slots[s];
            bool plugged = x.present && x.enabled && names[x.name].real;
            want = plugged ? 0 : -ENODEV;
            what << "open " << s;
            got = open_disk(s);
            if (got == 0) m.slots[s].opens++;
            break;
        }
        case 13: { // release, also with nothing open
            what << "release " << s;
            got = release_disk(s);
            want = 0;
            if (m.slots[s].opens > 0) {
                m.slots[s].opens--;
            } else {
                kmodule_use_inc(); // a release beyond the opens
            }
            break;
        }
        }
        trail += what.str() + " -> " + std::to_string(got) + "; ";
        if (trail.size() > 600) trail.erase(0, trail.size() - 600);
        EXPECT_EQ(got, want) << where(step);
        for (int i = 0; i < kSlots; i++) {
            EXPECT_EQ(ccb_state.devices[i] != nullptr, m.slots[i].present) << where(step) << " slot " << i;
            EXPECT_EQ(ovix_block_open_count(i), m.slots[i].opens) << where(step) << " slot " << i;
            if (m.slots[i].present && ccb_state.devices[i]) {
                EXPECT_EQ(ccb_state.devices[i]->client != nullptr, m.slots[i].enabled) << where(step) << " slot " << i;
            }
        }
    }
    // The module's users are the opens; released, unload takes the rest.
    for (int i = 0; i < kSlots; i++)
        while (m.slots[i].opens-- > 0) EXPECT_EQ(release_disk(i), 0);
    EXPECT_EQ(kmodule_use_count(), 0) << where(steps);
    unload();
}

} // namespace
