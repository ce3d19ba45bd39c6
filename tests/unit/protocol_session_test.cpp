// SPDX-License-Identifier: MIT
// Two protocol sessions side by side, each over a link that records what it is given: a
// frame scanned on one reaches only that one's decode-data function, its reply wait and its
// link, never the other's.
#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "include/zq_protocol.h"
#include "protocol/sc_link.h"
#include "protocol/sc_reply.h"
#include "protocol/sc_session.h"
#include "wire_frames.h"

namespace {

using bytes = std::vector<uint8_t>;
namespace reply = zq::reply;

const bytes k_ack = zq::test::wire_frame(0, SC_CMD_ACK, {});
const bytes k_barcode = zq::test::wire_frame(0, SC_CMD_DECODE_DATA, {0x03, 'A', 'B', 'C'});
const bytes k_reply_payload = {0x00, 0x10, 0x10, 0, 0, 0, 42};
const bytes k_reply = zq::test::wire_frame(0, SC_CMD_SET, k_reply_payload);

class recording_link final : public zq::frame_link {
  public:
    int32_t send(const uint8_t* data, uint32_t length) override {
        std::lock_guard lock(lock_);
        frames_.emplace_back(data, data + length);
        return static_cast<int32_t>(length);
    }
    std::vector<bytes> frames() {
        std::lock_guard lock(lock_);
        return frames_;
    }

  private:
    std::mutex lock_;
    std::vector<bytes> frames_;
};

// The barcodes each decode-data function was handed (the functions carry no context, so
// each session gets a function of its own).
std::vector<bytes> s_decoded[2];

template <int N>
int32_t on_decode(uint8_t type, uint8_t* data, int32_t length) {
    bytes b{type};
    b.insert(b.end(), data, data + length);
    s_decoded[N].push_back(b);
    return 0;
}

// Two sessions, each with its own link and its own decode-data function.
struct two_sessions {
    recording_link links[2];
    zq::sc_session sessions[2] = {zq::sc_session(links[0]), zq::sc_session(links[1])};

    two_sessions() {
        for (auto& d : s_decoded) d.clear();
        sessions[0].init();
        sessions[1].init();
        EXPECT_EQ(sessions[0].decode_data_fun_register(on_decode<0>), 0);
        EXPECT_EQ(sessions[1].decode_data_fun_register(on_decode<1>), 0);
    }

    void scan(int on, bytes frame) {
        const auto r =
            sessions[on].scan_frame(frame.data(), static_cast<uint32_t>(frame.size()), UINT32_MAX);
        EXPECT_EQ(r.kind, zq::frame_scan::complete);
    }
};

TEST(protocol_session, a_barcode_reaches_only_the_session_it_was_scanned_on) {
    for (const int on : {0, 1}) {
        SCOPED_TRACE(on);
        two_sessions two;
        two.scan(on, k_barcode);
        const int other = 1 - on;
        EXPECT_EQ(s_decoded[on], (std::vector<bytes>{{0x03, 'A', 'B', 'C'}}));
        EXPECT_TRUE(s_decoded[other].empty());
        EXPECT_EQ(two.links[on].frames(), std::vector<bytes>{k_ack});
        EXPECT_TRUE(two.links[other].frames().empty());
    }
}

TEST(protocol_session, the_barcode_owner_is_set_per_session) {
    // Session 0's owner takes the barcodes and acknowledges them itself; session 1 hands
    // them to a registered function and leaves the acknowledging to its dispatcher.
    struct owner_case {
        int scanned_on;
        bool ack_sent;
    };
    for (const owner_case c : {owner_case{0, false}, owner_case{1, true}}) {
        SCOPED_TRACE(c.scanned_on);
        two_sessions two;
        ASSERT_EQ(two.sessions[1].decode_data_fun_register(on_decode<0>), 0);
        two.sessions[0].init();  // no registered function: the owner takes the barcodes
        two.sessions[0].set_barcode_owner([](uint8_t type, const uint8_t* data, int32_t n) {
            on_decode<0>(type, const_cast<uint8_t*>(data), n);
            return true;
        });
        two.scan(c.scanned_on, k_barcode);
        EXPECT_EQ(s_decoded[0].size(), 1u);
        EXPECT_EQ(two.links[c.scanned_on].frames(),
                  c.ack_sent ? std::vector<bytes>{k_ack} : std::vector<bytes>{});
        EXPECT_TRUE(two.links[1 - c.scanned_on].frames().empty());
        // The owner's own ACK goes out on its own link.
        EXPECT_EQ(two.sessions[0].send_decode_ack(), 0);
        EXPECT_EQ(two.links[0].frames().back(), k_ack);
        EXPECT_EQ(two.links[1].frames().size(), c.scanned_on == 1 ? 1u : 0u);
    }
}

TEST(protocol_session, a_reply_ends_only_the_wait_of_its_own_session) {
    // A wait armed at once (the exported wait) and one for a written frame (a command's).
    for (const bool written : {false, true}) {
        for (const int on : {0, 1}) {
            SCOPED_TRACE(testing::Message() << "written " << written << ", on " << on);
            two_sessions two;
            reply::waiter w[2];
            uint8_t buffer[2][16] = {};
            for (const int i : {0, 1}) {
                // The other session's wait can only time out; it is kept short.
                const uint32_t timeout_ms = i == on ? 5000 : 100;
                auto& ex = two.sessions[i].replies();
                if (written) {
                    ex.open(w[i], SC_CMD_SET, buffer[i], sizeof buffer[i], timeout_ms);
                    ex.sent(ex.expect(SC_CMD_GET, w[i].ticket), true);
                } else {
                    ex.open_direct(w[i], SC_CMD_SET, buffer[i], sizeof buffer[i], timeout_ms);
                }
            }
            two.scan(on, k_reply);
            const int other = 1 - on;
            EXPECT_EQ(two.sessions[on].replies().wait(w[on]),
                      static_cast<int32_t>(k_reply_payload.size()));
            EXPECT_EQ(bytes(buffer[on], buffer[on] + k_reply_payload.size()), k_reply_payload);
            EXPECT_EQ(two.sessions[other].replies().wait(w[other]), -1);
            EXPECT_EQ(w[other].why, reply::failure::timed_out);
            // The stored reply is the session's own too.
            EXPECT_EQ(two.sessions[on].wait_reply_len(),
                      static_cast<int32_t>(k_reply_payload.size()));
            EXPECT_EQ(two.sessions[other].wait_reply_len(), 0);
            EXPECT_TRUE(two.links[0].frames().empty());
            EXPECT_TRUE(two.links[1].frames().empty());
        }
    }
}

}  // namespace
