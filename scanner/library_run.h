// SPDX-License-Identifier: MIT
// One initialisation of libzq_uart's or libzq_hidpos's scanner: a zq::scanner on the
// library's own threaded context, over the library's transport, with the application's two
// callbacks delivered on a callback thread of its own ("zq_callback").
//
// The transport reports on its own threads, and the scanner takes what it reports there,
// with the context's lock held: a frame is parsed on the thread that read it. A connection
// change found by a library thread (hot-plug, a lost serial line) is reported on the
// callback thread, one that a lifecycle call makes (init, deinit, the serial open and
// close) on the caller's thread before the call returns.
//
// A blocking command is one request of the scanner (a plan of the command table), waited
// for on the caller's thread; commands take the command channel in turn, one in flight at
// a time, as the libraries have always served them. A barcode is acknowledged once its
// callback has returned.
#pragma once

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "hal/zq_transport.h"
#include "protocol/sc_session.h"
#include "scanner/command_table.h"
#include "scanner/context.h"
#include "scanner/scanner.h"
#include "scanner/zq_callbacks.h"
#include "scanner/zq_profile.h"

namespace zq {

// Every -1 of the API says why through errno (the table is in zq_scanner.h). Set where
// the failure is found; success leaves errno alone.
inline constexpr int k_errno_not_initialised = ESHUTDOWN;
inline int32_t refuse(int error) {
    errno = error;
    return -1;
}

// The command channel: first come, first served. A thread takes a number and is served
// when its number comes up; the thread being served may take the channel again.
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

class library_run final : public scanner_sink, public std::enable_shared_from_this<library_run> {
  public:
    // `session` is the protocol state of the library's exported protocol calls; it, the
    // transport, the profile and the context outlive the run.
    library_run(std::shared_ptr<context> ctx, transport& line, const scanner_profile& profile,
                sc_session& session, scanner_callbacks callbacks);
    ~library_run();
    library_run(const library_run&) = delete;
    library_run& operator=(const library_run&) = delete;

    // Starts the callback thread, the scanner and the transport; a scanner found at once
    // is set up and reported on this thread before it returns. 0; -1 with errno set, and
    // nothing left running.
    int32_t start();
    // Commands still waiting fail (ECANCELED), no callback runs once it has returned
    // (unless called from one), and the last state the application heard is 0.
    void stop();

    // Runs a command of the table: queued in its turn on the channel and waited for (a
    // frame nobody waits for is handed over). Its result, a get's bytes to `out` (at most
    // `out_len`); -1 with errno set.
    int32_t execute(table::plan plan, uint8_t* out, uint32_t out_len);

    // scanner_sink, with the context's lock held.
    void barcode(uint8_t type, const uint8_t* data, uint32_t length) override;
    void state(bool up) override;
    bool frame_received(uint8_t type, uint8_t* payload, uint32_t length) override;

  private:
    class transport_line;

    int32_t exchange(uint8_t cmd_type, uint8_t save_flag, const uint8_t* payload, uint32_t length,
                     table::answer awaited, uint8_t* area, uint32_t capacity);
    // From the transport.
    int32_t bytes_read(const uint8_t* data, uint32_t length);
    void line_changed(uint8_t state);
    void line_changed_here(uint8_t state);

    const std::shared_ptr<context> ctx_;
    transport& transport_;
    const scanner_profile& profile_;
    sc_session& session_;
    callback_delivery delivery_;
    command_channel channel_;
    bool transport_started_ = false;  // the lifecycle calls only

    // The context's lock guards the rest.
    std::unique_ptr<scanner> dev_;
    transport_line* line_ = nullptr;  // owned by dev_
    bool accepting_ = false;          // commands may be queued
    bool line_open_ = false;          // the scanner takes what the transport reports
    bool line_live_ = false;          // the transport is started (or starting)
    uint64_t next_id_ = 1;
    std::vector<std::shared_ptr<request>> waiting_;  // blocking commands now
    // A change handed to the scanner on a lifecycle call's thread: its report is made
    // there (`here_report_`, -1 for none), once the lock is released.
    bool reporting_here_ = false;
    int here_report_ = -1;
    uint64_t report_order_ = 0;  // the number of the change being handed over, 0: none
};

}  // namespace zq
