// What a test harness does when the messages it passes never stop moving.
// In test programs the running test fails (livelock_gtest.cpp sets that up);
// elsewhere, as in the benchmarks, the program stops.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

inline std::function<void(const std::string&)>& livelock_handler() {
    static std::function<void(const std::string&)> handler = [](const std::string& what) {
        std::fprintf(stderr, "livelock: %s\n", what.c_str());
        std::abort();
    };
    return handler;
}
