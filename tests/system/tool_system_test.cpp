// The control program end to end: build/tavotool on a root of its own runs
// the stand-in modprobe, which starts build/tavo-host with the real module,
// and drives the module's devices against a build/tavo-cluster, all as
// separate processes. The host needs root and /dev/fuse; those tests skip
// with the reason otherwise.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/file_watch.h"
#include "tests/support/process.h"

namespace {

using namespace proc_test;

result tool(const std::string& root, std::vector<std::string> args, bool admin = true) {
    args.insert(args.begin(), TAVOTOOL);
    return run(args, {"TAVO_ROOT=" + root}, !admin, 120000);
}

const std::string kUsage =
    " " TAVOTOOL " [--config <config>] [--add <dev>] [--remove <dev>] [--add-all] [--remove-all] [--status <dev>] "
    "[--help]\n\n";


// A fresh directory as the tool's root; whatever host runs on it is stopped
// and the directory removed at the end.
class Root {
public:
    Root() {
        char tmpl[] = "/tmp/tavo-system-XXXXXX";
        dir = mkdtemp(tmpl);
    }
    ~Root() {
        stop_host();
        if (mounted(dir + "/.host")) umount2((dir + "/.host").c_str(), MNT_DETACH);
        if (!mounted(dir + "/.host")) remove_tree(dir);
    }
    std::string at(const std::string& rel) const { return dir + rel; }
    bool host_running() const {
        int fd = open(at("/.host.lock").c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return false;
        bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
        close(fd);
        return held;
    }
    void stop_host() {
        int pid = std::atoi(slurp(at("/.host.lock")).c_str());
        if (pid <= 0 || !host_running()) return;
        tool(dir, {"--remove-all"});
        kill(pid, SIGTERM);
        if (!eventually([&] { return !host_running(); }, 20000)) kill(pid, SIGKILL);
        eventually([&] { return !host_running(); }, 5000);
    }
    std::string dir;

private:
    static bool mounted(const std::string& d) {
        return slurp("/proc/self/mountinfo").find(" " + d + " ") != std::string::npos;
    }
    static void remove_tree(const std::string& path) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) return;
        if (S_ISDIR(st.st_mode)) {
            if (DIR* d = opendir(path.c_str())) {
                while (dirent* e = readdir(d))
                    if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) remove_tree(path + "/" + e->d_name);
                closedir(d);
            }
            rmdir(path.c_str());
        } else {
            unlink(path.c_str());
        }
    }
};

// build/tavo-cluster in a process of its own, its manager on a loopback
// address of this run's own (the module's manager port is fixed), its
// stores on free ports; told to quit at the end.
class Cluster {
public:
    explicit Cluster(const std::string& dir) {
        for (int k = 0; k < 5 && !proc_.up(); k++) {
            unsigned p = unsigned(getpid()) + unsigned(k);
            manager = "127." + std::to_string(1 + p % 250) + "." + std::to_string(251 + (p / 250) % 4) + ".1";
            std::string conf = dir + "/cluster.conf";
            log = dir + "/cluster.log";
            spit(conf, "group sys\nmanager " + manager +
                           " 8454\nmulticast off\nstores 3\nvolume vol1 1\nlayer vol1 1 16 2 1,2,3\n"
                           "volume vol2 2\nlayer vol2 1 16 2 1,2,3\n");
            proc_.start(TAVO_CLUSTER, conf, log, 10000);
        }
    }
    bool up() const { return proc_.up(); }
    std::string manager, log;

private:
    cluster_process proc_;
};

std::string section(int n, const std::string& vol, const std::string& manager, const std::string& extra = "") {
    return "[device" + std::to_string(n) + "]\ntype = volume\nvolume_name = " + vol +
           "\nmanagement_group = sys\nauth_group = sys\nip_bind = 127.0.0.1\nuse_multicast = FALSE\n"
           "use_unicast = TRUE\nunicast_list = " +
           manager + "\naccess_mode = rw\n" + extra;
}

// The node's type, number, owner and mode, as text.
std::string node(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return "missing";
    const char* type = S_ISCHR(st.st_mode) ? "c" : S_ISBLK(st.st_mode) ? "b" : "other";
    char b[96];
    std::snprintf(b, sizeof b, "%s %u:%u uid %u mode %o", type, major(st.st_rdev), minor(st.st_rdev),
                  unsigned(st.st_uid), unsigned(st.st_mode & 07777));
    return b;
}

