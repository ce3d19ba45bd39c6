// SPDX-License-Identifier: MIT
// zqscand's configuration file: the daemon's own settings, the serial ports it holds and the
// names it gives HID-POS scanners (see zqscand.conf(5)).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mqtt_config.h"
#include "web_config.h"
#include "zq_device.h"

namespace zqscand {

inline constexpr const char* k_default_config = "/etc/zq/zqscand.conf";
inline constexpr const char* k_default_socket = "/run/zqscand/zqscand.sock";

struct serial_port {
    std::string name;
    std::string port;
    zqd_serial_params params{115200, 8, 1, 'N', 0, -1};
};

// A name for the HID-POS scanner with this serial number, or on this node.
struct hidpos_name {
    std::string name;
    std::string serial_number;
    std::string path;
};

// Where the Prometheus metrics are served: [metrics] listen = ADDRESS:PORT.
struct metrics_settings {
    std::string address;  // an IPv4 address, or an IPv6 one (written in brackets in the file)
    uint16_t port = 9464;
};

struct config {
    std::string socket = k_default_socket;
    size_t client_queue_bytes = 1024 * 1024;
    unsigned max_clients = 256;
    std::vector<serial_port> serial;
    std::vector<hidpos_name> hidpos;
    web_config web;                           // the web front end ([web]; off without it)
    std::optional<mqtt_settings> mqtt;        // [mqtt]: off unless there
    std::optional<metrics_settings> metrics;  // [metrics]: off unless it has listen
};

// A scanner's name: 1 to 32 of [A-Za-z0-9_.-].
bool valid_name(std::string_view name);

// The configuration in `text`; nullopt with `why` ("line 7: ...") when it is not valid.
std::optional<config> parse_config(std::string_view text, std::string& why);
// The file at `path`; a missing file gives the defaults unless `must_exist`.
std::optional<config> load_config(const std::string& path, bool must_exist, std::string& why);

}  // namespace zqscand
