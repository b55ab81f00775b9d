/*
 * Checks the texts for I/O kinds and statuses, and the life of an io object from creation to its
 * delayed close. Closing takes two steps: io_close calls the subclass, which later calls the
 * function it was given.
 */
#include <gtest/gtest.h>

#include "io/io.h"
#include "linux/sys.h"

namespace {

TEST(IoKinds, Texts) {
    EXPECT_STREQ(io_kind_to_string(IO_READ), "read");
    EXPECT_STREQ(io_kind_to_string(IO_WRITE), "write");
    EXPECT_STREQ(io_kind_to_string_short(IO_WRITE), "w");
    EXPECT_STREQ(io_status_to_string(IO_STATUS_ERROR), "error");
    EXPECT_EQ(io_len_max(), ~0ull);
    EXPECT_DEATH(io_kind_to_string(2), "SYS_PANIC:SYS:abort:file=io.cpp line=");
    EXPECT_DEATH(io_kind_check(2), "Assertion failed 'kind == IO_READ \\|\\| kind == IO_WRITE'");
}

struct Closer {
    io_closed_fn closed = nullptr;
    struct io* io = nullptr;
    int done = 0;
};

TEST(IoObject, CloseProtocol) {
    static Closer c;
    // Starts from a fresh record, since c is static and outlives one run of the test.
    c = Closer{};
    struct io* io = io_create(&c, "disk0", 1 << 20, 512, 4096, nullptr, nullptr,
                              [](void* state, io_closed_fn closed, struct io* io) {
                                  auto* k = static_cast<Closer*>(state);
                                  // Only stores the callback, so the test decides when closing
                                  // finishes.
                                  k->closed = closed;
                                  k->io = io;
                              });
    EXPECT_STREQ(io_name(io), "disk0");
    EXPECT_EQ(io->max_op_len, 0x100000u);
    io_close(io, [](void* env) { static_cast<Closer*>(env)->done++; }, &c);
    ASSERT_NE(c.closed, nullptr);
    EXPECT_EQ(c.done, 0); // the subclass finishes closing later
    // This call, not io_close, runs the caller's completion.
    c.closed(c.io);
    EXPECT_EQ(c.done, 1);
    EXPECT_DEATH(io_create(nullptr, "x", 0, 512, 8192, nullptr, nullptr, nullptr),
                 "Assertion failed 'align_len <= IO_MAX_ALIGN_LEN'");
}

} // namespace
