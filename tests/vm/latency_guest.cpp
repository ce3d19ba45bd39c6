// SPDX-License-Identifier: MIT
// Runs inside the test VM: how long one barcode takes on the real kernel's HID-POS path,
// from the scanner's write of its report on /dev/hidg0 until the reader has the whole frame,
// for three readers of the host's hidraw node in the same boot:
//  (a) a plain reader: poll() + read() on the node on the measuring thread, which parses
//      nothing beyond the frame's length in its head, to notice when all of it has come;
//  (b) a libzq_device handle on a ZQD_CONTEXT_DRIVEN context: the measuring thread polls
//      the context's descriptor and dispatches, and the decode callback runs inside that
//      dispatch (as the driven loop of bench/barcode_latency_bench.cpp);
//  (c) a handle on a ZQD_CONTEXT_THREADED context: the decode callback runs on a thread of
//      the library and signals the measuring thread, which waits on a condition variable.
// The stamp is taken where the reader has the frame: after the read that completed it (a),
// on entering the decode callback (b, c; for c the bench's hand-off stamps there too). The
// time the measuring thread woke in (c) is printed beside it.
//
// A fair comparison:
// - The virtual scanner writes the barcode's report(s) on /dev/hidg0 from the measuring
//   thread (hid_report_link writes a frame's reports back to back on the caller's thread)
//   and never waits for an ACK: it records the ACK and answers nothing. The measuring thread
//   does the waiting: the next barcode goes out only once the scanner has recorded the ACK
//   of the last one, so no ACK is still under way on the USB link while a barcode is timed.
// - libzq_device writes that ACK (one output report) on the node once the decode callback
//   has returned, in both modes; the plain reader writes the same report after its stamp.
//   So each reader pays for the ACK, and none inside its timed part.
// - One reader has the node open at a time: the kernel copies each input report to every
//   open file of a hidraw node, and a second reader would ACK too. The scanner stays
//   plugged all along; each block opens its reader, sends warm-up barcodes that are not
//   counted, then the counted ones, and closes it again.
// - The readers take turns in rounds (a b c, b c a, c a b, ...), so a drift in the emulated
//   machine's speed falls on all three alike.
//
// Cases check only that every barcode arrived once, in order, with its type and text, and
// that each was ACKed once; the times are INFO lines, never a verdict.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "guest_cases.h"
#include "guest_scanners.h"
#include "guest_util.h"
#include "hid_report_link.h"
#include "virtual_scanner.h"
#include "zq_device.h"

namespace {

using namespace std::chrono_literals;
using zq::vm::clock;
using zq::vm::info;

constexpr uint16_t k_vid = 0x9901;
constexpr uint16_t k_pid = 0x0305;
constexpr uint8_t k_code_type = 3;
constexpr int k_rounds = 6;
constexpr int k_warm_up = 10;    // per block, not counted
constexpr int k_counted = 50;    // per block: k_rounds * k_counted per reader
constexpr auto k_deadline = 3s;  // for one barcode or one ACK

// ---- figures ---------------------------------------------------------------------------------

double us_between(clock::time_point from, clock::time_point to) {
    return std::chrono::duration<double, std::micro>(to - from).count();
}

struct summary {
    size_t n = 0;
    double min = 0;
    double median = 0;
    double p99 = 0;
};

// Microsecond samples of one reader over all its blocks.
class samples {
  public:
    void add(double us) { us_.push_back(us); }
    size_t size() const { return us_.size(); }
    summary summarise() const {
        summary s;
        std::vector<double> us = us_;
        if (us.empty()) return s;
        std::sort(us.begin(), us.end());
        const size_t n = us.size();
        s.n = n;
        s.min = us.front();
        s.median = n % 2 != 0 ? us[n / 2] : (us[n / 2 - 1] + us[n / 2]) / 2;
        s.p99 = us[std::min(n - 1, (n * 99 + 99) / 100 - 1)];
        return s;
    }

