// SPDX-License-Identifier: MIT
// The latency of one barcode: from the write() of its SC_CMD_DECODE_DATA frame into a
// pseudo-terminal's master until its reader on the slave side has it, for several readers
// in the same run.
// - BM_plain_reader: one thread doing poll() + read() on the slave, parsing nothing, that
//   signals once all of the frame's bytes have arrived. The floor the line itself sets.
// - BM_plain_reader_own_thread: the same reader on the benchmark's own thread, which writes
//   the frame and then polls and reads the slave itself: what an application's own main
//   loop pays, the floor of BM_device_driven_context (ratio_to_plain_own_thread).
// - BM_epoll_reader_own_thread: the same with the slave in an epoll descriptor that the
//   thread polls, and epoll_wait(0) before each read: the floor of any main loop that is
//   given one descriptor for many sources (libinput's, sd-event's, a driven context's), so
//   the driven context's ratio_to_epoll_reader is what the library itself adds.
// - BM_uart_library: libzq_uart with the port opened on the slave, signalling from its
//   decode callback (reader thread, FIFO, receive thread, callback thread).
// - BM_device_handle: a libzq_device handle on the library's default context.
// - BM_device_driven_context: a handle on a ZQD_CONTEXT_DRIVEN context; the benchmark
//   thread itself polls the context's descriptor and dispatches, and the decode callback
//   runs inside that dispatch (no thread of the library between the line and it).
// - BM_device_threaded_context: a handle on a ZQD_CONTEXT_THREADED context of its own
//   (the loop thread reads the line, a callback thread runs the decode callback).
// - BM_daemon_subscriber: the scanner service zqscand (a process with a driven context)
//   holds the port, and a client subscribed on its socket signals once the barcode's event
//   line has come whole (the benchmark thread polls and reads the socket): what a program
//   that shares the scanner through the service pays, against a handle in the program's
//   own process: BM_device_handle (ratio_to_handle) and BM_device_driven_context
//   (ratio_to_driven_handle).
// - BM_daemon_floor: what any service in a process of its own pays at least, the floor of
//   BM_daemon_subscriber: a child process that does nothing but poll() and read() the slave,
//   send() a line of the event's size to the same client for each frame, and write the ACK.
//   Its ratio_to_handle is the least the service's can be on this machine: the second
//   process woken for each barcode, which the in-process handle never pays.
// The threaded readers signal the benchmark thread through the same hand-off and stamp the
// time they signalled; the driven one stamps the same way from the callback it runs. An
// iteration's time runs from just before write() to that stamp. The libraries write an ACK
// back after each barcode: a drain thread reads the master and counts the frames, and each
// iteration waits for its ACK outside the timed part, so no ACK is under way while the next
// frame is timed. Each case reports the minimum, median and 99th percentile in
// microseconds; the library cases also the ratio of their median to the plain reader's
// median from the same run (ratio_to_plain), and the driven one how often per barcode the
// context's descriptor was found readable (dispatch_rounds).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#if defined(ZQSCAND_BIN)
#include "daemon_process.h"
#endif
#include "fd_util.h"
#include "serial_session.h"
#include "virtual_scanner.h"
#include "zq_device.h"
#include "zq_uart.h"

