// SPDX-License-Identifier: MIT
#include "service.h"

#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "names.h"
#include "settings.h"

namespace zqscand {

namespace {

// Runs the scanners and their clients on one sd-event loop. Library callbacks turn barcodes and
// connection changes into JSON lines for the clients watching the scanner; request lines go
// through handle_line to a command handler, whose work for a scanner is submitted and answered
// later from on_done. Socket clients and attached front ends share this path and differ in
// send_line. Callbacks may run deep inside other calls, so clients are merely marked as closing
// and replaced handles are set aside, and on_post frees both in a later round. No locks are taken:
// everything is expected on the loop's thread.
int g_log_level = 1;

// Two seconds, in the microseconds sd-event counts in.
constexpr uint64_t k_retry_usec = 2'000'000;  // a serial port or the HID-POS watch that failed

// "EBUSY" and "device or resource busy", from zqd_strerror's "EBUSY: ...".
std::pair<std::string, std::string> errno_name(int error) {
    // For "EBUSY: device or resource busy" the colon is at 5, so the name is characters 0 to 4 and
    // the text starts at 7. A text without ": " gets a made-up name from the number, such as
    // "E200" for 200.
    const std::string_view all = zqd_strerror(error);
    const size_t colon = all.find(": ");
    if (colon == std::string_view::npos) {
        std::string name = "E";
        name += std::to_string(error);
        return {name, std::string(all)};
    }
    return {std::string(all.substr(0, colon)), std::string(all.substr(colon + 2))};
}

// `out` becomes the bytes in hex digits (two each, lower case), in the room it has.
void hex_into(std::string& out, const uint8_t* data, size_t length) {
    // The high half of a byte comes first: 0x1f gives '1' from the shift and 'f' from the mask.
    // resize keeps the string's capacity, so reusing one string for barcodes seldom allocates.
    static const char digits[] = "0123456789abcdef";
    out.resize(length * 2);
    for (size_t i = 0; i < length; ++i) {
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 15];
    }
}

std::string hex(const uint8_t* data, size_t length) {
    std::string out;
    hex_into(out, data, length);
    return out;
}

// Bytes from hex digits (two each, either case); nullopt for anything else.
std::optional<std::vector<uint8_t>> from_hex(const std::string& text) {
    // An odd count cannot be whole bytes. An empty text passes and gives an empty vector, so
    // callers that need bytes check the size themselves.
    if (text.size() % 2 != 0) return std::nullopt;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<uint8_t> out;
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = digit(text[i]), lo = digit(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // "4F" gives hi 4 and lo 15, so 4 * 16 + 15 = 79.
        out.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return out;
}

std::string text_of(const uint8_t* data, size_t length) {
    return std::string(reinterpret_cast<const char*>(data), length);
}

// The monotonic clock does not jump when the date is set, so the difference of two readings is a
// usable latency.
uint64_t now_usec() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

const char* kind_name(int32_t kind) {
    return kind == ZQD_KIND_SERIAL ? "serial" : "hidpos";
}

// The level is ignored here because start() has already told the library how much to report.
void library_log(int32_t /*level*/, const char* library, const char* text, void*) {
    std::fprintf(stderr, "zqscand: %s: %s\n", library, text);
}

// A member of a request that must have one type, if it is there at all.
struct field_error {
    // Thrown by the member readers below and by the handlers; handle_line catches it and answers
    // EINVAL with this text.
    std::string text;
};

// A member that is null counts as absent, so {"save": null} means the same as no "save". The
// pointer is into `req` and lasts as long as that does.
const json* member(const json& req, const char* name) {
    const auto it = req.find(name);
    return it == req.end() || it->is_null() ? nullptr : &*it;
}

// An optional member that is absent comes back as "", which the caller cannot tell from an empty
// string that was sent.
std::string string_member(const json& req, const char* name, bool required) {
    const json* v = member(req, name);
    if (v == nullptr) {
        if (required) throw field_error{std::string(name) + ": missing"};
        return {};
    }
    if (!v->is_string()) throw field_error{std::string(name) + ": a string"};
    return v->get<std::string>();
}

// Absent means false. The numbers 0 and 1 are refused rather than converted.
bool bool_member(const json& req, const char* name) {
    const json* v = member(req, name);
    if (v == nullptr) return false;
    if (!v->is_boolean()) throw field_error{std::string(name) + ": true or false"};
    return v->get<bool>();
}

// The JSON parser stores whole numbers without a sign as unsigned, so -1 and 1.0 are both refused.
// With a max of 255, 255 passes and 256 does not.
uint64_t number_member(const json& req, const char* name, uint64_t max, uint64_t otherwise) {
    const json* v = member(req, name);
    if (v == nullptr) return otherwise;
    if (!v->is_number_unsigned() || v->get<uint64_t>() > max)
        throw field_error{std::string(name) + ": a number from 0 to " + std::to_string(max)};
    return v->get<uint64_t>();
}

}  // namespace

// The library's own level is derived from this one in start(), so a call made later changes what
// say() prints and nothing else.
void set_log_level(int level) {
    g_log_level = level;
}

// Lower is more important: with the initial level 1, texts of level 0 and 1 are printed and those
// of level 2 are not.
void say(int level, const std::string& text) {
    if (level <= g_log_level) std::fprintf(stderr, "zqscand: %s\n", text.c_str());
}

// The service holds its own reference on the loop until the destructor has run stop(), which still
// needs the loop's sources.
service::service(sd_event* loop, config cfg) : loop_(sd_event_ref(loop)), cfg_(std::move(cfg)) {}

service::~service() {
    stop();
    sd_event_unref(loop_);
}

// Failing to open a scanner is not a failure here: it is tried again by a timer. False means the
// context itself cannot be made or watched; what was made by then is released by stop(), which the
// destructor runs.
bool service::start(std::string& why) {
    zqd_set_log_callback(library_log, nullptr);
    // Daemon levels 0 and 1 become library level 0, 2 becomes 1, and 3 or more becomes 2.
    zqd_set_log_level(g_log_level >= 3 ? 2 : g_log_level >= 2 ? 1 : 0);
    ctx_ = zqd_context_new(ZQD_CONTEXT_DRIVEN);
    if (ctx_ == nullptr) {
        why = std::string("cannot make the scanner context: ") + zqd_strerror(errno);
        return false;
    }
    // The context is driven from this loop: its descriptor becoming readable leads to dispatch(),
    // which runs the library's pending work and callbacks.
    int r = sd_event_add_io(loop_, &ctx_io_, zqd_context_get_fd(ctx_), EPOLLIN, on_context, this);
    if (r >= 0) r = sd_event_add_defer(loop_, &post_, on_post, this);
    // The deferred source stays off until post() arms it; left enabled, it would run without
    // anything to do.
    if (r >= 0) r = sd_event_source_set_enabled(post_, SD_EVENT_OFF);
    if (r < 0) {
        why = std::string("cannot watch the scanner context: ") + std::strerror(-r);
        return false;
    }
    for (const serial_port& p : cfg_.serial) {
        auto s = std::make_unique<scanner>();
        s->owner = this;
        s->name = p.name;
        s->kind = ZQD_KIND_SERIAL;
        // Points into cfg_.serial, so that list must not change while the scanners exist.
        s->port = &p;
        scanner& held = *s;
        // The scanner goes into the table before it is opened. The library is given its address as
        // user data, and that address stays the same when the unique_ptr moves.
        scanners_.emplace(p.name, std::move(s));
        open_serial(held);
    }
    open_watch();
    post();
    return true;
}

// The descriptor belongs to the service from the first line on, even when watching it fails:
// stop() closes it.
bool service::listen_on(int listen_fd, std::string& why) {
    listen_fd_ = listen_fd;
    const int r = sd_event_add_io(loop_, &listen_io_, listen_fd, EPOLLIN, on_listen, this);
    if (r < 0) {
        why = std::string("cannot watch the socket: ") + std::strerror(-r);
        return false;
    }
    return true;
}

// The order matters: stopping_ is set first so that callbacks made while the context is freed
// return early, and the scanners and pending commands those callbacks point to are destroyed after
// it. A second call does nothing.
void service::stop() {
    if (stopping_) return;
    stopping_ = true;
    // Clients are closed directly rather than through drop(), so no claim events are sent to
    // clients that are about to go as well.
    for (auto& [id, c] : clients_) {
        if (c->io != nullptr) sd_event_source_disable_unref(c->io);
        if (c->fd >= 0) ::close(c->fd);
    }
    clients_.clear();
    // sd_event_source_disable_unref returns null, so the assignment also clears the member.
    if (listen_io_ != nullptr) listen_io_ = sd_event_source_disable_unref(listen_io_);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
    if (ctx_ != nullptr) zqd_context_free(ctx_);  // closes every handle
    ctx_ = nullptr;
    pending_.clear();
    for (auto& [name, s] : scanners_)
        if (s->retry != nullptr) s->retry = sd_event_source_disable_unref(s->retry);
    scanners_.clear();
    watch_.reset();
    to_close_.clear();
    if (watch_retry_ != nullptr) watch_retry_ = sd_event_source_disable_unref(watch_retry_);
    if (ctx_io_ != nullptr) ctx_io_ = sd_event_source_disable_unref(ctx_io_);
    if (post_ != nullptr) post_ = sd_event_source_disable_unref(post_);
}

// ---- the context and the scanners -----------------------------------------------------

int service::on_context(sd_event_source*, int, uint32_t, void* self) {
    static_cast<service*>(self)->dispatch();
    return 0;
}

// The timeout of 0 makes this a poll: it handles what is ready and does not hold up the loop.
// After stop() there is no context and it returns at once.
void service::dispatch() {
    if (ctx_ == nullptr) return;
    if (zqd_context_dispatch(ctx_, 0) < 0)
        say(0, std::string("dispatching the scanners failed: ") + zqd_strerror(errno));
}

// Work for the next round of the loop: the context's own after a call that may have made
// some, handles to close, the HID-POS watch to open again, clients to let go.
void service::post() {
    // One-shot: several calls before the next round still lead to a single on_post. Before start()
    // and after stop() there is no source and the call does nothing.
    if (post_ != nullptr) sd_event_source_set_enabled(post_, SD_EVENT_ONESHOT);
}

int service::on_post(sd_event_source*, void* self) {
    auto* me = static_cast<service*>(self);
    if (me->stopping_) return 0;
    me->dispatch();
    std::vector<std::unique_ptr<scanner>> closing;
    // The list is swapped into a local one so that a callback run by zqd_close can add to
    // to_close_ without disturbing this loop. The scanners themselves are destroyed when the
    // function returns, after their handles are closed.
    closing.swap(me->to_close_);
    for (auto& s : closing)
        if (s->dev != nullptr) zqd_close(s->dev);
    // No watch means the last one became a scanner in adopt(). If a retry timer is pending, the
    // open is left to it, so there is at most one of the two.
    if (me->watch_ == nullptr && me->watch_retry_ == nullptr) me->open_watch();
    // Apart from stop(), this is the one place where clients are erased. Code elsewhere relies on
    // it: a client pointer stays valid through a call even if that call drops the client.
    for (auto it = me->clients_.begin(); it != me->clients_.end();)
        it = it->second->closing ? me->clients_.erase(it) : std::next(it);
    return 0;
}

int service::on_retry(sd_event_source* source, uint64_t, void* self) {
    // A serial port's timer: the HID-POS watch has a timer of its own.
    auto* s = static_cast<scanner*>(self);
    service* me = s->owner;
    // Cleared before open_serial, because schedule_retry does nothing while a timer is set: with
    // the old one in place, another failure would end the retries.
    if (s->retry == source) s->retry = sd_event_source_disable_unref(s->retry);
    me->open_serial(*s);
    me->post();
    return 0;
}

// At most one timer is kept for each scanner. The 100'000 lets the loop fire it up to 0.1 s late,
// to share a wake-up with other timers.
void service::schedule_retry(scanner& s, uint64_t usec) {
    if (s.retry != nullptr) return;
    sd_event_add_time_relative(loop_, &s.retry, CLOCK_MONOTONIC, usec, 100'000, on_retry, &s);
}

void service::open_serial(scanner& s) {
    zqd_device* d = zqd_context_open_serial(ctx_, s.port->port.c_str(), &s.port->params, on_decode,
                                            on_state, &s);
    if (d == nullptr) {
        // errno is saved before anything else is called that could change it.
        const int error = errno;
        // The same error is reported once, not every two seconds. A different error, or the same
        // one after a successful open has set last_error to 0, is reported again.
        if (error != s.last_error)
            say(0, "serial scanner " + s.name + " on " + s.port->port +
                       " cannot be opened: " + zqd_strerror(error) + "; trying again every 2 s");
        s.last_error = error;
        schedule_retry(s, k_retry_usec);
        return;
    }
    s.dev = d;
    s.last_error = 0;
    say(1, "serial scanner " + s.name + " on " + s.port->port + " opened");
}

// Opens a handle for a HID-POS scanner not known yet. The scanner object has an empty name, which
// is how the callbacks recognise the watch, and it must be in watch_ before the open because
// on_state compares against it.
void service::open_watch() {
    auto w = std::make_unique<scanner>();
    w->owner = this;
    scanner* raw = w.get();
    watch_ = std::move(w);
    zqd_device* d = zqd_context_open_hidpos(ctx_, nullptr, on_decode, on_state, raw);
    // Read right after the open, since the code below may change errno before it is reported.
    const int error = errno;
    // adopt() moves the object out of watch_, so a pointer that no longer matches means the
    // scanner was taken over during the open, and adopt() has already stored its handle.
    if (watch_.get() == raw) {
        if (d == nullptr) {
            watch_.reset();
            say(0, std::string("cannot watch for HID-POS scanners: ") + zqd_strerror(error) +
                       "; trying again in 2 s");
            sd_event_add_time_relative(
                loop_, &watch_retry_, CLOCK_MONOTONIC, k_retry_usec, 100'000,
                [](sd_event_source*, uint64_t, void* self) {
                    auto* me = static_cast<service*>(self);
                    // Cleared first, since on_post takes a set watch_retry_ to mean that an open
                    // is still to come.
                    me->watch_retry_ = sd_event_source_disable_unref(me->watch_retry_);
                    me->open_watch();
                    me->post();
                    return 0;
                },
                this);
            return;
        }
        watch_->dev = d;
    }
    // Else a scanner was adopted during the open (its report comes on the calling thread):
    // adopt() has made it a scanner of its own, and the next post opens another watch.
}

// The watch has taken a scanner: it becomes that scanner's handle, named by the
// configuration or by its serial number, or, when the daemon knew it before (a handle of
// its own that had not taken it back yet), takes that scanner's place.
void service::adopt(zqd_device* dev) {
    // Taking the object leaves watch_ empty, which is what makes the next on_post open a fresh
    // watch for the next scanner.
    std::unique_ptr<scanner> held = std::move(watch_);
    held->dev = dev;
    zqd_info info{};
    zqd_get_info(dev, &info);
    held->info = info;
    held->counts.ever_connected = true;
    const std::string serial = info.serial_number;
    for (auto& [name, known] : scanners_) {
        if (known->kind != ZQD_KIND_HIDPOS || known->connected) continue;
        // A serial number decides when the new scanner has one; otherwise the location does, and
        // an empty location matches nothing. Two devices with neither are thus not taken for the
        // same one.
        const bool same = serial.empty() ? std::string_view(known->info.location) == info.location
                                         : std::string_view(known->info.serial_number) == serial;
        if (!same || (serial.empty() && info.location[0] == '\0')) continue;
        held->name = name;
        // The number carries on: if the last barcode was 41, the next is 42. The claim is carried
        // over as well, so its holder keeps the scanner through a reconnect.
        held->seq = known->seq;
        held->claimant = known->claimant;
        held->counts = known->counts;
        ++held->counts.reconnects;
        // The old handle is not closed here, because this runs inside a library callback; on_post
        // does it. Its scanner object goes along, since that handle still points to it.
        to_close_.push_back(std::move(known));
        known = std::move(held);
        say(1, "HID-POS scanner " + name + " is back on " + info.path);
        // Its old handle never saw it come back: the watchers learn it from this one.
        to_watchers(*known, json{{"event", "state"}, {"scanner", name}, {"connected", true}},
                    false);
        post();
        return;
    }
    std::string name;
    // The loop does not stop at a match, so when several entries fit, the last one in the
    // configuration gives the name.
    for (const hidpos_name& n : cfg_.hidpos) {
        if ((!n.serial_number.empty() && n.serial_number == serial) ||
            (!n.path.empty() && n.path == info.path)) {
            name = n.name;
        }
    }
    // A configured name already in the table is not reused: the scanner gets a default name and
    // the first holder keeps its own.
    if (name.empty() || scanners_.count(name) != 0) name = default_name(info);
    held->name = name;
    say(1, "HID-POS scanner " + name + " on " + info.path + " (serial \"" + serial + "\")");
    // Taken before the move; the object stays where it is on the heap, so the reference remains
    // good.
    scanner& added = *held;
    scanners_.emplace(name, std::move(held));
    // Sent to those subscribed to everything. Nobody can have subscribed to this name yet, as
    // cmd_subscribe refuses names that are not in the table.
    to_all(json{{"event", "added"}, {"scanner", added.name}});
    post();
}

std::string service::default_name(const zqd_info& info) {
    // "hidpos-" is 7 characters and the base stops at 32, which leaves 25 for the serial number.
    // "A/12" gives "hidpos-A_12".
    std::string base = "hidpos-";
    for (const char* p = info.serial_number; *p != '\0' && base.size() < 32; ++p)
        base += name_char(*p) ? *p : '_';
    // Still 7 characters long means there was no serial number, so a running number is used:
    // "hidpos-1", then "hidpos-2".
    if (base.size() == 7) base += std::to_string(++unnamed_);
    std::string name = base;
    // When the name is taken, the base is cut to 28 characters to make room for "-2", "-3" and so
    // on, until one is free.
    for (unsigned n = 2; scanners_.count(name) != 0; ++n)
        name = base.substr(0, 28) + "-" + std::to_string(n);
    return name;
}

service::scanner* service::find_scanner(const std::string& name) {
    const auto it = scanners_.find(name);
    return it == scanners_.end() ? nullptr : it->second.get();
}

// A barcode without a named scanner, one with a negative length, or one arriving during stop() is
// passed over. The handler always returns 0, and the event is sent before it returns.
int32_t service::on_decode(zqd_device*, void* user, uint8_t type, uint8_t* data, int32_t length) {
    auto* s = static_cast<scanner*>(user);
    service* me = s->owner;
    if (me->stopping_ || s->name.empty() || length < 0) return 0;
    const auto n = static_cast<size_t>(length);
    // The scanner's barcode event is made once; each barcode rewrites its members in place,
    // in the room their strings already have, rather than building and freeing the object.
    json& event = s->barcode;
    // The name is put in once, on the first barcode. That works because a scanner has its final
    // name by then and does not change it afterwards.
    if (event.is_null()) {
        event = {{"event", "barcode"}, {"scanner", s->name}, {"seq", 0},
                 {"type", 0},          {"data", ""},         {"hex", ""}};
    }
    // Counted whether or not anyone is listening, so a client can see from a gap that barcodes
    // went by without it.
    event["seq"] = ++s->seq;
    event["type"] = type;
    event["data"].get_ref<std::string&>().assign(reinterpret_cast<const char*>(data), n);
    // The hex member carries the exact bytes. The data member may not: line_of replaces bytes that
    // are not valid UTF-8.
    hex_into(event["hex"].get_ref<std::string&>(), data, n);
    // Once queued for every subscriber, the barcode is the daemon's: returning lets the
    // library acknowledge it to the scanner.
    me->to_watchers(*s, event, true);
    return 0;
}

// State 1 is connected and any other value counts as disconnected. For the unnamed watch, a
// connection leads to adopt(), which sends its own events, and a disconnection is ignored.
void service::on_state(zqd_device* dev, void* user, uint8_t state) {
    auto* s = static_cast<scanner*>(user);
    service* me = s->owner;
    if (me->stopping_) return;
    s->connected = state == 1;
    if (s->name.empty()) {
        if (state == 1 && s == me->watch_.get()) me->adopt(dev);
        return;
    }
    if (state == 1) {
        zqd_info info{};
        // If the query fails, the details from the last connection are kept rather than
        // overwritten with zeros.
        if (zqd_get_info(dev, &info) == 1) s->info = info;
        // The first connection is not a reconnect: ever_connected is still false then and is set
        // just after.
        if (s->counts.ever_connected) ++s->counts.reconnects;
        s->counts.ever_connected = true;
    }
    say(1, std::string(kind_name(s->kind)) + " scanner " + s->name +
               (state == 1 ? " connected" : " disconnected"));
    me->to_watchers(*s, json{{"event", "state"}, {"scanner", s->name}, {"connected", state == 1}},
                    false);
}

void service::on_done(zqd_device*, void*, const zqd_completion* done) {
    auto* p = static_cast<pending*>(done->cookie);
    service* me = p->owner;
    // The cookie is used as a key and followed through the table entry after that, so the entry
    // decides whether the command is still awaited.
    const auto it = me->pending_.find(p);
    if (it == me->pending_.end()) return;
    // Taken out of the table before its callback runs, so the callback may submit again, and the
    // object still lives until this function ends.
    const std::unique_ptr<pending> owned = std::move(it->second);
    me->pending_.erase(it);
    if (me->stopping_) return;
    if (scanner* s = me->find_scanner(owned->scanner)) {
        scanner_counters& n = s->counts;
        const double seconds =
            static_cast<double>(now_usec() - owned->submitted_usec) / 1'000'000.0;
        ++n.commands;
        // A negative result alone is not an error: a number read back can be -1 with error 0, as
        // value_of also allows for.
        if (done->result < 0 && done->error != 0) ++n.command_errors;
        n.latency_seconds += seconds;
        // The buckets are cumulative. Were the bounds 0.01, 0.05 and 0.1, a command of 0.03 s
        // would count in the second and the third.
        for (size_t b = 0; b < k_latency_bounds.size(); ++b)
            if (seconds <= k_latency_bounds[b]) ++n.latency_buckets[b];
    }
    // The command is counted for its scanner even when the client has left, but the answer is then
    // dropped.
    if (client* c = me->find_client(owned->client_id)) {
        // Lowered before the callback and maybe_finish: a client that closed its sending side is
        // let go once this is 0 and its answer has been written.
        --c->in_flight;
        owned->done(*c, *done);
        me->maybe_finish(*c);
    }
}

// A refusal is answered here at once and `done` is then not called; an accepted command is
// answered by `done` later. The caller is not told which it was, but pending_ grows only when the
// command was accepted.
void service::submit(client& c, const json& id, scanner& s, const zqd_request& r,
                     std::function<void(client&, const zqd_completion&)> done) {
    if (s.dev == nullptr) {
        fail(c, id, ENODEV);
        return;
    }
    if (c.in_flight >= k_in_flight_max) {
        fail(c, id, EAGAIN,
             "this client has " + std::to_string(k_in_flight_max) +
                 " commands waiting for their scanners; wait for their answers");
        return;
    }
    auto p = std::make_unique<pending>();
    p->owner = this;
    p->client_id = c.id;
    p->id = id;
    p->scanner = s.name;
    p->submitted_usec = now_usec();
    p->done = std::move(done);
    pending* raw = p.get();
    // The table owns the entry before the library gets its address as the cookie, so on_done has
    // something to find. If the submit is refused, the entry is taken out again.
    pending_.emplace(raw, std::move(p));
    if (zqd_submit(s.dev, &r, on_done, raw) == 0) {
        const int error = errno;
        pending_.erase(raw);
        fail(c, id, error);
        return;
    }
    ++c.in_flight;
    // The submit may have left the context something to do without its descriptor showing it, so a
    // dispatch is arranged for the next round.
    post();
}

// For commands whose answer is just success or an error. The id is copied into the callback
// because the request it came from is gone by the time the scanner answers.
std::function<void(service::client&, const zqd_completion&)> service::acked(const json& id) {
    return [this, id](client& to, const zqd_completion& d) {
        if (d.result < 0)
            fail(to, id, d.error);
        else
            reply(to, id, true);
    };
}

// ---- the clients ------------------------------------------------------------------------

int service::on_listen(sd_event_source*, int fd, uint32_t, void* self) {
    auto* me = static_cast<service*>(self);
    // Takes all waiting connections until accept4 says there are no more. The listening socket
    // must therefore be non-blocking, or the last call would hold up the whole loop.
    for (;;) {
        const int c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                say(0, std::string("accept: ") + std::strerror(errno));
            return 0;
        }
        // The count includes attached front ends, and clients marked as closing that on_post has
        // not erased yet.
        if (me->clients_.size() >= me->cfg_.max_clients) {
            const std::string line =
                R"({"id":null,"ok":false,"error":"EUSERS","text":"too many clients"})"
                "\n";
            // A single attempt, its result ignored: the connection is closed next, and no client
            // object exists that could wait for room.
            [[maybe_unused]] const ssize_t w =
                ::send(c, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            ::close(c);
            say(0, "a client was refused: " + std::to_string(me->cfg_.max_clients) +
                       " clients are connected");
            continue;
        }
        auto cl = std::make_unique<client>();
        cl->owner = me;
        cl->id = me->next_client_++;
        cl->fd = c;
        socklen_t len = sizeof cl->cred;
        if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cl->cred, &len) != 0)
            cl->cred = ucred{0, 0, 0};
        cl->peer = "pid " + std::to_string(cl->cred.pid) + ", uid " + std::to_string(cl->cred.uid) +
                   ", gid " + std::to_string(cl->cred.gid);
        // The callback gets the object's address, which stays valid when the unique_ptr moves into
        // the table below. On failure the object is freed and the descriptor closed by hand.
        if (sd_event_add_io(me->loop_, &cl->io, c, EPOLLIN, on_client, cl.get()) < 0) {
            ::close(c);
            continue;
        }
        say(2, "client " + std::to_string(cl->id) + " connected (" + cl->peer + ")");
        me->clients_.emplace(cl->id, std::move(cl));
    }
}

