// Character, block and /proc registration, the caller's rights and memory,
// kiobufs, the module's parameters and use count.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kernel/blkdev.h"
#include "kernel/iobuf.h"
#include "kernel/khost.h"
#include "kernel/module.h"
#include "kernel/proc_fs.h"
#include "kernel/slab.h"
#include "kernel/uaccess.h"
#include "tests/support/test_support.h"

namespace {

// Counts calls of fake_open, which also leaves the minor in private_data as a plain number; a test
// can see from the two that the right table was called with the right device.
int g_opens;
int fake_open(inode* i, file* f) {
    g_opens++;
    f->private_data = (void*)(uintptr_t)MINOR(i->i_rdev);
    return 0;
}
int fake_release(inode*, file*) { return 0; }
// Echoes the command, so the result proves that the call and its argument arrived.
int fake_ioctl(inode*, file*, unsigned cmd, unsigned long) { return (int)cmd; }
// The two tables hold the same functions; only their addresses tell the owners apart.
file_operations fops_a = {nullptr, nullptr, nullptr, fake_ioctl, fake_open, fake_release};
file_operations fops_b = {nullptr, nullptr, nullptr, fake_ioctl, fake_open, fake_release};

TEST(CharDevice, RegisterFindCallUnregister) {
    ASSERT_EQ(register_chrdev(176, "tavoctrl", &fops_a), 0);
    EXPECT_EQ(register_chrdev(176, "other", &fops_b), -EBUSY);
    // 255 is refused as out of range, a different answer from the -EBUSY of a taken major.
    EXPECT_EQ(register_chrdev(255, "big", &fops_b), -EINVAL);
    EXPECT_EQ(kchr_find("tavoctrl"), 176);
    EXPECT_EQ(kchr_find("nope"), -1);
    const file_operations* f = kchr_fops(176);
    ASSERT_EQ(f, &fops_a);
    inode in{MKDEV(176, 3)};
    file fl{};
    g_opens = 0;
    EXPECT_EQ(f->open(&in, &fl), 0);
    EXPECT_EQ(g_opens, 1);
    EXPECT_EQ((uintptr_t)fl.private_data, 3u);
    EXPECT_EQ(f->ioctl(&in, &fl, 10001, 0), 10001);
    // The name must match the registration, so another driver cannot remove this one.
    EXPECT_EQ(unregister_chrdev(176, "other"), -EINVAL);
    EXPECT_EQ(unregister_chrdev(176, "tavoctrl"), 0);
    EXPECT_EQ(kchr_fops(176), nullptr);
    EXPECT_EQ(unregister_chrdev(176, "tavoctrl"), -EINVAL);
    // Major 0: the kernel picks one, which must then be unregistered.
    int m = register_chrdev(0, "dyn", &fops_b);
    // The number is not known beforehand, so it is kept for the lookup and the removal.
    ASSERT_GT(m, 0);
    EXPECT_EQ(kchr_find("dyn"), m);
    EXPECT_EQ(unregister_chrdev((unsigned)m, "dyn"), 0);
}

TEST(Caller, CapabilityPerCallingThread) {
    EXPECT_TRUE(capable(CAP_SYS_ADMIN)); // the loader's own calls
    kcaller user{1234, 0, nullptr};
    {
        kcaller_scope s(user);
        EXPECT_FALSE(capable(CAP_SYS_ADMIN));
        bool other = false;
        // The new thread has no caller record and gets the default right, although this thread is
        // inside the scope. The result is read only after join.
        std::thread([&] { other = capable(CAP_SYS_ADMIN); }).join();
        EXPECT_TRUE(other);
        kcaller root{1, 1, nullptr};
        {
            // Scopes nest: leaving the inner one brings back pid 1234, and leaving the outer one
            // brings back no caller.
            kcaller_scope s2(root);
            EXPECT_TRUE(capable(CAP_SYS_ADMIN));
            EXPECT_EQ(kcaller_current()->pid, 1);
        }
        EXPECT_EQ(kcaller_current()->pid, 1234);
    }
    EXPECT_EQ(kcaller_current(), nullptr);
    // The default holds for the whole process, so it is set back to 1 for later tests.
    kcaller_default_cap(0);
    EXPECT_FALSE(capable(CAP_SYS_ADMIN));
    kcaller_default_cap(1);
}

// A copy stops at the first faulting byte and returns what it left; a short
// copy_from_user leaves zeros behind what it copied.
TEST(Caller, InProcessCopiesFaultShort) {
    char user[64];
    for (int i = 0; i < 64; i++) user[i] = (char)('a' + i % 26);
    char k[64];
    std::memset(k, 'X', sizeof k);
    EXPECT_EQ(copy_from_user(k, user, 64), 0u);
    EXPECT_EQ(std::memcmp(k, user, 64), 0);
    // Bytes 40 to 47 now fault: the copy of 64 stops after 40 and returns 24.
    kuser_fault_range(user + 40, 8);
    std::memset(k, 'X', sizeof k);
    EXPECT_EQ(copy_from_user(k, user, 64), 24u);
    EXPECT_EQ(std::memcmp(k, user, 40), 0);
    EXPECT_EQ(k[40], 0);
    EXPECT_EQ(k[63], 0);
    // Starts inside the faulting range, so none of the 10 bytes is copied.
    EXPECT_EQ(copy_to_user(user + 44, k, 10), 10u);
    // From 30 there are 10 good bytes before 40, which leaves 6 of 16.
    EXPECT_EQ(copy_to_user(user + 30, "0123456789ABCDEF", 16), 6u);
    EXPECT_EQ(std::memcmp(user + 30, "0123456789", 10), 0);
    // The check covers the whole range and fails if any part faults; 48 to 63 lies just behind the
    // bad bytes and passes.
    EXPECT_FALSE(access_ok(VERIFY_READ, user, 64));
    EXPECT_EQ(verify_area(VERIFY_WRITE, user + 48, 16), 0);
    // An empty range switches the faults off again.
    kuser_fault_range(nullptr, 0);
    EXPECT_TRUE(access_ok(VERIFY_READ, user, 64));
    EXPECT_EQ(copy_from_user(k, nullptr, 4), 4u);
    EXPECT_EQ(verify_area(VERIFY_READ, (void*)16, 4), -EFAULT);
    // Start plus length passes the top of the address space, so nothing is copied.
    EXPECT_EQ(copy_to_user((void*)(UINTPTR_MAX - 8), k, 16), 16u); // wraps
    unsigned long v = 0;
    EXPECT_EQ(put_user(2097152ul, (unsigned long*)nullptr), -EFAULT);
    EXPECT_EQ(put_user(2097152, &v), 0);
    EXPECT_EQ(v, 2097152ul);
    unsigned long w = 0;
    EXPECT_EQ(get_user(w, &v), 0);
    EXPECT_EQ(w, v);
}

// The copies of a served process go through its copier: a host reads and
// writes another process's memory this way.
struct FakeProcess {
    std::vector<char> mem = std::vector<char>(256, 0);
    uintptr_t base = 0x10000; // the process's address of mem[0]
    // The copier carries a pointer to this object, so a copied FakeProcess would still serve the
    // original's memory.
    kuser_copier copier{from, to, access, this};
    static FakeProcess* self(void* c) { return static_cast<FakeProcess*>(c); }
    // Tells how many of n bytes from address a lie inside mem: 0 for a start outside it, otherwise
    // at most what is left to the end. At base + 250, a request for 10 gives 6.
    size_t room(const void* a, unsigned long n) {
        uintptr_t x = (uintptr_t)a;
        if (x < base || x >= base + mem.size()) return 0;
        return std::min<size_t>(n, base + mem.size() - x);
    }
    // Like copy_from_user, returns the number of bytes not copied; the process address becomes an
    // index into mem by subtracting base.
    static unsigned long from(void* c, void* to, const void* from, unsigned long n) {
        size_t ok = self(c)->room(from, n);
        std::memcpy(to, self(c)->mem.data() + ((uintptr_t)from - self(c)->base), ok);
        return n - ok;
    }
    static unsigned long to(void* c, void* to, const void* from, unsigned long n) {
        size_t ok = self(c)->room(to, n);
        std::memcpy(self(c)->mem.data() + ((uintptr_t)to - self(c)->base), from, ok);
        return n - ok;
    }
    // Unlike the copies, which may be partial, this grants access only when the whole range fits.
    static int access(void* c, int, const void* a, unsigned long n) { return self(c)->room(a, n) == n; }
};

TEST(Caller, PluggedCopierServesAnotherProcess) {
    FakeProcess p;
    std::memcpy(p.mem.data() + 16, "record", 7);
    kcaller c{4321, 1, &p.copier};
    kcaller_scope s(c);
    EXPECT_FALSE(kuser_in_process());
    char k[16] = {};
    EXPECT_EQ(copy_from_user(k, (void*)(p.base + 16), 7), 0u);
    EXPECT_STREQ(k, "record");
    // 250 + 10 passes the end at 256: six bytes arrive and four are left.
    EXPECT_EQ(copy_to_user((void*)(p.base + 250), "0123456789", 10), 4u);
    EXPECT_EQ(std::string(p.mem.data() + 250, 6), "012345");
    EXPECT_FALSE(access_ok(VERIFY_READ, (void*)(p.base + 200), 100));
    EXPECT_EQ(copy_from_user(k, k, 4), 4u); // our own address means nothing there
}

TEST(Module, ParametersAsTheLoaderGivesThem) {
    static int major_blk = 177;
    static kernel_param kp = {"major_blk_t", &major_blk, "Major", nullptr, 0};
    // Registration lasts beyond the test, so the parameter and its variable are static, and the
    // static initializer registers them once even if the test is repeated.
    static bool once = (kernel_param_register(&kp), true);
    (void)once;
    // rc is 0 for a value taken, -2 for a missing or malformed one and -1 for an unknown name. The
    // rows depend on their order: -5 from the third must survive all the refusals after it.
    // 4294967296 is 2^32, too large for an int.
    struct {
        const char* arg;
        int rc;
        int value;
    } cases[] = {
        {"major_blk_t=200", 0, 200}, {"major_blk_t=0x10", 0, 16},      {"major_blk_t=-5", 0, -5},
        {"major_blk_t=", -2, -5},    {"major_blk_t=12x", -2, -5},      {"major_blk_t=4294967296", -2, -5},
        {"major_blk_t", -2, -5},     {"no_such_param=1", -1, -5},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kernel_param_parse(c.arg), c.rc) << c.arg;
        EXPECT_EQ(major_blk, c.value) << c.arg;
    }
    // Returns to 177, the value the variable had at registration.
    kernel_param_reset_all();
    EXPECT_EQ(major_blk, 177);
}

