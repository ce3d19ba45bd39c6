// SPDX-License-Identifier: MIT
// What one context of libzq_device costs as it serves many scanners, threaded and driven:
// N serial scanners on N pseudo-terminals (N = 16, 64, 256; nothing answers on the other
// side, which a serial open does not need), and, beside 256 of them, 20 HID-POS scanners on
// virtual hidraw nodes (each with a virtual scanner, which answers the connection set-up a
// HID-POS open waits for), every handle on the one context. Each run (one iteration) sets
// its scanners up, takes the process's figures, makes the context, opens the handles, takes
// the figures again, stays idle for 2 s, closes the handles and frees the context.
//
// Counters (per handle: what the second and later handles of a kind added, each on
// average, so that what the first one starts for all of them is not spread over the rest):
//  - context_fds: descriptors the context added before any handle was opened.
//  - serial_fds, serial_heap_kib, serial_rss_kib: descriptors (/proc/self/fd), heap in use
//    (mallinfo2: every arena, mmapped blocks included) and VmRSS added per serial handle;
//    hid_fds, hid_heap_kib, hid_rss_kib the same per HID-POS handle, and hid_first_fds the
//    descriptors the first HID-POS handle added: its node and the uevent socket that all
//    of them share (which the virtual layer makes a socket pair, so it shows as two).
//  - context_threads: the library's loop and callback threads ("zq_loop", "zq_callback")
//    once every handle is open; hid_threads: its HID-POS reader and hot-plug monitor
//    ("zq_listen", "zq_hotplug"); other_threads: any other thread the process gained.
//  - idle_wakeups: over the 2 s idle, the context switches (voluntary and involuntary) of
//    the loop and callback threads (threaded), or how often the context's descriptor was
//    found readable by the application's poll (driven); idle_hid_wakeups: the context
//    switches of the HID-POS threads over the same 2 s.
//  - serial_open_us, serial_close_us (and hid_...): the median time of one
//    zqd_context_open_* and one zqd_close; serial_open_last16_us the median of the last 16
//    opens, made with N - 16 handles open already. Flat in N when nothing an open or a
//    close does grows with the handles.
//  - fds_left, threads_left: what the process still has, beyond its figures before the
//    context, once the context is freed.
// Before each look at the figures, free memory is given back to the system (malloc_trim),
// so each run's handles start on memory that is not resident yet, as in a new process. In
// the process's first run the C library maps each block of 128 KiB or more on its own (its
// threshold for that rises once such a block is freed), so that run's opens and closes
// also pay an mmap and a munmap each.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <termios.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fd_util.h"
#include "hid_report_link.h"
#include "virtual_hidraw.h"
#include "zq_device.h"

namespace {

using clock_type = std::chrono::steady_clock;
using zq::vs::detail::unique_fd;

constexpr auto k_idle = std::chrono::seconds(2);
constexpr auto k_settle = std::chrono::milliseconds(300);
constexpr int k_hid_handles = 20;
constexpr size_t k_last_opens = 16;

// ---- the process's figures ---------------------------------------------------------------

int descriptor_count() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n - 1;  // the directory's own descriptor
}

double heap_kib() {
    const struct mallinfo2 m = mallinfo2();
    return static_cast<double>(m.uordblks + m.hblkhd) / 1024.0;
}

// A field of a /proc status file, in its own unit (kB for VmRSS); 0 when absent.
uint64_t status_field(const std::string& file, const char* name) {
    std::ifstream in(file);
    std::string line;
    const size_t length = std::strlen(name);
    while (std::getline(in, line)) {
        if (line.compare(0, length, name) == 0 && line.size() > length && line[length] == ':')
            return std::strtoull(line.c_str() + length + 1, nullptr, 10);
    }
    return 0;
}

double rss_kib() {
    return static_cast<double>(status_field("/proc/self/status", "VmRSS"));
}

// Whose a thread is, by its name: the context's, the HID-POS lines', or another's.
enum class owner { context, hid, other };

