// SPDX-License-Identifier: MIT
// Throughput of the frame parser and of the receive step, against a plain copy.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "include/zq_protocol.h"
#include "tests/support/memory_transport.h"
#include "tests/support/wire_frames.h"

namespace {

constexpr size_t k_window = 65536;

// A frame of `type` whose payload is `payload_len` bytes of 0x5A.
std::vector<uint8_t> frame(uint8_t type, size_t payload_len) {
    return zq::test::wire_frame(0, type, std::vector<uint8_t>(payload_len, 0x5A));
}

// Back-to-back SET frames (stored as replies, no ACK owed) filling up to `size` bytes.
std::vector<uint8_t> frame_stream(size_t size, size_t payload_len) {
    const auto one = frame(SC_CMD_SET, payload_len);
    std::vector<uint8_t> out;
    while (out.size() + one.size() <= size) out.insert(out.end(), one.begin(), one.end());
    return out;
}

void BM_parse_good_frames(benchmark::State& state) {
    auto stream = frame_stream(k_window, static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        size_t at = 0;
        while (at < stream.size()) {
            const int32_t r = setcode_cmd_cmd_c_process(stream.data() + at,
                                                        static_cast<uint32_t>(stream.size() - at));
            at += static_cast<size_t>(r);
        }
        benchmark::DoNotOptimize(at);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_parse_good_frames)->Arg(4)->Arg(64)->Arg(1024);

void run_receive_steps(benchmark::State& state, const std::vector<uint8_t>& input) {
    zq::memory_transport::set_recording(false);  // the benchmark times the receive path alone
    for (auto _ : state) {
        zq::memory_transport::serve(input.data(), input.size());
        while (zq::memory_transport::receive_step() != 0) {
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

// 64 KiB that begin no frame: resynchronised one byte per step.
void BM_receive_step_noise(benchmark::State& state) {
    run_receive_steps(state, std::vector<uint8_t>(k_window, 0x00));
}
BENCHMARK(BM_receive_step_noise);

void BM_receive_step_frames(benchmark::State& state) {
    run_receive_steps(state, frame_stream(k_window, static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_receive_step_frames)->Arg(4)->Arg(64)->Arg(1024);

// A burst of barcodes back to back, as a scanner on a fast line delivers them: each one is
// dispatched and acknowledged (through the in-memory transport).
void BM_receive_step_barcode_burst(benchmark::State& state) {
    std::vector<uint8_t> input;
    for (int64_t i = 0; i < state.range(0); ++i) {
        const auto one = frame(SC_CMD_DECODE_DATA, 7);  // code type and six characters
        input.insert(input.end(), one.begin(), one.end());
    }
    run_receive_steps(state, input);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_receive_step_barcode_burst)->Arg(5000);

// The longest frame arriving in report-sized reads: the front stays incomplete for a
// thousand steps, each looking at the bytes just fetched.
void BM_receive_step_long_frame_in_reports(benchmark::State& state) {
    const auto input = frame(SC_CMD_SET, k_window - 10);
    zq::memory_transport::set_recording(false);
    for (auto _ : state) {
        zq::memory_transport::serve(input.data(), input.size());
        zq::memory_transport::set_max_read(62);
        while (zq::memory_transport::receive_step() != 0) {
        }
    }
    zq::memory_transport::set_max_read(UINT32_MAX);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_receive_step_long_frame_in_reports);

void BM_memcpy_window(benchmark::State& state) {
    std::vector<uint8_t> src(k_window, 0x00), dst(k_window);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_memcpy_window);

}  // namespace

BENCHMARK_MAIN();
