// Every path the tool names is looked up under the root prefix TAVO_ROOT
// (unset or empty: the real paths), so that the tool can run against a host
// program that serves the driver's files there.
//
// Under a root prefix a device node is not opened itself: the node is made
// and checked as usual, and its major and minor then name the host's file
// for it, $TAVO_ROOT/sys/dev/char/MAJOR:MINOR for a character device and
// $TAVO_ROOT/sys/dev/block/MAJOR:MINOR for a block device.
#pragma once

#include <sys/stat.h>

#include <string>

namespace tavotool {

std::string rootPrefix();
std::string rooted(const char* path);
// The file to open for the device node at the (rooted) path: the node itself
// without a root prefix, else the host's file; false when the path is not a
// device node.
bool deviceFileFor(const std::string& node, std::string& file);
// The same for a node whose lstat is st.
bool deviceFileOf(const std::string& node, const struct stat& st, std::string& file);

}  // namespace tavotool