owner owner_of(const std::string& name) {
    if (name == "zq_loop" || name == "zq_callback") return owner::context;
    if (name == "zq_listen" || name == "zq_hotplug") return owner::hid;
    return owner::other;
}

struct thread_figures {
    owner of = owner::other;
    uint64_t switches = 0;  // voluntary and involuntary context switches so far
};

// Every thread of the process by its id.
std::map<long, thread_figures> threads_now() {
    std::map<long, thread_figures> found;
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr) return found;
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string dir = std::string("/proc/self/task/") + e->d_name;
        std::string name;
        std::getline(std::ifstream(dir + "/comm"), name);
        const std::string status = dir + "/status";
        found[std::strtol(e->d_name, nullptr, 10)] = {
            owner_of(name), status_field(status, "voluntary_ctxt_switches") +
                                status_field(status, "nonvoluntary_ctxt_switches")};
    }
    closedir(d);
    return found;
}

size_t count_of(const std::map<long, thread_figures>& threads, owner of) {
    size_t n = 0;
    for (const auto& [tid, t] : threads) n += t.of == of;
    return n;
}

// The context switches `of`'s threads made between two looks: a thread that came meanwhile
// counts whole, one that ended counts once.
uint64_t switches_between(const std::map<long, thread_figures>& before,
                          const std::map<long, thread_figures>& after, owner of) {
    uint64_t n = 0;
    for (const auto& [tid, t] : after) {
        if (t.of != of) continue;
        const auto it = before.find(tid);
        n += it == before.end() ? t.switches : t.switches - it->second.switches;
    }
    for (const auto& [tid, t] : before)
        if (t.of == of && after.count(tid) == 0) ++n;
    return n;
}

struct snapshot {
    int fds = 0;
    double heap = 0;
    double rss = 0;
    size_t threads = 0;

    // Free memory goes back to the system first, so that what a handle allocates shows in
    // VmRSS whatever earlier runs left free; and the virtual layer lets go of its ends of
    // the uevent sockets the library has closed.
    static snapshot take() {
        (void)malloc_trim(0);
        (void)zq::vh::monitor_count();
        return {descriptor_count(), heap_kib(), rss_kib(), threads_now().size()};
    }
};

// ---- the scanners ------------------------------------------------------------------------

// A pseudo-terminal whose master the benchmark holds and never reads: a serial scanner
// that answers nothing.
struct silent_line {
    unique_fd master;
    std::string slave_path;

    bool open() {
        master = unique_fd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
        char name[128] = {};
        termios t{};
        if (!master || ::grantpt(master.get()) < 0 || ::unlockpt(master.get()) < 0 ||
            ::ptsname_r(master.get(), name, sizeof name) != 0 || ::tcgetattr(master.get(), &t) < 0)
            return false;
        ::cfmakeraw(&t);
        if (::tcsetattr(master.get(), TCSANOW, &t) < 0) return false;
        slave_path = name;
        return true;
    }
};

// HID-POS scanners on virtual hidraw nodes 0 .. count - 1, each answered by a virtual
// scanner, with serial numbers SCALE0, SCALE1, ...
class hid_scanners {
  public:
    bool plug(int count) {
        zq::vh::reset();
        for (int i = 0; i < count; ++i) {
            zq::vh::plug_options o;
            o.emit_uevents = false;
            o.uniq = serial(i);
            const int fd = zq::vh::plug(i, 0x9901, 0x0305, zq::vh::bus_usb, o);
            if (fd < 0) return false;
            links_.push_back(std::make_unique<zq::vs::hid_report_link>(fd));
        }
        return true;
    }
    ~hid_scanners() {
        links_.clear();
        zq::vh::reset();
    }
    static std::string serial(int i) { return "SCALE" + std::to_string(i); }

  private:
    std::vector<std::unique_ptr<zq::vs::hid_report_link>> links_;
};

// ---- the application's side of the context -----------------------------------------------

// What the application does with the context's descriptor: a driven context is polled and
// dispatched on this thread, as the application's main loop would; a threaded one needs
// nothing.
class application_loop {
  public:
    explicit application_loop(zqd_context* context)
        : context_(context), fd_(zqd_context_get_fd(context)) {}

