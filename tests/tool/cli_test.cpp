/*
 * Drives the tool's command line as a list of words and compares the return code, the exact
 * printed text and the state of a fake driver. Tool tests put configuration files under a
 * temporary root, seed device slots or let the tool fill them, then call runCaptured and look at
 * the slots and the recorded commands. Options act from left to right within one call, so --config
 * and --force count for the words after them. The last test starts the built program in a child
 * process, where the return code becomes an exit status.
 */
#include "tool/cli.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/tool/tool_fixture.h"

namespace {

using tooltest::Capture;
using tooltest::FakeDriver;
using tooltest::FakeScope;
using tooltest::run;
using tooltest::TempRoot;

const std::string kUsage =
    " tavotool [--config <config>] [--add <dev>] [--remove <dev>] [--add-all] [--remove-all] [--status <dev>] "
    "[--help]\n\n";

// Builds a section that passes the loader's checks. Extra lines go at the end, so they must each
// carry their own newline or the next section's header would join them.
std::string section(int n, const std::string& vol, const std::string& extra = "") {
    return "[device" + std::to_string(n) + "]\ntype = volume\nvolume_name = " + vol +
           "\nmanagement_group = mg\nauth_group = ag\nip_bind = 0.0.0.0\nuse_multicast = TRUE\naccess_mode = rw\n" +
           extra;
}

// The member order matters: conf is computed from root, and fake is a reference into scope, so
// both must be declared after what they use.
struct Tool : ::testing::Test {
    TempRoot root;
    FakeScope scope;
    FakeDriver& fake = scope.fake;
    std::string conf = root.at("/etc/tavo.conf");