namespace {

using clock_type = std::chrono::steady_clock;
using zq::vs::detail::stop_event;
using zq::vs::detail::unique_fd;

constexpr int k_iterations = 5000;
constexpr int k_warm_up = 50;  // untimed round trips before the first timed one
constexpr auto k_deadline = std::chrono::seconds(5);

// The barcode every iteration writes: code type 3 and a short text.
zq::vs::bytes barcode_frame() {
    const std::string_view text =
        "\x03"  // the code type
        "0123456789AB";
    const zq::vs::bytes payload(text.begin(), text.end());
    return zq::vs::virtual_scanner::build_frame(zq::vs::wire::SC_CMD_DECODE_DATA, payload);
}

// The hand-off from a reader to the benchmark thread: how many barcodes the reader has had
// whole, and when it had the last one.
class arrival_signal {
  public:
    void reset() {
        std::lock_guard lock(mutex_);
        count_ = 0;
    }
    void signal() {
        const auto now = clock_type::now();
        {
            std::lock_guard lock(mutex_);
            ++count_;
            last_ = now;
        }
        cv_.notify_one();
    }
    // The time of the `count`th arrival once it has come; nothing at the deadline.
    std::optional<clock_type::time_point> wait(uint64_t count) {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, k_deadline, [&] { return count_ >= count; })) return {};
        return last_;
    }
    // The same without waiting: nothing while the `count`th arrival has not come.
    std::optional<clock_type::time_point> arrived(uint64_t count) {
        std::lock_guard lock(mutex_);
        if (count_ < count) return {};
        return last_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    uint64_t count_ = 0;
    clock_type::time_point last_{};
};

// A pseudo-terminal pair with the master non-blocking and the line in raw mode.
struct pty_pair {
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

// Writes all of `frame`, waiting for room when the line is full; false on an error or
// when no room comes before the deadline.
bool write_all(int fd, const zq::vs::bytes& frame) {
    const uint8_t* p = frame.data();
    size_t left = frame.size();
    while (left > 0) {
        const ssize_t k = ::write(fd, p, left);
        if (k > 0) {
            p += k;
            left -= static_cast<size_t>(k);
        } else if (k < 0 && errno == EAGAIN) {
            pollfd out{fd, POLLOUT, 0};
            if (::poll(&out, 1, 1000) <= 0) return false;
        } else if (!(k < 0 && errno == EINTR)) {
            return false;
        }
    }
    return true;
}

// A thread reading `fd` until stopped or the line ends, handing every run of bytes to
// `on_bytes`.
template <typename on_bytes_fn>
class reader_thread {
  public:
    reader_thread(int fd, on_bytes_fn on_bytes)
        : thread_([this, fd, on_bytes]() mutable { loop(fd, on_bytes); }) {}
    ~reader_thread() {
        stop_.raise();
        thread_.join();
    }
    reader_thread(const reader_thread&) = delete;
    reader_thread& operator=(const reader_thread&) = delete;