TEST(Module, UseCount) {
    // The count belongs to the process, so the test measures against where it stands now.
    int base = kmodule_use_count();
    MOD_INC_USE_COUNT;
    MOD_INC_USE_COUNT;
    EXPECT_EQ(kmodule_use_count(), base + 2);
    EXPECT_TRUE(MOD_IN_USE);
    MOD_DEC_USE_COUNT;
    MOD_DEC_USE_COUNT;
    EXPECT_EQ(kmodule_use_count(), base);
}

// ---- block devices ----

constexpr unsigned kMajor = 177;
// One entry per minor. SetUp installs these arrays as the tables for kMajor, and plug() fills an
// entry before announcing the disk.
int sizes_kb[256], block_sizes[256], hard_sizes[256], max_secs[256];

std::atomic<int> g_made{0};
// Returns 0 to say the buffer was taken. Writes succeed and reads fail, so both outcomes can be
// seen. The thread is detached and still uses bh, so a test must wait for completion before its
// buffer goes out of scope.
int fake_make_request(request_queue_t*, int rw, buffer_head* bh) {
    g_made++;
    // Completes on another thread, as a device thread would.
    std::thread([bh, rw] { bh->b_end_io(bh, rw == WRITE ? 1 : 0); }).detach();
    return 0;
}
// Redirects the buffer to kMajor with the same minor and returns 1, which makes
// generic_make_request submit it again to the new device.
int remap_make_request(request_queue_t*, int, buffer_head* bh) {
    bh->b_rdev = MKDEV(kMajor, MINOR(bh->b_rdev));
    return 1;
}