    // The text is taken while the capture is still alive, and out is overwritten on each call, so
    // a test can reuse one string for several runs.
    int runCaptured(const std::vector<std::string>& args, std::string& out) {
        Capture cap;
        int rc = run(args);
        out = cap.text();
        return rc;
    }
};

TEST_F(Tool, NoArgumentsPrintsUsage) {
    std::string out;
    EXPECT_EQ(runCaptured({}, out), 0);
    EXPECT_EQ(out, kUsage);
    // Usage does not end the run: --add-all still executes after --help and reports the
    // configuration file that this empty root lacks, yet the result stays 0.
    EXPECT_EQ(runCaptured({"--help", "--add-all"}, out), 0);
    EXPECT_EQ(out, kUsage + "  ERROR: Unable to open client configuration. ( " + conf + " )\n");
}

TEST_F(Tool, AddAllListStatusRemove) {
    std::string tape = section(5, "bad");
    // The first "volume" in the section is the value of type, ahead of volume_name, so this turns
    // the type into "tape" and leaves the key names intact.
    tape.replace(tape.find("volume"), 6, "tape");
    // One file mixes the ways an entry can turn out: good (0, 1), repeated (0), out of range (64),
    // malformed number (+2, 3x), disabled (2), wrong type (5) and nearly empty (6). The [global]
    // section produces no output.
    root.write("/etc/tavo.conf", "[global]\nx = 1\n" + section(0, "vol0") + section(1, "vol1") +
                                     section(0, "again") + section(64, "big") + "[device+2]\n[device3x]\n" +
                                     section(2, "off", "enabled = FALSE\n") + tape +
                                     "[device6]\ntype = volume\n");
    std::string out;
    ASSERT_EQ(runCaptured({"--add-all"}, out), 0);
    // Output follows file order, and a bad entry does not stop the loop or change the result 0.
    // The second [device0] is skipped with the same warning as a malformed number, so slot 0 keeps
    // vol0.
    EXPECT_EQ(out,
              " Loading Configuration for Device 0:\n Starting Device 0 ( vol0:mg ): SUCCESS\n"
              " Loading Configuration for Device 1:\n Starting Device 1 ( vol1:mg ): SUCCESS\n"
              "  Warning: Skiped Entry [device0]. ( Malformed Device Entry )\n"
              "  Warning: Skiped Entry [device64]. ( Malformed Device Entry )\n"
              "  Warning: Skiped Entry [device+2]. ( Malformed Device Entry )\n"
              "  Warning: Skiped Entry [device3x]. ( Malformed Device Entry )\n"
              " Loading Configuration for Device 2:\n FAILED : Device is disabled\n"
              " Loading Configuration for Device 5:\n"
              "  ERROR: (device5) Invalid 'type' Specified for Device.\n"
              " Starting Device 5 ( bad:mg ): FAILED\n  ERROR: Device was not configured correctly. ( Check " +
                  conf +
                  " ) \n\n"
                  " Loading Configuration for Device 6:\n"
                  "  ERROR: (device6) No 'volume_name' Specified for Device.\n"
                  "  ERROR: (device6) No 'management_group' Specified for Device.\n"
                  "  ERROR: (device6) No 'auth_group' Specified for Device.\n"
                  "  ERROR: (device6) No communication mode configured.\n"
                  " Starting Device 6 ( : ): FAILED\n  ERROR: Device was not configured correctly. ( Check " +
                  conf + " ) \n\n");
    EXPECT_FALSE(fake.badRecord);
    EXPECT_TRUE(fake.dev[0].active);
    EXPECT_TRUE(fake.dev[1].active);
    EXPECT_FALSE(fake.dev[2].used);

    ASSERT_EQ(runCaptured({"--list"}, out), 0);
    EXPECT_EQ(out, "Device 0: mg :: vol0\nDevice 1: mg :: vol1\n");

    // The status is also the return value: 1 for the running device, -1 for slot 9, which holds
    // nothing.
    EXPECT_EQ(runCaptured({"--status", "1"}, out), 1);
    EXPECT_EQ(out, " Device 1 Status: 1\n");
    EXPECT_EQ(runCaptured({"--status", "9"}, out), -1);
    EXPECT_EQ(out, " Device 9 Status: -1\n");

    // The second removal finds the slot already empty and prints -11, but a failed removal leaves
    // the overall result at 0.
    ASSERT_EQ(runCaptured({"--remove", "1", "--remove", "1"}, out), 0);
    EXPECT_EQ(out, " Stopping Device 1:SUCCESS\n Stopping Device 1: FAILED\n  ERROR (-11): The TAVO Device does not "
                   "exist.\n\n");
    EXPECT_FALSE(fake.dev[1].used);

    // The names in this message come from the configuration file. With two [device0] sections
    // present, the first one is used, hence vol0 and not "again".
    ASSERT_EQ(runCaptured({"--remove-cfg", "0"}, out), 0);
    EXPECT_EQ(out, " Loading Configuration for Device 0:\n Stopping Device 0 ( vol0:mg ):SUCCESS\n");
    EXPECT_FALSE(fake.dev[0].used);
}

TEST_F(Tool, SingleDeviceMessages) {
    // "no" is not an accepted boolean, so section 4 counts as invalid, not as disabled. That is
    // why the messages below speak of a device that was not configured correctly.
    root.write("/etc/tavo.conf", section(3, "v3") + section(4, "v4", "enabled = no\n"));
    std::string out;
    EXPECT_EQ(runCaptured({"--add", "3"}, out), 0);
    EXPECT_EQ(out, " Loading Device 3:\n Loading Configuration for Device 3:\n Starting Device 3 ( v3:mg ):SUCCESS\n");
    // Without a [device7] section the tool stops before the "Loading Device" line and prints just
    // the error, again with result 0.
    EXPECT_EQ(runCaptured({"--add", "7"}, out), 0);
    EXPECT_EQ(out, "  ERROR: Device was not configured ( Check " + conf + " ) \n\n");
    EXPECT_EQ(runCaptured({"--add", "4"}, out), 0);
    EXPECT_EQ(out, " Loading Device 4:\n Loading Configuration for Device 4:\n Starting Device 4 ( v4:mg ):  ERROR: "
                   "Device was not configured correctly. ( Check " +
                       conf + " ) \n\n");
    EXPECT_EQ(runCaptured({"--remove-cfg", "4"}, out), 0);
    EXPECT_EQ(out, " Loading Configuration for Device 4:\n Stopping Device 4 ( v4:mg ):  ERROR: Device was not "
                   "configured correctly. ( Check " +
                       conf + " )\n\n");

    // With the driver gone the section still loads and prints its names; the failure appears at
    // the start step as -1.
    fake.present = false;
    EXPECT_EQ(runCaptured({"--add", "3"}, out), 0);
    EXPECT_EQ(out, " Loading Device 3:\n Loading Configuration for Device 3:\n Starting Device 3 ( v3:mg ): FAILED\n"
                   "  ERROR (-1): The TAVO Device Driver is not installed/running.\n\n");
}

TEST_F(Tool, ConfigAppliesToLaterOptions) {
    root.write("/a.conf", section(1, "fromA"));
    root.write("/b.conf", section(2, "fromB"));
    std::string out;
    // The trailing --config names a file that does not exist. It comes after both additions, so it
    // must not disturb them: device 1 is read from the first file and device 2 from the second.
    runCaptured({"--config", root.at("/a.conf"), "--add", "1", "--config", root.at("/b.conf"), "--add", "2", "--config",
         root.at("/none")},
                out);
    EXPECT_EQ(fake.dev[1].vol, "fromA");
    EXPECT_EQ(fake.dev[2].vol, "fromB");
}

TEST_F(Tool, ForceAppliesToLaterRemovals) {
    fake.add(3, "g", "v", true);
    std::string out;
    runCaptured({"--remove", "3", "--force"}, out);
    // Seeding a slot with fake.add records no command. The first removal sends two, a disable at
    // seen[0] and a delete at seen[1], so the second run's disable is seen[2]. The slot has to be
    // seeded again because the first run deleted it.
    EXPECT_EQ(fake.seen[0].force, 0);
    fake.add(3, "g", "v", true);
    runCaptured({"--force", "--remove", "3"}, out);
    EXPECT_EQ(fake.seen[2].force, 1);
}

TEST_F(Tool, RemoveAllByNumber) {
    std::string out;
    EXPECT_EQ(runCaptured({"--remove-all"}, out), 0);
    EXPECT_EQ(out, "");
    fake.add(2, "g", "v", true);
    fake.add(8, "g", "w", true);
    // A busy device refuses to stop without force. The loop has already removed device 2 and
    // reports -23 for device 8, still returning 0.
    fake.dev[8].busy = true;
    EXPECT_EQ(runCaptured({"--remove-all"}, out), 0);
    EXPECT_EQ(out, " Stopping Device 2: SUCCESS\n Stopping Device 8: FAILED\n  ERROR (-23): The TAVO Device is Busy. "
                   "( FS mounted? ).\n\n");
}

TEST_F(Tool, RemoveAllByConfig) {
    // Removal ignores the enabled flag: device 2 is disabled in the file and stopped in the
    // driver, yet it is removed. Device 3 has a section but no slot, which gives -11 without
    // affecting the others.
    root.write("/etc/tavo.conf", section(1, "v1") + section(2, "v2", "enabled = FALSE\n") + section(3, "v3"));
    fake.add(1, "mg", "v1", true);
    fake.add(2, "mg", "v2", false);
    std::string out;
    EXPECT_EQ(runCaptured({"--remove-all-cfg"}, out), 0);
    EXPECT_EQ(out,
              " Loading Configuration for Device 1:\n Stopping Device 1 ( v1:mg ):SUCCESS\n"
              " Loading Configuration for Device 2:\n Stopping Device 2 ( v2:mg ):SUCCESS\n"
              " Loading Configuration for Device 3:\n Stopping Device 3 ( v3:mg ): FAILED\n"
              "  ERROR (-11): The TAVO Device does not exist.\n\n");
}

// The listing trusts neither the names nor the index that come back: it must end when the index
// fails to advance, and after 64 entries in any case.
TEST_F(Tool, ListStopsOnAMisbehavingIndex) {
    // Names that fill their field without a NUL, and an index that stays.
    fake.enumHook = [](unsigned char* rec) {
        int32_t idx, zero = 0;
        memcpy(&idx, rec + 8, 4);
        // The first request arrives with a negative index and is answered with 4. The next one
        // arrives with 4 and gets 4 again, so exactly one line is printed.
        idx = idx < 0 ? 4 : idx;
        memcpy(rec + 8, &idx, 4);
        // These 512 bytes span two name fields of 256 bytes each and leave no terminator in
        // either. The listing must cut each name at 255 characters instead of reading on.
        memset(rec + 12, 'A', 512);
        memcpy(rec + 4, &zero, 4);
    };
    std::string out;
    EXPECT_EQ(runCaptured({"--list"}, out), 0);
    EXPECT_EQ(out, "Device 4: " + std::string(255, 'A') + " :: " + std::string(255, 'A') + "\n");

    // An index that always advances still ends after 64 entries.
    fake.enumHook = [](unsigned char* rec) {
        int32_t idx, zero = 0;
        memcpy(&idx, rec + 8, 4);
        idx++;
        memcpy(rec + 8, &idx, 4);
        memcpy(rec + 4, &zero, 4);
    };
    EXPECT_EQ(runCaptured({"--list"}, out), 0);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 64);
}

