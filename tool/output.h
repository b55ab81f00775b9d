// Everything the tool writes goes to one stream, standard output unless a
// test captures it.
#pragma once

#include <cstdio>

namespace tavotool {

FILE* output();
void setOutput(FILE* f);  // nullptr: standard output
void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tavotool
