// SPDX-License-Identifier: MIT
// libzq_hidpos's exported calls in any order, against virtual scanners on virtual hidraw
// nodes: init and deinit in any order, commands with small buffers and odd parameters,
// null callback registrations, barcodes from the scanner, and, as steps among the calls,
// plugging, unplugging (with or without the kernel's messages) and hanging up scanners on
// three nodes, stray add and remove messages, and opens that fail. The callbacks may
// issue a command themselves. Each input is a short sequence of such steps, one byte
// (and its argument bytes) per step.
//
// Invariants: every call returns a value, or -1 with an errno that the library's table
// names (or a system error init passes on); no crash, no hang (a command with no scanner
// fails at once, and the virtual scanner answers at once). After deinit has returned no
// callback runs nor starts until the next init, and the last connection state the
// application heard is 0.
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "call_sequence.h"
#include "hid_report_link.h"
#include "virtual_hidraw.h"
#include "zq_hidpos.h"

namespace zq::fuzz_calls {
bool library_error(int) {
    return false;
}
}  // namespace zq::fuzz_calls

namespace {

constexpr size_t k_max_steps = 12;
constexpr int k_nodes = 3;
constexpr uint16_t k_vid = 0x9901;
constexpr uint16_t k_pid = 0x0305;

using zq::fuzz_calls::fail;
using zq::fuzz_calls::reader;
#define CALL ZQ_FUZZ_CALL

// What the application hears. `down` is set once deinit has returned and cleared before
// init: a callback that starts while it is set broke the rule.
std::mutex s_mu;
int s_in_flight = 0;
bool s_down = true;
int s_last_state = 0;  // the application has heard nothing: not connected
bool s_command_in_callback = false;

struct in_callback {
    in_callback() {
        std::lock_guard lock(s_mu);
        if (s_down) fail("a callback started after deinit had returned");
        ++s_in_flight;
    }
    ~in_callback() {
        std::lock_guard lock(s_mu);
        --s_in_flight;
    }
    in_callback(const in_callback&) = delete;
    in_callback& operator=(const in_callback&) = delete;
};

bool command_in_callback() {
    std::lock_guard lock(s_mu);
    return s_command_in_callback;
}

int32_t on_decode(uint8_t, uint8_t* data, int32_t length) {
    in_callback guard;
    if (data == nullptr || length < 0 || data[length] != 0) fail("decoded data");
    if (command_in_callback()) CALL(zq_scanner_get_beep_volume());
    return 0;
}

void on_state(uint8_t state) {
    in_callback guard;
    if (state > 1) fail("connection state");
    {
        std::lock_guard lock(s_mu);
        s_last_state = state;
    }
    if (state == 1 && command_in_callback()) CALL(zq_scanner_get_trigger_mode());
}

// The same, registered in their place.
int32_t on_decode_other(uint8_t type, uint8_t* data, int32_t length) {
    return on_decode(type, data, length);
}
void on_state_other(uint8_t state) {
    on_state(state);
}

void init() {
    {
        std::lock_guard lock(s_mu);
        s_down = false;
    }
    CALL(zq_scanner_init());
}

void deinit() {
    CALL(zq_scanner_deinit());
    std::lock_guard lock(s_mu);
    if (s_in_flight != 0) fail("a callback still ran after deinit had returned");
    if (s_last_state != 0) fail("the last connection state heard after deinit is not 0");
    s_down = true;
}

std::unique_ptr<zq::vs::hid_report_link> s_links[k_nodes];

void plug(int node, bool uevents) {
    zq::vh::plug_options o;
    o.emit_uevents = uevents;
    const int fd = zq::vh::plug(node, k_vid, k_pid, zq::vh::bus_usb, o);
    if (fd < 0) return;  // plugged already
    s_links[node] = std::make_unique<zq::vs::hid_report_link>(fd);
}

void unplug(int node, bool uevents) {
    zq::vh::unplug(node, uevents);
    s_links[node].reset();
}

void step(reader& in) {
    const uint8_t op = in.next();
    uint8_t buffer[8] = {};
    switch (op % 24) {
        case 0:
            init();
            break;
        case 1:
            deinit();
            break;
        case 2: {
            const uint8_t a = in.next();
            plug(a % k_nodes, a & 0x10);
            break;
        }
        case 3: {
            const uint8_t a = in.next();
            unplug(a % k_nodes, a & 0x10);
            break;
        }
        case 4:
            zq::vh::hang_up(in.next() % k_nodes);
            break;
        case 5: {
            // A message of the kernel about a node, whatever the node's state.
            const uint8_t a = in.next();
            zq::vh::emit_uevent(
                zq::vh::kernel_uevent(a & 0x10 ? "remove" : "add",
                                      zq::vh::hidraw_devpath(a % k_nodes, k_vid, k_pid), "hidraw"));
            break;
        }
        case 6: {
            const uint8_t a = in.next();
            const int errors[] = {EACCES, ENODEV, EBUSY, ENOENT};
            zq::vh::set_open_error(a % k_nodes, errors[(a >> 2) % 4], 1 + (a >> 4) % 2);
            break;
        }
        case 11: {
            const uint8_t a = in.next();
            CALL(zq_scanner_decode_data_fun_register(a % 3 == 0   ? nullptr
                                                     : a % 3 == 1 ? on_decode
                                                                  : on_decode_other));
            CALL(zq_scanner_comm_state_fun_register((a >> 2) % 3 == 0   ? nullptr
                                                    : (a >> 2) % 3 == 1 ? on_state
                                                                        : on_state_other));
            break;
        }
        case 7:
        case 8:
        case 9:
        case 10:
            zq::fuzz_calls::command(static_cast<uint8_t>(op % 24 - 7), op & 0x80, in);
            break;
        case 12:
        case 13:
        case 14:
        case 15:
        case 16:
            zq::fuzz_calls::command(static_cast<uint8_t>(op % 24 - 8), op & 0x80, in);
            break;
        case 17: {
            const uint8_t a = in.next();
            if (s_links[a % k_nodes]) s_links[a % k_nodes]->scanner().send_decode(3, "FZ");
            break;
        }
        case 18:
            CALL(zq_scanner_get_version_info(buffer, in.next() % (sizeof buffer + 1)));
            break;
        case 19:
            CALL(zq_scanner_get_all_product_info(buffer, in.next() % (sizeof buffer + 1)));
            break;
        case 20:
            // Lets the library take in the messages so far (plugging, unplugging).
            zq::vh::wait_delivered(std::chrono::milliseconds(500));
            break;
        case 21: {
            std::lock_guard lock(s_mu);
            s_command_in_callback = in.next() & 1;
            break;
        }
        case 22:
            CALL(zq_scanner_set_heartbeat_type(in.next() % 4, 0));
            break;
        case 23:
            CALL(zq_scanner_play_beep(in.next()));
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zq::vh::reset();
    zq::vh::clear_dev_open_log();
    {
        std::lock_guard lock(s_mu);
        s_command_in_callback = false;
    }
    CALL(zq_scanner_decode_data_fun_register(on_decode));
    CALL(zq_scanner_comm_state_fun_register(on_state));
    reader in{data, size};
    for (size_t n = 0; n < k_max_steps && in.more(); ++n) step(in);
    // Each input starts from the same state: library down, nothing plugged.
    deinit();
    zq::vh::reset();
    for (auto& link : s_links) link.reset();
    return 0;
}
