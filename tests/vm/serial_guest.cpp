// SPDX-License-Identifier: MIT
// Runs inside the test VM: libzq_uart, unchanged, against a USB serial scanner that the real
// kernel enumerates over its real USB stack. The scanner side is the virtual scanner on
// /dev/ttyGS0 (the CDC-ACM gadget of the VM's /init); the host side is /dev/ttyACM0 of the
// kernel's cdc-acm driver. This program plugs and unplugs the scanner by writing the
// gadget's UDC file, so the library meets real hang-ups, real uevents and a driver that
// applies the line settings.
//
// One line per case, "PASS name" or "FAIL name: reason"; "INFO" lines carry measurements.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "guest_cases.h"
#include "guest_scanners.h"
#include "guest_util.h"
#include "tty_link.h"
#include "virtual_scanner.h"
#include "zq_uart.h"

namespace {

using namespace std::chrono_literals;
using zq::vm::clock;
using zq::vm::expect_states;
using zq::vm::info;
using zq::vm::k_host_tty;
using zq::vm::k_trigger_mode_id;
using zq::vm::latency;
using zq::vm::ms_between;

// Barcode i travels as "B%05d", B00000 to B04999 here, so its text gives its place in the burst.
// The name burst_of_5000_barcodes in main repeats this number and has to change with it.
constexpr int k_burst_barcodes = 5000;

// ---- what the library reports --------------------------------------------------------------

zq::vm::callback_recorder g_reports;

// The two callbacks just record. The cases take a count from g_reports before they act, then wait
// for that count to grow and compare what was added.
void on_comm_state(uint8_t state) {
    g_reports.record_state(state);
}

int32_t on_decode(uint8_t type, uint8_t* data, int32_t length) {
    g_reports.record_decode(type, data, length);
    return 0;
}

// ---- the scanner side ------------------------------------------------------------------------

zq::vm::serial_scanner g_port;

// Baud, data, stop and parity are the library's codes, not plain values. In the table of
// case_open_line_settings baud 10 is 115200, 5 is 9600 and 1 is 600; data 3 is 8 bits and 2 is 7;
// stop 2 is two stop bits; parity 1 is odd and 2 even.
zq_uart_param_t port_record(uint32_t baud, uint32_t data, uint32_t stop, uint32_t parity) {
    zq_uart_param_t p{};
    // The record starts zeroed and the copy stops one byte short of the field, so the path stays
    // terminated even if it were too long.
    std::strncpy(p.ucDevPath, k_host_tty, sizeof p.ucDevPath - 1);
    p.uiBaud = baud;
    p.uiDataBits = data;
    p.uiStopBits = stop;
    p.uiParity = parity;
    p.uiFlowCtrl = 0;
    return p;
}

// Hands check_trigger_mode the scanner, or null when preset is false or nothing is plugged. A
// caller that has just set the mode through the library passes false, so that the set itself has
// to account for the expected value.
std::string check_get(uint32_t expected, bool preset = true) {
    return zq::vm::check_trigger_mode(preset && g_port.plugged() ? &g_port.scanner() : nullptr,
                                      expected);
}

// Filled while the cases run and printed at the end of main. A full passing run adds 4 samples to
// g_open_to_connected, 12 to g_unplug_to_lost (1 + 10 + 1 unplugs) and 11 to g_bind_to_back (1 +
// 10 returns).
latency g_open_to_connected{2};
latency g_plain_latency{2};
latency g_library_latency{2};
latency g_unplug_to_lost{2};
latency g_bind_to_back{2};

// ---- the cases ---------------------------------------------------------------------------------

// The time a plain reader of the host's node needs to see a barcode frame that the scanner
// writes: the reference for the library's own latency.
std::string case_plain_reader_latency() {
    // The scanner stays plugged for the cases that follow. This one has to run before the
    // library's first open, because two readers of one tty would take bytes from each other.
    if (auto reason = g_port.plug(0); !reason.empty()) return reason;
    zq::vm::unique_fd fd(::open(k_host_tty, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return std::string("open ") + k_host_tty + ": " + zq::vm::errno_text(errno);
    // Raw mode matters here: in canonical mode the tty would hold the bytes back until a line end,
    // and echo would send them back to the scanner. The flush drops old input, which would
    // otherwise count towards the first frame.
    termios tio{};
    ::tcgetattr(fd.get(), &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(fd.get(), TCSANOW, &tio);
    ::tcflush(fd.get(), TCIFLUSH);
    for (int i = 0; i < 20; ++i) {
        const std::string text = "PLAIN-" + std::to_string(1000 + i);
        // An empty frame plus one byte of code type plus the text. "PLAIN-1000" has 10 characters,
        // so 11 bytes come on top of the empty frame.
        const size_t expected =
            zq::vs::virtual_scanner::build_frame(6, {}).size() + 1 + text.size();
        const auto written = clock::now();
        g_port.scanner().send_decode(3, text);
        size_t got = 0;
        // A frame may arrive in several reads, so the bytes are added up and the sample is taken
        // once the whole frame is there. The 3 s limit applies to each wait for more bytes, not to
        // the frame.
        while (got < expected) {
            pollfd p{fd.get(), POLLIN, 0};
            if (::poll(&p, 1, 3000) <= 0) return "no bytes on " + std::string(k_host_tty);
            uint8_t buffer[256];
            const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
            if (n <= 0) return "read " + std::string(k_host_tty) + " failed";
            got += static_cast<size_t>(n);
        }
        g_plain_latency.add(zq::vm::ms_since(written));
    }
    return {};
}

// The codes given to the library, followed by the termios values the driver must hold afterwards.
struct line_case {
    const char* name;
    uint32_t baud, data, stop, parity;
    speed_t speed;
    tcflag_t size;
    bool parity_on, odd, two_stop;
};

std::string case_open_line_settings() {
    // The last row repeats the first: it shows that 7 bits, parity and the low speed are undone
    // again, and it leaves the port at 115200 8N1 for the next case.
    const line_case cases[] = {
        {"115200 8N1", 10, 3, 0, 0, B115200, CS8, false, false, false},
        {"9600 7E2", 5, 2, 2, 2, B9600, CS7, true, false, true},
        {"600 7O1", 1, 2, 0, 1, B600, CS7, true, true, false},
        {"115200 8N1 again", 10, 3, 0, 0, B115200, CS8, false, false, false},
    };
    const size_t before = g_reports.state_count();
    for (const auto& c : cases) {
        // Counted before the open, so a report that comes before the wait starts is not missed,
        // and states_since(at)[0] is the report of this open.
        const size_t at = g_reports.state_count();
        const auto start = clock::now();
        if (int32_t rc = zq_scanner_uart_open(port_record(c.baud, c.data, c.stop, c.parity));
            rc != 0)
            return std::string(c.name) + ": zq_scanner_uart_open returned " + std::to_string(rc);
        if (!g_reports.wait_states(at + 1, 2s))
            return std::string(c.name) + ": no comm-state report";
        g_open_to_connected.add(ms_between(start, g_reports.states_since(at)[0].at));
        // The driver's settings, read back through a descriptor of our own.
        termios tio{};
        {
            // Line settings belong to the tty and not to a descriptor, so a second open sees what
            // the library set. The inner scope closes it again before the descriptors are counted
            // below.
            zq::vm::unique_fd fd(::open(k_host_tty, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
            if (!fd.valid() || ::tcgetattr(fd.get(), &tio) != 0)
                return std::string(c.name) + ": cannot read the settings back";
        }
        char got[160];
        std::snprintf(got, sizeof got, "speed %u size %u parenb %d parodd %d cstopb %d",
                      static_cast<unsigned>(::cfgetospeed(&tio)),
                      static_cast<unsigned>(tio.c_cflag & CSIZE), (tio.c_cflag & PARENB) != 0,
                      (tio.c_cflag & PARODD) != 0, (tio.c_cflag & CSTOPB) != 0);
        info("%s read back: %s", c.name, got);
        // PARODD is compared just when parity is on, as it has no effect otherwise. ICANON and
        // ECHO must both be off, or barcodes without a line end would be held back.
        if (::cfgetospeed(&tio) != c.speed || ::cfgetispeed(&tio) != c.speed ||
            (tio.c_cflag & CSIZE) != c.size || ((tio.c_cflag & PARENB) != 0) != c.parity_on ||
            (c.parity_on && ((tio.c_cflag & PARODD) != 0) != c.odd) ||
            ((tio.c_cflag & CSTOPB) != 0) != c.two_stop || (tio.c_lflag & (ICANON | ECHO)) != 0)
            return std::string(c.name) + ": driver holds " + got;
    }
    // The four opens had no close between them, so a count of 1 shows that each new open released
    // the descriptor of the one before.
    if (zq::vm::descriptors_to(k_host_tty) != 1)
        return std::to_string(zq::vm::descriptors_to(k_host_tty)) + " descriptors of " +
               k_host_tty + " after four opens";
    // Exactly one 1 per open: a reopen must not report a 0 for the port it replaces.
    return expect_states(g_reports.states_since(before), {1, 1, 1, 1});
}

std::string case_decode_and_numeric_round_trip() {
    if (auto reason = zq::vm::check_barcodes(g_port.scanner(), g_reports, "VM-SERIAL-", 20,
                                             g_library_latency);
        !reason.empty())
        return reason;
    // The mode is 2 before the set to 1, so the 1 found afterwards must come from the set.
    if (auto reason = check_get(2); !reason.empty()) return reason;
    if (int32_t rc = zq_scanner_set_trigger_mode(1, 0); rc != 0)
        return "zq_scanner_set_trigger_mode returned " + std::to_string(rc);
    // Looked at with no wait: a set that returned 0 must already have taken effect in the scanner.
    if (g_port.scanner().numeric(k_trigger_mode_id) != 1)
        return "the set did not reach the scanner";
    const auto start = clock::now();
    auto reason = check_get(1, false);
    info("numeric get round trip %.1f ms", zq::vm::ms_since(start));
    return reason;
}

// Long frames paced far below the line's speed: 69 bytes a byte every 10 ms at 115200;
// 2 KiB at 9600 baud (64 bytes take 66.7 ms) with a 20 ms pause every 64 bytes.
std::string case_paced_frames() {
    // At one byte every 10 ms the frame takes about 0.7 s, so a reader that gives up on a frame
    // after a short total time would lose it.
    if (auto reason = zq::vm::check_paced_barcode(g_port.scanner(), g_reports, 69, 1, 10ms);
        !reason.empty())
        return "69 bytes at 115200: " + reason;
    const size_t at = g_reports.state_count();
    if (int32_t rc = zq_scanner_uart_open(port_record(5, 3, 0, 0)); rc != 0)
        return "zq_scanner_uart_open at 9600 returned " + std::to_string(rc);
    if (!g_reports.wait_states(at + 1, 2s)) return "no comm-state report for the open at 9600";
    // 64 bytes at 10 bits each take 640 / 9600 s = 66.667 ms, and the 20 ms pause makes 86.667 ms.
    // 2048 bytes are 32 such blocks, about 2.8 s. The result is kept and not returned yet, so that
    // the port goes back to 115200 even after a failure.
    auto reason = zq::vm::check_paced_barcode(g_port.scanner(), g_reports, 2048, 64,
                                              std::chrono::microseconds(86667));
    if (int32_t rc = zq_scanner_uart_open(port_record(10, 3, 0, 0)); rc != 0)
        return "zq_scanner_uart_open at 115200 returned " + std::to_string(rc);
    // The second report since at: the first belongs to the open at 9600.
    if (!g_reports.wait_states(at + 2, 2s)) return "no comm-state report for the open at 115200";
    return reason.empty() ? reason : "2 KiB at 9600: " + reason;
}

std::string case_burst() {
    const size_t before = g_reports.decode_count();
    std::vector<zq::vs::bytes> blocks;
    size_t total = 0;
    zq::vs::bytes block;
    for (int i = 0; i < k_burst_barcodes; ++i) {
        char text[16];
        std::snprintf(text, sizeof text, "B%05d", i);
        const size_t length = std::strlen(text);
        // The constructor fills all 1 + length bytes with 3, and the copy then overwrites
        // everything but the first. With braces this would be a list of two elements instead.
        zq::vs::bytes payload(1 + length, 3);  // code type 3, then the text
        std::memcpy(payload.data() + 1, text, length);
        const auto frame = zq::vs::virtual_scanner::build_frame(6, payload);
        block.insert(block.end(), frame.begin(), frame.end());
        // Blocks are cut between frames once they hold 4096 bytes or more. The second condition
        // sends off the last block, which may be shorter.
        if (block.size() >= 4096 || i + 1 == k_burst_barcodes) {
            total += block.size();
            blocks.push_back(std::move(block));
            // A moved-from vector has an unspecified content, so it is cleared before the next
            // frame is appended.
            block.clear();
        }
    }
    // The library reads as fast as the guest lets it; no block is cut off while it does.
    g_port.link().set_stall_limit(30s);
    // All blocks are built by now, so the time covers the writing and not the building of frames.
    const auto start = clock::now();
    for (const auto& b : blocks) g_port.scanner().send_raw(b);
    g_port.link().set_stall_limit(1s);
    const double written_ms = zq::vm::ms_since(start);
    // Waited for as long as barcodes keep coming: the case is about losing none, and how
    // fast the emulated line gets through them depends on the host (from about 2000
    // barcodes a second on an idle host to under 100 on a busy one).
    bool all = false;
    // Each round waits up to 10 s for the full count. If the count grew in that time, another
    // round follows; if it did not, or 150 s have passed since the start, the loop ends. The limit
    // is tested after a wait, so the loop can overrun it by up to 10 s.
    for (size_t seen = g_reports.decode_count(); !all;) {
        all = g_reports.wait_decodes(before + k_burst_barcodes, 10s);
        const size_t now = g_reports.decode_count();
        if (now == seen || zq::vm::ms_since(start) > 150000) break;
        seen = now;
    }
    const double ms = zq::vm::ms_since(start);
    // Leaves time for surplus barcodes to arrive. The count is compared for equality below, so a
    // duplicate fails the case just as a loss does.
    std::this_thread::sleep_for(300ms);
    const auto decodes = g_reports.decodes_since(before);
    const size_t got = decodes.size();
    // Bytes per millisecond equal KB per second, with 1 KB as 1000 bytes. 5000 barcodes in 2500 ms
    // would print as 2000 barcodes/s.
    info(
        "burst: %d barcodes (%zu bytes) written in %.0f ms, delivered in %.0f ms: %.0f barcodes/s, "
        "%.0f KB/s; %zu scanner bytes dropped",
        k_burst_barcodes, total, written_ms, ms, got * 1000.0 / ms, total / ms,
        g_port.link().dropped_bytes());
    if (!all || got != k_burst_barcodes)
        return std::to_string(got) + " of " + std::to_string(k_burst_barcodes) +
               " barcodes delivered";
    // The right count alone would accept one barcode lost and another doubled, or two swapped, so
    // the text is compared place by place.
    for (int i = 0; i < k_burst_barcodes; ++i) {
        char text[16];
        std::snprintf(text, sizeof text, "B%05d", i);
        if (decodes[static_cast<size_t>(i)].data != text)
            return "barcode " + std::to_string(i) + " is \"" +
                   decodes[static_cast<size_t>(i)].data + "\"";
    }
    return {};
}

// Unplug while the port is open: one report of 0, commands fail at once, the descriptor
// is gone.
std::string unplug_and_expect_loss() {
    // Needs the port open and the scanner plugged, and leaves the scanner unplugged with the
    // library still wanting the port. The check at the end sees reports up to that moment; callers
    // that care about a late second 0 check again later.
    const size_t before = g_reports.state_count();
    if (auto reason = g_port.unplug(); !reason.empty()) return reason;
    if (!g_reports.wait_states(before + 1, 5s))
        return "no comm-state report within 5 s of the unplug";
    g_unplug_to_lost.add(ms_between(g_port.unplugged_at(), g_reports.states_since(before)[0].at));
    return expect_states(g_reports.states_since(before), {0});
}

std::string case_unplug() {
    const size_t before = g_reports.state_count();
    if (auto reason = unplug_and_expect_loss(); !reason.empty()) return reason;
    const auto start = clock::now();
    const int32_t value = zq_scanner_get_trigger_mode();
    const double ms = zq::vm::ms_since(start);
    info("a get while unplugged returned %d after %.2f ms", value, ms);
    if (value != -1) return "a get while unplugged returned " + std::to_string(value);
    // The limit tells a command that is refused at once from one that is sent out and waits for an
    // answer that cannot come.
    if (ms > 400) return "a get while unplugged waited " + std::to_string(ms) + " ms";
    if (zq::vm::descriptors_to(k_host_tty) != 0)
        return "the library still holds the dead descriptor";
    // Time for a wrong second report to show up. The comparison starts at the beginning of the
    // case, so it also covers anything the failed get may have caused.
    std::this_thread::sleep_for(500ms);
    return expect_states(g_reports.states_since(before), {0});
}

// Expects the state case_unplug leaves: port opened, scanner gone. The watch for its return must
// not cost measurable processor time, which a polling loop could.
std::string case_idle_while_unplugged() {
    long library = 0;
    std::string busy;
    for (const auto& thread : zq::vm::thread_use_in_one_second()) {
        if (thread.name == "zq_rcv" || thread.name == "zq_send" || thread.name == "zq_uart_rcv") {
            library += thread.ticks;
            if (thread.ticks > 0) busy += " " + thread.name;
        }
    }
    // Without this check a reader thread that had ended would pass as idle, since it uses no ticks
    // either.
    if (!zq::vm::thread_named("zq_uart_rcv")) return "no serial reader thread watches for the port";
    if (library != 0)
        return "library threads used " + std::to_string(library) +
               " ticks in a quiet second:" + busy;
    return {};
}

// The scanner comes back: the library reopens the same path by itself.
std::string plug_and_expect_return(uint32_t trigger_mode) {
    const size_t before = g_reports.state_count();
    if (auto reason = g_port.plug(trigger_mode); !reason.empty()) return reason;
    if (!g_reports.wait_states(before + 1, 10s))
        return "no comm-state report within 10 s of the plug";
    g_bind_to_back.add(ms_between(g_port.plugged_at(), g_reports.states_since(before)[0].at));
    if (auto reason = expect_states(g_reports.states_since(before), {1}); !reason.empty())
        return reason;
    if (zq::vm::descriptors_to(k_host_tty) != 1)
        return std::string("the library does not hold ") + k_host_tty + " after the return";
    return check_get(trigger_mode);
}

std::string case_replug() {
    return plug_and_expect_return(3);
}

std::string case_ten_cycles() {
    const size_t before = g_reports.state_count();
    for (int cycle = 0; cycle < 10; ++cycle) {
        const std::string tag = "cycle " + std::to_string(cycle + 1) + ": ";
        if (auto reason = unplug_and_expect_loss(); !reason.empty()) return tag + reason;
        // The modes run from 10 to 19, so an answer left over from the cycle before would not
        // match.
        if (auto reason = plug_and_expect_return(10 + cycle); !reason.empty()) return tag + reason;
    }
    // Twenty states, 0 and 1 in turn. The checks inside a cycle look soon after the first report,
    // so a late extra one may slip past them; the whole sequence shows it.
    std::vector<uint8_t> expected;
    for (int cycle = 0; cycle < 10; ++cycle) expected.insert(expected.end(), {0, 1});
    return expect_states(g_reports.states_since(before), expected);
}

std::string case_close_while_unplugged() {
    const size_t before = g_reports.state_count();
    if (auto reason = unplug_and_expect_loss(); !reason.empty()) return reason;
    if (int32_t rc = zq_scanner_uart_close(); rc != 0)
        return "zq_scanner_uart_close returned " + std::to_string(rc);
    // The reader thread is what watches for the port while the scanner is away, so the close has
    // to end it as well.
    if (!zq::vm::wait_until([] { return !zq::vm::thread_named("zq_uart_rcv"); }, 2s))
        return "the serial reader thread runs after the close";
    if (auto reason = g_port.plug(4); !reason.empty()) return reason;
    // Gives a watch that outlived the close time to notice the plug and reopen the port.
    std::this_thread::sleep_for(2s);
    if (zq::vm::descriptors_to(k_host_tty) != 0) return "the port was reopened after the close";
    if (int32_t value = zq_scanner_get_trigger_mode(); value != -1)
        return "a get after the close returned " + std::to_string(value);
    // The first 0 comes from the unplug, the second from the close, which reports even though the
    // port was already lost. A 1 here would mean a reopen.
    return expect_states(g_reports.states_since(before), {0, 0});
}

// After a failed case: the scanner plugged and the port open, so that the next case starts
// where it expects to.
void recover() {
    info("recovering: close, unplug, plug, open");
    zq_scanner_uart_close();
    g_port.unplug();
    g_port.plug(0);
    zq_scanner_uart_open(port_record(10, 3, 0, 0));
    std::this_thread::sleep_for(300ms);
}

}  // namespace

int main() {
    // Line buffering gets each finished line out even when stdout is not a terminal, so the lines
    // already printed survive if the program is killed.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    zq::vm::results results("serial_guest");
    if (!g_port.configured()) {
        results.fail("gadget", "ZQ_ACM_GADGET / ZQ_UDC not set (not inside the test VM?)");
        return results.finish();
    }
    // A UDC serves one gadget at a time, so the other scanner has to give it up before the serial
    // one can be plugged.
    if (auto reason = g_port.make_room(); !reason.empty()) {
        results.fail("gadget", "cannot unplug the HID-POS scanner: " + reason);
        return results.finish();
    }
    zq::vm::begin("start");
    zq::vm::start_watchdog(90s);

    char version[32] = {};
    zq_scanner_get_version(version, sizeof version);
    info("libzq_uart %s", version);
    // The callbacks are registered before the init and before any open, so no report can precede
    // them. A failed registration skips the init.
    if (zq_scanner_decode_data_fun_register(on_decode) != 0 ||
        zq_scanner_comm_state_fun_register(on_comm_state) != 0 || zq_scanner_init() != 0) {
        results.fail("init", "registering the callbacks or zq_scanner_init failed");
        return results.finish();
    }

    // The order matters, as the cases hand their state on: the plain reader needs the library's
    // port still closed, the line settings case opens it, case_unplug leaves the scanner away for
    // the idle and replug cases, and the last case closes the port.
    const zq::vm::guest_case cases[] = {
        {"plain_reader_latency", case_plain_reader_latency},
        {"open_reads_back_line_settings", case_open_line_settings},
        {"decode_and_numeric_round_trip", case_decode_and_numeric_round_trip},
        {"paced_long_frames", case_paced_frames},
        {"burst_of_5000_barcodes", case_burst},
        {"unplug_reports_0_once_and_fails_commands", case_unplug},
        {"idle_while_unplugged", case_idle_while_unplugged},
        {"replug_reopens_the_port", case_replug},
        {"ten_cycles_in_order", case_ten_cycles},
        {"close_while_unplugged_ends_the_watch", case_close_while_unplugged},
    };
    zq::vm::run_cases(results, cases, recover);
    // After a passing last case the port is already closed; this close is for runs where it is
    // still open. The library is shut down before its scanner is unplugged.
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
