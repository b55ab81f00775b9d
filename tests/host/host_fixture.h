// Helpers of the host's tests: files, bounded waits, child processes.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace host_test {

using clk = std::chrono::steady_clock;

// Why the host cannot run here, or empty.
inline std::string skip_reason() {
    if (geteuid() != 0) return "needs root";
    if (access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse";
    return "";
}

inline std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline bool mounted(const std::string& dir) {
    return slurp("/proc/self/mountinfo").find(" " + dir + " ") != std::string::npos;
}

// Waits (bounded) until cond holds.
inline bool eventually(const std::function<bool()>& cond, int ms = 5000) {
    auto end = clk::now() + std::chrono::milliseconds(ms);
    while (clk::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

// Waits for the child up to ms; -1 when it is still running.
inline int wait_exit(pid_t pid, int ms) {
    int st = 0;
    auto end = clk::now() + std::chrono::milliseconds(ms);
    for (;;) {
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        if (clk::now() >= end) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Ends a child that overran its time; its exit code, or -1.
inline int wait_or_kill(pid_t pid, int ms) {
    int rc = wait_exit(pid, ms);
    if (rc < 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return rc;
}

} // namespace host_test
