// SPDX-License-Identifier: MIT
// Self-test of the virtual scanner's frame builder and parser: known wire bytes, any
// chunking of the input, noise, bad frames and random bytes.
#include <gtest/gtest.h>

#include "host_ends.h"

namespace {

using namespace zq::vs_test;

// ---- the frame builder against known wire bytes ----

TEST(virtual_scanner_frame, builds_known_frames) {
    struct example {
        uint8_t type;
        bytes payload;
        uint8_t save;
        const char* wire;
    } const examples[] = {
        {wire::SC_CMD_ACK, {}, 0, "99 DD 00 00 00 00 00 08 4C"},
        {wire::SC_CMD_DECODE_START, {}, 0, "99 DD 00 04 00 00 00 08 48"},
        {wire::SC_CMD_HEARTBEAT, {0x01}, 0, "99 DD 00 10 00 00 00 09 01 5C"},
        {wire::SC_CMD_SET, hex("00 10 15 02"), 1, "99 DD 01 03 00 00 00 0C 00 10 15 02 4D"},
        {wire::SC_CMD_GET, hex("01 06 01"), 0, "99 DD 00 02 00 00 00 0B 01 06 01 4B"},
    };
    // The check byte is the XOR of the bytes before it: 99 ^ DD is 44, and with the length 08 that
    // gives the 4C of the ACK. The save flag is the third byte and the type the fourth, so a SET
    // with save starts 99 DD 01 03.
    for (const auto& e : examples) {
        EXPECT_EQ(virtual_scanner::build_frame(e.type, e.payload, e.save), hex(e.wire)) << e.wire;
    }
}

// ---- parser: chunking, noise, bad frames ----

TEST(virtual_scanner_parse, any_split_gives_the_same_frames) {
    const bytes a = hex("99 DD 00 0D 00 00 00 09 05 45");
    const bytes b = hex("99 DD 00 02 00 00 00 0B 00 10 00 5D");
    const bytes stream = cat(cat(hex("00"), a), b);
    // The stream is 23 bytes: a wake byte, a 10-byte frame and a 12-byte frame. A chunk of 8 cuts
    // the first header just before its last length byte, and a chunk of 9 ends exactly behind that
    // header.
    for (size_t chunk :
         {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{8}, size_t{9}, stream.size()}) {
        virtual_scanner vs(nullptr);
        for (size_t at = 0; at < stream.size(); at += chunk) {
            vs.feed(stream.data() + at, std::min(chunk, stream.size() - at));
        }
        auto f = vs.frames();
        ASSERT_EQ(f.size(), 2u) << "chunk " << chunk;
        EXPECT_EQ(f[0].type, wire::SC_CMD_PLAY_BEEP);
        EXPECT_EQ(f[0].payload, hex("05"));
        EXPECT_EQ(f[1].type, wire::SC_CMD_GET);
        EXPECT_EQ(f[1].payload, hex("00 10 00"));
        EXPECT_EQ(vs.skipped_bytes(), 1u);
        EXPECT_EQ(vs.raw_log().size(), stream.size());
    }
}

TEST(virtual_scanner_parse, noise_and_bad_frames_are_skipped_and_counted) {
    struct noise_case {
        const char* what;
        bytes noise;
        size_t skipped;
        size_t bad;
    } const cases[] = {
        {"wake byte", hex("00"), 1, 0},
        {"head without DD", hex("99 12 34"), 3, 0},
        {"frame length below 8", hex("99 DD 00 00 00 00 00 03"), 8, 0},
        {"frame length above 65536", hex("99 DD 00 00 00 01 00 01"), 8, 0},
        {"bad check byte", hex("99 DD 00 00 00 00 00 08 4D"), 0, 1},
        {"bad check byte, longer frame", hex("99 DD 00 03 00 00 00 0B 01 02 03 00"), 0, 1},
    };
    const bytes good = hex("99 DD 00 04 00 00 00 08 48");
    // A header with an impossible length counts its 8 bytes as skipped. A frame with a valid
    // length but a wrong check byte counts once as bad and adds nothing to the skipped bytes; in
    // the longer one the XOR is 4C, not 00. The good frame behind the noise must be found in each
    // case.
    for (const auto& c : cases) {
        virtual_scanner vs(nullptr);
        const bytes in = cat(c.noise, good);
        vs.feed(in.data(), in.size());
        auto f = vs.frames();
        ASSERT_EQ(f.size(), 1u) << c.what;
        EXPECT_EQ(f[0].type, wire::SC_CMD_DECODE_START) << c.what;
        EXPECT_EQ(vs.skipped_bytes(), c.skipped) << c.what;
        EXPECT_EQ(vs.bad_frames(), c.bad) << c.what;
        vs.clear_log();
        EXPECT_TRUE(vs.frames().empty());
        EXPECT_EQ(vs.skipped_bytes() + vs.bad_frames() + vs.raw_log().size(), 0u);
    }
}

TEST(virtual_scanner_parse, survives_random_bytes) {
    virtual_scanner vs(nullptr);
    std::mt19937 rng(12345);
    bytes junk(200000);
    // The fixed seed makes a failure repeatable, and the extra 99 bytes make frame heads more
    // frequent than in even noise.
    for (auto& b : junk) b = static_cast<uint8_t>(rng() % 4 == 0 ? 0x99 : rng());
    for (size_t at = 0; at < junk.size();) {
        const size_t n = std::min<size_t>(1 + rng() % 300, junk.size() - at);
        vs.feed(junk.data() + at, n);
        at += n;
    }
    // Random bytes may form a valid frame by chance, so the check below compares with this count
    // and not with zero.
    const size_t before = vs.frames().size();
    const bytes good = hex("99 DD 00 05 00 00 00 08 49");
    // Enough of the stop command to complete any frame the junk may have begun.
    for (int i = 0; i < 7300; ++i) vs.feed(good.data(), good.size());
    EXPECT_GT(vs.frames().size(), before);
    EXPECT_EQ(vs.frames().back().type, wire::SC_CMD_DECODE_STOP);
    EXPECT_EQ(vs.raw_log().size(), junk.size() + 7300 * good.size());
}

}  // namespace
