// SPDX-License-Identifier: MIT
// Self-test of the virtual scanner's answers over its links: GET and SET, ACK and GET
// modes, reports, automatic barcodes, hooks, hang-up, and a destructor that does not wait.
#include <gtest/gtest.h>

#include "host_ends.h"

namespace {

using namespace zq::vs_test;

// ---- answers over the report link ----

TEST(virtual_scanner_hid, get_is_answered_with_the_key_and_the_stored_value) {
    hid_host host;
    auto& vs = host.link->scanner();
    // Requests name a setting by a three-byte key: a first byte, 00 here for numeric settings and
    // 01 for data settings, then the 16-bit ID. The stored 2 therefore comes back as 00 10 00
    // followed by the four bytes 00 00 00 02, while data follows its key at its own length.
    vs.set_numeric(0x1000, 2);
    vs.set_data(0x0800, hex("41 42 43 44 45 46"));
    struct get_case {
        const char* request;
        bytes reply_payload;
    } const cases[] = {
        {"99 DD 00 02 00 00 00 0B 00 10 00 5D", hex("00 10 00 00 00 00 02")},
        {"99 DD 00 02 00 00 00 0B 00 10 15 48", hex("00 10 15 00 00 00 00")},  // never set
        {"99 DD 00 02 00 00 00 0B 01 08 00 44", hex("01 08 00 41 42 43 44 45 46")},
        {"99 DD 00 02 00 00 00 0B 01 06 00 4A", cat(hex("01 06 00"), vs.data(0x0600))},
    };
    // Bytes 4 to 7 of a frame count header and payload without the check byte, so 0B in each
    // request is 8 + 3 key bytes. The last case expects whatever the scanner already holds under
    // 0x0600, because this test stores nothing there.
    for (const auto& c : cases) {
        host.write(hex(c.request));
        auto reply = host.next_frame();
        ASSERT_TRUE(reply) << c.request;
        EXPECT_EQ(*reply, virtual_scanner::build_frame(wire::SC_CMD_SET, c.reply_payload))
            << c.request;
    }
    EXPECT_GE(vs.data(wire::product_info_id).size(), 20u);
    EXPECT_FALSE(vs.data(wire::version_info_id).empty());
}

// Each mode is tried with a GET for 0x1044, then a second GET in the normal mode acts as a marker
// whose reply must come next. Silence is thus shown by order, without sitting out a timeout.
TEST(virtual_scanner_hid, get_modes) {
    struct mode_case {
        zq::vs::get_mode mode;
        std::optional<bytes> reply_payload;
    } const cases[] = {
        {zq::vs::get_mode::answer, hex("00 10 44 00 00 00 02")},
        {zq::vs::get_mode::wrong_key, hex("00 10 45 00 00 00 02")},
        {zq::vs::get_mode::no_value, hex("00 10 44")},
        {zq::vs::get_mode::silent, std::nullopt},
    };
    hid_host host;
    auto& vs = host.link->scanner();
    vs.set_numeric(0x1044, 2);
    // 0x1000 is not set in this test, so the marker's value is 0, and its key differs from those
    // in the table.
    const bytes follow_up_reply =
        virtual_scanner::build_frame(wire::SC_CMD_SET, hex("00 10 00 00 00 00 00"));
    for (const auto& c : cases) {
        vs.set_get_mode(c.mode);
        host.write(virtual_scanner::build_frame(wire::SC_CMD_GET, hex("00 10 44")));
        // The request must have reached the scanner before the mode goes back to answer, or it
        // could be handled in the wrong mode.
        ASSERT_TRUE(vs.wait_frames(1, 3000ms));
        vs.set_get_mode(zq::vs::get_mode::answer);
        host.write(hex("99 DD 00 02 00 00 00 0B 00 10 00 5D"));
        if (c.reply_payload) {
            EXPECT_EQ(host.next_frame(),
                      virtual_scanner::build_frame(wire::SC_CMD_SET, *c.reply_payload));
        }
        EXPECT_EQ(host.next_frame(), follow_up_reply);  // nothing else came before it
        // Empties the frame log, so that wait_frames(1) in the next round waits for a new request
        // and is not met by an old one.
        vs.clear_log();
    }
}

TEST(virtual_scanner_hid, reports_are_split_and_recorded) {
    hid_host host;
    auto& vs = host.link->scanner();
    // Host -> scanner: a 120-byte frame in three output reports (56, 56, 8).
    const bytes big =
        virtual_scanner::build_frame(wire::SC_CMD_SET, cat(hex("01 08 00"), bytes(108, 0x5A)));
    // 8 header bytes, 3 key bytes, 108 data bytes and the check byte make 120.
    ASSERT_EQ(big.size(), 120u);
    host.write(big);
    ASSERT_TRUE(vs.wait_frames(1, 3000ms));
    EXPECT_EQ(vs.data(0x0800), bytes(108, 0x5A));
    auto reports = host.link->reports();
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0][1], 56);
    EXPECT_EQ(reports[0][63], 1);
    EXPECT_EQ(reports[2][1], 8);
    EXPECT_EQ(reports[2][63], 0);
    // This ACK has to be read here: the loop below takes raw reports and would otherwise get it in
    // place of the first one it compares.
    EXPECT_EQ(host.next_frame(), virtual_scanner::build_frame(wire::SC_CMD_ACK, {}));

    // A report with another ID is counted and not fed.
    hid_report_link::report foreign{};
    // The report carries a complete, valid ACK frame, so feeding it by mistake would show as a
    // second entry in frames().
    foreign[0] = 0x05;
    foreign[1] = 9;
    const bytes ack = hex("99 DD 00 00 00 00 00 08 4C");
    std::memcpy(foreign.data() + 2, ack.data(), ack.size());
    host.send(foreign);
    // The count includes the three reports of the large frame, so 4 means that the foreign one has
    // arrived.
    ASSERT_TRUE(host.link->wait_reports(4, 3000ms));
    EXPECT_EQ(host.link->foreign_reports(), 1u);
    EXPECT_EQ(vs.frames().size(), 1u);

    // Scanner -> host: input reports of at most the chunk size, zero padded.
    for (size_t chunk : {size_t{62}, size_t{10}}) {
        // The frame is 80 bytes long (8 + 1 + 70 + 1): a chunk of 62 gives reports of 62 and 18
        // bytes, a chunk of 10 gives eight of 10.
        host.link->set_chunk(chunk);
        const bytes frame =
            virtual_scanner::build_frame(wire::SC_CMD_DECODE_DATA, cat(hex("03"), bytes(70, 0x31)));
        vs.send_raw(frame);
        for (size_t at = 0; at < frame.size(); at += chunk) {
            auto r = host.read_report(3000ms);
            ASSERT_TRUE(r);
            const size_t n = std::min(chunk, frame.size() - at);
            // Input reports carry no more-follows mark: with a chunk of 10, byte 63 stays zero
            // though more is to come, and with a full 62 bytes it is plain data.
            hid_report_link::report expected{};
            expected[0] = 0x09;
            expected[1] = static_cast<uint8_t>(n);
            std::memcpy(expected.data() + 2, frame.data() + at, n);
            EXPECT_EQ(*r, expected) << "chunk " << chunk << " at " << at;
        }
    }
}

