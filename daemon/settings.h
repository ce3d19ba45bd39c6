// SPDX-License-Identifier: MIT
// The scanner's settings by name, as zqscan names them, and the commands that read and
// write each.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "zq_device.h"

namespace zqscand {

struct setting {
    const char* name;
    bool text;  // a text (prefix, suffix); else a number
    // Numbers: the largest value taken; texts: the most bytes. Per kind of scanner.
    uint32_t max_hidpos;
    uint32_t max_serial;
    int32_t get_command;  // ZQD_CMD_...
    int32_t set_command;
    uint32_t max(int32_t kind) const { return kind == ZQD_KIND_SERIAL ? max_serial : max_hidpos; }
};

std::span<const setting> settings();
const setting* find_setting(std::string_view name);

}  // namespace zqscand
