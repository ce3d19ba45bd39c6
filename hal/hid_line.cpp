// SPDX-License-Identifier: MIT
// The HID-POS line on the event loop.
#include "hal/hid_line.h"

#include <cerrno>
#include <vector>

namespace zq {
namespace {

constexpr uint16_t k_unused_id = 0x0101;

}  // namespace

hid_line::hid_line(dispatcher& loop, hid::hid_host& host, hid::hid_match match)
    : loop_(loop), host_(host), match_(std::move(match)) {}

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
    auto r = std::make_shared<relay>();
    r->loop = &loop_;
    r->target.store(this);
    r->opener = std::this_thread::get_id();
    events_ = &events;
    relay_ = r;
    device_ = std::move(device);
    device_->set_receiver(r.get());
    device_->state_fun_register(r.get(), &hid_line::on_state);
    // A scanner attached now is adopted (and reported, on this thread) before init returns.
    if (device_->init(k_vendor_id, k_product_id, k_unused_id) != 0) {
        const int error = errno;
        r->target.store(nullptr);
        device_.reset();
        relay_.reset();
        events_ = nullptr;
        errno = error;
        return -1;
    }
    r->opener = std::thread::id{};
    return 0;
}

void hid_line::close() {
    if (!device_) return;
    if (relay_) relay_->target.store(nullptr);  // what is still on its way is dropped
    device_->deinit();
    device_->state_fun_register(nullptr, nullptr);
    device_->set_receiver(nullptr);
    device_.reset();
    relay_.reset();
    events_ = nullptr;
    up_ = false;
}

int32_t hid_line::write_frame(const uint8_t* data, uint32_t length) {
    if (!device_ || !up_) return -1;
    return device_->send(data, length) == static_cast<int32_t>(length) ? 0 : -1;
}

// The reader's thread: the report's payload goes to the loop.
int32_t hid_line::relay::bytes_received(const uint8_t* data, uint32_t length) {
    if (data == nullptr || length == 0) return -1;
    if (in_hosted_call()) {
        // On the loop, with its lock held: straight to the scanner.
        hid_line* const line = target.load();
        if (line != nullptr && line->events_ != nullptr) line->events_->line_bytes(data, length);
        return -1;
    }
    std::vector<uint8_t> bytes(data, data + length);
    loop->post([self = shared_from_this(), bytes = std::move(bytes)] {
        hid_line* const line = self->target.load();
        if (line != nullptr && line->events_ != nullptr)
            line->events_->line_bytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
    });
    return -1;  // the scanner keeps its own time for a partial frame
}

void hid_line::relay::line_changed(uint8_t /*state*/) {}

// The thread that found the change: the opener's (inside init, which holds the loop's
// lock), or the loop's own (a hosted monitor's handler); one on another thread is handed
// to the loop.
void hid_line::on_state(void* self, uint8_t state) {
    auto* r = static_cast<relay*>(self);
    if (std::this_thread::get_id() == r->opener) {
        if (hid_line* line = r->target.load()) line->up_ = state != 0;
        return;
    }
    const auto apply = [](relay& to, uint8_t value) {
        hid_line* const line = to.target.load();
        if (line == nullptr || line->events_ == nullptr) return;
        const bool up = value != 0;
        if (line->up_ == up) return;
        line->up_ = up;
        line->events_->line_state(up);
    };
    if (in_hosted_call()) return apply(*r, state);
    r->loop->post([r = r->shared_from_this(), state, apply] { apply(*r, state); });
}

}  // namespace zq