  private:
    std::vector<double> us_;
};

// ---- what a reader got -----------------------------------------------------------------------

struct arrival {
    clock::time_point at;     // when the reader had the whole frame
    clock::time_point woken;  // (c) when the measuring thread had it; else `at`
    uint8_t type = 0;
    std::string data;
};

// The decode callbacks of a library handle, in order, stamped on entry.
class decode_log {
  public:
    void clear() {
        std::lock_guard lock(mutex_);
        got_.clear();
        got_.reserve(k_warm_up + k_counted + 8);
    }
    void push(uint8_t type, const uint8_t* data, int32_t length) {
        const auto at = clock::now();
        {
            std::lock_guard lock(mutex_);
            got_.push_back({at, at, type,
                            std::string(reinterpret_cast<const char*>(data),
                                        static_cast<size_t>(std::max(length, 0)))});
        }
        cv_.notify_one();
    }
    size_t size() const {
        std::lock_guard lock(mutex_);
        return got_.size();
    }
    // The nth callback (from 1) when it has come.
    bool take(size_t n, arrival& out) const {
        std::lock_guard lock(mutex_);
        if (got_.size() < n) return false;
        out = got_[n - 1];
        return true;
    }
    // The same, waiting up to the deadline for it.
    bool wait(size_t n, arrival& out) const {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, k_deadline, [&] { return got_.size() >= n; })) return false;
        out = got_[n - 1];
        return true;
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<arrival> got_;
};

int32_t on_decode(zqd_device*, void* user, uint8_t type, uint8_t* data, int32_t length) {
    static_cast<decode_log*>(user)->push(type, data, length);
    return 0;
}

// ---- the scanner side ------------------------------------------------------------------------

zq::vm::hidpos_scanner g_port;
std::string g_node;  // the scanner's hidraw node

// ---- the three readers -----------------------------------------------------------------------

class barcode_reader {
  public:
    barcode_reader(const char* name, const char* what) : name_(name), what_(what) {}
    virtual ~barcode_reader() = default;
    barcode_reader(const barcode_reader&) = delete;
    barcode_reader& operator=(const barcode_reader&) = delete;

    // Opens the node and leaves it ready for barcodes. Empty string on success.
    virtual std::string open() = 0;
    // Waits for the block's nth barcode (from 1) on the measuring thread. Empty on success.
    virtual std::string await(size_t n, arrival& out) = 0;
    // After the nth barcode's ACK reached the scanner: what the application's loop does
    // before it sleeps again.
    virtual void acknowledged() {}
    // After the block: reads on for `quiet` and tells anything more that came (a barcode
    // twice, a report nobody sent). Empty when nothing did.
    virtual std::string nothing_more(size_t expected, std::chrono::milliseconds quiet) = 0;
    virtual void close() = 0;

    const char* name() const { return name_; }  // of its cases
    const char* what() const { return what_; }  // in the figures
    samples to_reader;
    samples to_woken;  // (c) only

  private:
    const char* name_;
    const char* what_;
};

// (a) poll() + read() on the hidraw node; an ACK report written back after each frame.
class plain_reader final : public barcode_reader {
  public:
    plain_reader() : barcode_reader("plain_reader", "plain hidraw reader (a)") {}

    std::string open() override {
        fd_.reset(::open(g_node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        if (!fd_.valid()) return "open " + g_node + ": " + zq::vm::errno_text(errno);
        return {};
    }

    std::string await(size_t, arrival& out) override {
        frame_.clear();
        const auto deadline = clock::now() + k_deadline;
        uint8_t report[zq::vs::hid_report_link::report_size];
        while (!whole()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
            if (left.count() <= 0)
                return "no whole frame within 3 s (" + std::to_string(frame_.size()) + " bytes)";
            pollfd p{fd_.get(), POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno != EINTR) return "poll: " + zq::vm::errno_text(errno);
            if (ready <= 0) continue;
            const ssize_t k = ::read(fd_.get(), report, sizeof report);
            if (k < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return "read: " + zq::vm::errno_text(errno);
            }
            if (k < 2 || report[0] != zq::vs::hid_report_link::report_id)
                return "a report that is not the scanner's: " +
                       zq::vm::hex(report, static_cast<size_t>(std::max<ssize_t>(k, 0)));
            const size_t length =
                std::min<size_t>({report[1], zq::vs::hid_report_link::max_input_payload,
                                  static_cast<size_t>(k) - 2});
            frame_.insert(frame_.end(), report + 2, report + 2 + length);
        }
        out.at = clock::now();
        out.woken = out.at;
        // Outside the timed part: the frame is checked and acknowledged.
        if (frame_.size() != frame_length() + 1)
            return "a frame of " + std::to_string(frame_length() + 1) + " bytes came with " +
                   std::to_string(frame_.size() - frame_length() - 1) + " more";
        const zq::vs::bytes payload(frame_.begin() + zq::vs::wire::frame_head_size,
                                    frame_.end() - 1);
        if (frame_ != zq::vs::virtual_scanner::build_frame(frame_[3], payload, frame_[2]))
            return "a frame with a wrong head or check byte: " +
                   zq::vm::hex(frame_.data(), frame_.size());
        if (frame_[3] != zq::vs::wire::SC_CMD_DECODE_DATA || payload.empty())
            return "a frame of type " + std::to_string(frame_[3]) + ", not a barcode";
        out.type = payload[0];
        out.data.assign(payload.begin() + 1, payload.end());
        return acknowledge();
    }

    std::string nothing_more(size_t, std::chrono::milliseconds quiet) override {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(quiet.count())) > 0)
            return "a report came after the last barcode";
        return {};
    }

