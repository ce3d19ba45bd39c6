// SPDX-License-Identifier: MIT
// The demo's console: keyboard input and printed output over two stdio streams, the menus,
// and the key loop that maps each key to a call of the entry table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "demo_entries.h"

namespace zq::demo {

// Input and output of the demo. Every read returns nothing at the end of input.
class console {
  public:
    console(std::FILE* in, std::FILE* out) : in_(in), out_(out) {}

    // One character, as typed.
    std::optional<int> read_char();
    // A value or save digit: the next character minus '0', wrapping as an 8-bit value.
    std::optional<uint8_t> read_digit();
    // Numbers with stdio's conversions. The formats with a whitespace tail skip every blank
    // and line break after the number, so the next character read is the next one typed
    // that is not blank. Input that is no number leaves 0 and stays unread.
    std::optional<int16_t> read_short();        // "%hd\r\n"
    std::optional<int8_t> read_char_number();   // "%hhd\r\n"
    std::optional<int32_t> read_int();          // "%d\r\n"
    std::optional<int32_t> read_int_no_tail();  // "%d"

    // The rest of the current input line, without its line break (LF, or CR LF).
    struct line {
        static constexpr std::size_t k_max = 127;
        std::array<char, k_max + 1> text{};  // zero-filled, so always NUL-terminated
        std::size_t length = 0;
        bool too_long = false;  // the line held more than k_max characters; text is empty
    };
    // A line cut short by the end of input still counts; nothing when input ended before
    // the line's first character.
    std::optional<line> read_line();

    void print(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void write(const char* text) { std::fputs(text, out_); }

  private:
    std::FILE* in_;
    std::FILE* out_;
};

// Calls a bound entry. An entry that is not bound is not called: its name is reported and
// there is no result.
template <typename Fn, typename... Args>
std::optional<int32_t> call(console& con, const entry<Fn>& e, Args... args) {
    if (e.fn == nullptr) {
        con.print("%s is not bound, not called\r\n", e.name);
        return std::nullopt;
    }
    return e.fn(args...);
}

void print_short_menu(console& con);
void demo_print_menu(console& con);

// Byte i of `destination` becomes the value of the two hexadecimal digits at text + 2 * i
// (either case); a digit followed by anything else gives that digit's value, and a pair
// that does not begin with a digit gives 0. Pairs that begin at or
// after the text's end leave their bytes as they are. `text` is NUL-terminated.
void demo_hex_to_bytes(const char* text, uint8_t* destination, std::size_t count);

// Reads keys and runs them until q or the end of input, then prints "quit\r\n".
void run_key_loop(const entry_table& entries, console& con);

}  // namespace zq::demo