// Collects the completion of one buffer, found through b_private. uptodate is -1 until then.
struct Submitted {
    std::atomic<int> done{0};
    std::atomic<int> uptodate{-1};
    static void end_io(buffer_head* bh, int up) {
        auto* s = static_cast<Submitted*>(bh->b_private);
        mark_buffer_uptodate(bh, up);
        // Stored before done is raised, so a waiter that sees done also sees the final result.
        s->uptodate = up;
        s->done++;
    }
};

block_device_operations bdops = {nullptr, fake_open, fake_release, fake_ioctl};
block_device_operations bdops2 = {nullptr, fake_open, fake_release, fake_ioctl};

// Gives each test a registered major with tables, queue and hook. The hook appends to plain
// vectors without a lock, so a test that plugs from another thread joins it before looking at
// them.
struct Block : ::testing::Test {
    std::vector<kblk_event> events;
    std::vector<std::thread::id> threads;
    static void hook(void* ctx, const kblk_event* ev) {
        auto* self = static_cast<Block*>(ctx);
        self->events.push_back(*ev);
        self->threads.push_back(std::this_thread::get_id());
        kblk_disk d;
        kblk_disk_info(ev->disk.dev, &d); // the hook may ask; nothing is held
    }
    void SetUp() override {
        ASSERT_EQ(register_blkdev(kMajor, "tavodisk", &bdops), 0);
        blk_size[kMajor] = sizes_kb;
        blksize_size[kMajor] = block_sizes;
        hardsect_size[kMajor] = hard_sizes;
        max_sectors[kMajor] = max_secs;
        blk_init_queue(BLK_DEFAULT_QUEUE(kMajor), nullptr);
        blk_queue_make_request(BLK_DEFAULT_QUEUE(kMajor), fake_make_request);
        // The hook comes last in SetUp and goes first in TearDown, so it sees only what the test
        // itself causes.
        kblk_set_hook(hook, this);
    }
    void TearDown() override {
        kblk_set_hook(nullptr, nullptr);
        // Covers whichever minors a test plugged; unregistering a free one does no harm. The
        // tables are taken away only after this.
        for (unsigned m = 0; m < 64; m++) unregister_disk(MKDEV(kMajor, m));
        blk_cleanup_queue(BLK_DEFAULT_QUEUE(kMajor));
        blk_size[kMajor] = blksize_size[kMajor] = hardsect_size[kMajor] = max_sectors[kMajor] = nullptr;
        EXPECT_EQ(unregister_blkdev(kMajor, "tavodisk"), 0);
    }
    // The driver's way of showing a minor: tables, read-only mark, announce.
    void plug(unsigned minor, int kb, int ro) {
        sizes_kb[minor] = kb;
        block_sizes[minor] = 1024;
        hard_sizes[minor] = 512;
        max_secs[minor] = 128;
        // The minor is still free here, so marking it sends no event; the mark then appears in the
        // event that register_disk sends.
        set_device_ro(MKDEV(kMajor, minor), ro);
        // The table counts KiB and register_disk takes 512-byte sectors, hence kb * 2.
        register_disk(nullptr, MKDEV(kMajor, minor), 1, &bdops, (long)kb * 2);
    }
    void submit(buffer_head& bh, Submitted& s, unsigned minor, unsigned long sector, unsigned size, int rw) {
        prepare(bh, s, MKDEV(kMajor, minor), sector, size);
        generic_make_request(rw, &bh);
    }
    static void prepare(buffer_head& bh, Submitted& s, kdev_t dev, unsigned long sector, unsigned size) {
        // Shared by all buffers; the tests look at completion, not at contents.
        static char data[65536];
        bh = buffer_head{};
        bh.b_rdev = bh.b_dev = dev;
        bh.b_rsector = sector;
        bh.b_size = size;
        bh.b_data = data;
        // The buffer is handed over locked, with all other state bits clear.
        bh.b_state = 1ul << BH_Lock;
        bh.b_end_io = Submitted::end_io;
        bh.b_private = &s;
    }
};

