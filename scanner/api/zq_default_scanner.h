// SPDX-License-Identifier: MIT
// The one scanner each existing library drives: its transport, its protocol session, the
// application's two callbacks, and its run (the scanner on a context of its own) while
// the library is initialised. The
// exported functions of zq_scanner.h, zq_protocol.h and zq_uart.h reach it through
// library_scanner(), which each library defines once, with its own transport.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "hal/zq_transport.h"
#include "include/zq_scanner.h"
#include "protocol/sc_session.h"
#include "scanner/context.h"
#include "scanner/library_run.h"
#include "scanner/zq_profile.h"

namespace zq {

class default_scanner {
  public:
    default_scanner(transport& line, const scanner_profile& profile);
    default_scanner(const default_scanner&) = delete;
    default_scanner& operator=(const default_scanner&) = delete;

    // zq_scanner_init and zq_scanner_deinit: 0, or -1 with errno set.
    int32_t init();
    int32_t deinit();

    // The run while the library is initialised, else null.
    std::shared_ptr<library_run> run();
    sc_session& session() { return session_; }
    transport& line() { return line_; }
    const scanner_profile& profile() const { return profile_; }

    std::atomic<decode_data_cb_t> s_fDecodeDataCb{nullptr};
    std::atomic<comm_state_cb_t> s_fCommStateCb{nullptr};

  private:
    // The session writes through the transport.
    class transport_link final : public frame_link {
      public:
        explicit transport_link(transport& line) : line_(line) {}
        int32_t send(const uint8_t* data, uint32_t length) override {
            return line_.send(data, length);
        }

      private:
        transport& line_;
    };

    // Lets init and deinit run one at a time. A callback that makes one of them while
    // another thread's deinit waits for that very callback gives up instead of waiting.
    bool enter_lifecycle();
    void leave_lifecycle();
    int32_t init_entered();
    int32_t deinit_entered();

    transport& line_;
    const scanner_profile& profile_;
    transport_link link_;
    sc_session session_;

    std::mutex gate_lock_;
    std::condition_variable gate_free_;
    bool gate_busy_ = false;

    std::mutex run_lock_;  // run_
    std::shared_ptr<library_run> run_;
    std::atomic<int32_t> s_isInitFinish{0};
};

// The library's one scanner (defined by each library's own unit). Never destroyed: an
// application may exit without deinit while the library's threads run.
default_scanner& library_scanner();

}  // namespace zq
