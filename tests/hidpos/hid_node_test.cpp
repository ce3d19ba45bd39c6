// SPDX-License-Identifier: MIT
// The HID-POS transport (hal_hid_class_*) of libzq_hidpos on one virtual hidraw node:
// opening the node while it is not ready, the registered functions, the report framing in
// both directions and the receive FIFO.
#include <errno.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hid_transport_fixture.h"

namespace zq::test {
namespace {

using namespace std::chrono_literals;

// ---- opening a node -------------------------------------------------------------------

TEST_F(hid_transport, open_is_retried_while_the_node_is_not_ready) {
    // The node is plugged without a message, so the open error is in place before the add message
    // starts the first open.
    ASSERT_EQ(init(), 0);
    size_t states = 0;
    for (int error : {EACCES, ENOENT}) {
        plug(2, false);
        // The next two opens fail and the third succeeds, so the single add message below leads to
        // a connection only if the open is tried again.
        zq::vh::set_open_error(2, error, 2);
        announce(2);
        ASSERT_TRUE(log().wait_states(++states)) << error;
        // Each pass yields two states, connected and then gone, so the running count is 1 and 2
        // for EACCES, then 3 and 4 for ENOENT.
        ASSERT_TRUE(zq::vh::unplug(2));
        ASSERT_TRUE(log().wait_states(++states)) << error;
        links_.clear();
    }
    // Only successful opens are counted, and the count survives the unplug: one open per pass,
    // with the four failed ones left out.
    EXPECT_EQ(zq::vh::open_count(2), 2);
}

TEST_F(hid_transport, open_retry_gives_up) {
    ASSERT_EQ(init(), 0);
    plug(2, false);
    // The failure count is far beyond what the retries can use up, so the open can't succeed
    // before the device gives up.
    zq::vh::set_open_error(2, EACCES, 1000000);
    announce(2);
    // The hot-plug thread retries while it handles the add message. Once this returns it has given
    // up, and the empty state list below is a final result, not an early look.
    ASSERT_TRUE(sync_hotplug());  // about two seconds of retrying
    EXPECT_TRUE(log().state_list().empty());
    EXPECT_EQ(zq::vh::open_count(2), 0);
    // With the error lifted, a new add message must connect: giving up ends the attempts for one
    // message, not for the node.
    zq::vh::set_open_error(2, 0, 0);
    announce(2);
    ASSERT_TRUE(log().wait_states(1));
}

TEST_F(hid_transport, other_open_errors_are_not_retried) {
    ASSERT_EQ(init(), 0);
    plug(2, false);
    // Just one open fails. If EIO were retried, the second attempt would succeed and report a
    // state, so an empty list shows there was none.
    zq::vh::set_open_error(2, EIO, 1);
    announce(2);
    ASSERT_TRUE(sync_hotplug());
    EXPECT_TRUE(log().state_list().empty());
    EXPECT_EQ(zq::vh::open_count(2), 0);
    announce(2);  // the next add message tries again
    ASSERT_TRUE(log().wait_states(1));
}

// ---- registration ---------------------------------------------------------------------

TEST_F(hid_transport, null_registrations_are_refused_and_keep_the_previous_function) {
    EXPECT_EQ(hal_hid_class_rcv_data_fun_register(nullptr), -1);
    // The refused call passes a different parameter too. The state report must still carry
    // &s_state_param, so neither half of the earlier registration may change.
    int other_param = 0;
    EXPECT_EQ(hal_hid_class_state_fun_register(&other_param, nullptr), -1);
    auto& link = plug(0, false);
    ASSERT_EQ(init(), 0);
    // The scanner was plugged before init(), which reports the connection before it returns; that
    // is why nothing waits here.
    ASSERT_EQ(log().state_list(), std::vector<uint8_t>{1});
    EXPECT_EQ(log().state_reports()[0].param, &s_state_param);
    round_trip(link);
}

// ---- reports --------------------------------------------------------------------------

struct chunk_case {
    uint32_t length;
    std::vector<std::pair<uint8_t, uint8_t>> reports;  // payload length, continuation flag
};

class hid_send : public hid_transport, public ::testing::WithParamInterface<chunk_case> {};

// An output report holds 0x09, the payload length, up to 56 payload bytes from byte 2, and in byte
// 63 a flag that is 1 while more reports of the same send follow.
TEST_P(hid_send, splits_into_reports_byte_exact) {
    auto& link = plug(0, false);
    ASSERT_EQ(init(), 0);
    std::vector<uint8_t> data(GetParam().length);
    // Steps of 7 modulo 256 don't repeat within 256 bytes, so in these lengths a shifted, swapped
    // or doubled chunk can't compare equal.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
    // Success is 0 here, not the number of bytes sent.
    ASSERT_EQ(hal_hid_class_send(data.data(), static_cast<uint32_t>(data.size())), 0);
    const auto& shape = GetParam().reports;
    ASSERT_TRUE(link.wait_reports(shape.size(), k_deadline));
    const auto reports = link.reports();
    ASSERT_EQ(reports.size(), shape.size());
    size_t offset = 0;
    for (size_t i = 0; i < shape.size(); ++i) {
        // The report starts zeroed and is compared whole, so the unused payload bytes and bytes 58
        // to 62 must be zero as well.
        report expected{};
        expected[0] = 0x09;
        expected[1] = shape[i].first;
        std::copy_n(data.begin() + static_cast<long>(offset), shape[i].first, expected.begin() + 2);
        expected[63] = shape[i].second;
        offset += shape[i].first;
        EXPECT_EQ(reports[i], expected) << "report " << i;
    }
    EXPECT_EQ(offset, data.size());
}

// The lengths sit around the 56-byte limit: 57 spills one byte into a second report, while 112
// ends exactly on a boundary, where the second report must already carry flag 0 and no empty third
// one may follow.
INSTANTIATE_TEST_SUITE_P(cases, hid_send,
                         ::testing::Values(chunk_case{1, {{1, 0}}}, chunk_case{56, {{56, 0}}},
                                           chunk_case{57, {{56, 1}, {1, 0}}},
                                           chunk_case{112, {{56, 1}, {56, 0}}},
                                           chunk_case{120, {{56, 1}, {56, 1}, {8, 0}}}),
                         [](const auto& info) { return std::to_string(info.param.length); });

TEST_F(hid_transport, send_refuses_null_and_empty) {
    auto& link = plug(0, false);
    ASSERT_EQ(init(), 0);
    uint8_t byte = 1;
    EXPECT_EQ(hal_hid_class_send(nullptr, 4), -1);
    EXPECT_EQ(hal_hid_class_send(&byte, 0), -1);
    // A valid send follows the refused ones. Its report must be the only one, which shows that the
    // refused calls wrote nothing.
    ASSERT_EQ(hal_hid_class_send(&byte, 1), 0);
    ASSERT_TRUE(link.wait_reports(1, k_deadline));
    EXPECT_EQ(link.reports().size(), 1u);
}

TEST_F(hid_transport, concurrent_sends_never_interleave_reports) {
    auto& link = plug(0, false);
    ASSERT_EQ(init(), 0);
    constexpr int k_frames = 20;
    auto sender = [](uint8_t fill) {
        // 150 bytes take three reports (56 + 56 + 38), and the fill value tells in each of them
        // which thread sent it.
        std::vector<uint8_t> data(150, fill);
        for (int i = 0; i < k_frames; ++i) hal_hid_class_send(data.data(), 150);
    };
    std::thread a(sender, 0xAA), b(sender, 0xBB);
    a.join();
    b.join();
    ASSERT_TRUE(link.wait_reports(2 * k_frames * 3, k_deadline));
    const auto reports = link.reports();
    // Whole frames may come in either order, but each group of three must carry one fill value and
    // end with flag 0. A report slipped in between would mix the values in a group.
    for (size_t i = 0; i + 2 < reports.size(); i += 3) {
        EXPECT_EQ(reports[i][2], reports[i + 1][2]);
        EXPECT_EQ(reports[i][2], reports[i + 2][2]);
        EXPECT_EQ(reports[i + 2][63], 0);
    }
}

struct input_case {
    const char* name;
    std::vector<uint8_t> head;  // report bytes from 0 on; the rest up to 64 is 0x61.. filler
    size_t fifo_bytes;          // payload bytes that reach the FIFO
    int callback_length;        // length given to the receive function, -1: not called
};

class hid_input : public hid_transport, public ::testing::WithParamInterface<input_case> {};

TEST_P(hid_input, report_is_handled) {
    auto& link = plug(0, false);
    ASSERT_EQ(init(), 0);
    const input_case& c = GetParam();
    report r{};
    // Byte i is 0x40 + i until the case's head overwrites the start. In the "full" case the
    // payload therefore runs from 0x42 to 0x7F, and in "plain" the filler behind 'C' must not
    // reach the FIFO.
    for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<uint8_t>(0x40 + i);
    std::copy(c.head.begin(), c.head.end(), r.begin());
    link.send_report(r);
    // A marker report behind it shows when the first has been dealt with.
    report marker{};
    marker[0] = 0x09;
    marker[1] = 1;
    marker[2] = 0xEE;
    link.send_report(marker);
    // A report with another id never reaches the receive function, leaving just the marker's call.
    // A report of length 0 does reach it, with no bytes.
    const size_t calls = c.callback_length < 0 ? 1 : 2;
    ASSERT_TRUE(log().wait_payloads(calls));
    const auto payloads = log().payload_list();
    ASSERT_EQ(payloads.size(), calls);
    std::vector<uint8_t> expected(r.begin() + 2, r.begin() + 2 + static_cast<long>(c.fifo_bytes));
    if (c.callback_length >= 0) {
        EXPECT_EQ(payloads[0].size(), static_cast<size_t>(c.callback_length));
        EXPECT_EQ(payloads[0], expected);
    }
    // The receive function doesn't consume the data: the FIFO still holds the payload of the first
    // report, if it had any, followed by the marker's byte.
    expected.push_back(0xEE);
    EXPECT_EQ(drain_fifo(), expected);
}

// Input reports have 62 payload bytes, from byte 2 to byte 63, with no continuation flag. Claimed
// lengths of 63 and 255 are cut to 62, so nothing past the report is read.
INSTANTIATE_TEST_SUITE_P(
    cases, hid_input,
    ::testing::Values(input_case{"plain", {0x09, 3, 'A', 'B', 'C'}, 3, 3},
                      input_case{"full", {0x09, 62}, 62, 62},
                      input_case{"other_report_id", {0x0A, 3, 'A', 'B', 'C'}, 0, -1},
                      input_case{"report_id_zero", {0x00, 3, 'A', 'B', 'C'}, 0, -1},
                      input_case{"length_zero", {0x09, 0}, 0, 0},
                      input_case{"length_63_clamped", {0x09, 63}, 62, 62},
                      input_case{"length_255_clamped", {0x09, 255}, 62, 62}),
    [](const auto& info) { return std::string(info.param.name); });

// A report is read only when all of its payload fits into the FIFO: the rest stay in the
// node until a read from the FIFO has made room, and nothing is cut or lost.
TEST_F(hid_transport, full_fifo_leaves_reports_in_the_node_until_read) {
    auto& link = plug(0, false);
    ASSERT_EQ(init(), 0);
    constexpr size_t k_room = 10;
    std::vector<uint8_t> sent_bytes;
    size_t sent = 0;
    // Fills the 65536-byte FIFO up to 10 free bytes: 1056 reports of 62 bytes and a last one of 54
    // make 65526.
    while (sent_bytes.size() < 65536 - k_room) {
        const size_t n = std::min<size_t>(62, 65536 - k_room - sent_bytes.size());
        report r{};
        r[0] = 0x09;
        r[1] = static_cast<uint8_t>(n);
        std::fill_n(r.begin() + 2, n, static_cast<uint8_t>(sent));
        link.send_report(r);
        sent_bytes.insert(sent_bytes.end(), r.begin() + 2, r.begin() + 2 + static_cast<long>(n));
        ++sent;
    }
    // All of these must be in the FIFO before the next report is sent, as that one is to meet
    // exactly 10 free bytes.
    ASSERT_TRUE(log().wait_payloads(sent));
    report last{};
    last[0] = 0x09;
    last[1] = 62;
    for (size_t i = 0; i < 62; ++i) last[2 + i] = static_cast<uint8_t>(0x80 + i);
    link.send_report(last);
    sent_bytes.insert(sent_bytes.end(), last.begin() + 2, last.end());
    // Given time, the reader still leaves it where it is.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(log().payload_list().size(), sent);
    EXPECT_EQ(hal_hid_class_rcv_buf_len(), static_cast<int32_t>(65536 - k_room));

    std::vector<uint8_t> received(1000);
    // Reading 1000 bytes leaves room for 1010, so the waiting 62-byte report must now come in
    // without any new report or message to prompt it.
    ASSERT_EQ(hal_hid_class_rcv(received.data(), 1000, 0), 1000);
    ASSERT_TRUE(log().wait_payloads(sent + 1));
    EXPECT_EQ(log().payload_list().back(), std::vector<uint8_t>(last.begin() + 2, last.end()));
    const auto rest = drain_fifo();
    received.insert(received.end(), rest.begin(), rest.end());
    // The first 1000 bytes and the drained rest together must equal everything sent, in order,
    // including the report that had to wait.
    EXPECT_EQ(received, sent_bytes);
}

TEST_F(hid_transport, fifo_is_closed_while_no_scanner_and_emptied_on_adoption) {
    ASSERT_EQ(init(), 0);
    auto& link = plug_connected(1);
    report r{};
    r[0] = 0x09;
    r[1] = 4;
    link.send_report(r);
    ASSERT_TRUE(log().wait_payloads(1));
    ASSERT_TRUE(zq::vh::unplug(1));
    ASSERT_TRUE(log().wait_states(2));
    // After the unplug the four bytes are still counted, yet a read returns 0: the FIFO is closed,
    // not emptied. Adopting the next scanner discards them, so old data can't mix with new.
    EXPECT_EQ(hal_hid_class_rcv_buf_len(), 4);
    uint8_t buf[8];
    EXPECT_EQ(hal_hid_class_rcv(buf, sizeof buf, 0), 0);
    plug_connected(1);
    EXPECT_EQ(hal_hid_class_rcv_buf_len(), 0);
    // Clearing a FIFO that is already empty still succeeds.
    EXPECT_EQ(hal_hid_class_rcv_buf_clear(), 0);
}

}  // namespace
}  // namespace zq::test