TEST_F(Block, RegistrationRefusesASecondDriver) {
    EXPECT_EQ(register_blkdev(kMajor, "other", &bdops2), -EBUSY);
    EXPECT_EQ(register_blkdev(MAX_BLKDEV, "x", &bdops2), -EINVAL);
    EXPECT_EQ(kblk_find("tavodisk"), (int)kMajor);
    EXPECT_EQ(kblk_fops(kMajor), &bdops);
    EXPECT_EQ(unregister_blkdev(kMajor, "other"), -EINVAL);
}

TEST_F(Block, SubmissionReachesMakeRequestAndCompletes) {
    plug(2, 1024, 0);
    buffer_head bh;
    Submitted w, r;
    g_made = 0;
    // 4096 bytes are 8 sectors, and 2040 + 8 = 2048 is exactly the end of the disk, so this still
    // fits.
    submit(bh, w, 2, 2040, 4096, WRITE);
    ASSERT_TRUE(wait_until([&] { return w.done.load() == 1; }));
    EXPECT_EQ(w.uptodate.load(), 1);
    EXPECT_TRUE(buffer_uptodate(&bh));
    buffer_head bh2;
    submit(bh2, r, 2, 0, 512, READ);
    ASSERT_TRUE(wait_until([&] { return r.done.load() == 1; }));
    EXPECT_EQ(r.uptodate.load(), 0);
    EXPECT_EQ(g_made.load(), 2);
    // Beyond the end (1024 KiB = 2048 sectors): failed at once, never queued.
    klog_clear_all();
    Submitted past;
    buffer_head bh3;
    // One sector further, 2041 + 8 = 2049 passes the end. No wait follows, because the failure is
    // reported before submit returns.
    submit(bh3, past, 2, 2041, 4096, WRITE);
    EXPECT_EQ(past.done.load(), 1);
    EXPECT_EQ(past.uptodate.load(), 0);
    EXPECT_EQ(g_made.load(), 2);
    EXPECT_TRUE(klog_contains("attempt to access beyond end of device"));
    // A major without a queue function.
    Submitted none;
    buffer_head bh4;
    prepare(bh4, none, MKDEV(200, 0), 0, 512);
    generic_make_request(READ, &bh4);
    EXPECT_EQ(none.done.load(), 1);
    EXPECT_EQ(none.uptodate.load(), 0);
}

