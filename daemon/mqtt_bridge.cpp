// SPDX-License-Identifier: MIT
#include "mqtt_bridge.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace zqscand {

namespace {

// The waits between attempts double up to the maximum: 1, 2, 4, 8, 16 and then 30 seconds, since
// 32 would exceed it.
constexpr uint64_t k_backoff_first_usec = 1'000'000;
constexpr uint64_t k_backoff_max_usec = 30'000'000;
constexpr uint64_t k_tick_usec = 1'000'000;  // the library's keepalive bookkeeping

// The bridge's own requests to the service; a requester's get numbers.
const char k_list_id[] = "zq-mqtt:list";
// Being strings, these ids cannot equal the numbers on_request gives out, so on_reply can tell the
// bridge's own replies from those that go back to a requester.
const char k_subscribe_id[] = "zq-mqtt:subscribe";

// Compact JSON on one line. Bytes that are not valid UTF-8 are replaced; by default the JSON
// library would throw on them, here in the middle of a callback.
std::string dump(const json& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Monotonic, so a change of the wall clock does not lengthen or shorten the waits in stop().
int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// Why a connection went, from the library's code for it.
std::string reason_of(int rc, int error) {
    // `error` is the errno the caller saved, since calls made in between could have changed it.
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(error);
    if (rc == MOSQ_ERR_CONN_LOST) return "the broker closed it";
    if (rc == MOSQ_ERR_KEEPALIVE) return "the broker did not answer within the keepalive";
    std::string text = mosquitto_strerror(rc);
    // The library's texts end in a full stop, which would stand in the middle of the messages
    // built from this one.
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

}  // namespace

// prefix_ is made from cfg_ and not from the parameter, which has been moved from; cfg_ therefore
// has to be declared before prefix_ in the class. Site "s" and host name "h" give the prefix
// zq/v1/s/h/.
mqtt_bridge::mqtt_bridge(sd_event* loop, service& svc, mqtt_settings cfg, std::string password)
    : loop_(sd_event_ref(loop)),
      svc_(svc),
      cfg_(std::move(cfg)),
      password_(std::move(password)),
      prefix_("zq/v1/" + cfg_.site + "/" + cfg_.host_name + "/") {}

// Without a grace period: barcodes still waiting here are not waited for. After an earlier stop()
// the call does nothing.
mqtt_bridge::~mqtt_bridge() {
    stop(0);
    sd_event_unref(loop_);
}

std::string mqtt_bridge::broker() const {
    return cfg_.host + ":" + std::to_string(cfg_.port);
}

std::string mqtt_bridge::topic(const std::string& scanner, const char* leaf) const {
    return prefix_ + scanner + "/" + leaf;
}

// Sets up the timer and the relist source, becomes a client of the service and begins the first
// connection. A broker that cannot be reached is no failure here: connect() plans another attempt,
// and barcodes wait in queue_ meanwhile.
bool mqtt_bridge::start(std::string& why) {
    if (mosquitto_lib_init() != MOSQ_ERR_SUCCESS) {
        why = "cannot start the MQTT library";
        return false;
    }
    // Set as soon as the library is initialised, so that stop() also cleans up after a start that
    // fails further down.
    started_ = true;
    int r = sd_event_add_time_relative(loop_, &tick_, CLOCK_MONOTONIC, k_tick_usec, 100'000,
                                       on_tick, this);
    if (r >= 0) r = sd_event_source_set_enabled(tick_, SD_EVENT_ON);
    if (r >= 0) r = sd_event_add_defer(loop_, &relist_, on_relist, this);
    // A defer source is armed for one run when it is added. It is switched off here until
    // refresh_identities() asks for it.
    if (r >= 0) r = sd_event_source_set_enabled(relist_, SD_EVENT_OFF);
    if (r < 0) {
        why = std::string("cannot set the MQTT timer: ") + std::strerror(-r);
        return false;
    }
    client_ =
        svc_.attach("MQTT bridge to " + broker(), [this](std::string_view line) { on_line(line); });
    // Subscribed before the list is asked for, so that a scanner changing between the two requests
    // is still reported as an event.
    svc_.request(client_, dump(json{{"id", k_subscribe_id}, {"cmd", "subscribe"}}));
    svc_.request(client_, dump(json{{"id", k_list_id}, {"cmd", "list"}}));
    say(1, "MQTT: publishing to " + broker() + " under " + prefix_ + " as " + cfg_.client_id +
               (cfg_.tls_ca_file.empty() ? "" : " (TLS)"));
    connect();
    return true;
}

// Delivers what it can within grace_ms, says goodbye to the broker, then releases the client, the
// service's side and the library, in that order. It works once; a later call returns at once.
void mqtt_bridge::stop(int grace_ms) {
    if (!started_ || stopping_) return;
    // From here on sync_io, schedule_connect and refresh_identities do nothing, so the callbacks
    // that still run below add no work to the loop. pump() goes on working, which lets the rest of
    // the queue follow as acknowledgements arrive.
    stopping_ = true;
    if (tick_ != nullptr) tick_ = sd_event_source_disable_unref(tick_);
    if (retry_ != nullptr) retry_ = sd_event_source_disable_unref(retry_);
    if (relist_ != nullptr) relist_ = sd_event_source_disable_unref(relist_);
    // The loop has ended: the library is driven here until the broker has taken what waits,
    // then told that the daemon goes (its will, "offline", published by the broker).
    auto drive = [&](int64_t until, auto done) {
        // Runs the library by hand until done() holds, the time is up or the connection is gone.
        // Losses are only marked in lost_, so m_ stays valid through the round.
        while (m_ != nullptr && !lost_ && mosquitto_socket(m_) >= 0 && !done()) {
            const int64_t left = until - now_ms();
            if (left <= 0) break;
            pollfd p{mosquitto_socket(m_),
                     static_cast<short>(POLLIN | (mosquitto_want_write(m_) ? POLLOUT : 0)), 0};
            if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) break;
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) mosquitto_loop_read(m_, 1);
            // Tested again because the read just before may have closed the connection.
            if (m_ != nullptr && !lost_ && mosquitto_socket(m_) >= 0 && (p.revents & POLLOUT))
                mosquitto_loop_write(m_, 1);
        }
    };
    if (m_ != nullptr && online_) {
        const int64_t until = now_ms() + grace_ms;
        drive(until, [&] { return queue_.empty(); });
        if (m_ != nullptr && !lost_ && mosquitto_socket(m_) >= 0) {
            // An ordinary disconnect would make the broker discard the will; this reason code asks
            // it to publish "offline" all the same.
            mosquitto_disconnect_v5(m_, MQTT_RC_DISCONNECT_WITH_WILL_MSG, nullptr);
            // Up to 200 ms beyond the grace period, to get the disconnect packet out even when the
            // queue has used up the time.
            drive(until + 200, [&] { return !mosquitto_want_write(m_); });
        }
    }
    // The client object has to be destroyed before mosquitto_lib_cleanup() below.
    teardown();
    if (!queue_.empty())
        say(0, "MQTT: " + std::to_string(queue_.size()) +
                   " barcodes the broker had not acknowledged are lost at exit");
    if (client_ != 0) svc_.detach(client_);
    client_ = 0;
    mosquitto_lib_cleanup();
}

