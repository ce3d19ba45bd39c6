// SPDX-License-Identifier: MIT
// libzq_uart's exported calls in any order, against the virtual scanner on a real
// pseudo-terminal: init, deinit, open (good and bad records, also before init), close
// (also before the first init), commands with small buffers and odd parameters, null
// callback registrations, barcodes from the scanner. Each input is a short sequence of
// such steps, one byte (and its argument bytes) per step.
//
// Invariant: every call returns a value, or -1 with an errno that the library's table
// names (or the system's error of the serial open); no crash, no hang (every command
// returns within its time-out, and the scanner answers at once).
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "call_sequence.h"
#include "pty_link.h"
#include "zq_uart.h"

namespace zq::fuzz_calls {

bool library_error(int error) {
    return serial_open_error(error);
}

}  // namespace zq::fuzz_calls

namespace {

using zq::fuzz_calls::reader;
#define CALL ZQ_FUZZ_CALL

constexpr size_t k_max_steps = 12;

int32_t on_decode(uint8_t, uint8_t*, int32_t) {
    return 0;
}
void on_state(uint8_t) {}

zq::vs::pty_link& link() {
    static zq::vs::pty_link& l = *new zq::vs::pty_link;  // one line for the whole run
    return l;
}

zq_uart_param_t good_record() {
    zq_uart_param_t p{};
    std::strncpy(p.ucDevPath, link().slave_path().c_str(), sizeof p.ucDevPath - 1);
    p.uiBaud = 10;
    p.uiDataBits = 3;
    return p;
}

zq_uart_param_t bad_record(uint8_t how) {
    zq_uart_param_t p = good_record();
    switch (how % 6) {
        case 0:
            std::memset(p.ucDevPath, 'a', sizeof p.ucDevPath);
            break;  // unterminated
        case 1:
            p.ucDevPath[0] = '\0';
            break;
        case 2:
            p.uiBaud = how;
            break;
        case 3:
            p.uiDataBits = 4u + how;
            break;
        case 4:
            std::strcpy(p.ucDevPath, "/dev/null");
            break;
        case 5:
            std::strcpy(p.ucDevPath, "/dev/zq-no-such-port");
            break;
    }
    return p;
}

void step(reader& in) {
    const uint8_t op = in.next();
    switch (const uint8_t code = op % 16) {
        case 0:
            CALL(zq_scanner_init());
            break;
        case 1:
            CALL(zq_scanner_deinit());
            break;
        case 2:
            CALL(zq_scanner_uart_open(good_record()));
            break;
        case 3:
            CALL(zq_scanner_uart_open(bad_record(in.next())));
            break;
        case 4:
            CALL(zq_scanner_uart_close());
            break;
        case 9:
            CALL(zq_scanner_decode_data_fun_register(in.next() % 2 ? on_decode : nullptr));
            CALL(zq_scanner_comm_state_fun_register(in.next() % 2 ? on_state : nullptr));
            break;
        case 15:
            link().scanner().send_decode(3, "FZ");
            break;
        default:  // 5 to 8 and 10 to 14: the commands both libraries take
            zq::fuzz_calls::command(code < 9 ? code - 5 : code - 6, op & 0x10, in);
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    link();
    zq_scanner_decode_data_fun_register(on_decode);
    zq_scanner_comm_state_fun_register(on_state);
    reader in{data, size};
    for (size_t n = 0; n < k_max_steps && in.more(); ++n) step(in);
    // Each input starts from the same state: port closed, library down.
    CALL(zq_scanner_uart_close());
    CALL(zq_scanner_deinit());
    return 0;
}