int service::on_client(sd_event_source*, int, uint32_t revents, void* self) {
    auto* c = static_cast<client*>(self);
    service* me = c->owner;
    if (c->closing) return 0;
    // epoll reports a hang-up or error even when no events are asked for. With reading already
    // over, nothing else would clear it, and the loop would wake up again and again.
    if (c->read_closed && (revents & (EPOLLHUP | EPOLLERR))) {
        me->drop(*c, "");
        return 0;
    }
    // Writing may drop the client, which is why closing is tested again before reading.
    if (revents & EPOLLOUT) me->flush(*c);
    if (!c->closing && (revents & (EPOLLIN | EPOLLHUP | EPOLLERR))) me->read_from(*c);
    return 0;
}

// One recv for each wake-up: what is left in the socket wakes the loop again, so a busy client
// does not keep the others waiting.
void service::read_from(client& c) {
    char buf[16384];
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) {
        // A last request without its line end still counts.
        if (!c.discarding && !c.in.empty()) {
            const std::string line = std::move(c.in);
            handle_line(c, line);
        }
        if (c.closing) return;
        // The end of input ends the requests, not the client: answers still due and subscribed
        // events can go out. maybe_finish decides whether there is a reason to stay.
        c.read_closed = true;
        c.in.clear();
        watch_events(c);
        maybe_finish(c);
        return;
    }
    if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            drop(c, std::string("cannot read: ") + std::strerror(errno));
        return;
    }
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty() && !c.closing) {
        const size_t nl = chunk.find('\n');
        if (nl == std::string_view::npos) {
            // A piece without a line end is kept for the next read, unless it belongs to a line
            // already refused.
            if (!c.discarding) c.in.append(chunk);
            break;
        }
        if (c.discarding) {
            // This is the end of the overlong line, which was answered when it passed the limit.
            // What follows the line end is read normally again.
            c.discarding = false;
        } else if (c.in.size() + nl > k_line_max) {
            c.in.clear();
            fail(c, nullptr, EMSGSIZE, "a request line is at most 64 KiB");
        } else {
            c.in.append(chunk.substr(0, nl));
            // Moved out first, so that the handler works on a string of its own and c.in is ready
            // for the next line.
            const std::string line = std::move(c.in);
            c.in.clear();
            handle_line(c, line);
        }
        chunk.remove_prefix(nl + 1);
    }
    // Checked even before a line end arrives, so a client that sends none cannot fill the memory:
    // c.in exceeds the limit by at most one chunk of 16384 bytes before it is cleared.
    if (!c.closing && !c.discarding && c.in.size() > k_line_max) {
        c.in.clear();
        c.discarding = true;
        fail(c, nullptr, EMSGSIZE, "a request line is at most 64 KiB");
    }
    post();
}

