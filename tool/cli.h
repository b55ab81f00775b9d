// The command line: options acted on in order, the device flows and the
// exit code.
#pragma once

namespace tavotool {

// The exit code: 0, -1 after bad arguments, or the state for "--status".
int runTool(int argc, char** argv);

// A device number: whole decimal, no sign, 0 to 63.
bool parseDeviceNumber(const char* text, unsigned& out);

void startDevice(const char* path, unsigned n);
void startAllDevices(const char* path);
void stopDeviceByConfig(const char* path, unsigned n);
void stopAllDevicesByConfig(const char* path);
void stopDeviceByNumber(unsigned n, int force);
void stopAllDeviceNumbers(int force);

}  // namespace tavotool
