// End to end: one storage client against the stand-in manager and page
// stores, on one table of scenarios.
#include "tests/support/client_cluster.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "infr/iovec_ops.h"
#include "tests/infr/iovec_helpers.h"

using cluster::chain_status;

namespace {

constexpr uint64_t vid = 42;
constexpr uint32_t run = 0x20000;

std::string page_bytes(uint64_t page, uint32_t half, uint8_t salt = 0) {
    std::string s(run, '\0');
    uint32_t x = (uint32_t)(page * 2654435761u + half * 97 + salt + 1);
    for (auto& ch : s) {
        x = x * 1103515245u + 12345u;
        ch = (char)(x >> 16);
    }
    return s;
}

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

class ClusterTest : public LeakCheck {
  protected:
    void TearDown() override {
        h.reset();
        ops.clear();
        LeakCheck::TearDown();
    }
    // A volume of nstores stores, nregion regions placed round the stores,
    // nreplica replicas; then a client that has accepted it.
    void up(size_t nstores, uint32_t nreplica, uint32_t nregion = 3, uint64_t npages = 16,
            dbd_volume_lock_mode mode = DBD_VOLUME_LOCK_MODE_EXCLUSIVE, bool skip = false,
            std::vector<cluster::layer_record> below = {}) {
        cluster::stand_in_config cfg;
        cfg.nstores = nstores;
        cfg.base_port = 9001;
        h = std::make_unique<client_cluster>(cfg);
        std::vector<size_t> regions;
        for (uint32_t r = 0; r < nregion; r++) regions.push_back(r % nstores);
        std::vector<cluster::layer_record> layers = {cl().layer(vid, 1, npages, nreplica, regions)};
        for (auto& l : below) layers.push_back(l);
        cl().add_volume("vol", vid, cl().make_layout(layers));
        h->start("vol", mode, skip);
        h->come_up();
    }
    cluster::stand_in& cl() { return h->cluster(); }
    dbd_client_t* c() { return h->client(); }

    op_box& start(io_kind kind, uint64_t virt, const std::string& bytes, dbd_status expect = DBD_STATUS_OK) {
        ops.push_back(std::make_unique<op_box>());
        op_box& b = *ops.back();
        b.data = iovec_alloc_writable((uint32_t)bytes.size());
        iovec_write(b.data, 0, (uint32_t)bytes.size(), bytes.data());
        EXPECT_EQ(dbd_client_op_flat(&b.op, c(), kind, virt, b.data, {op_box::done, &b}).DBD_OPAQUE_FIELD,
                  expect.DBD_OPAQUE_FIELD);
        return b;
    }
    // An operation issued again on timeout or a lost handle, as the driver does.
    dbd_status run_op(io_kind kind, uint64_t virt, std::string& bytes) {
        for (int attempt = 0; attempt < 8; attempt++) {
            op_box& b = start(kind, virt, bytes);
            h->settle();
            EXPECT_EQ(b.calls, 1);
            if (kind == IO_READ) bytes = b.bytes();
            if (!(b.status == DBD_STATUS_TIMEOUT) && !(b.status == DBD_STATUS_UNKNOWN_HANDLE)) return b.status;
            h->advance(0x100000);
        }
        return DBD_STATUS_TIMEOUT;
    }
    void write_all(uint64_t npages, uint8_t salt = 0) {
        for (uint64_t p = 0; p < npages; p++)
            for (uint32_t half = 0; half < 2; half++) {
                std::string b = page_bytes(p, half, salt);
                ASSERT_EQ(run_op(IO_WRITE, (p << 18) + half * run, b).DBD_OPAQUE_FIELD, 0u) << p;
            }
    }
    void read_all(uint64_t npages, uint8_t salt = 0) {
        for (uint64_t p = 0; p < npages; p++)
            for (uint32_t half = 0; half < 2; half++) {
                std::string b(run, '?');
                ASSERT_EQ(run_op(IO_READ, (p << 18) + half * run, b).DBD_OPAQUE_FIELD, 0u) << p;
                ASSERT_TRUE(b == page_bytes(p, half, salt)) << "page " << p << " half " << half;
            }
    }

    std::unique_ptr<client_cluster> h;
    std::vector<std::unique_ptr<op_box>> ops;
};

} // namespace

TEST_F(ClusterTest, WrittenPageByPageReadBackByteForByte) {
    up(3, 2);
    ASSERT_TRUE(dbd_client_ready(c()));
    write_all(16);
    read_all(16);
}