// Takes one line without its '\n'. A blank line gets no answer; any other is answered, at once or
// when the scanner has replied.
void service::handle_line(client& c, std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) return;
    // Parsed without exceptions: bad JSON gives a discarded value, tested next.
    const json req = json::parse(line, nullptr, false);
    if (req.is_discarded() || !req.is_object()) {
        fail(c, nullptr, EBADMSG, "a request is one JSON object on a line");
        return;
    }
    // The id may be any JSON value and is handed back unchanged, which is how a client matches
    // answers that arrive out of order. Without one, the answer has null.
    const json id = req.contains("id") ? req["id"] : json(nullptr);
    const auto cmd = req.find("cmd");
    if (cmd == req.end() || !cmd->is_string()) {
        fail(c, id, EINVAL, "cmd: a string naming the command");
        return;
    }
    const auto& table = commands();
    const auto it = table.find(cmd->get<std::string>());
    if (it == table.end()) {
        std::string names;
        for (const auto& [name, h] : table) names += (names.empty() ? "" : ", ") + name;
        fail(c, id, ENOSYS, "unknown command; the commands: " + names);
        return;
    }
    // The handlers throw field_error for a bad member before they submit anything, so this answer
    // is the only one the request gets.
    try {
        (this->*(it->second))(c, id, req);
    } catch (const field_error& e) {
        fail(c, id, EINVAL, e.text);
    } catch (const std::bad_alloc&) {
        fail(c, id, ENOMEM);
    }
}

