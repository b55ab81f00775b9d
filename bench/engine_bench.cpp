// Block driver throughput: sector requests of 4 KiB and 128 KiB, sequential
// and at random aligned offsets, through the request engine, the page
// engine, the storage client and the test transport to a stand-in page
// store; in the same run, the same operations straight on the storage
// client (client_bench's path). The ratio is what the engines add: request
// records, filing into pages, the operation's vector over the submitter's
// buffer and the completions.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/ccb.h"
#include "common/ccb_engine.h"
#include "infr/iovec.h"
#include "infr/iovec_ops.h"
#include "linux/sys_mem.h"
#include "tests/common/ccb_steps.h"
#include "infr/etime.h"
#include "linux/sys_time.h"
#include "tests/support/client_cluster.h"

namespace {

constexpr uint64_t vid = 7;
constexpr uint32_t npages = 64;
constexpr auto PAGE_LINK = &ccb_page::link;

template <class F>
double seconds(F f) {
    auto a = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

// The driver's shared records and one device on the harness's client.
struct driver {
    std::vector<ccb_op> ops{DBD_NUM_OP};
    std::vector<ccb_page> pages{256};
    ccb dev{};

    explicit driver(dbd_client_t* client) {
        ccb_state.pool_size = 4096;
        ccb_state.pool = pool_create(ccb_state.pool_size);
        queuep1_init(&ccb_state.free.op);
        queuep1_init(&ccb_state.free.sync);
        queuepl_init(&ccb_state.free.page);
        for (auto& op : ops) queuep1_add<&ccb_op::link>(&ccb_state.free.op, &op);
        for (auto& p : pages) queuepl_add<PAGE_LINK>(&ccb_state.free.page, &p);
        ccb* d = &dev;
        ccb_device_init(d);
        page_hashtbl_create("DBD", &d->page.hash, 12);
        d->pool = ccb_state.pool;
        d->plugged = 1;
        d->client = client;
    }

    void pass() {
        ccb_intake(&dev);
        ccb_pages_step(&dev, time_intern((etime)sys_gettime()));
    }
};

struct counter {
    uint64_t n = 0, ok = 0;
    static int request_done(int32_t, uint64_t, uint32_t, void*, int32_t status, void* ctx) {
        counter* c = static_cast<counter*>(ctx);
        c->n++;
        c->ok += status == 0;
        return 0;
    }
    static void op_done(void* env, dbd_status st, uint64_t, uint32_t, iovec*) {
        counter* c = static_cast<counter*>(env);
        c->n++;
        c->ok += st == DBD_STATUS_OK;
    }
};

} // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
    cluster::stand_in_config cfg;
    cfg.nstores = 1;
    cfg.base_port = 9001;
    cfg.rpc.checksum = false;
    client_cluster h(cfg);
    h.cluster().add_volume("vol", vid, h.cluster().make_layout({h.cluster().layer(vid, 1, npages, 1, {0})}));
    h.start("vol");
    h.come_up();
    if (!dbd_client_ready(h.client())) std::abort();
    driver drv(h.client());

    std::vector<uint8_t> buf(DBD_OPER_LEN);
    std::mt19937_64 rng(5);
    for (auto& b : buf) b = (uint8_t)rng();
    counter eng, cli;
    op_t op{};

