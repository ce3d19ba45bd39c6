// SPDX-License-Identifier: MIT
// A serial port as a line on an event loop: the port's descriptor is watched for input and
// hang-ups; a lost port's device node is waited for on the kernel's uevent socket (watched
// in its place) and reopened, with the same settings, when the kernel announces it again.
// At any time the line has one descriptor open: the port's, or the uevent socket's.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/dispatcher.h"
#include "base/unique_fd.h"
#include "hal/line.h"
#include "hal/serial/hal_uart_internal.h"
#include "hal/serial/hal_uart_port.h"

namespace zq {

class serial_line final : public line {
  public:
    // `wake_ms` is the pause after the wake byte before each frame.
    serial_line(dispatcher& loop, std::string path, uart_line settings, uint32_t wake_ms);
    ~serial_line() override;

    int32_t open(line_events& events) override;
    void close() override;
    bool up() const override { return port_.valid(); }
    std::string node() const override { return up() ? path_ : std::string(); }
    partial_frame_limits partial_frame_ms(uint32_t frame_len) const override;
    std::chrono::microseconds wake_pause() const override;
    void wake() override;
    int32_t write_frame(const uint8_t* data, uint32_t length) override;

  private:
    void on_port(uint32_t events);
    void lose(const char* why);
    void watch_for_return();
    void on_uevents(uint32_t events);
    void try_reopen();
    bool adopt(port_descriptor fd, std::chrono::nanoseconds char_time);
    int32_t write_all(const uint8_t* data, uint32_t length);

    dispatcher& loop_;
    const std::string path_;
    const uart_line settings_;
    const uint32_t wake_ms_;
    const std::string node_name_;
    line_events* events_ = nullptr;

    port_descriptor port_;
    uint64_t port_watch_ = 0;
    std::chrono::nanoseconds char_time_{0};

    unique_fd uevents_;
    uint64_t uevent_watch_ = 0;
    uint64_t retry_timer_ = 0;
    std::chrono::steady_clock::time_point retry_until_{};
};

}  // namespace zq
