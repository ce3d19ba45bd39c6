// SPDX-License-Identifier: MIT
// The HID-POS transport of libzq_hidpos.
#include "hal/hid/hal_hid_transport.h"

#include "include/zq_hidpos.h"
#include "include/zq_protocol.h"

namespace zq {
namespace {

constexpr uint16_t k_unused_id = 0x0101;

}  // namespace

hidraw_transport::hidraw_transport(hid::hid_device& device) : device_(device) {}

hidraw_transport::hidraw_transport(std::unique_ptr<hid::hid_device> device)
    : owned_(std::move(device)), device_(*owned_) {}

hidraw_transport::~hidraw_transport() = default;

// A scanner sends a long frame as a run of 64-byte reports, each within a few ms of the
// last (one every 8 to 10 ms is common): a frame that has had no report for 100 ms is
// not coming. In all it may take a second, and a quarter of a ms per byte (a report every
// 16 ms), so a 4 KiB frame has 2 s and the longest (64 KiB) 17.4 s.
partial_frame_limits hidraw_transport::partial_frame_ms(uint32_t frame_len) const {
    return {.idle_ms = 100, .cap_ms = 1000 + frame_len / 4};
}

int32_t hidraw_transport::start(transport_events& events) {
    events_.store(&events);
    device_.set_receiver(&events);
    device_.state_fun_register(this, &hidraw_transport::on_state);
    // May report an attached scanner (and run its set-up) before it returns; fails before
    // any report.
    const int32_t r =
        device_.init(hidraw_transport::k_vendor_id, hidraw_transport::k_product_id, k_unused_id);
    if (r != 0) {
        device_.state_fun_register(nullptr, nullptr);
        device_.set_receiver(nullptr);
        events_.store(nullptr);
    }
    return r;
}

void hidraw_transport::stop() {
    s_isDevAttached.store(false);
    // The scanner's threads have ended; the device reports a disconnection from here.
    device_.deinit();
    device_.state_fun_register(nullptr, nullptr);
    device_.set_receiver(nullptr);
    events_.store(nullptr);
}

bool hidraw_transport::accepts_commands() {
    return s_isDevAttached.load();
}

uint32_t hidraw_transport::before_frame() {
    return 0;
}

int32_t hidraw_transport::send(const uint8_t* data, uint32_t length) {
    return device_.send(data, length);
}

// Runs on the thread that reports the change: init's, deinit's or the hot-plug thread.
// The device holds none of the locks that its report reader or its send path take, so
// the set-up's reply gets through while this waits.
void hidraw_transport::on_state(void* self, uint8_t state) {
    auto* t = static_cast<hidraw_transport*>(self);
    t->s_isDevAttached.store(state != 0);
    if (auto* events = t->events_.load()) events->line_changed(state);
}

}  // namespace zq