    // One poll of up to `timeout_ms` and, when the descriptor is readable, one dispatch.
    // Whether it was readable.
    bool round(int timeout_ms) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return false;
        (void)zqd_context_dispatch(context_, 0);
        return true;
    }
    // Dispatches what is ready now (driven), as the application does after each open.
    void drain() {
        for (int i = 0; i < 64 && round(0); ++i) {
        }
    }
    // Runs the loop for `period`: the times the descriptor was readable.
    uint64_t run_for(clock_type::duration period) {
        uint64_t readable = 0;
        const auto end = clock_type::now() + period;
        for (;;) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(end - clock_type::now()).count();
            if (left <= 0) return readable;
            readable += round(static_cast<int>(left));
        }
    }

  private:
    zqd_context* const context_;
    const int fd_;
};

// The handles of one kind, opened one at a time, with the time each open and close took.
struct opened_handles {
    std::vector<zqd_device*> devices;
    std::vector<double> open_us;
    std::vector<double> close_us;

    double median_open_us() const { return median(open_us, open_us.size()); }
    double median_last_opens_us() const { return median(open_us, k_last_opens); }
    double median_close_us() const { return median(close_us, close_us.size()); }
    void close_all() {
        for (zqd_device* d : devices) {
            const auto start = clock_type::now();
            zqd_close(d);
            close_us.push_back(
                std::chrono::duration<double, std::micro>(clock_type::now() - start).count());
        }
    }

  private:
    // The median of the last `n` values.
    static double median(const std::vector<double>& v, size_t n) {
        n = std::min(n, v.size());
        if (n == 0) return 0;
        std::vector<double> last(v.end() - static_cast<std::ptrdiff_t>(n), v.end());
        std::sort(last.begin(), last.end());
        return n % 2 ? last[n / 2] : (last[n / 2 - 1] + last[n / 2]) / 2;
    }
};

// Opens `count` handles with `open(i)`, driving the context after each as the application
// would, and takes the figures after the first and after the last. False when one failed.
template <typename open_fn>
bool open_handles(int count, application_loop* loop, const open_fn& open, opened_handles& out,
                  snapshot& after_first, snapshot& after_last) {
    for (int i = 0; i < count; ++i) {
        const auto start = clock_type::now();
        zqd_device* d = open(i);
        const auto took = clock_type::now() - start;
        if (d == nullptr) return false;
        out.devices.push_back(d);
        out.open_us.push_back(std::chrono::duration<double, std::micro>(took).count());
        if (loop != nullptr) loop->drain();
        if (i == 0) after_first = snapshot::take();
    }
    after_last = snapshot::take();
    return true;
}

// Per handle, what the second and later of `count` handles added.
void per_handle(benchmark::State& state, const char* kind, int count, const snapshot& first,
                const snapshot& last) {
    const double n = count > 1 ? count - 1 : 1;
    const std::string k(kind);
    state.counters[k + "_fds"] = (last.fds - first.fds) / n;
    state.counters[k + "_heap_kib"] = (last.heap - first.heap) / n;
    state.counters[k + "_rss_kib"] = (last.rss - first.rss) / n;
}

void raise_descriptor_limit() {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &r);
    }
}

