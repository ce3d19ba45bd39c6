// SPDX-License-Identifier: MIT
// zqscan's texts: escaping of scanner bytes, and reading of numbers and hex strings.
#include "zqscan_text.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace zqscan {

namespace {

// The range is fixed rather than asked of isprint, so the locale has no say: DEL (0x7F) and every
// byte from 0x80 up count as unprintable.
bool printable(unsigned char c) {
    return c >= 0x20 && c <= 0x7E;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A bare "0x" leaves an empty text, which parse_number refuses and parse_hex takes as no bytes.
std::string_view without_0x(std::string_view text) {
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.remove_prefix(2);
    return text;
}

}  // namespace

std::string text_escape(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char ch : bytes) {
        // Without this cast, a byte from 0x80 up would be negative where char is signed, and %02X
        // would print it sign-extended.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\\') {
            out += "\\\\";
        } else if (printable(c)) {
            out += ch;
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    return out;
}

std::string text_field(std::string_view bytes) {
    std::string out;
    bool quote = bytes.empty();
    // Works on the escaped text, where backslashes are already doubled and control bytes spelled
    // out, so only the double quote is left to escape: a"b becomes "a\"b".
    for (const char ch : text_escape(bytes)) {
        if (ch == ' ') quote = true;
        if (ch == '"') {
            quote = true;
            out += '\\';
        }
        out += ch;
    }
    return quote ? "\"" + out + "\"" : out;
}

std::string json_escape(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (printable(c)) {
            out += ch;
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        }
    }
    return out;
}

std::string json_string(std::string_view bytes) {
    return std::string("\"").append(json_escape(bytes)).append("\"");
}

std::optional<uint64_t> parse_number(std::string_view text, uint64_t max) {
    int base = 10;
    const std::string_view digits = without_0x(text);
    if (digits.size() != text.size()) base = 16;
    // 20 digits are enough for the largest uint64_t in decimal; leading zeros count towards the
    // limit.
    if (digits.empty() || digits.size() > 20) return std::nullopt;
    uint64_t value = 0;
    for (const char ch : digits) {
        const int d = hex_digit(ch);
        if (d < 0 || d >= base) return std::nullopt;
        // Tested before multiplying, so value can't overflow; d > max comes first to keep the
        // subtraction from wrapping. With max 255, "256" reaches value 25 and d 6, and 25 > (255 -
        // 6) / 10 = 24 refuses it.
        if (static_cast<uint64_t>(d) > max ||
            value > (max - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base))
            return std::nullopt;
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    return value;
}

std::optional<double> parse_seconds(std::string_view text) {
    const std::string s(text);
    // Asking for a leading digit keeps out what strtod would take by itself: leading spaces, a
    // sign, "inf" and "nan".
    if (s.empty() || s.size() > 32 || !(s[0] >= '0' && s[0] <= '9')) return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    // end must be at the very end, so "2s" fails; "1e999" overflows to infinity and fails too.
    if (end != s.c_str() + s.size() || !std::isfinite(v) || v <= 0 || v > k_max_seconds)
        return std::nullopt;
    return v;
}

std::optional<std::vector<uint8_t>> parse_hex(std::string_view text) {
    const std::string_view digits = without_0x(text);
    // An even count also keeps digits[i + 1] below in range.
    if (digits.size() % 2 != 0) return std::nullopt;
    std::vector<uint8_t> out;
    out.reserve(digits.size() / 2);
    for (size_t i = 0; i < digits.size(); i += 2) {
        const int hi = hex_digit(digits[i]);
        const int lo = hex_digit(digits[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return out;
}

std::string hex(const uint8_t* data, size_t size) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0x0F];
    }
    return out;
}

}  // namespace zqscan