TEST_F(Block, RemappedBufferIsSubmittedAgain) {
    blk_queue_make_request(BLK_DEFAULT_QUEUE(178), remap_make_request);
    Submitted s;
    buffer_head bh;
    g_made = 0;
    prepare(bh, s, MKDEV(178, 1), 0, 512);
    generic_make_request(WRITE, &bh);
    ASSERT_TRUE(wait_until([&] { return s.done.load() == 1; }));
    // The fake driver was reached once, by the second submission; the remapping function does not
    // count.
    EXPECT_EQ(g_made.load(), 1);
    EXPECT_EQ(MAJOR(bh.b_rdev), kMajor);
    // TearDown cleans only the queue of kMajor, so this one is cleaned here.
    blk_cleanup_queue(BLK_DEFAULT_QUEUE(178));
}

// The host learns of every appearance, change and removal, in the caller's
// thread, in order; nothing repeats when nothing changed.
TEST_F(Block, HostHookSeesDiskLifecycle) {
    kdev_t dev = MKDEV(kMajor, 5);
    plug(5, 1024, 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, KBLK_ADDED);
    EXPECT_EQ(events[0].disk.sectors, 2048u);
    EXPECT_EQ(events[0].disk.read_only, 1);
    EXPECT_EQ(events[0].disk.hardsect, 512);
    EXPECT_EQ(events[0].disk.max_sectors, 128);
    kblk_disk d;
    ASSERT_EQ(kblk_disk_info(dev, &d), 0);
    EXPECT_EQ(d.sectors, 2048u);
    // Resize: the driver writes the table, then sets the read-only mark.
    sizes_kb[5] = 4096;
    // Writing the table alone tells nobody; this call rereads it, so the same mark still gives an
    // event, now with 4096 * 2 = 8192 sectors.
    set_device_ro(dev, 1);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].kind, KBLK_CHANGED);
    EXPECT_EQ(events[1].disk.sectors, 8192u);
    set_device_ro(dev, 1); // nothing changed
    EXPECT_EQ(events.size(), 2u);
    set_device_ro(dev, 0);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].kind, KBLK_CHANGED);
    EXPECT_EQ(events[2].disk.read_only, 0);
    EXPECT_FALSE(is_read_only(dev));
    // Reported although neither size nor mark changed.
    invalidate_buffers(dev);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[3].kind, KBLK_INVALIDATED);
    sizes_kb[5] = 0;
    unregister_disk(dev);
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[4].kind, KBLK_REMOVED);
    EXPECT_EQ(events[4].disk.dev, dev);
    EXPECT_EQ(kblk_disk_info(dev, &d), -ENODEV);
    unregister_disk(dev); // twice: harmless
    set_device_ro(dev, 1); // a free minor: no event
    EXPECT_EQ(events.size(), 5u);
    // The same slot again is a new disk.
    std::thread([&] { plug(5, 8, 0); }).join();
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[5].kind, KBLK_ADDED);
    EXPECT_EQ(events[5].disk.sectors, 16u);
    EXPECT_NE(threads[5], std::this_thread::get_id());
}

