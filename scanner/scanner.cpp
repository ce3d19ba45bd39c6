// SPDX-License-Identifier: MIT
// The scanner's state machine: receiving, the command queue, the answers owed, timers.
#include "scanner/scanner.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/zq_debug.h"
#include "include/zq_protocol.h"

namespace zq {
namespace {

using clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The time a scanner takes to answer a frame as usual: a frame sent without waiting holds
// the line this long after it was written, unless answered sooner.
constexpr milliseconds k_usual_answer{50};
// How long after a command's time-out its frame's answer is still taken as its own; no
// new frame is written meanwhile unless that answer comes.
constexpr milliseconds k_late_answer_grace{400};

// What the scanner answers a frame of `type` with.
table::answer answer_to(uint8_t type) {
    return type == SC_CMD_GET ? table::answer::value : table::answer::ack;
}

}  // namespace

scanner::scanner(dispatcher& loop, std::unique_ptr<line> line, const scanner_profile& profile,
                 scanner_sink& sink)
    : loop_(loop),
      line_(std::move(line)),
      profile_(profile),
      sink_(sink),
      receive_(
          [this](uint8_t* bytes, uint32_t count, uint32_t window) {
              const scan_result r = peek_frame(bytes, count, window);
              if (r.kind == frame_scan::complete) {
                  debug::frame("<-", bytes, r.frame_len + 1);
                  on_frame(bytes, r.frame_len);
              }
              return r;
          },
          [this](uint32_t frame_len) { return line_->partial_frame_ms(frame_len); }) {}

scanner::~scanner() {
    if (running_) stop();
}

int32_t scanner::start(std::function<void(bool)> opening) {
    opening_ = std::move(opening);
    receive_.clear();
    if (line_->open(*this) != 0) {
        opening_ = nullptr;
        return -1;
    }
    running_ = true;
    if (line_->up()) connected();
    return 0;
}

void scanner::stop() {
    running_ = false;
    cancel_timer(step_timer_);
    cancel_timer(timeout_timer_);
    cancel_timer(partial_timer_);
    cancel_timer(queue_timer_);
    phase_ = phase::idle;
    in_pass_ = false;
    pace_until_ = clock::time_point{};
    line_->close();
    owed_.clear();
    setup_.reset();
    held_.clear();
    end_active(ECANCELED, nullptr);
    while (!queue_.empty()) {
        auto r = std::move(queue_.front());
        queue_.pop_front();
        end(r, -1, ECANCELED);
    }
    receive_.clear();
}

void scanner::cancel_timer(uint64_t& id) {
    if (id != 0) loop_.cancel_timer(id);
    id = 0;
}

void scanner::set_timeouts(uint32_t ack_ms, uint32_t reply_ms) {
    if (ack_ms != 0) ack_ms_ = ack_ms;
    if (reply_ms != 0) reply_ms_ = reply_ms;
}

uint32_t scanner::timeout_for(const table::plan& p) const {
    return !p.frames.empty() && p.frames[0].awaited == table::answer::value ? reply_ms_ : ack_ms_;
}

// ---- commands ----------------------------------------------------------------------------

int32_t scanner::submit(std::shared_ptr<request> r) {
    if (!running_) {
        errno = ESHUTDOWN;
        return -1;
    }
    if (!line_->up()) {
        errno = ENODEV;
        return -1;
    }
    if (queue_.size() >= k_queue_max) {
        errno = ENOBUFS;
        return -1;
    }
    if (r->timeout_ms == 0) r->timeout_ms = timeout_for(r->plan);
    r->due = clock::now() + milliseconds(r->timeout_ms);
    queue_.push_back(r);
    // A frame nobody waits for is handed over: its command has done what it can.
    if (r->plan.frames.size() == 1 && r->plan.frames[0].awaited == table::answer::none)
        end(r, 0, 0);
    pump();
    arm_queue_timer();
    return 0;
}

void scanner::arm_queue_timer() {
    cancel_timer(queue_timer_);
    if (!profile_.time_out_queued || !running_) return;
    auto first = clock::time_point::max();
    for (const auto& r : queue_)
        if (!r->done) first = std::min(first, r->due);
    if (first == clock::time_point::max()) return;
    queue_timer_ = loop_.add_timer(first, [this] {
        queue_timer_ = 0;
        expire_queued();
    });
}

// Commands whose time-out ran out while they were queued: their frames are never written.
void scanner::expire_queued() {
    const auto now = clock::now();
    for (auto it = queue_.begin(); it != queue_.end();) {
        if ((*it)->done || (*it)->due > now) {
            ++it;
            continue;
        }
        auto r = *it;
        it = queue_.erase(it);
        fail(r, ETIMEDOUT, "no answer in time");
    }
    arm_queue_timer();
}

bool scanner::cancel(uint64_t id) {
    if (active_ && active_->id == id && !active_->done) {
        end_active(ECANCELED, nullptr);
        pump();
        return true;
    }
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if ((*it)->id != id || (*it)->done) continue;
        auto r = *it;
        queue_.erase(it);
        end(r, -1, ECANCELED);
        arm_queue_timer();
        return true;
    }
    return false;
}

