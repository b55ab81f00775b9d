#include "tool/driver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

#include "tests/support/file_watch.h"
#include "tests/tool/tool_fixture.h"
#include "tool/paths.h"

namespace {

using namespace tavotool;
using tooltest::Capture;
using tooltest::TempRoot;

// The name must equal the whole first field of some line. Thus "octavo" and "tavox" don't count,
// nor does "[tavo]" in a later column, while a match on a last line without a newline does.
TEST(ProcProbes, ModulesByFirstField) {
    struct Row {
        const char* text;
        int loaded;
    } rows[] = {
        {"tavo 123456 0 - Live 0x0\n", 1},
        {"ext4 1 0\ntavo 1 0", 1},
        {"tavo\n", 1},
        {"octavo 1 0\ntavox 1 0\n", 0},
        {"ext4 1 0 [tavo]\n", 0},
        {"", 0},
    };
    for (const Row& r : rows) {
        TempRoot root;
        root.write("/proc/modules", r.text);
        EXPECT_EQ(isDriverLoaded("tavo"), r.loaded) << r.text;
    }
    // With no modules file at all the answer is 0, the same as for an empty one, and not an error
    // code.
    TempRoot root;
    EXPECT_EQ(isDriverLoaded("tavo"), 0);
}

// Here the name has to end the line: "devfs" matches with or without "nodev" before it, but "devfs
// extra" and "devfs2" do not.
TEST(ProcProbes, FilesystemsByLastField) {
    struct Row {
        const char* text;
        int devfs;
    } rows[] = {
        {"nodev\tsysfs\nnodev\tdevfs\n", 1},
        {"devfs", 1},
        {"nodev\tdevfs2\n", 0},
        {"nodev\tdevfs extra\n", 0},
        {"\text4\n", 0},
    };
    for (const Row& r : rows) {
        TempRoot root;
        root.write("/proc/filesystems", r.text);
        EXPECT_EQ(isDevfsPresent(), r.devfs) << r.text;
    }
}

// The accepted form is strict: the line starts with "Majors:", and three numbers follow, each
// closed by a colon with nothing after the last. Zero, negative values and 256 are refused.
// 4294967299 is 2^32 + 3, so a parser that narrowed to 32 bits before its range check would
// wrongly take it as 3. A malformed first Majors line decides the result, even if a good one
// follows.
TEST(ProcProbes, MajorsFromTheFirstMajorsLine) {
    struct Row {
        const char* text;
        int rc, c, b, r;
    } rows[] = {
        {"Version:x\nMajors:10:11:12:\n", 0, 10, 11, 12},
        {"Majors:254:253:252:", 0, 254, 253, 252},
        {"Majors:10:11:\n", 1, -1, -1, -1},
        {"Majors:a:b:c:\n", 1, -1, -1, -1},
        {"Majors:10:11:12\n", 1, -1, -1, -1},
        {"Majors:10:11:12:junk\n", 1, -1, -1, -1},
        {"Majors: 10:11:12:\n", 1, -1, -1, -1},
        {"Majors:-1:11:12:\n", 1, -1, -1, -1},
        {"Majors:0:11:12:\n", 1, -1, -1, -1},
        {"Majors:10:256:12:\n", 1, -1, -1, -1},
        {"Majors:10:4294967299:12:\n", 1, -1, -1, -1},
        {"Majors:x\nMajors:10:11:12:\n", 1, -1, -1, -1},
        {"OldMajors:10:11:12:\n", 1, -1, -1, -1},
        {" Majors:10:11:12:\n", 1, -1, -1, -1},
        {"Device: 0 ( Majors:1:2:3: )\n", 1, -1, -1, -1},
    };
    for (const Row& r : rows) {
        TempRoot root;
        root.write("/proc/tavo/client", r.text);
        // The outputs start at 7, a value no row expects, so the -1 checks show that a failed read
        // overwrites all three instead of leaving them alone.
        int c = 7, b = 7, w = 7;
        EXPECT_EQ(readDriverMajors(c, b, w), r.rc) << r.text;
        EXPECT_EQ(c, r.c) << r.text;
        EXPECT_EQ(b, r.b) << r.text;
        EXPECT_EQ(w, r.r) << r.text;
    }
    // A missing status file gives the same result as a malformed line: return 1 and -1 in the
    // output.
    TempRoot root;
    int c, b, w;
    EXPECT_EQ(readDriverMajors(c, b, w), 1);
    EXPECT_EQ(c, -1);
}

// Success is 1 here and failure 0, the reverse of readDriverMajors. "MyVersion:" must not match,
// because the prefix has to start the line.
TEST(ProcProbes, VersionByPrefix) {
    TempRoot root;
    char v[64];
    EXPECT_EQ(readDriverVersion(v, sizeof v), 0);
    root.write("/proc/tavo/client", "MyVersion:x\nVersion:08/27/04,6.0.25.0015\nMajors:1:2:3:\n");
    ASSERT_EQ(readDriverVersion(v, sizeof v), 1);
    EXPECT_STREQ(v, "08/27/04,6.0.25.0015");
    // A buffer of 5 holds four characters and the terminator, so the text is cut to "08/2" and the
    // call still succeeds.
    ASSERT_EQ(readDriverVersion(v, 5), 1);
    EXPECT_STREQ(v, "08/2");
}

TEST(Modprobe, RunDirectlyWithItsArgument) {
    TempRoot root;
    std::string path;
    // With no candidate in the tree both calls give -1, so nothing falls back to the modprobe of
    // the host.
    EXPECT_EQ(findModprobe(path), -1);
    EXPECT_EQ(loadDriverModule(), -1);

    // The script records its argument count and first argument under the root, which it finds
    // through the inherited TAVO_ROOT. "1:tavo" therefore proves that the module name arrived as
    // the one and only argument.
    root.write("/usr/bin/modprobe", "#!/bin/sh\necho \"$#:$1\" > \"$TAVO_ROOT/args\"\necho noise\nexit 0\n", 0755);
    ASSERT_EQ(findModprobe(path), 0);
    EXPECT_EQ(path, root.at("/usr/bin/modprobe"));
    EXPECT_EQ(loadDriverModule(), 0);
    EXPECT_EQ(tooltest::readFile(root.at("/args")), "1:tavo\n");

    // The first candidate wins; only a zero exit counts.
    root.write("/sbin/modprobe", "#!/bin/sh\nexit 3\n", 0755);
    ASSERT_EQ(findModprobe(path), 0);
    EXPECT_EQ(path, root.at("/sbin/modprobe"));
    EXPECT_EQ(loadDriverModule(), 3);
    // A process killed by a signal has no exit status, and the loader reports that as -1, the same
    // value as for a missing modprobe.
    root.write("/sbin/modprobe", "#!/bin/sh\nkill -9 $$\n", 0755);
    EXPECT_EQ(loadDriverModule(), -1);
}

bool isRoot() { return geteuid() == 0; }

// This has to be a macro used directly in the test body: GTEST_SKIP returns from the function it
// stands in, so inside a helper it would end only the helper and the test would go on.
#define NEED_ROOT()                                                                  \
    do {                                                                             \
        if (!isRoot()) GTEST_SKIP() << "making device nodes needs root (mknod)";     \
    } while (0)

// Lays down one kind of existing entry per row and checks whether makeDeviceNode keeps it or
// replaces it. An entry is kept only if type, major, minor, mode and owner all fit. A directory is
// the one case that fails, and it is left in place.
TEST(DeviceNodes, PreExistingEntriesTable) {
    NEED_ROOT();
    enum Pre { none, right, charDev, otherMinor, otherMajor, link, regular, mode0644, otherOwner, directory };
    struct Row {
        const char* what;
        Pre pre;
        bool kept;    // the same inode is left
        int rc;
    } rows[] = {
        {"nothing there", none, false, 0},
        {"right node", right, true, 0},
        {"character node", charDev, false, 0},
        {"other minor", otherMinor, false, 0},
        {"other major", otherMajor, false, 0},
        {"symbolic link to the right node", link, false, 0},
        {"regular file", regular, false, 0},
        {"mode 0644", mode0644, false, 0},
        {"other owner", otherOwner, false, 0},
        {"directory", directory, false, -1},
    };
    const dev_t want = makedev(250, 3);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        TempRoot root;
        root.mkdirs("/dev/tavo");
        std::string node = root.at("/dev/tavo/disk3");
        std::string elsewhere = root.at("/target");
        // This correct block node outside the node directory is the target for the symbolic link
        // row. It is made for all rows, so the check at the end of the loop can run
        // unconditionally.
        ASSERT_EQ(mknod(elsewhere.c_str(), S_IFBLK | 0600, want), 0);
        switch (r.pre) {
        case none: break;
        case right: mknod(node.c_str(), S_IFBLK | 0600, want); break;
        case charDev: mknod(node.c_str(), S_IFCHR | 0600, want); break;
        case otherMinor: mknod(node.c_str(), S_IFBLK | 0600, makedev(250, 4)); break;
        case otherMajor: mknod(node.c_str(), S_IFBLK | 0600, makedev(249, 3)); break;
        case link: symlink(elsewhere.c_str(), node.c_str()); break;
        case regular: root.write("/dev/tavo/disk3", "data"); break;
        case mode0644:
            mknod(node.c_str(), S_IFBLK | 0600, want);
            // The chmod sets the mode exactly, whereas a mode passed to mknod would be reduced by
            // the umask.
            chmod(node.c_str(), 0644);
            break;
        case otherOwner:
            mknod(node.c_str(), S_IFBLK | 0600, want);
            lchown(node.c_str(), 1, 1);
            break;
        case directory: mkdir(node.c_str(), 0700); break;
        }
        // A second name keeps the old inode from being reused by a new node.
        struct stat before = {}, after = {};
        // In the "nothing there" row this lstat fails and the structure stays zeroed, so the inode
        // comparison below sees a change. The call after it is written ::link because the
        // enumerator link hides the function of that name in this scope.
        lstat(node.c_str(), &before);
        ::link(node.c_str(), root.at("/old").c_str());
        Capture cap;
        EXPECT_EQ(makeDeviceNode(node, 250, 3, NodeKind::block), r.rc);
        ASSERT_EQ(lstat(node.c_str(), &after), 0);
        if (r.rc == 0) {
            EXPECT_TRUE(S_ISBLK(after.st_mode));
            EXPECT_EQ(after.st_rdev, want);
            EXPECT_EQ(after.st_mode & 07777, 0600u);
            EXPECT_EQ(after.st_uid, 0u);
            // Inode equality tells a kept node from a recreated one, which the type, number and
            // mode checks alone can't do.
            EXPECT_EQ(after.st_ino == before.st_ino, r.kept);
            EXPECT_EQ(cap.text(), "");
        } else {
            // The failed replacement must leave the directory as it was and name the node in the
            // message.
            EXPECT_TRUE(S_ISDIR(after.st_mode));
            EXPECT_NE(cap.text().find("  ERROR: Unable to replace device node " + node), std::string::npos);
        }
        // A link is removed, never followed.
        struct stat t;
        ASSERT_EQ(lstat(elsewhere.c_str(), &t), 0);
        EXPECT_TRUE(S_ISBLK(t.st_mode));
    }
}

