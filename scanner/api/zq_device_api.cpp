// SPDX-License-Identifier: MIT
// The exported functions of zq_device.h: contexts, handles (each one scanner on its
// context's loop), and every command on a handle, blocking or submitted.
#include "include/zq_device.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/c_api_guard.h"
#include "base/stoppable_thread.h"
#include "base/zq_debug.h"
#include "hal/hid/hal_hid_list.h"
#include "hal/hid/hid_line.h"
#include "hal/serial/hal_uart_internal.h"
#include "hal/serial/hal_uart_list.h"
#include "hal/serial/serial_line.h"
#include "scanner/command_list.h"
#include "scanner/command_table.h"
#include "scanner/context.h"
#include "scanner/scanner.h"
#include "scanner/zq_callbacks.h"
#include "scanner/zq_profile.h"

struct zqd_context {
    std::shared_ptr<zq::context> ctx;
};

// One open scanner. The registry of open handles holds it until it is closed; every call
// that entered it holds it too while it runs, and so does each queued event until it is
// delivered (so a callback may close its own handle). Everything below but the constants
// is guarded by its context's lock.
struct zqd_device final : zq::scanner_sink {
    zqd_device(std::shared_ptr<zq::context> on, const zq::scanner_profile& rules,
               std::string opened_on, zqd_decode_cb_t decode_cb, zqd_state_cb_t state_cb,
               void* user_data)
        : ctx(std::move(on)),
          profile(rules),
          path(std::move(opened_on)),
          decode(decode_cb),
          state_cb(state_cb),
          user(user_data) {}

    // scanner_sink: queued for the handle's callbacks.
    void barcode(uint8_t type, const uint8_t* data, uint32_t length) override {
        zq::handle_event e;
        e.what = zq::handle_event::kind::barcode;
        e.value = type;
        e.data.assign(data, data + length);
        e.data.push_back(0);
        ctx->queue(self.lock(), queue, std::move(e));
    }
    void state(bool up) override {
        zq::handle_event e;
        e.what = zq::handle_event::kind::state;
        e.value = up ? 1 : 0;
        ctx->queue(self.lock(), queue, std::move(e));
    }

    const std::shared_ptr<zq::context> ctx;
    const zq::scanner_profile& profile;  // the rules of its kind of line
    const std::string path;
    const zqd_decode_cb_t decode;
    const zqd_state_cb_t state_cb;
    void* const user;
    std::weak_ptr<zqd_device> self;

    std::unique_ptr<zq::scanner> dev;  // null once closed
    zq::delivery_queue queue;
    uint64_t next_id = 1;
    bool opening = true;         // its open has not returned yet
    bool close_asked = false;    // a callback closed it during its open
    bool open_reported = false;  // the open's own report of the connection is due
};

namespace {

using zq::table::request_of;

int32_t refuse(int error) {
    errno = error;
    return -1;
}

// The open handles by address: a call finds its handle here and takes a hold of it, so a
// handle that is closed meanwhile (or was closed before) is never touched once freed.
// Never destroyed: a handle may be closed while the process exits.
class open_handles {
  public:
    static open_handles& instance() {
        static open_handles* const handles = new open_handles;
        return *handles;
    }
    // Throws std::bad_alloc.
    void add(std::shared_ptr<zqd_device> device) {
        std::lock_guard lock(mu_);
        const zqd_device* key = device.get();
        handles_.emplace(key, std::move(device));
    }
    std::shared_ptr<zqd_device> find(const zqd_device* device) {
        std::lock_guard lock(mu_);
        const auto it = handles_.find(device);
        return it != handles_.end() ? it->second : nullptr;
    }
    // Takes the registry's hold of the handle: none when it is not open.
    std::shared_ptr<zqd_device> take(const zqd_device* device) {
        std::lock_guard lock(mu_);
        const auto it = handles_.find(device);
        if (it == handles_.end()) return nullptr;
        std::shared_ptr<zqd_device> hold = std::move(it->second);
        handles_.erase(it);
        return hold;
    }
    // The handles open on `ctx`.
    std::vector<zqd_device*> on(const zq::context* ctx) {
        std::lock_guard lock(mu_);
        std::vector<zqd_device*> found;
        for (const auto& [key, device] : handles_)
            if (device->ctx.get() == ctx) found.push_back(device.get());
        return found;
    }