void scanner::end(const std::shared_ptr<request>& r, int32_t result, int error) {
    if (!r || r->done) return;
    r->done = true;
    r->result = result;
    r->error = error;
    if (r->on_done) r->on_done(*r);
}

void scanner::fail(const std::shared_ptr<request>& r, int error, const char* what) {
    if (what != nullptr && !r->plan.frames.empty()) {
        debug::print(debug::k_events, "%s (frame type 0x%02X): %s: %s", r->plan.name,
                     r->plan.frames[0].type, what, std::strerror(error));
    }
    end(r, -1, error);
}

// Ends the running command: an answer still owed to its frame is then awaited by nobody,
// and holds the line for the grace of a late answer.
void scanner::end_active(int error, const char* what) {
    if (!active_) return;
    std::shared_ptr<request> r = std::move(active_);
    active_.reset();
    cancel_timer(timeout_timer_);
    cancel_timer(step_timer_);
    phase_ = phase::idle;
    for (owed& o : owed_) {
        if (o.waiter != r) continue;
        o.waiter.reset();
        o.holds_until = clock::now() + k_late_answer_grace;
        o.late = true;
    }
    if (!r->done) fail(r, error, what);
}

clock::time_point scanner::held_until() const {
    clock::time_point until = clock::time_point::min();
    for (const owed& o : owed_)
        if (!o.waiter) until = std::max(until, o.holds_until);
    return until;
}

void scanner::begin_timeout() {
    cancel_timer(timeout_timer_);
    const auto r = active_;
    const auto due = profile_.time_out_queued ? r->due : clock::now() + milliseconds(r->timeout_ms);
    timeout_timer_ = loop_.add_timer(due, [this] {
        timeout_timer_ = 0;
        on_timeout();
    });
}

void scanner::on_timeout() {
    end_active(ETIMEDOUT, "no answer in time");
    pump();
}

// Writes the next frame when the line is free: after the hold for an owed answer and the
// wake pause, each a timer.
void scanner::pump() {
    if (!running_ || phase_ != phase::idle) return;
    if (!line_->up()) return end_pass();
    if (!active_ || next_frame_ >= active_->plan.frames.size()) {
        active_.reset();
        if (queue_.empty()) return end_pass();
        active_ = std::move(queue_.front());
        queue_.pop_front();
        next_frame_ = 0;
        active_written_ = false;
        arm_queue_timer();
    }
    if (profile_.send_pace_ms != 0 && !in_pass_) {
        // A frame that comes while the pause after the last pass runs goes at its end;
        // one that comes to an idle line waits the pace itself.
        const auto now = clock::now();
        const auto at = now < pace_until_ ? pace_until_ : now + milliseconds(profile_.send_pace_ms);
        phase_ = phase::pacing;
        step_timer_ = loop_.add_timer(at, [this] {
            step_timer_ = 0;
            phase_ = phase::idle;
            in_pass_ = true;
            pump();
        });
        return;
    }
    const auto now = clock::now();
    const auto pause = line_->wake_pause();
    const auto held = held_until();
    if (held > now + pause) {
        // The wake itself counts towards the hold.
        phase_ = phase::holding;
        hold_began_ = now;
        hold_late_ = std::any_of(owed_.begin(), owed_.end(), [&](const owed& o) {
            return !o.waiter && o.late && o.holds_until > now + pause;
        });
        step_timer_ = loop_.add_timer(held - pause, [this] {
            step_timer_ = 0;
            end_hold();
            pump();
        });
        return;
    }
    if (!active_->done && !active_written_ && timeout_timer_ == 0) begin_timeout();
    if (pause.count() > 0) {
        line_->wake();
        phase_ = phase::waking;
        step_timer_ = loop_.add_timer(std::max(now + pause, held), [this] {
            step_timer_ = 0;
            phase_ = phase::idle;
            write_next_frame();
        });
        return;
    }
    write_next_frame();
}

