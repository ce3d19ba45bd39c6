// SPDX-License-Identifier: MIT
// A HID-POS scanner as a line on an event loop: one hid_device whose node is read, and
// followed through hot-plug, by entries of the loop's dispatcher (the reader and monitor of
// the context's hid_host, shared by its HID-POS lines). Its reports and connection changes
// reach the scanner on the loop's handlers; frames are written from the loop, in 64-byte
// reports.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "base/dispatcher.h"
#include "hal/hal_hid_device.h"
#include "hal/line.h"

namespace zq {

class hid_line final : public line {
  public:
    static constexpr uint16_t k_vendor_id = 0x9901;
    static constexpr uint16_t k_product_id = 0x0305;

    // Runs on `host`, whose dispatcher is `loop`.
    hid_line(dispatcher& loop, hid::hid_host& host, hid::hid_match match);
    ~hid_line() override;

    int32_t open(line_events& events) override;
    void close() override;
    bool up() const override { return up_; }
    partial_frame_limits partial_frame_ms(uint32_t frame_len) const override;
    std::chrono::microseconds wake_pause() const override { return std::chrono::microseconds{0}; }
    void wake() override {}
    int32_t write_frame(const uint8_t* data, uint32_t length) override;

  private:
    // What the device's threads report, handed to the loop. Outlives the line while a
    // report of it is still on its way there.
    struct relay final : transport_events, std::enable_shared_from_this<relay> {
        dispatcher* loop;
        std::atomic<hid_line*> target{nullptr};  // written on the loop; null once closed
        std::thread::id opener;                  // the thread inside open(), if any
        int32_t bytes_received(const uint8_t* data, uint32_t length) override;
        void line_changed(uint8_t state) override;
    };
    static void on_state(void* self, uint8_t state);

    dispatcher& loop_;
    hid::hid_host& host_;
    hid::hid_match match_;
    std::unique_ptr<hid::hid_device> device_;
    std::shared_ptr<relay> relay_;
    line_events* events_ = nullptr;
    bool up_ = false;
};

}  // namespace zq