// ---- answers over the pseudo-terminal ----

TEST(virtual_scanner_pty, set_stores_the_values) {
    zq::vs::pty_link link;
    pty_host host(link.slave_path());
    auto& vs = link.scanner();
    struct set_case {
        const char* frame;
        uint16_t id;
        uint32_t value;
    } const cases[] = {
        {"99 DD 01 03 00 00 00 0C 00 10 15 02 4D", 0x1015, 2},                    // 1 byte
        {"99 DD 00 03 00 00 00 0D 00 10 01 12 34 7D", 0x1001, 0x1234},            // 2 bytes
        {"99 DD 00 03 00 00 00 0F 00 10 45 80 00 00 01 9C", 0x1045, 0x80000001},  // 4 bytes
        {"99 DD 00 03 00 00 00 15 00 10 38 00 00 00 01 10 23 00 00 00 01 49", 0x1038, 1},
    };
    // The width of a value follows from the frame length: 0C is 12, which leaves 1 byte after 8
    // header and 3 key bytes; 0D leaves 2 and 0F leaves 4. The last frame holds two settings, each
    // an ID with a 4-byte value, behind a single leading 00.
    for (const auto& c : cases) {
        host.write(hex(c.frame));
        // Waiting for the ACK first keeps the look at the stored value from running ahead of the
        // frame.
        EXPECT_EQ(host.next_frame(), hex("99 DD 00 00 00 00 00 08 4C")) << c.frame;
        EXPECT_EQ(vs.numeric(c.id), c.value) << c.frame;
    }
    EXPECT_EQ(vs.numeric(0x1023), 1u);  // the second setting of the connection set-up
    host.write(hex("99 DD 00 03 00 00 00 0D 01 08 00 41 42 40"));
    EXPECT_EQ(host.next_frame(), hex("99 DD 00 00 00 00 00 08 4C"));
    EXPECT_EQ(vs.data(0x0800), hex("41 42"));
    auto f = vs.frames();
    ASSERT_EQ(f.size(), 5u);
    EXPECT_EQ(f[0].save, 1);
    EXPECT_EQ(f[0].type, wire::SC_CMD_SET);
}

