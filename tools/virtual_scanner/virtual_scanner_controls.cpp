// SPDX-License-Identifier: MIT
// The virtual scanner as a test or the demo drives it: how it behaves, what it sends of
// its own accord, and what it has seen.
#include "virtual_scanner.h"

#include <algorithm>

namespace zq::vs {

// ---- behaviour ----

void virtual_scanner::set_ack_mode(ack_mode m, std::chrono::milliseconds late_delay) {
    std::lock_guard lk(mu_);
    ack_mode_ = m;
    // A negative delay counts as none. Answers already queued keep the time they were given.
    late_delay_ = std::max(late_delay, std::chrono::milliseconds(0));
}

void virtual_scanner::set_nack_reason(uint8_t reason) {
    std::lock_guard lk(mu_);
    nack_reason_ = reason;
}

void virtual_scanner::set_get_mode(get_mode m, std::chrono::milliseconds late_delay) {
    std::lock_guard lk(mu_);
    get_mode_ = m;
    late_get_delay_ = std::max(late_delay, std::chrono::milliseconds(0));
}

void virtual_scanner::set_numeric(uint16_t id, uint32_t value) {
    std::lock_guard lk(mu_);
    // Changes the working settings only, so power_up() replaces it with what was saved.
    numeric_[id] = value;
}

uint32_t virtual_scanner::numeric(uint16_t id) const {
    std::lock_guard lk(mu_);
    auto it = numeric_.find(id);
    return it == numeric_.end() ? 0 : it->second;
}

void virtual_scanner::set_data(uint16_t id, bytes value) {
    std::lock_guard lk(mu_);
    data_[id] = std::move(value);
}

bytes virtual_scanner::data(uint16_t id) const {
    std::lock_guard lk(mu_);
    auto it = data_.find(id);
    return it == data_.end() ? bytes{} : it->second;
}

void virtual_scanner::set_auto_barcode(bool on, std::chrono::milliseconds interval, uint8_t type,
                                       std::string text) {
    {
        std::lock_guard lk(mu_);
        auto_on_ = on;
        // At least 1 ms: with an interval of zero a barcode would be due on every pass and the
        // timer loop would never wait.
        auto_interval_ = std::max(interval, std::chrono::milliseconds(1));
        auto_type_ = type;
        auto_text_ = std::move(text);
        // Calling this while decoding restarts the interval from now. When not decoding, the next
        // decode start sets the time.
        if (on && decoding_) {
            next_barcode_ = clock::now() + auto_interval_;
        } else {
            next_barcode_.reset();
        }
    }
    // The new time may be earlier than the one the timer thread is waiting for.
    timer_cv_.notify_all();
}

bool virtual_scanner::decoding() const {
    std::lock_guard lk(mu_);
    return decoding_;
}

void virtual_scanner::set_frame_hook(frame_hook hook) {
    std::lock_guard lk(mu_);
    // feed() copies the hook for each frame, so a call already running finishes with the old one.
    hook_ = std::move(hook);
}

void virtual_scanner::set_save_hook(save_hook hook) {
    std::lock_guard lk(mu_);
    save_hook_ = std::move(hook);
}

void virtual_scanner::set_sent_hook(sent_hook hook) {
    // Uses write_mu_, which write_out() holds while the hook runs, so this waits for a write in
    // progress.
    std::lock_guard lk(write_mu_);
    sent_hook_ = std::move(hook);
}

settings virtual_scanner::saved_settings() const {
    std::lock_guard lk(mu_);
    return saved_;
}

// ---- sending ----

void virtual_scanner::write_out(const bytes& b) {
    // Held across both the hook and the writer, so the hook sees frames in the order they are
    // written. A send from inside the hook would lock this mutex twice.
    std::lock_guard lk(write_mu_);
    if (b.empty()) return;
    if (sent_hook_) sent_hook_(b);
    if (writer_) writer_(b.data(), b.size());
}

void virtual_scanner::send_frame(uint8_t type, const bytes& payload, uint8_t save) {
    // Sent at once from the calling thread, past the ack mode and the queue of late answers.
    write_out(build_frame(type, payload, save));
}

void virtual_scanner::send_decode(uint8_t type, std::string_view data) {
    bytes payload;
    payload.reserve(1 + data.size());
    // Type 3 with "ABC" gives the payload 03 41 42 43.
    payload.push_back(type);
    payload.insert(payload.end(), data.begin(), data.end());
    send_frame(wire::SC_CMD_DECODE_DATA, payload);
}

void virtual_scanner::send_heartbeat(uint8_t flags) {
    send_frame(wire::SC_CMD_HEARTBEAT, {flags});
}

void virtual_scanner::send_raw(const bytes& b) {
    write_out(b);
}

// ---- observation ----

std::vector<frame> virtual_scanner::frames() const {
    std::lock_guard lk(mu_);
    return frames_;
}

bool virtual_scanner::wait_frames(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(mu_);
    // Returns at once if enough frames are already there; the count starts again from zero after
    // clear_log(). On timeout the result is whether the count has been reached by then.
    return frames_cv_.wait_for(lk, timeout, [&] { return frames_.size() >= count; });
}

std::vector<std::pair<std::chrono::steady_clock::time_point, uint8_t>> virtual_scanner::raw_log()
    const {
    std::lock_guard lk(mu_);
    return raw_log_;
}

size_t virtual_scanner::skipped_bytes() const {
    std::lock_guard lk(mu_);
    return skipped_;
}

size_t virtual_scanner::bad_frames() const {
    std::lock_guard lk(mu_);
    return bad_;
}

void virtual_scanner::clear_log() {
    std::lock_guard lk(mu_);
    // The receive buffer is not touched, so a frame that is half received can still complete and
    // be recorded afterwards.
    frames_.clear();
    raw_log_.clear();
    skipped_ = 0;
    bad_ = 0;
}

}  // namespace zq::vs
