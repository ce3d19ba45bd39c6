// SPDX-License-Identifier: MIT
// One scanner's core: lifecycle of its threads, the send queue and its thread, the command
// exchange, and what the transport reports.
//
// One command is in flight at a time (the command channel), and commands are served in
// the order they were issued. A command opens its wait in the reply exchange, then queues
// its frame with the wait's ticket; the send thread arms the wait when it writes the
// frame, so the answer is matched to that frame and nothing else.
#include "scanner/zq_core.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>

#include "base/zq_debug.h"
#include "include/zq_protocol.h"
#include "protocol/sc_reply.h"

namespace zq {
namespace {

using clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint32_t k_hold_check_ms = 10;  // the held line is looked at again this often

int errno_for(reply::failure why) {
    switch (why) {
        case reply::failure::refused:
            return EPROTO;
        case reply::failure::timed_out:
            return ETIMEDOUT;
        case reply::failure::not_sent:
            return EIO;
        case reply::failure::lost:
            return ENODEV;
        case reply::failure::ended:
            return ECANCELED;
        case reply::failure::none:
            break;
    }
    return EIO;
}

// The failed command's name next to its frame type, and why.
void log_failure(uint8_t cmd_type, const char* what, int error) {
    const char* name = debug::current_command();
    debug::print(debug::k_events, "%s (frame type 0x%02X): %s: %s",
                 name[0] != '\0' ? name : "command", cmd_type, what, std::strerror(error));
}

}  // namespace

// ---- command channel ---------------------------------------------------------------------

void command_channel::lock() {
    std::unique_lock guard(mutex_);
    const auto self = std::this_thread::get_id();
    if (depth_ != 0 && holder_ == self) {
        ++depth_;
        return;
    }
    const uint64_t number = next_++;
    turn_.wait(guard, [&] { return serving_ == number; });
    holder_ = self;
    depth_ = 1;
}

void command_channel::unlock() {
    {
        std::lock_guard guard(mutex_);
        if (--depth_ != 0) return;
        holder_ = std::thread::id{};
        ++serving_;
    }
    turn_.notify_all();
}

// ---- lifecycle ---------------------------------------------------------------------------

scanner_core::scanner_core(transport& line, const scanner_profile& profile, sc_session& session,
                           scanner_callbacks callbacks)
    : line_(line),
      profile_(profile),
      session_(session),
      delivery_(callbacks, [this] { session_.send_decode_ack(); }),
      receive_([this](uint8_t* bytes, uint32_t count,
                      uint32_t window) { return session_.scan_frame(bytes, count, window); },
               [this](uint32_t frame_len) { return line_.partial_frame_ms(frame_len); }) {
    INIT_LIST_HEAD(&tZqScannerCont.tCmdList);
    tZqScannerCont.uiCmdCount = 0;
}

scanner_core::~scanner_core() {
    if (running_) stop();
    stop_threads();
    drop_queue();
}

int32_t scanner_core::start(std::shared_ptr<void> owner) {
    session_.init();
    // Barcodes go to the callback thread, which acknowledges each once its callback has
    // returned; a decode function the application registers with the protocol itself
    // takes them in its place.
    session_.set_barcode_owner([this](uint8_t type, const uint8_t* data, int32_t length) {
        return delivery_.push_decode(type, data, length);
    });
    session_.replies().set_poll_period(profile_.reply_poll_ms);
    {
        std::lock_guard lock(rcv_lock_);
        receive_.clear();
    }
    send_raised_.store(false);
    try {
        // The core goes before its owner (members are destroyed last to first).
        auto keep =
            std::make_shared<std::pair<std::shared_ptr<void>, std::shared_ptr<scanner_core>>>(
                std::move(owner), shared_from_this());
        delivery_.start(std::move(keep));
        send_thread_.start("zq_send", [this](const stoppable_thread& self) { send_loop(self); });
    } catch (const std::system_error& e) {
        stop_threads();  // nothing may be left running after a failed init
        return refuse(e.code().value() != 0 ? e.code().value() : EAGAIN);
    } catch (...) {
        stop_threads();
        return refuse(ENOMEM);
    }
    {
        std::lock_guard lock(list_lock_);
        accepting_ = true;
    }
    if (line_.start(*this) != 0) {
        const int error = errno != 0 ? errno : EAGAIN;
        {
            std::lock_guard lock(list_lock_);
            accepting_ = false;
        }
        session_.replies().end_generation();
        stop_threads();
        session_.set_barcode_owner(nullptr);
        drop_queue();
        report_state(0, true);  // in case the transport reported a scanner first
        return refuse(error);
    }
    running_ = true;
    return 0;
}

void scanner_core::stop() {
    running_ = false;
    {
        std::lock_guard lock(list_lock_);
        accepting_ = false;
    }
    session_.replies().end_generation();  // every command still waiting fails now
    stop_threads();
    line_.stop();
    session_.set_barcode_owner(nullptr);
    drop_queue();
    // Commands cannot go through any more: the last state the application hears is 0,
    // also when a disconnection found earlier was still waiting for delivery.
    report_state(0, true);
}

void scanner_core::stop_threads() {
    delivery_.stop();
    send_thread_.stop_and_join();
}

void scanner_core::report_state(uint8_t state, bool only_change) {
    debug::print(debug::k_events,
                 only_change ? "connection state %u, if changed" : "connection state %u", state);
    delivery_.report_state(state, in_lifecycle_call(), only_change);
}

// ---- send queue and send thread ----------------------------------------------------------

void scanner_core::drop_queue() {
    std::lock_guard lock(list_lock_);
    list_node* head = &tZqScannerCont.tCmdList;
    while (!list_empty(head)) {
        list_node* first = head->next;
        list_del(first);
        std::unique_ptr<cmd_node_t> node(node_of(first));
        session_.replies().drop(node->ulTicket);
    }
    tZqScannerCont.uiCmdCount = 0;
}

std::unique_ptr<cmd_node_t> scanner_core::take_first() {
    std::lock_guard lock(list_lock_);
    list_node* head = &tZqScannerCont.tCmdList;
    if (list_empty(head)) return nullptr;
    list_node* first = head->next;
    list_del(first);
    --tZqScannerCont.uiCmdCount;
    return std::unique_ptr<cmd_node_t>(node_of(first));
}

// Sleeps `ms` whatever raises the send signal meanwhile (a raise is kept for the next
// wait); false when the thread is to stop.
bool scanner_core::pause_send(const stoppable_thread& self, uint32_t ms) {
    const auto deadline = clock::now() + milliseconds(ms);
    for (;;) {
        const auto left = std::chrono::ceil<milliseconds>(deadline - clock::now()).count();
        if (left <= 0) return !self.stop_requested();
        if (!self.pause(static_cast<int>(left))) return false;
    }
}

// Waits until the send signal is raised (and lowers it); false when the thread is to stop.
bool scanner_core::take_raise(const stoppable_thread& self) {
    while (!send_raised_.exchange(false, std::memory_order_acq_rel)) {
        if (!self.pause(-1)) return false;
    }
    return !self.stop_requested();
}

void scanner_core::send_loop(const stoppable_thread& self) {
    auto& replies = session_.replies();
    uint32_t wake_ms = 0;  // the transport's pause before a frame, as last seen
    for (;;) {
        bool sent_any = false;
        while (auto node = take_first()) {
            sent_any = true;
            uint64_t entry = reply::k_held;
            while (entry == reply::k_held) {
                // The line may be held for an answer owed to a frame nobody waits for; the
                // transport's own pause before the frame (the serial wake) counts towards it.
                uint32_t hold_ms = replies.hold_ms();
                while (hold_ms > wake_ms) {
                    if (!pause_send(self, std::min(hold_ms - wake_ms, k_hold_check_ms))) {
                        replies.drop(node->ulTicket);
                        return;
                    }
                    hold_ms = replies.hold_ms();
                }
                if (replies.ended(node->ulTicket)) break;  // no wake for a frame never written
                wake_ms = line_.before_frame();
                const uint32_t pause_ms = std::max(wake_ms, hold_ms);
                if (pause_ms != 0 && !pause_send(self, pause_ms)) {
                    replies.drop(node->ulTicket);
                    return;
                }
                // The answer is expected before the frame goes out, so it cannot be missed.
                entry = replies.expect(node->ucCmdType, node->ulTicket);
            }
            // Its command ended while it was queued: the frame is not written.
            if (entry == reply::k_held || entry == reply::k_not_written) continue;
            const int32_t r = session_.send_frame(node->ucCmdType, node->ucSaveFlag,
                                                  node->pucData.get(), node->uiDataLen);
            replies.sent(entry, r >= 0);
        }
        if (!sent_any && !take_raise(self)) return;
        // The profile's pace, after a wait as well as after sending; without one, a frame
        // queued meanwhile goes out at once.
        const uint32_t pace_ms = profile_.send_pace_ms;
        if (pace_ms != 0 && !pause_send(self, pace_ms)) return;
    }
}

int32_t scanner_core::queue_command(uint8_t cmd_type, uint8_t save_flag, const uint8_t* payload,
                                    uint32_t length, uint64_t ticket) {
    if (length != 0 && payload == nullptr) return refuse(EINVAL);
    {
        std::lock_guard lock(list_lock_);
        if (!accepting_) return refuse(k_errno_not_initialised);
    }
    if (!line_.accepts_commands()) return refuse(ENODEV);
    std::unique_ptr<cmd_node_t> node(new (std::nothrow) cmd_node_t{});
    if (!node) return refuse(ENOMEM);
    if (length != 0) {
        node->pucData.reset(new (std::nothrow) uint8_t[length]);
        if (!node->pucData) return refuse(ENOMEM);
        std::memcpy(node->pucData.get(), payload, length);
    }
    node->uiDataLen = length;
    node->ucCmdType = cmd_type;
    node->ucSaveFlag = save_flag;
    node->ulTicket = ticket;
    {
        std::lock_guard lock(list_lock_);
        if (!accepting_) return refuse(k_errno_not_initialised);
        if (tZqScannerCont.uiCmdCount >= k_send_queue_max) return refuse(ENOBUFS);
        list_add_tail(&node.release()->tNode, &tZqScannerCont.tCmdList);
        ++tZqScannerCont.uiCmdCount;
    }
    send_raised_.store(true, std::memory_order_release);
    send_thread_.wake();
    return 0;
}

// ---- command exchange --------------------------------------------------------------------

// Every command passes here, so no exception (no memory, a lock that cannot be taken)
// leaves a command: it fails with -1, and its wait is never left registered.
int32_t scanner_core::exchange(uint8_t cmd_type, uint8_t save_flag, const uint8_t* payload,
                               uint32_t length, int32_t awaited, uint8_t* reply, uint32_t capacity,
                               uint32_t timeout_ms) {
    auto& replies = session_.replies();
    reply::waiter w;
    try {
        std::lock_guard lock(channel_);
        replies.open(w, awaited, reply, capacity, timeout_ms);
        if (queue_command(cmd_type, save_flag, payload, length, w.ticket) != 0) {
            const int error = errno;  // queue_command's reason
            replies.close(w);
            log_failure(cmd_type, "not sent", error);
            return refuse(error);
        }
        const int32_t r = replies.wait(w);
        if (r >= 0) return r;
        const int error = errno_for(w.why);
        log_failure(cmd_type,
                    w.why == reply::failure::timed_out ? "no answer in time"
                    : w.why == reply::failure::refused ? "refused by the scanner (NACK)"
                                                       : "failed",
                    error);
        return refuse(error);
    } catch (const std::bad_alloc&) {
        replies.close(w);
        return refuse(ENOMEM);
    } catch (...) {
        replies.close(w);
        return refuse(EIO);
    }
}

int32_t scanner_core::send_no_wait(uint8_t cmd_type, uint8_t save_flag, const uint8_t* payload,
                                   uint32_t length) {
    try {
        // Served in turn like every command, though nobody waits for its answer.
        std::lock_guard lock(channel_);
        return queue_command(cmd_type, save_flag, payload, length, 0);
    } catch (...) {
        return refuse(ENOMEM);
    }
}

int32_t scanner_core::command_with_ack(uint8_t cmd_type, uint8_t save_flag, const uint8_t* payload,
                                       uint32_t length) {
    const int32_t r = exchange(cmd_type, save_flag, payload, length, SC_CMD_ACK, nullptr, 0,
                               reply::k_ack_timeout_ms);
    return r < 0 ? -1 : 0;
}

int32_t scanner_core::command_get_param(const uint8_t* key, uint8_t* area, uint32_t area_size) {
    constexpr uint32_t k_key_len = 3;
    constexpr uint32_t k_reply_cap = 1024;
    if (key == nullptr || area == nullptr) return refuse(EINVAL);
    uint8_t reply[k_reply_cap] = {};
    const int32_t n = exchange(SC_CMD_GET, 0, key, k_key_len, SC_CMD_SET, reply, sizeof reply,
                               reply::k_param_timeout_ms);
    if (n < 0) return -1;
    // The reply repeats the key asked for and carries at least one value byte.
    if (static_cast<uint32_t>(n) <= k_key_len || std::memcmp(reply, key, k_key_len) != 0)
        return refuse(EBADMSG);
    const uint32_t value_len = std::min(static_cast<uint32_t>(n) - k_key_len, area_size);
    std::memcpy(area, reply + k_key_len, value_len);
    return static_cast<int32_t>(value_len);
}

// ---- what the transport reports ----------------------------------------------------------

int32_t scanner_core::bytes_received(const uint8_t* data, uint32_t length) {
    std::lock_guard lock(rcv_lock_);
    return receive_.take(data, length);
}

// On the thread that found the change: the transport's own, or a lifecycle call's.
void scanner_core::line_changed(uint8_t state) {
    if (state == 0) {
        // Answers owed by the scanner that went away will never come, and what is
        // queued or waits for one fails now.
        session_.replies().forget_owed();
        drop_queue();
        {
            std::lock_guard lock(rcv_lock_);
            receive_.clear();
        }
        report_state(0, false);
        return;
    }
    const auto setup = profile_.connect_setup;
    if (!setup.empty()) {
        // A scanner set up on connection starts from a clean buffer; the outcome of the
        // set-up does not matter: the application hears of the connection either way.
        {
            std::lock_guard lock(rcv_lock_);
            receive_.clear();
        }
        const auto set_up = [this, setup] {
            (void)command_with_ack(SC_CMD_SET, 0, setup.data(),
                                   static_cast<uint32_t>(setup.size()));
        };
        if (profile_.setup_on_callback_thread && !in_lifecycle_call()) {
            debug::print(debug::k_events, "connection state 1, once set up");
            delivery_.report_state_after(1, set_up);
            return;
        }
        set_up();
    }
    report_state(1, false);
}

}  // namespace zq
