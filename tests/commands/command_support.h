// SPDX-License-Identifier: MIT
// Helpers shared by the command tests: the caller-buffer fill and the frames they expect.
#pragma once

#include <gtest/gtest.h>

#include "command_rig.h"

namespace zq::test::support {

inline constexpr uint8_t k_fill = 0xEE;  // what the tests put in caller buffers beforehand

inline bytes set_frame(uint8_t save, const bytes& payload) {
    return wire_frame(save, cmd::set, payload);
}
inline bytes get_frame(const bytes& key) {
    return wire_frame(0, cmd::get, key);
}

// Every byte of `buffer` from `from` on still holds the fill.
inline ::testing::AssertionResult untouched_from(const bytes& buffer, size_t from) {
    for (size_t i = from; i < buffer.size(); ++i) {
        if (buffer[i] != k_fill) return ::testing::AssertionFailure() << "byte " << i << " written";
    }
    return ::testing::AssertionSuccess();
}

inline bytes key_of(uint16_t id, uint8_t cls) {
    return {cls, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
}

}  // namespace zq::test::support
