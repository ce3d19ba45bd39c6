// Runs inside the test VM: libzq_uart, unchanged, against a USB serial scanner that the real
// kernel enumerates over its real USB stack. The scanner side is the virtual scanner on
// /dev/ttyGS0 (the CDC-ACM gadget of the VM's /init); the host side is /dev/ttyACM0 of the
// kernel's cdc-acm driver. This program plugs and unplugs the scanner by writing the
// gadget's UDC file, so the library meets real hang-ups, real uevents and a driver that
// applies the line settings.
//
// One line per case, "PASS name" or "FAIL name: reason"; "INFO" lines carry measurements.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "guest_util.h"
#include "tty_link.h"
#include "virtual_scanner.h"
#include "zq_uart.h"

namespace {

using namespace std::chrono_literals;
using zq::vm::clock;
using zq::vm::info;

constexpr char kHostTty[] = "/dev/ttyACM0";
constexpr char kGadgetTty[] = "/dev/ttyGS0";
constexpr uint16_t kTriggerModeId = 0x1000;
constexpr int kBurstBarcodes = 5000;

double ms_between(clock::time_point from, clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// ---- what the library reports --------------------------------------------------------------

struct state_event {
    uint8_t state;
    clock::time_point at;
};

struct decode_event {
    uint8_t type;
    std::string data;
    clock::time_point at;
};

std::mutex g_mu;
std::condition_variable g_cv;
std::vector<state_event> g_states;
std::vector<decode_event> g_decodes;

void on_comm_state(uint8_t state) {
    {
        std::lock_guard lock(g_mu);
        g_states.push_back({state, clock::now()});
    }
    g_cv.notify_all();
}

int32_t on_decode(uint8_t type, uint8_t* data, int32_t length) {
    {
        std::lock_guard lock(g_mu);
        g_decodes.push_back({type,
                             std::string(reinterpret_cast<const char*>(data),
                                         static_cast<size_t>(std::max(length, 0))),
                             clock::now()});
    }
    g_cv.notify_all();
    return 0;
}

size_t state_count() {
    std::lock_guard lock(g_mu);
    return g_states.size();
}

size_t decode_count() {
    std::lock_guard lock(g_mu);
    return g_decodes.size();
}

std::vector<state_event> states_since(size_t from) {
    std::lock_guard lock(g_mu);
    if (from >= g_states.size()) return {};
    return {g_states.begin() + static_cast<std::ptrdiff_t>(from), g_states.end()};
}

bool wait_states(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(g_mu);
    return g_cv.wait_for(lock, timeout, [&] { return g_states.size() >= count; });
}

bool wait_decodes(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(g_mu);
    return g_cv.wait_for(lock, timeout, [&] { return g_decodes.size() >= count; });
}

std::string sequence_text(const std::vector<state_event>& events) {
    std::string text = "[";
    for (const auto& event : events) {
        if (text.size() > 1) text += ' ';
        text += std::to_string(event.state);
    }
    return text + "]";
}

std::string expect_states(const std::vector<state_event>& events,
                          const std::vector<uint8_t>& expected) {
    bool same = events.size() == expected.size();
    for (size_t i = 0; same && i < events.size(); ++i) same = events[i].state == expected[i];
    if (same) return {};
    std::vector<state_event> wanted;
    for (uint8_t state : expected) wanted.push_back({state, {}});
    return "comm-state reports " + sequence_text(events) + ", expected " + sequence_text(wanted);
}

// ---- the scanner side ------------------------------------------------------------------------

bool node_exists(const char* path) {
    return ::access(path, F_OK) == 0;
}

class serial_scanner {
  public:
    serial_scanner() : gadget_("ZQ_ACM_GADGET"), hid_gadget_("ZQ_GADGET") {}

    bool configured() const { return gadget_.configured(); }

    // The HID-POS scanner shares the UDC: it must be unplugged first.
    std::string make_room() const {
        if (hid_gadget_.configured() && hid_gadget_.bound()) return hid_gadget_.unbind();
        return {};
    }

    // Plug: binds the gadget, waits for the host's node, starts the virtual scanner on the
    // gadget's terminal. Empty string on success.
    std::string plug(uint32_t trigger_mode) {
        if (link_) return "already plugged";
        plugged_at_ = clock::now();
        if (auto reason = gadget_.bind(); !reason.empty()) return reason;
        if (!zq::vm::wait_until([] { return node_exists(kHostTty); }, 10s))
            return std::string(kHostTty) + " did not appear";
        std::string error;
        zq::vm::wait_until(
            [&] {
                try {
                    link_ = std::make_unique<zq::vs::tty_link>(kGadgetTty);
                    return true;
                } catch (const std::exception& e) {
                    error = e.what();
                    return false;
                }
            },
            5s);
        if (!link_) return std::string(kGadgetTty) + ": " + error;
        link_->scanner().set_numeric(kTriggerModeId, trigger_mode);
        return {};
    }

    // Unplug: unbinds the gadget, stops the scanner, waits for the host's node to go.
    std::string unplug() {
        std::string reason;
        unplugged_at_ = clock::now();
        if (gadget_.bound()) reason = gadget_.unbind();
        link_.reset();
        if (!reason.empty()) return reason;
        if (!zq::vm::wait_until([] { return !node_exists(kHostTty); }, 5s))
            return std::string(kHostTty) + " stayed after the unplug";
        return {};
    }

    bool plugged() const { return link_ != nullptr; }
    zq::vs::tty_link& link() { return *link_; }
    zq::vs::virtual_scanner& scanner() { return link_->scanner(); }
    clock::time_point plugged_at() const { return plugged_at_; }
    clock::time_point unplugged_at() const { return unplugged_at_; }

  private:
    zq::vm::gadget gadget_;
    zq::vm::gadget hid_gadget_;
    std::unique_ptr<zq::vs::tty_link> link_;
    clock::time_point plugged_at_;
    clock::time_point unplugged_at_;
};

serial_scanner g_port;

zq_uart_param_t port_record(uint32_t baud, uint32_t data, uint32_t stop, uint32_t parity) {
    zq_uart_param_t p{};
    std::strncpy(p.ucDevPath, kHostTty, sizeof p.ucDevPath - 1);
    p.uiBaud = baud;
    p.uiDataBits = data;
    p.uiStopBits = stop;
    p.uiParity = parity;
    p.uiFlowCtrl = 0;
    return p;
}

std::string check_get(uint32_t expected, bool preset = true) {
    if (preset && g_port.plugged()) g_port.scanner().set_numeric(kTriggerModeId, expected);
    const auto start = clock::now();
    const int32_t value = zq_scanner_get_trigger_mode();
    if (value != static_cast<int32_t>(expected))
        return "zq_scanner_get_trigger_mode returned " + std::to_string(value) + ", expected " +
               std::to_string(expected) + " (" +
               std::to_string(static_cast<int>(zq::vm::ms_since(start))) + " ms)";
    return {};
}

// Descriptors of this process that refer to `path`.
int descriptors_to(const std::string& path) {
    int count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    while (dirent* e = dir ? ::readdir(dir) : nullptr) {
        char target[PATH_MAX] = {};
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        if (::readlink(link.c_str(), target, sizeof target - 1) > 0 && path == target) ++count;
    }
    if (dir) ::closedir(dir);
    return count;
}

// ---- threads of this process -------------------------------------------------------------------

struct thread_times {
    std::string name;
    long ticks = 0;
};

std::map<int, thread_times> read_thread_times() {
    std::map<int, thread_times> times;
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return times;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream stat("/proc/self/task/" + std::string(entry->d_name) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const size_t open = line.find('(');
        const size_t close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        thread_times t;
        t.name = line.substr(open + 1, close - open - 1);
        std::istringstream fields(line.substr(close + 2));
        std::string field;
        long utime = 0;
        long stime = 0;
        for (int n = 3; n <= 15 && fields >> field; ++n) {
            if (n == 14) utime = std::atol(field.c_str());
            if (n == 15) stime = std::atol(field.c_str());
        }
        t.ticks = utime + stime;
        times[std::atoi(entry->d_name)] = t;
    }
    ::closedir(dir);
    return times;
}

bool thread_named(const std::string& name) {
    for (const auto& [tid, t] : read_thread_times())
        if (t.name == name) return true;
    return false;
}

// ---- watchdog
// ------------------------------------------------------------------------------------

std::atomic<const char*> g_case{"start"};
std::atomic<int64_t> g_case_started_ms{0};

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock::now().time_since_epoch())
        .count();
}

