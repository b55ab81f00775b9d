/*
 * Parses the command line and carries out its options against the configuration file and the
 * driver. Options run from left to right as they are met, so a setting such as the configuration
 * path or force affects only what follows it. Starting and stopping by configuration share one
 * path: find the section, load it, then call the driver and print the result. Bad arguments are
 * collected and reported after the loop, when the valid options have already taken effect. A
 * status request is also held back to the end, since its answer becomes the return value.
 */
#include "tool/cli.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tool/config.h"
#include "tool/control.h"
#include "tool/device.h"
#include "tool/driver.h"
#include "tool/output.h"
#include "tool/paths.h"

namespace tavotool {

namespace {

constexpr size_t kMaxRuleName = 1035;

void usage(const char* prog) {
    say(" %s [--config <config>] [--add <dev>] [--remove <dev>] [--add-all] [--remove-all] [--status <dev>] "
        "[--help]\n\n",
        prog);
}

// Digits only, no sign, blank or trailing text, at most max.
bool parseWhole(const char* text, unsigned long max, unsigned long& out) {
    if (!*text) return false;
    unsigned long v = 0;
    for (const char* s = text; *s; s++) {
        if (*s < '0' || *s > '9') return false;
        v = v * 10 + unsigned(*s - '0');
        // Testing after each digit keeps v at or below max before the next multiplication, so a
        // long digit string can't grow without limit. With max 63, "64" passes at 6 and fails at
        // 64. Leading zeros are allowed, and out is untouched on failure.
        if (v > max) return false;
    }
    out = v;
    return true;
}

// A signed number with base prefix, the whole text.
bool parseInt(const char* text, int& out) {
    // strtol would skip leading blanks, so they are refused here first.
    if (!*text || std::isspace((unsigned char)*text)) return false;
    // strtol sets errno on overflow but doesn't clear it on success, so an older value would look
    // like a failure. Base 0 reads "0x10" as 16 and "010" as 8.
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text, &end, 0);
    if (errno || *end != '\0' || v < INT_MIN || v > INT_MAX) return false;
    out = int(v);
    return true;
}

bool openConfig(ConfigFile& f, const char* path) {
    if (f.open(path)) return true;
    say("  ERROR: Unable to open client configuration. ( %s )\n", path);
    return false;
}

// Rewinds and places the cursor after the section of device n.
bool findDevice(ConfigFile& f, const char* path, unsigned n) {
    if (!openConfig(f, path)) return false;
    f.rewind();
    char name[32];
    std::snprintf(name, sizeof name, "device%u", n);
    if (f.findSection(name)) return true;
    say("  ERROR: Device was not configured ( Check %s ) \n\n", path);
    return false;
}

void printResult(int rc, const char* success) {
    if (rc != 0)
        say(" FAILED\n  ERROR (%d): %s.\n\n", rc, resultMessage(rc));
    else
        say("%s", success);
}

// Expects the cursor just after the section header. The flag all changes only the wording of
// messages, not the steps.
void startSection(ConfigFile& f, const char* path, unsigned n, bool all) {
    DeviceConfig cfg;
    int valid = loadDeviceConfig(n, f, cfg);
    // This comes before the validity test, so a section with this value unset is reported as
    // disabled even if it is also malformed.
    if (!cfg.reserved1) {
        say(" FAILED : Device is disabled\n");
        return;
    }
    say(" Starting Device %u ( %s:%s ):", n, cfg.volume_name, cfg.management_group);
    if (!valid) {
        say(all ? " FAILED\n  ERROR: Device was not configured correctly. ( Check %s ) \n\n"
                : "  ERROR: Device was not configured correctly. ( Check %s ) \n\n",
            path);
        return;
    }
    // The nodes are prepared before the device is enabled. The return value isn't consulted, so
    // enabling is attempted either way and its result is what gets printed.
    prepareDeviceNodes(int(n));
    printResult(configureAndEnableDevice(cfg, int(n)), all ? " SUCCESS\n" : "SUCCESS\n");
}

// Stopping goes by the two names from the section, not by n, which serves to load the section and
// to label the output.
void stopSection(ConfigFile& f, const char* path, unsigned n, bool all) {
    DeviceConfig cfg;
    int valid = loadDeviceConfig(n, f, cfg);
    say(" Stopping Device %u ( %s:%s ):", n, cfg.volume_name, cfg.management_group);
    if (valid)
        printResult(disableAndDeleteByName(cfg.management_group, cfg.volume_name), "SUCCESS\n");
    else
        say(all ? "  ERROR: Device was not configured correctly. ( Check %s ) \n\n"
                : "  ERROR: Device was not configured correctly. ( Check %s )\n\n",
            path);
}

// Every device section in file order; "global" is ignored, and a name that
// is not "device" with a number of 0 to 63, or that repeats a number, is
// skipped with a warning.
template <typename Fn>
void forEachDeviceSection(const char* path, Fn fn) {
    ConfigFile f;
    if (!openConfig(f, path)) return;
    f.rewind();
    char name[LineTable::kMaxLineLength + 1];
    bool seen[kMaxDevices] = {};
    while (f.nextSection(name, sizeof name)) {
        if (std::strcmp(name, "global") == 0) continue;
        unsigned n;
        // The order matters: n has a value only once parseDeviceNumber succeeds, and only then may
        // it index seen. As "03" parses to 3, [device03] after [device3] counts as a repeat.
        if (std::strncmp(name, "device", 6) != 0 || !parseDeviceNumber(name + 6, n) || seen[n]) {
            say("  Warning: Skiped Entry [%s]. ( Malformed Device Entry )\n", name);
            continue;
        }
        seen[n] = true;
        // fn reads through the same cursor that nextSection advances, so the search resumes from
        // wherever fn leaves it.
        fn(f, n);
    }
}

void listDevices() {
    int index = -1;
    char mg[kNameField], vol[kNameField];
    for (int k = 0; k < kMaxDevices; k++) {
        int prev = index;
        // The index must rise at each step. A driver that returned the same or a lower index would
        // otherwise repeat devices, so the listing ends there, just as it does on an error.
        if (enumerateNext(index, mg, vol) != 0 || index <= prev) break;
        say("Device %i: %s :: %s\n", index, mg, vol);
    }
}

}  // namespace

