// Block requests whose answer the caller reads back byte for byte.
#pragma once

#include <sys/ioctl.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace proc_test {

struct ioctl_answer {
    unsigned long cmd;
    uint64_t value; // little-endian in the first size bytes
    size_t size;    // bytes of the answer, at most 16
};

// Each request on fd into a buffer of marked bytes: the answer in its first
// size bytes, the rest still marked. The failures, one line each; empty
// when every answer was right.
inline std::string check_answers(int fd, const ioctl_answer* answers, size_t n) {
    std::string failures;
    for (size_t i = 0; i < n; i++) {
        const ioctl_answer& a = answers[i];
        unsigned char buf[16], want[16];
        std::memset(buf, 0xA5, sizeof buf);
        std::memset(want, 0xA5, sizeof want);
        std::memcpy(want, &a.value, a.size < 8 ? a.size : 8);
        if (a.size > 8) std::memset(want + 8, 0, a.size - 8);
        int rc = ioctl(fd, a.cmd, buf);
        char line[160];
        if (rc != 0) {
            std::snprintf(line, sizeof line, "request %#lx: %d errno %d\n", a.cmd, rc, errno);
            failures += line;
        } else if (std::memcmp(buf, want, sizeof buf) != 0) {
            std::snprintf(line, sizeof line, "request %#lx: answer", a.cmd);
            failures += line;
            for (unsigned char b : buf) {
                std::snprintf(line, sizeof line, " %02x", b);
                failures += line;
            }
            failures += "\n";
        }
    }
    return failures;
}

} // namespace proc_test