TEST_F(Tool, ReserveAndTraceOptions) {
    fake.add(2, "g", "v", true);
    std::string out;
    // --reserve accepts hexadecimal, so 0x2 means device 2 again. The second request therefore
    // hits a reservation that is already held and gets -100.
    EXPECT_EQ(runCaptured({"--reserve", "2", "1", "--reserve", "0x2", "1"}, out), 0);
    // The format adds a full stop to the message. The text for -100 already ends in one, which
    // gives the two dots.
    EXPECT_EQ(out, " Setting Reserve Bit on Device 2 to 1: STATUS (0): No Error.\n\n"
                   " Setting Reserve Bit on Device 2 to 1: STATUS (-100): iSCSI Target Support Reservation "
                   "Failed..\n\n");
    EXPECT_EQ(runCaptured({"--log-add", "RPC", "--log-del", "RPC", "--mask-get"}, out), 0);
    EXPECT_EQ(out, "Error: -22\n");
    // The last three commands are the rule added, the rule removed and the mask query, so the
    // added rule sits three from the end.
    EXPECT_EQ(fake.seen[fake.seen.size() - 3].rule, "RPC");
    EXPECT_EQ(runCaptured({"--rate", "100", "--mask-set", "junk"}, out), 0);
    EXPECT_EQ(out, std::string("TAVO_CMD_SET_MASK: ") + strerror(EINVAL) + "\n");
}