    // One request through the engines, one operation on the client.
    auto engine_one = [&](int32_t rw, uint64_t ofs, uint32_t len) {
        uint64_t before = eng.n;
        if (ovix_ccbMakeRequest(&drv.dev, rw, ofs / CCB_SECTOR_SIZE, len / CCB_SECTOR_SIZE, buf.data(),
                                counter::request_done, &eng))
            std::abort();
        while (eng.n == before) {
            drv.pass();
            h.settle();
        }
    };
    // The client's operation over one element (client_bench's vector), or
    // over one element per sector as the page engine builds it.
    auto client_one = [&](int32_t rw, uint64_t ofs, uint32_t len, bool per_sector = false) {
        refbuf* rb = refbuf_create_full({refbuf_free_nop, nullptr}, buf.data(), len, TRUE, 0);
        iovec* data;
        if (!per_sector) {
            data = iovec_alloc(rb, buf.data(), 0, len);
        } else {
            uint32_t n = len / CCB_SECTOR_SIZE;
            data = (iovec*)sys_alloc(iovec_header_size(n));
            data->len = n;
            data->free = TRUE;
            for (uint32_t i = 0; i < n; i++) {
                refbuf_ref(rb);
                data->body[i] = {rb, buf.data() + i * CCB_SECTOR_SIZE, CCB_SECTOR_SIZE};
            }
            refbuf_free_apply(rb);
        }
        uint64_t before = cli.n;
        if (!(dbd_client_op_flat(&op, h.client(), rw ? IO_WRITE : IO_READ, ofs, data, {counter::op_done, &cli}) ==
              DBD_STATUS_OK))
            std::abort();
        h.settle();
        if (cli.n == before) std::abort();
        iovec_free(data);
    };

    // Every page once: connections, handles, pages in place.
    for (uint64_t p = 0; p < npages; p++)
        for (uint32_t half = 0; half < 2; half++) client_one(1, p * DBD_PAGE_LEN + half * DBD_OPER_LEN, DBD_OPER_LEN);

    // For a profiler: engine reads of 128 KiB only.
    if (std::getenv("ENGINE_BENCH_PROFILE")) {
        for (int i = 0; i < rounds; i++) engine_one(0, (uint64_t)(i % (2 * npages)) * DBD_OPER_LEN, DBD_OPER_LEN);
        h.close();
        return 0;
    }
    std::printf("sector I/O through the engines against the storage client alone (1 replica, stand-in store)\n");
    bool all_ok = true;
    for (uint32_t len : {4096u, (uint32_t)DBD_OPER_LEN}) {
        for (bool random : {false, true}) {
            for (int32_t rw : {1, 0}) {
                const uint64_t slots = (uint64_t)npages * DBD_PAGE_LEN / len;
                std::vector<uint64_t> at(rounds);
                for (int i = 0; i < rounds; i++) at[i] = (random ? rng() % slots : (uint64_t)i % slots) * len;
                // Short batches in turn, best of many.
                constexpr int batches = 20;
                int per = std::max(1, rounds / batches);
                double t_eng = 1e9, t_cli = 1e9, t_sec = 1e9;
                for (int b = 0; b < batches; b++) {
                    t_sec = std::min(t_sec, seconds([&] {
                                         for (int i = 0; i < per; i++) client_one(rw, at[(b * per + i) % rounds], len, true);
                                     }));
                    t_eng = std::min(t_eng, seconds([&] {
                                         for (int i = 0; i < per; i++) engine_one(rw, at[(b * per + i) % rounds], len);
                                     }));
                    t_cli = std::min(t_cli, seconds([&] {
                                         for (int i = 0; i < per; i++) client_one(rw, at[(b * per + i) % rounds], len);
                                     }));
                }
                double mbs = (double)len * per / t_eng / 1e6;
                double mbs_cli = (double)len * per / t_cli / 1e6;
                std::printf("%3u KiB %-10s %-5s engine %7.1f MB/s  client %7.1f MB/s  added %5.1f %%%s  "
                            "(client on per-sector vectors %7.1f MB/s, engine adds %5.1f %% to it)\n",
                            len / 1024, random ? "random" : "sequential", rw ? "write" : "read", mbs, mbs_cli,
                            (t_eng / t_cli - 1) * 100, len == DBD_OPER_LEN ? " (target <= 15 %)" : "",
                            (double)len * per / t_sec / 1e6, (t_eng / t_sec - 1) * 100);
            }
        }
    }
    if (eng.ok != eng.n || cli.ok != cli.n) {
        std::fprintf(stderr, "requests failed: engine %llu/%llu, client %llu/%llu\n", (unsigned long long)eng.ok,
                     (unsigned long long)eng.n, (unsigned long long)cli.ok, (unsigned long long)cli.n);
        all_ok = false;
    }
    h.close();
    return all_ok ? 0 : 1;
}