  private:
    open_handles() = default;
    std::mutex mu_;
    std::unordered_map<const zqd_device*, std::shared_ptr<zqd_device>> handles_;
};

int32_t refuse_closed_handle() {
    zq::debug::print(zq::debug::k_events, "handle refused (ESHUTDOWN): it is closed");
    return refuse(ESHUTDOWN);
}

// Shared by on_device and zqd_close, so that a null handle leaves a line in the log as well as
// EINVAL. zqd_get_path refuses null on its own, without the log line.
int32_t refuse_null_handle() {
    zq::debug::print(zq::debug::k_events, "argument refused (EINVAL): the handle is null");
    return refuse(EINVAL);
}

// The lines of a call on `device` follow its context's log (the process's when the handle
// is not open); the hold keeps that log alive for the call.
class handle_log {
  public:
    explicit handle_log(const zqd_device* device);

  private:
    std::shared_ptr<zqd_device> hold_;
    zq::debug::log_scope scope_;
};

handle_log::handle_log(const zqd_device* device)
    : hold_(device != nullptr ? open_handles::instance().find(device) : nullptr),
      scope_(hold_ ? &hold_->ctx->log : nullptr) {}

// Delivers one queued event to its handle's callbacks (off the context's lock).
void deliver(void* handle, zq::handle_event& e) {
    auto* d = static_cast<zqd_device*>(handle);
    switch (e.what) {
        case zq::handle_event::kind::barcode: {
            if (d->decode != nullptr) {
                d->decode(d, d->user, e.value, e.data.data(),
                          static_cast<int32_t>(e.data.size() - 1));
            }
            // The application has had it: the scanner gets its ACK.
            std::lock_guard lock(d->ctx->mu);
            if (d->dev) d->dev->barcode_taken();
            return;
        }
        case zq::handle_event::kind::state: {
            {
                std::lock_guard lock(d->ctx->mu);
                d->queue.heard = e.value;
            }
            if (d->state_cb != nullptr) d->state_cb(d, d->user, e.value);
            return;
        }
        case zq::handle_event::kind::done: {
            if (e.done_cb == nullptr) return;
            const zqd_completion c{e.id,
                                   e.command,
                                   e.result,
                                   e.error,
                                   e.data.empty() ? nullptr : e.data.data(),
                                   static_cast<uint32_t>(e.data.size()),
                                   e.cookie};
            e.done_cb(d, d->user, &c);
            return;
        }
    }
}

const bool g_deliver_set = [] {
    zq::context::set_deliver(deliver);
    return true;
}();

// Closes the handle: out of the registry (calls that begin now are refused), its scanner
// stops (commands still waiting fail, ECANCELED), and the completions of its submitted
// commands and its last state run on this thread. -1 (ESHUTDOWN) when it is not open.
int32_t close_handle(const zqd_device* device) {
    // A callback thread inside a close is not waited for by another callback's close, so
    // two callbacks that close each other's handles both return.
    zq::context::mark_closing_here();
    const std::shared_ptr<zqd_device> hold = open_handles::instance().take(device);
    if (!hold) return refuse_closed_handle();
    zq::context& ctx = *hold->ctx;
    const zq::debug::log_scope log(&ctx.log);
    std::unique_lock lock(ctx.mu);
    if (hold->opening) {
        // Its open still runs: that open ends it.
        hold->close_asked = true;
        return 0;
    }
    std::unique_ptr<zq::scanner> dev = std::move(hold->dev);
    if (dev) dev->stop();
    std::deque<zq::handle_event> left = ctx.close_queue(hold->queue);
    ctx.notify();
    ctx.handle_closed(lock);
    lock.unlock();
    dev.reset();
    lock.lock();
    // Completions of what was submitted, then the last state; barcodes are dropped (never
    // acknowledged, so the scanner keeps them).
    ctx.deliver_here(lock, hold, hold->queue, [&] {
        for (auto& e : left)
            if (e.what == zq::handle_event::kind::done) deliver(hold.get(), e);
    });
    if (hold->queue.heard == 1) {
        hold->queue.heard = 0;
        ctx.deliver_here(lock, hold, hold->queue, [&] {
            if (hold->state_cb != nullptr) hold->state_cb(hold.get(), hold->user, 0);
        });
    }
    return 0;
}

// Opens a handle on `ctx` over `line`: registered first, so a callback may use it at once;
// a scanner found at once is set up and reported on this thread before it returns.
zqd_device* open_handle(const std::shared_ptr<zq::context>& ctx, std::unique_ptr<zq::line> line,
                        const zq::scanner_profile& profile, std::string path,
                        zqd_decode_cb_t decode, zqd_state_cb_t state, void* user) {
    auto device = std::make_shared<zqd_device>(ctx, profile, std::move(path), decode, state, user);
    device->self = device;
    std::unique_lock lock(ctx->mu);
    device->dev = std::make_unique<zq::scanner>(ctx->loop, std::move(line), profile, *device);
    if (ctx->handle_opened(lock) != 0) return nullptr;
    open_handles::instance().add(device);
    zqd_device* const raw = device.get();
    const int32_t started = device->dev->start([raw](bool) {
        raw->open_reported = true;
        raw->ctx->notify();
    });
    if (started != 0) {
        const int error = errno;
        open_handles::instance().take(raw);
        device->dev.reset();
        ctx->handle_closed(lock);
        errno = error;
        return nullptr;
    }
    // A set-up the scanner found at once calls for is awaited here (dispatching, in the
    // driven mode).
    ctx->wait(lock, [&] { return !device->dev || !device->dev->setup_pending(); });
    if (device->dev) device->dev->opened();
    // What the scanner sent during its set-up goes first, the usual way.
    ctx->wait(lock, [&] { return device->queue.events.empty() && !device->queue.running; });
    if (device->open_reported) {
        device->queue.heard = 1;
        ctx->deliver_here(lock, device, device->queue, [&] {
            if (state != nullptr) state(raw, user, 1);
        });
    }
    device->opening = false;
    if (device->close_asked) {
        // A callback closed the handle while it opened: it ends here, and the open hands
        // out nothing.
        device->close_asked = false;
        open_handles::instance().add(device);
        lock.unlock();
        close_handle(raw);
        errno = ECANCELED;
        return nullptr;
    }
    return raw;
}

std::shared_ptr<zq::context> context_of(zqd_context* context) {
    if (context != nullptr) return context->ctx;
    return zq::default_context();
}

// A command on a handle: built from its request, queued, and waited for. `out` receives a
// get's bytes (at most `out_len`).
int32_t run_command(zqd_device* device, const zqd_request& req, uint8_t* out, uint32_t out_len) {
    if (device == nullptr) return refuse_null_handle();
    return zq::c_api_guard([&]() -> int32_t {
        const std::shared_ptr<zqd_device> hold = open_handles::instance().find(device);
        if (!hold) return refuse_closed_handle();
        zq::context& ctx = *hold->ctx;
        const zq::debug::log_scope log(&ctx.log);
        std::unique_lock lock(ctx.mu);
        if (!hold->dev) return refuse_closed_handle();
        auto r = std::make_shared<zq::request>();
        if (zq::table::build(hold->profile, req, r->plan) != 0) return -1;
        r->id = hold->next_id++;
        r->timeout_ms = req.timeout_ms;
        r->on_done = [&ctx](zq::request&) { ctx.notify(); };
        if (hold->dev->submit(r) != 0) {
            const int error = errno;
            zq::debug::print(zq::debug::k_events, "%s (frame type 0x%02X): not sent: %s",
                             r->plan.name, r->plan.frames[0].type, std::strerror(error));
            return refuse(error);
        }
        ctx.wait(lock, [&] { return r->done; });
        if (r->error != 0) return refuse(r->error);
        if (out != nullptr && !r->bytes.empty())
            std::memcpy(out, r->bytes.data(), std::min<size_t>(r->bytes.size(), out_len));
        return r->result;
    });
}

// The bodies of the command functions, by their form in scanner/commands.def.

// The command's value (a mode, a state, a time, ...) and save flag, if it takes them.
int32_t plain(zqd_device* device, int32_t command, int64_t value = 0, uint8_t save = 0) {
    return run_command(device, request_of(command, value, save), nullptr, 0);
}

// A get of bytes into the caller's buffer.
int32_t get_bytes(zqd_device* device, int32_t command, uint8_t* buffer, uint32_t length) {
    if (device == nullptr) return refuse_null_handle();
    const handle_log log(device);
    if (buffer == nullptr || length == 0) {
        zq::debug::print(zq::debug::k_events, "%s: argument refused (EINVAL): buffer %s, length %u",
                         zq::table::name_of(command), buffer != nullptr ? "given" : "null", length);
        return refuse(EINVAL);
    }
    zqd_request r = request_of(command);
    r.length = length;
    return run_command(device, r, buffer, length);
}

int32_t set_bytes(zqd_device* device, int32_t command, const uint8_t* data, uint32_t length,
                  uint8_t save) {
    zqd_request r = request_of(command, 0, save);
    r.data = data;
    r.length = length;
    return run_command(device, r, nullptr, 0);
}

// The pass-through set and get of a parameter by its ID.
int32_t raw_set(zqd_device* device, int32_t command, const uint8_t* param_id, const uint8_t* data,
                uint16_t length, uint8_t save, uint8_t wait_ack) {
    if (device == nullptr) return refuse_null_handle();
    const handle_log log(device);
    if (param_id == nullptr || data == nullptr || length == 0) {
        zq::debug::print(zq::debug::k_events,
                         "%s: argument refused (EINVAL): param_id %s, data %s, length %u",
                         zq::table::name_of(command), param_id != nullptr ? "given" : "null",
                         data != nullptr ? "given" : "null", length);
        return refuse(EINVAL);
    }
    zqd_request r = request_of(command, 0, save);
    r.param_id[0] = param_id[0];
    r.param_id[1] = param_id[1];
    r.data = data;
    r.length = length;
    r.wait_ack = wait_ack;
    return run_command(device, r, nullptr, 0);
}

int32_t raw_get(zqd_device* device, int32_t command, const uint8_t* param_id, uint8_t* buffer,
                uint16_t length) {
    if (device == nullptr) return refuse_null_handle();
    const handle_log log(device);
    if (param_id == nullptr || buffer == nullptr || length == 0) {
        zq::debug::print(zq::debug::k_events,
                         "%s: argument refused (EINVAL): param_id %s, buffer %s, length %u",
                         zq::table::name_of(command), param_id != nullptr ? "given" : "null",
                         buffer != nullptr ? "given" : "null", length);
        return refuse(EINVAL);
    }
    zqd_request r = request_of(command);
    r.param_id[0] = param_id[0];
    r.param_id[1] = param_id[1];
    r.length = length;
    return run_command(device, r, buffer, length);
}

// The highest errno value the system texts are looked up for (the kernel's own limit).
constexpr int k_max_errno = 4095;

// "NAME: text" for each errno value the C library has a name for, made once; the text
// starts in lower case, as the API's own do, unless it starts with an abbreviation.
class system_error_texts {
  public:
    system_error_texts() : texts_(k_max_errno + 1) {
        for (int e = 1; e <= k_max_errno; ++e) {
            const char* name = strerrorname_np(e);
            const char* text = strerrordesc_np(e);
            if (name == nullptr || text == nullptr) continue;
            std::string line = std::string(name).append(": ").append(text);
            const size_t first = std::strlen(name) + 2;
            if (line.size() > first + 1 && std::isupper(static_cast<unsigned char>(line[first])) &&
                std::islower(static_cast<unsigned char>(line[first + 1]))) {
                line[first] =
                    static_cast<char>(std::tolower(static_cast<unsigned char>(line[first])));
            }
            texts_[static_cast<size_t>(e)] = std::move(line);
        }
    }
    // The text for `error`; null when the system has none.
    const char* find(int32_t error) const {
        if (error < 1 || error > k_max_errno) return nullptr;
        const std::string& text = texts_[static_cast<size_t>(error)];
        return text.empty() ? nullptr : text.c_str();
    }

