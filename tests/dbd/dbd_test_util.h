// Encoding to bytes and decoding from bytes in tests of the protocol codecs.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "infr/marsh.h"
#include "infr/vmstring.h"
#include "tests/infr/iovec_helpers.h"

// The bytes of the message that fill builds on a new encoder.
template <class F>
std::string encode(F fill) {
    marsh* m = marsh_create();
    fill(m);
    iovec* v = marsh_to_iovec(m);
    std::string s = vec_str(v);
    iovec_free(v);
    return s;
}

// Bytes from text such as "05 00 0A".
inline std::string unhex(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        if (text[i] == ' ') {
            i++;
            continue;
        }
        out.push_back((char)std::stoi(text.substr(i, 2), nullptr, 16));
        i += 2;
    }
    return out;
}

// A decoder over bytes, cut into two pieces at split (when inside) so that
// reads cross element boundaries.
inline unmarsh* decoder(const std::string& bytes, size_t split = std::string::npos) {
    if (split < bytes.size()) return unmarsh_of_iovec(make_vec({bytes.substr(0, split), bytes.substr(split)}));
    return unmarsh_of_iovec(make_vec({bytes}));
}

// Takes a heap text of the module and frees it.
inline std::string take(char* text) {
    std::string s(text);
    string_free(text);
    return s;
}