  private:
    void loop(int fd, on_bytes_fn& on_bytes) {
        uint8_t buf[4096];
        for (;;) {
            pollfd p[2] = {{fd, POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (p[1].revents) return;
            if (!(p[0].revents & POLLIN)) return;  // hung up, or the descriptor is bad
            const ssize_t k = ::read(fd, buf, sizeof buf);
            if (k > 0) {
                on_bytes(buf, static_cast<size_t>(k));
            } else if (k == 0 || (errno != EINTR && errno != EAGAIN)) {
                return;
            }
        }
    }

    stop_event stop_;  // before the thread, which uses it
    std::thread thread_;
};

// The per-iteration latencies of one run, in microseconds, as the run's counters.
void report(benchmark::State& state, std::vector<double>& us) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    const size_t n = us.size();
    const double median = n % 2 ? us[n / 2] : (us[n / 2 - 1] + us[n / 2]) / 2;
    state.counters["min_us"] = us.front();
    state.counters["median_us"] = median;
    state.counters["p99_us"] = us[std::min(n - 1, (n * 99 + 99) / 100 - 1)];
}

// The plain readers' medians from the last run, for the libraries' ratios.
double s_plain_median_us = 0;
double s_plain_own_thread_median_us = 0;
double s_epoll_reader_median_us = 0;  // BM_epoll_reader_own_thread's
double s_driven_median_us = 0;        // BM_device_driven_context's
double s_handle_median_us = 0;        // BM_device_handle's

// How the benchmark thread waits for the nth arrival: its stamp, or nothing at the deadline.
using arrival_wait = std::function<std::optional<clock_type::time_point>(uint64_t n)>;

// Waits on the hand-off of a reader that runs on a thread of its own.
arrival_wait wait_on(arrival_signal& arrivals) {
    return [&arrivals](uint64_t n) { return arrivals.wait(n); };
}

// Writes `frame` for every warm-up round and iteration, times it to the reader's arrival
// stamp and, outside the timed part, runs `after(n)` for the nth frame (false stops the run).
template <typename after_fn>
std::vector<double> run(benchmark::State& state, int master, const arrival_wait& arrival,
                        after_fn after) {
    const auto frame = barcode_frame();
    std::vector<double> us;
    us.reserve(k_iterations);
    uint64_t sent = 0;
    const auto one = [&]() -> std::optional<double> {
        const uint64_t n = ++sent;
        const auto start = clock_type::now();
        if (!write_all(master, frame)) {
            state.SkipWithError("cannot write the frame");
            return {};
        }
        const auto arrived = arrival(n);
        if (!arrived) {
            state.SkipWithError("the frame did not reach the reader");
            return {};
        }
        if (!after(n)) return {};
        return std::chrono::duration<double, std::micro>(*arrived - start).count();
    };
    for (int i = 0; i < k_warm_up; ++i)
        if (!one()) return us;
    for (auto _ : state) {
        const auto t = one();
        if (!t) break;
        state.SetIterationTime(*t / 1e6);
        us.push_back(*t);
    }
    return us;
}

// The slave as the library would set it up: non-blocking, raw. Invalid when it cannot be.
unique_fd open_raw_slave(const std::string& path) {
    unique_fd slave(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    termios t{};
    if (!slave || ::tcgetattr(slave.get(), &t) != 0) return unique_fd{};
    ::cfmakeraw(&t);
    if (::tcsetattr(slave.get(), TCSANOW, &t) != 0) return unique_fd{};
    return slave;
}

void BM_plain_reader(benchmark::State& state) {
    pty_pair pty;
    if (!pty.open()) {
        state.SkipWithError("cannot open the pseudo-terminal");
        return;
    }
    unique_fd slave = open_raw_slave(pty.slave_path);
    if (!slave) {
        state.SkipWithError("cannot open the slave");
        return;
    }
    const size_t frame_size = barcode_frame().size();
    arrival_signal arrivals;
    size_t received = 0;  // the reader thread's own
    std::vector<double> us;
    {
        reader_thread reader(slave.get(), [&](const uint8_t*, size_t k) {
            // One signal for each frame whose last byte has come.
            const size_t whole_before = received / frame_size;
            received += k;
            for (size_t i = whole_before; i < received / frame_size; ++i) arrivals.signal();
        });
        us = run(state, pty.master.get(), wait_on(arrivals), [](uint64_t) { return true; });
    }
    report(state, us);
    if (state.counters.count("median_us")) s_plain_median_us = state.counters["median_us"];
}
BENCHMARK(BM_plain_reader)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(k_iterations);

// The benchmark's own thread polls and reads the slave: directly, or (`through_epoll`) with
// the slave in an epoll descriptor that it polls, and epoll_wait(0) to learn what is ready
// before it reads, as every loop with one descriptor for its sources does.
void own_thread_reader(benchmark::State& state, bool through_epoll) {
    pty_pair pty;
    if (!pty.open()) {
        state.SkipWithError("cannot open the pseudo-terminal");
        return;
    }
    unique_fd slave = open_raw_slave(pty.slave_path);
    if (!slave) {
        state.SkipWithError("cannot open the slave");
        return;
    }
    unique_fd epoll(::epoll_create1(EPOLL_CLOEXEC));
    epoll_event watch{};
    watch.events = EPOLLIN;
    if (!epoll || ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, slave.get(), &watch) != 0) {
        state.SkipWithError("cannot watch the slave with epoll");
        return;
    }
    const size_t frame_size = barcode_frame().size();
    size_t received = 0;
    // This thread polls and reads until the nth frame is whole, and stamps it then.
    const arrival_wait own = [&](uint64_t n) -> std::optional<clock_type::time_point> {
        const auto deadline = clock_type::now() + k_deadline;
        uint8_t buf[256];
        while (received / frame_size < n) {
            if (clock_type::now() > deadline) return {};
            pollfd p{through_epoll ? epoll.get() : slave.get(), POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0) continue;
            if (through_epoll) {
                epoll_event ready[4];
                if (::epoll_wait(epoll.get(), ready, 4, 0) <= 0) continue;
            }
            const ssize_t k = ::read(slave.get(), buf, sizeof buf);
            if (k > 0) received += static_cast<size_t>(k);
        }
        return clock_type::now();
    };
    std::vector<double> us = run(state, pty.master.get(), own, [](uint64_t) { return true; });
    report(state, us);
    if (!state.counters.count("median_us")) return;
    if (through_epoll) {
        s_epoll_reader_median_us = state.counters["median_us"];
        if (s_plain_own_thread_median_us > 0) {
            state.counters["ratio_to_plain_own_thread"] =
                state.counters["median_us"] / s_plain_own_thread_median_us;
        }
    } else {
        s_plain_own_thread_median_us = state.counters["median_us"];
    }
}

void BM_plain_reader_own_thread(benchmark::State& state) {
    own_thread_reader(state, false);
}
BENCHMARK(BM_plain_reader_own_thread)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(k_iterations);

void BM_epoll_reader_own_thread(benchmark::State& state) {
    own_thread_reader(state, true);
}
BENCHMARK(BM_epoll_reader_own_thread)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(k_iterations);

// The library's decode callback signals here; never destroyed, as a callback may in
// principle still be finishing at exit.
arrival_signal& library_arrivals() {
    static arrival_signal& a = *new arrival_signal;
    return a;
}

int32_t on_decode(uint8_t, uint8_t*, int32_t) {
    library_arrivals().signal();
    return 0;
}

// libzq_uart initialised with the port opened on `path`; closed and shut down at the end.
class uart_library {
  public:
    explicit uart_library(const std::string& path) {
        library_arrivals().reset();
        ready_ = zq_scanner_decode_data_fun_register(on_decode) == 0 && zq_scanner_init() == 0 &&
                 zq_scanner_uart_open(zq::test::uart_param(path)) == 0;
    }
    ~uart_library() {
        zq_scanner_uart_close();
        zq_scanner_deinit();
    }
    uart_library(const uart_library&) = delete;
    uart_library& operator=(const uart_library&) = delete;
    bool ready() const { return ready_; }

