// CRC throughput: the table-sliced CRC against the byte-wise reference, over
// one flat buffer and over a page held as sector-sized vector elements.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "infr/crc.h"
#include "infr/iovec.h"
#include "infr/iovec_ops.h"

namespace {

std::vector<uint8_t> random_bytes(size_t n) {
    std::vector<uint8_t> v(n);
    std::mt19937_64 rng(9);
    for (auto& b : v) b = (uint8_t)rng();
    return v;
}

void report(benchmark::State& state, size_t n) {
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)n);
    // Decimal gigabytes, shown per second (the rate adds the "/s").
    state.counters["GB"] =
        benchmark::Counter((double)n / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_CrcSliced(benchmark::State& state) {
    auto buf = random_bytes((size_t)state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(checksum_update(0, buf.data(), buf.size()));
    report(state, buf.size());
}

void BM_CrcBytewise(benchmark::State& state) {
    auto buf = random_bytes((size_t)state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(checksum_update_bytewise(0, buf.data(), buf.size()));
    report(state, buf.size());
}

// A 256 KiB page as 512 sectors of 512 bytes, checksummed in place.
void BM_CrcPageVector(benchmark::State& state) {
    const uint32_t sector = 512, nsect = 512;
    auto bytes = random_bytes(sector * nsect);
    iovec* v = iovec_empty();
    for (uint32_t i = 0; i < nsect; i++) {
        iovec* e = iovec_alloc_writable(sector);
        memcpy(iovec_singleton(e, 0, sector), bytes.data() + i * sector, sector);
        v = iovec_append(v, e);
    }
    for (auto _ : state) {
        uint32_t r = 0;
        iovec_checksum(v, &r);
        benchmark::DoNotOptimize(r);
    }
    report(state, bytes.size());
    iovec_free(v);
}

}  // namespace

BENCHMARK(BM_CrcSliced)->Arg(60)->Arg(4096)->Arg(256 * 1024);
BENCHMARK(BM_CrcBytewise)->Arg(60)->Arg(4096)->Arg(256 * 1024);
BENCHMARK(BM_CrcPageVector);

BENCHMARK_MAIN();