// No host, no cluster: what the tool says and returns on its own.
TEST(ToolAlone, DiagOnAnEmptyRoot) {
    Root root;
    result r = tool(root.dir, {"--diag"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out,
              " tavotool (Linux)\n Diagnostics:\n  + DevFS:          0\n  + ModProbe:       Not Found\n"
              "  + Loaded:         No\n");
}

TEST(ToolAlone, DevicesWithoutTheModule) {
    Root root;
    ASSERT_EQ(mkdir(root.at("/etc").c_str(), 0755), 0);
    spit(root.at("/etc/tavo.conf"), section(0, "vol1", "127.0.0.1"));
    const std::string none = "  ERROR (-1): The TAVO Device Driver is not installed/running.\n\n";
    result r = tool(root.dir, {"--add-all", "--list", "--remove", "0", "--remove-all", "--status", "0"});
    EXPECT_EQ(r.code, 255);
    EXPECT_EQ(r.out, " Loading Configuration for Device 0:\n Starting Device 0 ( vol1:sys ): FAILED\n" + none +
                         " Stopping Device 0: FAILED\n" + none + " Device 0 Status: -1\n");
    struct stat st;
    EXPECT_NE(lstat(root.at("/dev").c_str(), &st), 0);
}

TEST(ToolAlone, BadArgumentsPrintUsageAndExit255) {
    Root root;
    struct cas {
        std::vector<std::string> args;
        std::string out;
        int code;
    } cases[] = {
        {{}, kUsage, 0},
        {{"--help"}, kUsage, 0},
        {{"--bogus"}, " ERROR: Bad Argument ( --bogus )\n\n" + kUsage, 255},
        // A refused number is left to be read as an argument of its own.
        {{"--add", "64"}, " ERROR: Bad Argument ( 64 )\n\n" + kUsage, 255},
        {{"--remove", "65539"}, " ERROR: Bad Argument ( 65539 )\n\n" + kUsage, 255},
        {{"--status", "-1"}, " ERROR: Bad Argument ( -1 )\n\n" + kUsage, 255},
        {{"--status", "1x"}, " ERROR: Bad Argument ( 1x )\n\n" + kUsage, 255},
        {{"--reserve", "0", "x"}, " ERROR: Bad Argument ( 0 )\n ERROR: Bad Argument ( x )\n\n" + kUsage, 255},
        {{"--config"}, " ERROR: Bad Argument ( --config )\n\n" + kUsage, 255},
        {{"--list", "nope"}, " ERROR: Bad Argument ( nope )\n\n" + kUsage, 255},
    };
    for (const cas& c : cases) {
        result r = tool(root.dir, c.args);
        std::string what = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(r.code, c.code) << what;
        EXPECT_EQ(r.out, c.out) << what;
    }
}

// In a mount namespace of this process's own: a tmpfs on /dev with dir
// bound on /dev/tavo, and a tmpfs on /proc holding the driver's status file
// and links to every entry of the real /proc (bound on /dev/.proc), which
// the sanitizers read.
bool own_dev_and_proc(const std::string& dir, const std::string& status) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0 || mkdir("/dev/tavo", 0755) != 0 ||
        mkdir("/dev/.proc", 0755) != 0 || mount("/proc", "/dev/.proc", nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
        mount("tmpfs", "/proc", "tmpfs", 0, "mode=0755") != 0 ||
        mount(dir.c_str(), "/dev/tavo", nullptr, MS_BIND, nullptr) != 0)
        return false;
    DIR* d = opendir("/dev/.proc");
    if (!d) return false;
    while (dirent* e = readdir(d))
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
            (void)!symlink(("/dev/.proc/" + std::string(e->d_name)).c_str(), ("/proc/" + std::string(e->d_name)).c_str());
    closedir(d);
    if (mkdir("/proc/tavo", 0755) != 0) return false;
    spit("/proc/tavo/client", status);
    return slurp("/proc/tavo/client") == status;
}

// The tool on the real paths (no root prefix) there. Exit code 125 when the
// namespace cannot be made.
result tool_on_real_paths(const std::string& dir, const std::string& status, std::vector<std::string> args) {
    args.insert(args.begin(), TAVOTOOL);
    return run(args, {}, false, 60000, [&] {
        unsetenv("TAVO_ROOT");
        return own_dev_and_proc(dir, status);
    });
}

