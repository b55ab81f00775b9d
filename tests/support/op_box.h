// A storage client operation owned by a test: the record, its data vector
// and what its completion reported.
#pragma once
#include <string>

#include "client/dbd_client.h"
#include "infr/iovec.h"
#include "tests/infr/iovec_helpers.h"

struct op_box {
    op_t op{};
    iovec* data = nullptr;
    int calls = 0;
    dbd_status status{99};
    static void done(void* env, dbd_status st, uint64_t, uint32_t, iovec*) {
        op_box* b = static_cast<op_box*>(env);
        b->calls++;
        b->status = st;
    }
    ~op_box() {
        if (data) iovec_free(data);
    }
    std::string bytes() const { return vec_str(data); }
};
