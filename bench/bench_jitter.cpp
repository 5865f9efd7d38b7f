// One push and one pop per 20 ms frame of an 80-byte Opus packet, in order and with
// reordering and loss, beside the baseline of only making the packet's payload. The
// "allocs" counter is heap allocations per frame: the payload itself is one.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "audio/jitter.hpp"

namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

// Counting replacements of the global allocation functions. GCC cannot see that the
// matching delete below pairs with this new and warns at inlined call sites.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

using namespace vorn;

namespace {

JitterEntry make_entry(uint32_t k) {
    JitterEntry e;
    e.payload.assign(80, static_cast<uint8_t>(k));
    e.sequence_number = k;
    e.time_point = 0xFFF00000u + k * kTimePointsPerBlock;  // crosses the wrap point
    return e;
}

void report_allocations(benchmark::State& state, uint64_t before) {
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(g_allocations.load() - before),
                                                  benchmark::Counter::kAvgIterations);
    state.SetItemsProcessed(state.iterations());
}

void BM_JitterInOrder(benchmark::State& state) {
    JitterBuffer jb;
    uint32_t k = 0;
    const uint64_t before = g_allocations.load();
    for (auto _ : state) {
        jb.push(make_entry(k++));
        JitterOutcome o = jb.pop();
        benchmark::DoNotOptimize(o);
    }
    report_allocations(state, before);
}

// Every other pair of frames swapped, every 20th frame lost.
void BM_JitterReorderedLossy(benchmark::State& state) {
    JitterBuffer jb;
    uint32_t k = 0;
    const uint64_t before = g_allocations.load();
    for (auto _ : state) {
        const uint32_t frame = (k % 4 == 2) ? k + 1 : (k % 4 == 3) ? k - 1 : k;
        if (frame % 20 != 7) jb.push(make_entry(frame));
        ++k;
        JitterOutcome o = jb.pop();
        benchmark::DoNotOptimize(o);
    }
    report_allocations(state, before);
}

void BM_PayloadBaseline(benchmark::State& state) {
    uint32_t k = 0;
    const uint64_t before = g_allocations.load();
    for (auto _ : state) {
        JitterEntry e = make_entry(k++);
        benchmark::DoNotOptimize(e);
    }
    report_allocations(state, before);
}

}  // namespace

BENCHMARK(BM_JitterInOrder);
BENCHMARK(BM_JitterReorderedLossy);
BENCHMARK(BM_PayloadBaseline);
