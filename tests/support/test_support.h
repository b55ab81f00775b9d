#pragma once
#include <atomic>
#include <chrono>
#include <thread>
#include <string>

#include "kernel/ktest.h"

// Deterministic bytes for payloads and replies.
inline std::string pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = (char)(x >> 16);
    }
    return s;
}

// Counts occurrences of s in the kernel log.
inline int klog_count(const std::string& s) {
    std::string t = klog_text();
    int n = 0;
    for (size_t p = t.find(s); p != std::string::npos; p = t.find(s, p + 1)) n++;
    return n;
}

// Polls (real time) until pred holds; false after timeout_ms.
template <typename P>
bool wait_until(P pred, int timeout_ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// The manual clock moves on while the test waits, so that alarms and
// manager limits come in milliseconds.
class clock_driver {
  public:
    clock_driver() {
        t_ = std::thread([this] {
            while (!stop_) {
                kclock_advance_us(0x4000);
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
    }
    ~clock_driver() {
        stop_ = true;
        t_.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::thread t_;
};
