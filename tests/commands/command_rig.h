// SPDX-License-Identifier: MIT
// The command tests run unchanged against both libraries. Each test executable links the
// shared cases (shared_commands_test.cpp) with one library half that defines the rig: how
// a session with a virtual scanner is set up and torn down for that library, and what its
// transport puts on the wire around each frame.
#pragma once

#include <gtest/gtest.h>
#include <algorithm>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "callback_log.h"
#include "virtual_scanner.h"
#include "wire_frames.h"
#include "zq_scanner.h"

namespace zq::test {

using zq::vs::bytes;

// One library session: callbacks registered, library initialised, a virtual scanner
// connected. The destructor undoes all of it.
class command_rig {
  public:
    virtual ~command_rig() = default;
    // Sets the session up; false (with a gtest failure recorded) when it cannot.
    virtual bool start() = 0;
    virtual zq::vs::virtual_scanner& scanner() = 0;
    // deinit, then init and whatever makes the scanner usable again; false (with a gtest
    // failure recorded) when it is not.
    virtual bool restart() = 0;
    // Takes the scanner away as the library sees it (serial: the port closed; HID-POS: the
    // scanner unplugged) and waits until the library has reported it.
    virtual bool detach() = 0;
    // The bytes the scanner receives when the library sends `frames`, in order.
    virtual bytes stream_of(const std::vector<bytes>& frames) const = 0;
};

// Defined by each library half.
std::unique_ptr<command_rig> make_command_rig();
extern const char* const k_version_text;  // the library's own version text

inline bytes pattern(size_t n, uint8_t seed) {
    bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + 7 * i);
    return b;
}

// A call and what it must produce: its result and the exact frames the scanner receives.
struct frame_case {
    std::string name;
    std::function<int32_t()> call;
    int32_t result;
    std::vector<bytes> frames;
    // The last frame is answered by the scanner after the call has returned (the serial
    // library's heartbeat-type follow-up): let that answer pass before the next command.
    bool answered_after_return = false;
};

// A call that must be refused before anything is sent.
struct refusal_case {
    std::string name;
    std::function<int32_t()> call;
};

// Every wire command type the tests name.
namespace cmd {
inline constexpr uint8_t ack = 0, nack = 1, get = 2, set = 3, decode_start = 4, reset = 9,
                         play_beep = 13, setcode_sw = 14, scan_sw = 15, heartbeat = 16;
}

class commands : public ::testing::Test {
  protected:
    void SetUp() override {
        rig_ = make_command_rig();
        ASSERT_TRUE(rig_->start());
        scanner().clear_log();
    }
    void TearDown() override { rig_.reset(); }

    zq::vs::virtual_scanner& scanner() { return rig_->scanner(); }
    callback_log& log() { return callback_log::instance(); }

    std::vector<uint8_t> raw_bytes() {
        std::vector<uint8_t> out;
        for (const auto& [at, b] : scanner().raw_log()) out.push_back(b);
        return out;
    }

    // Lets every answer the scanner has decided on reach the library and be dropped there.
    // The scanner answers a frame on the thread that fed it, before it takes in the next
    // bytes; so once it has recorded the ACK of a barcode sent now, its earlier answers
    // have been written. A second barcode then arrives behind them, and its callback means
    // the library's receive thread has passed them. The log is cleared afterwards.
    void sync_with_scanner() {
        for (int round = 0; round < 2; ++round) {
            const size_t decodes = log().decodes().size();
            const size_t frames = scanner().frames().size();
            scanner().send_decode(0x7E, "sync");
            ASSERT_TRUE(log().wait_decodes(decodes + 1));
            ASSERT_TRUE(scanner().wait_frames(frames + 1, std::chrono::seconds(5)));  // its ACK
        }
        scanner().clear_log();
    }

    void run(const frame_case& c) {
        SCOPED_TRACE(c.name);
        scanner().clear_log();
        EXPECT_EQ(c.call(), c.result);
        ASSERT_TRUE(scanner().wait_frames(c.frames.size(), std::chrono::seconds(5)));
        EXPECT_EQ(raw_bytes(), rig_->stream_of(c.frames));
        if (c.answered_after_return) sync_with_scanner();
    }
    void run(const std::vector<frame_case>& cases) {
        for (const auto& c : cases) run(c);
    }

    // The call returns -1 and sends nothing: a command behind it is the first frame the
    // scanner sees.
    void expect_refused(const refusal_case& c) {
        SCOPED_TRACE(c.name);
        scanner().clear_log();
        EXPECT_EQ(c.call(), -1);
        scanner().set_numeric(0x1000, 3);
        EXPECT_EQ(zq_scanner_get_trigger_mode(), 3);
        EXPECT_EQ(raw_bytes(), rig_->stream_of({wire_frame(0, cmd::get, {0x00, 0x10, 0x00})}));
    }
    void expect_refused(const std::vector<refusal_case>& cases) {
        for (const auto& c : cases) expect_refused(c);
    }

    // Until the hook is replaced, the scanner answers every GET with the asked key
    // followed by `value`, and does nothing else with it.
    void answer_gets_with(bytes value) {
        auto& s = scanner();
        s.set_frame_hook([&s, value](const zq::vs::frame& f) {
            if (f.type != cmd::get || f.payload.size() < 3) return false;
            bytes reply(3 + value.size());
            std::copy(value.begin(), value.end(),
                      std::copy(f.payload.begin(), f.payload.begin() + 3, reply.begin()));
            s.send_frame(cmd::set, reply);
            return true;
        });
    }

    std::unique_ptr<command_rig> rig_;
};

}  // namespace zq::test
