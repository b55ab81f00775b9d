#pragma once
// Sets the death test style for one scope and restores the one before, so
// that a test's choice never carries over into the tests run after it.
#include <gtest/gtest.h>

#include <string>

class ScopedDeathTestStyle {
public:
    explicit ScopedDeathTestStyle(const char* style) : saved_(GTEST_FLAG_GET(death_test_style)) {
        GTEST_FLAG_SET(death_test_style, style);
    }
    ~ScopedDeathTestStyle() { GTEST_FLAG_SET(death_test_style, saved_); }
    ScopedDeathTestStyle(const ScopedDeathTestStyle&) = delete;
    ScopedDeathTestStyle& operator=(const ScopedDeathTestStyle&) = delete;

private:
    std::string saved_;
};