// One bad command line and the words expected in its "Bad Argument" lines, in order.
struct BadRow {
    std::vector<std::string> args;
    std::vector<std::string> reported;
};

TEST_F(Tool, BadArgumentsSendNothing) {
    const std::string longRule(1036, 'r');
    // The numbers probe the parser's edges. 65539 is 65536 + 3 and 4294967299 is 2^32 + 3, so
    // either would pass as device 3 if it were narrowed to 16 or 32 bits before the range check.
    // Signs, blanks, trailing letters and, outside --reserve, a 0x prefix are refused. Option
    // names are case-sensitive, as --Help shows.
    const BadRow rows[] = {
        {{"--add"}, {"--add"}},
        {{"--add", "x"}, {"x"}},
        {{"--add", "64"}, {"64"}},
        {{"--add", "65539"}, {"65539"}},
        {{"--add", "-1"}, {"-1"}},
        {{"--add", "+1"}, {"+1"}},
        {{"--add", "3x"}, {"3x"}},
        {{"--add", " 3"}, {" 3"}},
        {{"--add", ""}, {""}},
        {{"--remove", "4294967299"}, {"4294967299"}},
        {{"--remove-cfg", "0x3"}, {"0x3"}},
        {{"--status", "64"}, {"64"}},
        {{"--rate", "-5"}, {"-5"}},
        {{"--reserve", "64", "1"}, {"64", "1"}},
        {{"--reserve", "-1", "1"}, {"-1", "1"}},
        {{"--reserve", "1", "1x"}, {"1", "1x"}},
        {{"--reserve", "1"}, {"--reserve", "1"}},
        {{"--log-add", longRule}, {longRule}},
        {{"--bogus", "--Help"}, {"--bogus", "--Help"}},
        {{"--status", "1", "--what"}, {"--what"}},
    };
    for (const BadRow& r : rows) {
        SCOPED_TRACE(r.args[0] + " " + (r.args.size() > 1 ? r.args[1] : ""));
        // Assigning through the reference resets the driver inside scope, so commands from an
        // earlier row cannot hide in seen.
        fake = FakeDriver();
        fake.add(1, "g", "v", true);
        std::string out, want;
        EXPECT_EQ(runCaptured(r.args, out), -1);
        for (const std::string& b : r.reported) want += " ERROR: Bad Argument ( " + b + " )\n";
        EXPECT_EQ(out, want + "\n" + kUsage);
        // Even "--status 1 --what" sends nothing: the status query is held back once a later word
        // is bad.
        EXPECT_TRUE(fake.seen.empty());
    }
}