void scanner::write_next_frame() {
    if (!active_ || !line_->up()) return;
    const table::frame& f = active_->plan.frames[next_frame_++];
    // Answers owed to frames nobody waits for lapse once a new frame is written.
    std::erase_if(owed_, [](const owed& o) { return !o.waiter; });
    const int32_t r = write_frame(*this, f.type, f.save, f.payload.data(),
                                  static_cast<uint32_t>(f.payload.size()));
    const auto written = clock::now();
    if (r < 0) {
        end_active(EIO, "not written");
        return pump();
    }
    active_written_ = true;
    pass_ended_ = clock::now();
    const bool waits = f.awaited != table::answer::none && !active_->done;
    owed_.push_back(owed{answer_to(f.type), waits ? active_ : nullptr, written + k_usual_answer});
    if (waits) {
        phase_ = phase::awaiting;
        end_pass();
        return;
    }
    if (next_frame_ >= active_->plan.frames.size()) {
        cancel_timer(timeout_timer_);
        end(active_, 0, 0);
        active_.reset();
    }
    pump();
}

// A hold has ended. One for a late answer's grace does not count against the time-outs of
// the commands still to be written (a profile that counts them from the queue).
void scanner::end_hold() {
    phase_ = phase::idle;
    if (!hold_late_ || !profile_.time_out_queued) return;
    hold_late_ = false;
    const auto held = clock::now() - hold_began_;
    for (const auto& r : queue_) r->due += held;
    if (active_ && !active_written_) active_->due += held;
    arm_queue_timer();
}

// Nothing more to write at once: the pause of the profile's pace starts after the last
// frame written.
void scanner::end_pass() {
    if (!in_pass_) return;
    in_pass_ = false;
    pace_until_ = pass_ended_ + milliseconds(profile_.send_pace_ms);
}

int32_t scanner::send(const uint8_t* data, uint32_t length) {
    return line_->write_frame(data, length) == 0 ? static_cast<int32_t>(length) : -1;
}

// ---- receiving ---------------------------------------------------------------------------

int32_t scanner::take_bytes(const uint8_t* data, uint32_t length) {
    if (!running_) return -1;
    return receive_.take(data, length);
}

void scanner::line_bytes(const uint8_t* data, uint32_t length) {
    after_receive(receive_.take(data, length));
}

void scanner::after_receive(int32_t wait_ms) {
    cancel_timer(partial_timer_);
    if (wait_ms < 0 || !running_) return;
    partial_timer_ = loop_.add_timer(clock::now() + milliseconds(wait_ms), [this] {
        partial_timer_ = 0;
        after_receive(receive_.take(nullptr, 0));
    });
}

void scanner::on_frame(uint8_t* frame, uint32_t frame_len) {
    const uint8_t type = frame[3];
    const uint32_t n = frame_len - k_frame_head_len;
    uint8_t* payload = frame + k_frame_head_len;
    // The check byte's place becomes a barcode's terminating 0.
    if (type == SC_CMD_DECODE_DATA) payload[n] = 0x00;
    if (sink_.frame_received(type, payload, n)) return barcode_taken();
    if (type == SC_CMD_DECODE_DATA) {
        // An empty payload has no type byte and no data: acknowledged, not handed on.
        if (n >= 1 && setup_ && !opening_) {
            held_.emplace_back(payload[0], std::vector<uint8_t>(payload + 1, payload + n));
        } else if (n >= 1) {
            sink_.barcode(payload[0], payload + 1, n - 1);
        } else {
            barcode_taken();
        }
        return;
    }
    if (type == SC_CMD_HEARTBEAT) {
        if (n == 1 && (payload[0] & 0x01) != 0) barcode_taken();
        return;
    }
    if (type == SC_CMD_ACK || type == SC_CMD_NACK || type == SC_CMD_SET)
        on_answer(type, payload, n);
}

