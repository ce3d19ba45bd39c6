// SPDX-License-Identifier: MIT
// Runs inside the test VM: libzq_hidpos, unchanged, against a scanner that the real kernel
// enumerates over its real USB stack. The scanner side is the virtual scanner behind
// /dev/hidg0 (the USB gadget of the VM's /init); this program plugs and unplugs it by
// writing the gadget's UDC file, so the library sees real hidraw nodes and real uevents.
//
// One line per case, "PASS name" or "FAIL name: reason"; "INFO" lines carry measurements.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "guest_cases.h"
#include "guest_scanners.h"
#include "guest_util.h"
#include "hid_report_link.h"
#include "virtual_scanner.h"
#include "zq_hidpos.h"

namespace {

using namespace std::chrono_literals;
using zq::vm::clock;
using zq::vm::expect_states;
using zq::vm::info;
using zq::vm::k_trigger_mode_id;
using zq::vm::latency;
using zq::vm::ms_between;

// The connection set-up as it must appear on the wire, and so in the first output report
// of every connection: report ID 9, payload length 22, the frame, zeros, last-report flag 0.
constexpr uint8_t k_setup_frame[] = {0x99, 0xDD, 0x00, 0x03, 0x00, 0x00, 0x00, 0x15,
                                     0x00, 0x10, 0x38, 0x00, 0x00, 0x00, 0x01, 0x10,
                                     0x23, 0x00, 0x00, 0x00, 0x01, 0x49};

// ---- what the library reports --------------------------------------------------------------

zq::vm::callback_recorder g_reports;

// Set by a case: the next report of 0 calls zq_scanner_deinit from inside the callback.
std::atomic<bool> g_deinit_on_unplug{false};
std::atomic<int32_t> g_deinit_in_callback{1};

void on_comm_state(uint8_t state) {
    g_reports.record_state(state);
    if (state == 0 && g_deinit_on_unplug.exchange(false))
        g_deinit_in_callback = zq_scanner_deinit();
}

// Set by a case: each decode callback first sleeps this long (a slow application).
std::atomic<int> g_decode_sleep_ms{0};

int32_t on_decode(uint8_t type, uint8_t* data, int32_t length) {
    if (const int ms = g_decode_sleep_ms.load(); ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    g_reports.record_decode(type, data, length);
    return 0;
}

// ---- the scanner side ------------------------------------------------------------------------

zq::vm::hidpos_scanner g_port;

// The first output report of the current connection carries exactly the connection set-up.
std::string check_setup_report(zq::vs::hid_report_link& link) {
    if (!link.wait_reports(1, 2s)) return "no report reached /dev/hidg0";
    const auto first = link.reports().front();
    uint8_t expected[64] = {0x09, sizeof k_setup_frame};
    std::memcpy(expected + 2, k_setup_frame, sizeof k_setup_frame);
    if (std::memcmp(first.data(), expected, sizeof expected) != 0)
        return "first report on hidg0 is " + zq::vm::hex(first.data(), 24) + "...";
    return {};
}

// A numeric get through the whole stack answers the value the scanner holds; with
// `preset` the scanner is given that value first.
std::string check_get(uint32_t expected, bool preset = true) {
    return zq::vm::check_trigger_mode(preset && g_port.plugged() ? &g_port.scanner() : nullptr,
                                      expected);
}

// ---- the cases ---------------------------------------------------------------------------

latency g_bind_to_connected{1};
size_t g_threads_without_library = 0;
latency g_barcode_to_callback{1};

std::string case_plugged_before_init() {
    if (auto reason = g_port.plug(2); !reason.empty()) return reason;
    if (!g_port.wait_node()) return "no hidraw node after the plug";
    // Reference for deinit_ends_threads: this process's threads with the scanner running
    // and no library threads.
    g_threads_without_library = zq::vm::thread_count();
    const size_t before = g_reports.state_count();
    const auto start = clock::now();
    if (int32_t rc = zq_scanner_init(); rc != 0)
        return "zq_scanner_init returned " + std::to_string(rc);
    info("zq_scanner_init with the scanner attached took %.1f ms", zq::vm::ms_since(start));
    auto events = g_reports.states_since(before);
    if (auto reason = expect_states(events, {1}); !reason.empty())
        return reason + " when zq_scanner_init returned";
    if (events[0].thread != std::this_thread::get_id())
        return "comm-state 1 not reported on the thread that called zq_scanner_init";
    if (auto reason = check_setup_report(g_port.link()); !reason.empty()) return reason;
    std::this_thread::sleep_for(300ms);
    return expect_states(g_reports.states_since(before), {1});
}

std::string case_decode_barcode() {
    if (auto reason = zq::vm::check_barcodes(g_port.scanner(), g_reports, "VM-BARCODE-", 20,
                                             g_barcode_to_callback);
        !reason.empty())
        return reason;
    if (g_port.scanner().decoding()) return "the scanner still decodes after decode stop";
    // The library acknowledges every barcode.
    size_t acks = 0;
    zq::vm::wait_until(
        [&] {
            acks = 0;
            for (const auto& frame : g_port.scanner().frames())
                if (frame.type == zq::vs::wire::SC_CMD_ACK) ++acks;
            return acks >= 20;
        },
        2s);
    if (acks < 20) return std::to_string(acks) + " ACKs for 20 barcodes";
    return {};
}

// A 4 KiB barcode from a scanner that sends one report every 10 ms.
std::string case_paced_long_barcode() {
    return zq::vm::check_paced_barcode(g_port.scanner(), g_reports, 4096,
                                       zq::vs::hid_report_link::max_input_payload, 10ms);
}

std::string case_get_trigger_mode() {
    if (auto reason = check_get(2); !reason.empty()) return reason;
    if (int32_t rc = zq_scanner_set_trigger_mode(1, 0); rc != 0)
        return "zq_scanner_set_trigger_mode returned " + std::to_string(rc);
    if (g_port.scanner().numeric(k_trigger_mode_id) != 1)
        return "the scanner holds trigger mode " +
               std::to_string(g_port.scanner().numeric(k_trigger_mode_id)) + " after the set";
    const auto start = clock::now();
    auto reason = check_get(1, false);
    info("numeric get round trip %.1f ms", zq::vm::ms_since(start));
    return reason;
}

// A slow application: each decode callback takes 50 ms while the scanner sends 3000
// barcodes back to back. The library queues about a thousand and then stops reading the
// node; the kernel keeps a limited number of reports per open file and drops the newer
// ones. Measured: how many arrive. They must arrive in order, each once.
std::string case_slow_callback_burst() {
    constexpr int k_sent = 3000;
    const size_t before = g_reports.decode_count();
    g_decode_sleep_ms = 50;
    const auto start = clock::now();
    for (int i = 0; i < k_sent; ++i)
        g_port.scanner().send_decode(3, std::string("S").append(std::to_string(10000 + i)));
    const double sending_ms = zq::vm::ms_since(start);
    const size_t during = g_reports.decode_count() - before;
    // The application speeds up once the scanner is done: what is left arrives at once.
    g_decode_sleep_ms = 0;
    size_t seen = 0;
    do {
        seen = g_reports.decode_count();
        std::this_thread::sleep_for(1s);
    } while (g_reports.decode_count() != seen);
    const auto got = g_reports.decodes_since(before);
    info(
        "slow callback (50 ms each): %zu of %d barcodes sent back to back arrived (sending took "
        "%.0f ms, %zu delivered meanwhile)",
        got.size(), k_sent, sending_ms, during);
    int last = -1;
    for (const auto& d : got) {
        if (d.data.size() != 6 || d.data[0] != 'S') return "unexpected barcode \"" + d.data + "\"";
        const int n = std::stoi(d.data.substr(1)) - 10000;
        if (n <= last) return "barcode " + d.data + " out of order or twice";
        last = n;
    }
    // Whatever the kernel drops, the library's own queue is never the one that loses.
    if (got.size() < 1024) return "only " + std::to_string(got.size()) + " barcodes arrived";
    return {};
}

std::string case_unplug() {
    const size_t before = g_reports.state_count();
    const auto start = clock::now();
    if (auto reason = g_port.unplug(); !reason.empty()) return reason;
    if (!g_reports.wait_states(before + 1, 5s))
        return "no comm-state report within 5 s of the unplug";
    info("unplug -> comm-state 0 after %.1f ms", zq::vm::ms_since(start));
    std::this_thread::sleep_for(1s);
    return expect_states(g_reports.states_since(before), {0});
}

std::string case_idle_while_unplugged() {
    const auto threads = zq::vm::thread_use_in_one_second();
    long total = 0;
    long busiest = 0;
    std::string busiest_name;
    for (const auto& thread : threads) {
        total += thread.ticks;
        if (thread.ticks > busiest) {
            busiest = thread.ticks;
            busiest_name = thread.name;
        }
    }
    const long hz = ::sysconf(_SC_CLK_TCK);
    info("idle while unplugged: %zu threads used %ld of %ld ticks in 1 s", threads.size(), total,
         hz);
    // A thread that spins on the dead node or on its socket burns the whole second.
    if (busiest * 5 > hz)
        return "thread " + busiest_name + " used " + std::to_string(busiest) + " of " +
               std::to_string(hz) + " ticks in a quiet second";
    // Commands fail cleanly while no scanner is there.
    int32_t value = zq_scanner_get_trigger_mode();
    if (value != -1) return "a get while unplugged returned " + std::to_string(value);
    return {};
}

// Plug while the library runs: the hot-plug monitor adopts the scanner.
std::string plug_and_expect_connection(uint32_t trigger_mode) {
    const size_t before = g_reports.state_count();
    if (auto reason = g_port.plug(trigger_mode); !reason.empty()) return reason;
    if (!g_reports.wait_states(before + 1, 10s))
        return "no comm-state report within 10 s of the plug";
    auto events = g_reports.states_since(before);
    g_bind_to_connected.add(ms_between(g_port.plugged_at(), events[0].at));
    if (events[0].thread == std::this_thread::get_id())
        return "comm-state 1 reported on the application's thread";
    if (auto reason = check_setup_report(g_port.link()); !reason.empty()) return reason;
    if (auto reason = check_get(trigger_mode); !reason.empty()) return reason;
    return expect_states(g_reports.states_since(before), {1});
}

std::string case_replug() {
    return plug_and_expect_connection(3);
}

// Ten unplug / replug cycles, each waiting for the library's report before the next step.
std::string case_ten_cycles() {
    const size_t before = g_reports.state_count();
    for (int cycle = 0; cycle < 10; ++cycle) {
        const size_t at = g_reports.state_count();
        if (auto reason = g_port.unplug(); !reason.empty())
            return "cycle " + std::to_string(cycle + 1) + ": " + reason;
        if (!g_reports.wait_states(at + 1, 5s))
            return "cycle " + std::to_string(cycle + 1) + ": no report of the unplug";
        if (auto reason = g_port.plug(cycle); !reason.empty())
            return "cycle " + std::to_string(cycle + 1) + ": " + reason;
        if (!g_reports.wait_states(at + 2, 10s))
            return "cycle " + std::to_string(cycle + 1) + ": no report of the replug";
        auto events = g_reports.states_since(at);
        g_bind_to_connected.add(ms_between(g_port.plugged_at(), events[1].at));
    }
    std::this_thread::sleep_for(500ms);
    std::vector<uint8_t> expected;
    for (int cycle = 0; cycle < 10; ++cycle) expected.insert(expected.end(), {0, 1});
    if (auto reason = expect_states(g_reports.states_since(before), expected); !reason.empty())
        return reason;
    return check_get(9);
}

// Ten cycles that wait only for the kernel (the hidraw node), not for the library: uevents
// pile up while the library is still busy with the previous connection. The library may
// skip a plug it could no longer open, but its reports must alternate, and it must end
// connected to the scanner that is there.
std::string case_rapid_cycles() {
    const size_t before = g_reports.state_count();
    const auto start = clock::now();
    for (int cycle = 0; cycle < 10; ++cycle) {
        if (auto reason = g_port.unplug(); !reason.empty())
            return "cycle " + std::to_string(cycle + 1) + ": " + reason;
        if (auto reason = g_port.plug(20 + cycle); !reason.empty())
            return "cycle " + std::to_string(cycle + 1) + ": " + reason;
        if (!g_port.wait_node())
            return "cycle " + std::to_string(cycle + 1) + ": no hidraw node after the plug";
    }
    info("ten rapid cycles took %.1f ms", zq::vm::ms_since(start));
    // Settle: the last report is a connection, and nothing follows it for a while.
    size_t seen = 0;
    zq::vm::wait_until(
        [&] {
            auto events = g_reports.states_since(before);
            return !events.empty() && events.back().state == 1 && events.size() % 2 == 0;
        },
        15s);
    do {
        seen = g_reports.state_count();
        std::this_thread::sleep_for(1500ms);
    } while (g_reports.state_count() != seen);
    auto events = g_reports.states_since(before);
    info("ten rapid cycles: %zu comm-state reports %s", events.size(),
         sequence_text(events).c_str());
    for (size_t i = 0; i < events.size(); ++i)
        if (events[i].state != (i % 2 == 0 ? 0 : 1))
            return "reports do not alternate: " + sequence_text(events);
    if (events.empty() || events.back().state != 1)
        return "not connected after the cycles: " + sequence_text(events);
    return check_get(29);
}

std::string case_deinit_while_connected() {
    const size_t before = g_reports.state_count();
    if (int32_t rc = zq_scanner_deinit(); rc != 0)
        return "zq_scanner_deinit returned " + std::to_string(rc);
    auto events = g_reports.states_since(before);
    if (auto reason = expect_states(events, {0}); !reason.empty())
        return reason + " when zq_scanner_deinit returned";
    if (events[0].thread != std::this_thread::get_id())
        return "comm-state 0 not reported on the thread that called zq_scanner_deinit";
    if (int32_t value = zq_scanner_get_trigger_mode(); value != -1)
        return "a get after deinit returned " + std::to_string(value);
    std::this_thread::sleep_for(300ms);
    return expect_states(g_reports.states_since(before), {0});
}

std::string case_deinit_ends_threads() {
    // The scanner's link threads are still there; the library's must all have gone.
    size_t count = 0;
    zq::vm::wait_until(
        [&] {
            count = zq::vm::thread_count();
            return count <= g_threads_without_library;
        },
        2s);
    if (count > g_threads_without_library)
        return std::to_string(count - g_threads_without_library) +
               " library threads left after zq_scanner_deinit";
    return {};
}

std::string case_init_again() {
    const size_t before = g_reports.state_count();
    if (int32_t rc = zq_scanner_init(); rc != 0)
        return "zq_scanner_init returned " + std::to_string(rc);
    if (auto reason = expect_states(g_reports.states_since(before), {1}); !reason.empty())
        return reason + " when zq_scanner_init returned";
    return check_get(29);
}

std::string case_plug_after_init() {
    size_t before = g_reports.state_count();
    if (auto reason = g_port.unplug(); !reason.empty()) return reason;
    if (!g_reports.wait_states(before + 1, 5s)) return "no report of the unplug";
    if (int32_t rc = zq_scanner_deinit(); rc != 0)
        return "zq_scanner_deinit returned " + std::to_string(rc);
    if (int32_t rc = zq_scanner_init(); rc != 0)
        return "zq_scanner_init returned " + std::to_string(rc);
    std::this_thread::sleep_for(300ms);
    if (auto reason = expect_states(g_reports.states_since(before), {0}); !reason.empty())
        return reason + " before the plug";
    return plug_and_expect_connection(5);
}

// Several init / deinit rounds in a row, then the hot-plug monitor of the last round still
// follows an unplug and a replug.
std::string case_init_deinit_init() {
    const size_t before = g_reports.state_count();
    for (int round = 0; round < 3; ++round) {
        if (zq_scanner_deinit() != 0 || zq_scanner_init() != 0)
            return "round " + std::to_string(round + 1) + ": deinit or init failed";
    }
    if (auto reason = expect_states(g_reports.states_since(before), {0, 1, 0, 1, 0, 1});
        !reason.empty())
        return reason;
    if (auto reason = check_get(5); !reason.empty()) return reason;
    const size_t at = g_reports.state_count();
    if (auto reason = g_port.unplug(); !reason.empty()) return reason;
    if (!g_reports.wait_states(at + 1, 5s)) return "the monitor missed the unplug after re-init";
    return plug_and_expect_connection(6);
}

// The application shuts the library down from the callback that reports the unplug; init
// afterwards adopts the scanner again when it is plugged.
std::string case_deinit_from_unplug_callback() {
    const size_t before = g_reports.state_count();
    g_deinit_in_callback = 1;
    g_deinit_on_unplug = true;
    if (auto reason = g_port.unplug(); !reason.empty()) return reason;
    if (!g_reports.wait_states(before + 1, 5s)) return "no report of the unplug";
    if (!zq::vm::wait_until([] { return g_deinit_in_callback.load() != 1; }, 5s))
        return "zq_scanner_deinit from the callback did not return";
    if (const int32_t rc = g_deinit_in_callback.load(); rc != 0)
        return "zq_scanner_deinit from the callback returned " + std::to_string(rc);
    if (int32_t value = zq_scanner_get_trigger_mode(); value != -1)
        return "a get after that deinit returned " + std::to_string(value);
    if (auto reason = expect_states(g_reports.states_since(before), {0}); !reason.empty())
        return reason;
    if (int32_t rc = zq_scanner_init(); rc != 0)
        return "zq_scanner_init returned " + std::to_string(rc);
    return plug_and_expect_connection(7);
}

// After a failed case: library initialised, scanner plugged and reported, so that the
// next case starts where it expects to.
void recover() {
    info("recovering: deinit, unplug, plug, init");
    zq_scanner_deinit();
    g_port.unplug();
    if (g_port.plug(0).empty()) g_port.wait_node();
    zq_scanner_init();
    std::this_thread::sleep_for(500ms);
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    zq::vm::results results("hidpos_guest");
    if (!g_port.configured()) {
        results.fail("gadget", "ZQ_GADGET / ZQ_UDC not set (not inside the test VM?)");
        return results.finish();
    }
    zq::vm::begin("start");
    zq::vm::start_watchdog(60s);

    char version[32] = {};
    zq_scanner_get_version(version, sizeof version);
    info("libzq_hidpos %s", version);
    if (zq_scanner_decode_data_fun_register(on_decode) != 0 ||
        zq_scanner_comm_state_fun_register(on_comm_state) != 0) {
        results.fail("register_callbacks", "a register function refused its callback");
        return results.finish();
    }

    const zq::vm::guest_case cases[] = {
        {"plugged_before_init", case_plugged_before_init},
        {"decode_barcode", case_decode_barcode},
        {"paced_4k_barcode_in_reports", case_paced_long_barcode},
        {"numeric_get_round_trip", case_get_trigger_mode},
        {"slow_callback_burst", case_slow_callback_burst},
        {"unplug_reports_0_once", case_unplug},
        {"idle_while_unplugged", case_idle_while_unplugged},
        {"replug_adopted_by_hotplug", case_replug},
        {"ten_cycles_in_order", case_ten_cycles},
        {"ten_rapid_cycles", case_rapid_cycles},
        {"deinit_while_connected", case_deinit_while_connected},
        {"deinit_ends_threads", case_deinit_ends_threads},
        {"init_again_adopts", case_init_again},
        {"plug_after_init", case_plug_after_init},
        {"init_deinit_init", case_init_deinit_init},
        {"deinit_from_the_unplug_callback", case_deinit_from_unplug_callback},
    };
    zq::vm::run_cases(results, cases, recover);
    zq_scanner_deinit();
    g_port.unplug();

    g_bind_to_connected.print("plug (UDC bind) -> comm-state 1");
    g_barcode_to_callback.print("barcode report written on hidg0 -> decode callback");
    return results.finish();
}
