// The status file against a fixed set of device records, read in pieces
// the way the kernel reads a read_proc file, and a reader racing deletes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/ccb.h"
#include "kernel/khost.h"
#include "kernel/ktest.h"
#include "kernel/proc_fs.h"
#include "linux/ovix_os.h"

namespace {

// Lists fake device records through ovix_proc_create, reads tavo/client back and compares the text
// with strings built here independently of the driver. ProcTest makes the file before a test and
// removes it after; FakeDevice owns the record and its names, and block() formats what one device
// should look like. The listing is state shared by all these calls, so a listed record has to go
// through ovix_proc_destroy before its FakeDevice is freed. The race test runs that same order
// against a second thread that keeps reading.
const std::string kHeader = "Version:08/27/04,6.0.25.0015\nMajors:176:177:178:\n";

// A device record as the table keeps it, with what the file shows.
struct FakeDevice {
    // The names are strdup copies because the destructor releases them with free(). Counters a
    // test leaves alone are expected to show as 0, and the state as "Starting".
    explicit FakeDevice(int32_t slot, const std::string& group = "grp", const std::string& vol = "vol")
        : d(new ccb()) {
        d->slot = slot;
        d->mgmt_group = strdup(group.c_str());
        d->volume = strdup(vol.c_str());
        // All ones in a counter that block() has no field for: if it reached the text, the exact
        // comparisons would fail.
        d->stats.reserved[1] = ~(uint64_t)0;
    }
    ~FakeDevice() {
        free(d->mgmt_group);
        free(d->volume);
    }
    std::unique_ptr<ccb> d;
};

// kb is passed in ready-made rather than derived from npages, so the driver's conversion is
// checked against a constant. One page is 256 kb, hence 1024 for npages = 4.
std::string block(int slot, const char* group, const char* vol, const char* status, const char* read,
                  uint64_t read_req, const char* write, uint64_t write_req, uint64_t ops, uint64_t syncs,
                  uint64_t cycles, uint64_t kb) {
    char buf[1024];
    snprintf(buf, sizeof buf,
             "Device: %d ( %s:%s )\n   Status:   %s\n   Read:     %s ( Requests: %llu )\n"
             "   Write:    %s ( Requests: %llu )\n   ops:      %llu ( sync = %llu )\n   Cycles:   %llu\n"
             "   BSize:    512\n   Capacity: %llu kb\n",
             slot, group, vol, status, read, (unsigned long long)read_req, write, (unsigned long long)write_req,
             (unsigned long long)ops, (unsigned long long)syncs, (unsigned long long)cycles,
             (unsigned long long)kb);
    return buf;
}

// The file's text with the one device listed.
std::string text_with(FakeDevice& f) {
    // Set the record's fields before calling this. It unlists the device again, so a loop can
    // reuse one slot for case after case and free each record at once.
    ovix_proc_create(f.d.get());
    std::string text = kproc_read_all("tavo/client");
    ovix_proc_destroy(f.d.get());
    return text;
}

class ProcTest : public ::testing::Test {
  protected:
    // The three majors must match those in kHeader. A failed ASSERT here keeps the test body from
    // running.
    void SetUp() override { ASSERT_EQ(ovix_proc_init(176, 177, 178), 0); }
    void TearDown() override {
        ovix_proc_cleanup();
        EXPECT_FALSE(kproc_exists("tavo"));
    }
    // One read(2) of n bytes; the text, with the position moved.
    std::string read(size_t n, long long* pos) {
        std::vector<char> buf(n);
        long got = kproc_read("tavo/client", buf.data(), n, pos);
        EXPECT_GE(got, 0);
        // A negative result fails the expectation above and becomes an empty string, which callers
        // looping over reads take as the end, so an error cannot loop forever.
        return std::string(buf.data(), got > 0 ? (size_t)got : 0);
    }
};

TEST_F(ProcTest, NoDevicesGivesTheHeaderThenEndOfFile) {
    long long pos = 0;
    EXPECT_EQ(read(4096, &pos), kHeader);
    EXPECT_EQ(read(4096, &pos), "");
    // A position past every slot is the end too.
    pos = 70;
    EXPECT_EQ(read(4096, &pos), "");
}

TEST_F(ProcTest, DevicesInSlotsZeroAndFive) {
    FakeDevice a(0, "groupA", "volA");
    FakeDevice b(5, "groupB", "volB");
    b.d->state = 1;
    b.d->npages = 4; // 2048 sectors
    b.d->stats.read_bytes = 3ull << 30;
    b.d->stats.read_requests = 12;
    b.d->stats.write_bytes = 10241;
    b.d->stats.write_requests = 3;
    b.d->stats.ops = 40;
    b.d->stats.syncs = 2;
    b.d->stats.cycles = 99;
    // Slot 5 is listed before slot 0 on purpose: the text has to follow slot order, not the order
    // of creation.
    ovix_proc_create(b.d.get());
    ovix_proc_create(a.d.get());
    std::string want = kHeader + block(0, "groupA", "volA", "Starting", "0 B", 0, "0 B", 0, 0, 0, 0, 0) +
                       block(5, "groupB", "volB", "Online ( Active )", "3072 MiB", 12, "10 KiB", 3, 40, 2, 99, 1024);
    EXPECT_EQ(kproc_read_all("tavo/client"), want);

    ovix_proc_destroy(a.d.get());
    EXPECT_EQ(kproc_read_all("tavo/client"),
              kHeader + block(5, "groupB", "volB", "Online ( Active )", "3072 MiB", 12, "10 KiB", 3, 40, 2, 99, 1024));
    ovix_proc_destroy(b.d.get());
    EXPECT_EQ(kproc_read_all("tavo/client"), kHeader);
}

// The sizes fit one rule: divide by 1024, dropping the remainder, while the value is above 10240.
// So 10240 stays in bytes, 10241 becomes 10 KiB, and 10241 GiB goes one step further to 10 TiB.
TEST_F(ProcTest, ScaledSizesStatesAndCapacity) {
    struct Case {
        uint64_t bytes;
        const char* shown;
    } sizes[] = {
        {0, "0 B"},
        {10240, "10240 B"},
        {10241, "10 KiB"},
        {5ull << 20, "5120 KiB"},
        {3ull << 30, "3072 MiB"},
        {10241ull << 30, "10 TiB"},
        {~0ull, "15 EiB"},
    };
    for (const Case& c : sizes) {
        FakeDevice f(1);
        f.d->stats.read_bytes = c.bytes;
        std::string text = text_with(f);
        // Label, value and line end are searched as one string, so a longer number or another unit
        // cannot match by accident.
        EXPECT_NE(text.find(std::string("   Read:     ") + c.shown + " ( Requests: 0 )\n"), std::string::npos)
            << c.bytes << "\n" << text;
    }
    struct State {
        int32_t state;
        const char* shown;
    } states[] = {{0, "Starting"},         {1, "Online ( Active )"},
                  {2, "Online ( Lost Manager )"}, {3, "Deleted"},
                  {7, "Unknown ( 7 )"},      {-2, "Unknown ( -2 )"}};
    for (const State& s : states) {
        FakeDevice f(2);
        f.d->state = s.state;
        EXPECT_NE(text_with(f).find(std::string("   Status:   ") + s.shown + "\n"), std::string::npos) << s.state;
    }
    struct Cap {
        uint64_t npages;
        const char* shown;
    } caps[] = {{0, "0 kb"}, {1, "256 kb"}, {4096, "1048576 kb"}, {(1ull << 55) - 1, "9223372036854775552 kb"}};
    // The last case is the largest page count whose sectors, 512 a page, still fit 64 bits. Its
    // capacity is (2^55 - 1) * 256 = 2^63 - 256 kb; going through bytes would overflow.
    for (const Cap& c : caps) {
        FakeDevice f(3);
        f.d->npages = c.npages;
        EXPECT_NE(text_with(f).find(std::string("   Capacity: ") + c.shown + "\n"), std::string::npos) << c.npages;
    }
}

TEST_F(ProcTest, SlotsOutsideTheTableAreIgnored) {
    // The nearest slots on either side of the valid 0 to 63.
    FakeDevice low(-1), high(64);
    ovix_proc_create(low.d.get());
    ovix_proc_create(high.d.get());
    ovix_proc_create(nullptr);
    ovix_proc_destroy(nullptr);
    EXPECT_EQ(ovix_proc_resize(nullptr), 0);
    EXPECT_EQ(kproc_read_all("tavo/client"), kHeader);
}

// Every read returns whole device blocks, and the next read continues with
// the first block that did not fit.
TEST_F(ProcTest, SmallReadsGiveWholeBlocks) {
    std::vector<std::unique_ptr<FakeDevice>> devs;
    // Steps of 1 and 2 give slots 0, 1, 3, 4, 6, 7 and so on up to 63, leaving every third slot
    // empty, so a continued read also has to skip gaps.
    for (int i = 0; i < 64; i += (i % 3 == 0 ? 1 : 2)) {
        devs.push_back(std::make_unique<FakeDevice>(i, "group" + std::to_string(i), "v"));
        devs.back()->d->stats.cycles = (uint64_t)i * 1000003;
        ovix_proc_create(devs.back()->d.get());
    }
    const std::string whole = kproc_read_all("tavo/client", 65536);
    ASSERT_EQ(whole.compare(0, kHeader.size(), kHeader), 0);
    for (size_t n : {420u, 700u, 1000u}) {
        long long pos = 0;
        std::string joined;
        int reads = 0;
        for (;;) {
            std::string piece = read(n, &pos);
            if (piece.empty()) break;
            ASSERT_LT(piece.size(), n);
            if (reads++ > 0) {
                ASSERT_EQ(piece.compare(0, 8, "Device: "), 0) << n << ": " << piece;
            }
            // This holds for the first piece too: the header alone would end in a colon, so at
            // least one block must come with it.
            ASSERT_EQ(piece.substr(piece.size() - 3), "kb\n") << n;
            joined += piece;
        }
        // Equality shows that no block was lost or repeated where two reads meet; the count below
        // shows that the text really was split.
        EXPECT_EQ(joined, whole) << n;
        EXPECT_GT(reads, 2) << n;
    }
    for (auto& f : devs) ovix_proc_destroy(f->d.get());
}

// A delete frees the names and the record right after the listing is
// cleared; a reader never meets them freed.
TEST_F(ProcTest, ReaderRacesDelete) {
    std::atomic<bool> stop{false};
    std::atomic<int> blocks{0};
    std::thread reader([&] {
        while (!stop) {
            std::string t = kproc_read_all("tavo/client", 512);
            for (size_t p = t.find("Device: "); p != std::string::npos; p = t.find("Device: ", p + 1)) {
                size_t end = t.find(" kb\n", p);
                // A failed ASSERT leaves only the reader's lambda; the main thread goes on until
                // its round limit.
                ASSERT_NE(end, std::string::npos) << t;
                ASSERT_NE(t.find("( group-long-name-", p), std::string::npos);
                blocks++;
            }
        }
    });
    // At least 400 rounds, then more until the reader has seen 50 blocks; otherwise the deletes
    // might never have overlapped a read.
    for (int round = 0; round < 400 || blocks.load() < 50; round++) {
        std::vector<FakeDevice*> devs;
        for (int s = 0; s < 8; s++) {
            auto* f = new FakeDevice(s * 7, "group-long-name-" + std::to_string(round), "volume" + std::to_string(s));
            devs.push_back(f);
            ovix_proc_create(f->d.get());
        }
        for (FakeDevice* f : devs) {
            ovix_proc_destroy(f->d.get());
            // Overwriting the name before the free makes a late reader show up as a missing group
            // name, even if the freed memory would still have held the old text.
            memset(f->d->mgmt_group, 'X', strlen(f->d->mgmt_group));
            delete f;
        }
        // Ends the loop if the reader has stopped or never finds a block; the final count then
        // fails the test.
        if (round > 100000) break;
    }
    stop = true;
    // The reader uses stop and blocks by reference, so it must finish before they go out of scope.
    reader.join();
    EXPECT_GE(blocks.load(), 50);
}

// Stands outside ProcTest because that fixture requires ovix_proc_init to succeed, while here the
// directory name is taken first.
TEST(ProcSetup, HeldDirectoryFailsAndCleanupRemovesOnlyItsOwn) {
    klog_clear_all();
    proc_dir_entry* held = proc_mkdir("tavo", nullptr);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(ovix_proc_init(176, 177, 178), -1);
    EXPECT_TRUE(klog_contains("Failed to make proc entry for tavo\n"));
    FakeDevice f(0);
    ovix_proc_create(f.d.get()); // no file: nothing to list
    ovix_proc_destroy(f.d.get());
    EXPECT_EQ(ovix_proc_cleanup(), 0);
    // A second cleanup also answers 0, and neither call removes the directory, which the failed
    // init did not make.
    EXPECT_EQ(ovix_proc_cleanup(), 0);
    EXPECT_TRUE(kproc_exists("tavo"));
    remove_proc_entry("tavo", nullptr);

    // Once the name is free again, the file is made.
    ASSERT_EQ(ovix_proc_init(1, 2, 3), 0);
    EXPECT_EQ(kproc_read_all("tavo/client"), "Version:08/27/04,6.0.25.0015\nMajors:1:2:3:\n");
    EXPECT_EQ(ovix_proc_cleanup(), 0);
    EXPECT_FALSE(kproc_exists("tavo"));
}

} // namespace