// connected and queued are read from the live state at each call; the other values are counted as
// things happen.
mqtt_bridge::counters mqtt_bridge::stats() const {
    counters c = stats_;
    c.connected = online_;
    c.queued = queue_.size();
    return c;
}

// ---- the service's side ---------------------------------------------------------------

void mqtt_bridge::on_line(std::string_view line) {
    // The line end is cut off so that a barcode's payload on the broker is the event's JSON alone.
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    // With exceptions turned off, bad input yields a discarded value, and such a line is ignored.
    const json message = json::parse(line, nullptr, false);
    if (message.is_discarded() || !message.is_object()) return;
    if (message.contains("event"))
        on_event(message, line);
    else
        on_reply(message);
}

void mqtt_bridge::on_event(const json& event, std::string_view line) {
    const std::string kind = event.value("event", "");
    const std::string scanner = event.value("scanner", "");
    // The name becomes a level of the topic, so one that valid_name rejects is dropped before a
    // topic is made from it.
    if (!valid_name(scanner)) return;
    if (kind == "barcode") {
        enqueue(scanner, line);
    } else if (kind == "state") {
        // The state goes out at once from the event itself; the fuller identity follows when the
        // list has been answered.
        retain(topic(scanner, "state"), dump(json{{"connected", event.value("connected", false)}}));
        refresh_identities();
    } else if (kind == "added" || kind == "claim") {
        refresh_identities();
    }
}