// dump escapes line ends inside strings, so a message is exactly one line. The replace handler
// puts U+FFFD where bytes are not UTF-8; by default dump would throw, and barcodes can hold any
// bytes.
std::string service::line_of(const json& message) {
    std::string line = message.dump(-1, ' ', false, json::error_handler_t::replace);
    line += '\n';
    return line;
}

void service::send(client& c, const json& message) {
    send_line(c, line_of(message));
}

// The client may be closing after this returns, since a full queue or a failed write drops it. A
// front end gets its line directly through the sink, without a queue here.
void service::send_line(client& c, std::string_view line) {
    if (c.closing) return;
    if (c.sink) {
        c.sink(line);
        return;
    }
    // Counts what is not sent yet plus the new line. With a limit of 1000, 950 bytes waiting and a
    // line of 60 make 1010, and the client is dropped instead of losing single lines unnoticed.
    if (c.out.size() - c.out_at + line.size() > cfg_.client_queue_bytes) {
        drop(c, "its queue is full (" + std::to_string(cfg_.client_queue_bytes / 1024) +
                    " KiB): it reads too slowly");
        return;
    }
    if (c.out_at == c.out.size()) {
        c.out.clear();
        c.out_at = 0;
    }
    c.out += line;
    flush(c);
}

void service::flush(client& c) {
    while (c.out_at < c.out.size()) {
        const ssize_t n = ::send(c.fd, c.out.data() + c.out_at, c.out.size() - c.out_at,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // The socket is full: ask to be called when it can take more. want_out spares a
                // call to the loop when that is already asked.
                if (!c.want_out) {
                    c.want_out = true;
                    watch_events(c);
                }
                return;
            }
            drop(c, std::string("cannot write: ") + std::strerror(errno));
            return;
        }
        // send may take just a part; out_at marks where the next attempt goes on, without moving
        // the rest of the buffer.
        c.out_at += static_cast<size_t>(n);
    }
    c.out.clear();
    c.out_at = 0;
    if (c.want_out) {
        c.want_out = false;
        // Write events are turned off as soon as the buffer is empty, because an idle socket is
        // nearly always writable and would keep waking the loop.
        watch_events(c);
    }
    maybe_finish(c);
}