// The GET sent after the beep draws a SET frame and no ACK of its own, so its reply divides the
// sequence: an ACK or NACK must come before it, a late ACK after it, and in silent mode nothing
// comes before it.
TEST(virtual_scanner_pty, ack_modes) {
    zq::vs::pty_link link;
    pty_host host(link.slave_path());
    auto& vs = link.scanner();
    vs.set_nack_reason(0x07);
    const bytes ack = hex("99 DD 00 00 00 00 00 08 4C");
    const bytes get_reply =
        virtual_scanner::build_frame(wire::SC_CMD_SET, hex("00 10 00 00 00 00 00"));
    const auto late = 300ms;
    struct mode_case {
        zq::vs::ack_mode mode;
        std::optional<bytes> before_get_reply;
        std::optional<bytes> after_get_reply;
    } const cases[] = {
        {zq::vs::ack_mode::ack, ack, std::nullopt},
        {zq::vs::ack_mode::nack, hex("99 DD 00 01 00 00 00 09 07 4B"), std::nullopt},
        {zq::vs::ack_mode::silent, std::nullopt, std::nullopt},
        {zq::vs::ack_mode::late_ack, std::nullopt, ack},
    };
    for (const auto& c : cases) {
        vs.set_ack_mode(c.mode, late);
        const auto sent = clock_type::now();
        host.write(hex("00 99 DD 00 0D 00 00 00 09 05 45"));  // wake byte, then a beep
        ASSERT_TRUE(vs.wait_frames(1, 3000ms));
        // Switching back must not cancel a late ACK that is already pending; the last case still
        // expects it.
        vs.set_ack_mode(zq::vs::ack_mode::ack);
        host.write(hex("99 DD 00 02 00 00 00 0B 00 10 00 5D"));
        if (c.before_get_reply) {
            EXPECT_EQ(host.next_frame(), c.before_get_reply);
        }
        EXPECT_EQ(host.next_frame(), get_reply);
        if (c.after_get_reply) {
            EXPECT_EQ(host.next_frame(), c.after_get_reply);
            EXPECT_GE(clock_type::now() - sent, late);
        }
        EXPECT_EQ(vs.skipped_bytes(), 1u);
        vs.clear_log();
    }
}