// The list is asked for again on the next round of the loop, not from inside the service's
// own delivery of the event that calls for it.
void mqtt_bridge::refresh_identities() {
    // One shot: several events in one round of the loop lead to a single new list, and the source
    // then rests until the next change.
    if (!stopping_ && relist_ != nullptr) sd_event_source_set_enabled(relist_, SD_EVENT_ONESHOT);
}

int mqtt_bridge::on_relist(sd_event_source*, void* self) {
    auto* me = static_cast<mqtt_bridge*>(self);
    if (!me->stopping_ && me->client_ != 0)
        me->svc_.request(me->client_, dump(json{{"id", k_list_id}, {"cmd", "list"}}));
    return 0;
}

// Sorts replies by id: the bridge's list, its subscription, or a number given out by on_request. A
// reply that fits none of these is ignored.
void mqtt_bridge::on_reply(const json& reply) {
    const json& id = reply.contains("id") ? reply["id"] : json(nullptr);
    const bool ok = reply.value("ok", false);
    if (id == k_list_id) {
        if (!ok || !reply["result"].is_array()) return;
        // A copy of each entry, since a field is erased from it below, and since looking up a
        // missing "name" adds a null one, which the test then skips.
        for (json entry : reply["result"]) {
            if (!entry.is_object() || !entry["name"].is_string()) continue;
            const std::string name = entry["name"];
            entry.erase("claimed_by_you");  // the bridge's view, nobody's on the broker
            retain(topic(name, "state"),
                   dump(json{{"connected", entry.value("connected", false)}}));
            // For a new name this makes a null value, which differs from the entry, so a scanner's
            // first identity is always passed to retain().
            json& known = identities_[name];
            if (known == entry) continue;
            known = entry;
            retain(topic(name, "identity"), dump(entry));
        }
        return;
    }
    if (id == k_subscribe_id) {
        if (!ok) say(0, "MQTT: the bridge could not subscribe to the scanners: " + dump(reply));
        return;
    }
    if (!id.is_number_unsigned()) return;
    const auto it = requests_.find(id.get<uint64_t>());
    if (it == requests_.end()) return;
    // Taken out before answering, so a second reply with the same number finds nothing and is not
    // sent on.
    const request_from from = std::move(it->second);
    requests_.erase(it);
    json answered = reply;
    // The requester gets back the id it sent, or null if it sent none, in place of the bridge's
    // number.
    answered["id"] = from.id;
    answer(from, answered);
}

// Barcodes are queued even while the connection is up, and leave the queue when the broker
// acknowledges them, so one sent but not confirmed can be sent again.
void mqtt_bridge::enqueue(const std::string& scanner, std::string_view payload) {
    if (queue_.size() >= cfg_.queue_max) {
        // Keys grow with each barcode, so the first one is the oldest: with queue_max 3 and 5, 6
        // and 7 waiting, 5 goes and 8 is added. The dropped one may already be on its way;
        // on_publish_cb allows for that.
        queue_.erase(queue_.begin());
        ++stats_.dropped;
        ++dropped_outage_;
        // Said once until the next successful connection clears drop_said_, while the counters go
        // on.
        if (!drop_said_) {
            drop_said_ = true;
            say(0, "MQTT: " + std::to_string(cfg_.queue_max) +
                       " barcodes wait for the broker (queue_max): the oldest are dropped, "
                       "and counted, until it takes them");
        }
    }
    queue_.emplace(next_n_++, outgoing{scanner, std::string(payload)});
    pump();
}

// ---- the broker's side ----------------------------------------------------------------

