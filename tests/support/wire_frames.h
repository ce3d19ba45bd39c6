// SPDX-License-Identifier: MIT
// Frames as they cross the wire, built independently of the library's own builder: 99 DD,
// save flag, type, big-endian frame length L (8 + payload), payload, XOR of the L bytes
// in front of the check byte. One definition for every test and benchmark.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace zq::test {

using wire_bytes = std::vector<uint8_t>;

inline wire_bytes wire_frame(uint8_t save, uint8_t type, const wire_bytes& payload) {
    const uint32_t len = static_cast<uint32_t>(8 + payload.size());
    wire_bytes f(len + 1);
    f[0] = 0x99;
    f[1] = 0xDD;
    f[2] = save;
    f[3] = type;
    for (int i = 0; i < 4; ++i) f[4 + i] = static_cast<uint8_t>(len >> (24 - 8 * i));
    std::copy(payload.begin(), payload.end(), f.begin() + 8);
    uint8_t check = 0;
    for (uint32_t i = 0; i < len; ++i) check ^= f[i];
    f[len] = check;
    return f;
}

inline wire_bytes concat(std::initializer_list<wire_bytes> parts) {
    wire_bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace zq::test