// Arguments: the context's mode (ZQD_CONTEXT_*), the serial handles, the HID-POS handles.
void BM_context_scale(benchmark::State& state) {
    const auto mode = static_cast<int32_t>(state.range(0));
    const auto serials = static_cast<int>(state.range(1));
    const auto hids = static_cast<int>(state.range(2));
    raise_descriptor_limit();
    for (auto _ : state) {
        std::vector<silent_line> lines(static_cast<size_t>(serials));
        for (auto& l : lines) {
            if (!l.open()) {
                state.SkipWithError("cannot open a pseudo-terminal");
                return;
            }
        }
        hid_scanners scanners;
        if (!scanners.plug(hids)) {
            state.SkipWithError("cannot plug a virtual hidraw node");
            return;
        }

        const snapshot before = snapshot::take();
        zqd_context* context = zqd_context_new(mode);
        if (context == nullptr) {
            state.SkipWithError("cannot make the context");
            return;
        }
        const snapshot with_context = snapshot::take();
        application_loop app(context);
        application_loop* const driven = mode == ZQD_CONTEXT_DRIVEN ? &app : nullptr;

        opened_handles serial_handles, hid_handles;
        snapshot serial_first, serial_last, hid_first, hid_last;
        const bool opened =
            open_handles(
                serials, driven,
                [&](int i) {
                    return zqd_context_open_serial(context,
                                                   lines[static_cast<size_t>(i)].slave_path.c_str(),
                                                   nullptr, nullptr, nullptr, nullptr);
                },
                serial_handles, serial_first, serial_last) &&
            open_handles(
                hids, driven,
                [&](int i) {
                    return zqd_context_open_hidpos(context, hid_scanners::serial(i).c_str(),
                                                   nullptr, nullptr, nullptr);
                },
                hid_handles, hid_first, hid_last);

        if (opened) {
            // What the opens left settles; then the idle.
            if (driven != nullptr) {
                (void)app.run_for(k_settle);
            } else {
                std::this_thread::sleep_for(k_settle);
            }
            const auto idle_start = threads_now();
            uint64_t readable = 0;
            if (driven != nullptr) {
                readable = app.run_for(k_idle);
            } else {
                std::this_thread::sleep_for(k_idle);
            }
            const auto idle_end = threads_now();

            state.counters["context_fds"] = with_context.fds - before.fds;
            if (serials > 0) per_handle(state, "serial", serials, serial_first, serial_last);
            if (hids > 0) {
                per_handle(state, "hid", hids, hid_first, hid_last);
                const snapshot& before_hid = serials > 0 ? serial_last : with_context;
                state.counters["hid_first_fds"] = hid_first.fds - before_hid.fds;
            }
            const size_t context_threads = count_of(idle_end, owner::context);
            const size_t hid_threads = count_of(idle_end, owner::hid);
            state.counters["context_threads"] = static_cast<double>(context_threads);
            state.counters["hid_threads"] = static_cast<double>(hid_threads);
            state.counters["other_threads"] = static_cast<double>(idle_end.size()) -
                                              static_cast<double>(before.threads) -
                                              static_cast<double>(context_threads + hid_threads);
            state.counters["idle_wakeups"] =
                driven != nullptr
                    ? static_cast<double>(readable)
                    : static_cast<double>(switches_between(idle_start, idle_end, owner::context));
            if (hids > 0) {
                state.counters["idle_hid_wakeups"] =
                    static_cast<double>(switches_between(idle_start, idle_end, owner::hid));
            }
        }

        hid_handles.close_all();
        serial_handles.close_all();
        zqd_context_free(context);
        const snapshot after = snapshot::take();
        if (!opened) {
            state.SkipWithError("cannot open a handle");
            return;
        }
        if (serials > 0) {
            state.counters["serial_open_us"] = serial_handles.median_open_us();
            state.counters["serial_open_last16_us"] = serial_handles.median_last_opens_us();
            state.counters["serial_close_us"] = serial_handles.median_close_us();
        }
        if (hids > 0) {
            state.counters["hid_open_us"] = hid_handles.median_open_us();
            state.counters["hid_close_us"] = hid_handles.median_close_us();
        }
        state.counters["fds_left"] = after.fds - before.fds;
        state.counters["threads_left"] =
            static_cast<double>(after.threads) - static_cast<double>(before.threads);
    }
}

void scale_arguments(benchmark::internal::Benchmark* b) {
    b->ArgNames({"driven", "serial", "hid"});
    for (const int64_t mode : {ZQD_CONTEXT_THREADED, ZQD_CONTEXT_DRIVEN}) {
        for (const int64_t n : {16, 64, 256}) b->Args({mode, n, 0});
        b->Args({mode, 256, k_hid_handles});
    }
}
BENCHMARK(BM_context_scale)->Apply(scale_arguments)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
