// SPDX-License-Identifier: MIT
// One scanner's core: the send queue and its thread, the receive buffer, the command
// exchange (one command in flight, served in turn, each answer matched to its frame) and
// the delivery of callbacks. It drives one transport and lives from init (or open) to
// deinit (or close).
//
// Threads: the send thread ("zq_send") writes queued frames; the callback thread
// ("zq_callback") runs the application's callbacks; received bytes are parsed on the
// transport's reading thread, which hands barcodes to the callback thread. A connection's
// set-up is awaited on the thread that found the connection, or, for a profile that asks
// for it (setup_on_callback_thread), on the callback thread when hot-plug found it.
#pragma once

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "base/stoppable_thread.h"
#include "hal/zq_transport.h"
#include "protocol/sc_session.h"
#include "scanner/zq_callbacks.h"
#include "scanner/zq_context.h"
#include "scanner/zq_profile.h"
#include "scanner/zq_receive.h"

namespace zq {

// Every -1 of the API says why through errno (the table is in zq_scanner.h). Set where
// the failure is found; success leaves errno alone.
inline constexpr int k_errno_not_initialised = ESHUTDOWN;
inline int32_t refuse(int error) {
    errno = error;
    return -1;
}

// Most frames that may wait in the send queue; a command beyond them is refused.
inline constexpr uint32_t k_send_queue_max = 256;

// The command channel: first come, first served. A thread takes a number and is served
// when its number comes up; the thread being served may take the channel again (a
// setting and its follow-up hold it across the commands inside).
class command_channel {
  public:
    void lock();
    void unlock();

  private:
    std::mutex mutex_;
    std::condition_variable turn_;
    uint64_t next_ = 0;     // the number the next thread takes
    uint64_t serving_ = 0;  // the number whose thread holds the channel (or is next to)
    std::thread::id holder_;
    uint32_t depth_ = 0;
};

class scanner_core final : public transport_events,
                           public std::enable_shared_from_this<scanner_core> {
  public:
    // `session` is the protocol state the core parses into and writes through; it and the
    // profile (the rules the core follows) outlive the core.
    scanner_core(transport& line, const scanner_profile& profile, sc_session& session,
                 scanner_callbacks callbacks);
    ~scanner_core();
    scanner_core(const scanner_core&) = delete;
    scanner_core& operator=(const scanner_core&) = delete;

    // Starts the threads and the transport. `owner`, if any, is what holds the transport
    // and the session: the callback thread keeps it (and the core) alive while a callback
    // runs, so a callback may close its own scanner. 0; -1 with errno set, and nothing
    // left running.
    int32_t start(std::shared_ptr<void> owner = nullptr);
    // Stops them: commands still waiting fail, queued ones are dropped, no callback runs
    // once it has returned (unless called from one), and the last state the application
    // heard is 0. The owner calls it once for each successful start (the destructor does
    // when the owner has not).
    void stop();

    const scanner_profile& profile() const { return profile_; }

    // ---- the command exchange ----------------------------------------------------------
    // Queues one command without waiting for its answer (payload copied), in its turn on
    // the command channel. The scanner's answer is still expected for its usual answer
    // time, and taken by nobody else. 0, or -1 when refused.
    int32_t send_no_wait(uint8_t cmd_type, uint8_t save_flag, const uint8_t* payload,
                         uint32_t length);
    // Queues a command and waits up to 800 ms for its ACK. 0, or -1 when refused, on a
    // NACK, on time-out, when its frame could not be written, or when the core stops.
    int32_t command_with_ack(uint8_t cmd_type, uint8_t save_flag, const uint8_t* payload,
                             uint32_t length);
    // GET of `key` (3 bytes); waits up to 1000 ms for the SET reply that repeats the key
    // and copies its value, cut to `area_size`, to `area`: the bytes copied (at least 1),
    // or -1.
    int32_t command_get_param(const uint8_t* key, uint8_t* area, uint32_t area_size);
    // The channel, held for a sequence of frames (a setting and its follow-up); the calls
    // above may be made by the thread that holds it.
    command_channel& channel() { return channel_; }

    // ---- what the transport reports --------------------------------------------------------
    int32_t bytes_received(const uint8_t* data, uint32_t length) override;
    void line_changed(uint8_t state) override;

  private:
    int32_t queue_command(uint8_t cmd_type, uint8_t save_flag, const uint8_t* payload,
                          uint32_t length, uint64_t ticket);
    int32_t exchange(uint8_t cmd_type, uint8_t save_flag, const uint8_t* payload, uint32_t length,
                     int32_t awaited, uint8_t* reply, uint32_t capacity, uint32_t timeout_ms);
    void drop_queue();
    std::unique_ptr<cmd_node_t> take_first();
    void send_loop(const stoppable_thread& self);
    bool pause_send(const stoppable_thread& self, uint32_t ms);
    bool take_raise(const stoppable_thread& self);
    void report_state(uint8_t state, bool only_change);
    void stop_threads();

    transport& line_;
    const scanner_profile& profile_;
    sc_session& session_;
    callback_delivery delivery_;
    command_channel channel_;
    bool running_ = false;  // started and not stopped; the owner's lifecycle calls only

    std::mutex list_lock_;  // tZqScannerCont and accepting_
    zq_scanner_cont_t tZqScannerCont;
    bool accepting_ = false;  // commands may be queued (set while the threads run)
    std::atomic<bool> send_raised_{false};

    std::mutex rcv_lock_;  // the receive buffer
    receive_buffer receive_;

    stoppable_thread send_thread_;  // last: it ends before the members it uses go
};

// Holds the command channel of `core` for the scope.
class command_lock {
  public:
    explicit command_lock(scanner_core& core) : channel_(core.channel()) { channel_.lock(); }
    ~command_lock() { channel_.unlock(); }
    command_lock(const command_lock&) = delete;
    command_lock& operator=(const command_lock&) = delete;

  private:
    command_channel& channel_;
};

}  // namespace zq
