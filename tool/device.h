// A device section of the configuration file, read into a DeviceConfig and
// checked.
#pragma once

#include "tool/config.h"
#include "tool/record.h"

namespace tavotool {

// 1 valid, 0 not valid; prints a line for every problem. The enabled flag
// is left in cfg.reserved1.
int loadDeviceConfig(unsigned n, ConfigFile& file, DeviceConfig& cfg);

}  // namespace tavotool