void mqtt_bridge::connect() {
    if (stopping_) return;
    // What an earlier attempt left here would otherwise be given as the reason for a failure of
    // this one.
    refusal_.clear();
    last_error_.clear();
    // The clean start means the broker keeps no session for the bridge, so on_connect_cb
    // subscribes again each time. `this` comes back to the callbacks as `self`.
    m_ = mosquitto_new(cfg_.client_id.c_str(), true, this);
    if (m_ == nullptr) {
        failed(std::string("cannot make an MQTT client: ") + std::strerror(errno));
        schedule_connect();
        return;
    }
    mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_connect_v5_callback_set(m_, on_connect_cb);
    mosquitto_disconnect_v5_callback_set(m_, on_disconnect_cb);
    mosquitto_publish_v5_callback_set(m_, on_publish_cb);
    mosquitto_message_v5_callback_set(m_, on_message_cb);
    mosquitto_log_callback_set(m_, on_log_cb);
    const std::string status = prefix_ + "status";
    // The will travels in the connect packet, so it has to be set before connecting. 7 is the
    // length of "offline"; it is sent with QoS 1 and retained, so a later subscriber also sees it.
    // From here on each step runs only if the one before it succeeded.
    int rc = mosquitto_will_set_v5(m_, status.c_str(), 7, "offline", 1, true, nullptr);
    if (rc == MOSQ_ERR_SUCCESS && !cfg_.username.empty())
        rc = mosquitto_username_pw_set(m_, cfg_.username.c_str(),
                                       password_.empty() ? nullptr : password_.c_str());
    if (rc == MOSQ_ERR_SUCCESS && !cfg_.tls_ca_file.empty()) {
        rc = mosquitto_tls_set(m_, cfg_.tls_ca_file.c_str(), nullptr,
                               cfg_.tls_cert_file.empty() ? nullptr : cfg_.tls_cert_file.c_str(),
                               cfg_.tls_key_file.empty() ? nullptr : cfg_.tls_key_file.c_str(),
                               nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            teardown();
            failed("TLS cannot be set up with " + cfg_.tls_ca_file +
                   (cfg_.tls_cert_file.empty() ? "" : ", " + cfg_.tls_cert_file) + ": " +
                   mosquitto_strerror(rc));
            schedule_connect();
            return;
        }
    }
    if (rc == MOSQ_ERR_SUCCESS)
        rc = mosquitto_connect_async(m_, cfg_.host.c_str(), cfg_.port,
                                     static_cast<int>(cfg_.keepalive));
    if (rc != MOSQ_ERR_SUCCESS) {
        // Saved before teardown(), whose calls may change errno.
        const int error = errno;
        teardown();
        failed(rc == MOSQ_ERR_TLS && !last_error_.empty() ? "TLS: " + last_error_
                                                          : reason_of(rc, error));
        schedule_connect();
        return;
    }
    sync_io();
}

// Returns to the state before connect(). The source goes before the client, whose destruction
// closes the socket being watched. The queue, the retained values and the open requests stay for
// the next connection.
void mqtt_bridge::teardown() {
    if (io_ != nullptr) io_ = sd_event_source_disable_unref(io_);
    io_fd_ = -1;
    io_events_ = 0;
    if (m_ != nullptr) mosquitto_destroy(m_);
    m_ = nullptr;
    online_ = false;
    lost_ = false;
    // Message ids belong to the client just destroyed. With handed_upto_ back at 0, pump() starts
    // again at the oldest barcode, so one whose acknowledgement was lost reaches the broker twice
    // rather than not at all.
    in_flight_.clear();
    handed_upto_ = 0;
    // The next connection then publishes the retained topics anew.
    published_.clear();
}

void mqtt_bridge::schedule_connect() {
    // A retry_ that is set means an attempt is planned already; a second would start another
    // client beside the first.
    if (stopping_ || retry_ != nullptr) return;
    sd_event_add_time_relative(loop_, &retry_, CLOCK_MONOTONIC, backoff_usec_, 10'000, on_retry,
                               this);
    backoff_usec_ = std::min(backoff_usec_ * 2, k_backoff_max_usec);
}

