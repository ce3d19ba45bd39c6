// SPDX-License-Identifier: MIT
// The reply exchange: owed answers in write order, waiters found by ticket, the line held
// for answers nobody waits for, library states.
#include "protocol/sc_reply.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "base/zq_debug.h"
#include "include/zq_protocol.h"

namespace zq {
namespace {

using reply::failure;
using reply::waiter;

uint32_t timeout_for(int32_t awaited) {
    return awaited == SC_CMD_SET ? reply::k_param_timeout_ms : reply::k_ack_timeout_ms;
}

// The answer the scanner gives to a frame of `frame_type` from the library, -1 for none.
int32_t answer_to(uint8_t frame_type) {
    switch (frame_type) {
        case SC_CMD_GET:
            return SC_CMD_SET;
        case SC_CMD_SET:
        case SC_CMD_DECODE_START:
        case SC_CMD_DECODE_STOP:
        case SC_CMD_RESET:
        case SC_CMD_PLAY_BEEP:
        case SC_CMD_SETCODE_SW:
        case SC_CMD_SCAN_SW:
        case SC_CMD_NO_TIME_DECODE_START:
            return SC_CMD_ACK;
        default:
            return -1;
    }
}

void finish(waiter& w, failure why, const uint8_t* payload = nullptr, uint32_t length = 0) {
    if (w.done) return;
    w.done = true;
    w.why = why;
    if (why == failure::none && w.capacity != 0 && payload != nullptr) {
        w.length = std::min(w.capacity, length);
        std::memcpy(w.dst, payload, w.length);
    }
}

}  // namespace

reply::waiter* reply_exchange::find_waiter(uint64_t ticket) {
    if (ticket == 0) return nullptr;
    for (waiter* w : waiters_)
        if (w->ticket == ticket) return w;
    return nullptr;
}

void reply_exchange::register_waiter(waiter& w, int32_t awaited, uint8_t* dst, uint32_t capacity,
                                     uint32_t timeout_ms) {
    w.awaited = awaited;
    w.dst = dst;
    w.capacity = dst == nullptr ? 0 : capacity;
    w.length = 0;
    w.done = false;
    w.written = false;
    w.why = failure::none;
    w.opened = clock::now();
    w.deadline = w.opened + std::chrono::milliseconds(timeout_ms);
    w.ticket = next_ticket_++;
    waiters_.push_back(&w);
}

void reply_exchange::unregister(waiter& w) {
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), &w), waiters_.end());
    if (w.ticket == 0) return;  // never registered
    std::erase_if(owed_, [&](const owed_answer& e) { return e.ticket == w.ticket; });
}

reply_exchange::clock::time_point reply_exchange::quiet_bound() const {
    clock::time_point bound{};
    for (const auto& e : owed_)
        if (e.ticket == 0 && e.timed_out) bound = std::max(bound, e.holds_until);
    return bound;
}

// The quiet time ends at `end` once no entry of a timed-out command is owed any more: the
// commands whose frames are still to be written have their waits moved on by the time
// they stood still.
void reply_exchange::end_quiet(clock::time_point end) {
    if (!quiet_since_ || quiet_bound() != clock::time_point{}) return;
    for (waiter* w : waiters_) {
        if (w->direct || w->done || w->written) continue;
        const auto from = std::max(*quiet_since_, w->opened);
        if (end > from) w->deadline += end - from;
    }
    quiet_since_.reset();
    changed_.notify_all();
}

// Drops the entries nobody waits for whose time has passed.
void reply_exchange::settle(clock::time_point now) {
    std::optional<clock::time_point> quiet_lapsed;
    std::erase_if(owed_, [&](const owed_answer& e) {
        if (e.ticket != 0) return false;
        if (!e.timed_out) return e.expires <= now;
        if (e.holds_until > now) return false;
        quiet_lapsed = std::max(quiet_lapsed.value_or(e.holds_until), e.holds_until);
        return true;
    });
    if (quiet_lapsed) end_quiet(*quiet_lapsed);
}

// The latest moment until which an entry nobody waits for holds the line (`now` if none).
reply_exchange::clock::time_point reply_exchange::held_until(clock::time_point now) const {
    auto until = now;
    for (const auto& e : owed_)
        if (e.ticket == 0) until = std::max(until, e.holds_until);
    return until;
}

