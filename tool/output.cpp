/*
 * say() writes through output(), so setOutput() redirects later text until a null pointer brings
 * back stdout.
 */
#include "tool/output.h"

#include <cstdarg>

namespace tavotool {

namespace {
FILE* g_out = nullptr;
}

FILE* output() { return g_out ? g_out : stdout; }
void setOutput(FILE* f) { g_out = f; }

void say(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(output(), fmt, ap);
    va_end(ap);
}

}  // namespace tavotool
