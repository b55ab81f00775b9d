#include "tool/control.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tool/driver.h"
#include "tool/output.h"

namespace tavotool {

namespace {

IoctlOutcome realChannel(unsigned long request, void* record, size_t) {
    int fd = openControlDevice();
    if (fd < 0) return {false, 0, 0};
    int rc = ::ioctl(fd, request, record);
    int err = rc < 0 ? errno : 0;
    ::close(fd);
    return {true, rc, err};
}

ControlChannel g_channel = realChannel;

struct Message {
    int code;
    const char* text;
};

// The table does two jobs: resultMessage takes its texts from it, and knownCode uses it to decide
// which ioctl errors may become a result. A new entry therefore also widens what
// sendControlRequest translates.
constexpr Message kMessages[] = {
    {0, "No Error"},
    {-1, "The TAVO Device Driver is not installed/running"},
    {-10, "The TAVO Device already exists"},
    {-11, "The TAVO Device does not exist"},
    {-12, "The TAVO Device registry is corrupt"},
    {-13, "The TAVO Device could not be started"},
    {-14, "The TAVO Device could not be stoped"},
    {-15, "Could not add TAVO Device configuration"},
    {-16, "Could not remove TAVO Device configuration"},
    {-17, "The TAVO Device is active"},
    {-18, "The TAVO Device is inactive"},
    {-19, "Cannot add more then 64 Devices"},
    {-9999, "Internal driver error occured"},
    {-20, "Unable to save the client name"},
    {-21, "Invalid IP Address"},
    {-22, "Unsuported IOCTL request"},
    {-23, "The TAVO Device is Busy. ( FS mounted? )"},
    {-24, "The TAVO Device is already configured with incompatible settings."},
    {-100, "iSCSI Target Support Reservation Failed."},
};

bool knownCode(int code) {
    for (const Message& m : kMessages)
        if (m.code == code) return true;
    return false;
}

// The first max characters of text, then a NUL.
void putName(char* field, const char* text, size_t max) {
    size_t n = std::strlen(text);
    if (n > max) n = max;
    std::memcpy(field, text, n);
    field[n] = '\0';
}

constexpr size_t kGroupMax = 32;
constexpr size_t kNameMax = 127;

// A device given by names goes with slot -1; byNumber does the reverse and puts the text NULL in
// both names.
DeviceConfig byNames(const char* mg, const char* vol) {
    DeviceConfig c;
    std::memset(&c, 0, sizeof c);
    putName(c.management_group, mg, kGroupMax);
    putName(c.volume_name, vol, kNameMax);
    c.slot = -1;
    return c;
}

DeviceConfig byNumber(int n) {
    DeviceConfig c;
    std::memset(&c, 0, sizeof c);
    std::strcpy(c.management_group, "NULL");
    std::strcpy(c.volume_name, "NULL");
    c.slot = int16_t(n);
    return c;
}

// The config is copied to the start of the payload, which must be large enough to take it whole.
int sendConfig(int32_t command, const DeviceConfig& c) {
    ControlRequest r = newRequest(command);
    std::memcpy(r.payload, &c, sizeof c);
    if (sendControlRequest(TAVO_IOCTL_REQUEST, r, sizeof r) != 0) return -1;
    return r.result;
}

// memcpy reads the word at any byte offset, whatever its alignment in the payload.
int32_t payloadWord(const ControlRequest& r, size_t off) {
    int32_t v;
    std::memcpy(&v, r.payload + off, sizeof v);
    return v;
}

void setPayloadWord(ControlRequest& r, size_t off, int32_t v) { std::memcpy(r.payload + off, &v, sizeof v); }

int sendSimple(ControlRequest& r) {
    if (sendControlRequest(TAVO_IOCTL_REQUEST, r, sizeof r) != 0) return -1;
    return r.result;
}

int traceRule(int32_t command, const char* rule) {
    ControlRequest r = newRequest(command);
    // The name starts at record offset 16 and must end inside the record.
    constexpr size_t room = sizeof(r.payload) - 4 - 1;
    putName(reinterpret_cast<char*>(r.payload + 4), rule, room);
    return sendSimple(r);
}

}  // namespace

void setControlChannel(ControlChannel ch) { g_channel = ch ? ch : realChannel; }

const char* resultMessage(int code) {
    for (const Message& m : kMessages)
        if (m.code == code) return m.text;
    return "Invalid errno";
}

// Zeroing keeps stray stack bytes out of the record handed to the driver. The -1 marks a record
// without an answer, which sendControlRequest tests for, so requests need to start from here.
ControlRequest newRequest(int32_t command) {
    ControlRequest r;
    std::memset(&r, 0, sizeof r);
    r.command = command;
    r.result = -1;
    return r;
}

// On Linux EINVAL is 22, so an ioctl that fails with it and leaves the result at -1 ends with -22,
// which the table knows. ENOTTY is 25, has no entry, and leaves -1. Both requests count as sent
// and return 0, so callers must still look at the result word.
int sendControlRequest(unsigned long request, ControlRequest& rec, size_t length) {
    IoctlOutcome o = g_channel(request, &rec, length);
    if (!o.opened) return -1;
    // A refusal before dispatch (no administrator capability, say) leaves
    // the record untouched: its code is only the ioctl's error.
    if (o.rc < 0 && rec.result == -1 && o.err > 0 && knownCode(-o.err)) rec.result = -o.err;
    return 0;
}

// Builds a fresh config instead of sending cfg, so only the fields copied here reach the driver.
// reserved1, where loadDeviceConfig leaves the enabled flag, goes as 0. The group name is cut to
// 32 characters, the other names to 127.
int addDevice(const DeviceConfig& cfg, int slot) {
    DeviceConfig c;
    std::memset(&c, 0, sizeof c);
    putName(c.management_group, cfg.management_group, kGroupMax);
    putName(c.volume_name, cfg.volume_name, kNameMax);
    putName(c.auth_group, cfg.auth_group, kNameMax);
    putName(c.reserved_name, "NULL", kNameMax);
    c.reserved0 = 0;
    c.ip_bind = cfg.ip_bind;
    c.lock_mode = cfg.lock_mode;
    c.use_multicast = cfg.use_multicast;
    c.use_unicast = cfg.use_unicast;
    c.unicast_count = cfg.unicast_count;
    std::memcpy(c.unicast_list, cfg.unicast_list, sizeof c.unicast_list);
    c.slot = int16_t(slot);
    c.force = 0;
    c.flags = 0;
    return sendConfig(TAVO_CMD_ADD_CONFIG, c);
}

int deleteByNames(const char* mg, const char* vol) { return sendConfig(TAVO_CMD_DELETE_CONFIG, byNames(mg, vol)); }

int deleteByNumber(int n, int force) {
    DeviceConfig c = byNumber(n);
    c.force = uint16_t(force);
    return sendConfig(TAVO_CMD_DELETE_CONFIG, c);
}

int enableByNames(const char* mg, const char* vol) { return sendConfig(TAVO_CMD_ENABLE, byNames(mg, vol)); }

int enableByNumber(int n) { return sendConfig(TAVO_CMD_ENABLE, byNumber(n)); }

int disableByNames(const char* mg, const char* vol) { return sendConfig(TAVO_CMD_DISABLE, byNames(mg, vol)); }

int disableByNumber(int n, int force) {
    DeviceConfig c = byNumber(n);
    c.force = uint16_t(force);
    return sendConfig(TAVO_CMD_DISABLE, c);
}

// Passing the returned index back in walks through the devices. On failure index, mg and vol keep
// their values, and -1 stands both for the end of the walk and for a request that was not sent.
int enumerateNext(int& index, char mg[kNameField], char vol[kNameField]) {
    ControlRequest r = newRequest(TAVO_CMD_ENUM);
    r.index = index;
    if (sendSimple(r) != 0) return -1;
    index = r.index;
    // The driver's fields are not trusted to hold their NUL.
    std::memcpy(mg, r.payload, kNameField - 1);
    mg[kNameField - 1] = '\0';
    std::memcpy(vol, r.payload + kNameField, kNameField - 1);
    vol[kNameField - 1] = '\0';
    return 0;
}

int traceAdd(const char* rule) { return traceRule(TAVO_CMD_TRACE_ADD, rule); }
int traceRemove(const char* rule) { return traceRule(TAVO_CMD_TRACE_REMOVE, rule); }

// Once the request is sent, out is filled even if the driver's result is an error, so the return
// value decides whether the bytes count.
int getStats(int n, unsigned char out[kStatsBytes]) {
    ControlRequest r = newRequest(TAVO_CMD_GET_STATS);
    r.index = n;
    if (sendControlRequest(TAVO_IOCTL_REQUEST, r, sizeof r) != 0) return -1;
    std::memcpy(out, r.payload, kStatsBytes);
    return r.result;
}

int reserve(int n, int value) {
    ControlRequest r = newRequest(TAVO_CMD_ISCSI_RESERVE);
    r.index = n;
    setPayloadWord(r, 0, value);
    return sendSimple(r);
}

void maskGet() {
    ControlRequest r = newRequest(TAVO_CMD_GET_MASK);
    setPayloadWord(r, 0, 0);
    if (sendControlRequest(TAVO_IOCTL_REQUEST, r, sizeof r) != 0) return;
    if (r.result == 0)
        say("Current mask: 0x%08lx\n", (unsigned long)uint32_t(payloadWord(r, 0)));
    else
        say("Error: %d\n", r.result);
}

int maskSet(const char* text) {
    // An unsigned 32-bit value with base prefix, the whole argument; anything
    // else is refused before sending, with the system's text for the error.
    errno = 0;
    char* end = nullptr;
    // strtoull takes a minus sign and wraps the value, hence the search for one below. 0x10 gives
    // 16 and 010 gives 8; 0x100000000 is one past 32 bits and ends as ERANGE.
    unsigned long long v = std::strtoull(text, &end, 0);
    int err = errno;
    if (!err && (end == text || *end != '\0' || std::strchr(text, '-'))) err = EINVAL;
    if (!err && v > 0xFFFFFFFFull) err = ERANGE;
    if (err) {
        say("TAVO_CMD_SET_MASK: %s\n", std::strerror(err));
        return -err;
    }
    ControlRequest r = newRequest(TAVO_CMD_SET_MASK);
    setPayloadWord(r, 0, int32_t(uint32_t(v)));
    return sendSimple(r);
}

int configureAndEnableDevice(const DeviceConfig& cfg, int n) {
    int added = addDevice(cfg, n);
    if (added == 0) {
        // The names may also resolve to another device of the same volume:
        // this run's device is reached by its slot.
        int enabled = enableByNumber(n);
        // -17, already active, leaves the device in place but is still returned. After another
        // enable failure the add is undone; the result of that delete is dropped so that the
        // caller sees why the enable failed.
        if (enabled != 0 && enabled != -17) deleteByNumber(n, 0);
        return enabled;
    }
    // -10 means this call added nothing, so the existing device is enabled by its names and is not
    // deleted if that fails.
    if (added == -10) return enableByNames(cfg.management_group, cfg.volume_name);
    return added;
}

int disableAndDeleteByName(const char* mg, const char* vol) {
    int disabled = disableByNames(mg, vol);
    // -18, already inactive, is no obstacle to the delete.
    if (disabled != 0 && disabled != -18) return disabled;
    int deleted = deleteByNames(mg, vol);
    // Only a device that this call disabled is enabled again; one found inactive stays so. The
    // caller gets the delete's result, whatever the enable gives.
    if (deleted != 0 && disabled == 0) enableByNames(mg, vol);
    return deleted;
}

// The same sequence by slot, with force passed to both the disable and the delete.
int disableAndDeleteByNumber(int n, int force) {
    int disabled = disableByNumber(n, force);
    if (disabled != 0 && disabled != -18) return disabled;
    int deleted = deleteByNumber(n, force);
    if (deleted != 0 && disabled == 0) enableByNumber(n);
    return deleted;
}

}  // namespace tavotool
