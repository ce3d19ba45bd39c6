// SPDX-License-Identifier: MIT
// The round trip of one command, zq_scanner_get_trigger_mode against zqd_get_trigger_mode:
// through the existing library's one scanner and through one libzq_device handle, in the
// same run, each on its own virtual scanner. Built twice: ZQ_ROUND_TRIP_HIDPOS drives
// libzq_hidpos and the handle on virtual hidraw nodes; otherwise libzq_uart and the handle
// on pseudo-terminals. Each case reports the minimum, median and 99th percentile in
// microseconds; the handle's case also its median as a multiple of the library's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pty_link.h"
#include "virtual_scanner.h"
#include "zq_device.h"
#ifdef ZQ_ROUND_TRIP_HIDPOS
#include "hid_report_link.h"
#include "virtual_hidraw.h"
#include "zq_hidpos.h"
#else
#include <cstring>

#include "zq_uart.h"
#endif

namespace {

using clock_type = std::chrono::steady_clock;
#ifdef ZQ_ROUND_TRIP_HIDPOS
constexpr int k_iterations = 2000;
#else
constexpr int k_iterations = 300;  // each waits the 50 ms wake pause before its frame
#endif
constexpr int k_warm_up = 20;
constexpr uint32_t k_mode = 2;  // the trigger mode each scanner holds

double s_library_median_us = 0;

int32_t no_decode(uint8_t, uint8_t*, int32_t) {
    return 0;
}
void no_state(uint8_t) {}

// Times `call` (which must return k_mode) for the warm-up and every iteration, and reports.
template <typename call_fn>
void run(benchmark::State& state, call_fn call) {
    for (int i = 0; i < k_warm_up; ++i) {
        if (call() != static_cast<int32_t>(k_mode)) {
            state.SkipWithError("the warm-up command failed");
            return;
        }
    }
    std::vector<double> us;
    us.reserve(k_iterations);
    for (auto _ : state) {
        const auto start = clock_type::now();
        const int32_t got = call();
        const auto took = std::chrono::duration<double>(clock_type::now() - start);
        state.SetIterationTime(took.count());
        if (got != static_cast<int32_t>(k_mode)) {
            state.SkipWithError("the command failed");
            return;
        }
        us.push_back(took.count() * 1e6);
    }
    std::sort(us.begin(), us.end());
    const size_t n = us.size();
    state.counters["min_us"] = us.front();
    state.counters["median_us"] = n % 2 ? us[n / 2] : (us[n / 2 - 1] + us[n / 2]) / 2;
    state.counters["p99_us"] = us[std::min(n - 1, (n * 99 + 99) / 100 - 1)];
}

#ifdef ZQ_ROUND_TRIP_HIDPOS

// A virtual scanner on /dev/hidraw<node> with this serial number.
std::unique_ptr<zq::vs::hid_report_link> plug(int node, const std::string& serial) {
    zq::vh::plug_options o;
    o.emit_uevents = false;
    o.uniq = serial;
    const int fd = zq::vh::plug(node, 0x9901, 0x0305, zq::vh::bus_usb, o);
    return fd >= 0 ? std::make_unique<zq::vs::hid_report_link>(fd) : nullptr;
}

void BM_library_get_trigger_mode(benchmark::State& state) {
    zq::vh::reset();
    auto link = plug(0, "LIB");
    if (!link || zq_scanner_decode_data_fun_register(no_decode) != 0 ||
        zq_scanner_comm_state_fun_register(no_state) != 0 || zq_scanner_init() != 0) {
        state.SkipWithError("cannot start libzq_hidpos on the virtual node");
        return;
    }
    link->scanner().set_numeric(0x1000, k_mode);
    run(state, [] { return zq_scanner_get_trigger_mode(); });
    zq_scanner_deinit();
    if (state.counters.count("median_us")) s_library_median_us = state.counters["median_us"];
}

void BM_device_get_trigger_mode(benchmark::State& state) {
    zq::vh::reset();
    auto link = plug(1, "DEV");
    zqd_device* device = link ? zqd_open_hidpos("DEV", nullptr, nullptr, nullptr) : nullptr;
    if (device == nullptr) {
        state.SkipWithError("cannot open a handle on the virtual node");
        return;
    }
    link->scanner().set_numeric(0x1000, k_mode);
    run(state, [&] { return zqd_get_trigger_mode(device); });
    zqd_close(device);
    if (state.counters.count("median_us") && s_library_median_us > 0)
        state.counters["ratio_to_library"] = state.counters["median_us"] / s_library_median_us;
}

#else

void BM_library_get_trigger_mode(benchmark::State& state) {
    zq::vs::pty_link line;
    zq_uart_param_t p{};
    std::strncpy(p.ucDevPath, line.slave_path().c_str(), sizeof p.ucDevPath - 1);
    p.uiBaud = 10;  // 115200
    p.uiDataBits = 3;
    if (zq_scanner_decode_data_fun_register(no_decode) != 0 ||
        zq_scanner_comm_state_fun_register(no_state) != 0 || zq_scanner_init() != 0 ||
        zq_scanner_uart_open(p) != 0) {
        state.SkipWithError("cannot open libzq_uart on the pseudo-terminal");
        return;
    }
    line.scanner().set_numeric(0x1000, k_mode);
    run(state, [] { return zq_scanner_get_trigger_mode(); });
    zq_scanner_uart_close();
    zq_scanner_deinit();
    if (state.counters.count("median_us")) s_library_median_us = state.counters["median_us"];
}

void BM_device_get_trigger_mode(benchmark::State& state) {
    zq::vs::pty_link line;
    zqd_device* device =
        zqd_open_serial(line.slave_path().c_str(), nullptr, nullptr, nullptr, nullptr);
    if (device == nullptr) {
        state.SkipWithError("cannot open a handle on the pseudo-terminal");
        return;
    }
    line.scanner().set_numeric(0x1000, k_mode);
    run(state, [&] { return zqd_get_trigger_mode(device); });
    zqd_close(device);
    if (state.counters.count("median_us") && s_library_median_us > 0)
        state.counters["ratio_to_library"] = state.counters["median_us"] / s_library_median_us;
}

#endif

BENCHMARK(BM_library_get_trigger_mode)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(k_iterations);
BENCHMARK(BM_device_get_trigger_mode)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(k_iterations);

}  // namespace

BENCHMARK_MAIN();