void scanner::barcode_taken() {
    if (running_ && line_->up()) (void)write_frame(*this, SC_CMD_ACK, 0, nullptr, 0);
}

void scanner::on_answer(uint8_t type, const uint8_t* payload, uint32_t length) {
    if (type == SC_CMD_NACK) {
        debug::print(debug::k_events, "NACK from the scanner, reason 0x%02X",
                     length != 0 ? payload[0] : 0);
    }
    const table::answer kind = type == SC_CMD_SET ? table::answer::value : table::answer::ack;
    const auto it =
        std::find_if(owed_.begin(), owed_.end(), [&](const owed& o) { return o.awaited == kind; });
    if (it == owed_.end()) return;
    const std::shared_ptr<request> waiter = it->waiter;
    owed_.erase(it);
    if (waiter && waiter == active_) {
        cancel_timer(timeout_timer_);
        phase_ = phase::idle;
        if (type == SC_CMD_NACK) {
            fail(waiter, EPROTO, "refused by the scanner (NACK)");
        } else {
            std::vector<uint8_t> bytes;
            int32_t result = 0;
            if (table::finish(waiter->plan, payload, length, bytes, result) != 0) {
                fail(waiter, errno, "answer of another parameter or without a value");
            } else {
                waiter->bytes = std::move(bytes);
                end(waiter, result, 0);
            }
        }
        // A command with frames left (a setting's follow-up) writes them next, once the
        // setting was taken.
        if (next_frame_ >= waiter->plan.frames.size() || waiter->result < 0) active_.reset();
    } else if (phase_ == phase::holding) {
        // The answer the line was held for: the next frame goes now.
        cancel_timer(step_timer_);
        end_hold();
    }
    pump();
}

// ---- the line ----------------------------------------------------------------------------

void scanner::line_state(bool up) {
    if (!running_) return;
    if (!up) {
        cancel_timer(partial_timer_);
        receive_.clear();
        // Answers owed by the scanner that went away will never come.
        owed_.clear();
        setup_.reset();
        held_.clear();  // never acknowledged: the scanner keeps them
        end_active(active_written_ ? ENODEV : EIO, active_written_ ? "device lost" : nullptr);
        while (!queue_.empty()) {
            auto r = std::move(queue_.front());
            queue_.pop_front();
            end(r, -1, ENODEV);
        }
        cancel_timer(queue_timer_);
        sink_.state(false);
        return;
    }
    connected();
}

void scanner::connected() {
    receive_.clear();
    const auto setup = profile_.connect_setup;
    if (setup.empty()) {
        if (opening_) {
            opening_(true);
        } else {
            sink_.state(true);
        }
        pump();
        return;
    }
    // The set-up goes first; the connection is reported once it has ended, whatever its
    // outcome.
    auto r = std::make_shared<request>();
    r->plan.name = "connection set-up";
    r->plan.frames.push_back(
        table::frame{SC_CMD_SET, 0, {setup.begin(), setup.end()}, table::answer::ack});
    r->timeout_ms = k_default_ack_ms;
    r->due = clock::now() + milliseconds(r->timeout_ms);
    r->on_done = [this](request&) { setup_done(); };
    setup_ = r;
    debug::print(debug::k_events, "connection state 1, once set up");
    queue_.push_front(r);
    pump();
}

void scanner::setup_done() {
    if (!setup_) return;
    setup_.reset();
    if (opening_) {
        opening_(true);
    } else {
        sink_.state(true);
    }
    release_held();
}

void scanner::opened() {
    opening_ = nullptr;
}

void scanner::release_held() {
    auto held = std::move(held_);
    held_.clear();
    for (auto& [type, data] : held)
        sink_.barcode(type, data.data(), static_cast<uint32_t>(data.size()));
}

}  // namespace zq
