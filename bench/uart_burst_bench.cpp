// The serial library end to end. The receive path: libzq_uart reads a burst of barcodes that the
// virtual scanner writes back to back into a pseudo-terminal, and acknowledges each one.
// The rate is that of the whole path (pseudo-terminal, reader thread, FIFO, receive thread,
// decode callback, ACK written back), with the line never losing a frame.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "pty_link.h"
#include "virtual_scanner.h"
#include "zq_uart.h"

namespace {

std::mutex s_mu;
std::condition_variable s_cv;
size_t s_decoded = 0;

int32_t on_decode(uint8_t, uint8_t*, int32_t) {
    {
        std::lock_guard lock(s_mu);
        ++s_decoded;
    }
    s_cv.notify_all();
    return 0;
}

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

// init, then the port opened at 115200 8N1 on the link's pseudo-terminal.
bool open_session(const zq::vs::pty_link& link) {
    zq_uart_param_t port{};
    std::strncpy(port.ucDevPath, link.slave_path().c_str(), sizeof port.ucDevPath - 1);
    port.uiBaud = 10;
    port.uiDataBits = 3;
    return zq_scanner_init() == 0 && zq_scanner_uart_open(port) == 0;
}

void BM_uart_barcode_burst(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const size_t text_len = static_cast<size_t>(state.range(1));
    zq_scanner_decode_data_fun_register(on_decode);
    zq::vs::pty_link link;
    if (!open_session(link)) {
        state.SkipWithError("cannot open the pseudo-terminal");
        return;
    }
    size_t total = 0;
    const auto blocks = burst(count, text_len, &total);
    size_t lost = 0;
    for (auto _ : state) {
        {
            std::lock_guard lock(s_mu);
            s_decoded = 0;
        }
        for (const auto& block : blocks) link.scanner().send_raw(block);
        std::unique_lock lock(s_mu);
        if (!s_cv.wait_for(lock, std::chrono::seconds(60),
                           [&] { return s_decoded >= static_cast<size_t>(count); })) {
            lost += static_cast<size_t>(count) - s_decoded;
            break;
        }
    }
    zq_scanner_uart_close();
    zq_scanner_deinit();
    state.counters["lost"] = static_cast<double>(lost + link.dropped_bytes());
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
    zq::vs::pty_link link;
    if (!open_session(link)) {
        state.SkipWithError("cannot open the pseudo-terminal");
        return;
    }
    link.scanner().set_numeric(0x1000, 2);
    int64_t failed = 0;
    for (auto _ : state) failed += zq_scanner_get_trigger_mode() != 2;
    zq_scanner_uart_close();
    zq_scanner_deinit();
    state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_uart_get_round_trip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);

}  // namespace

BENCHMARK_MAIN();
