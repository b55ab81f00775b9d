/*
 * Checks how one [deviceN] section becomes a DeviceConfig. The tests start from a good section,
 * swap or add single lines, and run it through load, which writes the file, selects the section
 * and calls the loader under a capture. They then compare the validity flag, the printed messages
 * and the filled fields. Messages accumulate as several checks fail, though a missing access_mode
 * ends the loading early.
 */
#include "tool/device.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/tool/tool_fixture.h"

namespace {

using tavotool::ConfigFile;
using tavotool::DeviceConfig;
using tooltest::Capture;
using tooltest::TempRoot;

const std::string kGood =
    "type = volume\nvolume_name = vol\nmanagement_group = mg\nauth_group = ag\nip_bind = 10.0.0.1\n"
    "use_multicast = TRUE\naccess_mode = rw\n";

struct Loaded {
    int valid;
    DeviceConfig cfg;
    std::string out;
};

// Body lines land in section n, followed by a second section with its own volume_name. If a lookup
// ran past the end of the first section, it would find "other" and the missing-name rows would
// wrongly pass.
Loaded load(const std::string& body, unsigned n = 4) {
    TempRoot root;
    root.write("/c.conf", "[device" + std::to_string(n) + "]\n" + body + "[device9]\nvolume_name = other\n");
    ConfigFile f;
    EXPECT_TRUE(f.open(root.at("/c.conf").c_str()));
    // The loader reads keys from the current cursor, so the section has to be selected before it
    // is called.
    EXPECT_TRUE(f.findSection(("device" + std::to_string(n)).c_str()));
    Capture cap;
    Loaded l;
    l.valid = tavotool::loadDeviceConfig(n, f, l.cfg);
    l.out = cap.text();
    return l;
}

// Replaces the line of key in the good section (or drops it when text is empty).
std::string with(const std::string& key, const std::string& line) {
    std::string s = kGood;
    size_t at = s.find(key + " =");
    // A key that is absent gets its line appended. Otherwise the newline is replaced as well: for
    // "type" the match is at 0 and the newline at 13, so 14 characters go. The new line must
    // therefore bring its own newline.
    if (at == std::string::npos) return s + line;
    size_t end = s.find('\n', at);
    return s.replace(at, end - at + 1, line);
}

// Changes the first "volume", which is the value of type as long as that line comes first. The
// body must contain the word, because replace throws when find returns npos.
std::string snapshot(std::string body) { return body.replace(body.find("volume"), 6, "snapshot"); }

// The number matches load's default section, and the line is printed before any check, so it
// precedes every expected text.
const char* kHeader = " Loading Configuration for Device 4:\n";

TEST(DeviceSection, ValidSectionFields) {
    Loaded l = load(kGood);
    EXPECT_EQ(l.valid, 1);
    EXPECT_EQ(l.out, kHeader);
    EXPECT_STREQ(l.cfg.volume_name, "vol");
    EXPECT_STREQ(l.cfg.management_group, "mg");
    EXPECT_STREQ(l.cfg.auth_group, "ag");
    // No key supplies this name; the loader fills in the text "NULL".
    EXPECT_STREQ(l.cfg.reserved_name, "NULL");
    EXPECT_EQ(l.cfg.ip_bind, inet_addr("10.0.0.1"));
    EXPECT_EQ(l.cfg.use_multicast, 1);
    EXPECT_EQ(l.cfg.use_unicast, 0);
    EXPECT_EQ(l.cfg.lock_mode, 0);
    // Without an enabled line the device counts as enabled.
    EXPECT_EQ(l.cfg.reserved1, 1);
}

struct Row {
    const char* what;
    std::string body;
    int valid;
    std::string out;  // after the header line
};

// Validity and messages are separate: a missing ip_bind or an unreadable enabled value makes the
// section invalid without a word, while a warning leaves it valid.
TEST(DeviceSection, ChecksTable) {
    const std::string noComm = "  ERROR: (device4) No communication mode configured.\n";
    // The same broken unicast list is an error without multicast and just a warning with it, since
    // multicast still offers a way to communicate. In the error case the "no communication mode"
    // line follows as well.
    const std::string uniErr =
        "  ERROR: (device4) Unicast is enabled, but 'unicast_list' is invalid and multicast is disabled.\n";
    const std::string uniWarn = "  WARNING: (device4) Unicast is enabled, but 'unicast_list' is invalid.\n";
    // "type = volume ;" fails because the blank before the semicolon stays in the value, so it no
    // longer equals "volume". A disabled section is still valid. A snapshot must be read-only: rw
    // is refused and RO accepted, in either letter case.
    const Row rows[] = {
        {"missing type", with("type", ""), 0,
         "  ERROR: (device4) No 'type' Specified for Device.\n  ERROR: (device4) Invalid 'type' Specified for "
         "Device.\n"},
        {"type with blank before semicolon", with("type", "type = volume ;\n"), 0,
         "  ERROR: (device4) Invalid 'type' Specified for Device.\n"},
        {"empty volume_name", with("volume_name", "volume_name = \"\"\n"), 0,
         "  ERROR: (device4) No 'volume_name' Specified for Device.\n"},
        {"commented volume_name only", with("volume_name", "; volume_name = old\n"), 0,
         "  ERROR: (device4) No 'volume_name' Specified for Device.\n"},
        {"missing groups", with("management_group", ""), 0,
         "  ERROR: (device4) No 'management_group' Specified for Device.\n"},
        {"empty auth_group", with("auth_group", "auth_group =   # x\n"), 0,
         "  ERROR: (device4) No 'auth_group' Specified for Device.\n"},
        {"missing ip_bind", with("ip_bind", ""), 0, ""},
        {"garbage ip_bind kept", with("ip_bind", "ip_bind = garbage\n"), 1, ""},
        {"enabled FALSE", kGood + "enabled = FALSE\n", 1, ""},
        {"enabled garbage", kGood + "enabled = maybe\n", 0, ""},
        {"no mode at all", with("use_multicast", ""), 0, noComm},
        {"unicast, list of zeros, no multicast",
         with("use_multicast", "use_unicast = TRUE\nunicast_list = 0.0.0.0\n"), 0, uniErr + noComm},
        {"unicast, no list, no multicast", with("use_multicast", "use_unicast = TRUE\n"), 0, uniErr + noComm},
        {"unicast, no list, multicast", kGood + "use_unicast = TRUE\n", 1, uniWarn},
        {"unicast, bad list, multicast", kGood + "use_unicast = TRUE\nunicast_list = x,y\n", 1, uniWarn},
        {"missing access_mode stops", with("access_mode", ""), 0, ""},
        // The loader stops before the type check.
        {"missing access_mode on a snapshot", snapshot(with("access_mode", "")), 0, ""},
        {"bad access_mode", with("access_mode", "access_mode = rx\n"), 0,
         "  ERROR: (device4) Invalid 'access_mode' Specified for Device. \n"},
        {"snapshot rw", snapshot(kGood), 0,
         "  ERROR: (device4) Invalid 'access_mode' Specified for Device Type. ( type = snapshot, mode = rw )\n"},
        {"snapshot ro", snapshot(with("access_mode", "access_mode = RO\n")), 1, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Loaded l = load(r.body);
        EXPECT_EQ(l.valid, r.valid);
        EXPECT_EQ(l.out, kHeader + r.out);
    }
}

TEST(DeviceSection, AccessModesAndAddresses) {
    // "RW" and "dlm" both give lock mode 0, and "r" gives 1.
    EXPECT_EQ(load(with("access_mode", "access_mode = RW\n")).cfg.lock_mode, 0);
    EXPECT_EQ(load(with("access_mode", "access_mode = dlm\n")).cfg.lock_mode, 0);
    EXPECT_EQ(load(with("access_mode", "access_mode = r\n")).cfg.lock_mode, 1);
    // An unreadable address is stored as inet_addr's error value, all bits set, and does not make
    // the section invalid.
    EXPECT_EQ(load(with("ip_bind", "ip_bind = 300.1.1.1\n")).cfg.ip_bind, 0xFFFFFFFFu);
    EXPECT_EQ(load(kGood + "enabled = f\n").cfg.reserved1, 0);
}

TEST(DeviceSection, UnicastList) {
    std::string list;
    for (int i = 1; i <= 20; i++) list += (i > 1 ? "," : "") + std::string("10.1.1.") + std::to_string(i);
    Loaded l = load(kGood + "use_unicast = TRUE\nunicast_list = " + list + "\n");
    EXPECT_EQ(l.valid, 1);
    EXPECT_EQ(l.cfg.use_unicast, 1);
    ASSERT_EQ(l.cfg.unicast_count, 16);
    EXPECT_EQ(l.cfg.unicast_list[0], inet_addr("10.1.1.1"));
    EXPECT_EQ(l.cfg.unicast_list[15], inet_addr("10.1.1.16"));

    // Unusable pieces are skipped, blanks removed.
    l = load(kGood + "use_unicast = TRUE\nunicast_list = 1.2.3.4, garbage,0.0.0.0,256.1.1.1,,5.6.7.8\n");
    // Of the six pieces, a word, the zero address, an octet above 255 and an empty piece are
    // passed over. The two good ones move together to positions 0 and 1, so the count has no gaps.
    ASSERT_EQ(l.cfg.unicast_count, 2);
    EXPECT_EQ(l.cfg.unicast_list[0], inet_addr("1.2.3.4"));
    EXPECT_EQ(l.cfg.unicast_list[1], inet_addr("5.6.7.8"));
}

}  // namespace
