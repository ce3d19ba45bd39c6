// SPDX-License-Identifier: MIT
// The fixture of the HID-POS transport's tests (hal_hid_class_*) on virtual hidraw nodes,
// with the core left out: what the transport reports through its two functions, plugging
// a virtual scanner, and the transport shut down and every node unplugged afterwards.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "event_recorder.h"
#include "hid_rig.h"
#include "zq_hal_hid.h"

namespace zq::test {

using report = zq::vs::hid_report_link::report;

// One connection change as the transport reported it.
struct state_report {
    uint8_t state;
    std::thread::id thread;  // the thread that reported it
    void* param;             // the parameter registered with the function
};

// What the transport reported through its two functions.
struct transport_log {
    event_recorder<state_report> states;
    event_recorder<std::vector<uint8_t>> payloads;

    static transport_log& get() {
        static transport_log log;
        return log;
    }
    void clear() {
        states.clear();
        payloads.clear();
    }
    static void on_state(void* param, uint8_t state) {
        get().states.push({state, std::this_thread::get_id(), param});
    }
    static void on_data(uint8_t* data, uint32_t length) {
        get().payloads.push(std::vector<uint8_t>(data, data + length));
    }
    std::vector<state_report> state_reports() const { return states.events(); }
    std::vector<uint8_t> state_list() const {
        std::vector<uint8_t> out;
        for (const auto& r : states.events()) out.push_back(r.state);
        return out;
    }
    bool wait_states(size_t n) const { return states.wait_for_count(n, k_deadline); }
    bool wait_payloads(size_t n) const { return payloads.wait_for_count(n, k_deadline); }
    std::vector<std::vector<uint8_t>> payload_list() const { return payloads.events(); }
};

// Sends node N's own add message, and nothing else.
inline void announce(int node) {
    zq::vh::emit_uevent(
        zq::vh::kernel_uevent("add", zq::vh::hidraw_devpath(node, k_vid, k_pid), "hidraw"));
}

inline int s_state_param;

class hid_transport : public ::testing::Test {
  protected:
    void SetUp() override {
        zq::vh::reset();
        log().clear();
        ASSERT_EQ(hal_hid_class_rcv_data_fun_register(transport_log::on_data), 0);
        ASSERT_EQ(hal_hid_class_state_fun_register(&s_state_param, transport_log::on_state), 0);
    }
    void TearDown() override {
        hal_hid_class_deinit();
        links_.clear();
        zq::vh::reset();
    }
    static transport_log& log() { return transport_log::get(); }
    int32_t init(uint16_t vid = k_vid, uint16_t pid = k_pid) {
        return hal_hid_class_init(vid, pid, 0x0101);
    }
    zq::vs::hid_report_link& plug(int node, bool emit = true, uint16_t vid = k_vid,
                                  uint16_t pid = k_pid, uint32_t bus = zq::vh::bus_usb) {
        auto link = plug_scanner(node, emit, vid, pid, bus);
        EXPECT_NE(link, nullptr);
        links_.push_back(std::move(link));
        return *links_.back();
    }
    // Plugs a node and waits for the transport to report it and for the hot-plug thread
    // to be done with the plug's messages (which could otherwise act on a later device of
    // the same node).
    zq::vs::hid_report_link& plug_connected(int node) {
        EXPECT_TRUE(sync_hotplug());
        const size_t before = log().state_list().size();
        auto& link = plug(node);
        EXPECT_TRUE(log().wait_states(before + 1));
        EXPECT_TRUE(sync_hotplug());
        return link;
    }
    std::vector<uint8_t> drain_fifo() {
        std::vector<uint8_t> out(70000);
        const int32_t n = hal_hid_class_rcv(out.data(), static_cast<uint32_t>(out.size()), 0);
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return out;
    }
    // A round trip through the node: the scanner's report reaches the transport.
    void round_trip(zq::vs::hid_report_link& link) {
        const size_t before = log().payload_list().size();
        report r{};
        r[0] = 0x09;
        r[1] = 1;
        r[2] = 0x5A;
        link.send_report(r);
        ASSERT_TRUE(log().wait_payloads(before + 1));
    }

    std::vector<std::unique_ptr<zq::vs::hid_report_link>> links_;
};

}  // namespace zq::test
