// SPDX-License-Identifier: MIT
// A serial line's format as zqscan and zqscand take it: "8N1" (data bits 5 to 8, parity
// N, O or E in either case, stop bits 1 or 2).
#pragma once

#include <string_view>

#include "zq_device.h"

namespace zq::tools {

// Sets the data bits, parity and stop bits of `p` from `text`; false (and `p` untouched)
// for anything else.
inline bool parse_serial_format(std::string_view text, zqd_serial_params& p) {
    if (text.size() != 3 || text[0] < '5' || text[0] > '8') return false;
    const char parity = text[1] >= 'a' ? static_cast<char>(text[1] - 'a' + 'A') : text[1];
    if (parity != 'N' && parity != 'O' && parity != 'E') return false;
    if (text[2] != '1' && text[2] != '2') return false;
    p.data_bits = static_cast<uint8_t>(text[0] - '0');
    p.parity = parity;
    p.stop_bits = static_cast<uint8_t>(text[2] - '0');
    return true;
}

}  // namespace zq::tools
