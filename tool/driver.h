// Driver loading, device nodes and the diagnostics report.
#pragma once

#include <cstddef>
#include <string>

namespace tavotool {

constexpr const char* kModuleName = "tavo";

int isDevfsPresent();
int isDriverLoaded(const char* name);
// 0 when the first "Majors:" line of the status file gives three majors in
// range; else 1, with the majors left at -1.
int readDriverMajors(int& control, int& block, int& raw);
int readDriverVersion(char* text, size_t size);
int findModprobe(std::string& path);
int loadDriverModule();

enum class NodeKind { character, block };
// 0 when a node of the kind, number, owner root and mode 0600 stands at the
// path afterwards; -1 otherwise (said only when something else stands there
// and cannot be removed).
int makeDeviceNode(const std::string& path, int major, int minor, NodeKind kind);
int prepareDeviceNodes(int n);
// The control node opened for reading and writing once it proves to be the
// driver's: a character device of the control major and minor 0, owned by
// root, in a directory that only root (or this user) can change; under a
// root prefix the host's file it stands for is opened. -1 otherwise.
int openControlDevice();
void printDiagnostics();

}  // namespace tavotool
