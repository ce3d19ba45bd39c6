// SPDX-License-Identifier: MIT
// What zqscan's two ways to a scanner share: its messages and output, the settings' names
// and ranges, and the run through the daemon zqscand (zqscan_daemon.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zqscan_args.h"

namespace zqscan {

// "zqscan: <text>" on standard error.
void say(const std::string& text);
// Prints `text` on standard output at once; false when it could not be written.
bool print(const std::string& text);

// The settings' names in the order `get` without a name prints them.
std::vector<std::string> setting_names_in_order();
// Whether the setting (a known name) is a text (prefix, suffix) rather than a number.
bool setting_is_text(const std::string& name);
// Checks a value for `set` of the setting (a known name): in its range on that kind of
// scanner (hidpos or serial); false after saying why.
bool check_setting_value(target::kind kind, const std::string& name, const std::string& value);

// Runs the command on the scanner zqscand holds (cl.scanner.type is daemon); the exit code.
int run_daemon(const command_line& cl);

}  // namespace zqscan