int mqtt_bridge::on_retry(sd_event_source*, uint64_t, void* self) {
    auto* me = static_cast<mqtt_bridge*>(self);
    // Cleared before connect(), which may fail at once and plan the next attempt;
    // schedule_connect() would refuse while retry_ is still set.
    me->retry_ = sd_event_source_disable_unref(me->retry_);
    me->connect();
    return 0;
}

// One line for each change in how the attempts fail, not one for each attempt.
void mqtt_bridge::failed(const std::string& why) {
    // last_failure_ is cleared by a successful connection, so the same cause is reported again
    // after that.
    if (why == last_failure_) return;
    last_failure_ = why;
    say(0, "MQTT: cannot connect to " + broker() + ": " + why +
               "; trying again after 1 s, doubling to 30 s" +
               (queue_.empty() ? "" : "; " + std::to_string(queue_.size()) + " barcodes wait"));
}

// After each call into the library: a connection that failed in it is let go and another
// one planned; else the socket is watched for what the library wants now.
void mqtt_bridge::after_library() {
    // A socket the library closed without a word (its keepalive, say) ends the connection too.
    if (!lost_ && m_ != nullptr && mosquitto_socket(m_) < 0) note_loss(MOSQ_ERR_CONN_LOST, 0);
    if (lost_) {
        // Done here and not in the callbacks, because the library is still using the client while
        // it calls them.
        teardown();
        schedule_connect();
        return;
    }
    sync_io();
}

// Brings the loop's source in line with the library: a new descriptor gets a new source, a closed
// one loses it, and otherwise only the events change.
void mqtt_bridge::sync_io() {
    if (stopping_) return;
    const int fd = m_ == nullptr ? -1 : mosquitto_socket(m_);
    // Writing is watched only while the library has something to send; a socket is writable nearly
    // always, and the loop would otherwise wake without pause.
    const uint32_t events =
        fd < 0 ? 0u : uint32_t{EPOLLIN} | (mosquitto_want_write(m_) ? uint32_t{EPOLLOUT} : 0u);
    if (fd != io_fd_) {
        if (io_ != nullptr) io_ = sd_event_source_disable_unref(io_);
        // Stays -1 if the source cannot be added, so the next call tries again.
        io_fd_ = -1;
        if (fd >= 0 && sd_event_add_io(loop_, &io_, fd, events, on_io, this) >= 0) {
            io_fd_ = fd;
            io_events_ = events;
        }
        return;
    }
    if (io_ != nullptr && events != io_events_) {
        sd_event_source_set_io_events(io_, events);
        io_events_ = events;
    }
}

int mqtt_bridge::on_io(sd_event_source*, int, uint32_t revents, void* self) {
    auto* me = static_cast<mqtt_bridge*>(self);
    if (me->m_ == nullptr) return 0;
    // A failure the library reports by its result alone (a TLS handshake that fails, for
    // one) ends the connection as one it reports through on_disconnect.
    int rc = MOSQ_ERR_SUCCESS;
    // Cleared so that errno, if passed to note_loss below, does not come from an earlier call.
    errno = 0;
    if (revents & (EPOLLIN | EPOLLHUP | EPOLLERR)) rc = mosquitto_loop_read(me->m_, 1);
    // Writing is skipped when the read failed or closed the socket, so the first error is the one
    // reported.
    if (rc == MOSQ_ERR_SUCCESS && !me->lost_ && mosquitto_socket(me->m_) >= 0 &&
        (revents & EPOLLOUT))
        rc = mosquitto_loop_write(me->m_, 1);
    // Does nothing if on_disconnect_cb has already noted the loss during the same call.
    if (rc != MOSQ_ERR_SUCCESS) me->note_loss(rc, errno);
    me->after_library();
    return 0;
}

int mqtt_bridge::on_tick(sd_event_source* source, uint64_t, void* self) {
    auto* me = static_cast<mqtt_bridge*>(self);
    if (me->m_ != nullptr && mosquitto_socket(me->m_) >= 0) {
        // Sends the keepalive pings and notices a broker that has stopped answering, neither of
        // which depends on socket events. It may close the socket, hence after_library().
        mosquitto_loop_misc(me->m_);
        me->after_library();
    }
    sd_event_source_set_time_relative(source, k_tick_usec);
    sd_event_source_set_enabled(source, SD_EVENT_ON);
    return 0;
}