TEST(ToolAlone, RefusesAControlNodeThatIsNotTheDrivers) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (mount namespace, mknod)";
    enum Setup { link, regular, otherNumber, dirOtherOwner };
    struct cas {
        const char* what;
        Setup setup;
    } cases[] = {
        {"a link to a file", link},
        {"a regular file", regular},
        {"a node of another number", otherNumber},
        {"a directory of another owner", dirOtherOwner},
    };
    const std::string none = "The TAVO Device Driver is not installed/running.\n\n";
    for (const cas& c : cases) {
        SCOPED_TRACE(c.what);
        Root root;
        std::string dir = root.at("/tavo"), node = dir + "/tavoctrl";
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        std::string target = root.at("/target");
        spit(target, "keep");
        switch (c.setup) {
        case link: ASSERT_EQ(symlink(target.c_str(), node.c_str()), 0); break;
        case regular: spit(node, "keep"); break;
        case otherNumber: ASSERT_EQ(mknod(node.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0); break;  // null
        case dirOtherOwner:
            ASSERT_EQ(mknod(node.c_str(), S_IFCHR | 0600, makedev(240, 0)), 0);
            ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
            break;
        }
        file_watch::Watch watch({target, node});
        ASSERT_TRUE(watch.ok());
        result r = tool_on_real_paths(dir, "Version:v\nMajors:240:241:242:\n",
                                      {"--list", "--log-add", "r", "--mask-get", "--reserve", "0", "1", "--remove",
                                       "0", "--status", "0"});
        if (r.code == 125) GTEST_SKIP() << "no private mount namespace with a tmpfs on /dev here";
        EXPECT_EQ(r.code, 255);
        EXPECT_EQ(r.out, " Setting Reserve Bit on Device 0 to 1: STATUS (-1): " + none +
                             " Stopping Device 0: FAILED\n  ERROR (-1): " + none + " Device 0 Status: -1\n");
        EXPECT_FALSE(watch.touched());
        EXPECT_EQ(watch.changed(), std::vector<std::string>{});
    }
}

class ToolOnHost : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = skip_reason();
        if (!why.empty()) GTEST_SKIP() << "tool end-to-end tests skipped: " << why;
        root = std::make_unique<Root>();
        cluster = std::make_unique<Cluster>(root->dir);
        ASSERT_TRUE(cluster->up()) << slurp(cluster->log);
        ASSERT_EQ(mkdir(root->at("/sbin").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(root->at("/etc").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(root->at("/dev").c_str(), 0755), 0);
        ASSERT_EQ(symlink(TAVO_MODPROBE, root->at("/sbin/modprobe").c_str()), 0);
    }
    void TearDown() override {
        if (HasFailure() && root) std::printf("host log:\n%s\n", slurp(root->at("/.host.log")).c_str());
        cluster.reset();  // before the root, which holds its log
        root.reset();
    }
    result tool(std::vector<std::string> args, bool admin = true) { return ::tool(root->dir, std::move(args), admin); }
    // The state --status gives as its exit code once it is want, or the last one.
    int status_within(int n, int want, int ms) {
        int code = -1;
        eventually([&] { return (code = tool({"--status", std::to_string(n)}).code) == want; }, ms);
        return code;
    }
    std::unique_ptr<Root> root;
    std::unique_ptr<Cluster> cluster;
};

