// SPDX-License-Identifier: MIT
// The demo's console: keyboard input and printed output, and the raw-line hex pairs.
#include "demo_console.h"

#include <cstdarg>
#include <cstring>

namespace zq::demo {

// ---- console ------------------------------------------------------------------------------

std::optional<int> console::read_char() {
    const int c = std::fgetc(in_);
    if (c == EOF) return std::nullopt;
    return c;
}

std::optional<uint8_t> console::read_digit() {
    const auto c = read_char();
    if (!c) return std::nullopt;
    return static_cast<uint8_t>(*c - '0');
}

// fscanf gives EOF only when the input ended before the conversion; a number followed by
// the end of input is still read (the end shows at the next read).
std::optional<int16_t> console::read_short() {
    short value = 0;
    if (std::fscanf(in_, "%hd\r\n", &value) == EOF) return std::nullopt;
    return value;
}

std::optional<int8_t> console::read_char_number() {
    signed char value = 0;
    if (std::fscanf(in_, "%hhd\r\n", &value) == EOF) return std::nullopt;
    return value;
}

std::optional<int32_t> console::read_int() {
    int value = 0;
    if (std::fscanf(in_, "%d\r\n", &value) == EOF) return std::nullopt;
    return value;
}

std::optional<int32_t> console::read_int_no_tail() {
    int value = 0;
    if (std::fscanf(in_, "%d", &value) == EOF) return std::nullopt;
    return value;
}

// A line longer than line::k_max characters is read to its end and refused as a whole:
// cutting it would move the save and ack fields of a raw set into the middle of the value,
// and leaving the rest for the key loop would run its characters as keys.
std::optional<console::line> console::read_line() {
    line result;
    std::size_t count = 0;
    int c = std::fgetc(in_);
    if (c == EOF) return std::nullopt;
    for (; c != EOF && c != '\n'; c = std::fgetc(in_)) {
        if (c == '\r') {  // CR LF ends the line as LF does
            const int next = std::fgetc(in_);
            if (next == '\n' || next == EOF) break;
            std::ungetc(next, in_);
        }
        if (count < line::k_max) result.text[count] = static_cast<char>(c);
        ++count;
    }
    if (count > line::k_max) {
        result.text.fill('\0');
        result.too_long = true;
        return result;
    }
    result.length = count;
    return result;
}

void console::print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(out_, format, args);
    va_end(args);
}

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Each pair stands on its own, read as "%2x" reads a pair that begins with a digit: two
// digits give their value, a digit followed by anything else the digit alone. No blank is
// skipped and no sign is taken, so a pair never borrows a character from its neighbour;
// one that does not begin with a digit gives 0.
void demo_hex_to_bytes(const char* text, uint8_t* destination, std::size_t count) {
    const std::size_t length = std::strlen(text);
    for (std::size_t i = 0; i < count && 2 * i < length; ++i) {
        const int high = hex_digit(text[2 * i]);
        const int low = 2 * i + 1 < length ? hex_digit(text[2 * i + 1]) : -1;
        destination[i] = high < 0  ? 0
                         : low < 0 ? static_cast<uint8_t>(high)
                                   : static_cast<uint8_t>(high * 16 + low);
    }
}

}  // namespace zq::demo