void service::watch_events(client& c) {
    if (c.io == nullptr) return;
    // After the end of input, reading is no longer asked for: a socket at its end stays readable
    // and would wake the loop endlessly.
    sd_event_source_set_io_events(
        c.io, (c.read_closed ? 0u : uint32_t{EPOLLIN}) | (c.want_out ? uint32_t{EPOLLOUT} : 0u));
}

// Lets go a client that has finished sending and has nothing left to receive: no command running,
// no bytes waiting, no subscription, no claim. An attached front end has read_closed unset and so
// leaves through detach().
void service::maybe_finish(client& c) {
    if (c.closing || !c.read_closed || c.in_flight != 0 || c.out_at != c.out.size()) return;
    if (c.all || !c.subs.empty()) return;
    for (const auto& [name, s] : scanners_)
        if (s->claimant == c.id) return;
    drop(c, "");
}

void service::drop(client& c, const std::string& why) {
    if (c.closing) return;
    // Set before anything else: the events sent below can lead back here for the same client, and
    // this ends the second call at once. The object stays until on_post erases it.
    c.closing = true;
    if (!why.empty()) say(0, "client " + std::to_string(c.id) + " disconnected: " + why);
    // The source goes before the descriptor is closed, so the loop does not watch a number that a
    // new connection may get.
    if (c.io != nullptr) c.io = sd_event_source_disable_unref(c.io);
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
    for (auto& [name, s] : scanners_) {
        if (s->claimant != c.id) continue;
        // Cleared before the event goes out, so the scanner is free again by the time others hear
        // of it.
        s->claimant = 0;
        say(1, "the claim on " + name + " ended: its client went");
        to_watchers(*s, json{{"event", "claim"}, {"scanner", name}, {"claimed", false}}, false);
    }
    post();
}