    void close() override { fd_.reset(); }

  private:
    // The length field of the head: the frame is that many bytes and its check byte.
    size_t frame_length() const {
        return size_t{frame_[4]} << 24 | size_t{frame_[5]} << 16 | size_t{frame_[6]} << 8 |
               size_t{frame_[7]};
    }
    bool whole() const {
        return frame_.size() >= zq::vs::wire::frame_head_size && frame_.size() > frame_length();
    }
    // The ACK libzq_device sends for a barcode: one output report, report ID, payload length,
    // the frame, zeros, and 0 in the last byte (no report follows).
    std::string acknowledge() {
        static const zq::vs::bytes ack =
            zq::vs::virtual_scanner::build_frame(zq::vs::wire::SC_CMD_ACK, {});
        uint8_t report[zq::vs::hid_report_link::report_size] = {zq::vs::hid_report_link::report_id,
                                                                static_cast<uint8_t>(ack.size())};
        std::copy(ack.begin(), ack.end(), report + 2);
        ssize_t k = 0;
        do {
            k = ::write(fd_.get(), report, sizeof report);
        } while (k < 0 && errno == EINTR);
        if (k != static_cast<ssize_t>(sizeof report))
            return "the ACK report was not written: " +
                   (k < 0 ? zq::vm::errno_text(errno) : std::to_string(k) + " bytes");
        return {};
    }

    zq::vm::unique_fd fd_;
    std::vector<uint8_t> frame_;
};

// A handle of libzq_device on a context of its own, opened on the node.
class library_reader : public barcode_reader {
  public:
    library_reader(const char* name, const char* what, int32_t mode)
        : barcode_reader(name, what), mode_(mode) {}

    std::string open() override {
        log_.clear();
        context_ = zqd_context_new(mode_);
        if (context_ == nullptr) return std::string("zqd_context_new: ") + zqd_strerror(errno);
        fd_ = zqd_context_get_fd(context_);
        g_port.scanner().clear_log();
        device_ = zqd_context_open_hidpos(context_, g_node.c_str(), on_decode, nullptr, &log_);
        if (device_ == nullptr)
            return "zqd_context_open_hidpos " + g_node + ": " + zqd_strerror(errno);
        // The handle sets the scanner up on every connection and takes its ACK; that is
        // over before the first barcode.
        if (!g_port.scanner().wait_frames(1, k_deadline))
            return "the handle sent no set-up to the scanner";
        settle(300ms);
        if (log_.size() != 0) return "a decode callback before the first barcode";
        return {};
    }

    std::string nothing_more(size_t expected, std::chrono::milliseconds quiet) override {
        settle(quiet);
        if (const size_t got = log_.size(); got != expected)
            return std::to_string(got) + " decode callbacks for " + std::to_string(expected) +
                   " barcodes";
        return {};
    }

    void close() override {
        if (context_ != nullptr) zqd_context_free(context_);  // closes the handle
        context_ = nullptr;
        device_ = nullptr;
    }

  protected:
    // Lets the context work for `period` (the driven one: dispatching on this thread).
    virtual void settle(std::chrono::milliseconds period) { std::this_thread::sleep_for(period); }

