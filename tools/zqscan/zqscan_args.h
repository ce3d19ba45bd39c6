// SPDX-License-Identifier: MIT
// zqscan's command line: the command, its operands, the scanner it names and its options.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zq_device.h"

namespace zqscan {

// Exit codes.
inline constexpr int exit_ok = 0;
inline constexpr int exit_failure = 1;     // anything not below (listing, output)
inline constexpr int exit_usage = 2;       // the command line is wrong
inline constexpr int exit_no_scanner = 3;  // the open failed, or no scanner is attached
inline constexpr int exit_command = 4;     // a command failed (refused, no answer, ...)
inline constexpr int exit_timed_out = 5;   // watch: --timeout passed before --count barcodes

// The default socket of zqscand, when neither --daemon=SOCKET nor $ZQSCAND_SOCKET names one.
inline constexpr const char* k_default_daemon_socket = "/run/zqscand/zqscand.sock";

struct target {
    // daemon: a scanner zqscand holds, named by its name there (list: every such scanner).
    enum class kind { none, hidpos, serial, daemon };
    kind type = kind::none;
    // hidraw node or serial number (HID-POS, may be empty); the path (serial); the daemon's
    // name of the scanner (daemon; empty for list)
    std::string name;
    std::string socket;  // daemon: the socket of zqscand
    zqd_serial_params params{115200, 8, 1, 'N', 0, -1};
    bool line_options = false;  // --baud, --format, --flow or --wake given
};

struct command_line {
    std::string command;  // empty with help or version
    bool help = false;
    bool version = false;
    std::vector<std::string> operands;
    target scanner;
    bool json = false;
    bool save = false;
    bool decode = false;
    std::optional<uint64_t> count;
    std::optional<double> timeout_s;
};

// The command line, or nullopt after `why` has been set.
std::optional<command_line> parse_command_line(int argc, char** argv, std::string& why);

// The full help text.
const char* usage_text();

}  // namespace zqscan