TEST_F(Block, GenericIoctls) {
    plug(1, 1048576, 1);
    read_ahead[kMajor] = 32;
    kdev_t dev = MKDEV(kMajor, 1);
    int ro = -1, ss = 0;
    long ra = 0;
    // Each variable has the width its command writes: int for BLKROGET and BLKSSZGET, long for
    // BLKRAGET, 64 bits for BLKGETSIZE64.
    uint64_t bytes = 0;
    EXPECT_EQ(blk_ioctl(dev, BLKROGET, (unsigned long)&ro), 0);
    EXPECT_EQ(ro, 1);
    EXPECT_EQ(blk_ioctl(dev, BLKRAGET, (unsigned long)&ra), 0);
    EXPECT_EQ(ra, 32);
    EXPECT_EQ(blk_ioctl(dev, BLKSSZGET, (unsigned long)&ss), 0);
    EXPECT_EQ(ss, 512);
    EXPECT_EQ(blk_ioctl(dev, BLKGETSIZE64, (unsigned long)&bytes), 0);
    // 1048576 KiB times 1024, a size an int can still hold in KiB and bytes alike would leave no
    // room to spare, so 64 bits are used.
    EXPECT_EQ(bytes, 1073741824ull);
    EXPECT_EQ(blk_ioctl(dev, BLKROGET, 0), -EFAULT);
    EXPECT_EQ(blk_ioctl(dev, 0x1234, (unsigned long)&ro), -EINVAL);
    EXPECT_EQ(create_bounce(READ, nullptr), nullptr);
}

// ---- /proc ----

// A status file whose position counts records, not bytes: each read gives
// whole records that fit and says through start how many it went over.
struct Records {
    std::vector<std::string> recs;
    std::string header = "Version:x\n";
};
// off is the index of the first record wanted, and start carries a small number, not an address:
// how many records this call went over. eof is set only once the last record is in the page.
int records_read(char* page, char** start, long off, int count, int* eof, void* data) {
    auto* r = static_cast<Records*>(data);
    int total = 0;
    long first = off;
    if (off == 0) {
        // The header belongs to position 0 only, so later reads do not repeat it.
        if ((int)r->header.size() < count) {
            std::memcpy(page, r->header.data(), r->header.size());
            total = (int)r->header.size();
        }
    }
    for (long i = first; i < (long)r->recs.size(); i++) {
        const std::string& b = r->recs[(size_t)i];
        // A record that would fill the page exactly is also left for the next read, so total stays
        // below count.
        if (total + (int)b.size() >= count) {
            *start = (char*)(uintptr_t)(i - first);
            return total;
        }
        std::memcpy(page + total, b.data(), b.size());
        total += (int)b.size();
    }
    *start = (char*)(uintptr_t)(r->recs.size() - (size_t)first);
    *eof = 1;
    return total;
}

