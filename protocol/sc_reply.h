// SPDX-License-Identifier: MIT
// The reply exchange: which answer from the scanner belongs to which command.
//
// The scanner answers the frames it receives in the order it received them: an ACK or a
// NACK for every frame except a GET, which it answers with a SET that repeats the key.
// Frames carry no sequence number, so the exchange keeps, in write order, one entry per
// frame written whose answer is still owed ("owed answers"), and the rule that ties an
// answer to its frame is one of order and time:
//  - An entry is made by the send thread just before it writes the frame, so an answer can
//    never come back before its entry exists. A command whose wait has ended (timed out,
//    or its library state ended) before its frame was due is never written.
//  - An answer is credited to the oldest owed entry that expects its kind (an ACK or NACK,
//    or a SET reply). An entry with a waiter hands the answer to that waiter only (the
//    reply payload is copied into the waiter's own buffer, so later frames cannot replace
//    it); an entry without one consumes the answer, which is then credited to nobody.
//  - An entry nobody waits for holds the line: no new frame is written while it is owed,
//    until its hold ends, and it lapses once a new frame is written. A frame sent without
//    waiting holds it for the scanner's usual answer time (k_usual_answer_ms after it was
//    written); the entry of a command that timed out is kept for k_late_answer_grace_ms
//    after the time-out, so a late answer is taken by its own frame (the quiet time). An
//    answer ends the hold at once.
//  - The quiet time is not counted against the time-out of a command whose frame is still
//    to be written: its wait stands still while the line is held for another's answer.
//    A frame already written keeps counting: the scanner answers it whatever the quiet.
// What stays ambiguous: an answer that comes after its entry has lapsed (later than the
// usual time for a frame sent without waiting, later than the grace after a time-out) is
// taken for the next frame of its kind; nothing on the wire tells the two apart.
//
// Ending a library state (end_generation) fails every wait armed in it at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace zq::reply {

inline constexpr uint32_t k_ack_timeout_ms = 800;
inline constexpr uint32_t k_param_timeout_ms = 1000;
inline constexpr uint32_t k_stored_reply_cap = 4096;
// The time a scanner takes to answer a frame as usual: a frame sent without waiting holds
// the line this long after it was written, unless answered sooner (the serial line's wake
// pause before the next frame lasts as long).
inline constexpr uint32_t k_usual_answer_ms = 50;
// How long after a command's time-out its frame's answer is still taken as its own; no
// new frame is written meanwhile unless that answer comes.
inline constexpr uint32_t k_late_answer_grace_ms = 400;

// Why a wait ended without its answer.
enum class failure : uint8_t {
    none,
    refused,    // the scanner answered with a NACK
    timed_out,  // no answer within the time-out
    not_sent,   // the frame was not written, or was dropped before it was
    lost,       // the device went away after the frame was written
    ended,      // the library state the wait was armed in has ended
};

// One command's wait. It lives on the waiting thread; the exchange finds it by ticket.
struct waiter {
    uint64_t ticket = 0;
    int32_t awaited = 0;
    uint8_t* dst = nullptr;  // the reply payload goes here, cut to `capacity`
    uint32_t capacity = 0;
    uint32_t length = 0;
    bool done = false;
    bool direct = false;   // armed at once; any frame of the awaited type ends it
    bool written = false;  // its frame has an owed entry (is written or being written)
    failure why = failure::none;
    std::chrono::steady_clock::time_point opened;
    std::chrono::steady_clock::time_point deadline;  // moved on by the quiet time it waited
};

// What expect() returns for a frame whose command has ended already (timed out, or its
// library state ended while it was queued): the frame is not to be written.
inline constexpr uint64_t k_not_written = UINT64_MAX;
// What expect() returns while the line is held for an owed answer: try again after
// hold_ms().
inline constexpr uint64_t k_held = UINT64_MAX - 1;

}  // namespace zq::reply

namespace zq {

// The reply exchange of one scanner. Every member function may be called from any thread;
// the state changes under one lock, and wait() sleeps on it.
class reply_exchange {
  public:
    reply_exchange() = default;
    reply_exchange(const reply_exchange&) = delete;
    reply_exchange& operator=(const reply_exchange&) = delete;