    decode_log log_;
    zqd_context* context_ = nullptr;
    zqd_device* device_ = nullptr;
    int fd_ = -1;

  private:
    int32_t mode_;
};

// (b) the application's main loop: poll() on the context's descriptor, a dispatch whenever
// it is readable; the callback runs inside the dispatch.
class driven_reader final : public library_reader {
  public:
    driven_reader() : library_reader("driven_context", "driven context (b)", ZQD_CONTEXT_DRIVEN) {}

    std::string await(size_t n, arrival& out) override {
        const auto deadline = clock::now() + k_deadline;
        for (;;) {
            if (log_.take(n, out)) return {};
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
            if (left.count() <= 0) return "no decode callback within 3 s";
            if (!round(static_cast<int>(left.count())))
                return std::string("zqd_context_dispatch: ") + zqd_strerror(errno);
        }
    }

    // Dispatches what is ready now, as a main loop does before it sleeps again.
    void acknowledged() override {
        for (int i = 0; i < 16; ++i) {
            const uint64_t before = rounds_;
            if (!round(0) || rounds_ == before) return;
        }
    }

    uint64_t rounds() const { return rounds_; }

  protected:
    // Dispatches for `period`; these rounds are not counted, as no barcode is under way.
    void settle(std::chrono::milliseconds period) override {
        const uint64_t counted = rounds_;
        const auto until = clock::now() + period;
        for (auto now = clock::now(); now < until; now = clock::now())
            round(static_cast<int>(
                std::chrono::ceil<std::chrono::milliseconds>(until - now).count()));
        rounds_ = counted;
    }

  private:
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

    uint64_t rounds_ = 0;
};

// (c) the callback runs on a thread of the library; the measuring thread waits for it.
class threaded_reader final : public library_reader {
  public:
    threaded_reader()
        : library_reader("threaded_context", "threaded context (c)", ZQD_CONTEXT_THREADED) {}

    std::string await(size_t n, arrival& out) override {
        if (!log_.wait(n, out)) return "no decode callback within 3 s";
        out.woken = clock::now();
        return {};
    }
};

plain_reader g_plain;
driven_reader g_driven;
threaded_reader g_threaded;
barcode_reader* const g_readers[] = {&g_plain, &g_driven, &g_threaded};

// ---- one block ---------------------------------------------------------------------------------

int g_next_barcode = 0;  // numbers the barcodes of the whole run

// Warm-up and counted barcodes through `r`, each awaited, checked and ACKed before the next.
std::string timed_barcodes(barcode_reader& r, summary& block) {
    zq::vs::virtual_scanner& scanner = g_port.scanner();
    samples these;
    constexpr int total = k_warm_up + k_counted;
    for (int i = 0; i < total; ++i) {
        char text[16];
        std::snprintf(text, sizeof text, "LAT-%08d", g_next_barcode++);
        arrival got;
        const auto written = clock::now();
        scanner.send_decode(k_code_type, text);
        if (auto reason = r.await(static_cast<size_t>(i) + 1, got); !reason.empty())
            return std::string(text) + ": " + reason;
        if (got.type != k_code_type || got.data != text)
            return "got type " + std::to_string(got.type) + " \"" + got.data + "\", expected " +
                   std::to_string(k_code_type) + " \"" + text + "\"";
        if (!scanner.wait_frames(static_cast<size_t>(i) + 1, k_deadline))
            return std::string("no ACK for ") + text + " within 3 s";
        r.acknowledged();
        if (i < k_warm_up) continue;
        these.add(us_between(written, got.at));
        r.to_reader.add(us_between(written, got.at));
        r.to_woken.add(us_between(written, got.woken));
    }
    if (auto reason = r.nothing_more(total, 100ms); !reason.empty()) return reason;
    // What reached the scanner: an ACK for each barcode and nothing else.
    const auto frames = scanner.frames();
    for (const auto& f : frames)
        if (f.type != zq::vs::wire::SC_CMD_ACK || !f.payload.empty())
            return "the scanner got a frame of type " + std::to_string(f.type) + " among the ACKs";
    if (frames.size() != total)
        return "the scanner got " + std::to_string(frames.size()) + " ACKs for " +
               std::to_string(total) + " barcodes";
    block = these.summarise();
    return {};
}

