#include "tool/config.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/tool/tool_fixture.h"

namespace {

using tavotool::ConfigFile;
using tavotool::LineTable;
using tooltest::TempRoot;

// One lookup. The value is compared when found is true; for a missing key just the false return
// counts.
struct Lookup {
    const char* what;
    std::string file;
    const char* section;
    const char* key;
    int flags;
    bool found;
    std::string value;
};

bool openText(const TempRoot& root, ConfigFile& f, const std::string& text) {
    root.write("/c.conf", text);
    return f.open(root.at("/c.conf").c_str());
}

// Trims blanks at both ends but keeps those inside, which volume names such as "my vol" need.
// TRIM_ALL removes inner blanks too.
const int kTrim = ConfigFile::TRIM_LEADING | ConfigFile::TRIM_TRAILING;

TEST(ConfigReader, KeyLookupTable) {
    // Some rows are easy to misjudge. A key matches as a substring, so volume_name finds the
    // earlier volume_name_old line. A value cut at '#' keeps the blank before it under kTrim
    // ("vol1 "). In "==key=;;v;w" the leading '=' and ';' are skipped and the next ';' ends the
    // value, leaving "v". A '[' starts a header when it is the first non-blank character of the
    // line.
    const Lookup cases[] = {
        {"hash comment", "[device1]\n# volume_name = x\nvolume_name = b\n", "device1", "volume_name", kTrim, true, "b"},
        {"tab before hash", "[device1]\n\t# volume_name = x\nvolume_name = b\n", "device1", "volume_name", kTrim,
         true, "b"},
        {"slash comment", "[device1]\n// volume_name = x\nvolume_name = b\n", "device1", "volume_name", kTrim, true,
         "b"},
        {"semicolon comment", "[device1]\n ; volume_name = x\nvolume_name = b\n", "device1", "volume_name", kTrim,
         true, "b"},
        {"quotes and comment", "[d]\nkey = \"my vol\"; comment\n", "d", "key", kTrim, true, "my vol"},
        {"hash cuts, blank kept", "[d]\nkey = vol1 # note\n", "d", "key", kTrim, true, "vol1 "},
        {"hash cuts, all blanks go", "[d]\nkey = vol1 # note\n", "d", "key", ConfigFile::TRIM_ALL, true, "vol1"},
        {"leading trim only", "[d]\nkey =  v ;x\n", "d", "key", ConfigFile::TRIM_LEADING, true, "v "},
        {"leading = and ;", "[d]\n==key=;;v;w\n", "d", "key", kTrim, true, "v"},
        {"no equals", "[d]\nkey\n", "d", "key", kTrim, true, ""},
        {"empty value", "[d]\nkey =\n", "d", "key", kTrim, true, ""},
        {"crlf", "[d]\r\nkey = v\r\n", "d", "key", kTrim, true, "v"},
        {"no final newline", "[d]\nenabled = FALSE", "d", "enabled", ConfigFile::TRIM_ALL, true, "FALSE"},
        {"first substring wins", "[d]\nvolume_name_old=a\nvolume_name=b\n", "d", "volume_name", kTrim, true, "a"},
        {"next header ends", "[d]\n[e]\nkey = v\n", "d", "key", kTrim, false, ""},
        {"indented header ends", "[d]\n  [e]\nkey = v\n", "d", "key", kTrim, false, ""},
        {"bracket inside a value", "[d]\nother = a[b\nkey = v\n", "d", "key", kTrim, true, "v"},
        {"indented header found", " [d]\nkey = v\n", "d", "key", kTrim, true, "v"},
        {"byte 0xFF is data", "[d]\nx = \xff\nkey = v\n", "d", "key", kTrim, true, "v"},
        {"key in an earlier section", "[c]\nkey = a\n[d]\nother = 1\n", "d", "key", kTrim, false, ""},
    };
    for (const Lookup& c : cases) {
        SCOPED_TRACE(c.what);
        TempRoot root;
        ConfigFile f;
        ASSERT_TRUE(openText(root, f, c.file));
        // Lookups are relative to the cursor, so a section has to be selected before any key is
        // read.
        ASSERT_TRUE(f.findSection(c.section));
        char out[256] = "unchanged";
        EXPECT_EQ(f.getString(c.key, out, sizeof out, c.flags), c.found);
        if (c.found) {
            EXPECT_EQ(std::string(out), c.value);
        }
    }
}

TEST(ConfigReader, SectionSearchMatchesWholeNames) {
    TempRoot root;
    ConfigFile f;
    ASSERT_TRUE(openText(root, f, "[device1]\nkey = v\n"));
    // The name must match in full both ways: device10 is longer than the header and device is
    // shorter. The misses do not prevent the later hit.
    EXPECT_FALSE(f.findSection("device10"));
    EXPECT_FALSE(f.findSection("device"));
    EXPECT_TRUE(f.findSection("device1"));
}

TEST(ConfigReader, LongValuesAndNamesAreCutToTheirBuffer) {
    TempRoot root;
    // The value line is 6 + 1015 = 1021 characters long, just within the 1023 that a line may
    // have, so the cut is made by the caller's buffer and not by the loader.
    std::string longName(1000, 'n'), longValue(1015, 'a');
    root.write("/c.conf", "[" + longName + "]\nkey = " + longValue + "\n");
    ConfigFile f;
    ASSERT_TRUE(f.open(root.at("/c.conf").c_str()));
    char name[64];
    ASSERT_TRUE(f.nextSection(name, sizeof name));
    EXPECT_EQ(std::string(name), std::string(63, 'n'));
    char value[256];
    // Filling the buffer first makes a missing terminator visible: the string must end after 255
    // characters, not run into leftover bytes.
    memset(value, 'x', sizeof value);
    // nextSection has left the cursor in the section it returned, so no findSection is needed.
    ASSERT_TRUE(f.getString("key", value, sizeof value, kTrim));
    EXPECT_EQ(std::string(value), std::string(255, 'a'));
}

TEST(ConfigReader, SectionHeadersInFileOrder) {
    TempRoot root;
    root.write("/c.conf",
               "[global]\nx = [not a header]\n[device3] trailing\n; [device9]\n# [device8]\n\t[device4]\n[device5\n"
               "[device0] # main\n[a][b]\n[]\n[\n");
    ConfigFile f;
    ASSERT_TRUE(f.open(root.at("/c.conf").c_str()));
    std::vector<std::string> names;
    char name[256];
    while (f.nextSection(name, sizeof name)) names.push_back(name);
    // The name runs from the first "[" to the next one or the line's end,
    // less its last character: text after the "]" stays, cut by one.
    EXPECT_EQ(names, (std::vector<std::string>{"global", "device3] trailin", "device4", "device", "device0] # mai",
                                               "a", "", ""}));
    // Exhausted: the cursor went back to the start.
    EXPECT_TRUE(f.nextSection(name, sizeof name));
    EXPECT_STREQ(name, "global");
}

// The table holds kMaxLines lines. Comment lines take no room in it, so 50 comments plus a full
// set still open, while one more data line fails even without a final newline. An empty file is
// refused as well.
TEST(ConfigReader, FileLimits) {
    TempRoot root;
    std::string full;
    for (int i = 0; i < LineTable::kMaxLines; i++) full += "k = v\n";
    std::string comments;
    for (int i = 0; i < 50; i++) comments += "# note\n";
    struct Row {
        const char* what;
        std::string text;
        bool open;
    } rows[] = {
        {"empty file", "", false},
        {"only line without newline", "[d]", true},
        {"1000 lines", full, true},
        {"1000 lines and comments", comments + full, true},
        {"1001 lines", full + "k = v\n", false},
        {"1001 lines, last without newline", full + "k = v", false},
        {"line of 1023", std::string(1023, 'a') + "\n", true},
        {"line of 1024", std::string(1024, 'a') + "\n", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        root.write("/c.conf", r.text);
        ConfigFile f;
        EXPECT_EQ(f.open(root.at("/c.conf").c_str()), r.open);
    }
    ConfigFile f;
    EXPECT_FALSE(f.open(root.at("/missing.conf").c_str()));
    // An overlong path fails like a missing file, with a plain false.
    EXPECT_FALSE(f.open(std::string(1000, 'p').c_str()));
}

TEST(ConfigReader, LoadingEmptiesTheTable) {
    TempRoot root;
    root.write("/a.conf", "[a]\nkey = 1\n");
    root.write("/b.conf", "[b]\nkey = 2\n");
    ConfigFile f;
    ASSERT_TRUE(f.open(root.at("/a.conf").c_str()));
    // Opening a second file through the same object replaces the first one's lines instead of
    // appending to them.
    ASSERT_TRUE(f.open(root.at("/b.conf").c_str()));
    EXPECT_FALSE(f.findSection("a"));
    ASSERT_TRUE(f.findSection("b"));
    char v[16];
    ASSERT_TRUE(f.getString("key", v, sizeof v, kTrim));
    EXPECT_STREQ(v, "2");
}

TEST(ConfigReader, Booleans) {
    TempRoot root;
    ConfigFile f;
    ASSERT_TRUE(openText(root, f, "[d]\na = yes\nb = t\nc = False\nd = T rue\n"));
    ASSERT_TRUE(f.findSection("d"));
    // 7 is neither true nor false, so it shows that a rejected value leaves the variable
    // untouched. A caller can therefore preset its default.
    int16_t v = 7;
    EXPECT_FALSE(f.getBool("a", v));
    EXPECT_EQ(v, 7);
    // A single letter is enough and case does not matter: "t" gives 1 and "False" gives 0.
    EXPECT_TRUE(f.getBool("b", v));
    EXPECT_EQ(v, 1);
    EXPECT_TRUE(f.getBool("c", v));
    EXPECT_EQ(v, 0);
    EXPECT_TRUE(f.getBool("d", v));  // every blank goes first
    EXPECT_EQ(v, 1);
}

}  // namespace
