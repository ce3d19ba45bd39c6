// SPDX-License-Identifier: MIT
// The HID-POS transport: one hidraw device followed through hot-plug, and what libzq_hidpos
// has always done with it (the connection set-up, the partial-frame limits of 64-byte
// reports).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "hal/hid/hal_hid_device.h"
#include "hal/zq_transport.h"

namespace zq {

class hidraw_transport final : public transport {
  public:
    // The USB IDs of the scanner in HID-POS mode.
    static constexpr uint16_t k_vendor_id = 0x9901;
    static constexpr uint16_t k_product_id = 0x0305;

    // Over a device that outlives the transport (the library's default one)...
    explicit hidraw_transport(hid::hid_device& device);
    // ...or over one of its own.
    explicit hidraw_transport(std::unique_ptr<hid::hid_device> device);
    ~hidraw_transport() override;

    partial_frame_limits partial_frame_ms(uint32_t frame_len) const override;
    int32_t start(transport_events& events) override;
    void stop() override;
    bool accepts_commands() override;
    uint32_t before_frame() override;
    int32_t send(const uint8_t* data, uint32_t length) override;

  private:
    static void on_state(void* self, uint8_t state);

    std::unique_ptr<hid::hid_device> owned_;  // declared first: destroyed after the uses below
    hid::hid_device& device_;
    // A scanner is adopted: commands may be queued. Without one every command fails at
    // once instead of waiting for a time-out it cannot avoid.
    std::atomic<bool> s_isDevAttached{false};
    std::atomic<transport_events*> events_{nullptr};
};

}  // namespace zq
