// SPDX-License-Identifier: MIT
// A HID-POS scanner as a line on an event loop: one hid_device whose node is read, and
// followed through hot-plug, by entries of the loop's dispatcher (the reader and monitor of
// the context's hid_host, shared by its HID-POS lines). Its reports and connection changes
// reach the scanner on the loop's handlers, with the loop's lock held; frames are written
// from the loop, in 64-byte reports.
#pragma once

#include <cstdint>
#include <memory>

#include "hal/hid/hal_hid_device.h"
#include "hal/line.h"

namespace zq {

class hid_line final : public line, private transport_events {
  public:
    static constexpr uint16_t k_vendor_id = 0x9901;
    static constexpr uint16_t k_product_id = 0x0305;

    // Runs on `host`, whose owner's lock is held by every call of the line, and by the
    // host's handlers that report to it.
    hid_line(hid::hid_host& host, hid::hid_match match);
    ~hid_line() override;

    int32_t open(line_events& events) override;
    void close() override;
    bool up() const override { return up_; }
    std::string node() const override { return up_ ? device_->adopted_node() : std::string(); }
    partial_frame_limits partial_frame_ms(uint32_t frame_len) const override;
    std::chrono::microseconds wake_pause() const override { return std::chrono::microseconds{0}; }
    void wake() override {}
    int32_t write_frame(const uint8_t* data, uint32_t length) override;

  private:
    // What the device reports: its reports' payloads, and its connection changes.
    int32_t bytes_received(const uint8_t* data, uint32_t length) override;
    void line_changed(uint8_t /*state*/) override {}
    static void on_state(void* self, uint8_t state);

    hid::hid_host& host_;
    hid::hid_match match_;
    std::unique_ptr<hid::hid_device> device_;
    line_events* events_ = nullptr;  // null once closed: what comes then is dropped
    bool opening_ = false;           // inside open(), which looks at up() itself
    bool up_ = false;
};

}  // namespace zq
