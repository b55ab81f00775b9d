// CRC throughput: the folded CRC against the table-sliced one, the byte-wise
// reference and a plain copy of the same bytes, over one flat buffer and over
// a page held as sector-sized vector elements. Prints the ratios at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "infr/crc.h"
#include "infr/iovec.h"
#include "infr/iovec_ops.h"

namespace {

// The generator starts from the same fixed seed on each call, so benchmarks of equal size work on
// identical bytes, and results can be compared within a run and between runs.
std::vector<uint8_t> random_bytes(size_t n) {
    std::vector<uint8_t> v(n);
    std::mt19937_64 rng(9);
    for (auto& b : v) b = (uint8_t)rng();
    return v;
}

// Called after the timing loop, when the iteration count is final. Bytes processed is iterations
// times n, while the counter below takes the bytes of one iteration and lets the library scale it.
void report(benchmark::State& state, size_t n) {
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)n);
    // Decimal gigabytes, shown per second (the rate adds the "/s").
    state.counters["GB"] =
        benchmark::Counter((double)n / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}

// On false the run is already marked as failed, and the caller must return before its timing loop
// so nothing is timed under the wrong implementation.
bool select_impl(benchmark::State& state, checksum_impl impl) {
    if (checksum_select_impl(impl)) return true;
    state.SkipWithError("this CPU has no carry-less multiply");
    return false;
}

void crc_flat(benchmark::State& state, checksum_impl impl) {
    auto buf = random_bytes((size_t)state.range(0));
    if (!select_impl(state, impl)) return;
    for (auto _ : state) benchmark::DoNotOptimize(checksum_update(0, buf.data(), buf.size()));
    report(state, buf.size());
    // The selection outlives this function, so it goes back to automatic for whatever runs next.
    checksum_select_impl(CHECKSUM_IMPL_AUTO);
}

void BM_CrcFolded(benchmark::State& state) { crc_flat(state, CHECKSUM_IMPL_FOLDED); }
void BM_CrcSliced(benchmark::State& state) { crc_flat(state, CHECKSUM_IMPL_SLICED); }

// Calls the reference routine by its own name, so it needs no implementation selected or restored.
void BM_CrcBytewise(benchmark::State& state) {
    auto buf = random_bytes((size_t)state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(checksum_update_bytewise(0, buf.data(), buf.size()));
    report(state, buf.size());
}

void BM_Memcpy(benchmark::State& state) {
    auto src = random_bytes((size_t)state.range(0));
    std::vector<uint8_t> dst(src.size());
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), src.size());
        // Exposing the pointer and then clobbering memory makes the copied bytes count as read;
        // without both, the compiler could drop the memcpy.
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    report(state, src.size());
}

// A 256 KiB page as 512 sectors of 512 bytes, checksummed in place.
void crc_page_vector(benchmark::State& state, checksum_impl impl) {
    // 512 * 512 = 262144 bytes, the same as the largest flat size, which lets print_ratios set
    // this against BM_Memcpy/262144.
    const uint32_t sector = 512, nsect = 512;
    auto bytes = random_bytes(sector * nsect);
    if (!select_impl(state, impl)) return;
    iovec* v = iovec_empty();
    for (uint32_t i = 0; i < nsect; i++) {
        iovec* e = iovec_alloc_writable(sector);
        // Element i receives the flat buffer's bytes from i * 512, so element 3 starts at byte
        // 1536.
        memcpy(iovec_singleton(e, 0, sector), bytes.data() + i * sector, sector);
        v = iovec_append(v, e);
    }
    for (auto _ : state) {
        // The running checksum is passed by pointer and restarts at 0, so each iteration does the
        // same work.
        uint32_t r = 0;
        iovec_checksum(v, &r);
        benchmark::DoNotOptimize(r);
    }
    report(state, bytes.size());
    iovec_free(v);
    checksum_select_impl(CHECKSUM_IMPL_AUTO);
}

