// Stands in for the driver's panic hook in tests of the lower layers.
#include "tests/support/test_support.h"

std::atomic<int> test_ovix_panicked{0};

__attribute__((weak)) int ovix_ccbPanic(void) {
    test_ovix_panicked.store(1);
    return 0;
}