std::string run_block(barcode_reader& r) {
    if (!g_port.plugged()) return "the scanner is not plugged";
    std::string reason = r.open();
    if (reason.empty()) {
        g_port.scanner().clear_log();
        summary block;
        reason = timed_barcodes(r, block);
        if (reason.empty())
            info("%s: median %.0f us, p99 %.0f us over %zu", r.what(), block.median, block.p99,
                 block.n);
    }
    r.close();
    return reason;
}

template <size_t reader>
std::string case_block() {
    return run_block(*g_readers[reader]);
}
std::string (*const k_blocks[])() = {case_block<0>, case_block<1>, case_block<2>};

std::string case_plug() {
    if (auto reason = g_port.plug(0); !reason.empty()) return reason;
    if (!g_port.wait_node()) return "no hidraw node after the plug";
    g_node = zq::vm::find_hidraw(k_vid, k_pid);
    if (g_node.empty()) return "the hidraw node went again";
    info("scanner on %s", g_node.c_str());
    return {};
}

void recover() {
    info("recovering: the scanner plugged again if it is not");
    if (!g_port.plugged() && g_port.plug(0).empty() && g_port.wait_node())
        g_node = zq::vm::find_hidraw(k_vid, k_pid);
}

void print_figures() {
    const summary a = g_plain.to_reader.summarise();
    // `ratio` names the reader against the plain one; `target` (0: none) is the ratio of the
    // medians it is held to.
    const auto line = [&](const char* what, const summary& s, const char* ratio, double target) {
        if (s.n == 0) return;
        if (ratio == nullptr || a.n == 0 || a.median <= 0 || a.min <= 0 || a.p99 <= 0) {
            info("barcode on hidg0 -> %s: n=%zu min %.0f us, median %.0f us, p99 %.0f us", what,
                 s.n, s.min, s.median, s.p99);
            return;
        }
        char against[48] = "";
        if (target > 0) std::snprintf(against, sizeof against, " (target <= %.2fx)", target);
        info(
            "barcode on hidg0 -> %s: n=%zu min %.0f us, median %.0f us, p99 %.0f us; %s median "
            "%.2fx%s, min %.2fx, p99 %.2fx",
            what, s.n, s.min, s.median, s.p99, ratio, s.median / a.median, against, s.min / a.min,
            s.p99 / a.p99);
    };
    line(g_plain.what(), a, nullptr, 0);
    line(g_driven.what(), g_driven.to_reader.summarise(), "b/a", 1.15);
    line(g_threaded.what(), g_threaded.to_reader.summarise(), "c/a", 1.5);
    line("threaded context (c), measuring thread woken", g_threaded.to_woken.summarise(), "woken/a",
         0);
    const uint64_t barcodes = static_cast<uint64_t>(k_rounds) * (k_warm_up + k_counted);
    if (g_driven.to_reader.size() != 0)
        info("driven context: %.2f dispatch rounds per barcode",
             static_cast<double>(g_driven.rounds()) / static_cast<double>(barcodes));
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    zq::vm::results results("latency_guest");
    if (!g_port.configured()) {
        results.fail("gadget", "ZQ_GADGET / ZQ_UDC not set (not inside the test VM?)");
        return results.finish();
    }
    zq::vm::begin("start");
    zq::vm::start_watchdog(60s);
    info("libzq_device %s; %d rounds of %d warm-up and %d counted barcodes per reader",
         zqd_library_version(), k_rounds, k_warm_up, k_counted);

    // The scanner first, then the readers' blocks round after round, each round starting
    // one reader further on (a b c, b c a, c a b, ...), so that none always follows the same.
    constexpr size_t readers = std::size(g_readers);
    std::vector<std::string> names;
    names.reserve(readers * k_rounds);
    std::vector<zq::vm::guest_case> cases{{"scanner_plugged", case_plug}};
    for (size_t round = 1; round <= k_rounds; ++round)
        for (size_t turn = 0; turn < readers; ++turn) {
            const size_t r = (round - 1 + turn) % readers;
            names.push_back(std::string(g_readers[r]->name()) + "_round_" + std::to_string(round));
            cases.push_back({names.back().c_str(), k_blocks[r]});
        }
    zq::vm::run_cases(results, cases, recover);
    g_port.unplug();

    print_figures();
    return results.finish();
}
