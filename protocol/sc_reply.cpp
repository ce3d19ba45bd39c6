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

namespace zq::reply {
namespace {

using clock = std::chrono::steady_clock;

struct owed_answer {
    uint64_t id;
    int32_t awaited;                // SC_CMD_ACK (also matched by a NACK) or SC_CMD_SET
    uint64_t ticket;                // the waiter it is owed to; 0: nobody waits (any more)
    bool timed_out;                 // its waiter timed out: kept for the grace after it
    clock::time_point holds_until;  // nobody waits: no new frame is written before it
    clock::time_point expires;      // nobody waits: dropped then, even if no frame follows
};

// Everything below changes under s_lock; waiters sleep on s_changed.
std::mutex s_lock;
std::condition_variable s_changed;
std::vector<waiter*> s_waiters;
std::deque<owed_answer> s_owed;
std::optional<clock::time_point> s_quiet_since;  // an entry of a timed-out command is owed
uint64_t s_next_ticket = 1;
uint64_t s_next_entry = 1;
uint8_t s_stored[k_stored_reply_cap];
std::atomic<uint32_t> s_stored_len{0};
std::atomic<uint32_t> s_poll_period_ms{5};

uint32_t timeout_for(int32_t awaited) {
    return awaited == SC_CMD_SET ? k_param_timeout_ms : k_ack_timeout_ms;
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

waiter* find_waiter(uint64_t ticket) {
    if (ticket == 0) return nullptr;
    for (waiter* w : s_waiters)
        if (w->ticket == ticket) return w;
    return nullptr;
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

void register_waiter(waiter& w, int32_t awaited, uint8_t* dst, uint32_t capacity,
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
    w.ticket = s_next_ticket++;
    s_waiters.push_back(&w);
}

void unregister(waiter& w) {
    s_waiters.erase(std::remove(s_waiters.begin(), s_waiters.end(), &w), s_waiters.end());
    if (w.ticket == 0) return;  // never registered
    std::erase_if(s_owed, [&](const owed_answer& e) { return e.ticket == w.ticket; });
}

clock::time_point quiet_bound() {
    clock::time_point bound{};
    for (const auto& e : s_owed)
        if (e.ticket == 0 && e.timed_out) bound = std::max(bound, e.holds_until);
    return bound;
}

// The quiet time ends at `end` once no entry of a timed-out command is owed any more: the
// commands whose frames are still to be written have their waits moved on by the time
// they stood still.
void end_quiet(clock::time_point end) {
    if (!s_quiet_since || quiet_bound() != clock::time_point{}) return;
    for (waiter* w : s_waiters) {
        if (w->direct || w->done || w->written) continue;
        const auto from = std::max(*s_quiet_since, w->opened);
        if (end > from) w->deadline += end - from;
    }
    s_quiet_since.reset();
    s_changed.notify_all();
}

// Drops the entries nobody waits for whose time has passed.
void settle(clock::time_point now) {
    std::optional<clock::time_point> quiet_lapsed;
    std::erase_if(s_owed, [&](const owed_answer& e) {
        if (e.ticket != 0) return false;
        if (!e.timed_out) return e.expires <= now;
        if (e.holds_until > now) return false;
        quiet_lapsed = std::max(quiet_lapsed.value_or(e.holds_until), e.holds_until);
        return true;
    });
    if (quiet_lapsed) end_quiet(*quiet_lapsed);
}

// The latest moment until which an entry nobody waits for holds the line (`now` if none).
clock::time_point held_until(clock::time_point now) {
    auto until = now;
    for (const auto& e : s_owed)
        if (e.ticket == 0) until = std::max(until, e.holds_until);
    return until;
}

}  // namespace

void open(waiter& w, int32_t awaited, uint8_t* dst, uint32_t capacity, uint32_t timeout_ms) {
    std::lock_guard lock(s_lock);
    register_waiter(w, awaited, dst, capacity, timeout_ms);
    w.direct = false;
}

void open_direct(waiter& w, int32_t awaited, uint8_t* dst, uint32_t capacity, uint32_t timeout_ms) {
    // The time-out is counted in whole poll periods, rounded up; 0 gives up at once.
    const uint64_t period = s_poll_period_ms.load(std::memory_order_relaxed);
    const uint64_t passes = (uint64_t{timeout_ms} + period - 1) / period;
    std::lock_guard lock(s_lock);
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

int32_t wait(waiter& w) {
    std::unique_lock lock(s_lock);
    // A wait ended with its library state is done already (end_generation finishes it).
    for (;;) {
        const auto now = clock::now();
        settle(now);
        if (w.done) break;
        if (const auto quiet_end = quiet_bound(); !w.direct && !w.written && quiet_end > now) {
            // Its frame waits for the quiet time to end; so does its time-out.
            s_changed.wait_until(lock, quiet_end);
            continue;
        }
        if (now >= w.deadline) {
            finish(w, failure::timed_out);
            debug::print(debug::k_events, "no answer (type %d awaited) in time", w.awaited);
            break;
        }
        s_changed.wait_until(lock, w.deadline);
    }
    if (w.why == failure::timed_out && w.written) {
        // Its answer may still come: the entry stays for the grace, and holds the line.
        const auto now = clock::now();
        for (auto& e : s_owed) {
            if (e.ticket != w.ticket) continue;
            e.ticket = 0;
            e.timed_out = true;
            e.holds_until = e.expires = now + std::chrono::milliseconds(k_late_answer_grace_ms);
            if (!s_quiet_since) s_quiet_since = now;
        }
    }
    unregister(w);
    return w.why == failure::none ? static_cast<int32_t>(w.length) : -1;
}

void close(waiter& w) {
    std::lock_guard lock(s_lock);
    unregister(w);
}

bool ended(uint64_t ticket) {
    if (ticket == 0) return false;
    std::lock_guard lock(s_lock);
    const waiter* w = find_waiter(ticket);
    return w == nullptr || w->done;
}

uint32_t hold_ms() {
    std::lock_guard lock(s_lock);
    const auto now = clock::now();
    settle(now);
    const auto left = held_until(now) - now;
    return static_cast<uint32_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

uint64_t expect(uint8_t frame_type, uint64_t ticket) {
    const int32_t awaited = answer_to(frame_type);
    std::lock_guard lock(s_lock);
    const auto now = clock::now();
    settle(now);
    waiter* w = find_waiter(ticket);
    if (ticket != 0 && (w == nullptr || w->done)) return k_not_written;  // its command ended
    if (held_until(now) > now) return k_held;
    // The scanner has had its time for the answers nobody waits for: they lapse.
    std::erase_if(s_owed, [](const owed_answer& e) { return e.ticket == 0; });
    if (awaited < 0) {
        // Nothing comes back for this frame (an ACK, a heartbeat of the library's own):
        // a waiter for it could only time out, and an entry would take a later answer.
        if (w != nullptr) finish(*w, failure::not_sent);
        s_changed.notify_all();
        return 0;
    }
    const uint64_t id = s_next_entry++;
    const auto answer_time = std::chrono::milliseconds(timeout_for(awaited));
    s_owed.push_back({id, awaited, ticket, false,
                      now + std::chrono::milliseconds(k_usual_answer_ms), now + answer_time});
    if (w != nullptr) w->written = true;
    return id;
}

void sent(uint64_t entry, bool written) {
    if (entry == 0) return;
    std::lock_guard lock(s_lock);
    const auto it = std::find_if(s_owed.begin(), s_owed.end(),
                                 [&](const owed_answer& e) { return e.id == entry; });
    if (it == s_owed.end()) return;
    const auto now = clock::now();
    if (written) {
        // A slow line may take a while to write the frame: its answer is owed from now.
        if (it->ticket == 0 && !it->timed_out) {
            it->holds_until = now + std::chrono::milliseconds(k_usual_answer_ms);
            it->expires = now + std::chrono::milliseconds(timeout_for(it->awaited));
        }
        return;
    }
    if (waiter* w = find_waiter(it->ticket)) finish(*w, failure::not_sent);
    s_owed.erase(it);
    end_quiet(now);
    s_changed.notify_all();
}

void drop(uint64_t ticket) {
    std::lock_guard lock(s_lock);
    if (waiter* w = find_waiter(ticket)) finish(*w, failure::not_sent);
    s_changed.notify_all();
}

void dispatch(uint8_t type, const uint8_t* payload, uint32_t length) {
    if (type == SC_CMD_NACK) {
        debug::print(debug::k_events, "NACK from the scanner, reason 0x%02X",
                     length != 0 ? payload[0] : 0);
    }
    std::lock_guard lock(s_lock);
    const uint32_t stored = std::min(length, k_stored_reply_cap);
    if (stored != 0) std::memcpy(s_stored, payload, stored);
    s_stored_len.store(stored, std::memory_order_release);

    // Answers nobody waits for that did not come in time will not come.
    const auto now = clock::now();
    settle(now);

    const int32_t answers = type == SC_CMD_ACK || type == SC_CMD_NACK ? SC_CMD_ACK
                            : type == SC_CMD_SET                      ? SC_CMD_SET
                                                                      : -1;
    if (answers >= 0) {
        const auto it = std::find_if(s_owed.begin(), s_owed.end(),
                                     [&](const owed_answer& e) { return e.awaited == answers; });
        if (it != s_owed.end()) {
            const uint64_t ticket = it->ticket;
            s_owed.erase(it);
            end_quiet(now);  // a late answer that came ends the quiet time it held
            if (waiter* w = find_waiter(ticket)) {
                finish(*w, type == SC_CMD_NACK ? failure::refused : failure::none, payload, length);
                s_changed.notify_all();
            }
            return;
        }
    }
    // Not owed to any written frame: offered to the waits armed at once.
    bool changed = false;
    for (waiter* w : s_waiters) {
        if (!w->direct || w->done) continue;
        if (w->awaited == type) {
            finish(*w, failure::none, payload, length);
            changed = true;
        } else if (w->awaited == SC_CMD_ACK && type == SC_CMD_NACK) {
            finish(*w, failure::refused);
            changed = true;
        }
    }
    if (changed) s_changed.notify_all();
}

void forget_owed() {
    std::lock_guard lock(s_lock);
    for (const auto& e : s_owed)
        if (waiter* w = find_waiter(e.ticket)) finish(*w, failure::lost);
    s_owed.clear();
    end_quiet(clock::now());
    s_changed.notify_all();
}

void end_generation() {
    std::lock_guard lock(s_lock);
    for (waiter* w : s_waiters) finish(*w, failure::ended);
    s_owed.clear();
    s_quiet_since.reset();
    s_changed.notify_all();
}

void set_poll_period(uint32_t period_ms) {
    s_poll_period_ms.store(std::max<uint32_t>(period_ms, 1), std::memory_order_relaxed);
}

uint8_t* stored_reply() {
    return s_stored;
}

uint32_t stored_reply_len() {
    return s_stored_len.load(std::memory_order_acquire);
}

void clear_stored_reply() {
    std::lock_guard lock(s_lock);
    std::memset(s_stored, 0, sizeof s_stored);
    s_stored_len.store(0, std::memory_order_release);
}

}  // namespace zq::reply
