// The fixture of the HID-POS transport's tests (hal_hid_class_*) on virtual hidraw nodes,
// with the core left out: what the transport reports through its two functions, plugging
// a virtual scanner, and the transport shut down and every node unplugged afterwards.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "hid_rig.h"
#include "zq_hal_hid.h"

namespace zq::test {

using report = zq::vs::hid_report_link::report;

// What the transport reported through its two functions.
struct transport_log {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<uint8_t> states;
    std::vector<std::thread::id> state_threads;
    std::vector<void*> state_params;
    std::vector<std::vector<uint8_t>> payloads;

    static transport_log& get() {
        static transport_log log;
        return log;
    }
    void clear() {
        std::lock_guard lock(mu);
        states.clear();
        state_threads.clear();
        state_params.clear();
        payloads.clear();
    }
    static void on_state(void* param, uint8_t state) {
        auto& l = get();
        {
            std::lock_guard lock(l.mu);
            l.states.push_back(state);
            l.state_threads.push_back(std::this_thread::get_id());
            l.state_params.push_back(param);
        }
        l.cv.notify_all();
    }
    static void on_data(uint8_t* data, uint32_t length) {
        auto& l = get();
        {
            std::lock_guard lock(l.mu);
            l.payloads.emplace_back(data, data + length);
        }
        l.cv.notify_all();
    }
    std::vector<uint8_t> state_list() {
        std::lock_guard lock(mu);
        return states;
    }
    bool wait_states(size_t n) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, k_deadline, [&] { return states.size() >= n; });
    }
    bool wait_payloads(size_t n) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, k_deadline, [&] { return payloads.size() >= n; });
    }
    std::vector<std::vector<uint8_t>> payload_list() {
        std::lock_guard lock(mu);
        return payloads;
    }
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
