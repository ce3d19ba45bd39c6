// SPDX-License-Identifier: MIT
// libzq_uart end to end over a pseudo-terminal: frames on the wire, answers, barcodes,
// heartbeats, resynchronisation, and the port closed.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "proc_view.h"
#include "uart_fixture.h"

namespace {

using namespace std::chrono_literals;
using zq::test::thread_cpu_ms;
using zq::test::uart_session;
using zq::vs::bytes;
using zq::vs::virtual_scanner;

// An acknowledgement has type 0 in its fourth byte and no payload. The four length bytes hold 8,
// the frame's nine bytes less the last. That last byte equals the XOR of the others: 0x99 ^ 0xDD =
// 0x44, and 0x44 ^ 0x08 = 0x4C.
const bytes k_ack_frame = {0x99, 0xDD, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x4C};

bytes concat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Adding the comparison counts one for each frame of type 0, the type that acknowledgements carry.
size_t count_acks(const std::vector<zq::vs::frame>& frames) {
    size_t n = 0;
    for (const auto& f : frames) n += f.type == 0;
    return n;
}

// Leaves the fixture's default in place: the port is already open when a test body starts, so
// these tests send commands at once.
struct uart_link : uart_session {};

struct decode_command {
    const char* name;
    int32_t (*call)();
    // The expected bytes without the wake byte, which the test checks separately.
    bytes frame;
};

TEST_F(uart_link, decode_commands_send_their_frame_after_a_wake_byte) {
    const decode_command cases[] = {
        {"start", zq_scanner_decode_start, {0x99, 0xDD, 0x00, 0x04, 0x00, 0x00, 0x00, 0x08, 0x48}},
        {"stop", zq_scanner_decode_stop, {0x99, 0xDD, 0x00, 0x05, 0x00, 0x00, 0x00, 0x08, 0x49}},
        {"no time start",
         zq_scanner_no_time_decode_start,
         {0x99, 0xDD, 0x00, 0x11, 0x00, 0x00, 0x00, 0x08, 0x5D}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the bytes of the previous row, so that index 0 is this command's wake byte.
        scanner().clear_log();
        EXPECT_EQ(c.call(), 0);
        const auto raw = scanner().raw_log();
        // One wake byte and nine frame bytes make ten. The call returns 0 on the scanner's answer,
        // so the frame has arrived by now and needs no wait. ASSERT guards the indexing below.
        ASSERT_EQ(raw.size(), 1 + c.frame.size());
        EXPECT_EQ(raw[0].second, 0x00);
        for (size_t i = 0; i < c.frame.size(); ++i) EXPECT_EQ(raw[1 + i].second, c.frame[i]) << i;
        // The scanner needs the wake byte well before the frame begins.
        EXPECT_GE(raw[1].first - raw[0].first, 30ms);
    }
}

struct ack_answer {
    zq::vs::ack_mode mode;
    int32_t expected;
};

// The return value tells whether the scanner acknowledged the command, not just whether the bytes
// were written: a refusal and no answer at all both give -1.
TEST_F(uart_link, command_result_follows_the_scanners_answer) {
    const ack_answer cases[] = {
        {zq::vs::ack_mode::ack, 0}, {zq::vs::ack_mode::nack, -1}, {zq::vs::ack_mode::silent, -1}};
    for (const auto& c : cases) {
        scanner().set_ack_mode(c.mode);
        EXPECT_EQ(zq_scanner_decode_start(), c.expected) << static_cast<int>(c.mode);
    }
}

TEST_F(uart_link, barcode_reaches_the_callback_and_is_acknowledged_once) {
    scanner().send_decode(3, "ABC");
    ASSERT_TRUE(log().wait_decodes(1));
    const auto d = log().decodes().front();
    EXPECT_EQ(d.type, 3);
    EXPECT_EQ(d.length, 3);
    // The data carries a terminating NUL that the length of 3 does not count. The explicit size of
    // 4 keeps that NUL in the expected string.
    EXPECT_EQ(d.data, std::string("ABC\0", 4));
    ASSERT_TRUE(scanner().wait_frames(1, 5s));
    // The wait above ends at the first frame. This pause gives a second acknowledgement time to
    // show up, so that the count of one means something.
    std::this_thread::sleep_for(100ms);
    const auto frames = scanner().frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, 0);
    EXPECT_EQ(frames[0].save, 0);
    EXPECT_TRUE(frames[0].payload.empty());
    // ACKs go straight to the line: no wake byte in front of them.
    bytes raw;
    for (const auto& [at, b] : scanner().raw_log()) raw.push_back(b);
    EXPECT_EQ(raw, k_ack_frame);
}

// Bit 0 of the flags asks for the acknowledgement and bit 1 has no influence: 0x01 and 0x03 get
// one, 0x00 and 0x02 get none.
TEST_F(uart_link, heartbeats_are_acknowledged_only_when_they_ask) {
    const struct {
        uint8_t flags;
        size_t acks;
    } cases[] = {{0x01, 1}, {0x00, 0}, {0x03, 1}, {0x02, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.flags));
        scanner().clear_log();
        log().clear();
        scanner().send_heartbeat(c.flags);
        // A barcode behind the heartbeat: its ACK shows that the heartbeat was handled.
        scanner().send_decode(3, "X");
        ASSERT_TRUE(log().wait_decodes(1));
        // The extra one is the barcode's own acknowledgement. This wait is met by at least that
        // many frames, so the pause and the exact count after it are what catch a surplus one.
        ASSERT_TRUE(scanner().wait_frames(c.acks + 1, 5s));
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(count_acks(scanner().frames()), c.acks + 1);
    }
}

