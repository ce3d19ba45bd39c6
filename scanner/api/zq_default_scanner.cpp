// SPDX-License-Identifier: MIT
// The library's one scanner: init and deinit of its run, one at a time.
#include "scanner/api/zq_default_scanner.h"

#include <chrono>

#include "base/zq_debug.h"
#include "scanner/zq_callbacks.h"

namespace zq {
namespace {

int32_t call_decode(void* user, uint8_t type, uint8_t* data, int32_t length) {
    const auto cb = static_cast<default_scanner*>(user)->s_fDecodeDataCb.load();
    return cb != nullptr ? cb(type, data, length) : 0;
}

void call_state(void* user, uint8_t state) {
    if (const auto cb = static_cast<default_scanner*>(user)->s_fCommStateCb.load()) cb(state);
}

}  // namespace

default_scanner::default_scanner(transport& line, const scanner_profile& profile)
    : line_(line), profile_(profile), link_(line), session_(link_) {}

bool default_scanner::enter_lifecycle() {
    using namespace std::chrono_literals;
    std::unique_lock guard(gate_lock_);
    while (gate_busy_) {
        // A callback whose delivery another thread's deinit is ending would wait for ever.
        if (callback_delivery::own_delivery_stopping()) return false;
        gate_free_.wait_for(guard, 10ms);  // the stop is not signalled here: look again
    }
    gate_busy_ = true;
    return true;
}

void default_scanner::leave_lifecycle() {
    {
        std::lock_guard guard(gate_lock_);
        gate_busy_ = false;
    }
    gate_free_.notify_all();
}

int32_t default_scanner::init() {
    if (!enter_lifecycle()) return refuse(ECANCELED);  // going down under this callback
    const int32_t r = init_entered();
    leave_lifecycle();
    return r;
}

int32_t default_scanner::deinit() {
    if (!enter_lifecycle()) return 0;  // another thread's deinit is taking it down
    const int32_t r = deinit_entered();
    leave_lifecycle();
    return r;
}

int32_t default_scanner::init_entered() {
    if (s_isInitFinish.load() == 1) return 0;
    const int saved_errno = errno;  // a successful init leaves errno as it found it
    debug::configure(profile_.name);
    debug::print(debug::k_events, "init");
    std::shared_ptr<library_run> run;
    {
        std::lock_guard lock(run_lock_);
        auto ctx = context::make(ZQD_CONTEXT_THREADED);
        if (!ctx) return -1;
        run = std::make_shared<library_run>(std::move(ctx), line_, profile_, session_,
                                            scanner_callbacks{call_decode, call_state, this});
        // Commands made from the callbacks that start() delivers find the run.
        run_ = run;
    }
    if (run->start() != 0) {
        const int error = errno;
        std::lock_guard lock(run_lock_);
        run_.reset();
        return refuse(error);
    }
    s_isInitFinish.store(1);
    errno = saved_errno;
    return 0;
}

int32_t default_scanner::deinit_entered() {
    if (s_isInitFinish.load() == 0) return 0;
    debug::print(debug::k_events, "deinit");
    std::shared_ptr<library_run> run;
    {
        std::lock_guard lock(run_lock_);
        run = run_;
    }
    run->stop();
    {
        std::lock_guard lock(run_lock_);
        run_.reset();
    }
    s_isInitFinish.store(0);
    return 0;
}

std::shared_ptr<library_run> default_scanner::run() {
    std::lock_guard lock(run_lock_);
    return run_;
}

}  // namespace zq
