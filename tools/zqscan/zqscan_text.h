// SPDX-License-Identifier: MIT
// zqscan's texts: how bytes from a scanner are written so that they can never drive the
// terminal (escaped for text and for JSON), and how numbers and hex strings on the command
// line are read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zqscan {

// Printable ASCII (0x20..0x7E) as it is, a backslash as \\, every other byte as \xHH.
std::string text_escape(std::string_view bytes);
// text_escape, and a double quote as \"; wrapped in double quotes when the result is empty
// or holds a space or a double quote.
std::string text_field(std::string_view bytes);
// The body of a JSON string: " and \ escaped, printable ASCII as it is, every other byte
// as \u00XX (the byte's value), so the output is plain ASCII whatever the bytes.
std::string json_escape(std::string_view bytes);
// json_escape in double quotes.
std::string json_string(std::string_view bytes);

// A whole number from `max` down to 0: decimal, or hexadecimal after 0x.
std::optional<uint64_t> parse_number(std::string_view text, uint64_t max);
// The longest time parse_seconds takes: a day.
inline constexpr int k_max_seconds = 86400;
// Seconds as a decimal number above 0 (e.g. 2 or 0.5), at most k_max_seconds.
std::optional<double> parse_seconds(std::string_view text);
// Hexadecimal digits, two a byte, optionally after 0x: "1015", "0x0102FF". Empty is no
// bytes.
std::optional<std::vector<uint8_t>> parse_hex(std::string_view text);
// Bytes as upper-case hexadecimal digits without separators.
std::string hex(const uint8_t* data, size_t size);

}  // namespace zqscan
