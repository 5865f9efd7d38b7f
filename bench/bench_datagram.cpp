// Writing and reading one typical voice datagram (80-byte Opus packet, two positions),
// beside a plain copy of the same bytes as the baseline of the run.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <vector>

#include "common/datagram.hpp"

using namespace vorn;

namespace {

// Holds the inputs all three benchmarks share: an 80-byte payload with a fixed byte pattern, a
// header with two positions, a 2048-byte output buffer, and wire, the serialised bytes of datagram
// 1 used for reading and copying.
struct Fixture {
    std::array<uint8_t, 80> opus{};
    MediaHeader header;
    std::array<uint8_t, 2048> out{};
    std::vector<uint8_t> wire;

    Fixture() {
        for (size_t i = 0; i < opus.size(); ++i) opus[i] = static_cast<uint8_t>(i * 7);
        header.peer_id = 4242;
        header.positions.push_back(Position{160, -32, 0, *Channel::from(0)});
        header.positions.push_back(Position{0, 0, 0, *Channel::from(5)});
        std::vector<uint8_t> tmp;
        (void)serialize_datagram(make(1), tmp);
        wire = tmp;
    }
    Datagram make(uint32_t seq) const {
        AudioContent c;
        c.payload = opus;
        c.sequence_number = seq;
        // The time point grows by 1800 per sequence number (seq 3 gives 5400) and wraps modulo
        // 2^32 from seq 2386093 onwards.
        c.time_point = seq * 1800;
        return Datagram{Datagram::Audio{header, c}};
    }
};

void BM_DatagramWrite(benchmark::State& state) {
    Fixture f;
    uint32_t seq = 0;
    for (auto _ : state) {
        // Building the Datagram through make is timed together with the serialisation into the
        // fixed out buffer.
        auto n = serialize_datagram(f.make(++seq), std::span<uint8_t>(f.out));
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_DatagramRead(benchmark::State& state) {
    Fixture f;
    for (auto _ : state) {
        msgpack::Reader r(f.wire);
        auto h = deserialize_datagram_header(r);
        // The header result is dereferenced without a check, which relies on wire holding the
        // datagram the constructor wrote.
        auto d = deserialize_datagram(r, *h);
        benchmark::DoNotOptimize(d);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_CopyBaseline(benchmark::State& state) {
    Fixture f;
    for (auto _ : state) {
        std::memcpy(f.out.data(), f.wire.data(), f.wire.size());
        // ClobberMemory makes the copied bytes count as observed, so the memcpy is kept in every
        // iteration.
        benchmark::DoNotOptimize(f.out);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_DatagramWrite);
BENCHMARK(BM_DatagramRead);
BENCHMARK(BM_CopyBaseline);
