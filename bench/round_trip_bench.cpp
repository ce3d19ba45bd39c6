// SPDX-License-Identifier: MIT
// The round trip of one command, zq_scanner_get_trigger_mode against zqd_get_trigger_mode:
// the line's own turnaround (the GET frame written and its answer read by hand, no library),
// the existing library's one scanner, and libzq_device handles, in the same run, each on its
// own virtual scanner. Built twice: ZQ_ROUND_TRIP_HIDPOS drives libzq_hidpos and a handle on
// virtual hidraw nodes; otherwise libzq_uart and two handles on pseudo-terminals, one with
// the default wake pause (50 ms) and one opened with wake_ms 0. Each case reports the
// minimum, median and 99th percentile in microseconds; a handle's case also its median as a
// multiple of the library's and its excess over the line's turnaround.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pty_link.h"
#include "virtual_scanner.h"
#include "wire_frames.h"
#include "zq_device.h"
#ifdef ZQ_ROUND_TRIP_HIDPOS
#include "hid_report_link.h"
#include "virtual_hidraw.h"
#include "zq_hidpos.h"
#else
#include <termios.h>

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
double s_line_median_us = 0;

// The GET of the trigger mode (key 00 10 00), as the libraries write it.
const zq::test::wire_bytes k_get_frame = zq::test::wire_frame(0, 0x02, {0x00, 0x10, 0x00});

// Reads one whole frame from `fd` (its bytes may come in pieces; `next` reads up to n bytes
// into a buffer, waiting at most a second): its size, or -1.
template <typename read_fn>
int read_frame(read_fn next) {
    std::vector<uint8_t> got;
    size_t want = 8;  // the head, which gives the frame's length
    while (got.size() < want) {
        uint8_t chunk[64];
        const int n = next(chunk, sizeof chunk);
        if (n <= 0) return -1;
        got.insert(got.end(), chunk, chunk + n);
        if (got.size() >= 8 && want == 8) {
            want = 1 + ((size_t{got[4]} << 24) | (size_t{got[5]} << 16) | (size_t{got[6]} << 8) |
                        got[7]);
        }
    }
    return static_cast<int>(got.size());
}

// Waits up to a second for `fd` to be readable.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 1000) == 1 && (p.revents & POLLIN) != 0;
}

// Adds the handle's figures beside the library's and the line's.
void compare(benchmark::State& state) {
    if (!state.counters.count("median_us")) return;
    const double median = state.counters["median_us"];
    if (s_library_median_us > 0) state.counters["ratio_to_library"] = median / s_library_median_us;
    if (s_line_median_us > 0) state.counters["over_line_us"] = median - s_line_median_us;
}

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
    compare(state);
}

// The GET written as one output report to the node and its answer read from the input
// reports, by hand: what the line itself takes.
void BM_line_get_trigger_mode(benchmark::State& state) {
    zq::vh::reset();
    auto link = plug(2, "LINE");
    const int fd = link ? ::open("/dev/hidraw2", O_RDWR | O_CLOEXEC) : -1;
    if (fd < 0) {
        state.SkipWithError("cannot open the virtual node");
        return;
    }
    link->scanner().set_numeric(0x1000, k_mode);
    uint8_t report[64] = {0x09, static_cast<uint8_t>(k_get_frame.size())};
    std::copy(k_get_frame.begin(), k_get_frame.end(), report + 2);
    run(state, [&]() -> int32_t {
        if (::write(fd, report, sizeof report) != static_cast<ssize_t>(sizeof report)) return -1;
        const int n = read_frame([&](uint8_t* out, size_t) -> int {
            uint8_t in[64];
            if (!readable(fd)) return -1;
            const ssize_t got = ::read(fd, in, sizeof in);
            if (got < 2 || in[0] != 0x09) return -1;
            const int count = std::min<int>(in[1], static_cast<int>(got) - 2);
            std::copy(in + 2, in + 2 + count, out);
            return count;
        });
        return n == 16 ? static_cast<int32_t>(k_mode) : -1;  // SET 00 10 00 and 4 value bytes
    });
    ::close(fd);
    if (state.counters.count("median_us")) s_line_median_us = state.counters["median_us"];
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

// A handle opened with `wake_ms` (-1: the default pause).
void device_get_trigger_mode(benchmark::State& state, int32_t wake_ms) {
    zq::vs::pty_link line;
    const zqd_serial_params params{115200, 8, 1, 'N', 0, wake_ms};
    zqd_device* device =
        zqd_open_serial(line.slave_path().c_str(), &params, nullptr, nullptr, nullptr);
    if (device == nullptr) {
        state.SkipWithError("cannot open a handle on the pseudo-terminal");
        return;
    }
    line.scanner().set_numeric(0x1000, k_mode);
    run(state, [&] { return zqd_get_trigger_mode(device); });
    zqd_close(device);
    compare(state);
}

void BM_device_get_trigger_mode(benchmark::State& state) {
    device_get_trigger_mode(state, -1);
}

void BM_device_no_wake_get_trigger_mode(benchmark::State& state) {
    device_get_trigger_mode(state, 0);
}

// The GET written to the port and its answer read, by hand: what the line itself takes.
void BM_line_get_trigger_mode(benchmark::State& state) {
    zq::vs::pty_link line;
    const int fd = ::open(line.slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    if (fd < 0 || tcgetattr(fd, &t) != 0) {
        state.SkipWithError("cannot open the pseudo-terminal");
        if (fd >= 0) ::close(fd);
        return;
    }
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    line.scanner().set_numeric(0x1000, k_mode);
    run(state, [&]() -> int32_t {
        const auto size = static_cast<ssize_t>(k_get_frame.size());
        if (::write(fd, k_get_frame.data(), k_get_frame.size()) != size) return -1;
        const int n = read_frame([&](uint8_t* out, size_t room) -> int {
            return readable(fd) ? static_cast<int>(::read(fd, out, room)) : -1;
        });
        return n == 16 ? static_cast<int32_t>(k_mode) : -1;  // SET 00 10 00 and 4 value bytes
    });
    ::close(fd);
    if (state.counters.count("median_us")) s_line_median_us = state.counters["median_us"];
}

#endif

BENCHMARK(BM_line_get_trigger_mode)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(k_iterations);
BENCHMARK(BM_library_get_trigger_mode)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(k_iterations);
BENCHMARK(BM_device_get_trigger_mode)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(k_iterations);
#ifndef ZQ_ROUND_TRIP_HIDPOS
BENCHMARK(BM_device_no_wake_get_trigger_mode)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(k_iterations);
#endif

}  // namespace

BENCHMARK_MAIN();