TEST_F(ToolOnHost, AddAllListStatusRemove) {
    const std::string& m = cluster->manager;
    std::string conf = root->at("/etc/tavo.conf");
    spit(conf, "[global]\n" + section(0, "vol1", m) + section(1, "vol2", m, "enabled = FALSE\n") +
                   "[device2]\ntype = volume\nvolume_name = vol2\n" + "[device3x]\n");

    // A link where a node goes is replaced, never followed.
    ASSERT_EQ(mkdir(root->at("/dev/tavo").c_str(), 0755), 0);
    std::string target = root->at("/target");
    spit(target, "keep");
    ASSERT_EQ(symlink(target.c_str(), root->at("/dev/tavo/disk0").c_str()), 0);

    // The first run loads the module through modprobe and makes the nodes.
    result r = tool({"--add-all"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, " Loading Configuration for Device 0:\n Starting Device 0 ( vol1:sys ): SUCCESS\n"
                     " Loading Configuration for Device 1:\n FAILED : Device is disabled\n"
                     " Loading Configuration for Device 2:\n"
                     "  ERROR: (device2) No 'management_group' Specified for Device.\n"
                     "  ERROR: (device2) No 'auth_group' Specified for Device.\n"
                     "  ERROR: (device2) No communication mode configured.\n"
                     " Starting Device 2 ( vol2: ): FAILED\n  ERROR: Device was not configured correctly. ( Check " +
                         conf +
                         " ) \n\n"
                         "  Warning: Skiped Entry [device3x]. ( Malformed Device Entry )\n");
    ASSERT_TRUE(root->host_running()) << slurp(root->at("/.host.log"));

    // Nodes of the majors the status file gives, owned by root, mode 0600.
    std::string status = slurp(root->at("/proc/tavo/client"));
    int ctl = 0, blk = 0, raw = 0;
    size_t at = status.find("\nMajors:");
    if (status.rfind("Majors:", 0) == 0) at = 0;
    else if (at != std::string::npos) at++;
    ASSERT_NE(at, std::string::npos) << status;
    ASSERT_EQ(std::sscanf(status.c_str() + at, "Majors:%d:%d:%d", &ctl, &blk, &raw), 3) << status;
    EXPECT_EQ(node(root->at("/dev/tavo/tavoctrl")), "c " + std::to_string(ctl) + ":0 uid 0 mode 600");
    EXPECT_EQ(node(root->at("/dev/tavo/disk0")), "b " + std::to_string(blk) + ":0 uid 0 mode 600");
    EXPECT_EQ(node(root->at("/dev/tavo/disk1")), "missing");
    EXPECT_EQ(slurp(target), "keep");

    // Online: --status exits with the device's state, 1.
    EXPECT_EQ(status_within(0, 1, 60000), 1);
    r = tool({"--status", "0"});
    EXPECT_EQ(r.out, " Device 0 Status: 1\n");
    struct stat st;
    EXPECT_EQ(stat(root->at("/sys/dev/block/" + std::to_string(blk) + ":0").c_str(), &st), 0);
    r = tool({"--list"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "Device 0: sys :: vol1\n");

    // A caller without the administrator capability changes nothing.
    r = tool({"--remove", "0"}, false);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.rfind(" Stopping Device 0: FAILED\n  ERROR (", 0), 0u) << r.out;
    r = tool({"--status", "0"}, false);
    EXPECT_EQ(r.code, 255);
    EXPECT_EQ(tool({"--list"}).out, "Device 0: sys :: vol1\n");
    EXPECT_EQ(status_within(0, 1, 1000), 1);

    // A second run finds the module loaded and the device there.
    r = tool({"--add", "0"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, " Loading Device 0:\n Loading Configuration for Device 0:\n"
                     " Starting Device 0 ( vol1:sys ): FAILED\n  ERROR (-17): The TAVO Device is active.\n\n");
    EXPECT_EQ(status_within(0, 1, 1000), 1);

    r = tool({"--remove", "0"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, " Stopping Device 0:SUCCESS\n");
    r = tool({"--list"});
    EXPECT_EQ(r.out, "");
    r = tool({"--status", "0"});
    EXPECT_EQ(r.code, 255);
    EXPECT_EQ(r.out, " Device 0 Status: -1\n");

    // Both devices back (the disabled one enabled on the command line's
    // config), then all of them stopped.
    spit(conf, section(0, "vol1", m) + section(1, "vol2", m));
    r = tool({"--add-all"});
    EXPECT_EQ(r.out, " Loading Configuration for Device 0:\n Starting Device 0 ( vol1:sys ): SUCCESS\n"
                     " Loading Configuration for Device 1:\n Starting Device 1 ( vol2:sys ): SUCCESS\n");
    EXPECT_EQ(node(root->at("/dev/tavo/disk1")), "b " + std::to_string(blk) + ":1 uid 0 mode 600");
    EXPECT_EQ(status_within(1, 1, 60000), 1);
    r = tool({"--list"});
    EXPECT_EQ(r.out, "Device 0: sys :: vol1\nDevice 1: sys :: vol2\n");
    r = tool({"--remove-all"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, " Stopping Device 0: SUCCESS\n Stopping Device 1: SUCCESS\n");
    EXPECT_EQ(tool({"--list"}).out, "");

    r = tool({"--diag"});
    EXPECT_NE(r.out.find("  + Loaded:         Yes\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("    + Ctrl(major):  " + std::to_string(ctl) + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("    + Block(major): " + std::to_string(blk) + "\n"), std::string::npos) << r.out;
}

}  // namespace
