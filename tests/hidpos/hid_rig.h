// SPDX-License-Identifier: MIT
// Helpers for tests of libzq_hidpos on virtual hidraw nodes: the test fixture, the wire
// view of the reports, and waiting until the hot-plug thread has dealt with every message
// sent so far.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hid_session.h"
#include "wire_frames.h"

namespace zq::test {

// A test of libzq_hidpos on virtual hidraw nodes: one hid_session per test, the callbacks
// recorded by callback_log.
class hidpos_session : public ::testing::Test {
  protected:
    void SetUp() override {
        session_.emplace();
        ASSERT_TRUE(session_->ready());
    }
    void TearDown() override { session_.reset(); }
    static callback_log& log() { return callback_log::instance(); }
    zq::vs::hid_report_link& plug(int node, bool emit = true) {
        auto* link = session_->plug(node, emit);
        EXPECT_NE(link, nullptr);
        return *link;
    }
    std::optional<hid_session> session_;
};

// A message no rule acts on.
inline void emit_harmless() {
    zq::vh::emit_uevent(zq::vh::kernel_uevent("change", "/devices/virtual/misc/zq_sync", "misc"));
}

// Returns once the hot-plug thread has handled every message sent before the call.
inline bool sync_hotplug() {
    emit_harmless();
    return zq::vh::wait_delivered(k_deadline);
}

// Bytes of a frame as the library builds it.
inline std::vector<uint8_t> frame_bytes(uint8_t type, const std::vector<uint8_t>& payload,
                                        uint8_t save = 0) {
    return wire_frame(save, type, payload);
}

// Payload bytes of the output reports, in order.
inline std::vector<uint8_t> report_stream(const std::vector<zq::vs::hid_report_link::report>& rs) {
    std::vector<uint8_t> out;
    for (const auto& r : rs) {
        const size_t n = std::min<size_t>(r[1], 62);
        out.insert(out.end(), r.begin() + 2, r.begin() + 2 + static_cast<long>(n));
    }
    return out;
}

}  // namespace zq::test
