// SPDX-License-Identifier: MIT
// The HID-POS line on the event loop.
#include "hal/hid/hid_line.h"

#include <cerrno>

namespace zq {
namespace {

constexpr uint16_t k_unused_id = 0x0101;

}  // namespace

hid_line::hid_line(hid::hid_host& host, hid::hid_match match)
    : host_(host), match_(std::move(match)) {}

hid_line::~hid_line() {
    close();
}

// A scanner sends a long frame as a run of 64-byte reports, each within a few ms of the
// last: a frame that has had no report for 100 ms is not coming. In all it may take a
// second, and a quarter of a ms per byte.
partial_frame_limits hid_line::partial_frame_ms(uint32_t frame_len) const {
    return {.idle_ms = 100, .cap_ms = 1000 + frame_len / 4};
}

int32_t hid_line::open(line_events& events) {
    auto device = std::make_unique<hid::hid_device>();
    if (device->set_match(match_) != 0 || device->host_on(host_) != 0) return -1;
    events_ = &events;
    device_ = std::move(device);
    device_->set_receiver(this);
    device_->state_fun_register(this, &hid_line::on_state);
    // A scanner attached now is adopted before init returns.
    opening_ = true;
    const int32_t r = device_->init(k_vendor_id, k_product_id, k_unused_id);
    opening_ = false;
    if (r != 0) {
        const int error = errno;
        device_.reset();
        events_ = nullptr;
        up_ = false;
        errno = error;
        return -1;
    }
    return 0;
}

void hid_line::close() {
    if (!device_) return;
    events_ = nullptr;  // the release's report of 0 is the closer's to make
    device_->deinit();
    device_->state_fun_register(nullptr, nullptr);
    device_->set_receiver(nullptr);
    device_.reset();
    up_ = false;
}

int32_t hid_line::write_frame(const uint8_t* data, uint32_t length) {
    if (!device_ || !up_) return -1;
    return device_->send(data, length) == static_cast<int32_t>(length) ? 0 : -1;
}

int32_t hid_line::bytes_received(const uint8_t* data, uint32_t length) {
    if (data != nullptr && length != 0 && events_ != nullptr) events_->line_bytes(data, length);
    return -1;  // the scanner keeps its own time for a partial frame
}

void hid_line::on_state(void* self, uint8_t state) {
    auto* line = static_cast<hid_line*>(self);
    const bool up = state != 0;
    if (line->opening_) {
        line->up_ = up;
        return;
    }
    if (line->events_ == nullptr || line->up_ == up) return;
    line->up_ = up;
    line->events_->line_state(up);
}

}  // namespace zq