// Runs when the broker has answered the connect packet. After success it subscribes to requests,
// replaces the retained "offline" by "online", brings the retained topics up to date and sends the
// waiting barcodes.
void mqtt_bridge::on_connect_cb(mosquitto* m, void* self, int rc, int, const mosquitto_property*) {
    auto* me = static_cast<mqtt_bridge*>(self);
    if (me->stopping_ || m != me->m_) return;
    if (rc != 0) {
        me->refusal_ = std::string("the broker refused the connection: ") +
                       mosquitto_reason_string(rc) + " (reason " + std::to_string(rc) + ")";
        if (rc == MQTT_RC_BAD_USERNAME_OR_PASSWORD || rc == MQTT_RC_NOT_AUTHORIZED)
            me->refusal_ += me->cfg_.username.empty()
                                ? "; it wants a user: [mqtt] username and password_file"
                                : "; check [mqtt] username and password_file";
        return;  // the library ends the connection: on_disconnect follows
    }
    me->online_ = true;
    // Reset here and not when the socket connects, so a broker that accepts the socket but refuses
    // the client is still asked at growing intervals.
    me->backoff_usec_ = k_backoff_first_usec;
    me->last_failure_.clear();
    // The first connection since the start is not counted as a reconnect.
    if (me->was_online_) ++me->stats_.reconnects;
    me->was_online_ = true;
    say(1, "MQTT: connected to " + me->broker() +
               (me->queue_.empty() ? ""
                                   : "; sending the " + std::to_string(me->queue_.size()) +
                                         " barcodes that waited"));
    if (me->dropped_outage_ != 0)
        say(0, "MQTT: " + std::to_string(me->dropped_outage_) +
                   " barcodes were dropped while the broker was away (queue_max " +
                   std::to_string(me->cfg_.queue_max) + ")");
    me->dropped_outage_ = 0;
    me->drop_said_ = false;
    me->refusal_said_ = false;
    const std::string request = me->prefix_ + "request";
    mosquitto_subscribe_v5(m, nullptr, request.c_str(), 1, 0, nullptr);
    me->publish_retained(me->prefix_ + "status", "online");
    // retained_ was filled while the connection was down as well; this loop sends the latest value
    // of each topic, not the changes in between.
    for (const auto& [t, payload] : me->retained_) me->publish_retained(t, payload);
    me->pump();
}

void mqtt_bridge::on_disconnect_cb(mosquitto* m, void* self, int rc, const mosquitto_property*) {
    // Read before anything else can change it.
    const int error = errno;
    auto* me = static_cast<mqtt_bridge*>(self);
    if (m == me->m_) me->note_loss(rc, error);
}

// The current connection has failed (the library's `rc`, errno `error`): said, and torn down
// after the library call in which it failed.
void mqtt_bridge::note_loss(int rc, int error) {
    // One failure can be reported more than once, by a callback, by a result and by the closed
    // socket; the first report counts.
    if (lost_) return;
    // Set even while stopping, since the loop in stop() ends on it; the message and the retry are
    // what stopping leaves out.
    lost_ = true;
    if (stopping_) return;
    // The most telling reason wins: the broker's refusal, then the TLS error from the library's
    // log, then the plain result code.
    std::string why = refusal_;
    if (why.empty() && rc == MOSQ_ERR_TLS)
        why = "TLS: " + (last_error_.empty() ? std::string("the handshake failed") : last_error_);
    if (why.empty()) why = reason_of(rc, error);
    if (online_) {
        // Remembered so that attempts which then fail for the same reason add no further lines.
        last_failure_ = why;
        say(0, "MQTT: the connection to " + broker() + " was lost: " + why +
                   "; barcodes wait (up to " + std::to_string(cfg_.queue_max) +
                   ") and the daemon connects again after 1 s, doubling to 30 s");
        return;
    }
    failed(why);
}