  private:
    std::vector<std::string> texts_;
};

// The system's text for an errno value outside the API's own table. The table is made on
// first use and never changes, so every text stays valid while the library is loaded.
const char* system_error_text(int32_t error) noexcept {
    try {
        static const system_error_texts texts;
        if (const char* text = texts.find(error)) return text;
    } catch (const std::bad_alloc&) {
        // No table without memory; made on a later call.
    }
    return "unknown error";
}

// Copies `text` into `field`, cut to fit and NUL-terminated.
template <size_t N>
void put(char (&field)[N], const std::string& text) {
    // One byte is kept for the terminator: a field of 4 given "abcdef" holds "abc". The result is
    // always terminated, but a cut text cannot be told from a whole one.
    const size_t n = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

zqd_info hid_entry(const zq::hid::hid_scanner_info& s) {
    zqd_info info{};
    info.kind = ZQD_KIND_HIDPOS;
    put(info.path, s.path);
    put(info.location, s.phys);
    put(info.serial_number, s.serial);
    put(info.product, s.product);
    put(info.manufacturer, s.manufacturer);
    info.vendor_id = s.vid;
    info.product_id = s.pid;
    return info;
}

zqd_info serial_entry(const zq::serial_port_info& p) {
    zqd_info info{};
    info.kind = ZQD_KIND_SERIAL;
    put(info.path, p.path);
    put(info.location, p.by_path);
    put(info.by_id, p.by_id);
    put(info.serial_number, p.serial);
    put(info.product, p.product);
    put(info.manufacturer, p.manufacturer);
    info.vendor_id = p.vid;
    info.product_id = p.pid;
    return info;
}

zqd_device* open_hidpos_on(zqd_context* context, const char* path_or_serial, zqd_decode_cb_t decode,
                           zqd_state_cb_t state, void* user) {
    zqd_device* opened = nullptr;
    const int32_t r = zq::c_api_guard([&]() -> int32_t {
        zq::lifecycle_scope scope;
        if (!scope.entered()) return refuse(EDEADLK);
        zq::finished_threads::instance().join_all();
        zq::debug::configure("zq_device");
        const std::shared_ptr<zq::context> ctx = context_of(context);
        if (!ctx) return -1;
        const zq::debug::log_scope log(&ctx->log);
        zq::hid::hid_match match;
        match.every_node = true;
        match.removal_needs_hang_up = true;
        const std::string named = path_or_serial != nullptr ? path_or_serial : "";
        if (!named.empty() && named[0] == '/') {
            match.path = named;
        } else {
            match.serial = named;
        }
        std::unique_ptr<zq::line> line;
        {
            std::lock_guard lock(ctx->mu);
            line = std::make_unique<zq::hid_line>(ctx->hid(), std::move(match));
        }
        opened = open_handle(ctx, std::move(line), zq::k_hidpos_device_profile, named, decode,
                             state, user);
        return opened != nullptr ? 0 : -1;
    });
    return r == 0 ? opened : nullptr;
}

zqd_device* open_serial_on(zqd_context* context, const char* path, const zqd_serial_params* params,
                           zqd_decode_cb_t decode, zqd_state_cb_t state, void* user) {
    zqd_device* opened = nullptr;
    const int32_t r = zq::c_api_guard([&]() -> int32_t {
        zq::debug::configure("zq_device");
        // The default context follows the process's log.
        const zq::debug::log_scope log(context != nullptr ? &context->ctx->log : nullptr);
        if (path == nullptr || path[0] == '\0') {
            zq::debug::print(zq::debug::k_events,
                             "zqd_open_serial: argument refused (EINVAL): path %s",
                             path == nullptr ? "null" : "empty");
            return refuse(EINVAL);
        }
        zqd_serial_params p{115200, 8, 1, 'N', 0, -1};
        if (params != nullptr) p = *params;
        if (p.baud == 0 || p.baud > INT32_MAX || p.data_bits < 5 || p.data_bits > 8 ||
            (p.stop_bits != 1 && p.stop_bits != 2) || std::strchr("NOE", p.parity) == nullptr ||
            p.parity == '\0' || p.flow > 2 || p.wake_ms < -1) {
            zq::debug::print(zq::debug::k_events,
                             "zqd_open_serial: argument refused (EINVAL): baud %u, data bits %u, "
                             "stop bits %u, parity 0x%02X, flow %u, wake_ms %d",
                             p.baud, p.data_bits, p.stop_bits, static_cast<unsigned char>(p.parity),
                             p.flow, p.wake_ms);
            return refuse(EINVAL);
        }
        // Taken exclusively: a second handle on the port is refused (EBUSY).
        const zq::uart_line line{
            static_cast<int32_t>(p.baud), p.data_bits, p.stop_bits, p.parity, p.flow, false, true};
        zq::lifecycle_scope scope;
        if (!scope.entered()) return refuse(EDEADLK);
        zq::finished_threads::instance().join_all();
        const std::shared_ptr<zq::context> ctx = context_of(context);
        if (!ctx) return -1;
        constexpr uint32_t k_default_wake_ms = 50;
        const uint32_t wake_ms =
            p.wake_ms < 0 ? k_default_wake_ms : static_cast<uint32_t>(p.wake_ms);
        opened = open_handle(ctx, std::make_unique<zq::serial_line>(ctx->loop, path, line, wake_ms),
                             zq::k_serial_device_profile, path, decode, state, user);
        return opened != nullptr ? 0 : -1;
    });
    return r == 0 ? opened : nullptr;
}

}  // namespace

extern "C" {

int32_t zqd_list(zqd_info* list, uint32_t capacity) {
    if (list == nullptr && capacity != 0) return refuse(EINVAL);
    return zq::c_api_guard([&] {
        uint32_t count = 0;
        auto add = [&](const zqd_info& info) {
            if (count < capacity) list[count] = info;
            ++count;
        };
        for (const auto& s :
             zq::hid::list_scanners(zq::hid_line::k_vendor_id, zq::hid_line::k_product_id)) {
            add(hid_entry(s));
        }
        for (const auto& p : zq::list_serial_ports("/")) add(serial_entry(p));
        return static_cast<int32_t>(std::min<uint32_t>(count, INT32_MAX));
    });
}

int32_t zqd_get_info(zqd_device* device, zqd_info* info) {
    if (device == nullptr || info == nullptr) return refuse(EINVAL);
    return zq::c_api_guard([&]() -> int32_t {
        const std::shared_ptr<zqd_device> hold = open_handles::instance().find(device);
        if (!hold) return refuse_closed_handle();
        const zq::debug::log_scope log(&hold->ctx->log);
        const bool hid = &hold->profile == &zq::k_hidpos_device_profile;
        std::string node;
        {
            std::lock_guard lock(hold->ctx->mu);
            if (!hold->dev) return refuse_closed_handle();
            node = hold->dev->node();
        }
        zqd_info found{};
        found.kind = hid ? ZQD_KIND_HIDPOS : ZQD_KIND_SERIAL;
        if (!hid) put(found.path, hold->path);
        int32_t attached = 0;
        if (!node.empty()) {
            // What the kernel tells of the node now; the node itself when it tells nothing.
            put(found.path, node);
            attached = 1;
            if (hid) {
                for (const auto& s : zq::hid::list_scanners(zq::hid_line::k_vendor_id,
                                                            zq::hid_line::k_product_id)) {
                    if (s.path == node) found = hid_entry(s);
                }
            } else {
                struct stat want {};
                if (::stat(node.c_str(), &want) == 0) {
                    for (const auto& p : zq::list_serial_ports("/")) {
                        struct stat st {};
                        if (::stat(p.path.c_str(), &st) == 0 && st.st_rdev == want.st_rdev) {
                            found = serial_entry(p);
                            put(found.path, hold->path);
                        }
                    }
                }
            }
        }
        *info = found;
        return attached;
    });
}

zqd_device* zqd_open_hidpos(const char* path_or_serial, zqd_decode_cb_t decode,
                            zqd_state_cb_t state, void* user) {
    return open_hidpos_on(nullptr, path_or_serial, decode, state, user);
}

zqd_device* zqd_open_serial(const char* path, const zqd_serial_params* params,
                            zqd_decode_cb_t decode, zqd_state_cb_t state, void* user) {
    return open_serial_on(nullptr, path, params, decode, state, user);
}

zqd_device* zqd_context_open_hidpos(zqd_context* context, const char* path_or_serial,
                                    zqd_decode_cb_t decode, zqd_state_cb_t state, void* user) {
    return open_hidpos_on(context, path_or_serial, decode, state, user);
}

zqd_device* zqd_context_open_serial(zqd_context* context, const char* path,
                                    const zqd_serial_params* params, zqd_decode_cb_t decode,
                                    zqd_state_cb_t state, void* user) {
    return open_serial_on(context, path, params, decode, state, user);
}

int32_t zqd_close(zqd_device* device) {
    if (device == nullptr) return refuse_null_handle();
    return zq::c_api_guard([&] {
        // A close from a connection report that an open or close of this thread delivers
        // would wait for the very call it runs in.
        zq::lifecycle_scope scope;
        if (!scope.entered()) return refuse(EDEADLK);
        return close_handle(device);
    });
}

zqd_context* zqd_context_new(int32_t mode) {
    zqd_context* made = nullptr;
    const int32_t r = zq::c_api_guard([&]() -> int32_t {
        zq::debug::configure("zq_device");
        auto ctx = zq::context::make(mode);
        if (!ctx) return -1;
        made = new zqd_context{std::move(ctx)};
        return 0;
    });
    return r == 0 ? made : nullptr;
}

int32_t zqd_context_free(zqd_context* context) {
    if (context == nullptr) return refuse(EINVAL);
    return zq::c_api_guard([&]() -> int32_t {
        {
            std::lock_guard lock(context->ctx->mu);
            if (context->ctx->on_own_thread()) return refuse(EDEADLK);
        }
        zq::lifecycle_scope scope;
        if (!scope.entered()) return refuse(EDEADLK);
        {
            const zq::debug::log_scope log(&context->ctx->log);
            for (zqd_device* d : open_handles::instance().on(context->ctx.get())) close_handle(d);
        }
        delete context;
        return 0;
    });
}

int32_t zqd_context_get_fd(zqd_context* context) {
    if (context == nullptr) return refuse(EINVAL);
    return context->ctx->fd();
}

int32_t zqd_context_dispatch(zqd_context* context, int32_t timeout_ms) {
    if (context == nullptr || !context->ctx->driven()) return refuse(EINVAL);
    return zq::c_api_guard([&] {
        const zq::debug::log_scope log(&context->ctx->log);
        return context->ctx->dispatch(timeout_ms);
    });
}

int32_t zqd_set_timeouts(zqd_device* device, uint32_t ack_ms, uint32_t reply_ms) {
    if (device == nullptr) return refuse_null_handle();
    const std::shared_ptr<zqd_device> hold = open_handles::instance().find(device);
    if (!hold) return refuse_closed_handle();
    const zq::debug::log_scope log(&hold->ctx->log);
    std::lock_guard lock(hold->ctx->mu);
    if (!hold->dev) return refuse_closed_handle();
    hold->dev->set_timeouts(ack_ms, reply_ms);
    return 0;
}

uint64_t zqd_submit(zqd_device* device, const zqd_request* request, zqd_done_cb_t done,
                    void* cookie) {
    if (device == nullptr || request == nullptr) {
        refuse_null_handle();
        return 0;
    }
    uint64_t id = 0;
    (void)zq::c_api_guard([&]() -> int32_t {
        const std::shared_ptr<zqd_device> hold = open_handles::instance().find(device);
        if (!hold) return refuse_closed_handle();
        zq::context& ctx = *hold->ctx;
        const zq::debug::log_scope log(&ctx.log);
        std::lock_guard lock(ctx.mu);
        if (!hold->dev) return refuse_closed_handle();
        auto r = std::make_shared<zq::request>();
        if (zq::table::build(hold->profile, *request, r->plan) != 0) return -1;
        r->id = hold->next_id++;
        r->timeout_ms = request->timeout_ms;
        zqd_device* const raw = hold.get();
        r->on_done = [raw, done, cookie](zq::request& ended) {
            zq::handle_event e;
            e.what = zq::handle_event::kind::done;
            e.id = ended.id;
            e.command = ended.plan.command;
            e.result = ended.result;
            e.error = ended.error;
            e.data = std::move(ended.bytes);
            e.done_cb = done;
            e.cookie = cookie;
            raw->ctx->queue(raw->self.lock(), raw->queue, std::move(e));
        };
        if (hold->dev->submit(r) != 0) return -1;
        id = r->id;
        return 0;
    });
    return id;
}

const char* zqd_command_name(int32_t command) {
    return zq::table::name_of(command);
}

int32_t zqd_cancel(zqd_device* device, uint64_t id) {
    if (device == nullptr) return refuse_null_handle();
    return zq::c_api_guard([&]() -> int32_t {
        const std::shared_ptr<zqd_device> hold = open_handles::instance().find(device);
        if (!hold) return refuse_closed_handle();
        const zq::debug::log_scope log(&hold->ctx->log);
        std::lock_guard lock(hold->ctx->mu);
        if (!hold->dev) return refuse_closed_handle();
        return hold->dev->cancel(id) ? 0 : refuse(ENOENT);
    });
}

int32_t zqd_get_path(zqd_device* device, char* buffer, uint32_t length) {
    if (device == nullptr || buffer == nullptr || length == 0) return refuse(EINVAL);
    const std::shared_ptr<zqd_device> hold = open_handles::instance().find(device);
    if (!hold) return refuse_closed_handle();
    const std::string& path = hold->path;
    const size_t n = std::min<size_t>(path.size(), length - 1);
    std::memcpy(buffer, path.data(), n);
    buffer[n] = '\0';
    return static_cast<int32_t>(path.size());
}

// Takes no handle: the sink is shared by all of them. The library is named here as well as in the
// opens, since logging may be set up before the first open.
int32_t zqd_set_log_callback(zqd_log_cb_t cb, void* user) {
    return zq::c_api_guard([&] {
        zq::debug::name_library("zq_device");
        zq::debug::set_sink(cb, user);
        return 0;
    });
}

int32_t zqd_set_log_level(int32_t level) {
    if (level < 0 || level > zq::debug::k_frames) {
        zq::debug::print(zq::debug::k_events,
                         "zqd_set_log_level: argument refused (EINVAL): level %d (0, 1 or 2)",
                         level);
        return refuse(EINVAL);
    }
    zq::debug::name_library("zq_device");
    zq::debug::set_level(level);
    return 0;
}

int32_t zqd_context_set_log_callback(zqd_context* context, zqd_log_cb_t cb, void* user) {
    if (context == nullptr) return refuse(EINVAL);
    return zq::c_api_guard([&] {
        zq::debug::name_library("zq_device");
        context->ctx->log.set_sink(cb, user);
        return 0;
    });
}

int32_t zqd_context_set_log_level(zqd_context* context, int32_t level) {
    if (context == nullptr || level < -1 || level > zq::debug::k_frames) {
        const zq::debug::log_scope log(context != nullptr ? &context->ctx->log : nullptr);
        zq::debug::print(
            zq::debug::k_events, "zqd_context_set_log_level: argument refused (EINVAL): %s %d",
            context == nullptr ? "null context, level" : "level (-1, 0, 1 or 2)", level);
        return refuse(EINVAL);
    }
    zq::debug::name_library("zq_device");
    context->ctx->log.set_level(level);
    return 0;
}

const char* zqd_strerror(int32_t error) {
    switch (error) {
        case 0:
            return "0: success";
        case EINVAL:
            return "EINVAL: an argument was refused";
        case ESHUTDOWN:
            return "ESHUTDOWN: the handle is closed";
        case ENODEV:
            return "ENODEV: no scanner: not attached, port not open, or line lost";
        case ENOBUFS:
            return "ENOBUFS: the send queue is full";
        case ENOMEM:
            return "ENOMEM: no memory";
        case ETIMEDOUT:
            return "ETIMEDOUT: the scanner did not answer in time";
        case EPROTO:
            return "EPROTO: the scanner refused the command (NACK)";
        case EBADMSG:
            return "EBADMSG: the reply was for another parameter or carried no value";
        case EIO:
            return "EIO: the frame could not be written, or an I/O error";
        case ECANCELED:
            return "ECANCELED: the handle was closed while the command waited";
        case EDEADLK:
            return "EDEADLK: an open or close from a report of an open or close on the same thread";
        case EAGAIN:
            return "EAGAIN: a thread could not be started";
        case EMFILE:
            return "EMFILE: too many open files";
        case ENOENT:
            return "ENOENT: no such device";
        case EACCES:
            return "EACCES: permission denied";
        case EBUSY:
            return "EBUSY: the device is busy";
        case ENOTTY:
            return "ENOTTY: not a terminal";
        case ENXIO:
            return "ENXIO: no such device or address";
        default:
            return system_error_text(error);
    }
}

const char* zqd_library_version(void) {
    return ZQ_DEVICE_VERSION_STRING;
}

int32_t zqd_get_version(zqd_device* /*device*/, char* buffer, uint8_t length) {
    if (buffer == nullptr || length == 0) {
        zq::debug::print(zq::debug::k_events,
                         "zqd_get_version: argument refused (EINVAL): buffer %s, length %u",
                         buffer == nullptr ? "null" : "given", length);
        return refuse(EINVAL);
    }
    // As zq_scanner_get_version: the text cut to length - 2 characters and its 0.
    if (length == 1) {
        buffer[0] = '\0';
        return 0;
    }
    std::snprintf(buffer, static_cast<size_t>(length - 1), "%d.%d.%d[0]", ZQ_DEVICE_VERSION_MAJOR,
                  ZQ_DEVICE_VERSION_MINOR, ZQ_DEVICE_VERSION_PATCH);
    return static_cast<int32_t>(std::strlen(buffer));
}

// Every command of scanner/commands.def: zqd_<name>, with the handle and the entry's
// parameters, its body picked by the entry's form. Each must be declared so in zq_device.h.
#define ZQ_COMMAND(cmd, name, lib, form, how, type, key, width, max, type_max, ...)                \
    static_assert(std::is_same_v<decltype(&zqd_##name),                                            \
                                 int32_t (*)(zqd_device * __VA_OPT__(, ) ZQ_PARAMS(ZQ_PARAM_TYPE,  \
                                                                                   __VA_ARGS__))>, \
                  "zq_device.h declares zqd_" #name " as scanner/commands.def does");              \
    int32_t zqd_##name(zqd_device* device __VA_OPT__(, ) ZQ_PARAMS(ZQ_PARAM_DECL, __VA_ARGS__)) {  \
        return form(device, ZQD_CMD_##cmd __VA_OPT__(, ) ZQ_PARAMS(ZQ_PARAM_NAME, __VA_ARGS__));   \
    }
#include "scanner/commands.def"
#undef ZQ_COMMAND

}  // extern "C"