  private:
    bool ready_ = false;
};

// Times barcodes into a library listening on `pty` (its decode callback signals
// library_arrivals()), each awaited until the library has ACKed it, and reports the figures
// against the plain reader's. `before_drain_ends` runs while the ACKs are still drained;
// `arrival` is how the benchmark thread waits for a barcode, and `settle` runs once its
// ACK has come (both outside the timed part).
void time_acknowledged_barcodes(
    benchmark::State& state, pty_pair& pty, const std::function<void()>& before_drain_ends = [] {},
    const arrival_wait& arrival = wait_on(library_arrivals()),
    const std::function<void()>& settle = [] {}) {
    // Parses what the library writes back (its ACKs) and answers nothing.
    zq::vs::virtual_scanner acks([](const uint8_t*, size_t) {});
    std::vector<double> us;
    {
        reader_thread drain(pty.master.get(),
                            [&](const uint8_t* data, size_t k) { acks.feed(data, k); });
        us = run(state, pty.master.get(), arrival, [&](uint64_t n) {
            if (!acks.wait_frames(n, k_deadline)) {
                state.SkipWithError("no ACK for the barcode");
                return false;
            }
            settle();
            return true;
        });
        before_drain_ends();
    }
    report(state, us);
    if (state.counters.count("median_us") && s_plain_median_us > 0)
        state.counters["ratio_to_plain"] = state.counters["median_us"] / s_plain_median_us;
    if (state.counters.count("median_us") && s_plain_own_thread_median_us > 0)
        state.counters["ratio_to_plain_own_thread"] =
            state.counters["median_us"] / s_plain_own_thread_median_us;
    if (state.counters.count("median_us") && s_epoll_reader_median_us > 0)
        state.counters["ratio_to_epoll_reader"] =
            state.counters["median_us"] / s_epoll_reader_median_us;
}

void BM_uart_library(benchmark::State& state) {
    pty_pair pty;
    if (!pty.open()) {
        state.SkipWithError("cannot open the pseudo-terminal");
        return;
    }
    uart_library library(pty.slave_path);
    if (!library.ready()) {
        state.SkipWithError("cannot start the library on the pseudo-terminal");
        return;
    }
    time_acknowledged_barcodes(state, pty);
}
BENCHMARK(BM_uart_library)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(k_iterations);

// The same through one handle of libzq_device on the pseudo-terminal.
int32_t on_device_decode(zqd_device*, void*, uint8_t, uint8_t*, int32_t) {
    library_arrivals().signal();
    return 0;
}

void BM_device_handle(benchmark::State& state) {
    pty_pair pty;
    if (!pty.open()) {
        state.SkipWithError("cannot open the pseudo-terminal");
        return;
    }
    library_arrivals().reset();
    zqd_device* device =
        zqd_open_serial(pty.slave_path.c_str(), nullptr, on_device_decode, nullptr, nullptr);
    if (device == nullptr) {
        state.SkipWithError("cannot open a handle on the pseudo-terminal");
        return;
    }
    time_acknowledged_barcodes(state, pty, [&] { zqd_close(device); });
    if (state.counters.count("median_us")) s_handle_median_us = state.counters["median_us"];
}
BENCHMARK(BM_device_handle)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(k_iterations);

// A context of `mode` with one handle on the pseudo-terminal; freed (the handle closed) at
// the end.
class context_handle {
  public:
    context_handle(int32_t mode, const std::string& path) : context_(zqd_context_new(mode)) {
        library_arrivals().reset();
        if (context_ != nullptr) {
            device_ = zqd_context_open_serial(context_, path.c_str(), nullptr, on_device_decode,
                                              nullptr, nullptr);
        }
    }
    ~context_handle() { free(); }
    context_handle(const context_handle&) = delete;
    context_handle& operator=(const context_handle&) = delete;
    bool ready() const { return device_ != nullptr; }
    zqd_context* context() const { return context_; }
    void free() {
        if (context_ != nullptr) zqd_context_free(context_);
        context_ = nullptr;
        device_ = nullptr;
    }

