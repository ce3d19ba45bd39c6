// SPDX-License-Identifier: MIT
// One initialisation of a library's scanner: its transport as the scanner's line, the
// blocking commands, the callbacks.
#include "scanner/library_run.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>

#include "base/zq_debug.h"
#include "include/zq_protocol.h"

namespace zq {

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

// ---- the transport as a line -------------------------------------------------------------

// The scanner's side of the transport; the run starts and stops the transport itself, off
// the context's lock (its own locks are taken before that one).
class library_run::transport_line final : public line, public transport_events {
  public:
    explicit transport_line(library_run& run) : run_(run) {}

    int32_t open(line_events&) override {
        run_.line_open_ = true;
        return 0;
    }
    void close() override { run_.line_open_ = false; }
    // Nothing passes before the transport has started.
    bool up() const override { return run_.line_live_ && run_.transport_.accepts_commands(); }
    // The libraries name no node of their scanner through the scanner object.
    std::string node() const override { return {}; }
    partial_frame_limits partial_frame_ms(uint32_t frame_len) const override {
        return run_.transport_.partial_frame_ms(frame_len);
    }
    std::chrono::microseconds wake_pause() const override {
        return std::chrono::milliseconds(run_.transport_.wake_pause_ms());
    }
    void wake() override { (void)run_.transport_.before_frame(); }
    int32_t write_frame(const uint8_t* data, uint32_t length) override {
        return run_.transport_.send(data, length) >= 0 ? 0 : -1;
    }

    // transport_events, on the transport's threads or a lifecycle call's.
    // The transport's reader keeps a partial frame's time: it calls again with no bytes once
    // the time returned has passed. So a reader that waits for room in the callback queue
    // gives up no frame meanwhile.
    int32_t bytes_received(const uint8_t* data, uint32_t length) override {
        return run_.bytes_read(data, length);
    }
    void line_changed(uint8_t state) override { run_.line_changed(state); }

