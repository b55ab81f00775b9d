/*
 * Implements the test fixtures: a temporary root, output capture and an in-process driver that
 * answers control requests. The root, the output stream and the control channel are process-wide
 * settings that the constructors install and the destructors clear, so objects of the same kind
 * must not overlap. A request from the tool reaches fakeChannel, which finds the current
 * FakeDriver through a global pointer, passes the raw record to dispatch and turns the reply into
 * an ioctl-style outcome. Tests set up devices beforehand and can read the recorded requests
 * afterwards.
 */
#include "tests/tool/tool_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tool/cli.h"
#include "tool/output.h"

namespace tooltest {

using tavotool::IoctlOutcome;

TempRoot::TempRoot() {
    char tmpl[] = "/tmp/tavotool-XXXXXX";
    path_ = mkdtemp(tmpl);
    setenv("TAVO_ROOT", path_.c_str(), 1);
}

TempRoot::~TempRoot() {
    unsetenv("TAVO_ROOT");
    // The error code overload keeps a failed cleanup from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// Walks the path one part at a time, so missing parents are created with the same mode. The chmod
// undoes the umask and runs only after a successful mkdir, which leaves the mode of existing
// directories alone.
void TempRoot::mkdirs(const std::string& rel, int mode) const {
    std::string p = path_;
    std::stringstream parts(rel);
    std::string part;
    while (std::getline(parts, part, '/')) {
        if (part.empty()) continue;
        p += "/" + part;
        if (mkdir(p.c_str(), mode_t(mode)) == 0) chmod(p.c_str(), mode_t(mode));
    }
}

void TempRoot::write(const std::string& rel, const std::string& text, int mode) const {
    size_t slash = rel.rfind('/');
    // A slash at position 0, as in "/args", means the file sits directly in the root and needs no
    // directory.
    if (slash != std::string::npos && slash > 0) mkdirs(rel.substr(0, slash));
    std::string p = at(rel);
    std::ofstream(p, std::ios::binary) << text;
    chmod(p.c_str(), mode_t(mode));
}

Capture::Capture() {
    f_ = open_memstream(&buf_, &len_);
    tavotool::setOutput(f_);
}

Capture::~Capture() {
    // The tool must let go of the stream before it is closed, and the close must come before the
    // free, because the stream still owns and updates the buffer until then.
    tavotool::setOutput(nullptr);
    std::fclose(f_);
    std::free(buf_);
}

std::string Capture::text() {
    // A memory stream brings the buffer pointer and length up to date only on flush or close, so
    // reading them without this could give stale text.
    std::fflush(f_);
    return std::string(buf_, len_);
}

namespace {

FakeDriver* g_fake = nullptr;

// Copying the bytes allows a read at any offset, aligned or not.
int32_t word(const unsigned char* rec, size_t off) {
    int32_t v;
    std::memcpy(&v, rec + off, 4);
    return v;
}

int16_t half(const unsigned char* rec, size_t off) {
    int16_t v;
    std::memcpy(&v, rec + off, 2);
    return v;
}

// The width bounds the read, so a field filled to its end without a terminator is still handled.
std::string field(const unsigned char* rec, size_t off, size_t width) {
    const char* s = reinterpret_cast<const char*>(rec + off);
    return std::string(s, strnlen(s, width));
}

bool isDeviceCommand(int32_t c) { return c == 1 || c == 2 || c == 100 || c == 101; }

IoctlOutcome fakeChannel(unsigned long request, void* record, size_t length) {
    FakeDriver& d = *g_fake;
    // The checks run from the outside in: an absent device, a forced refusal, then a wrong request
    // or length. None of these reaches dispatch, so they leave no trace in seen or last.
    if (!d.present) return {false, 0, 0};
    if (d.refuseErrno) return {true, -1, d.refuseErrno};
    if (request != 10001 || length != 1644) return {true, -1, EPERM};
    auto* rec = static_cast<unsigned char*>(record);
    // The copy is taken before dispatch, which writes its reply into the same record.
    d.last.assign(rec, rec + 1644);
    int32_t r = d.dispatch(rec);
    // The result goes both into the record at offset 4 and into the outcome. A negative one is
    // split as ioctl does it: -11 becomes a return of -1 with errno 11.
    std::memcpy(rec + 4, &r, 4);
    if (r < 0) return {true, -1, -r};
    return {true, r, 0};
}

}  // namespace

void FakeDriver::add(int slot, const std::string& m, const std::string& v, bool act) {
    dev[slot] = FakeDevice();
    dev[slot].used = true;
    dev[slot].mg = m;
    dev[slot].vol = v;
    dev[slot].active = act;
    dev[slot].state = act ? 1 : 0;
}

int32_t FakeDriver::dispatch(unsigned char* rec) {
    const int32_t command = word(rec, 0);
    if (word(rec, 4) != -1) badRecord = true;
    Seen s{command, word(rec, 8), 0, 0, "", "", ""};
    if (isDeviceCommand(command)) {
        const unsigned char* p = rec + 12;
        s.mg = field(p, 0, 256);
        s.vol = field(p, 0x100, 256);
        s.slot = half(p, 0x454);
        uint16_t f;
        std::memcpy(&f, p + 0x456, 2);
        s.force = f;
        if (half(p, 0x40c) != 0 || word(p, 0x458) != 0) badRecord = true;
        // The tail from 0x45c up to 1632 must be zero. The payload starts at 12, and 12 + 1632 =
        // 1644 is the full record length, so this check reaches exactly to the end.
        for (size_t k = 0x45c; k < 1632; k++)
            if (p[k]) badRecord = true;
    }
    if (command == 9001 || command == 9002) s.rule = field(rec, 16, 1644 - 16);
    seen.push_back(s);

    auto f = forced.find(command);
    // Forced results are used up one by one, after the request is recorded but before any device
    // changes. Once the queue is empty, the normal behaviour returns.
    if (f != forced.end() && !f->second.empty()) {
        int32_t r = f->second.front();
        f->second.pop_front();
        return r;
    }

    // The device by slot, or by names when the slot is -1.
    auto find = [&]() -> int {
        if (s.slot != -1) return s.slot >= 0 && s.slot < 64 && dev[s.slot].used ? s.slot : -1;
        for (int i = 0; i < 64; i++)
            if (dev[i].used && dev[i].mg == s.mg && dev[i].vol == s.vol) return i;
        return -1;
    };
    auto slotIndex = [&]() -> int {
        // The unsigned conversion folds both bounds into one test: -1 becomes 4294967295 and fails
        // i < 64.
        uint32_t i = uint32_t(word(rec, 8));
        return i < 64 && dev[i].used ? int(i) : -1;
    };
    int i;
    switch (command) {
    case 1:
        // Slot -1 asks for the first free slot and refuses a name pair already in use. An explicit
        // slot is checked only for range and occupancy, not for duplicate names.
        if (s.slot == -1) {
            if (find() >= 0) return -10;
            for (i = 0; i < 64 && dev[i].used; i++) {
            }
            if (i == 64) return -19;
        } else if (s.slot >= 64) {
            return -19;
        } else if (s.slot < 0 || dev[s.slot].used) {
            return -10;
        } else {
            i = s.slot;
        }
        add(i, s.mg, s.vol, false);
        return 0;
    case 2:
        // Deleting demands an inactive device, so a caller has to disable it first or gets -17.
        if ((i = find()) < 0) return -11;
        if (dev[i].active) return -17;
        dev[i] = FakeDevice();
        return 0;
    case 100:
        if ((i = find()) < 0) return -11;
        if (dev[i].active) return -17;
        if (dev[i].failEnable) return -13;
        dev[i].active = true;
        dev[i].state = 1;
        return 0;
    case 101:
        if ((i = find()) < 0) return -11;
        if (!dev[i].active) return -18;
        if (dev[i].busy && s.force != 1) return -23;
        dev[i].active = false;
        dev[i].state = 0;
        return 0;
    case 1000: {
        if (enumHook) {
            enumHook(rec);
            return word(rec, 4);
        }
        // The index in the record is the last device returned, with -1 to begin. With slots 0 and
        // 5 used, -1 gives 0, 0 gives 5, and 5 gives -1, which ends the listing. An index of an
        // unused slot also ends it.
        int32_t idx = word(rec, 8);
        int from = 0;
        if (idx != -1) {
            if (idx < 0 || idx > 63 || !dev[idx].used) return -1;
            from = idx + 1;
        }
        for (i = from; i < 64; i++) {
            if (!dev[i].used) continue;
            std::memcpy(rec + 8, &i, 4);
            // Clearing both name fields first keeps bytes of a longer earlier name out of the
            // reply. The fields are 256 bytes apart, so a name may have at most 255 characters.
            std::memset(rec + 12, 0, 512);
            std::memcpy(rec + 12, dev[i].mg.c_str(), dev[i].mg.size() + 1);
            std::memcpy(rec + 268, dev[i].vol.c_str(), dev[i].vol.size() + 1);
            return 0;
        }
        return -1;
    }
    case 9001:
    case 9002:
        return 0;
    case 9011:
        if ((i = slotIndex()) < 0) return -1;
        std::memcpy(rec + 12, &dev[i].state, 4);
        return 0;
    case 10001: {
        if ((i = slotIndex()) < 0) return -1;
        int32_t v = word(rec, 12);
        // Only a real change succeeds: reserving a reserved device, releasing a free one, or
        // passing another value gives -100.
        if (v == 1 && !dev[i].reserved) {
            dev[i].reserved = true;
            return 0;
        }
        if (v == 0 && dev[i].reserved) {
            dev[i].reserved = false;
            return 0;
        }
        return -100;
    }
    default:
        if (command == 8001 && answerMask) {
            std::memcpy(rec + 12, &mask, 4);
            return 0;
        }
        return -22;
    }
}

FakeScope::FakeScope() : fake(*new FakeDriver) {
    // The pointer is set before the channel is installed, because fakeChannel dereferences it
    // without a check. The destructor goes the opposite way.
    g_fake = &fake;
    tavotool::setControlChannel(fakeChannel);
}

FakeScope::~FakeScope() {
    tavotool::setControlChannel(nullptr);
    g_fake = nullptr;
    delete &fake;
}

std::string readFile(const std::string& path) {
    // A file that can't be opened yields an empty string, so a caller can't tell it from an empty
    // file.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int run(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"tavotool"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of all, so that vector must not change once this loop has
    // begun and must outlive the call.
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    return tavotool::runTool(int(all.size()), argv.data());
}

}  // namespace tooltest