bool parseDeviceNumber(const char* text, unsigned& out) {
    unsigned long v;
    if (!parseWhole(text, kMaxDevices - 1, v)) return false;
    out = unsigned(v);
    return true;
}

void startDevice(const char* path, unsigned n) {
    ConfigFile f;
    if (!findDevice(f, path, n)) return;
    say(" Loading Device %u:\n", n);
    startSection(f, path, n, false);
}

void startAllDevices(const char* path) {
    forEachDeviceSection(path, [&](ConfigFile& f, unsigned n) { startSection(f, path, n, true); });
}

void stopDeviceByConfig(const char* path, unsigned n) {
    ConfigFile f;
    if (!findDevice(f, path, n)) return;
    stopSection(f, path, n, false);
}

void stopAllDevicesByConfig(const char* path) {
    forEachDeviceSection(path, [&](ConfigFile& f, unsigned n) { stopSection(f, path, n, true); });
}

void stopDeviceByNumber(unsigned n, int force) {
    say(" Stopping Device %u:", n);
    printResult(disableAndDeleteByNumber(int(n), force), "SUCCESS\n");
}

void stopAllDeviceNumbers(int force) {
    // Tries numbers well past those accepted on the command line, without reading the
    // configuration.
    for (unsigned n = 0; n <= 254; n++) {
        int rc = disableAndDeleteByNumber(int(n), force);
        if (rc == 0) {
            // The heading is printed only once the outcome is known, so numbers that give one of
            // the listed codes leave no output. Another code, such as -23, is reported and the
            // loop goes on.
            say(" Stopping Device %u: SUCCESS\n", n);
        } else if (rc != -1 && rc != -10 && rc != -11 && rc != -13 && rc != -14 && rc != -17 && rc != -18) {
            say(" Stopping Device %u: FAILED\n  ERROR (%d): %s.\n\n", n, rc, resultMessage(rc));
        }
    }
}

