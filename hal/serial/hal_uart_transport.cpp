// SPDX-License-Identifier: MIT
// The serial transport of libzq_uart.
#include "hal/serial/hal_uart_transport.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "base/zq_debug.h"
#include "include/zq_protocol.h"

namespace zq {
namespace {

constexpr uint32_t k_wake_pause_ms = 50;  // the scanner wakes on 0x00 and needs this long

int32_t fail(int error) {
    errno = error;
    return -1;
}

// Translates the open record's codes; false for the first rejected one.
bool translate(const zq_uart_param_t& p, uart_line* out) {
    static constexpr int32_t rates[] = {0, 600,   1200,  2400,  4800,  9600,
                                        0, 19200, 38400, 57600, 115200};
    if (p.uiBaud >= std::size(rates) || rates[p.uiBaud] == 0) return false;
    out->baud = rates[p.uiBaud];
    if (p.uiDataBits > 3) return false;
    out->data_bits = static_cast<uint8_t>(5 + p.uiDataBits);
    if (p.uiStopBits != 0 && p.uiStopBits != 2) return false;
    out->stop_bits = p.uiStopBits == 0 ? 1 : 2;
    static constexpr char parities[] = {'N', 'O', 'E'};
    if (p.uiParity >= std::size(parities)) return false;
    out->parity = parities[p.uiParity];
    if (p.uiFlowCtrl > 2) return false;
    out->flow = static_cast<uint8_t>(p.uiFlowCtrl);
    return true;
}

}  // namespace

serial_transport::serial_transport(uart_driver& driver)
    : driver_(driver), wake_ms_(k_wake_pause_ms) {
    driver_.set_line_handler(&serial_transport::on_line, this);
}

serial_transport::serial_transport(std::unique_ptr<uart_driver> driver)
    : owned_(std::move(driver)), driver_(*owned_), wake_ms_(k_wake_pause_ms) {
    driver_.set_line_handler(&serial_transport::on_line, this);
}

serial_transport::~serial_transport() {
    driver_.set_line_handler(nullptr, nullptr);
}

// Bytes may reach the reader in chunks (a USB serial bridge passes on up to 64 at a
// time): a frame that has had no bytes for 290 ms and twice the line time of 64 bytes
// (ten bits a byte) is not coming. In all it may take a second, and for each byte 10 ms
// or four times its line time, whichever is longer: a sender pacing its bytes far below
// the line's speed still gets its frame through (64 KiB at 115200: 11 minutes at most).
partial_frame_limits serial_transport::partial_frame_ms(uint32_t frame_len) const {
    const uint64_t rate = static_cast<uint64_t>(std::max(s_iLineRate.load(), 600));
    const uint64_t idle = 290 + uint64_t{64} * 10 * 2 * 1000 / rate;
    const uint64_t per_byte_us = std::max<uint64_t>(10'000, 10 * 4 * 1'000'000 / rate);
    return {.idle_ms = static_cast<uint32_t>(idle),
            .cap_ms = static_cast<uint32_t>(1000 + uint64_t{frame_len} * per_byte_us / 1000)};
}

// A port that the application left open across deinit and init, with its line up, takes
// commands again: init reports 1 on its thread, from where commands already pass.
int32_t serial_transport::start(transport_events& events) {
    std::lock_guard calls(call_lock_);
    driver_.set_receiver(&events);
    std::lock_guard lock(state_lock_);
    events_ = &events;
    if (port_kept_ && driver_.line_up()) {
        iPortOpen.store(1);
        events.line_changed(1);
    }
    return 0;
}

// The port stays as the application left it, closed to commands until the next init.
void serial_transport::stop() {
    std::lock_guard calls(call_lock_);
    {
        std::lock_guard lock(state_lock_);
        if (iPortOpen.exchange(0) == 1) events_->line_changed(0);
        events_ = nullptr;
    }
    driver_.set_receiver(nullptr);
}

bool serial_transport::accepts_commands() {
    return iPortOpen.load() == 1 && driver_.line_up();
}

uint32_t serial_transport::before_frame() {
    const uint8_t wake = 0x00;
    driver_.send(&wake, 1);
    return wake_ms_.load();
}

int32_t serial_transport::send(const uint8_t* data, uint32_t length) {
    return driver_.send(data, length);
}

void serial_transport::on_line(void* self, uint8_t state) {
    static_cast<serial_transport*>(self)->line_changed(state);
}

// Line changes of the open port, on the serial reader thread.
void serial_transport::line_changed(uint8_t state) {
    std::lock_guard lock(state_lock_);
    if (state == 0) {
        iPortOpen.store(0);
        // Commands already on their way fail now; outside init and deinit the application
        // was told 0 already.
        if (events_ != nullptr) events_->line_changed(0);
        return;
    }
    if (events_ == nullptr || !port_kept_) return;
    // The application learns of the return only through the callback, so commands are let
    // through before it runs.
    iPortOpen.store(1);
    events_->line_changed(1);
}

int32_t serial_transport::open(const zq_uart_param_t& param) {
    if (param.ucDevPath[0] == '\0') return fail(EINVAL);
    // A path must end within its 32 bytes.
    if (std::memchr(param.ucDevPath, '\0', sizeof param.ucDevPath) == nullptr) return fail(EINVAL);
    uart_line line{};
    if (!translate(param, &line)) return fail(EINVAL);
    // The record is the call's own copy, checked above.
    return open_line(param.ucDevPath, line, -1);
}

// Everything is checked, and the new port opened, before the current one is touched: a
// failed open changes nothing.
int32_t serial_transport::open_line(const std::string& path, const uart_line& line,
                                    int32_t wake_ms) {
    if (path.empty() || line.baud <= 0) return fail(EINVAL);
    std::lock_guard calls(call_lock_);
    transport_events* events = nullptr;
    {
        std::lock_guard lock(state_lock_);
        if (events_ == nullptr) return fail(ESHUTDOWN);
        events = events_;
    }
    errno = 0;
    const int64_t generation = driver_.open(path.c_str(), line, true);
    if (generation < 0) {
        const int error = errno != 0 ? errno : ENODEV;
        debug::print(debug::k_events, "cannot open %s: %s", path.c_str(), std::strerror(error));
        return fail(error);
    }
    {
        // The earlier port's reader has ended: no line change of it can come any more.
        std::lock_guard lock(state_lock_);
        iPortOpen.store(0);
        port_kept_ = true;
    }
    s_iLineRate.store(line.baud);
    wake_ms_.store(wake_ms < 0 ? k_wake_pause_ms : static_cast<uint32_t>(wake_ms));
    events->line_changed(1);  // commands are let through only after the callback returned
    iPortOpen.store(1);
    // From here on a loss of the line is reported (after the 1 above).
    driver_.release_reports(generation);
    return 0;
}

int32_t serial_transport::close() {
    std::lock_guard calls(call_lock_);
    transport_events* events = nullptr;
    {
        std::lock_guard lock(state_lock_);
        iPortOpen.store(0);
        port_kept_ = false;
        events = events_;
    }
    driver_.close();
    // What is queued or waits for an answer fails now, and the application hears 0.
    if (events == nullptr) return 0;
    events->line_changed(0);
    return 1;
}

}  // namespace zq