// With QoS 1 this is called when the broker has acknowledged the message, which is when a barcode
// may leave the queue.
void mqtt_bridge::on_publish_cb(mosquitto* m, void* self, int mid, int rc,
                                const mosquitto_property*) {
    auto* me = static_cast<mqtt_bridge*>(self);
    if (m != me->m_) return;
    const auto it = me->in_flight_.find(mid);
    if (it == me->in_flight_.end()) return;  // a retained topic, or a reply
    const uint64_t n = it->second;
    me->in_flight_.erase(it);
    const auto q = me->queue_.find(n);
    // Not found when enqueue() dropped the barcode while it was on its way; it is counted as
    // dropped already and not as delivered too.
    if (q != me->queue_.end()) {
        // MQTT 5 reason codes from 0x80 up are failures: 0x87, not authorised, counts as refused,
        // while 0x10, no subscriber matched, counts as delivered.
        if (rc >= 0x80) {
            // Refused for good (not authorised for the topic, ...): sending it again would
            // be refused again.
            ++me->stats_.refused;
            if (!me->refusal_said_) {
                me->refusal_said_ = true;
                say(0, "MQTT: the broker refuses barcodes on " +
                           me->topic(q->second.scanner, "barcode") + ": " +
                           mosquitto_reason_string(rc) + "; they are counted and not kept");
            }
        } else {
            ++me->stats_.delivered;
        }
        me->queue_.erase(q);
    }
    // The acknowledgement has made room in the window for the next barcode.
    me->pump();
}

void mqtt_bridge::on_message_cb(mosquitto* m, void* self, const mosquitto_message* message,
                                const mosquitto_property* props) {
    auto* me = static_cast<mqtt_bridge*>(self);
    if (m != me->m_ || me->stopping_ || message == nullptr) return;
    // The topic has to be exactly the prefix and "request"; anything else is ignored.
    if (message->topic == nullptr || me->prefix_ + "request" != message->topic) return;
    me->on_request(*message, props);
}

void mqtt_bridge::on_log_cb(mosquitto*, void* self, int level, const char* text) {
    auto* me = static_cast<mqtt_bridge*>(self);
    if (text == nullptr) return;
    // Kept because the result code of a TLS failure does not say what was wrong; connect() and
    // note_loss() add this text.
    if (level == MOSQ_LOG_ERR) me->last_error_ = text;
    if (level == MOSQ_LOG_ERR || level == MOSQ_LOG_WARNING)
        say(2, std::string("MQTT library: ") + text);
}

// Hands barcodes to the library in order, with fewer than k_window unacknowledged before each one.
// handed_upto_ marks the last one handed over: with 4, 5 and 6 queued and the mark at 5, it goes
// on with 6, although 4 and 5 are still in the queue.
void mqtt_bridge::pump() {
    if (!online_ || m_ == nullptr) return;
    for (auto it = queue_.upper_bound(handed_upto_);
         it != queue_.end() && in_flight_.size() < k_window; ++it) {
        const std::string t = topic(it->second.scanner, "barcode");
        int mid = 0;
        const int rc =
            mosquitto_publish_v5(m_, &mid, t.c_str(), static_cast<int>(it->second.payload.size()),
                                 it->second.payload.data(), 1, false, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            // The connection is going: the socket tells, and this barcode waits for the next.
            say(2, std::string("MQTT: cannot publish now: ") + mosquitto_strerror(rc));
            break;
        }
        // Recorded only after success, so a barcode that could not be published is the first one
        // tried next time.
        in_flight_[mid] = it->first;
        handed_upto_ = it->first;
    }
    sync_io();
}

// Remembers the wanted value even while offline, for on_connect_cb to send. An unchanged value is
// skipped only if this connection has published the topic.
void mqtt_bridge::retain(const std::string& t, const std::string& payload) {
    std::string& wanted = retained_[t];
    if (wanted == payload && published_.count(t) != 0) return;
    wanted = payload;
    publish_retained(t, payload);
}

