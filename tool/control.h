// The tool's side of the control device: one ControlRequest per request,
// the command routines, the start and stop sequences and the result messages.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tool/record.h"

namespace tavotool {

// Opens the control device, issues one ioctl and closes it again. rc and err
// are the ioctl's own result and errno; opened is false when the device
// could not be opened (nothing was sent).
struct IoctlOutcome {
    bool opened;
    int rc;
    int err;
};
using ControlChannel = IoctlOutcome (*)(unsigned long request, void* record, size_t length);
void setControlChannel(ControlChannel ch);  // nullptr: the real control device

const char* resultMessage(int code);

// A zeroed record of the command with its result word preset to -1.
ControlRequest newRequest(int32_t command);
// 0 sent, -1 not sent. An ioctl that failed without a result from the driver
// leaves its error in the result word when the message table knows it.
int sendControlRequest(unsigned long request, ControlRequest& rec, size_t length);

int addDevice(const DeviceConfig& cfg, int slot);
int deleteByNames(const char* mg, const char* vol);
int deleteByNumber(int n, int force);
int enableByNames(const char* mg, const char* vol);
int enableByNumber(int n);
int disableByNames(const char* mg, const char* vol);
int disableByNumber(int n, int force);
// 0 with the slot and names of the device after index (-1: the first).
int enumerateNext(int& index, char mg[kNameField], char vol[kNameField]);
int traceAdd(const char* rule);
int traceRemove(const char* rule);
constexpr size_t kStatsBytes = 92;
int getStats(int n, unsigned char out[kStatsBytes]);
int reserve(int n, int value);
void maskGet();
int maskSet(const char* text);

int configureAndEnableDevice(const DeviceConfig& cfg, int n);
int disableAndDeleteByName(const char* mg, const char* vol);
int disableAndDeleteByNumber(int n, int force);

}  // namespace tavotool