  private:
    zqd_context* context_ = nullptr;
    zqd_device* device_ = nullptr;
};

// The application's side of a driven context, as its main loop would have it: poll() on
// the context's descriptor and a dispatch each time it is readable.
class driven_loop {
  public:
    explicit driven_loop(zqd_context* context)
        : context_(context), fd_(zqd_context_get_fd(context)) {}

    // One poll of up to `timeout_ms` and, when the descriptor is readable, one dispatch.
    // False when either call fails.
    bool round(int timeout_ms) {
        pollfd p{fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, timeout_ms);
        if (r < 0) return errno == EINTR;
        if (r == 0) return true;
        ++rounds_;
        return zqd_context_dispatch(context_, 0) >= 0;
    }
    // Dispatches, this thread, until the nth barcode has come; its stamp, or nothing at the
    // deadline.
    std::optional<clock_type::time_point> until(uint64_t n) {
        const auto deadline = clock_type::now() + k_deadline;
        for (;;) {
            if (const auto t = library_arrivals().arrived(n)) return t;
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - clock_type::now());
            if (left.count() <= 0 || !round(static_cast<int>(left.count()))) return {};
        }
    }
    // Dispatches what is ready now, as the application's loop does before it sleeps again.
    void drain() {
        for (int i = 0; i < 16; ++i) {
            const uint64_t before = rounds_;
            if (!round(0) || rounds_ == before) return;
        }
    }
    uint64_t rounds() const { return rounds_; }