void BM_CrcPageVectorFolded(benchmark::State& state) { crc_page_vector(state, CHECKSUM_IMPL_FOLDED); }
void BM_CrcPageVectorSliced(benchmark::State& state) { crc_page_vector(state, CHECKSUM_IMPL_SLICED); }

// The console report, keeping each run's CPU time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // Aggregates such as mean or deviation are not single runs, and a skipped run has no
            // usable time. Neither gets an entry, which is how ran() later knows to leave a ratio
            // out.
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                time_[run.benchmark_name()] = run.GetAdjustedCPUTime();
        }
        // The base class still prints the usual table; without this call only the ratios would
        // appear.
        ConsoleReporter::ReportRuns(runs);
    }

    // Looks the name up first because at() throws on a missing key, and rejects zero so that
    // ratio() never divides by it.
    bool ran(const std::string& name) const { return time_.count(name) && time_.at(name) > 0; }
    // Throughput of `name` over that of `base`; both must have run.
    double ratio(const std::string& name, const std::string& base) const { return time_.at(base) / time_.at(name); }

private:
    // Keyed by full benchmark name; a repeated name keeps its last run. Equal byte counts make
    // throughput the inverse of time: 200 for the base and 50 for the other gives 4x.
    std::map<std::string, double> time_;
};

void print_ratios(const RatioReporter& r) {
    printf("\nThroughput ratios (CPU time):\n");
    // These must match the argument suffix the library appends, as in BM_CrcFolded/4096; 262144 is
    // 256 * 1024. Size 60 has no memcpy run to compare with.
    for (const char* size : {"4096", "262144"}) {
        auto n = [&](const char* bench) { return std::string(bench) + "/" + size; };
        // A filter on the command line or a CPU without the folded version leaves times missing,
        // and then the whole line for that size is dropped.
        if (!r.ran(n("BM_CrcFolded")) || !r.ran(n("BM_CrcSliced")) || !r.ran(n("BM_CrcBytewise")) ||
            !r.ran(n("BM_Memcpy")))
            continue;
        printf("  %6s bytes: folded = %6.1fx byte-wise, %5.2fx sliced, %5.2fx memcpy; sliced = %5.2fx memcpy\n", size,
               r.ratio(n("BM_CrcFolded"), n("BM_CrcBytewise")), r.ratio(n("BM_CrcFolded"), n("BM_CrcSliced")),
               r.ratio(n("BM_CrcFolded"), n("BM_Memcpy")), r.ratio(n("BM_CrcSliced"), n("BM_Memcpy")));
    }
    // The page benchmarks are registered without an argument, so their names carry no size suffix.
    if (!r.ran("BM_CrcPageVectorFolded") || !r.ran("BM_CrcPageVectorSliced") || !r.ran("BM_Memcpy/262144")) return;
    printf("  page of 512-byte elements: folded = %5.2fx sliced, %5.2fx memcpy of the flat page\n",
           r.ratio("BM_CrcPageVectorFolded", "BM_CrcPageVectorSliced"),
           r.ratio("BM_CrcPageVectorFolded", "BM_Memcpy/262144"));
}

}  // namespace

BENCHMARK(BM_CrcFolded)->Arg(60)->Arg(4096)->Arg(256 * 1024);
BENCHMARK(BM_CrcSliced)->Arg(60)->Arg(4096)->Arg(256 * 1024);
BENCHMARK(BM_CrcBytewise)->Arg(60)->Arg(4096)->Arg(256 * 1024);
BENCHMARK(BM_Memcpy)->Arg(4096)->Arg(256 * 1024);
BENCHMARK(BM_CrcPageVectorFolded);
BENCHMARK(BM_CrcPageVectorSliced);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize removes the flags it knows, so anything left over is a mistake and ends the
    // program before any benchmark runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // Must follow the run, which fills the reporter's times.
    print_ratios(reporter);
    return 0;
}
