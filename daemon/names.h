// SPDX-License-Identifier: MIT
// The characters of the names the daemon hands out and takes: scanner names and MQTT topic
// levels, safe in a topic, a URL and a log line as they stand.
#pragma once

namespace zqscand {

inline bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-';
}

}  // namespace zqscand