  private:
    zqd_context* const context_;
    const int fd_;
    uint64_t rounds_ = 0;
};

void BM_device_driven_context(benchmark::State& state) {
    pty_pair pty;
    if (!pty.open()) {
        state.SkipWithError("cannot open the pseudo-terminal");
        return;
    }
    context_handle handle(ZQD_CONTEXT_DRIVEN, pty.slave_path);
    if (!handle.ready()) {
        state.SkipWithError("cannot open a handle on a driven context");
        return;
    }
    driven_loop loop(handle.context());
    loop.drain();  // what the open left ready
    const uint64_t rounds_before = loop.rounds();
    time_acknowledged_barcodes(
        state, pty, [&] { handle.free(); }, [&](uint64_t n) { return loop.until(n); },
        [&] { loop.drain(); });
    const uint64_t frames = static_cast<uint64_t>(k_warm_up) + state.iterations();
    if (state.counters.count("median_us")) s_driven_median_us = state.counters["median_us"];
    if (state.counters.count("median_us") && frames > 0) {
        state.counters["dispatch_rounds"] =
            static_cast<double>(loop.rounds() - rounds_before) / static_cast<double>(frames);
    }
}
BENCHMARK(BM_device_driven_context)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(k_iterations);

void BM_device_threaded_context(benchmark::State& state) {
    pty_pair pty;
    if (!pty.open()) {
        state.SkipWithError("cannot open the pseudo-terminal");
        return;
    }
    context_handle handle(ZQD_CONTEXT_THREADED, pty.slave_path);
    if (!handle.ready()) {
        state.SkipWithError("cannot open a handle on a threaded context");
        return;
    }
    time_acknowledged_barcodes(state, pty, [&] { handle.free(); });
}
BENCHMARK(BM_device_threaded_context)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(k_iterations);

#if defined(ZQSCAND_BIN)
// A client of the service, read on the benchmark thread as a program's main loop would:
// poll() on its socket, and each barcode event line, whole, an arrival.
class subscriber {
  public:
    explicit subscriber(int fd) : fd_(fd) {}
    // Waits for the reply to the subscription, so that no barcode comes before it.
    bool subscribed() {
        char buf[4096];
        while (pending_.find("\"id\":1") == std::string::npos) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(k_deadline.count() * 1000)) <= 0) return false;
            const ssize_t k = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (k <= 0) return false;
            pending_.append(buf, static_cast<size_t>(k));
        }
        pending_.erase(0, pending_.find('\n') + 1);
        return true;
    }
    std::optional<clock_type::time_point> until(uint64_t n) {
        const auto deadline = clock_type::now() + k_deadline;
        char buf[4096];
        while (barcodes_ < n) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - clock_type::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
            const ssize_t k = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (k <= 0) return {};
            pending_.append(buf, static_cast<size_t>(k));
            for (size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
                if (std::string_view(pending_).substr(0, nl).find("\"event\":\"barcode\"") !=
                    std::string_view::npos) {
                    ++barcodes_;
                    last_ = clock_type::now();
                }
                pending_.erase(0, nl + 1);
            }
        }
        return last_;
    }

  private:
    int fd_;
    std::string pending_;
    uint64_t barcodes_ = 0;
    clock_type::time_point last_{};
};