void reply_exchange::open(waiter& w, int32_t awaited, uint8_t* dst, uint32_t capacity,
                          uint32_t timeout_ms) {
    std::lock_guard lock(lock_);
    register_waiter(w, awaited, dst, capacity, timeout_ms);
    w.direct = false;
}

void reply_exchange::open_direct(waiter& w, int32_t awaited, uint8_t* dst, uint32_t capacity,
                                 uint32_t timeout_ms) {
    // The time-out is counted in whole poll periods, rounded up; 0 gives up at once.
    const uint64_t period = poll_period_ms_.load(std::memory_order_relaxed);
    const uint64_t passes = (uint64_t{timeout_ms} + period - 1) / period;
    std::lock_guard lock(lock_);
    register_waiter(w, awaited, dst, capacity, static_cast<uint32_t>(passes * period));
    w.direct = true;
    if (awaited == 255) {
        finish(w, failure::none);  // nothing awaited: satisfied at the first look
    } else if (awaited == SC_CMD_NACK) {
        finish(w, failure::refused);  // a wait for a NACK reads as the NACK itself
    } else if (passes == 0) {
        finish(w, failure::timed_out);
    }
}

int32_t reply_exchange::wait(waiter& w) {
    std::unique_lock lock(lock_);
    // A wait ended with its library state is done already (end_generation finishes it).
    for (;;) {
        const auto now = clock::now();
        settle(now);
        if (w.done) break;
        if (const auto quiet_end = quiet_bound(); !w.direct && !w.written && quiet_end > now) {
            // Its frame waits for the quiet time to end; so does its time-out.
            changed_.wait_until(lock, quiet_end);
            continue;
        }
        if (now >= w.deadline) {
            finish(w, failure::timed_out);
            debug::print(debug::k_events, "no answer (type %d awaited) in time", w.awaited);
            break;
        }
        changed_.wait_until(lock, w.deadline);
    }
    if (w.why == failure::timed_out && w.written) {
        // Its answer may still come: the entry stays for the grace, and holds the line.
        const auto now = clock::now();
        for (auto& e : owed_) {
            if (e.ticket != w.ticket) continue;
            e.ticket = 0;
            e.timed_out = true;
            e.holds_until = e.expires =
                now + std::chrono::milliseconds(reply::k_late_answer_grace_ms);
            if (!quiet_since_) quiet_since_ = now;
        }
    }
    unregister(w);
    return w.why == failure::none ? static_cast<int32_t>(w.length) : -1;
}

void reply_exchange::close(waiter& w) {
    std::lock_guard lock(lock_);
    unregister(w);
}

bool reply_exchange::ended(uint64_t ticket) {
    if (ticket == 0) return false;
    std::lock_guard lock(lock_);
    const waiter* w = find_waiter(ticket);
    return w == nullptr || w->done;
}

