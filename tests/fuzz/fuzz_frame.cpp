// SPDX-License-Identifier: MIT
// Frame builder and parser round trip: any payload of any type is built into a frame with
// the right head, length and check byte; every proper prefix of it asks for more bytes;
// the whole frame (with anything behind it) is consumed exactly and handed on with the
// same bytes; the ACK owed for it is sent once. The same frame damaged is refused and
// hands nothing on: with a wrong check byte it is a bad frame, with a wrong head byte it
// is noise, and with a wrong declared length it is noise (too short), asks for more (too
// long for the bytes), or is taken for exactly the frame the bytes then make.
//
// Input: byte 0 the command type, byte 1 the save flag, the rest the payload; the last
// byte also picks the damage.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "include/zq_protocol.h"
#include "tests/support/memory_transport.h"

namespace {

constexpr uint32_t k_max_payload = 4087;
const std::vector<uint8_t> k_ack = {0x99, 0xDD, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x4C};

struct delivery {
    int calls = 0;
    uint8_t type = 0;
    std::vector<uint8_t> data;
    bool terminated = false;  // the byte after the data is 0
} s_delivery;

int32_t on_decode(uint8_t type, uint8_t* data, int32_t length) {
    ++s_delivery.calls;
    s_delivery.type = type;
    s_delivery.data.assign(data, data + length);
    s_delivery.terminated = data[length] == 0;
    return 0;
}

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "frame invariant failed: %s\n", what);
    std::abort();
}

// The frame with one damage, parsed in a buffer of its own size: the parser's result,
// and nothing handed on or sent unless the damaged bytes still make a good frame.
void check_damaged(const std::vector<uint8_t>& frame, uint8_t knob) {
    const uint32_t frame_length = static_cast<uint32_t>(frame.size() - 1);
    const uint8_t flip = static_cast<uint8_t>(knob | 1);  // never 0
    struct damage {
        const char* what;
        std::vector<uint8_t> bytes;
        int32_t expected;
        bool good = false;  // the damaged bytes happen to make a good frame
    };
    std::vector<damage> damages;
    damages.push_back({"a wrong check byte is a bad frame", frame, 9});
    damages.back().bytes[frame_length] ^= flip;
    damages.push_back({"a wrong head byte is noise", frame, 0});
    damages.back().bytes[knob & 1] ^= flip;
    // A declared length with one bit flipped.
    damage wrong_length{"a wrong declared length is refused", frame, 0};
    auto& bytes = wrong_length.bytes;
    const uint32_t length = frame_length ^ (1u << (knob % 32));
    for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<uint8_t>(length >> (24 - 8 * i));
    if (length >= bytes.size()) {
        wrong_length.expected = -1;
    } else if (length >= 8) {
        uint8_t x = 0;
        for (uint32_t i = 0; i < length; ++i) x ^= bytes[i];
        wrong_length.good = x == bytes[length];
        wrong_length.expected = wrong_length.good ? static_cast<int32_t>(length + 1) : 9;
    }
    damages.push_back(std::move(wrong_length));

    for (auto& d : damages) {
        zq::memory_transport::clear_sent();
        s_delivery = {};
        const int32_t r =
            setcode_cmd_cmd_c_process(d.bytes.data(), static_cast<uint32_t>(d.bytes.size()));
        check(r == d.expected, d.what);
        if (d.good) continue;
        check(s_delivery.calls == 0, "a refused frame hands nothing on");
        check(zq::memory_transport::sent_frames().empty(), "a refused frame is not answered");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setcode_cmd_init();
    setcode_cmd_decode_data_fun_register(on_decode);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t type = data[0];
    const uint8_t save = data[1];
    const std::vector<uint8_t> payload(data + 2, data + size);
    const auto length = static_cast<uint32_t>(payload.size());
    zq::memory_transport::clear_sent();

    const int32_t built = setcode_cmd_cmd_c_send(type, save, payload.data(), length);
    if (type == 255 || length > k_max_payload) {
        check(built == -1, "refused: type 255 or payload too long");
        check(zq::memory_transport::sent_frames().empty(), "nothing sent when refused");
        return 0;
    }
    check(built == 0, "built");
    check(zq::memory_transport::sent_frames().size() == 1, "one frame sent");
    const std::vector<uint8_t> frame = zq::memory_transport::sent_frames()[0];
    const uint32_t frame_length = length + 8;
    check(frame.size() == frame_length + 1, "frame size");
    check(frame[0] == 0x99 && frame[1] == 0xDD && frame[2] == save && frame[3] == type, "head");
    const uint32_t declared = (uint32_t{frame[4]} << 24) | (uint32_t{frame[5]} << 16) |
                              (uint32_t{frame[6]} << 8) | frame[7];
    check(declared == frame_length, "declared length");
    check(length == 0 || std::memcmp(frame.data() + 8, payload.data(), length) == 0, "payload");
    uint8_t x = 0;
    for (uint32_t i = 0; i < frame_length; ++i) x ^= frame[i];
    check(frame[frame_length] == x, "check byte");

    // Proper prefixes (the head byte by byte, the middle, the last ones), each in a buffer
    // of its own size: a frame may still be arriving, and nothing past them is read.
    std::vector<uint8_t> copy;
    std::vector<size_t> prefixes = {frame.size() / 2, frame.size() - 2, frame.size() - 1};
    for (size_t n = 1; n <= 10; ++n) prefixes.push_back(n);
    for (size_t n : prefixes) {
        if (n == 0 || n >= frame.size()) continue;
        copy.assign(frame.begin(), frame.begin() + static_cast<long>(n));
        check(setcode_cmd_cmd_c_process(copy.data(), static_cast<uint32_t>(n)) == -1,
              "a prefix asks for more");
    }
    // The whole frame with the payload's first bytes behind it: exactly the frame is used.
    zq::memory_transport::clear_sent();
    s_delivery = {};
    copy = frame;
    copy.insert(copy.end(), payload.begin(), payload.begin() + std::min<size_t>(length, 16));
    const int32_t used = setcode_cmd_cmd_c_process(copy.data(), static_cast<uint32_t>(copy.size()));
    check(used == static_cast<int32_t>(frame.size()), "the whole frame is consumed");

    bool ack_owed = false;
    if (type == SC_CMD_DECODE_DATA) {
        ack_owed = true;
        check(s_delivery.calls == (length >= 1 ? 1 : 0), "decoded data handed on once");
        if (length >= 1) {
            check(s_delivery.type == payload[0], "decoded type byte");
            check(s_delivery.data == std::vector<uint8_t>(payload.begin() + 1, payload.end()),
                  "decoded bytes");
            check(s_delivery.terminated, "decoded bytes end with a 0");
        }
    } else {
        check(s_delivery.calls == 0, "only decoded data is handed on");
        if (type == SC_CMD_HEARTBEAT) ack_owed = length == 1 && (payload[0] & 1) != 0;
    }
    const auto& sent = zq::memory_transport::sent_frames();
    check(sent.size() == (ack_owed ? 1u : 0u), "the owed ACK is sent once");
    if (ack_owed) check(sent[0] == k_ack, "the ACK's bytes");

    check_damaged(frame, data[size - 1]);
    return 0;
}
