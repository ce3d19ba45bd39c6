// SPDX-License-Identifier: MIT
// One scanner as a state machine on its context's event loop: the bytes its line reads
// become frames, barcodes and answers; its commands wait in a queue and go out one at a
// time; every wait (the serial wake pause, the line held for an answer owed to a frame
// nobody waits for, a command's time-out, a partial frame's limit) is a timer. Nothing in
// it blocks, so one scanner holds up nothing of another.
//
// Every member function runs with the context's lock held (on the loop, or on a caller's
// thread that took it). What the application is told goes out through the scanner's
// sink, which queues it for delivery: no callback of the application runs in here.
//
// The answers: the scanner answers the frames it receives in order, an ACK or a NACK for
// every frame but a GET, which it answers with a SET that repeats the key. Frames carry no
// sequence number, so the scanner keeps, in write order, one entry per frame written whose
// answer is still owed, and an answer is credited to the oldest entry that expects its
// kind. An entry nobody waits for (a frame sent without waiting, a command that timed out
// or was cancelled after its frame was written) holds the line: no new frame is written
// while it is owed, until its hold ends (the scanner's usual answer time after it was
// written, or a grace after the time-out), and it lapses once a new frame is written.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "base/dispatcher.h"
#include "hal/line.h"
#include "protocol/sc_link.h"
#include "scanner/command_table.h"
#include "scanner/zq_profile.h"
#include "scanner/zq_receive.h"

namespace zq {

// One command: its plan, its time-out and, once it has ended, its outcome.
struct request {
    uint64_t id = 0;
    table::plan plan;
    uint32_t timeout_ms = 0;
    // Filled when it ends.
    bool done = false;
    int32_t result = 0;
    int32_t error = 0;
    std::vector<uint8_t> bytes;
    // When its time-out runs out, for a profile that counts it from the queue.
    std::chrono::steady_clock::time_point due{};
    // Called once when it ends, with the context's lock held.
    std::function<void(request&)> on_done;
};

// What a scanner tells its owner (queued for the application by the context).
class scanner_sink {
  public:
    virtual void barcode(uint8_t type, const uint8_t* data, uint32_t length) = 0;
    virtual void state(bool up) = 0;
    // Every good frame received, before the scanner acts on it (a barcode's data end in a
    // 0 byte at payload[length]). True takes a barcode here: the scanner acknowledges it
    // at once and hands it on no further.
    virtual bool frame_received(uint8_t type, uint8_t* payload, uint32_t length) {
        (void)type;
        (void)payload;
        (void)length;
        return false;
    }

  protected:
    ~scanner_sink() = default;
};

class scanner final : public line_events, private frame_link {
  public:
    static constexpr uint32_t k_queue_max = 256;
    static constexpr uint32_t k_default_ack_ms = 800;
    static constexpr uint32_t k_default_reply_ms = 1000;

    scanner(dispatcher& loop, std::unique_ptr<line> line, const scanner_profile& profile,
            scanner_sink& sink);
    ~scanner();
    scanner(const scanner&) = delete;
    scanner& operator=(const scanner&) = delete;

    // Opens the line. 0, or -1 with errno set. A device found at once is up when this
    // returns; a set-up it calls for is queued then (setup_pending() tells), and its state
    // is reported once the set-up has ended, through `opening` when given (the open
    // reports it on its own thread), else through the sink.
    int32_t start(std::function<void(bool up)> opening);
    // Ends every command (ECANCELED), stops every timer and closes the line.
    void stop();
    bool up() const { return line_->up(); }
    std::string node() const { return line_->node(); }
    bool setup_pending() const { return setup_ != nullptr; }
    // The open has reported the connection: from now on, reports go through the sink.
    void opened();

    // Queues a command. 0; -1 with errno set (ENODEV without a device, ENOBUFS when the
    // queue is full, ESHUTDOWN once stopped).
    int32_t submit(std::shared_ptr<request> r);
    // Ends a queued or running command with ECANCELED. False when there is none with `id`.
    bool cancel(uint64_t id);
    void set_timeouts(uint32_t ack_ms, uint32_t reply_ms);
    uint32_t timeout_for(const table::plan& p) const;

    // The application has had a barcode: its ACK goes to the scanner.
    void barcode_taken();

    // For a line whose own reader keeps a partial frame's time (and waits for room before
    // it reads on): takes its bytes (none: only that time has passed) and returns the ms it
    // may wait for more before it calls again with none, or -1 for no limit.
    int32_t take_bytes(const uint8_t* data, uint32_t length);

    // line_events
    void line_bytes(const uint8_t* data, uint32_t length) override;
    void line_state(bool up) override;

  private:
    struct owed {
        table::answer awaited;
        std::shared_ptr<request> waiter;  // null: nobody waits (any more)
        std::chrono::steady_clock::time_point holds_until;
        bool late = false;  // its command ended first: held for the grace of a late answer
    };
    enum class phase { idle, pacing, holding, waking, awaiting };

    // frame_link: where the session writes.
    int32_t send(const uint8_t* data, uint32_t length) override;

    void pump();
    void end_pass();
    void end_hold();
    void arm_queue_timer();
    void expire_queued();
    void write_next_frame();
    void begin_timeout();
    void on_timeout();
    void end(const std::shared_ptr<request>& r, int32_t result, int error);
    void fail(const std::shared_ptr<request>& r, int error, const char* what);
    void end_active(int error, const char* what);
    void cancel_timer(uint64_t& id);
    std::chrono::steady_clock::time_point held_until() const;
    void on_frame(uint8_t* frame, uint32_t frame_len);
    void on_answer(uint8_t type, const uint8_t* payload, uint32_t length);
    void after_receive(int32_t wait_ms);
    void connected();
    void setup_done();

    dispatcher& loop_;
    std::unique_ptr<line> line_;
    const scanner_profile& profile_;
    scanner_sink& sink_;
    receive_buffer receive_;
    bool running_ = false;

    uint32_t ack_ms_ = k_default_ack_ms;
    uint32_t reply_ms_ = k_default_reply_ms;

    std::deque<std::shared_ptr<request>> queue_;
    std::shared_ptr<request> active_;  // the command whose frames go out now
    size_t next_frame_ = 0;            // of active_
    bool active_written_ = false;      // a frame of active_ has been written
    phase phase_ = phase::idle;
    uint64_t step_timer_ = 0;     // the hold or the wake pause
    uint64_t timeout_timer_ = 0;  // active_'s time-out
    uint64_t partial_timer_ = 0;  // a partial frame's limit
    uint64_t queue_timer_ = 0;    // the first time-out of a queued command (time_out_queued)
    // The hold that runs now, and whether a late answer's grace makes it (that time does not
    // count against the time-outs of the commands still to be written).
    std::chrono::steady_clock::time_point hold_began_{};
    bool hold_late_ = false;
    std::deque<owed> owed_;
    // The profile's pace: a pass of writes (frames written back to back) starts once the
    // pause after the last pass has ended, and no sooner than the pace after the frame that
    // starts it came to be written.
    bool in_pass_ = false;
    std::chrono::steady_clock::time_point pass_ended_{};
    std::chrono::steady_clock::time_point pace_until_{};

    std::shared_ptr<request> setup_;  // the connection's set-up while it runs
    std::function<void(bool)> opening_;
    // Barcodes that come while the set-up of a connection found by hot-plug runs wait here,
    // so that the application hears 1 first.
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> held_;
    void release_held();
};

}  // namespace zq