// A closing client counts as gone, although its object may still be in the table until on_post.
service::client* service::find_client(uint64_t id) {
    const auto it = clients_.find(id);
    return it == clients_.end() || it->second->closing ? nullptr : it->second.get();
}

void service::reply(client& c, const json& id, json result) {
    send(c, json{{"id", id}, {"ok", true}, {"result", std::move(result)}});
}

// Without a text of its own, the answer carries the system's text for the error.
void service::fail(client& c, const json& id, int error, const std::string& text) {
    const auto [name, system_text] = errno_name(error);
    send(c, json{{"id", id},
                 {"ok", false},
                 {"error", name},
                 {"text", text.empty() ? system_text : text}});
}

// A barcode goes to the claimant alone while the scanner is claimed; a connection change
// to its subscribers and its claimant.
void service::to_watchers(const scanner& s, const json& event, bool barcode) {
    // The receivers are gathered before anything is sent, since sending can drop clients and send
    // further events. The pointers hold because dropping does not erase; send_line skips those
    // closed meanwhile.
    std::vector<client*> to;
    for (auto& [id, c] : clients_) {
        if (c->closing) continue;
        const bool subscribed = c->all || c->subs.count(s.name) != 0;
        const bool claimant = s.claimant == id;
        // With client 3 holding the claim and 5 and 7 subscribed, a barcode goes to 3 alone, while
        // a state event goes to all three. Without a claim, a barcode goes to 5 and 7.
        if (barcode && s.claimant != 0 ? claimant : (subscribed || claimant)) to.push_back(c.get());
    }
    if (to.empty()) return;
    const std::string line = line_of(event);  // made once for all of them
    for (client* c : to) send_line(*c, line);
}

void service::to_all(const json& event) {
    const std::string line = line_of(event);
    for (auto& [id, c] : clients_)
        if (c->all) send_line(*c, line);
}

// Null means that the error has already been answered, so the caller simply returns. A missing or
// non-string name is thrown instead and answered in handle_line.
service::scanner* service::named(client& c, const json& id, const json& req) {
    const std::string name = string_member(req, "scanner", true);
    scanner* s = find_scanner(name);
    if (s == nullptr) fail(c, id, ENODEV, "no such scanner: " + name);
    return s;
}

// Asked by the commands that act on a scanner, and by claim; the reading ones skip it and work on
// a scanner claimed by someone else. It also logs the change, so it belongs after the checks of
// the request and right before the change.
bool service::may_change(client& c, const json& id, scanner& s, const std::string& what) {
    if (s.claimant != 0 && s.claimant != c.id) {
        fail(c, id, EBUSY, "the scanner is claimed by another client");
        return false;
    }
    say(1, "client " + std::to_string(c.id) + " (" + c.peer + "): " + what + " on " + s.name);
    return true;
}

// `to` is the client the description is for; with null, claimed_by_you is false. The path of a
// serial scanner is the configured port, known even while it is not connected.
json service::describe(const scanner& s, const client* to) const {
    return json{{"name", s.name},
                {"kind", kind_name(s.kind)},
                {"connected", s.connected},
                {"path", s.kind == ZQD_KIND_SERIAL ? s.port->port : std::string(s.info.path)},
                {"serial_number", s.info.serial_number},
                {"product", s.info.product},
                {"manufacturer", s.info.manufacturer},
                {"location", s.info.location},
                {"by_id", s.info.by_id},
                {"vendor_id", s.info.vendor_id},
                {"product_id", s.info.product_id},
                {"claimed", s.claimant != 0},
                {"claimed_by_you", to != nullptr && s.claimant == to->id}};
}

// ---- metrics ----------------------------------------------------------------------------

std::vector<service::scanner_view> service::scanners_now() const {
    // A copy of the current state, so the caller may keep it while scanners come and go.
    std::vector<scanner_view> all;
    for (const auto& [name, s] : scanners_)
        all.push_back(scanner_view{name, kind_name(s->kind), s->connected, s->seq, s->counts});
    return all;
}

std::vector<service::client_view> service::clients_now() const {
    std::vector<client_view> all;
    for (const auto& [id, c] : clients_)
        if (!c->closing)
            all.push_back(client_view{id, c->peer, c->out.size() - c->out_at, bool(c->sink)});
    return all;
}

// ---- front ends -------------------------------------------------------------------------

uint64_t service::attach(std::string peer, std::function<void(std::string_view)> sink) {
    // Makes a client without a socket, whose lines go to `sink`. max_clients is not applied here,
    // though the entry counts towards it in on_listen.
    auto cl = std::make_unique<client>();
    cl->owner = this;
    cl->id = next_client_++;
    cl->peer = std::move(peer);
    cl->sink = std::move(sink);
    const uint64_t id = cl->id;
    say(2, "client " + std::to_string(id) + " attached (" + cl->peer + ")");
    clients_.emplace(id, std::move(cl));
    return id;
}

// The answer may reach the sink before this returns, as with cmd_list or an error; commands for a
// scanner answer later. An id that is gone is ignored.
void service::request(uint64_t id, std::string_view line) {
    client* c = find_client(id);
    if (c == nullptr) return;
    if (line.size() > k_line_max) {
        fail(*c, nullptr, EMSGSIZE, "a request line is at most 64 KiB");
    } else {
        handle_line(*c, line);
    }
    post();
}

void service::detach(uint64_t id) {
    if (client* c = find_client(id)) {
        // Released now rather than when on_post erases the client, so that nothing the sink refers
        // to is needed after this call.
        c->sink = nullptr;
        drop(*c, "");
    }
}

// ---- the requests -------------------------------------------------------------------------

const std::map<std::string, service::handler>& service::commands() {
    // A handler must see to one answer for its request, now or from a completion. The names also
    // make up the text for an unknown command, in the map's alphabetical order.
    static const std::map<std::string, handler> table = {
        {"list", &service::cmd_list},
        {"subscribe", &service::cmd_subscribe},
        {"unsubscribe", &service::cmd_unsubscribe},
        {"settings", &service::cmd_settings},
        {"get", &service::cmd_get},
        {"set", &service::cmd_set},
        {"raw_get", &service::cmd_raw_get},
        {"raw_set", &service::cmd_raw_set},
        {"decode", &service::cmd_decode},
        {"beep", &service::cmd_beep},
        {"reset", &service::cmd_reset},
        {"info", &service::cmd_info},
        {"claim", &service::cmd_claim},
        {"release", &service::cmd_release},
    };
    return table;
}