// The driver as the host shows it: loaded, with its status file.
void loadedDriver(const TempRoot& root, const char* majors = "Majors:250:251:252:\n") {
    // Callers pass other text for majors to get a driver that is loaded but whose device numbers
    // can't be used.
    root.write("/proc/modules", "tavo 1 0\n");
    root.write("/proc/tavo/client", std::string("Version:08/27/04,6.0.25.0015\n") + majors);
}

// Follows the majors into the nodes: from 250:251:252 the first becomes the character control node
// 250:0, and the second the block node 251:3 for device 3. The third isn't used by either node.
TEST(DeviceNodes, PrepareMakesControlAndBlockNode) {
    NEED_ROOT();
    TempRoot root;
    root.mkdirs("/dev");
    loadedDriver(root);
    Capture cap;
    EXPECT_EQ(prepareDeviceNodes(3), 0);
    struct stat st;
    ASSERT_EQ(lstat(root.at("/dev/tavo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    ASSERT_EQ(lstat(root.at("/dev/tavo/tavoctrl").c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, makedev(250, 0));
    ASSERT_EQ(lstat(root.at("/dev/tavo/disk3").c_str(), &st), 0);
    EXPECT_TRUE(S_ISBLK(st.st_mode));
    EXPECT_EQ(st.st_rdev, makedev(251, 3));
    EXPECT_EQ(cap.text(), "");

    // The node's host file under the root prefix.
    std::string file;
    // Under a root prefix a node resolves to a path built from its type and numbers, so the
    // function must look at the node itself. That is why a directory and the absent disk9 both
    // give false.
    ASSERT_TRUE(deviceFileFor(root.at("/dev/tavo/tavoctrl"), file));
    EXPECT_EQ(file, root.at("/sys/dev/char/250:0"));
    ASSERT_TRUE(deviceFileFor(root.at("/dev/tavo/disk3"), file));
    EXPECT_EQ(file, root.at("/sys/dev/block/251:3"));
    EXPECT_FALSE(deviceFileFor(root.at("/dev/tavo"), file));
    EXPECT_FALSE(deviceFileFor(root.at("/dev/tavo/disk9"), file));
}

// Unusable majors, or devfs listed by the kernel, must stop the work before even the node
// directory is made. A bad second number is enough, although the first, 250, is valid.
TEST(DeviceNodes, NoNodesWithoutUsableMajorsOrWithDevfs) {
    NEED_ROOT();
    for (const char* majors : {"Majors:250:8x:252:\n", "Majors:250:251:\n", "XMajors:250:251:252:\n"}) {
        TempRoot root;
        root.mkdirs("/dev");
        loadedDriver(root, majors);
        prepareDeviceNodes(3);
        EXPECT_NE(access(root.at("/dev/tavo").c_str(), F_OK), 0) << majors;
    }
    TempRoot root;
    root.mkdirs("/dev");
    loadedDriver(root);
    root.write("/proc/filesystems", "nodev\tdevfs\n");
    prepareDeviceNodes(3);
    EXPECT_NE(access(root.at("/dev/tavo").c_str(), F_OK), 0);
}

TEST(DeviceNodes, NodeDirectoryMustBeAPrivateDirectory) {
    NEED_ROOT();
    struct Row {
        const char* what;
        int setup;  // 0 link, 1 group-writable, 2 world-writable, 3 a file, 4 another user's
    } rows[] = {{"link", 0}, {"group-writable", 1}, {"world-writable", 2}, {"regular file", 3}, {"other owner", 4}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        TempRoot root;
        root.mkdirs("/dev");
        root.mkdirs("/elsewhere");
        loadedDriver(root);
        std::string dir = root.at("/dev/tavo");
        if (r.setup == 0) symlink(root.at("/elsewhere").c_str(), dir.c_str());
        if (r.setup == 1) root.mkdirs("/dev/tavo", 0775);
        if (r.setup == 2) root.mkdirs("/dev/tavo", 01777);
        if (r.setup == 3) root.write("/dev/tavo", "x");
        if (r.setup == 4) {
            root.mkdirs("/dev/tavo", 0755);
            ASSERT_EQ(lchown(dir.c_str(), 1, 1), 0);
        }
        Capture cap;
        prepareDeviceNodes(3);
        EXPECT_NE(cap.text().find("  ERROR: The device node directory " + dir), std::string::npos);
        EXPECT_NE(access(root.at("/elsewhere/tavoctrl").c_str(), F_OK), 0);
        EXPECT_NE(access(root.at("/dev/tavo/tavoctrl").c_str(), F_OK), 0);
    }
}

TEST(DeviceNodes, CreationErrorsAreIgnored) {
    NEED_ROOT();
    // No /dev under the root: neither the directory nor a node can be made.
    TempRoot root;
    loadedDriver(root);
    Capture cap;
    EXPECT_EQ(prepareDeviceNodes(3), 0);
    EXPECT_EQ(makeDeviceNode(root.at("/dev/tavo/disk3"), 251, 3, NodeKind::block), -1);
    EXPECT_EQ(cap.text(), "");
    EXPECT_NE(access(root.at("/dev").c_str(), F_OK), 0);
}

TEST(DeviceNodes, ModprobeLoadsTheDriverFirst) {
    NEED_ROOT();
    TempRoot root;
    root.mkdirs("/dev");
    // The stand-in loader makes the driver's /proc files appear.
    root.write("/sbin/modprobe",
               "#!/bin/sh\nmkdir -p \"$TAVO_ROOT/proc/tavo\"\necho 'tavo 1 0' > \"$TAVO_ROOT/proc/modules\"\n"
               "printf 'Version:v\\nMajors:250:251:252:\\n' > \"$TAVO_ROOT/proc/tavo/client\"\n",
               0755);
    // The tree starts with an empty /proc, so the driver counts as not loaded. The nodes can
    // appear only if modprobe runs first and the majors are read after it has written the status
    // file.
    root.mkdirs("/proc");
    prepareDeviceNodes(5);
    struct stat st;
    EXPECT_EQ(lstat(root.at("/dev/tavo/tavoctrl").c_str(), &st), 0);
    EXPECT_EQ(lstat(root.at("/dev/tavo/disk5").c_str(), &st), 0);
}

// Every option that sends a request, through the real control channel.
const std::vector<std::string> kEveryRequest = {"--list",     "--log-add", "r", "--log-del", "r",
                                                "--mask-set", "1",         "--mask-get", "--reserve", "0", "1",
                                                "--remove",   "0",         "--status",   "0"};

TEST(ControlNode, OpenedOnlyWhenItIsTheDriversOwn) {
    NEED_ROOT();
    enum Setup { right, link, regular, otherMajor, otherMinor, blockNode, otherOwner, dirOtherOwner, dirShared,
                 dirLink, noStatusFile };
    struct Row {
        const char* what;
        Setup setup;
        bool opened;
    } rows[] = {
        {"the driver's node", right, true},
        {"a link to a right node elsewhere", link, false},
        {"a regular file", regular, false},
        {"a node of another major", otherMajor, false},
        {"a node of another minor", otherMinor, false},
        {"a block node of the number", blockNode, false},
        {"a node of another owner", otherOwner, false},
        {"a directory of another owner", dirOtherOwner, false},
        {"a group-writable directory", dirShared, false},
        {"a directory that is a link", dirLink, false},
        {"no status file to give the major", noStatusFile, false},
    };
    const dev_t ctl = makedev(250, 0);
    const uid_t other = 65534;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        TempRoot root;
        loadedDriver(root);
        root.mkdirs("/dev/tavo");
        root.mkdirs("/elsewhere");
        // The host's files of every number a node below stands for.
        const char* files[] = {"/sys/dev/char/250:0", "/sys/dev/char/249:0", "/sys/dev/char/250:1",
                               "/sys/dev/block/250:0", "/target"};
        for (const char* f : files) root.write(f, "keep");
        std::string dir = root.at("/dev/tavo"), node = dir + "/tavoctrl", away = root.at("/elsewhere/tavoctrl");
        if (r.setup != link && r.setup != regular && r.setup != dirLink) {
            dev_t dev = r.setup == otherMajor ? makedev(249, 0) : r.setup == otherMinor ? makedev(250, 1) : ctl;
            ASSERT_EQ(mknod(node.c_str(), (r.setup == blockNode ? S_IFBLK : S_IFCHR) | 0600, dev), 0);
        }
        switch (r.setup) {
        case link:
            ASSERT_EQ(mknod(away.c_str(), S_IFCHR | 0600, ctl), 0);
            ASSERT_EQ(symlink(away.c_str(), node.c_str()), 0);
            break;
        case regular: root.write("/dev/tavo/tavoctrl", "keep"); break;
        case otherOwner: ASSERT_EQ(lchown(node.c_str(), other, other), 0); break;
        case dirOtherOwner: ASSERT_EQ(lchown(dir.c_str(), other, other), 0); break;
        case dirShared: ASSERT_EQ(chmod(dir.c_str(), 0775), 0); break;
        case dirLink:
            ASSERT_EQ(mknod(away.c_str(), S_IFCHR | 0600, ctl), 0);
            ASSERT_EQ(rmdir(dir.c_str()), 0);
            ASSERT_EQ(symlink(root.at("/elsewhere").c_str(), dir.c_str()), 0);
            break;
        case noStatusFile: ASSERT_EQ(unlink(root.at("/proc/tavo/client").c_str()), 0); break;
        default: break;
        }
        std::vector<std::string> watched = {node};
        for (const char* f : files) watched.push_back(root.at(f));
        file_watch::Watch watch(watched);
        ASSERT_TRUE(watch.ok());
        Capture cap;
        EXPECT_EQ(tooltest::run(kEveryRequest), -1);
        const std::string none = "The TAVO Device Driver is not installed/running.\n\n";
        // The host's file answers no ioctl: an opened node shows as the mask's error.
        EXPECT_EQ(cap.text(), std::string(r.opened ? "Error: -1\n" : "") +
                                  " Setting Reserve Bit on Device 0 to 1: STATUS (-1): " + none +
                                  " Stopping Device 0: FAILED\n  ERROR (-1): " + none + " Device 0 Status: -1\n");
        EXPECT_EQ(watch.touched(), r.opened);
        if (!r.opened) {
            EXPECT_EQ(watch.changed(), std::vector<std::string>{});
        }
    }
}

TEST(DeviceFiles, RealPathsWithoutRoot) {
    // There is no TempRoot in this test, so the variable is handled by hand and removed again at
    // the end, since it would otherwise leak into later tests in the same process.
    unsetenv("TAVO_ROOT");
    std::string file;
    // Without a prefix the device path is returned unchanged.
    ASSERT_TRUE(deviceFileFor("/dev/tavo/tavoctrl", file));
    EXPECT_EQ(file, "/dev/tavo/tavoctrl");
    EXPECT_EQ(rooted("/etc/tavo.conf"), "/etc/tavo.conf");
    setenv("TAVO_ROOT", "", 1);
    EXPECT_EQ(rooted("/etc/tavo.conf"), "/etc/tavo.conf");
    unsetenv("TAVO_ROOT");
}

// The layout is compared as whole text, spacing included. An empty tree stops at "Loaded: No"; the
// version and major lines follow only for a loaded driver.
TEST(Diagnostics, Reports) {
    {
        TempRoot root;
        Capture cap;
        printDiagnostics();
        EXPECT_EQ(cap.text(),
                  " tavotool (Linux)\n Diagnostics:\n  + DevFS:          0\n  + ModProbe:       Not Found\n"
                  "  + Loaded:         No\n");
    }
    {
        TempRoot root;
        loadedDriver(root);
        root.write("/proc/filesystems", "nodev\tdevfs\n");
        root.write("/bin/modprobe", "#!/bin/sh\n", 0755);
        Capture cap;
        printDiagnostics();
        EXPECT_EQ(cap.text(), " tavotool (Linux)\n Diagnostics:\n  + DevFS:          1\n  + ModProbe:       " +
                                  root.at("/bin/modprobe") +
                                  "\n  + Loaded:         Yes\n    + Version:      08/27/04,6.0.25.0015\n"
                                  "    + Ctrl(major):  250\n    + Block(major): 251\n");
    }
    {
        // Loaded, but the status file cannot be read.
        TempRoot root;
        // Being loaded is judged from the modules list alone, so the detail lines still appear,
        // with "Unknown" and -1 as their fallbacks.
        root.write("/proc/modules", "tavo 1 0\n");
        Capture cap;
        printDiagnostics();
        EXPECT_NE(cap.text().find("  + Loaded:         Yes\n    + Version:      Unknown\n    + Ctrl(major):  -1\n"
                                  "    + Block(major): -1\n"),
                  std::string::npos);
    }
}

}  // namespace