// Ignores off and count and gives the whole text each time, so the page must have room for it and
// the reader has to pick out the part it wants.
int plain_read(char* page, char** start, long off, int count, int* eof, void* data) {
    const char* text = static_cast<const char*>(data);
    int n = (int)std::strlen(text);
    std::memcpy(page, text, (size_t)n);
    *eof = 1;
    return n;
}

int failing_read(char*, char**, long, int, int*, void*) { return -EIO; }

struct Proc : ::testing::Test {
    proc_dir_entry* dir = nullptr;
    void SetUp() override {
        dir = proc_mkdir("tavo", nullptr);
        ASSERT_NE(dir, nullptr);
    }
    void TearDown() override { remove_proc_entry("tavo", nullptr); }
};

TEST_F(Proc, EntriesMadeFoundAndRemoved) {
    EXPECT_EQ(proc_mkdir("tavo", nullptr), nullptr);
    proc_dir_entry* e = create_proc_entry("client", S_IFREG | 0644, dir);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->parent, dir);
    EXPECT_EQ(create_proc_entry("client", 0644, dir), nullptr);
    EXPECT_TRUE(kproc_exists("tavo/client"));
    char buf[8];
    long long pos = 0;
    // An entry without a read routine gives -EINVAL, a missing one -ENOENT.
    EXPECT_EQ(kproc_read("tavo/client", buf, sizeof buf, &pos), -EINVAL); // no routine yet
    EXPECT_EQ(kproc_read("tavo/none", buf, sizeof buf, &pos), -ENOENT);
    e->read_proc = failing_read;
    EXPECT_EQ(kproc_read("tavo/client", buf, sizeof buf, &pos), -EIO);
    remove_proc_entry("client", dir);
    EXPECT_FALSE(kproc_exists("tavo/client"));
    EXPECT_TRUE(kproc_exists("tavo"));
    create_proc_entry("client", 0644, dir);
    remove_proc_entry("tavo", nullptr); // and what is below it
    EXPECT_FALSE(kproc_exists("tavo/client"));
    // The directory went with its tree, so a new one is made for TearDown to remove.
    dir = proc_mkdir("tavo", nullptr);
}

TEST_F(Proc, RecordCursorReadInPieces) {
    Records r;
    for (int i = 0; i < 40; i++) r.recs.push_back("Device: " + std::to_string(i) + std::string(90, '.') + "\n");
    std::string whole = r.header;
    for (const auto& b : r.recs) whole += b;
    proc_dir_entry* e = create_proc_entry("client", 0644, dir);
    e->read_proc = records_read;
    e->data = &r;
    EXPECT_EQ(kproc_read_all("tavo/client", 4096), whole);
    EXPECT_EQ(kproc_read_all("tavo/client", 1 << 16), whole);
    // Small reads give whole records, each continuing after the last one.
    long long pos = 0;
    char buf[250];
    // The header has 10 bytes and each of the first ten records 100. 10 + 100 + 100 = 210 fits in
    // 250 and a third record would not, so the position becomes 2; the next read gives 200 bytes
    // and moves it to 4.
    long n = kproc_read("tavo/client", buf, sizeof buf, &pos);
    EXPECT_EQ(std::string(buf, (size_t)n), r.header + r.recs[0] + r.recs[1]);
    EXPECT_EQ(pos, 2);
    n = kproc_read("tavo/client", buf, sizeof buf, &pos);
    EXPECT_EQ(std::string(buf, (size_t)n), r.recs[2] + r.recs[3]);
    EXPECT_EQ(pos, 4);
    // With nothing listed: the header, then end of file.
    r.recs.clear();
    pos = 0;
    n = kproc_read("tavo/client", buf, sizeof buf, &pos);
    EXPECT_EQ(std::string(buf, (size_t)n), r.header);
    // No record was counted, yet the header must not come again: the second read has to see the
    // end of file.
    EXPECT_EQ(kproc_read("tavo/client", buf, sizeof buf, &pos), 0);
}