void BM_daemon_subscriber(benchmark::State& state) {
    pty_pair pty;
    if (!pty.open()) {
        state.SkipWithError("cannot open the pseudo-terminal");
        return;
    }
    zq::bench::daemon_process daemon({pty.slave_path});
    unique_fd client(daemon.ready() ? daemon.connect() : -1);
    if (!client || !zq::bench::send_line(client.get(), "{\"id\":1,\"cmd\":\"subscribe\"}\n")) {
        state.SkipWithError("cannot start zqscand and subscribe to it");
        return;
    }
    subscriber events(client.get());
    if (!events.subscribed()) {
        state.SkipWithError("the subscription was not answered");
        return;
    }
    time_acknowledged_barcodes(
        state, pty, [] {}, [&](uint64_t n) { return events.until(n); });
    if (state.counters.count("median_us") && s_driven_median_us > 0)
        state.counters["ratio_to_driven_handle"] = state.counters["median_us"] / s_driven_median_us;
    if (state.counters.count("median_us") && s_handle_median_us > 0)
        state.counters["ratio_to_handle"] = state.counters["median_us"] / s_handle_median_us;
}
BENCHMARK(BM_daemon_subscriber)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(k_iterations);

// The child of BM_daemon_floor: forwards each whole frame of `slave` to `client` as `line`
// and answers it with `ack`, until the client goes. Async-signal-safe calls only (it runs
// in a fork of a process with threads).
[[noreturn]] void forward(int slave, int client, size_t frame_size, const std::string& line,
                          const zq::vs::bytes& ack) {
    uint8_t buf[4096];
    size_t received = 0;
    for (;;) {
        pollfd p[2] = {{slave, POLLIN, 0}, {client, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            ::_exit(1);
        }
        if (p[1].revents != 0) ::_exit(0);  // the client went
        if (!(p[0].revents & POLLIN)) ::_exit(1);
        const ssize_t k = ::read(slave, buf, sizeof buf);
        if (k <= 0) continue;
        const size_t whole_before = received / frame_size;
        received += static_cast<size_t>(k);
        for (size_t i = whole_before; i < received / frame_size; ++i) {
            if (::send(client, line.data(), line.size(), MSG_NOSIGNAL) !=
                    static_cast<ssize_t>(line.size()) ||
                ::write(slave, ack.data(), ack.size()) != static_cast<ssize_t>(ack.size()))
                ::_exit(1);
        }
    }
}

void BM_daemon_floor(benchmark::State& state) {
    pty_pair pty;
    if (!pty.open()) {
        state.SkipWithError("cannot open the pseudo-terminal");
        return;
    }
    unique_fd slave = open_raw_slave(pty.slave_path);
    int pair[2];
    if (!slave || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        state.SkipWithError("cannot open the slave and a socket pair");
        return;
    }
    unique_fd ours(pair[0]), theirs(pair[1]);
    // The service's event line for the benchmark's barcode, as long as zqscand's.
    const std::string line =
        "{\"data\":\"0123456789AB\",\"event\":\"barcode\",\"hex\":\"303132333435363738394142\","
        "\"scanner\":\"s0\",\"seq\":1,\"type\":3}\n";
    const zq::vs::bytes ack = zq::vs::virtual_scanner::build_frame(zq::vs::wire::SC_CMD_ACK, {});
    const size_t frame_size = barcode_frame().size();
    const pid_t child = ::fork();
    if (child < 0) {
        state.SkipWithError("cannot fork");
        return;
    }
    if (child == 0) forward(slave.get(), theirs.get(), frame_size, line, ack);
    slave.reset();
    theirs.reset();
    subscriber events(ours.get());
    time_acknowledged_barcodes(
        state, pty, [&] { ours.reset(); }, [&](uint64_t n) { return events.until(n); });
    ours.reset();
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
    if (state.counters.count("median_us") && s_handle_median_us > 0)
        state.counters["ratio_to_handle"] = state.counters["median_us"] / s_handle_median_us;
}
BENCHMARK(BM_daemon_floor)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime()
    ->Iterations(k_iterations);
#endif

}  // namespace

BENCHMARK_MAIN();