uint32_t reply_exchange::hold_ms() {
    std::lock_guard lock(lock_);
    const auto now = clock::now();
    settle(now);
    const auto left = held_until(now) - now;
    return static_cast<uint32_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

uint64_t reply_exchange::expect(uint8_t frame_type, uint64_t ticket) {
    const int32_t awaited = answer_to(frame_type);
    std::lock_guard lock(lock_);
    const auto now = clock::now();
    settle(now);
    waiter* w = find_waiter(ticket);
    if (ticket != 0 && (w == nullptr || w->done)) return reply::k_not_written;  // its command ended
    if (held_until(now) > now) return reply::k_held;
    // The scanner has had its time for the answers nobody waits for: they lapse.
    std::erase_if(owed_, [](const owed_answer& e) { return e.ticket == 0; });
    if (awaited < 0) {
        // Nothing comes back for this frame (an ACK, a heartbeat of the library's own):
        // a waiter for it could only time out, and an entry would take a later answer.
        if (w != nullptr) finish(*w, failure::not_sent);
        changed_.notify_all();
        return 0;
    }
    const uint64_t id = next_entry_++;
    const auto answer_time = std::chrono::milliseconds(timeout_for(awaited));
    owed_.push_back({id, awaited, ticket, false,
                     now + std::chrono::milliseconds(reply::k_usual_answer_ms), now + answer_time});
    if (w != nullptr) w->written = true;
    return id;
}

void reply_exchange::sent(uint64_t entry, bool written) {
    if (entry == 0) return;
    std::lock_guard lock(lock_);
    const auto it = std::find_if(owed_.begin(), owed_.end(),
                                 [&](const owed_answer& e) { return e.id == entry; });
    if (it == owed_.end()) return;
    const auto now = clock::now();
    if (written) {
        // A slow line may take a while to write the frame: its answer is owed from now.
        if (it->ticket == 0 && !it->timed_out) {
            it->holds_until = now + std::chrono::milliseconds(reply::k_usual_answer_ms);
            it->expires = now + std::chrono::milliseconds(timeout_for(it->awaited));
        }
        return;
    }
    if (waiter* w = find_waiter(it->ticket)) finish(*w, failure::not_sent);
    owed_.erase(it);
    end_quiet(now);
    changed_.notify_all();
}

void reply_exchange::drop(uint64_t ticket) {
    std::lock_guard lock(lock_);
    if (waiter* w = find_waiter(ticket)) finish(*w, failure::not_sent);
    changed_.notify_all();
}

void reply_exchange::dispatch(uint8_t type, const uint8_t* payload, uint32_t length) {
    if (type == SC_CMD_NACK) {
        debug::print(debug::k_events, "NACK from the scanner, reason 0x%02X",
                     length != 0 ? payload[0] : 0);
    }
    std::lock_guard lock(lock_);
    const uint32_t stored = std::min(length, reply::k_stored_reply_cap);
    if (stored != 0) std::memcpy(stored_, payload, stored);
    stored_len_.store(stored, std::memory_order_release);

    // Answers nobody waits for that did not come in time will not come.
    const auto now = clock::now();
    settle(now);

    const int32_t answers = type == SC_CMD_ACK || type == SC_CMD_NACK ? SC_CMD_ACK
                            : type == SC_CMD_SET                      ? SC_CMD_SET
                                                                      : -1;
    if (answers >= 0) {
        const auto it = std::find_if(owed_.begin(), owed_.end(),
                                     [&](const owed_answer& e) { return e.awaited == answers; });
        if (it != owed_.end()) {
            const uint64_t ticket = it->ticket;
            owed_.erase(it);
            end_quiet(now);  // a late answer that came ends the quiet time it held
            if (waiter* w = find_waiter(ticket)) {
                finish(*w, type == SC_CMD_NACK ? failure::refused : failure::none, payload, length);
                changed_.notify_all();
            }
            return;
        }
    }
    // Not owed to any written frame: offered to the waits armed at once.
    bool changed = false;
    for (waiter* w : waiters_) {
        if (!w->direct || w->done) continue;
        if (w->awaited == type) {
            finish(*w, failure::none, payload, length);
            changed = true;
        } else if (w->awaited == SC_CMD_ACK && type == SC_CMD_NACK) {
            finish(*w, failure::refused);
            changed = true;
        }
    }
    if (changed) changed_.notify_all();
}

void reply_exchange::forget_owed() {
    std::lock_guard lock(lock_);
    for (const auto& e : owed_)
        if (waiter* w = find_waiter(e.ticket)) finish(*w, failure::lost);
    owed_.clear();
    end_quiet(clock::now());
    changed_.notify_all();
}

void reply_exchange::end_generation() {
    std::lock_guard lock(lock_);
    for (waiter* w : waiters_) finish(*w, failure::ended);
    owed_.clear();
    quiet_since_.reset();
    changed_.notify_all();
}

void reply_exchange::set_poll_period(uint32_t period_ms) {
    poll_period_ms_.store(std::max<uint32_t>(period_ms, 1), std::memory_order_relaxed);
}

uint8_t* reply_exchange::stored_reply() {
    return stored_;
}

uint32_t reply_exchange::stored_reply_len() {
    return stored_len_.load(std::memory_order_acquire);
}

void reply_exchange::clear_stored_reply() {
    std::lock_guard lock(lock_);
    std::memset(stored_, 0, sizeof stored_);
    stored_len_.store(0, std::memory_order_release);
}

}  // namespace zq