  private:
    library_run& run_;
};

// ---- lifecycle ---------------------------------------------------------------------------

library_run::library_run(std::shared_ptr<context> ctx, transport& line,
                         const scanner_profile& profile, sc_session& session,
                         scanner_callbacks callbacks)
    : ctx_(std::move(ctx)),
      transport_(line),
      profile_(profile),
      session_(session),
      delivery_(callbacks, [this] { session_.send_decode_ack(); }) {}

library_run::~library_run() {
    delivery_.stop();
}

int32_t library_run::start() {
    session_.init();
    // Barcodes that the application feeds the protocol calls itself go to the callback
    // thread too, unless a decode function registered with the protocol takes them.
    session_.set_barcode_owner([this](uint8_t type, const uint8_t* data, int32_t length) {
        return delivery_.push_decode(type, data, length);
    });
    session_.replies().set_poll_period(profile_.reply_poll_ms);
    try {
        delivery_.start(shared_from_this());
    } catch (const std::system_error& e) {
        delivery_.stop();
        session_.set_barcode_owner(nullptr);
        return refuse(e.code().value() != 0 ? e.code().value() : EAGAIN);
    }
    int error = 0;
    {
        std::unique_lock lock(ctx_->mu);
        if (ctx_->handle_opened(lock) != 0) {
            error = errno;
        } else {
            auto line = std::make_unique<transport_line>(*this);
            line_ = line.get();
            dev_ = std::make_unique<scanner>(ctx_->loop, std::move(line), profile_, *this);
            (void)dev_->start(nullptr);  // the transport is started below
            dev_->opened();
            accepting_ = true;
            line_live_ = true;
        }
    }
    if (error == 0) {
        if (transport_.start(*line_) == 0) {
            transport_started_ = true;
        } else {
            error = errno != 0 ? errno : EAGAIN;
        }
    }
    if (error != 0) {
        stop();
        return refuse(error);
    }
    return 0;
}

void library_run::stop() {
    {
        // Every command still waiting fails now, and no other is taken.
        std::unique_lock lock(ctx_->mu);
        accepting_ = false;
        const auto waiting = waiting_;
        if (dev_) {
            for (const auto& r : waiting) (void)dev_->cancel(r->id);
        }
        ctx_->notify();
    }
    delivery_.stop();
    if (transport_started_) transport_.stop();
    transport_started_ = false;
    std::unique_ptr<scanner> dev;
    {
        std::unique_lock lock(ctx_->mu);
        line_live_ = false;
        dev = std::move(dev_);
        if (dev) {
            dev->stop();
            ctx_->handle_closed(lock);
        }
        line_ = nullptr;
    }
    dev.reset();
    session_.set_barcode_owner(nullptr);
    // Commands cannot go through any more: the last state the application hears is 0,
    // also when a disconnection found earlier was still waiting for delivery.
    debug::print(debug::k_events, "connection state 0, if changed");
    delivery_.report_state(0, true, true);
}

// ---- what the transport reports ----------------------------------------------------------

// What the transport reports from its own threads goes to the scanner there, under the
// context's lock, in the order it was found: a frame is parsed on the thread that read it,
// and its barcode goes straight to the callback thread. The transport's own locks come
// before the context's (its start and stop run off it).
int32_t library_run::bytes_read(const uint8_t* data, uint32_t length) {
    if (length != 0) delivery_.wait_for_room();
    std::lock_guard lock(ctx_->mu);
    if (!line_open_ || !dev_) return -1;
    return dev_->take_bytes(length != 0 ? data : nullptr, length);
}

void library_run::line_changed(uint8_t state) {
    if (in_lifecycle_call()) return line_changed_here(state);
    debug::print(debug::k_events, "connection state %u", state);
    std::lock_guard lock(ctx_->mu);
    if (!line_open_ || !dev_) return;
    // A connection lost during its set-up has still been made: the application hears 1
    // (the set-up has ended), then 0, as ever.
    if (state == 0 && dev_->setup_pending()) this->state(true);
    report_order_ = delivery_.number_report();
    dev_->line_state(state != 0);
    report_order_ = 0;
}

// A change that a lifecycle call makes (the serial open and close, init finding a scanner,
// deinit letting it go) is handed over and reported on its thread; a set-up that the
// connection calls for is waited for first.
void library_run::line_changed_here(uint8_t state) {
    debug::print(debug::k_events, "connection state %u", state);
    int report = -1;
    {
        std::unique_lock lock(ctx_->mu);
        if (!line_open_ || !dev_) return;
        reporting_here_ = true;
        here_report_ = -1;
        dev_->line_state(state != 0);
        ctx_->wait(lock, [&] { return !dev_ || !dev_->setup_pending(); });
        reporting_here_ = false;
        report = here_report_;
        here_report_ = -1;
    }
    if (report >= 0) delivery_.report_state(static_cast<uint8_t>(report), true, false);
}

void library_run::barcode(uint8_t type, const uint8_t* data, uint32_t length) {
    (void)delivery_.push_decode(type, data, static_cast<int32_t>(length));
}

void library_run::state(bool up) {
    if (reporting_here_) {
        here_report_ = up ? 1 : 0;
        ctx_->notify();  // the set-up it waited for has ended
        return;
    }
    const uint64_t order = report_order_ != 0 ? report_order_ : delivery_.number_report();
    delivery_.report_numbered(up ? 1 : 0, order, false, false);
}

// What the exported protocol calls see of every frame: a barcode goes to a decode function
// registered with them (and is acknowledged at once), and every frame ends an exported
// wait for its type and is kept as the last reply.
bool library_run::frame_received(uint8_t type, uint8_t* payload, uint32_t length) {
    if (type == SC_CMD_HEARTBEAT && length != 1) return false;
    bool taken = false;
    if (type == SC_CMD_DECODE_DATA && length >= 1) {
        if (const auto fun = session_.decode_data_fun()) {
            fun(payload[0], payload + 1, static_cast<int32_t>(length - 1));
            taken = true;
        }
    }
    session_.replies().dispatch(type, payload, length);
    return taken;
}

// ---- commands ----------------------------------------------------------------------------

// Every command passes here, so no exception (no memory, a lock that cannot be taken)
// leaves a command: it fails with -1. Commands take the channel in turn, so each one's
// time-out counts from when its turn came.
int32_t library_run::execute(table::plan plan, uint8_t* out, uint32_t out_len) {
    try {
        std::lock_guard turn(channel_);
        auto r = std::make_shared<request>();
        r->plan = std::move(plan);
        const table::answer awaited = r->plan.frames[0].awaited;
        std::unique_lock lock(ctx_->mu);
        int error = 0;
        if (!accepting_ || !dev_) {
            error = k_errno_not_initialised;
        } else {
            r->id = next_id_++;
            r->on_done = [c = ctx_.get()](request&) { c->notify(); };
            if (dev_->submit(r) != 0) error = errno;
        }
        if (error != 0) {
            debug::print(debug::k_events, "%s (frame type 0x%02X): not sent: %s", r->plan.name,
                         r->plan.frames[0].type, std::strerror(error));
            return refuse(error);
        }
        if (awaited == table::answer::none && r->plan.frames.size() == 1) return 0;
        waiting_.push_back(r);
        ctx_->wait(lock, [&] { return r->done; });
        std::erase(waiting_, r);
        if (r->error != 0) return refuse(r->error);
        if (out != nullptr && !r->bytes.empty())
            std::memcpy(out, r->bytes.data(), std::min<size_t>(r->bytes.size(), out_len));
        return r->result;
    } catch (const std::bad_alloc&) {
        return refuse(ENOMEM);
    } catch (...) {
        return refuse(EIO);
    }
}

}  // namespace zq
