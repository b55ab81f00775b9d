// Page reads and writes through the client, against scripted stores.
#include "tests/client/client_test_util.h"

TEST_F(ClientTest, WriteThenReadBack) {
    ready_with(std_stores(2), {std_layer(2, 2, 2)});
    std::string data = pattern_bytes(0x1000, 3);
    op_box& w = write(0x40000, data);
    pump();
    EXPECT_EQ(w.rec.calls, 1);
    EXPECT_EQ(w.rec.status.DBD_OPAQUE_FIELD, 0u);
    op_box& r = read(0x40000, 0x1000);
    pump();
    EXPECT_EQ(r.rec.calls, 1);
    EXPECT_EQ(r.rec.status.DBD_OPAQUE_FIELD, 0u);
    EXPECT_TRUE(r.bytes() == data);
}