TEST_F(Tool, OptionsBeforeABadArgumentStillRun) {
    fake.add(1, "g", "v", true);
    std::string out;
    EXPECT_EQ(runCaptured({"--remove", "1", "--add", "--status", "1"}, out), -1);
    // "--add" takes no number, "--status 1" then runs as an option, but the
    // status query is not made.
    EXPECT_EQ(out, " Stopping Device 1:SUCCESS\n\n" + kUsage);
    // The two commands are the disable and delete of --remove 1, which ran before the bad word was
    // reached.
    EXPECT_EQ(fake.seen.size(), 2u);
}

TEST_F(Tool, LastWordOfTheListWins) {
    std::string out;
    EXPECT_EQ(runCaptured({"--config"}, out), -1);
    EXPECT_EQ(out, " ERROR: Bad Argument ( --config )\n\n" + kUsage);
}

// The program itself: exit codes as a shell sees them, on an empty root.
struct Exec {
    // Holds the exit status, or -1 when the child did not end by exiting, for instance after a
    // signal.
    int status;
    std::string out;
};

// Runs the real binary with its standard output on a pipe; standard error is not captured.
Exec exec(const std::string& root, const std::vector<std::string>& args) {
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        close(p[0]);
        // Set in the child, so the test process keeps its own environment.
        setenv("TAVO_ROOT", root.c_str(), 1);
        std::vector<char*> argv = {const_cast<char*>("tavotool")};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(TAVOTOOL_PATH, argv.data());
        // Reached when execv fails. _exit leaves at once, without running the test program's exit
        // handlers in the forked copy.
        _exit(126);
    }
    // The parent must drop its write end, or read would never see the end of the output. Reading
    // to the end before waitpid also keeps a child with much output from blocking on a full pipe.
    close(p[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    close(p[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

TEST(Program, ExitCodesOnAnEmptyRoot) {
    TempRoot root;
    Exec e = exec(root.path(), {"--diag"});
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.out, " tavotool (Linux)\n Diagnostics:\n  + DevFS:          0\n  + ModProbe:       Not Found\n"
                     "  + Loaded:         No\n");
    e = exec(root.path(), {"--add", "nope"});
    // An exit status keeps the low 8 bits, so a return value of -1 is seen by the shell as 255.
    EXPECT_EQ(e.status, 255);
    EXPECT_EQ(e.out, " ERROR: Bad Argument ( nope )\n\n" + kUsage);
    e = exec(root.path(), {"--status", "3"});
    EXPECT_EQ(e.status, 255);
    EXPECT_EQ(e.out, " Device 3 Status: -1\n");
    e = exec(root.path(), {"--add-all"});
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.out, "  ERROR: Unable to open client configuration. ( " + root.path() + "/etc/tavo.conf )\n");
    e = exec(root.path(), {"--remove", "2"});
    EXPECT_EQ(e.out, " Stopping Device 2: FAILED\n  ERROR (-1): The TAVO Device Driver is not installed/running.\n\n");
}

}  // namespace
