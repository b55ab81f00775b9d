// In test programs a livelock of a harness fails the running test.
#include <gtest/gtest.h>

#include "tests/support/livelock.h"

static const int livelock_fails_the_test =
    (livelock_handler() = [](const std::string& what) { ADD_FAILURE() << "livelock: " << what; }, 0);
