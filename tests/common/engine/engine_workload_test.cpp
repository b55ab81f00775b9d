// Seeded random sector reads and writes of 1 to 2048 sectors from several
// submitters, through the request engine, the page engine, the storage
// client and the stand-in cluster, with stores answering statuses at
// random, in paranoid mode or not; checked against a model of each
// sector's possible contents.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/common/engine/engine_fixture.h"

namespace {

// Every 8 bytes of a sector hold (write id << 32 | sector); write id 0 is
// a sector never written, all zeros.
uint64_t word_of(uint64_t sector, uint32_t wid) { return wid ? ((uint64_t)wid << 32) | (uint32_t)sector : 0; }

void fill(uint8_t* p, uint64_t sector, uint32_t wid) {
    uint64_t w = word_of(sector, wid);
    for (int i = 0; i < CCB_SECTOR_SIZE / 8; i++) memcpy(p + i * 8, &w, 8);
}

// The write id a sector's bytes show, or -1 when they are no sector's.
int64_t wid_in(const uint8_t* p, uint64_t sector) {
    uint64_t w;
    memcpy(&w, p, 8);
    for (int i = 1; i < CCB_SECTOR_SIZE / 8; i++)
        if (memcmp(p + i * 8, &w, 8)) return -1;
    if (w == 0) return 0;
    if ((uint32_t)w != (uint32_t)sector) return -1;
    return (int64_t)(w >> 32);
}

// Statuses the stores answer at random besides their own. Those that ask
// for a sync are left out while the client refuses every sync (the pages
// would wait for ever), and so are reads answered no_such_page or
// zero_page, which would read as zeros where the volume holds data.
const uint8_t kept[] = {2, 7, 8, 13};                      // stale_ltime, timeout, unknown_handle, io
const uint8_t failed[] = {4, 11, 12, 14, 16, 17, 18, 19};  // and zero_page for writes

struct request {
    int32_t rw;
    uint64_t sector;
    uint32_t count;
    uint32_t wid; // writes
    std::vector<uint8_t> buf;
    Completion done;
};

class Workload : public EngineTest {
  protected:
    void run_seed(uint64_t seed) {
        std::mt19937_64 rng(seed);
        auto pick = [&](uint64_t n) { return (uint64_t)(rng() % n); };
        engine_config cfg;
        cfg.pool = 20000;
        cfg.nop = pick(2) ? DBD_NUM_OP : 3;
        cfg.npage = pick(2) ? 64 : 3;
        cfg.npages = pick(2) ? 4 : 16;
        cfg.flags = pick(2) ? CCB_FLAG_PARANOID : 0;
        up(cfg);
        const uint64_t nsector = cfg.npages * DBD_PAGE_BLOCKS;

        for (size_t i = 0; i < h->cluster().nstores(); i++)
            h->cluster().store(i).pages->set_answer([&](uint32_t type) -> std::optional<cluster::store_answer> {
                if (pick(100) >= 8) return std::nullopt;
                bool read = type == cluster::req_page_read || type == cluster::req_handle_read;
                if (pick(2)) return cluster::store_answer{kept[pick(sizeof kept)], !read && pick(2) == 0};
                uint8_t st = !read && pick(9) == 0 ? 5 : failed[pick(sizeof failed)];
                return cluster::store_answer{st, !read && pick(2) == 0};
            });

        // Writes to each sector in submission order.
        std::vector<std::vector<const request*>> writes(nsector);
        std::deque<request> reqs;
        std::vector<std::pair<const request*, std::vector<size_t>>> reads; // with each sector's writes so far
        const int nsubmitter = 4, per_submitter = 2, total = 96;
        std::vector<std::vector<request*>> outstanding(nsubmitter);
        uint32_t next_wid = 1;
        int submitted = 0;

        auto submit_one = [&](int who) {
            uint64_t r = pick(10);
            uint32_t count = r < 5 ? 1 + pick(16) : r < 8 ? 17 + pick(240) : 257 + pick(2048 - 256);
            uint64_t sector = pick(nsector - count + 1);
            if (pool_free_count(ccb_state.pool) < count + 1) return false; // it would sleep
            reqs.emplace_back();
            request& q = reqs.back();
            q.rw = (int32_t)pick(2);
            q.sector = sector;
            q.count = count;
            q.buf.assign((size_t)count * CCB_SECTOR_SIZE, 0xEE);
            if (q.rw) {
                q.wid = next_wid++;
                for (uint32_t i = 0; i < count; i++) {
                    fill(&q.buf[(size_t)i * CCB_SECTOR_SIZE], sector + i, q.wid);
                    writes[sector + i].push_back(&q);
                }
            } else {
                std::vector<size_t> upto(count);
                for (uint32_t i = 0; i < count; i++) upto[i] = writes[sector + i].size();
                reads.emplace_back(&q, std::move(upto));
            }
            EXPECT_EQ(ovix_ccbMakeRequest(d, q.rw, sector, count, q.buf.data(), record_completion, &q.done), 0);
            outstanding[who].push_back(&q);
            submitted++;
            return true;
        };

        int rounds = 0;
        while (submitted < total || !done(reqs)) {
            ASSERT_LT(++rounds, 200000) << "requests still outstanding";
            for (auto& o : outstanding) std::erase_if(o, [](request* q) { return q->done.calls > 0; });
            uint64_t a = pick(100);
            int who = (int)pick(nsubmitter);
            if (a < 35 && submitted < total && outstanding[who].size() < per_submitter) {
                if (submit_one(who)) continue;
            }
            if (a < 60) {
                pass();
                ASSERT_TRUE(at_most_three()) << "a page with more than three operations in flight";
            } else if (a < 85) {
                h->step();
            } else if (a < 95) {
                h->settle();
            } else {
                h->advance(0x100000);
            }
            if (submitted == total && rounds % 64 == 0) h->advance(0x100000);
        }

        for (const request& q : reqs) {
            EXPECT_EQ(q.done.calls, 1) << "completed once";
            EXPECT_TRUE(q.done.status == 0 || q.done.status == -1);
        }

        // What a sector may hold after the first n of its writes: a write
        // that failed may or may not have taken effect.
        auto possible = [&](uint64_t s, size_t n, int64_t got) {
            std::vector<int64_t> set = {0};
            for (size_t i = 0; i < n; i++) {
                const request* w = writes[s][i];
                if (w->done.status == 0) set.clear();
                set.push_back(w->wid);
            }
            return std::find(set.begin(), set.end(), got) != set.end();
        };
        size_t checked = 0;
        for (auto& [q, upto] : reads) {
            if (q->done.status != 0) continue;
            for (uint32_t i = 0; i < q->count; i++) {
                uint64_t s = q->sector + i;
                int64_t got = wid_in(&q->buf[(size_t)i * CCB_SECTOR_SIZE], s);
                ASSERT_TRUE(possible(s, upto[i], got))
                    << "sector " << s << " read " << got << " after " << upto[i] << " writes";
                checked++;
            }
        }

        // The volume at the end, read back with the stores answering their own.
        for (size_t i = 0; i < h->cluster().nstores(); i++) h->cluster().store(i).pages->set_answer(nullptr);
        std::vector<uint8_t> all(nsector * CCB_SECTOR_SIZE);
        std::vector<Completion> fin(nsector / 2048);
        for (uint64_t i = 0; i < fin.size(); i++)
            ASSERT_EQ(ovix_ccbMakeRequest(d, 0, i * 2048, 2048, &all[i * 2048 * CCB_SECTOR_SIZE], record_completion,
                                          &fin[i]),
                      0);
        ASSERT_TRUE(run_until([&] {
            for (auto& c : fin)
                if (!c.calls) return false;
            return true;
        }));
        for (auto& c : fin) ASSERT_EQ(c.status, 0);
        for (uint64_t s = 0; s < nsector; s++)
            ASSERT_TRUE(possible(s, writes[s].size(), wid_in(&all[s * CCB_SECTOR_SIZE], s))) << "sector " << s;

        down();
        EXPECT_EQ(pool_free_count(ccb_state.pool), (uint32_t)ccb_state.pool_size) << "requests home";
        RecordProperty("checked", (int)checked);
    }

    bool at_most_three() const {
        for (const ccb_op& op : recs->ops)
            if (op.page && op.page->nop > 3) return false;
        return true;
    }
    static bool done(const std::deque<request>& reqs) {
        for (const request& q : reqs)
            if (q.done.calls == 0) return false;
        return true;
    }
};

TEST_F(Workload, RandomSectorIoAgainstTheModel) {
    int nseeds = 8;
    if (const char* soak = std::getenv("TAVO_SOAK")) nseeds *= std::max(1, atoi(soak));
    for (int i = 0; i < nseeds; i++) {
        uint64_t seed = 0x7A40 + (uint64_t)i;
        SCOPED_TRACE("seed " + std::to_string(seed));
        run_seed(seed);
        if (HasFatalFailure() || HasFailure()) {
            std::printf("workload failed with seed %llu\n", (unsigned long long)seed);
            return;
        }
    }
}

} // namespace
