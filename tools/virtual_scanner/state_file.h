// SPDX-License-Identifier: MIT
// The virtual scanner's saved settings in a file, so that they outlast the process the
// way a scanner keeps them while switched off.
//
// A text file, one setting a line; # starts a comment that runs to the end of the line:
//   numeric <ID> <value>     ID as 4 hex digits (e.g. 1000 for the key 00 10 00),
//                            value in decimal (0 to 4294967295)
//   data <ID> <bytes>        ID as 4 hex digits, the bytes in hex without spaces
//                            (- for none)
#pragma once

#include <string>

#include "virtual_scanner.h"

namespace zq::vs {

// Reads `path` into `out`. A file that does not exist gives empty settings. False, with
// `error` set and `out` untouched, when the file cannot be read or a line is malformed.
bool read_state_file(const std::string& path, settings& out, std::string& error);

// Replaces `path` with `s` (written to a temporary file next to it, then renamed, so a
// reader never sees half a file). False, with `error` set, when it cannot be written.
bool write_state_file(const std::string& path, const settings& s, std::string& error);

}  // namespace zq::vs