void service::cmd_list(client& c, const json& id, const json&) {
    json all = json::array();
    for (const auto& [name, s] : scanners_) all.push_back(describe(*s, &c));
    reply(c, id, std::move(all));
}

namespace {

// The names of a subscribe or unsubscribe: null for all.
std::optional<std::vector<std::string>> scanner_names(const json& req) {
    const json* v = member(req, "scanners");
    // No list means all scanners, while an empty list names none: subscribing with [] succeeds and
    // changes nothing.
    if (v == nullptr) return std::nullopt;
    if (!v->is_array() || v->size() > 4096) throw field_error{"scanners: an array of names"};
    std::vector<std::string> names;
    for (const json& n : *v) {
        if (!n.is_string()) throw field_error{"scanners: an array of names"};
        names.push_back(n.get<std::string>());
    }
    return names;
}

}  // namespace

void service::cmd_subscribe(client& c, const json& id, const json& req) {
    const auto names = scanner_names(req);
    if (!names) {
        c.all = true;
    } else {
        // All names are checked before one is added, so a request with an unknown name changes
        // nothing.
        for (const std::string& n : *names) {
            if (find_scanner(n) == nullptr) {
                fail(c, id, ENODEV, "no such scanner: " + n);
                return;
            }
        }
        // Added to the earlier names. A subscription to everything, if there is one, stays in
        // force beside them.
        c.subs.insert(names->begin(), names->end());
    }
    reply(c, id, true);
}

void service::cmd_unsubscribe(client& c, const json& id, const json& req) {
    const auto names = scanner_names(req);
    if (!names) {
        c.all = false;
        c.subs.clear();
    } else {
        // Takes single names out of the list and ignores those not in it. It does not limit a
        // subscription to everything: that ends by leaving the names out.
        for (const std::string& n : *names) c.subs.erase(n);
    }
    reply(c, id, true);
}

void service::cmd_settings(client& c, const json& id, const json&) {
    json all = json::array();
    for (const setting& s : settings())
        all.push_back(json{{"name", s.name},
                           {"type", s.text ? "text" : "number"},
                           {"max_hidpos", s.max_hidpos},
                           {"max_serial", s.max_serial}});
    reply(c, id, std::move(all));
}

namespace {

// A get's completion as the value it read: a number, a text, or the error.
struct read_value {
    bool ok;
    json value;
    int error;
};

read_value value_of(const setting& s, const zqd_completion& d) {
    if (s.text) {
        // A scanner that holds no text answers with the key and no byte.
        if (d.result < 0 && d.error == EBADMSG) return {true, "", 0};
        if (d.result < 0) return {false, nullptr, d.error};
        return {true, text_of(d.data, d.length), 0};
    }
    // -1 is an error only together with an error code. With error 0 it is the number 4294967295,
    // which the cast below gives back.
    if (d.result == -1 && d.error != 0) return {false, nullptr, d.error};
    return {true, static_cast<uint32_t>(d.result), 0};
}

}  // namespace

void service::cmd_get(client& c, const json& id, const json& req) {
    scanner* s = named(c, id, req);
    if (s == nullptr) return;
    const std::string name = string_member(req, "setting", false);
    auto request_for = [](const setting& st) {
        zqd_request r{};
        r.command = st.get_command;
        r.length = st.text ? 255 : 0;
        return r;
    };
    if (!name.empty()) {
        const setting* st = find_setting(name);
        if (st == nullptr) {
            fail(c, id, EINVAL, "unknown setting: " + name);
            return;
        }
        // The callback keeps a pointer to the setting, so the settings table must outlive the
        // command.
        submit(c, id, *s, request_for(*st), [this, st, id](client& to, const zqd_completion& d) {
            const read_value v = value_of(*st, d);
            if (v.ok)
                reply(to, id, v.value);
            else
                fail(to, id, v.error);
        });
        return;
    }
    // Every setting: one answer once all have been read.
    struct gather {
        // Shared by the callbacks of all the reads and freed with the last of them.
        json values = json::object();
        size_t left = 0;
        bool failed = false;
    };
    auto g = std::make_shared<gather>();
    // The full number is set before the first read is submitted, so the answer cannot go out
    // before all have come in.
    g->left = settings().size();
    for (const setting& st : settings()) {
        const setting* sp = &st;
        // submit() returns nothing, so the table's size before and after shows whether the read
        // was accepted.
        const size_t before = pending_.size();
        submit(c, id, *s, request_for(st), [this, g, sp, id](client& to, const zqd_completion& d) {
            const read_value v = value_of(*sp, d);
            if (v.ok) {
                g->values[sp->name] = v.value;
            } else {
                // A setting that cannot be read gets its error in place of a value; the others are
                // still answered.
                const auto [ename, etext] = errno_name(v.error);
                g->values[sp->name] = json{{"error", ename}, {"text", etext}};
            }
            if (--g->left == 0 && !g->failed) reply(to, id, std::move(g->values));
        });
        if (pending_.size() == before) {  // refused at once, and answered so
            // submit() has sent the error, so the reads already under way must not send a second
            // answer when they complete.
            g->failed = true;
            return;
        }
    }
}

void service::cmd_set(client& c, const json& id, const json& req) {
    scanner* s = named(c, id, req);
    if (s == nullptr) return;
    const std::string name = string_member(req, "setting", true);
    const setting* st = find_setting(name);
    if (st == nullptr) {
        fail(c, id, EINVAL, "unknown setting: " + name);
        return;
    }
    const bool save = bool_member(req, "save");
    const json* value = member(req, "value");
    // The limit depends on how the scanner is connected, so a value accepted for one kind can be
    // refused for the other.
    const uint32_t max = st->max(s->kind);
    zqd_request r{};
    r.command = st->set_command;
    r.save = save ? 1 : 0;
    // Declared out here because r.data points into it: it has to live until submit() has been
    // called.
    std::string text;
    std::string shown;
    if (st->text) {
        if (value == nullptr || !value->is_string() || value->get<std::string>().empty() ||
            value->get<std::string>().size() > max)
            throw field_error{"value: a text of 1 to " + std::to_string(max) + " bytes"};
        text = value->get<std::string>();
        r.data = reinterpret_cast<const uint8_t*>(text.data());
        r.length = static_cast<uint32_t>(text.size());
        // Quoted and escaped for the log, so a text with a line end in it stays on one log line.
        shown = json(text).dump(-1, ' ', false, json::error_handler_t::replace);
    } else {
        if (value == nullptr || !value->is_number_unsigned() || value->get<uint64_t>() > max)
            throw field_error{"value: a number from 0 to " + std::to_string(max)};
        r.value = static_cast<int64_t>(value->get<uint64_t>());
        shown = std::to_string(r.value);
    }
    if (!may_change(c, id, *s, "set " + name + " " + shown + (save ? " (saved)" : ""))) return;
    submit(c, id, *s, r, acked(id));
}