    // Registers a wait for a frame about to be queued; it is armed when that frame is
    // written.
    void open(reply::waiter& w, int32_t awaited, uint8_t* dst, uint32_t capacity,
              uint32_t timeout_ms);
    // Registers a wait armed at once, matched by the type of any frame (the exported wait).
    void open_direct(reply::waiter& w, int32_t awaited, uint8_t* dst, uint32_t capacity,
                     uint32_t timeout_ms);
    // Blocks until the wait ends: the reply bytes copied (0 with no capacity), or -1 with
    // the reason in `w.why`. The wait is unregistered on return.
    int32_t wait(reply::waiter& w);
    // Unregisters a wait that will not be waited for (its frame was refused).
    void close(reply::waiter& w);

    // Send thread: whether the command with `ticket` has ended (its frame is not to be
    // written).
    bool ended(uint64_t ticket);
    // Send thread: how long (ms, rounded up) the line is still held for answers owed to
    // frames nobody waits for; 0 when a frame may be written now.
    uint32_t hold_ms();
    // Send thread, just before a frame is written: an owed answer of the type the frame
    // calls for, credited to the waiter with `ticket` (0: nobody waits). Entries nobody
    // waits for lapse here. Returns the entry's id, 0 when the frame calls for no answer,
    // reply::k_not_written or reply::k_held.
    uint64_t expect(uint8_t frame_type, uint64_t ticket);
    // Send thread, after the write: `written` false drops the entry and fails its waiter at
    // once; true starts the frame's usual answer time.
    void sent(uint64_t entry, bool written);
    // Fails the waiter with `ticket` at once (its frame was dropped before it was written).
    void drop(uint64_t ticket);

    // Receive thread: an answer (or any frame) from the scanner.
    void dispatch(uint8_t type, const uint8_t* payload, uint32_t length);

    // The device went away or came back: answers owed by the old one will never come.
    // Every owed entry is dropped and every armed waiter fails at once.
    void forget_owed();
    // Ends the current library state: every wait registered now fails at once, whatever it
    // waits for; waits opened later are not touched.
    void end_generation();

    // Period by which the exported wait rounds its time-out (the libraries' poll period).
    void set_poll_period(uint32_t period_ms);

    // The payload of the last dispatched frame, for the exported accessors (the same
    // address for the exchange's life).
    uint8_t* stored_reply();
    uint32_t stored_reply_len();
    void clear_stored_reply();

  private:
    using clock = std::chrono::steady_clock;

    struct owed_answer {
        uint64_t id;
        int32_t awaited;                // SC_CMD_ACK (also matched by a NACK) or SC_CMD_SET
        uint64_t ticket;                // the waiter it is owed to; 0: nobody waits (any more)
        bool timed_out;                 // its waiter timed out: kept for the grace after it
        clock::time_point holds_until;  // nobody waits: no new frame is written before it
        clock::time_point expires;      // nobody waits: dropped then, even if no frame follows
    };

    // These run with lock_ held.
    reply::waiter* find_waiter(uint64_t ticket);
    void register_waiter(reply::waiter& w, int32_t awaited, uint8_t* dst, uint32_t capacity,
                         uint32_t timeout_ms);
    void unregister(reply::waiter& w);
    clock::time_point quiet_bound() const;
    void end_quiet(clock::time_point end);
    void settle(clock::time_point now);
    clock::time_point held_until(clock::time_point now) const;

    // Everything below changes under lock_; waiters sleep on changed_.
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<reply::waiter*> waiters_;
    std::deque<owed_answer> owed_;
    std::optional<clock::time_point> quiet_since_;  // an entry of a timed-out command is owed
    uint64_t next_ticket_ = 1;
    uint64_t next_entry_ = 1;
    uint8_t stored_[reply::k_stored_reply_cap] = {};
    std::atomic<uint32_t> stored_len_{0};
    std::atomic<uint32_t> poll_period_ms_{5};
};

}  // namespace zq
