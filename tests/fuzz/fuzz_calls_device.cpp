// SPDX-License-Identifier: MIT
// libzq_device's calls in any order on several handles at once, against virtual scanners on
// real pseudo-terminals: opens (good, and with bad paths and line settings), closes, the
// commands on any handle with small buffers and odd values, null handles, barcodes from
// the scanners, and lists. Each input is a short sequence of such steps, one byte (and its
// argument bytes) per step.
//
// Invariant: every call returns a value, or -1 with an errno that the table of zq_device.h
// names (or the system's error of the serial open); an open gives a handle or null with
// errno set; no crash, no hang.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "call_sequence.h"
#include "pty_link.h"
#include "zq_device.h"

namespace zq::fuzz_calls {

bool library_error(int error) {
    return serial_open_error(error);
}

}  // namespace zq::fuzz_calls

namespace {

using zq::fuzz_calls::reader;
#define CALL ZQ_FUZZ_CALL

constexpr size_t k_max_steps = 12;
constexpr size_t k_slots = 3;

int32_t on_decode(zqd_device*, void*, uint8_t, uint8_t*, int32_t) {
    return 0;
}
void on_state(zqd_device*, void*, uint8_t) {}

// One line per slot for the whole run.
zq::vs::pty_link& line(size_t slot) {
    static zq::vs::pty_link* lines = new zq::vs::pty_link[k_slots];
    return lines[slot];
}

zqd_device* s_devices[k_slots] = {};

void open_slot(size_t slot, reader& in, bool good) {
    if (s_devices[slot] != nullptr) return;
    std::string path = line(slot).slave_path();
    zqd_serial_params p{115200, 8, 1, 'N', 0, static_cast<int32_t>(in.next() % 3) - 1};
    if (!good) {
        switch (in.next() % 7) {
            case 0:
                path = "";
                break;
            case 1:
                path = "/dev/null";
                break;
            case 2:
                path = "/dev/zq-no-such-port/" + std::string(300, 'x');
                break;
            case 3:
                p.baud = in.next() % 2 == 0 ? 0 : 0x80000000u;
                break;
            case 4:
                p.data_bits = in.next();
                break;
            case 5:
                p.parity = static_cast<char>(in.next());
                break;
            case 6:
                p.stop_bits = in.next();
                break;
        }
    }
    errno = 0;
    zqd_device* d = zqd_open_serial(path.c_str(), in.next() % 4 == 0 ? nullptr : &p, on_decode,
                                    on_state, nullptr);
    if (d == nullptr) {
        zq::fuzz_calls::check("zqd_open_serial", -1);
        return;
    }
    s_devices[slot] = d;
}

void close_slot(size_t slot) {
    if (s_devices[slot] == nullptr) return;
    CALL(zqd_close(s_devices[slot]));
    s_devices[slot] = nullptr;
}

void command(zqd_device* d, reader& in) {
    uint8_t buffer[8] = {};
    switch (in.next() % 8) {
        case 0:
            CALL(zqd_decode_start(d));
            break;
        case 1:
            CALL(zqd_get_trigger_mode(d));
            break;
        case 2:
            CALL(zqd_set_trigger_mode(d, in.next(), in.next() % 2));
            break;
        case 3:
            CALL(zqd_get_prefix(d, buffer, in.next() % (sizeof buffer + 1)));
            break;
        case 4:
            CALL(zqd_get_version(d, reinterpret_cast<char*>(buffer), in.next() % 4));
            break;
        case 5: {
            uint8_t id[2] = {in.next(), in.next()};
            CALL(zqd_cmd_get_process(d, id, buffer, in.next() % (sizeof buffer + 1)));
            break;
        }
        case 6:
            CALL(zqd_set_prefix(d, in.next() % 2 ? nullptr : buffer,
                                in.next() % (sizeof buffer + 1), 0));
            break;
        case 7: {
            char path[8] = {};
            CALL(zqd_get_path(d, in.next() % 2 ? nullptr : path, in.next() % (sizeof path + 1)));
            break;
        }
    }
}

void step(reader& in) {
    const uint8_t op = in.next();
    const size_t slot = (op >> 4) % k_slots;
    switch (op % 8) {
        case 0:
            open_slot(slot, in, true);
            break;
        case 1:
            open_slot(slot, in, false);
            break;
        case 2:
            close_slot(slot);
            break;
        case 3:
        case 4:
            command(s_devices[slot], in);  // a null handle too
            break;
        case 5:
            line(slot).scanner().send_decode(3, "FZ");
            break;
        case 6: {
            zqd_info list[2] = {};
            CALL(zqd_list(in.next() % 2 ? list : nullptr, in.next() % 3));
            break;
        }
        case 7:
            if (zqd_strerror(in.next()) == nullptr) zq::fuzz_calls::fail("strerror");
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    reader in{data, size};
    for (size_t n = 0; n < k_max_steps && in.more(); ++n) step(in);
    // Each input starts from the same state: every handle closed.
    for (size_t slot = 0; slot < k_slots; ++slot) close_slot(slot);
    return 0;
}
