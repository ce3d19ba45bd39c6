// SPDX-License-Identifier: MIT
// Memory held across lifecycle cycles of libzq_hidpos on the virtual hidraw layer: init and
// deinit with the scanner attached, and unplug and replug while initialised. The counter
// "heap_bytes_per_1000" is the growth of the heap in use (malloc's own count, so the
// allocator's caching does not blur it) per thousand cycles, after a warm-up; anything the
// library keeps per cycle shows there. The virtual layer's own records are counted too, so
// What the virtual layer and the virtual scanner log of every cycle (the paths opened,
// the bytes and reports received) is forgotten after each cycle, so what remains is the
// library's.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdint>

#include "callback_log.h"
#include "hid_session.h"

namespace {

using zq::test::callback_log;
using zq::test::hid_session;

constexpr int k_node = 0;

size_t heap_in_use() {
    return mallinfo2().uordblks;
}

// Until the hot-plug thread has handled every message sent so far.
bool hotplug_settled() {
    zq::vh::emit_uevent(zq::vh::kernel_uevent("change", "/devices/virtual/misc/zq_sync", "misc"));
    return zq::vh::wait_delivered(std::chrono::seconds(10));
}

// Forgets what the test side logged of the last cycle: the callbacks, the scanner's
// frames and reports, the paths opened.
void forget_logs(zq::vs::hid_report_link& link) {
    callback_log::instance().clear();
    link.scanner().clear_log();
    link.clear_reports();
    zq::vh::clear_dev_open_log();
}

// A session with the scanner on /dev/hidraw0, plugged before init.
struct cycle_rig {
    hid_session session;
    zq::vs::hid_report_link* link = session.plug(k_node, false);

    bool ready() const { return session.ready() && link != nullptr; }

    // init and deinit: init adopts the scanner and reports 1.
    bool init_deinit() {
        if (zq_scanner_init() != 0) return false;
        const bool up = callback_log::instance().wait_states(1);
        return zq_scanner_deinit() == 0 && up;
    }
    // Unplug and replug while initialised: both reported, every message handled.
    bool replug() {
        auto& log = callback_log::instance();
        if (!zq::vh::unplug(k_node) || !log.wait_states(1) || !hotplug_settled()) return false;
        session.release_links();
        link = session.plug(k_node);
        return link != nullptr && log.wait_states(2) && hotplug_settled();
    }
};

template <class Cycle>
void measure(benchmark::State& state, cycle_rig& rig, Cycle cycle) {
    constexpr int k_warm_up = 50;
    for (int i = 0; i < k_warm_up; ++i) {
        if (!cycle()) {
            state.SkipWithError("a cycle failed");
            return;
        }
        forget_logs(*rig.link);
    }
    malloc_trim(0);
    const size_t before = heap_in_use();
    int64_t cycles = 0;
    for (auto _ : state) {
        if (!cycle()) {
            state.SkipWithError("a cycle failed");
            return;
        }
        forget_logs(*rig.link);
        ++cycles;
    }
    const double grown = static_cast<double>(heap_in_use()) - static_cast<double>(before);
    state.counters["heap_bytes_per_1000"] = cycles > 0 ? grown * 1000.0 / cycles : 0.0;
}

void BM_hidpos_init_deinit(benchmark::State& state) {
    cycle_rig rig;
    if (!rig.ready()) {
        state.SkipWithError("cannot plug the virtual scanner");
        return;
    }
    measure(state, rig, [&] { return rig.init_deinit(); });
}
BENCHMARK(BM_hidpos_init_deinit)->Iterations(10000)->Unit(benchmark::kMicrosecond);

void BM_hidpos_unplug_replug(benchmark::State& state) {
    cycle_rig rig;
    if (!rig.ready() || zq_scanner_init() != 0 || !callback_log::instance().wait_states(1)) {
        state.SkipWithError("cannot start on the virtual scanner");
        return;
    }
    forget_logs(*rig.link);
    measure(state, rig, [&] { return rig.replug(); });
}
BENCHMARK(BM_hidpos_unplug_replug)->Iterations(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