TEST_F(Proc, PlainRoutineReadFromItsStart) {
    const char* text = "Version:08/27/04\nMajors:176:177:178:\n";
    proc_dir_entry* e = create_proc_entry("client", 0644, dir);
    e->read_proc = plain_read;
    e->data = (void*)text;
    // Pieces of 5 bytes must join without gap or repeat, although the routine starts over on each
    // call.
    EXPECT_EQ(kproc_read_all("tavo/client", 5), text);
}

// ---- kiobufs ----

TEST(Kiobuf, InProcessPagesAreTheCallersMemory) {
    kiobuf* io = nullptr;
    ASSERT_EQ(alloc_kiovec(1, &io), 0);
    alignas(4096) static char buf[3 * 4096];
    // Starts 512 bytes into a page, so 4096 bytes take two pages: 3584 in the first and 512 in the
    // second.
    unsigned long va = (unsigned long)(buf + 512);
    ASSERT_EQ(map_user_kiobuf(READ, io, va, 4096), 0);
    EXPECT_EQ(io->nr_pages, 2);
    EXPECT_EQ(io->offset, 512);
    EXPECT_EQ(io->length, 4096);
    EXPECT_EQ(kmap(io->maplist[0]), (void*)buf);
    EXPECT_EQ(kmap(io->maplist[1]), (void*)(buf + 4096));
    // Written through the mapping and seen in buf, which shows that the page is the caller's
    // memory and not a copy.
    std::memset((char*)kmap(io->maplist[1]), 'z', 512);
    EXPECT_EQ(buf[4096], 'z');
    unmap_kiobuf(io);
    EXPECT_EQ(io->maplist, nullptr);
    EXPECT_EQ(map_user_kiobuf(WRITE, io, 16, 4096), -EFAULT);
    EXPECT_EQ(map_user_kiobuf(3, io, va, 4096), -EINVAL);
    ASSERT_EQ(map_user_kiobuf(WRITE, io, (unsigned long)buf, 4096), 0);
    EXPECT_EQ(io->nr_pages, 1);
    free_kiovec(1, &io); // unmaps
    EXPECT_EQ(io, nullptr);
    // Makes every allocation fail; the setting is global and is taken back right after the check.
    kmalloc_fail_set(KMALLOC_FAIL_ALL, 0);
    EXPECT_EQ(alloc_kiovec(1, &io), -ENOMEM);
    kmalloc_fail_set(KMALLOC_FAIL_NONE, 0);
}

// Another process's buffer: kernel pages, filled for a write, copied back
// for a read at unmap.
TEST(Kiobuf, ServedProcessGoesThroughKernelPages) {
    FakeProcess p;
    kcaller c{99, 1, &p.copier};
    kcaller_scope s(c);
    kiobuf* io = nullptr;
    ASSERT_EQ(alloc_kiovec(1, &io), 0);
    unsigned long va = p.base + 64;
    std::memcpy(p.mem.data() + 64, "written", 7);
    // WRITE means that data leaves the process, so the kernel page must hold its bytes as soon as
    // the mapping succeeds.
    ASSERT_EQ(map_user_kiobuf(WRITE, io, va, 128), 0);
    char* data = (char*)kmap(io->maplist[0]) + io->offset;
    EXPECT_EQ(std::string(data, 7), "written");
    unmap_kiobuf(io);
    ASSERT_EQ(map_user_kiobuf(READ, io, va, 128), 0);
    // Plays the device filling the page; the process sees these bytes only after the unmap below.
    std::memcpy((char*)kmap(io->maplist[0]) + io->offset, "readback", 8);
    unmap_kiobuf(io);
    EXPECT_EQ(std::string(p.mem.data() + 64, 10), std::string("readback") + '\0' + '\0');
    // Bytes the transfer never reached keep what the caller had.
    std::memcpy(p.mem.data() + 64, "untouched", 9);
    ASSERT_EQ(map_user_kiobuf(READ, io, va, 128), 0);
    unmap_kiobuf(io);
    EXPECT_EQ(std::string(p.mem.data() + 64, 9), "untouched");
    // 200 + 128 = 328 passes the 256 bytes of the process, so the mapping is refused as a whole.
    EXPECT_EQ(map_user_kiobuf(READ, io, p.base + 200, 128), -EFAULT); // runs past its memory
    free_kiovec(1, &io);
}

} // namespace
