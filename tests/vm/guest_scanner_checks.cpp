// SPDX-License-Identifier: MIT
// The shared checks of guest_cases.h through the calls of zq_scanner.h, on the one scanner of
// libzq_hidpos or libzq_uart.
#include "guest_cases.h"
#include "zq_scanner.h"

namespace zq::vm {

std::string check_trigger_mode(zq::vs::virtual_scanner* preset, uint32_t expected) {
    return check_trigger_mode(preset, expected, [] { return zq_scanner_get_trigger_mode(); });
}

std::string check_barcodes(zq::vs::virtual_scanner& scanner, const callback_recorder& reports,
                           const std::string& prefix, int count, latency& to_callback) {
    return check_barcodes(scanner, reports, prefix, count, to_callback, [](bool on) {
        return on ? zq_scanner_decode_start() : zq_scanner_decode_stop();
    });
}

}  // namespace zq::vm
