// Shared test fixtures for the control program: captured output, a
// temporary root prefix, and an in-process driver that decodes the control
// record by its byte offsets.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "tool/control.h"

namespace tooltest {

// A fresh directory that TAVO_ROOT names while the object lives.
class TempRoot {
public:
    TempRoot();
    ~TempRoot();
    const std::string& path() const { return path_; }
    std::string at(const std::string& rel) const { return path_ + rel; }
    // Writes a file, making its directories.
    void write(const std::string& rel, const std::string& text, int mode = 0644) const;
    void mkdirs(const std::string& rel, int mode = 0755) const;

private:
    std::string path_;
};

// Collects what the tool writes while the object lives.
class Capture {
public:
    Capture();
    ~Capture();
    std::string text();

private:
    char* buf_ = nullptr;
    size_t len_ = 0;
    FILE* f_ = nullptr;
};

struct FakeDevice {
    bool used = false;
    bool active = false;
    bool busy = false;
    bool failEnable = false;
    bool reserved = false;
    int32_t state = 0;
    std::string mg, vol;
};

// One request as the driver saw it.
struct Seen {
    int32_t command;
    int32_t index;
    int16_t slot;
    uint16_t force;
    std::string mg, vol, rule;
};

struct FakeDriver {
    FakeDevice dev[64];
    std::vector<Seen> seen;
    bool present = true;         // the control device can be opened
    int refuseErrno = 0;         // non-zero: refused before dispatch with this errno
    std::map<int32_t, std::deque<int32_t>> forced;  // next results of a command, without effect
    bool badRecord = false;      // a record arrived not zero-filled or without the -1 preset
    bool answerMask = false;     // answer 8001 with mask (the driver itself gives -22)
    uint32_t mask = 0xdeadbeef;
    // Enumeration replaced by a test: writes the reply into the record.
    void (*enumHook)(unsigned char* rec) = nullptr;
    // The last full record received (for field checks).
    std::vector<unsigned char> last;

    void add(int slot, const std::string& mg, const std::string& vol, bool active);
    int32_t dispatch(unsigned char* rec);
};

// Installs a fresh fake as the control channel while the object lives.
class FakeScope {
public:
    FakeScope();
    ~FakeScope();
    FakeDriver& fake;
};

std::string readFile(const std::string& path);

// Runs the tool's option loop with the given arguments (argv[0] "tavotool").
int run(const std::vector<std::string>& args);

}  // namespace tooltest
