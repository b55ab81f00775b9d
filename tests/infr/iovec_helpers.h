// Building and reading vectors in tests of the buffer, vector and codec code.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "infr/iovec.h"
#include "infr/iovec_ops.h"
#include "infr/marsh.h"
#include "linux/sys_mem.h"

// A writable vector with one element (and one buffer) per piece, in order.
inline iovec* make_vec(const std::vector<std::string>& pieces) {
    iovec* v = iovec_empty();
    for (const std::string& p : pieces) {
        iovec* e = iovec_alloc_writable((uint32_t)p.size());
        if (!p.empty()) memcpy(iovec_singleton(e, 0, (uint32_t)p.size()), p.data(), p.size());
        v = iovec_append(v, e);
    }
    return v;
}

// Cuts bytes into pieces of the given lengths (the last takes the rest).
inline iovec* make_cut(const std::string& bytes, const std::vector<size_t>& lens) {
    std::vector<std::string> pieces;
    size_t at = 0;
    for (size_t n : lens) {
        pieces.push_back(bytes.substr(at, n));
        at += pieces.back().size();
    }
    if (at < bytes.size()) pieces.push_back(bytes.substr(at));
    return make_vec(pieces);
}

// Random element lengths covering n bytes, empty elements included (also
// before the first and after the last byte).
inline std::vector<size_t> random_lens(std::mt19937& rng, size_t n) {
    std::vector<size_t> lens;
    for (size_t at = 0; at < n;) {
        size_t k = rng() % 4 == 0 ? 0 : 1 + rng() % 9;
        lens.push_back(k);
        at += k;
    }
    if (rng() % 4 == 0) lens.push_back(0);
    return lens;
}

inline std::string vec_str(const iovec* v) {
    std::string s(iovec_len(v), '\0');
    iovec_read(v, 0, (uint32_t)s.size(), s.data());
    return s;
}

inline std::vector<uint32_t> elem_lens(const iovec* v) {
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < v->len; i++) out.push_back(v->body[i].len);
    return out;
}

inline std::vector<int> counts(const iovec* v) {
    std::vector<int> out;
    for (uint32_t i = 0; i < v->len; i++) out.push_back(v->body[i].rbuf->count);
    return out;
}

inline std::string hex(const std::string& bytes) {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (unsigned char c : bytes) {
        if (!s.empty()) s += ' ';
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

// The whole message of an encoder, front bytes and tail.
inline std::string marsh_bytes(const marsh* m) {
    iovec* v = marsh_to_iovec_copy(m);
    std::string s = vec_str(v);
    iovec_free(v);
    return s;
}

// Live buffers must come back to where a test started.
class LeakCheck : public ::testing::Test {
  protected:
    void SetUp() override {
        // The shared buffers stay live for ever once used.
        iovec_free(iovec_zeroes(1));
        iovec_free(iovec_scratch(1));
        uint64_t a, m;
        refbuf_stats(&live_, &a, &m);
        alloced_ = a;
    }
    void TearDown() override {
        uint64_t live, a, m;
        refbuf_stats(&live, &a, &m);
        EXPECT_EQ(live, live_) << "buffers leaked";
        EXPECT_EQ(a, alloced_) << "bytes leaked";
    }
    uint64_t live_ = 0, alloced_ = 0;
};