void start_watchdog() {
    std::thread([] {
        for (;;) {
            std::this_thread::sleep_for(1s);
            if (now_ms() - g_case_started_ms.load() > 90'000) {
                std::printf("FAIL %s: still running after 90 s (hung)\n", g_case.load());
                std::fflush(stdout);
                ::_exit(3);
            }
        }
    }).detach();
}

void begin(const char* name) {
    g_case.store(name);
    g_case_started_ms.store(now_ms());
}

struct latency {
    std::vector<double> ms;
    void add(double value) { ms.push_back(value); }
    void print(const char* what) {
        if (ms.empty()) return;
        std::sort(ms.begin(), ms.end());
        info("%s: n=%zu min %.2f ms, median %.2f ms, max %.2f ms", what, ms.size(), ms.front(),
             ms[ms.size() / 2], ms.back());
    }
};

latency g_open_to_connected;
latency g_plain_latency;
latency g_library_latency;
latency g_unplug_to_lost;
latency g_bind_to_back;

// ---- the cases ---------------------------------------------------------------------------------

// The time a plain reader of the host's node needs to see a barcode frame that the scanner
// writes: the reference for the library's own latency.
std::string case_plain_reader_latency() {
    if (auto reason = g_port.plug(0); !reason.empty()) return reason;
    zq::vm::unique_fd fd(::open(kHostTty, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return std::string("open ") + kHostTty + ": " + zq::vm::errno_text(errno);
    termios tio{};
    ::tcgetattr(fd.get(), &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(fd.get(), TCSANOW, &tio);
    ::tcflush(fd.get(), TCIFLUSH);
    for (int i = 0; i < 20; ++i) {
        const std::string text = "PLAIN-" + std::to_string(1000 + i);
        const size_t expected =
            zq::vs::virtual_scanner::build_frame(6, {}).size() + 1 + text.size();
        const auto written = clock::now();
        g_port.scanner().send_decode(3, text);
        size_t got = 0;
        while (got < expected) {
            pollfd p{fd.get(), POLLIN, 0};
            if (::poll(&p, 1, 3000) <= 0) return "no bytes on " + std::string(kHostTty);
            uint8_t buffer[256];
            const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
            if (n <= 0) return "read " + std::string(kHostTty) + " failed";
            got += static_cast<size_t>(n);
        }
        g_plain_latency.add(zq::vm::ms_since(written));
    }
    return {};
}

struct line_case {
    const char* name;
    uint32_t baud, data, stop, parity;
    speed_t speed;
    tcflag_t size;
    bool parity_on, odd, two_stop;
};

std::string case_open_line_settings() {
    const line_case cases[] = {
        {"115200 8N1", 10, 3, 0, 0, B115200, CS8, false, false, false},
        {"9600 7E2", 5, 2, 2, 2, B9600, CS7, true, false, true},
        {"600 7O1", 1, 2, 0, 1, B600, CS7, true, true, false},
        {"115200 8N1 again", 10, 3, 0, 0, B115200, CS8, false, false, false},
    };
    const size_t before = state_count();
    for (const auto& c : cases) {
        const size_t at = state_count();
        const auto start = clock::now();
        if (int32_t rc = zq_scanner_uart_open(port_record(c.baud, c.data, c.stop, c.parity));
            rc != 0)
            return std::string(c.name) + ": zq_scanner_uart_open returned " + std::to_string(rc);
        if (!wait_states(at + 1, 2s)) return std::string(c.name) + ": no comm-state report";
        g_open_to_connected.add(ms_between(start, states_since(at)[0].at));
        // The driver's settings, read back through a descriptor of our own.
        termios tio{};
        {
            zq::vm::unique_fd fd(::open(kHostTty, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
            if (!fd.valid() || ::tcgetattr(fd.get(), &tio) != 0)
                return std::string(c.name) + ": cannot read the settings back";
        }
        char got[160];
        std::snprintf(got, sizeof got, "speed %u size %u parenb %d parodd %d cstopb %d",
                      static_cast<unsigned>(::cfgetospeed(&tio)),
                      static_cast<unsigned>(tio.c_cflag & CSIZE), (tio.c_cflag & PARENB) != 0,
                      (tio.c_cflag & PARODD) != 0, (tio.c_cflag & CSTOPB) != 0);
        info("%s read back: %s", c.name, got);
        if (::cfgetospeed(&tio) != c.speed || ::cfgetispeed(&tio) != c.speed ||
            (tio.c_cflag & CSIZE) != c.size || ((tio.c_cflag & PARENB) != 0) != c.parity_on ||
            (c.parity_on && ((tio.c_cflag & PARODD) != 0) != c.odd) ||
            ((tio.c_cflag & CSTOPB) != 0) != c.two_stop || (tio.c_lflag & (ICANON | ECHO)) != 0)
            return std::string(c.name) + ": driver holds " + got;
    }
    if (descriptors_to(kHostTty) != 1)
        return std::to_string(descriptors_to(kHostTty)) + " descriptors of " + kHostTty +
               " after four opens";
    return expect_states(states_since(before), {1, 1, 1, 1});
}

std::string case_decode_and_numeric_round_trip() {
    if (int32_t rc = zq_scanner_decode_start(); rc != 0)
        return "zq_scanner_decode_start returned " + std::to_string(rc);
    if (!g_port.scanner().decoding()) return "the scanner is not decoding after decode start";
    for (int i = 0; i < 20; ++i) {
        const std::string text = "VM-SERIAL-" + std::to_string(1000 + i);
        const size_t before = decode_count();
        const auto written = clock::now();
        g_port.scanner().send_decode(3, text);
        if (!wait_decodes(before + 1, 3s)) return "no decode callback for " + text;
        std::lock_guard lock(g_mu);
        const auto& got = g_decodes[before];
        if (got.type != 3 || got.data != text)
            return "decode callback got type " + std::to_string(got.type) + " \"" + got.data +
                   "\", expected 3 \"" + text + "\"";
        g_library_latency.add(ms_between(written, got.at));
    }
    if (int32_t rc = zq_scanner_decode_stop(); rc != 0)
        return "zq_scanner_decode_stop returned " + std::to_string(rc);
    if (auto reason = check_get(2); !reason.empty()) return reason;
    if (int32_t rc = zq_scanner_set_trigger_mode(1, 0); rc != 0)
        return "zq_scanner_set_trigger_mode returned " + std::to_string(rc);
    if (g_port.scanner().numeric(kTriggerModeId) != 1) return "the set did not reach the scanner";
    const auto start = clock::now();
    auto reason = check_get(1, false);
    info("numeric get round trip %.1f ms", zq::vm::ms_since(start));
    return reason;
}

std::string case_burst() {
    const size_t before = decode_count();
    std::vector<zq::vs::bytes> blocks;
    size_t total = 0;
    zq::vs::bytes block;
    for (int i = 0; i < kBurstBarcodes; ++i) {
        char text[16];
        std::snprintf(text, sizeof text, "B%05d", i);
        const size_t length = std::strlen(text);
        zq::vs::bytes payload(1 + length, 3);  // code type 3, then the text
        std::memcpy(payload.data() + 1, text, length);
        const auto frame = zq::vs::virtual_scanner::build_frame(6, payload);
        block.insert(block.end(), frame.begin(), frame.end());
        if (block.size() >= 4096 || i + 1 == kBurstBarcodes) {
            total += block.size();
            blocks.push_back(std::move(block));
            block.clear();
        }
    }
    const auto start = clock::now();
    for (const auto& b : blocks) g_port.scanner().send_raw(b);
    const double written_ms = zq::vm::ms_since(start);
    const bool all = wait_decodes(before + kBurstBarcodes, 60s);
    const double ms = zq::vm::ms_since(start);
    std::this_thread::sleep_for(300ms);
    std::lock_guard lock(g_mu);
    const size_t got = g_decodes.size() - before;
    info(
        "burst: %d barcodes (%zu bytes) written in %.0f ms, delivered in %.0f ms: %.0f barcodes/s, "
        "%.0f KB/s; %zu scanner bytes dropped",
        kBurstBarcodes, total, written_ms, ms, got * 1000.0 / ms, total / ms,
        g_port.link().dropped_bytes());
    if (!all || got != kBurstBarcodes)
        return std::to_string(got) + " of " + std::to_string(kBurstBarcodes) +
               " barcodes delivered";
    for (int i = 0; i < kBurstBarcodes; ++i) {
        char text[16];
        std::snprintf(text, sizeof text, "B%05d", i);
        if (g_decodes[before + static_cast<size_t>(i)].data != text)
            return "barcode " + std::to_string(i) + " is \"" +
                   g_decodes[before + static_cast<size_t>(i)].data + "\"";
    }
    return {};
}

// Unplug while the port is open: one report of 0, commands fail at once, the descriptor
// is gone.
std::string unplug_and_expect_loss() {
    const size_t before = state_count();
    if (auto reason = g_port.unplug(); !reason.empty()) return reason;
    if (!wait_states(before + 1, 5s)) return "no comm-state report within 5 s of the unplug";
    g_unplug_to_lost.add(ms_between(g_port.unplugged_at(), states_since(before)[0].at));
    return expect_states(states_since(before), {0});
}

std::string case_unplug() {
    const size_t before = state_count();
    if (auto reason = unplug_and_expect_loss(); !reason.empty()) return reason;
    const auto start = clock::now();
    const int32_t value = zq_scanner_get_trigger_mode();
    const double ms = zq::vm::ms_since(start);
    info("a get while unplugged returned %d after %.2f ms", value, ms);
    if (value != -1) return "a get while unplugged returned " + std::to_string(value);
    if (ms > 400) return "a get while unplugged waited " + std::to_string(ms) + " ms";
    if (descriptors_to(kHostTty) != 0) return "the library still holds the dead descriptor";
    std::this_thread::sleep_for(500ms);
    return expect_states(states_since(before), {0});
}

std::string case_idle_while_unplugged() {
    auto first = read_thread_times();
    std::this_thread::sleep_for(1s);
    auto second = read_thread_times();
    long library = 0;
    std::string busy;
    for (const auto& [tid, after] : second) {
        auto it = first.find(tid);
        const long used = after.ticks - (it == first.end() ? 0 : it->second.ticks);
        info("  thread %d %-16s %ld ticks in 1 s", tid, after.name.c_str(), used);
        if (after.name == "zq_rcv" || after.name == "zq_send" || after.name == "zq_uart_rcv") {
            library += used;
            if (used > 0) busy += " " + after.name;
        }
    }
    if (!thread_named("zq_uart_rcv")) return "no serial reader thread watches for the port";
    if (library != 0)
        return "library threads used " + std::to_string(library) +
               " ticks in a quiet second:" + busy;
    return {};
}

// The scanner comes back: the library reopens the same path by itself.
std::string plug_and_expect_return(uint32_t trigger_mode) {
    const size_t before = state_count();
    if (auto reason = g_port.plug(trigger_mode); !reason.empty()) return reason;
    if (!wait_states(before + 1, 10s)) return "no comm-state report within 10 s of the plug";
    g_bind_to_back.add(ms_between(g_port.plugged_at(), states_since(before)[0].at));
    if (auto reason = expect_states(states_since(before), {1}); !reason.empty()) return reason;
    if (descriptors_to(kHostTty) != 1)
        return std::string("the library does not hold ") + kHostTty + " after the return";
    return check_get(trigger_mode);
}

std::string case_replug() {
    return plug_and_expect_return(3);
}

std::string case_ten_cycles() {
    const size_t before = state_count();
    for (int cycle = 0; cycle < 10; ++cycle) {
        const std::string tag = "cycle " + std::to_string(cycle + 1) + ": ";
        if (auto reason = unplug_and_expect_loss(); !reason.empty()) return tag + reason;
        if (auto reason = plug_and_expect_return(10 + cycle); !reason.empty()) return tag + reason;
    }
    std::vector<uint8_t> expected;
    for (int cycle = 0; cycle < 10; ++cycle) expected.insert(expected.end(), {0, 1});
    return expect_states(states_since(before), expected);
}

std::string case_close_while_unplugged() {
    const size_t before = state_count();
    if (auto reason = unplug_and_expect_loss(); !reason.empty()) return reason;
    if (int32_t rc = zq_scanner_uart_close(); rc != 0)
        return "zq_scanner_uart_close returned " + std::to_string(rc);
    if (!zq::vm::wait_until([] { return !thread_named("zq_uart_rcv"); }, 2s))
        return "the serial reader thread runs after the close";
    if (auto reason = g_port.plug(4); !reason.empty()) return reason;
    std::this_thread::sleep_for(2s);
    if (descriptors_to(kHostTty) != 0) return "the port was reopened after the close";
    if (int32_t value = zq_scanner_get_trigger_mode(); value != -1)
        return "a get after the close returned " + std::to_string(value);
    return expect_states(states_since(before), {0, 0});
}

// After a failed case: the scanner plugged and the port open, so that the next case starts
// where it expects to.
void recover() {
    begin("recover");
    info("recovering: close, unplug, plug, open");
    zq_scanner_uart_close();
    g_port.unplug();
    g_port.plug(0);
    zq_scanner_uart_open(port_record(10, 3, 0, 0));
    std::this_thread::sleep_for(300ms);
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    zq::vm::results results("serial_guest");
    if (!g_port.configured()) {
        results.fail("gadget", "ZQ_ACM_GADGET / ZQ_UDC not set (not inside the test VM?)");
        return results.finish();
    }
    if (auto reason = g_port.make_room(); !reason.empty()) {
        results.fail("gadget", "cannot unplug the HID-POS scanner: " + reason);
        return results.finish();
    }
    begin("start");
    start_watchdog();

    char version[32] = {};
    zq_scanner_get_version(version, sizeof version);
    info("libzq_uart %s", version);
    if (zq_scanner_decode_data_fun_register(on_decode) != 0 ||
        zq_scanner_comm_state_fun_register(on_comm_state) != 0 || zq_scanner_init() != 0) {
        results.fail("init", "registering the callbacks or zq_scanner_init failed");
        return results.finish();
    }

    struct test_case {
        const char* name;
        std::string (*run)();
    };
    const test_case cases[] = {
        {"plain_reader_latency", case_plain_reader_latency},
        {"open_reads_back_line_settings", case_open_line_settings},
        {"decode_and_numeric_round_trip", case_decode_and_numeric_round_trip},
        {"burst_of_5000_barcodes", case_burst},
        {"unplug_reports_0_once_and_fails_commands", case_unplug},
        {"idle_while_unplugged", case_idle_while_unplugged},
        {"replug_reopens_the_port", case_replug},
        {"ten_cycles_in_order", case_ten_cycles},
        {"close_while_unplugged_ends_the_watch", case_close_while_unplugged},
    };
    for (const auto& test : cases) {
        begin(test.name);
        const auto start = clock::now();
        std::string reason = test.run();
        info("%s: %.0f ms", test.name, zq::vm::ms_since(start));
        results.check(test.name, reason);
        if (!reason.empty()) recover();
    }
    begin("end");
    zq_scanner_uart_close();
    zq_scanner_deinit();
    g_port.unplug();

    g_open_to_connected.print("zq_scanner_uart_open -> comm-state 1");
    g_plain_latency.print("barcode written on ttyGS0 -> plain reader of ttyACM0 has it");
    g_library_latency.print("barcode written on ttyGS0 -> decode callback");
    g_unplug_to_lost.print("unplug (UDC unbind) -> comm-state 0");
    g_bind_to_back.print("replug (UDC bind) -> comm-state 1");
    return results.finish();
}
