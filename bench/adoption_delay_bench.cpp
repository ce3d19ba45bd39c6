// How long a HID-POS scanner takes to be adopted by its waiting libzq_device handle, from
// the plug to the handle's state 1, beside another scanner's trouble on the hot-plug
// thread the handles share: nothing (alone), a scanner that never answers its connection
// set-up (silent), a node announced and removed before it could be opened with two more
// handles waiting (vanished), or one announced before it can be opened (not_there_yet).
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hid_report_link.h"
#include "virtual_hidraw.h"
#include "zq_device.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Each iteration opens three handles, stages the chosen trouble on node 0, then plugs scanner P1
// as node 1 and waits for its handle to report state 1. The state callback stores a time stamp in
// an adoption object and wakes the benchmark thread, which reports the span from plug to stamp as
// manual time.
constexpr uint16_t k_vid = 0x9901;
constexpr uint16_t k_pid = 0x0305;

enum class beside { alone, silent, vanished, not_there_yet };

struct adoption {
    std::mutex mutex;
    std::condition_variable changed;
    bool adopted = false;
    clock_type::time_point at;

    static void state(zqd_device*, void* user, uint8_t value) {
        auto* a = static_cast<adoption*>(user);
        if (value != 1) return;
        std::lock_guard lock(a->mutex);
        a->adopted = true;
        // Stamped in the callback, so the time the benchmark thread takes to wake up is not
        // measured.
        a->at = clock_type::now();
        a->changed.notify_all();
    }
    bool wait() {
        std::unique_lock lock(mutex);
        // The predicate also covers an adoption that came before the wait began; false means ten
        // seconds passed without one.
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return adopted; });
    }
};

void BM_adoption(benchmark::State& state) {
    const auto what = static_cast<beside>(state.range(0));
    constexpr unsigned k_port = 9, k_seq = 3;
    // Built from the same port and sequence numbers as the silent scanner's plug options, so that
    // the hand-made event names that node.
    const std::string devpath =
        zq::vh::hidraw_devpath(0, k_vid, k_pid, zq::vh::bus_usb, k_port, k_seq);
    double total_ms = 0;
    for (auto _ : state) {
        zq::vh::reset();
        // Both others wait for S0 and are opened in every case, which keeps the number of waiting
        // handles equal across the cases.
        adoption prompt, others[2];
        std::vector<zqd_device*> devices;
        std::vector<std::unique_ptr<zq::vs::hid_report_link>> links;
        devices.push_back(zqd_open_hidpos("P1", nullptr, adoption::state, &prompt));
        for (adoption& o : others)
            devices.push_back(zqd_open_hidpos("S0", nullptr, adoption::state, &o));
        switch (what) {
            case beside::alone:
                break;
            case beside::silent: {
                zq::vh::plug_options o;
                // The plug's own event is held back, so the node is announced below only once the
                // scanner has been made silent.
                o.emit_uevents = false;
                o.usb_port = k_port;
                o.hid_seq = k_seq;
                o.uniq = "S0";
                links.push_back(std::make_unique<zq::vs::hid_report_link>(
                    zq::vh::plug(0, k_vid, k_pid, zq::vh::bus_usb, o)));
                links.back()->scanner().set_ack_mode(zq::vs::ack_mode::silent);
                zq::vh::emit_uevent(zq::vh::kernel_uevent("add", devpath, "hidraw"));
                break;
            }
            case beside::vanished:
                // No node is plugged here: the two events alone make it appear and go.
                zq::vh::emit_uevent(zq::vh::kernel_uevent("add", devpath, "hidraw"));
                zq::vh::emit_uevent(zq::vh::kernel_uevent("remove", devpath, "hidraw"));
                break;
            case beside::not_there_yet:
                zq::vh::emit_uevent(zq::vh::kernel_uevent("add", devpath, "hidraw"));
                break;
        }
        zq::vh::plug_options o;
        o.uniq = "P1";
        // Taken before the plug, so making the node and its link counts towards the delay.
        const auto plugged = clock_type::now();
        links.push_back(std::make_unique<zq::vs::hid_report_link>(
            zq::vh::plug(1, k_vid, k_pid, zq::vh::bus_usb, o)));
        if (!prompt.wait()) {
            state.SkipWithError("the scanner was not adopted");
            break;
        }
        const double ms = std::chrono::duration<double, std::milli>(prompt.at - plugged).count();
        // The library wants seconds: 2.5 ms is passed as 0.0025.
        state.SetIterationTime(ms / 1e3);
        total_ms += ms;
        // The handles close while the links and the adoption objects given to their callbacks
        // still exist.
        for (zqd_device* d : devices) zqd_close(d);
        links.clear();
    }
    // The mean per iteration: five runs adding up to 12 ms give 2.4.
    state.counters["adoption_ms"] =
        benchmark::Counter(total_ms / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_adoption)
    ->ArgName("beside")
    ->Arg(static_cast<int>(beside::alone))
    ->Arg(static_cast<int>(beside::silent))
    ->Arg(static_cast<int>(beside::vanished))
    ->Arg(static_cast<int>(beside::not_there_yet))
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