int runTool(int argc, char** argv) {
    const char* prog = argc > 0 ? argv[0] : "tavotool";
    if (argc <= 1) {
        usage(prog);
        return 0;
    }
    std::string config = rooted("/etc/tavo.conf");
    int force = 0;
    bool statusAsked = false;
    unsigned statusDevice = 0;
    LineTable bad;
    bool badFlag = false;

    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        const int left = argc - 1 - i;
        // An option matches only if enough arguments follow it. A final "--add" has left equal to
        // 0, matches no branch and ends up among the bad arguments.
        auto is = [&](const char* option, int args) { return std::strcmp(a, option) == 0 && left >= args; };
        const char* next = left >= 1 ? argv[i + 1] : nullptr;
        unsigned n;
        unsigned long ignored;
        if (is("--help", 0)) {
            usage(prog);
        } else if (is("--add-all", 0)) {
            startAllDevices(config.c_str());
        } else if (is("--remove-all-cfg", 0)) {
            stopAllDevicesByConfig(config.c_str());
        } else if (is("--remove-all", 0)) {
            stopAllDeviceNumbers(force);
        } else if (is("--config", 1)) {
            config = argv[++i];
        } else if (is("--add", 1) || is("--remove-cfg", 1) || is("--remove", 1) || is("--status", 1)) {
            if (!parseDeviceNumber(next, n)) {
                // The value isn't skipped here, so it is examined next as an argument of its own.
                // For "--add 99" the flag is set, then "99" matches no option and is the text
                // named in the error.
                badFlag = true;
                continue;
            }
            i++;
            if (!std::strcmp(a, "--add"))
                startDevice(config.c_str(), n);
            else if (!std::strcmp(a, "--remove-cfg"))
                stopDeviceByConfig(config.c_str(), n);
            else if (!std::strcmp(a, "--remove"))
                stopDeviceByNumber(n, force);
            else {
                // Only the last status request is kept, so naming two devices reports the second.
                statusAsked = true;
                statusDevice = n;
            }
        } else if (is("--log-add", 1) || is("--log-del", 1)) {
            // The limit is inclusive: 1035 characters pass and 1036 are refused before anything is
            // sent.
            if (std::strlen(next) > kMaxRuleName) {
                badFlag = true;
                continue;
            }
            i++;
            if (!std::strcmp(a, "--log-add"))
                traceAdd(next);
            else
                traceRemove(next);
        } else if (is("--mask-set", 1)) {
            maskSet(argv[++i]);
        } else if (is("--mask-get", 0)) {
            maskGet();
        } else if (is("--force", 0)) {
            // Applies to later removals by number. Removal by configuration doesn't take this
            // value.
            force = 1;
        } else if (is("--diag", 0)) {
            printDiagnostics();
        } else if (is("--rate", 1)) {
            if (!parseWhole(next, UINT_MAX, ignored)) {
                badFlag = true;
                continue;
            }
            i++;
        } else if (is("--reserve", 2)) {
            int device, value;
            if (!parseInt(argv[i + 1], device) || device < 0 || device >= kMaxDevices ||
                !parseInt(argv[i + 2], value)) {
                badFlag = true;
                continue;
            }
            i += 2;
            say(" Setting Reserve Bit on Device %i to %i:", device, value);
            // The line has no newline yet, so it is flushed to show the text before the request is
            // made.
            std::fflush(output());
            int rc = reserve(device, value);
            say(" STATUS (%d): %s.\n\n", rc, resultMessage(rc));
        } else if (is("--list", 0)) {
            listDevices();
        } else {
            bad.append(a);
        }
    }

    // This precedes the status answer, so any bad argument suppresses it and makes the result -1.
    if (badFlag || bad.count() > 0) {
        for (int k = 0; k < bad.count(); k++) say(" ERROR: Bad Argument ( %s )\n", bad.line(k));
        say("\n");
        usage(prog);
        return -1;
    }
    if (statusAsked) {
        unsigned char stats[kStatsBytes];
        // Stays at -1 if the statistics can't be read. Otherwise the first bytes of the block
        // supply the status, which is both printed and returned.
        int status = -1;
        if (getStats(int(statusDevice), stats) == 0) std::memcpy(&status, stats, sizeof status);
        say(" Device %u Status: %d\n", statusDevice, status);
        return status;
    }
    return 0;
}

}  // namespace tavotool
