// Helpers for tests of libzq_hidpos on virtual hidraw nodes: plugging a virtual scanner,
// recording the transport's callbacks, and waiting until the hot-plug thread has dealt
// with every message sent so far.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "callback_log.h"
#include "hid_report_link.h"
#include "virtual_hidraw.h"
#include "wire_frames.h"
#include "zq_hidpos.h"

namespace zq::test {

inline constexpr auto k_deadline = std::chrono::seconds(10);
inline constexpr uint16_t k_vid = 0x9901;
inline constexpr uint16_t k_pid = 0x0305;

// Plugs a node and puts a virtual scanner on it.
inline std::unique_ptr<zq::vs::hid_report_link> plug_scanner(int node, bool emit_uevents = true,
                                                             uint16_t vid = k_vid,
                                                             uint16_t pid = k_pid,
                                                             uint32_t bus = zq::vh::bus_usb) {
    zq::vh::plug_options o;
    o.emit_uevents = emit_uevents;
    const int fd = zq::vh::plug(node, vid, pid, bus, o);
    if (fd < 0) return nullptr;
    return std::make_unique<zq::vs::hid_report_link>(fd);
}

// A test of libzq_hidpos on virtual hidraw nodes: a clean node registry, the callbacks
// recorded by callback_log, and the library shut down and every node unplugged afterwards.
class hidpos_session : public ::testing::Test {
  protected:
    void SetUp() override {
        zq::vh::reset();
        log().clear();
        log().set_state_action(nullptr);
        ASSERT_EQ(zq_scanner_decode_data_fun_register(callback_log::on_decode), 0);
        ASSERT_EQ(zq_scanner_comm_state_fun_register(callback_log::on_state), 0);
    }
    void TearDown() override {
        log().set_state_action(nullptr);
        zq_scanner_deinit();
        links_.clear();
        zq::vh::reset();
    }
    static callback_log& log() { return callback_log::instance(); }
    zq::vs::hid_report_link& plug(int node, bool emit = true) {
        links_.push_back(plug_scanner(node, emit));
        EXPECT_NE(links_.back(), nullptr);
        return *links_.back();
    }
    std::vector<std::unique_ptr<zq::vs::hid_report_link>> links_;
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
