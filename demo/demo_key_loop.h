// SPDX-License-Identifier: MIT
// The demo's key loop: its state, and one handler per kind of row of the key table
// (demo_keys.cpp). Internal to the demo.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "demo_console.h"

namespace zq::demo {

// The state of the key loop and one handler per kind of row. A handler returns false when
// the input ended before the row had read all it needs; the row is then dropped unsent.
class key_loop {
  public:
    key_loop(const entry_table& entries, console& con) : e_(entries), con_(con) {}

    // Runs one key. False when the loop is to end (q, or the input ended).
    bool run(int key);

    // The handlers the key table is made of.
    // Calls without arguments: a negative result prints the failure, any other the success.
    template <typename Fn>
    void action(const entry<Fn>& e, const char* success, const char* failure) {
        if (const auto r = call(con_, e)) con_.write(*r < 0 ? failure : success);
    }

    // Prints the label with the result, whatever it is.
    template <typename Fn, typename... Args>
    void query(const entry<Fn>& e, const char* label, Args... args) {
        if (const auto r = call(con_, e, args...)) con_.print(label, *r);
    }

    // Reads the value and save digits, echoes both, calls (value, save).
    template <typename Fn>
    bool two_digit_set(const entry<Fn>& e, const char* failure) {
        const auto value = con_.read_digit();
        if (!value) return false;
        const auto save = con_.read_digit();
        if (!save) return false;
        con_.print("%d,%d\r\n", *value, *save);
        if (const auto r = call(con_, e, *value, *save); r && *r < 0) con_.write(failure);
        return true;
    }

    // Prompts, reads the number with `read`, then the save digit; echoes the number as it
    // is passed on (`Passed`: unsigned 16-bit scan time, unsigned 8-bit volume, signed 32-bit
    // heartbeat times) and calls (number, save).
    template <typename Passed, typename Fn, typename Read>
    bool number_set(const entry<Fn>& e, const char* prompt, Read read, const char* failure) {
        con_.write(prompt);
        const auto number = (con_.*read)();
        if (!number) return false;
        const auto save = con_.read_digit();
        if (!save) return false;
        const auto passed = static_cast<Passed>(*number);
        con_.print("%d,%d\r\n", static_cast<int>(passed), *save);
        if (const auto r = call(con_, e, passed, *save); r && *r < 0) con_.write(failure);
        return true;
    }

    template <typename Fn>
    void text_info(const entry<Fn>& e, const char* failure);
    template <typename Fn>
    bool affix_set(const entry<Fn>& e, const char (&text)[4], const char* failure);
    template <typename Fn>
    void affix_get(const entry<Fn>& e, const char* label);
    bool scan_switch();
    bool beep();
    bool raw_set();
    bool raw_get();
    bool show_menu();

    const entry_table& e_;
    console& con_;
    // Capacity passed by the prefix and suffix queries: the length of the text last set.
    uint8_t last_affix_length_ = 0;
};

template <typename Fn>
void key_loop::text_info(const entry<Fn>& e, const char* failure) {
    std::array<uint8_t, 128> text{};
    const auto r = call(con_, e, text.data(), static_cast<uint16_t>(text.size()));
    if (!r) return;
    if (*r < 0) {
        con_.write(failure);
        return;
    }
    // A reply that fills the whole buffer leaves no terminating 0.
    const char* shown = reinterpret_cast<const char*>(text.data());
    con_.print("%.*s\r\n", static_cast<int>(strnlen(shown, text.size())), shown);
}

template <typename Fn>
bool key_loop::affix_set(const entry<Fn>& e, const char (&text)[4], const char* failure) {
    const auto save = con_.read_digit();
    if (!save) return false;
    std::array<uint8_t, 3> data{};
    std::memcpy(data.data(), text, data.size());
    last_affix_length_ = static_cast<uint8_t>(data.size());
    if (const auto r = call(con_, e, data.data(), last_affix_length_, *save); r && *r < 0) {
        con_.write(failure);
    }
    return true;
}

template <typename Fn>
void key_loop::affix_get(const entry<Fn>& e, const char* label) {
    // The capacity is at most 3 (the texts the demo sets), well inside the buffer.
    std::array<uint8_t, 50> buffer{};
    query(e, label, buffer.data(), last_affix_length_);
}

}  // namespace zq::demo