namespace {

// "1015" gives the bytes 0x10 and 0x15. Anything but four hex digits is refused.
std::vector<uint8_t> param_member(const json& req) {
    const auto param = from_hex(string_member(req, "param", true));
    if (!param || param->size() != 2) throw field_error{"param: two bytes in hex, as \"1015\""};
    return *param;
}

}  // namespace

void service::cmd_raw_get(client& c, const json& id, const json& req) {
    scanner* s = named(c, id, req);
    if (s == nullptr) return;
    const std::vector<uint8_t> param = param_member(req);
    zqd_request r{};
    r.command = ZQD_CMD_CMD_GET_PROCESS;
    r.param_id[0] = param[0];
    r.param_id[1] = param[1];
    r.length = 4096;
    // The first byte tells: "1015" is taken as numeric, "2015" is not. If a numeric answer has 4
    // bytes, it is turned round: 05 00 00 00 is shown as "00000005".
    const bool numeric = param[0] >= 0x10 && param[0] <= 0x1F;
    submit(c, id, *s, r, [this, id, numeric](client& to, const zqd_completion& d) {
        if (d.result < 0) {
            fail(to, id, d.error);
        } else if (numeric && d.length == 4) {
            // A numeric value comes least significant byte first.
            const uint8_t v[4] = {d.data[3], d.data[2], d.data[1], d.data[0]};
            reply(to, id, hex(v, 4));
        } else {
            reply(to, id, hex(d.data, d.length));
        }
    });
}

void service::cmd_raw_set(client& c, const json& id, const json& req) {
    scanner* s = named(c, id, req);
    if (s == nullptr) return;
    const std::vector<uint8_t> param = param_member(req);
    const auto data = from_hex(string_member(req, "data", true));
    // An empty value is refused as well as one that is too long, so a text of 2 to 250 hex digits
    // passes.
    if (!data || data->empty() || data->size() > 125)
        throw field_error{"data: 1 to 125 bytes in hex"};
    const bool save = bool_member(req, "save");
    if (!may_change(c, id, *s,
                    "raw_set " + hex(param.data(), 2) + " " + hex(data->data(), data->size())))
        return;
    zqd_request r{};
    r.command = ZQD_CMD_CMD_SET_PROCESS;
    r.param_id[0] = param[0];
    r.param_id[1] = param[1];
    // The bytes go out in the order given; raw_get's reversal of numeric values has no counterpart
    // here.
    r.data = data->data();
    r.length = static_cast<uint32_t>(data->size());
    r.save = save ? 1 : 0;
    r.wait_ack = 1;
    submit(c, id, *s, r, acked(id));
}

void service::cmd_decode(client& c, const json& id, const json& req) {
    scanner* s = named(c, id, req);
    if (s == nullptr) return;
    const std::string action = string_member(req, "action", true);
    zqd_request r{};
    if (action == "start")
        r.command = ZQD_CMD_DECODE_START;
    else if (action == "stop")
        r.command = ZQD_CMD_DECODE_STOP;
    else if (action == "start-no-timeout")
        r.command = ZQD_CMD_NO_TIME_DECODE_START;
    else
        throw field_error{"action: start, stop or start-no-timeout"};
    if (!may_change(c, id, *s, "decode " + action)) return;
    submit(c, id, *s, r, acked(id));
}

void service::cmd_beep(client& c, const json& id, const json& req) {
    scanner* s = named(c, id, req);
    if (s == nullptr) return;
    zqd_request r{};
    r.command = ZQD_CMD_PLAY_BEEP;
    // Without a "type" the value is 0.
    r.value = static_cast<int64_t>(number_member(req, "type", 255, 0));
    if (!may_change(c, id, *s, "beep " + std::to_string(r.value))) return;
    submit(c, id, *s, r, acked(id));
}

void service::cmd_reset(client& c, const json& id, const json& req) {
    scanner* s = named(c, id, req);
    if (s == nullptr) return;
    if (!may_change(c, id, *s, "reset")) return;
    zqd_request r{};
    r.command = ZQD_CMD_RESET;
    submit(c, id, *s, r, acked(id));
}

void service::cmd_info(client& c, const json& id, const json& req) {
    scanner* s = named(c, id, req);
    if (s == nullptr) return;
    // The description is made now, so it shows the connection and claim as they were when the
    // request came. The two texts read from the scanner are added to it.
    auto result = std::make_shared<json>(describe(*s, &c));
    auto left = std::make_shared<int>(2);
    auto failed = std::make_shared<bool>(false);
    for (const auto& [command, key] : {std::pair{ZQD_CMD_GET_VERSION_INFO, "version_info"},
                                       std::pair{ZQD_CMD_GET_ALL_PRODUCT_INFO, "product_info"}}) {
        zqd_request r{};
        r.command = command;
        r.length = 1024;
        const std::string k = key;
        const size_t before = pending_.size();
        submit(c, id, *s, r,
               [this, id, result, left, failed, k](client& to, const zqd_completion& d) {
                   // One answer for two reads: the first failure is answered and the other read is
                   // then ignored. Unlike cmd_get for all settings, a single failure fails the
                   // whole.
                   if (*failed) return;
                   if (d.result < 0) {
                       *failed = true;
                       fail(to, id, d.error);
                       return;
                   }
                   (*result)[k] = text_of(d.data, d.length);
                   if (--*left == 0) reply(to, id, std::move(*result));
               });
        // Unchanged means that submit() refused the read and answered so; the flag keeps a read
        // already under way quiet.
        if (pending_.size() == before) {
            *failed = true;
            return;
        }
    }
}

void service::cmd_claim(client& c, const json& id, const json& req) {
    scanner* s = named(c, id, req);
    if (s == nullptr) return;
    // Claiming again is a success without a second event or log line.
    if (s->claimant == c.id) {
        reply(c, id, true);
        return;
    }
    if (!may_change(c, id, *s, "claim")) return;
    s->claimant = c.id;
    reply(c, id, true);
    // Sent after the reply, so the new claimant sees its answer before the event, which it gets
    // too, subscribed or not.
    to_watchers(*s, json{{"event", "claim"}, {"scanner", s->name}, {"claimed", true}}, false);
}

void service::cmd_release(client& c, const json& id, const json& req) {
    scanner* s = named(c, id, req);
    if (s == nullptr) return;
    // This also covers a scanner nobody has claimed: releasing it is an error, not a success
    // without effect.
    if (s->claimant != c.id) {
        fail(c, id, EPERM, "this client holds no claim on the scanner");
        return;
    }
    // Cleared before the event is sent, so the former claimant hears of it only if it is
    // subscribed.
    s->claimant = 0;
    say(1, "client " + std::to_string(c.id) + " released " + s->name);
    reply(c, id, true);
    to_watchers(*s, json{{"event", "claim"}, {"scanner", s->name}, {"claimed", false}}, false);
}

}  // namespace zqscand
