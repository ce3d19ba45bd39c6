// SPDX-License-Identifier: MIT
// What open handles of libzq_device cost while nothing happens: N serial scanners on N
// pseudo-terminals (BM_device_idle_serial), or N HID-POS scanners on N virtual hidraw
// nodes (BM_device_idle_hidpos), each its own handle, then a quiet second. Counters: the
// process's threads beyond those before the handles were opened, and the CPU time all
// threads used in the quiet second (idle handles wake nobody, so it stays near zero).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <time.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hid_report_link.h"
#include "pty_link.h"
#include "virtual_hidraw.h"
#include "zq_device.h"

namespace {

int thread_count() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

double process_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The scanners of one run: `make(i)` sets up the ith and returns what opens its handle.
using opener = std::function<zqd_device*()>;

void measure(benchmark::State& state, const std::function<opener(size_t)>& make,
             const std::function<void()>& take_away) {
    const auto handles = static_cast<size_t>(state.range(0));
    std::vector<zqd_device*> devices;
    double threads = 0, cpu_ms = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<opener> openers;
        for (size_t i = 0; i < handles; ++i) openers.push_back(make(i));
        const int before = thread_count();  // the virtual scanners' own threads included
        for (const auto& open : openers) {
            zqd_device* d = open();
            if (d == nullptr) {
                state.SkipWithError("cannot open a handle");
                break;
            }
            devices.push_back(d);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // settle
        threads = static_cast<double>(thread_count() - before);
        state.ResumeTiming();
        const double start = process_cpu_ms();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        cpu_ms = process_cpu_ms() - start;
        state.PauseTiming();
        for (zqd_device* d : devices) zqd_close(d);
        devices.clear();
        take_away();
        state.ResumeTiming();
    }
    state.counters["library_threads"] = threads;
    state.counters["idle_cpu_ms_per_s"] = cpu_ms;
}

void BM_device_idle_serial(benchmark::State& state) {
    std::vector<std::unique_ptr<zq::vs::pty_link>> lines;
    measure(
        state,
        [&](size_t) -> opener {
            lines.push_back(std::make_unique<zq::vs::pty_link>());
            const std::string path = lines.back()->slave_path();
            return [path] {
                return zqd_open_serial(path.c_str(), nullptr, nullptr, nullptr, nullptr);
            };
        },
        [&] { lines.clear(); });
}
BENCHMARK(BM_device_idle_serial)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_device_idle_hidpos(benchmark::State& state) {
    std::vector<std::unique_ptr<zq::vs::hid_report_link>> links;
    zq::vh::reset();
    measure(
        state,
        [&](size_t i) -> opener {
            zq::vh::plug_options o;
            o.emit_uevents = false;
            o.uniq = "IDLE" + std::to_string(i);
            const int fd = zq::vh::plug(static_cast<int>(i), 0x9901, 0x0305, zq::vh::bus_usb, o);
            if (fd < 0) return [] { return static_cast<zqd_device*>(nullptr); };
            links.push_back(std::make_unique<zq::vs::hid_report_link>(fd));
            return [serial = o.uniq] {
                return zqd_open_hidpos(serial.c_str(), nullptr, nullptr, nullptr);
            };
        },
        [&] {
            links.clear();
            zq::vh::reset();
        });
}
BENCHMARK(BM_device_idle_hidpos)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
