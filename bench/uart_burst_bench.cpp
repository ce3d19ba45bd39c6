// SPDX-License-Identifier: MIT
// The serial library end to end. The receive path: libzq_uart reads a burst of barcodes that the
// virtual scanner writes back to back into a pseudo-terminal, and acknowledges each one.
// The rate is that of the whole path (pseudo-terminal, reader thread, FIFO, receive thread,
// decode callback, ACK written back), with the line never losing a frame.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "serial_session.h"
#include "virtual_scanner.h"
#include "zq_uart.h"

namespace {

using zq::test::callback_log;
using zq::test::serial_session;

// `count` decode frames of `text_len` bytes each, in blocks of about 4 KiB.
std::vector<zq::vs::bytes> burst(int count, size_t text_len, size_t* total) {
    std::vector<zq::vs::bytes> blocks(1);
    *total = 0;
    for (int i = 0; i < count; ++i) {
        zq::vs::bytes payload(1 + text_len, '0' + i % 10);
        payload[0] = 3;
        const auto frame = zq::vs::virtual_scanner::build_frame(6, payload);
        if (blocks.back().size() + frame.size() > 4096) blocks.emplace_back();
        blocks.back().insert(blocks.back().end(), frame.begin(), frame.end());
        *total += frame.size();
    }
    return blocks;
}

void BM_uart_barcode_burst(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const size_t text_len = static_cast<size_t>(state.range(1));
    serial_session session;
    if (!session.ready()) {
        state.SkipWithError("cannot open the pseudo-terminal");
        return;
    }
    size_t total = 0;
    const auto blocks = burst(count, text_len, &total);
    size_t lost = 0;
    for (auto _ : state) {
        callback_log::instance().clear();
        for (const auto& block : blocks) session.scanner().send_raw(block);
        if (!callback_log::instance().wait_decodes(static_cast<size_t>(count),
                                                   std::chrono::seconds(60))) {
            lost += static_cast<size_t>(count) - callback_log::instance().decodes().size();
            break;
        }
    }
    state.counters["lost"] = static_cast<double>(lost + session.link().dropped_bytes());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * count);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}
BENCHMARK(BM_uart_barcode_burst)
    ->Args({5000, 6})
    ->Args({5000, 64})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One numeric get answered by the scanner: the command's round trip through the send
// queue, the wake byte and its pause, the line, the reply and the waiting caller.
void BM_uart_get_round_trip(benchmark::State& state) {
    serial_session session;
    if (!session.ready()) {
        state.SkipWithError("cannot open the pseudo-terminal");
        return;
    }
    session.scanner().set_numeric(0x1000, 2);
    int64_t failed = 0;
    for (auto _ : state) failed += zq_scanner_get_trigger_mode() != 2;
    state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_uart_get_round_trip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);

}  // namespace

BENCHMARK_MAIN();