TEST_F(uart_link, receive_path_separates_and_resynchronises_frames) {
    const bytes a = virtual_scanner::build_frame(6, {3, 'A'});
    const bytes b = virtual_scanner::build_frame(6, {3, 'B'});
    bytes bad = virtual_scanner::build_frame(6, {3, 'Q', 'Q', 'Q', 'Q'});
    // Inverts the check byte, the last of the frame, so the frame has the right length but must be
    // discarded.
    bad.back() ^= 0xFF;
    const struct {
        const char* name;
        bytes stream;
        // Each barcode has a one-letter text, so a single string compares both count and order. If
        // the bad frame got through, the last row would give "QB" and not "B".
        std::string expected;  // barcode texts, in order
    } cases[] = {
        {"two frames in one write", concat({a, b}), "AB"},
        {"noise before a frame", concat({{0x00, 0x12, 0x99, 0x00, 0xDD}, a}), "A"},
        {"bad check byte", concat({bad, b}), "B"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log().clear();
        // The noise row holds 0x99 and 0xDD with a zero between them, so the two head bytes must
        // be adjacent to start a frame.
        scanner().send_raw(c.stream);
        ASSERT_TRUE(log().wait_decodes(c.expected.size()));
        std::this_thread::sleep_for(50ms);
        std::string got;
        for (const auto& d : log().decodes()) got += d.data.substr(0, 1);
        EXPECT_EQ(got, c.expected);
    }
}

TEST_F(uart_link, frame_completed_before_the_resync_threshold_is_delivered) {
    const bytes a = virtual_scanner::build_frame(6, {3, 'A', 'B', 'C'});
    // The frame has 13 bytes: 8 of head, the barcode type, three letters and the check byte. The
    // cut falls right after the length, so the reader knows how much is missing.
    scanner().send_raw(bytes(a.begin(), a.begin() + 8));
    std::this_thread::sleep_for(50ms);
    scanner().send_raw(bytes(a.begin() + 8, a.end()));
    ASSERT_TRUE(log().wait_decodes(1));
    EXPECT_EQ(log().decodes()[0].data, std::string("ABC\0", 4));
}

TEST_F(uart_link, stale_partial_frame_is_dropped_after_the_resync_threshold) {
    const bytes a = virtual_scanner::build_frame(6, {3, 'A', 'B', 'C'});
    // A head that promises more bytes than ever come.
    scanner().send_raw(bytes(a.begin(), a.begin() + 10));
    // Ten of the 13 bytes were sent. The silence has to outlast the threshold, or the next frame's
    // first bytes would count as the missing three.
    std::this_thread::sleep_for(1500ms);
    scanner().send_raw(virtual_scanner::build_frame(6, {3, 'Z'}));
    ASSERT_TRUE(log().wait_decodes(1));
    // The first barcode logged is the new one, so nothing of the partial frame was delivered.
    EXPECT_EQ(log().decodes()[0].data, std::string("Z\0", 2));
}

// A barcode frame of `frame_size` bytes, its data a repeating run of printable bytes.
bytes barcode_frame(size_t frame_size) {
    // The payload opens with the barcode type, and nine more bytes are head and check byte. For a
    // size of 69 the payload is 60 bytes, the type and 59 of data. The smallest frame this can
    // build is 10 bytes. Data runs from '!' to 'z', so it never contains the head bytes 0x99 and
    // 0xDD.
    bytes payload = {3};
    for (size_t i = 0; payload.size() + 9 < frame_size; ++i)
        payload.push_back(static_cast<uint8_t>('!' + i % 90));
    return virtual_scanner::build_frame(6, payload);
}

// Writes `stream` in chunks of `chunk` bytes, the k-th not before start + k * period.
void write_paced(virtual_scanner& scanner, const bytes& stream, size_t chunk,
                 std::chrono::microseconds period) {
    // Deadlines are counted from one start time, so a late write does not delay all the later
    // ones. The first chunk goes out at once.
    const auto start = std::chrono::steady_clock::now();
    for (size_t at = 0, k = 0; at < stream.size(); at += chunk, ++k) {
        std::this_thread::sleep_until(start + k * period);
        // Cuts the last chunk short when the stream is not a multiple of the chunk size.
        const size_t end = std::min(stream.size(), at + chunk);
        scanner.send_raw(
            bytes(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(end)));
    }
}

// For tests that open the port themselves, because they need their own speed or watch the change
// from closed to open.
struct uart_closed : uart_session {
    uart_closed() { open_on_start_ = false; }
};

// A frame whose bytes keep coming, however slowly the sender paces them, is delivered
// whole. The pseudo-terminal does not pace bytes, so a slow line is paced by the writes.
TEST_F(uart_closed, slow_frames_that_keep_growing_are_delivered) {
    using std::chrono::microseconds;
    // The first row spreads its bytes over 68 periods, about 680 ms. The second sends 32 chunks,
    // the last after 31 periods, about 2.7 s. That is longer than the 1.5 s of silence that drops
    // a partial frame above, so what counts is the gap between bytes and not the age of the frame.
    const struct {
        const char* name;
        uint32_t baud_code;
        size_t frame_size;
        size_t chunk;
        microseconds period;
    } cases[] = {
        {"69 bytes at 115200, a byte every 10 ms", 10, 69, 1, 10ms},
        // 64 bytes take 66.7 ms at 9600 baud; a 20 ms pause follows each 64.
        {"2 KiB at 9600 baud, a 20 ms pause every 64 bytes", 5, 2048, 64, microseconds(86667)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log().clear();
        auto param = zq::test::uart_param(link().slave_path());
        param.uiBaud = c.baud_code;
        ASSERT_EQ(zq_scanner_uart_open(param), 0);
        const bytes frame = barcode_frame(c.frame_size);
        ASSERT_EQ(frame.size(), c.frame_size);
        write_paced(scanner(), frame, c.chunk, c.period);
        ASSERT_TRUE(log().wait_decodes(1, 5s));
        const auto d = log().decodes().front();
        // Skips the 8 head bytes and the type, and leaves out the check byte. The callback's data
        // adds the NUL.
        EXPECT_EQ(d.data, std::string(frame.begin() + 9, frame.end() - 1) + '\0');
        // Closing here makes the next row start from a closed port with its own speed.
        EXPECT_EQ(zq_scanner_uart_close(), 0);
    }
}

// A stray frame head that declares a long frame holds back neither the barcode behind it
// nor the answer to a command issued right after.
TEST_F(uart_link, stray_head_does_not_hold_back_the_frames_behind_it) {
    // The lengths go into the head high byte first: 1000 is 0x3E8, sent as 00 00 03 E8.
    for (const uint32_t length : {1000u, 4096u, 20000u, 65535u}) {
        SCOPED_TRACE(length);
        log().clear();
        const bytes stray = {0x99,
                             0xDD,
                             0x00,
                             0x06,
                             static_cast<uint8_t>(length >> 24),
                             static_cast<uint8_t>(length >> 16),
                             static_cast<uint8_t>(length >> 8),
                             static_cast<uint8_t>(length)};
        scanner().send_raw(concat({stray, virtual_scanner::build_frame(6, {3, 'B'})}));
        // Well within the half second that a frame of 1000 bytes takes at this speed.
        ASSERT_TRUE(log().wait_decodes(1, 300ms));
        EXPECT_EQ(log().decodes().front().data, std::string("B\0", 2));
        // This time nothing follows the stray head, so the next bytes on the line are the answer
        // to the command below. The command succeeds only if the reader finds that answer behind
        // the head.
        scanner().send_raw(stray);
        EXPECT_EQ(zq_scanner_decode_start(), 0) << errno;
    }
}

// Heartbeats behind a stray head do not keep it waiting: a barcode sent after them
// arrives within a second.
TEST_F(uart_link, stray_head_followed_by_heartbeats_does_not_hold_back_a_barcode) {
    scanner().send_raw({0x99, 0xDD, 0x00, 0x06, 0x00, 0x00, 0x4E, 0x20});  // 20000 bytes
    // The heartbeats bring bytes for about half a second, so the line never falls silent as in the
    // stale frame test. They do not ask for an acknowledgement and come nowhere near the declared
    // 20000 bytes.
    for (int i = 0; i < 10; ++i) {
        scanner().send_heartbeat(0x00);
        std::this_thread::sleep_for(50ms);
    }
    scanner().send_decode(3, "H");
    ASSERT_TRUE(log().wait_decodes(1, 1s));
    EXPECT_EQ(log().decodes().front().data, std::string("H\0", 2));
}

TEST_F(uart_link, commands_from_several_threads_each_get_their_own_answer) {
    constexpr int threads = 4;
    // Each thread gets its own identifier and value, so an answer handed to the wrong thread shows
    // up as a wrong number.
    for (int i = 0; i < threads; ++i)
        scanner().set_numeric(static_cast<uint16_t>(0x1050 + i), 1000u + i);
    std::vector<std::future<bool>> results;
    for (int i = 0; i < threads; ++i) {
        // The async policy forces real threads. Without it the calls could be deferred and run one
        // after another in get().
        results.push_back(std::async(std::launch::async, [i] {
            bool all = true;
            for (int round = 0; round < 3; ++round) {
                // The identifier is sent high byte first and matches the 0x1050 + i set above.
                uint8_t id[2] = {0x10, static_cast<uint8_t>(0x50 + i)};
                uint8_t value[4] = {};
                all &= zq_cmd_get_process(id, value, sizeof value) == 4;
                // The value arrives low byte first: 1002 is 0x3EA and comes as EA 03 00 00. The
                // top byte is widened to unsigned before the shift, so it cannot reach the sign
                // bit of an int.
                const uint32_t v =
                    value[0] | (value[1] << 8) | (value[2] << 16) | (uint32_t{value[3]} << 24);
                // Accumulates instead of returning early, so all three rounds run and one bad
                // answer still fails the thread.
                all &= v == 1000u + static_cast<uint32_t>(i);
            }
            return all;
        }));
    }
    for (auto& r : results) EXPECT_TRUE(r.get());
}

TEST_F(uart_link, hung_up_line_does_not_make_the_reader_spin) {
    link().hang_up();
    // Lets the reader notice the hang-up first, so that the measurement covers its steady
    // behaviour.
    std::this_thread::sleep_for(100ms);
    // The thread is looked up by name, so this string must match the name the receiving thread
    // carries. A negative reading ends the test before it is used in the difference.
    const long before = thread_cpu_ms("zq_uart_rcv");
    ASSERT_GE(before, 0);
    std::this_thread::sleep_for(1s);
    // A reader that spins burns the whole second; one that pauses barely registers.
    EXPECT_LT(thread_cpu_ms("zq_uart_rcv") - before, 500);
}

TEST_F(uart_closed, commands_are_refused_until_open_and_after_close) {
    EXPECT_EQ(zq_scanner_decode_start(), -1);
    ASSERT_EQ(zq_scanner_uart_open(zq::test::uart_param(link().slave_path())), 0);
    EXPECT_EQ(zq_scanner_decode_start(), 0);
    EXPECT_EQ(zq_scanner_uart_close(), 0);
    EXPECT_EQ(zq_scanner_decode_start(), -1);
    ASSERT_TRUE(scanner().wait_frames(1, 5s));
    // Three commands were issued but one frame arrived: the refused ones, before the open and
    // after the close, wrote nothing to the line.
    EXPECT_EQ(scanner().frames().size(), 1u);
    EXPECT_EQ(log().states(), (std::vector<uint8_t>{1, 0}));
}

TEST_F(uart_closed, command_from_inside_the_connect_callback_is_refused) {
    // Starts at a value that is neither success nor failure, so -1 afterwards proves that the
    // callback ran and that its command was refused.
    std::atomic<int32_t> inside{42};
    log().set_state_action([&](uint8_t state) {
        // The action refers to a local of this test, and the check for state 1 keeps a later
        // disconnection report from writing to it.
        if (state == 1) inside = zq_scanner_decode_start();
    });
    ASSERT_EQ(zq_scanner_uart_open(zq::test::uart_param(link().slave_path())), 0);
    EXPECT_EQ(inside.load(), -1);
    // The refusal lasts only while the open is in progress: once it has returned, the same command
    // passes.
    EXPECT_EQ(zq_scanner_decode_start(), 0);
}

TEST_F(uart_closed, commands_are_refused_after_deinit_and_pass_again_after_init) {
    ASSERT_EQ(zq_scanner_uart_open(zq::test::uart_param(link().slave_path())), 0);
    // Deinit comes without a close, so commands are refused because of the library's state and not
    // for lack of a port.
    ASSERT_EQ(zq_scanner_deinit(), 0);
    EXPECT_EQ(zq_scanner_decode_start(), -1);
    ASSERT_EQ(zq_scanner_init(), 0);
    EXPECT_EQ(zq_scanner_decode_start(), 0);  // the port stayed open
    // Opening over the port that survived deinit must work like any other second open.
    ASSERT_EQ(zq_scanner_uart_open(zq::test::uart_param(link().slave_path())), 0);
    EXPECT_EQ(zq_scanner_decode_start(), 0);
}

TEST(uart_lifecycle, process_may_exit_with_the_port_open_and_without_deinit) {
    // The threadsafe style starts the test binary afresh for the child. A plain fork would copy
    // only the calling thread, and the library has a receiving thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Exit codes 2, 3 and 4 tell which step failed. std::exit runs static destructors and exit
    // handlers while the port is open, which is the situation under test, and it does not destroy
    // the local link.
    EXPECT_EXIT(
        {
            zq::vs::pty_link link;
            if (zq_scanner_init() != 0) std::_Exit(2);
            if (zq_scanner_uart_open(zq::test::uart_param(link.slave_path())) != 0) std::_Exit(3);
            if (zq_scanner_decode_start() != 0) std::_Exit(4);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(uart_lifecycle, init_and_deinit_repeat_with_the_callbacks_kept) {
    // The log is one instance shared by the whole process, so entries of earlier tests are cleared
    // first.
    auto& log = zq::test::callback_log::instance();
    log.clear();
    ASSERT_EQ(zq_scanner_decode_data_fun_register(zq::test::callback_log::on_decode), 0);
    ASSERT_EQ(zq_scanner_comm_state_fun_register(zq::test::callback_log::on_state), 0);
    // A null callback is refused and must not displace the registered one, which the barcodes in
    // the loop confirm.
    EXPECT_EQ(zq_scanner_decode_data_fun_register(nullptr), -1);
    EXPECT_EQ(zq_scanner_comm_state_fun_register(nullptr), -1);
    // Puts the library in the uninitialised state, so the first round starts like the later ones.
    EXPECT_EQ(zq_scanner_deinit(), 0);
    zq::vs::pty_link link;
    for (size_t round = 1; round <= 3; ++round) {
        ASSERT_EQ(zq_scanner_init(), 0);
        // A second init without a deinit succeeds, and the single deinit at the end of the round
        // is enough to undo both.
        EXPECT_EQ(zq_scanner_init(), 0);
        ASSERT_EQ(zq_scanner_uart_open(zq::test::uart_param(link.slave_path())), 0);
        link.scanner().send_decode(3, "R");
        // The log is not cleared between rounds, so the expected count grows with them. The
        // callbacks were registered once, before the loop, so each new barcode shows that they
        // outlived a deinit.
        ASSERT_TRUE(log.wait_decodes(round));
        EXPECT_EQ(zq_scanner_decode_start(), 0);
        EXPECT_EQ(zq_scanner_uart_close(), 0);
        EXPECT_EQ(zq_scanner_deinit(), 0);
        EXPECT_EQ(zq_scanner_decode_start(), -1);
    }
    // Each round adds one connection and one disconnection. The deinit after the close reports
    // nothing more.
    EXPECT_EQ(log.states(), (std::vector<uint8_t>{1, 0, 1, 0, 1, 0}));
}

}  // namespace
