// What open handles of libzq_device cost while nothing happens: N serial scanners on N
// pseudo-terminals, each its own handle, then a quiet second. Counters: the process's
// threads beyond those before the handles were opened, and the CPU time all threads used
// in the quiet second (idle handles wake nobody, so it stays near zero).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <time.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "pty_link.h"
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

void BM_device_idle(benchmark::State& state) {
    const auto handles = static_cast<size_t>(state.range(0));
    std::vector<std::unique_ptr<zq::vs::pty_link>> lines;
    std::vector<zqd_device*> devices;
    double threads = 0, cpu_ms = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (size_t i = 0; i < handles; ++i) lines.push_back(std::make_unique<zq::vs::pty_link>());
        const int before = thread_count();  // the virtual scanners' own threads included
        for (const auto& line : lines) {
            zqd_device* d =
                zqd_open_serial(line->slave_path().c_str(), nullptr, nullptr, nullptr, nullptr);
            if (d == nullptr) {
                state.SkipWithError("cannot open a handle");
                break;
            }
            devices.push_back(d);
        }
        threads = static_cast<double>(thread_count() - before);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // settle
        state.ResumeTiming();
        const double start = process_cpu_ms();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        cpu_ms = process_cpu_ms() - start;
        state.PauseTiming();
        for (zqd_device* d : devices) zqd_close(d);
        devices.clear();
        lines.clear();
        state.ResumeTiming();
    }
    state.counters["library_threads"] = threads;
    state.counters["idle_cpu_ms_per_s"] = cpu_ms;
}
BENCHMARK(BM_device_idle)->Arg(1)->Arg(4)->Arg(16)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