TEST(virtual_scanner_pty, auto_barcodes_while_decoding) {
    zq::vs::pty_link link;
    pty_host host(link.slave_path());
    auto& vs = link.scanner();
    vs.set_auto_barcode(true, 20ms, 0x03, "XYZ");
    EXPECT_FALSE(vs.decoding());
    host.write(hex("99 DD 00 04 00 00 00 08 48"));
    EXPECT_EQ(host.next_frame(), hex("99 DD 00 00 00 00 00 08 4C"));
    const bytes barcode =
        virtual_scanner::build_frame(wire::SC_CMD_DECODE_DATA, hex("03 58 59 5A"));
    EXPECT_EQ(host.next_frame(), barcode);
    EXPECT_EQ(host.next_frame(), barcode);
    EXPECT_TRUE(vs.decoding());
    host.write(hex("99 DD 00 05 00 00 00 08 49"));
    // More barcodes may stand in front of the stop's ACK, so the test waits for the second logged
    // frame instead of reading from the host.
    ASSERT_TRUE(vs.wait_frames(2, 3000ms));
    EXPECT_FALSE(vs.decoding());
}

TEST(virtual_scanner_pty, frame_hook_replaces_the_answer) {
    zq::vs::pty_link link;
    pty_host host(link.slave_path());
    auto& vs = link.scanner();
    // Returning false leaves the frame to the normal handling; true means the hook has dealt with
    // it. The SET is therefore refused, while the later decode start still gets its ACK.
    vs.set_frame_hook([&vs](const zq::vs::frame& f) {
        if (f.type != wire::SC_CMD_SET) return false;
        vs.send_frame(wire::SC_CMD_NACK, {0x42});
        return true;
    });
    host.write(hex("99 DD 00 03 00 00 00 0C 00 10 15 02 4C"));
    EXPECT_EQ(host.next_frame(), virtual_scanner::build_frame(wire::SC_CMD_NACK, {0x42}));
    EXPECT_EQ(vs.numeric(0x1015), 0u);  // handled by the hook: not stored
    host.write(hex("99 DD 00 04 00 00 00 08 48"));
    EXPECT_EQ(host.next_frame(), hex("99 DD 00 00 00 00 00 08 4C"));
}

TEST(virtual_scanner_pty, hang_up_and_closed_slave) {
    zq::vs::pty_link link;
    auto& vs = link.scanner();
    vs.send_decode(3, "lost");  // nobody has the line open: dropped
    EXPECT_GT(link.dropped_bytes(), 0u);
    pty_host host(link.slave_path());
    vs.send_decode(3, "seen");
    // Getting "seen" first also shows that "lost" was discarded and not kept for whoever opens the
    // line next.
    EXPECT_EQ(host.next_frame(), virtual_scanner::build_frame(wire::SC_CMD_DECODE_DATA,
                                                              cat(hex("03"), hex("73 65 65 6E"))));
    link.hang_up();
    // poll() reports POLLHUP without being asked for it, so POLLIN alone is enough here.
    pollfd p{host.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 3000), 1);
    EXPECT_TRUE(p.revents & POLLHUP);
    const size_t dropped = link.dropped_bytes();
    vs.send_heartbeat(1);
    EXPECT_GT(link.dropped_bytes(), dropped);
}

TEST(virtual_scanner, destructor_does_not_wait_for_pending_work) {
    // Declared outside the inner scope because the scanner's write callback refers to it and it
    // must outlive the scanner.
    std::atomic<int> writes{0};
    {
        virtual_scanner vs([&](const uint8_t*, size_t) { ++writes; });
        // The late ACK and the first barcode are both an hour away, so a destructor that waited
        // for either would hang the test, and one that sent them early would raise the write
        // count.
        vs.set_ack_mode(zq::vs::ack_mode::late_ack, std::chrono::hours(1));
        vs.set_auto_barcode(true, std::chrono::hours(1));
        const bytes start = hex("99 DD 00 04 00 00 00 08 48");
        vs.feed(start.data(), start.size());
        EXPECT_TRUE(vs.decoding());
        EXPECT_EQ(vs.frames().size(), 1u);
    }
    EXPECT_EQ(writes.load(), 0);
}

}  // namespace