void mqtt_bridge::publish_retained(const std::string& t, const std::string& payload) {
    if (!online_ || m_ == nullptr) return;
    const auto it = published_.find(t);
    // published_ holds what the current connection has been given, so a repeated value costs no
    // message. A failed publish is not entered and can be tried again.
    if (it != published_.end() && it->second == payload) return;
    if (mosquitto_publish_v5(m_, nullptr, t.c_str(), static_cast<int>(payload.size()),
                             payload.data(), 1, true, nullptr) == MOSQ_ERR_SUCCESS)
        published_[t] = payload;
    sync_io();
}

// ---- requests -------------------------------------------------------------------------

void mqtt_bridge::on_request(const mosquitto_message& m, const mosquitto_property* props) {
    ++stats_.requests;
    request_from from;
    // Null until the request's own id is known, so a refusal before that carries a null id.
    from.id = nullptr;
    char* response = nullptr;
    if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &response, false) !=
        nullptr) {
        // Without a response topic this stays empty; the request is still carried out, but
        // answer() sends nothing.
        from.response_topic = response;
        std::free(response);
    }
    void* correlation = nullptr;
    uint16_t correlation_length = 0;
    if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &correlation,
                                       &correlation_length, false) != nullptr) {
        from.correlation.assign(static_cast<const char*>(correlation), correlation_length);
        std::free(correlation);
    }
    // Captures `from` by reference, so a refusal after the id has been read below carries that id.
    auto refuse = [&](const char* error, const std::string& text) {
        answer(from, json{{"id", from.id}, {"ok", false}, {"error", error}, {"text", text}});
    };
    // Checked before parsing, so an oversized payload is not worked through.
    if (m.payloadlen < 0 || static_cast<size_t>(m.payloadlen) > service::k_line_max) {
        refuse("EMSGSIZE", "a request is at most 64 KiB");
        return;
    }
    const std::string_view payload(static_cast<const char*>(m.payload),
                                   static_cast<size_t>(m.payloadlen));
    json req = json::parse(payload, nullptr, false);
    if (req.is_discarded() || !req.is_object()) {
        refuse("EBADMSG", "a request is one JSON object");
        return;
    }
    if (req.contains("id")) from.id = req["id"];
    // These would change what the bridge itself receives, for every user of the broker.
    static const char* const k_bridge_own[] = {"subscribe", "unsubscribe", "claim", "release"};
    if (req.contains("cmd") && req["cmd"].is_string()) {
        const std::string cmd = req["cmd"];
        for (const char* own : k_bridge_own) {
            if (cmd == own) {
                refuse("EPERM", cmd +
                                    " is not offered over MQTT: the bridge stays subscribed "
                                    "to every scanner and claims none");
                return;
            }
        }
    }
    // Requesters choose their ids independently, and two may both use 1. The number put in its
    // place is unique to the request, and on_reply changes it back.
    const uint64_t n = next_request_++;
    req["id"] = n;
    // Entered before the service is asked, so that a reply arriving from within that call would
    // find it.
    requests_.emplace(n, std::move(from));
    svc_.request(client_, dump(req));
}

// Replies are not queued: while the broker is away they are dropped. They are sent with QoS 1 and
// not retained.
void mqtt_bridge::answer(const request_from& to, const json& reply) {
    if (!online_ || m_ == nullptr || to.response_topic.empty()) return;
    mosquitto_property* props = nullptr;
    // Returned as it came, so that the requester can match the reply. The length fits, since it
    // was read as a 16-bit value.
    if (!to.correlation.empty())
        mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, to.correlation.data(),
                                      static_cast<uint16_t>(to.correlation.size()));
    const std::string body = dump(reply);
    const int rc =
        mosquitto_publish_v5(m_, nullptr, to.response_topic.c_str(), static_cast<int>(body.size()),
                             body.data(), 1, false, props);
    if (rc != MOSQ_ERR_SUCCESS)
        say(2, "MQTT: cannot answer on " + to.response_topic + ": " + mosquitto_strerror(rc));
    // The library copies the properties when publishing, so the list is freed here whether that
    // succeeded or not.
    mosquitto_property_free_all(&props);
    sync_io();
}

}  // namespace zqscand
