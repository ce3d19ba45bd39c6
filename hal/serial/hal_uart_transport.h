// SPDX-License-Identifier: MIT
// The serial transport: one serial driver, its port as the application opened it, and
// what libzq_uart has always done on that line (the wake byte before each frame, the
// partial-frame limits of the line's speed).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "hal/serial/hal_uart_driver.h"
#include "hal/zq_transport.h"
#include "include/zq_uart.h"

namespace zq {

class serial_transport final : public transport {
  public:
    // Over a driver that outlives the transport (the library's default one)...
    explicit serial_transport(uart_driver& driver);
    // ...or over one of its own.
    explicit serial_transport(std::unique_ptr<uart_driver> driver);
    ~serial_transport() override;

    partial_frame_limits partial_frame_ms(uint32_t frame_len) const override;
    int32_t start(transport_events& events) override;
    void stop() override;
    bool accepts_commands() override;
    uint32_t before_frame() override;
    uint32_t wake_pause_ms() const override { return wake_ms_.load(); }
    int32_t send(const uint8_t* data, uint32_t length) override;

    // zq_scanner_uart_open: 0, or -1 with errno set.
    int32_t open(const zq_uart_param_t& param);
    // Opens `path` (any length) with `line`; wake_ms is the pause after the wake byte
    // before each frame (-1: the default). 0, or -1 with errno set; a failed open changes
    // nothing.
    int32_t open_line(const std::string& path, const uart_line& line, int32_t wake_ms);
    // zq_scanner_uart_close: 1 when the scanner object heard of it, 0 when none runs.
    int32_t close();

  private:
    static void on_line(void* self, uint8_t state);
    void line_changed(uint8_t state);

    std::unique_ptr<uart_driver> owned_;  // declared first: destroyed after the uses below
    uart_driver& driver_;
    // Port-open flag: 1 while the port is open and commands are let through.
    std::atomic<int32_t> iPortOpen{0};
    // The pause after the wake byte before each frame.
    std::atomic<uint32_t> wake_ms_;
    // Line speed of the open port, in bits per second (0 while none was opened).
    std::atomic<int32_t> s_iLineRate{0};
    // The application's calls that change the port or the scanner's state (open, close,
    // start and stop) run one at a time. Never held by the serial reader thread, which
    // open and close may wait for.
    std::mutex call_lock_;
    // What commands may pass depends on, and the reports of its changes (the serial
    // reader's line changes among them) are decided in one order under this lock.
    std::mutex state_lock_;
    transport_events* events_ = nullptr;  // state_lock_: between start and stop
    bool port_kept_ = false;  // state_lock_: the application's port is open (its line may be lost)
};

}  // namespace zq
