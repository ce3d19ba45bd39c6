// SPDX-License-Identifier: MIT
#include "web_server.h"

#include <arpa/inet.h>
#include <libwebsockets.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <uv.h>

#include <cstring>
#include <deque>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "config.h"
#include "service.h"
#include "web_assets.h"

namespace zqscand {

namespace {

using json = nlohmann::json;

// rest_request sets it as the connection's timeout and on_http_writeable lifts it before
// answering.
constexpr int k_reply_wait_sec = 30;      // a REST request waiting for its scanner
// A body of exactly this size is still taken. The 413 text in on_body_done states the same limit
// in words.
constexpr size_t k_body_max = 64 * 1024;  // a REST request's body

// What the service replies to a REST request is matched by this id.
const json k_rest_id = "rest";

// Folds ASCII letters only, whatever the locale, which is enough for host names, origins and the
// Bearer scheme.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// A header's value, empty when it is absent.
std::string header(lws* wsi, lws_token_indexes h) {
    const int n = lws_hdr_total_length(wsi, h);
    if (n <= 0) return {};
    // lws_hdr_copy also writes a terminating NUL, hence the extra byte; resize then cuts the
    // string to what was really copied, or to nothing on failure.
    std::string s(static_cast<size_t>(n) + 1, '\0');
    const int got = lws_hdr_copy(wsi, s.data(), n + 1, h);
    s.resize(got < 0 ? 0 : static_cast<size_t>(got));
    return s;
}

// For the log: at most 80 printable characters of what a client sent.
std::string printable(std::string_view s) {
    std::string out;
    // A control character such as a newline becomes '?', so a request cannot break the log line it
    // appears in. Bytes from 0x80 up become '?' too, whether char is signed or not.
    for (char c : s.substr(0, 80)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
    return out;
}

// Every byte is compared even after a difference, so the time taken does not tell how many leading
// characters matched. Only a difference in length returns early.
bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// "address:port" of one end of a connection, as a Host header names it.
std::string host_of(const sockaddr_storage& ss) {
    char text[INET6_ADDRSTRLEN] = "";
    if (ss.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
        inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
    }
    if (ss.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
        // A socket that takes both IPv4 and IPv6 shows an IPv4 peer as ::ffff:a.b.c.d. The last
        // four bytes are printed as plain IPv4, because that is the form a Host header has.
        if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
            inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], text, sizeof text);
            return std::string(text) + ":" + std::to_string(ntohs(a.sin6_port));
        }
        inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
        return "[" + std::string(text) + "]:" + std::to_string(ntohs(a.sin6_port));
    }
    return {};
}

// The HTTP status of a failed request's error.
unsigned status_of(const std::string& error) {
    if (error == "ENODEV" || error == "ENOSYS") return 404;
    if (error == "EINVAL" || error == "EBADMSG") return 400;
    if (error == "EBUSY") return 409;
    if (error == "EPERM") return 403;
    if (error == "EMSGSIZE") return 413;
    if (error == "EAGAIN") return 503;
    return 502;  // the scanner failed the command
}

// "/api/scanners/front/settings" -> {"api", "scanners", "front", "settings"}.
std::vector<std::string> segments(std::string_view path) {
    std::vector<std::string> out;
    while (!path.empty()) {
        if (path.front() == '/') {
            path.remove_prefix(1);
            continue;
        }
        const size_t slash = path.find('/');
        out.emplace_back(path.substr(0, slash));
        path.remove_prefix(slash == std::string_view::npos ? path.size() : slash);
    }
    return out;
}

// Errors show at every log level; the warnings, the only other level start() turns on, need level
// 2.
void log_from_lws(int level, const char* line) {
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    say(level == LLL_ERR ? 0 : 2, "web: libwebsockets: " + text);
}

}  // namespace

// One REST request or one WebSocket. lws keeps a pointer to it in the connection's slot and
// sessions_ holds the same pointer; forget() is the one place that deletes it. The service's sink
// also captures it, so the client must be detached before the session goes.
struct web_server::session {
    enum class kind { rest, ws } k = kind::rest;
    lws* wsi = nullptr;
    uint64_t client = 0;  // the service's client, 0 when none (any more)
    // REST: the request waiting for its body or its reply.
    int method = -1;
    // Both are copied out of the path, because a PUT or POST needs them again in on_body_done,
    // after on_http has returned.
    std::string scanner, setting;
    std::string body;
    bool body_too_large = false;
    bool answered = false;
    json reply;
    // WebSocket: the messages not sent yet (each after LWS_PRE bytes lws writes into) and the
    // message being received.
    std::deque<std::string> out;
    // Counts the payloads in out without their LWS_PRE bytes; the sink adds and on_ws_writeable
    // subtracts the same sizes.
    size_t out_bytes = 0;
    // Once set, the sink queues nothing more and the next writeable callback closes the
    // connection.
    bool overflow = false;
    std::string in;
};

// Only stores its settings; nothing listens before start(). The scheme is taken from cfg_, since
// cfg has been moved from, so cfg_ has to be declared before scheme_.
web_server::web_server(sd_event* loop, service& svc, web_config cfg, size_t queue_bytes,
                       unsigned max_clients)
    : loop_(loop),
      svc_(svc),
      cfg_(std::move(cfg)),
      queue_bytes_(queue_bytes),
      max_clients_(max_clients),
      scheme_(cfg_.cert_file.empty() ? "http" : "https") {}

// stop() nulls what it frees, so running it again after an earlier stop or a failed start does no
// harm.
web_server::~web_server() {
    stop();
}

// Finds the server through the context's user pointer, which start() sets to this. The user
// argument is the address of the connection's slot, which holds a session pointer, hence the
// double pointer.
int web_server::dispatch(lws* wsi, int reason, void* user, void* in, size_t len) {
    auto* me = static_cast<web_server*>(lws_context_user(lws_get_context(wsi)));
    if (me == nullptr) return 0;
    return me->handle(wsi, reason, static_cast<session**>(user), in, len);
}

namespace {

// The plain function the protocol table needs; it only turns the reason into the int that
// dispatch() takes.
int lws_entry(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len) {
    return web_server::dispatch(wsi, static_cast<int>(reason), user, in, len);
}

// The per-connection data is one pointer, the slot. The receive buffer is 4096 bytes, so a longer
// WebSocket message arrives in several callbacks and on_ws_receive joins them.
const lws_protocols k_protocols[] = {
    {"zqscand", lws_entry, sizeof(void*), 4096, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

}  // namespace

// Builds a libuv loop, an lws context on it and a listening vhost, then hooks the libuv loop into
// the daemon's sd-event loop. Once the libuv loop exists, each failure goes through stop(), which
// copes with whatever was made so far.
bool web_server::start(std::string& why) {
    lws_set_log_level(LLL_ERR | LLL_WARN, log_from_lws);
    uv_ = new uv_loop_t;
    if (uv_loop_init(uv_) != 0) {
        delete uv_;
        uv_ = nullptr;
        why = "web: cannot make its libuv loop";
        return false;
    }
    void* loops[] = {uv_};
    lws_context_creation_info info;
    // lws reads an unset member as zero, meaning its default, so the whole structure is cleared
    // before the few that matter are filled in.
    std::memset(&info, 0, sizeof info);
    info.port = cfg_.port;
    // A configured IPv6 address is stored without brackets, so a colon in host is what tells the
    // two families apart.
    const bool v6 = cfg_.host.find(':') != std::string::npos;
    // Both wildcard addresses become a null interface, which is how lws is told to listen on every
    // address.
    const bool any = cfg_.host == "0.0.0.0" || cfg_.host == "::";
    info.iface = any ? nullptr : cfg_.host.c_str();
    info.protocols = k_protocols;
    info.user = this;
    info.alpn = "http/1.1";
    info.foreign_loops = loops;
    info.options = LWS_SERVER_OPTION_LIBUV | LWS_SERVER_OPTION_VALIDATE_UTF8 |
                   LWS_SERVER_OPTION_DISABLE_OS_CA_CERTS;
    if (!v6) info.options |= LWS_SERVER_OPTION_DISABLE_IPV6;
    if (!cfg_.cert_file.empty()) {
        info.options |= LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
        info.ssl_cert_filepath = cfg_.cert_file.c_str();
        info.ssl_private_key_filepath = cfg_.key_file.c_str();
    }
    info.timeout_secs = 10;
    info.keepalive_timeout = 10;
    // Two descriptors for each allowed client and 17 more: with max_clients_ at 64 that is 145.
    info.fd_limit_per_thread = 1 + max_clients_ * 2 + 16;
    info.count_threads = 1;
    // The context first, then its one vhost (the listening socket): a vhost that cannot be
    // made leaves a context that closes down on the libuv loop as it does at exit.
    info.options |= LWS_SERVER_OPTION_EXPLICIT_VHOSTS;
    ctx_ = lws_create_context(&info);
    if (ctx_ == nullptr) {
        why =
            "web: cannot set up libwebsockets (its libuv event library plugin: Debian "
            "libwebsockets-evlib-uv)";
        stop();
        return false;
    }
    info.vhost_name = "default";
    lws_vhost* vh = lws_create_vhost(ctx_, &info);
    if (vh == nullptr) {
        why = "web: cannot listen on " + cfg_.host + ":" + std::to_string(cfg_.port) +
              (cfg_.cert_file.empty() ? "" : " with " + cfg_.cert_file + " and " + cfg_.key_file);
        stop();
        return false;
    }
    // The real port is asked for because the configured one may be 0. The Host check and url()
    // depend on port_.
    port_ = lws_get_vhost_listen_port(vh);
    // The libuv loop's epoll descriptor becomes readable when one of its sockets has something to
    // do, so the daemon's loop can watch this one descriptor for all of them. The timer and the
    // kick start switched off; run_uv and kick() arm them.
    if (sd_event_add_io(loop_, &uv_io_, uv_backend_fd(uv_), EPOLLIN, on_io, this) < 0 ||
        sd_event_add_time_relative(loop_, &timer_, CLOCK_MONOTONIC, 0, 1000, on_timer, this) < 0 ||
        sd_event_source_set_enabled(timer_, SD_EVENT_OFF) < 0 ||
        sd_event_add_defer(loop_, &kick_, on_kick, this) < 0 ||
        sd_event_source_set_enabled(kick_, SD_EVENT_OFF) < 0) {
        why = "web: cannot add its libuv loop to the daemon's loop";
        stop();
        return false;
    }
    // libuv hands new sockets to epoll only while it runs, so without this first turn the
    // listening socket would never wake the daemon's loop.
    run_uv();
    say(1, "web: serving " + url() + (cfg_.origins.empty() ? "" : " (also to its origins)"));
    return true;
}

void web_server::stop() {
    // The service's clients go first, so that none of them gets a line while lws closes.
    for (session* s : sessions_) {
        // The id is zeroed before detaching, so the close callbacks that lws makes below, which
        // end in forget(), do not detach the same client again.
        const uint64_t client = std::exchange(s->client, 0);
        if (client != 0) svc_.detach(client);
    }
    if (ctx_ != nullptr) {
        // With a foreign loop, lws closes its handles on it and finishes at a second call.
        lws_context_destroy(ctx_);
        // lws needs turns of the loop to close its handles. The count is bounded so that a handle
        // that never closes cannot hang the exit.
        for (int i = 0; i < 1000 && uv_loop_alive(uv_); ++i) uv_run(uv_, UV_RUN_NOWAIT);
        lws_context_destroy(ctx_);
        ctx_ = nullptr;
    }
    while (!sessions_.empty()) forget(*sessions_.begin());  // what lws closed unannounced
    // The sources go before the loop is freed, as on_io, on_timer and on_kick all run it.
    // sd_event_source_disable_unref returns null, which also marks the member as gone.
    if (uv_io_ != nullptr) uv_io_ = sd_event_source_disable_unref(uv_io_);
    if (timer_ != nullptr) timer_ = sd_event_source_disable_unref(timer_);
    if (kick_ != nullptr) kick_ = sd_event_source_disable_unref(kick_);
    if (uv_ != nullptr) {
        // Needed again for what the second destroy left, and for a start that failed before there
        // was a context.
        for (int i = 0; i < 1000 && uv_loop_alive(uv_); ++i) uv_run(uv_, UV_RUN_NOWAIT);
        if (uv_loop_close(uv_) != 0) say(0, "web: the libuv loop still had handles at exit");
        delete uv_;
        uv_ = nullptr;
    }
}

// Uses the port really bound, so it is right only after start() has succeeded. An IPv6 host gets
// its brackets back here.
std::string web_server::url() const {
    const bool v6 = cfg_.host.find(':') != std::string::npos;
    return scheme_ + "://" + (v6 ? "[" + cfg_.host + "]" : cfg_.host) + ":" + std::to_string(port_);
}

// ---- the loop ---------------------------------------------------------------------------

void web_server::run_uv() {
    if (uv_ == nullptr) return;
    // A socket lws starts or stops watching in a callback is handed to epoll on the libuv
    // loop's next run: it runs again while lws had something to do.
    for (int i = 0; i < 8; ++i) {
        // handle() counts each lws callback here. A turn that made none has left nothing to hand
        // over, so the loop may go back to waiting.
        lws_calls_ = 0;
        uv_run(uv_, UV_RUN_NOWAIT);
        if (lws_calls_ == 0) break;
    }
    // Still busy after eight turns: the rest waits for a kick, so that the daemon's other event
    // sources get their turn in between.
    if (lws_calls_ != 0) {
        kick();
        return;
    }
    // How long libuv may sleep before its next timer, in milliseconds: 0 means work is due now, -1
    // that no timer is set. The daemon's timer stands in for that sleep, so 250 becomes 250000
    // microseconds.
    const int ms = uv_backend_timeout(uv_);
    if (ms == 0) {
        kick();
    } else if (ms > 0) {
        sd_event_source_set_time_relative(timer_, static_cast<uint64_t>(ms) * 1000);
        sd_event_source_set_enabled(timer_, SD_EVENT_ONESHOT);
    } else {
        sd_event_source_set_enabled(timer_, SD_EVENT_OFF);
    }
}

// Asks for one run_uv from the daemon's loop, never runs it directly: the callers may be inside an
// lws callback or a call from the service. Several kicks before it runs make one run.
void web_server::kick() {
    if (kick_ != nullptr) sd_event_source_set_enabled(kick_, SD_EVENT_ONESHOT);
}

int web_server::on_io(sd_event_source*, int, uint32_t, void* self) {
    static_cast<web_server*>(self)->run_uv();
    return 0;
}

int web_server::on_timer(sd_event_source*, uint64_t, void* self) {
    static_cast<web_server*>(self)->run_uv();
    return 0;
}

int web_server::on_kick(sd_event_source* source, void* self) {
    // Switched off before the run and not after it, or a kick() made by run_uv itself would be
    // lost.
    sd_event_source_set_enabled(source, SD_EVENT_OFF);
    static_cast<web_server*>(self)->run_uv();
    return 0;
}

// ---- every request ----------------------------------------------------------------------

std::string web_server::peer_of(lws* wsi) const {
    // For the log and the service's client name only; when the socket cannot tell its peer, the
    // name is just "web".
    sockaddr_storage ss{};
    socklen_t n = sizeof ss;
    if (getpeername(lws_get_socket_fd(wsi), reinterpret_cast<sockaddr*>(&ss), &n) != 0)
        return "web";
    return "web " + host_of(ss);
}

// Returns 0 to let the request on, or the status to refuse it with and the reason in why. The Host
// check stops pages whose own name was made to resolve to this address; the Origin check stops
// pages of other sites. Every handshake and HTTP request passes here first.
unsigned web_server::check_host_and_origin(lws* wsi, std::string& why) const {
    const std::string host = lower(header(wsi, WSI_TOKEN_HOST));
    const bool v6 = cfg_.host.find(':') != std::string::npos;
    const std::string port = std::to_string(port_);
    std::vector<std::string> ours = {(v6 ? "[" + cfg_.host + "]" : cfg_.host) + ":" + port,
                                     "localhost:" + port};
    // Listening on every address, the one this connection came to is the daemon's too.
    sockaddr_storage ss{};
    socklen_t n = sizeof ss;
    if (getsockname(lws_get_socket_fd(wsi), reinterpret_cast<sockaddr*>(&ss), &n) == 0)
        ours.push_back(lower(host_of(ss)));
    // Browsers leave the scheme's default port out of Host: on https port 443, "till.example" is
    // compared as "till.example:443".
    const bool default_port = port_ == (scheme_ == "https" ? 443 : 80);
    bool ok = false;
    for (const std::string& h : ours) {
        if (host == h) ok = true;
        if (default_port && host + ":" + port == h) ok = true;
    }
    if (!ok) {
        why = "Host \"" + printable(host) + "\" is not this daemon";
        return 403;
    }
    const std::string origin = lower(header(wsi, WSI_TOKEN_ORIGIN));
    // No Origin is accepted, as clients other than browsers usually send none. The same-origin
    // comparison uses the Host that has just been accepted, with or without its port, as the
    // browser wrote both.
    if (origin.empty() || origin == scheme_ + "://" + host) return 0;
    for (const std::string& o : cfg_.origins)
        if (origin == lower(o)) return 0;
    why = "Origin \"" + printable(origin) + "\" is not allowed";
    return 403;
}

// from_query is true for the WebSocket handshake alone, because a browser's WebSocket cannot set
// an Authorization header. REST requests must use the header.
bool web_server::has_token(lws* wsi, bool from_query) const {
    const std::string auth = header(wsi, WSI_TOKEN_HTTP_AUTHORIZATION);
    // "bearer " is seven characters. The scheme matches in any case, while the token after it is
    // compared exactly.
    if (auth.size() > 7 && lower(auth.substr(0, 7)) == "bearer " &&
        same_secret(auth.substr(7), cfg_.token))
        return true;
    if (!from_query) return false;
    // A configured token has at most 256 characters, so 300 bytes leave room for the "token=" name
    // as well.
    char buf[300];
    const char* v = lws_get_urlarg_by_name(wsi, "token=", buf, sizeof buf);
    return v != nullptr && same_secret(v, cfg_.token);
}

namespace {

// Writes a whole response, the headers and `body`; the connection then waits for its next
// request (HTTP/1.1) or closes. The callback's return value.
int respond(lws* wsi, unsigned status, const char* type, const std::string& body,
            bool bearer = false) {
    // lws may write its own framing into the LWS_PRE bytes before the data, so both the headers
    // and the body start that far into their buffers.
    std::vector<unsigned char> head(LWS_PRE + 2048);
    unsigned char* start = head.data() + LWS_PRE;
    unsigned char* p = start;
    unsigned char* end = head.data() + head.size() - 1;
    auto add = [&](const char* name, const char* value) {
        return lws_add_http_header_by_name(wsi, reinterpret_cast<const unsigned char*>(name),
                                           reinterpret_cast<const unsigned char*>(value),
                                           static_cast<int>(std::strlen(value)), &p, end);
    };
    // Each step returns non-zero on failure, such as headers outgrowing the 2048 bytes, and the
    // chain stops at the first; -1 then closes the connection.
    if (lws_add_http_common_headers(wsi, status, type, body.size(), &p, end) ||
        add("cache-control:", "no-store") || add("x-content-type-options:", "nosniff") ||
        add("referrer-policy:", "no-referrer") || add("x-frame-options:", "DENY") ||
        add("content-security-policy:",
            "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
            "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'") ||
        (bearer && add("www-authenticate:", "Bearer realm=\"zqscand\"")) ||
        lws_finalize_write_http_header(wsi, start, &p, end))
        return -1;
    std::string out(LWS_PRE, '\0');
    out += body;
    if (lws_write(wsi, reinterpret_cast<unsigned char*>(out.data()) + LWS_PRE, body.size(),
                  LWS_WRITE_HTTP_FINAL) < 0)
        return -1;
    // lws_http_transaction_completed is non-zero when the connection cannot be kept for another
    // request, which the callback reports as -1.
    return lws_http_transaction_completed(wsi) ? -1 : 0;
}

}  // namespace

// Logs the refusal and sends the reason as plain text. The result goes back to lws from the
// callback; bearer adds the header that tells a client which authentication to use. It does not
// touch the slot: a session already there stays until the next request or the close.
int web_server::refuse(lws* wsi, unsigned status, const std::string& why, bool bearer) {
    char* uri = nullptr;
    int uri_len = 0;
    const int method = lws_http_get_uri_and_method(wsi, &uri, &uri_len);
    // In the order of lws's method numbers, so the method indexes it directly.
    static const char* const names[] = {"GET",    "POST",    "OPTIONS", "PUT",  "PATCH",
                                        "DELETE", "CONNECT", "HEAD",    ":path"};
    const std::string what =
        (method >= 0 && method <= 8 ? names[method] : "?") + std::string(" ") +
        (uri != nullptr ? printable(std::string_view(uri, static_cast<size_t>(uri_len))) : "");
    say(1, "web: refused " + peer_of(wsi) + " " + what + ": " + why + " (" +
               std::to_string(status) + ")");
    return respond(wsi, status, "text/plain; charset=utf-8", why + "\n", bearer);
}

// ---- the callback -----------------------------------------------------------------------

int web_server::handle(lws* wsi, int reason, session** slot, void* in, size_t len) {
    // run_uv reads this to learn whether its last turn did anything, so every callback has to be
    // counted, the ignored ones too.
    ++lws_calls_;
    switch (reason) {
        case LWS_CALLBACK_HTTP_CONFIRM_UPGRADE: {
            // A WebSocket's handshake: refused here with a status lws answers with.
            std::string why;
            // The first failing check decides the status: Host and Origin, then the path, then the
            // token, then the room for clients.
            unsigned status = check_host_and_origin(wsi, why);
            if (status == 0 && header(wsi, WSI_TOKEN_GET_URI) != "/ws") {
                status = 404;
                why = "the WebSocket is at /ws";
            } else if (status == 0 && !has_token(wsi, true)) {
                status = 401;
                why = "a WebSocket needs the token (/ws?token=...)";
            } else if (status == 0 && ws_count_ >= max_clients_) {
                status = 503;
                why = "too many clients";
            }
            if (status == 0) return 0;
            const int r = refuse(wsi, status, why, false);
            // 1 tells lws that the handshake was answered as plain HTTP, and a negative value
            // closes the connection.
            return r < 0 ? -1 : 1;
        }
        case LWS_CALLBACK_ESTABLISHED:
            return slot != nullptr ? on_ws_established(wsi, slot) : -1;
        case LWS_CALLBACK_RECEIVE:
            if (slot == nullptr || *slot == nullptr) return -1;
            return on_ws_receive(wsi, **slot, static_cast<const char*>(in), len);
        case LWS_CALLBACK_SERVER_WRITEABLE:
            if (slot == nullptr || *slot == nullptr) return -1;
            return on_ws_writeable(wsi, **slot);
        case LWS_CALLBACK_CLOSED:
        case LWS_CALLBACK_CLOSED_HTTP:
            // The one way out for a connection of either kind; releasing an empty slot does
            // nothing.
            if (slot != nullptr) release(slot);
            return 0;
        case LWS_CALLBACK_HTTP:
            if (slot == nullptr) return -1;
            return on_http(wsi, slot,
                           in != nullptr ? std::string_view(static_cast<const char*>(in), len)
                                         : std::string_view());
        case LWS_CALLBACK_HTTP_BODY:
            if (slot != nullptr && *slot != nullptr) {
                session& s = **slot;
                // An over-long body is still read to its end, with the excess dropped, so that
                // on_body_done can answer 413. No more than k_body_max bytes are held.
                if (s.body.size() + len > k_body_max) {
                    s.body_too_large = true;
                } else {
                    s.body.append(static_cast<const char*>(in), len);
                }
            }
            return 0;
        case LWS_CALLBACK_HTTP_BODY_COMPLETION:
            if (slot == nullptr || *slot == nullptr) return -1;
            return on_body_done(wsi, slot);
        case LWS_CALLBACK_HTTP_WRITEABLE:
            // An empty slot is normal here, unlike in the body's completion, so it is no reason to
            // close.
            if (slot == nullptr) return 0;
            return on_http_writeable(wsi, slot);
        default:
            return lws_callback_http_dummy(wsi, static_cast<lws_callback_reasons>(reason), slot, in,
                                           len);
    }
}

// Empties the slot before the session is deleted, so a later callback on the connection finds null
// and not a dangling pointer.
void web_server::release(session** slot) {
    session* s = *slot;
    if (s == nullptr) return;
    *slot = nullptr;
    forget(s);
}

void web_server::forget(session* s) {
    sessions_.erase(s);
    // After detach the service does not call the sink any more. That has to come before the
    // delete, as the sink holds this pointer.
    if (s->client != 0) svc_.detach(s->client);
    if (s->k == session::kind::ws) --ws_count_;
    delete s;
}

// ---- HTTP -------------------------------------------------------------------------------

int web_server::on_http(lws* wsi, session** slot, std::string_view path) {
    // A kept-alive connection reuses its slot, so the old session must go before a new one can be
    // stored.
    release(slot);  // what an earlier request on this connection left
    std::string why;
    if (const unsigned status = check_host_and_origin(wsi, why))
        return refuse(wsi, status, why, false);
    char* uri = nullptr;
    int uri_len = 0;
    const int method = lws_http_get_uri_and_method(wsi, &uri, &uri_len);

    // The page's files are looked up before the token is asked for: the browser can load the page
    // without one, and only /api needs it.
    const std::string file = path == "/" ? "/index.html" : std::string(path);
    for (size_t i = 0; i < k_web_asset_count; ++i) {
        const web_asset& a = k_web_assets[i];
        if (file != a.path) continue;
        if (method != LWSHUMETH_GET) return refuse(wsi, 405, "the page is for GET", false);
        return respond(wsi, 200, a.type,
                       std::string(reinterpret_cast<const char*>(a.data), a.size));
    }
    if (path == "/ws") return refuse(wsi, 400, "/ws is a WebSocket", false);
    const std::vector<std::string> pieces = segments(path);
    if (pieces.empty() || pieces[0] != "api") return refuse(wsi, 404, "no such page", false);
    if (!has_token(wsi, false))
        return refuse(wsi, 401, "the API needs the token (Authorization: Bearer ...)", true);

    // /api/scanners, /api/scanners/NAME/settings, /api/scanners/NAME/settings/SETTING
    const size_t n = pieces.size();
    // Three pieces, as in /api/scanners/front, match nothing. /api/scanners/front/settings has
    // four, and /api/scanners/front/settings/volume five.
    const bool shape = n >= 2 && pieces[1] == "scanners" &&
                       (n == 2 || ((n == 4 || n == 5) && pieces[3] == "settings"));
    if (!shape || (n >= 4 && !valid_name(pieces[2])))
        return refuse(wsi, 404,
                      "the API has /api/scanners, /api/scanners/NAME/settings and "
                      "/api/scanners/NAME/settings/SETTING",
                      false);
    const bool change = method == LWSHUMETH_PUT || method == LWSHUMETH_POST;
    // PUT and POST mean the same and need a setting's name, so a PUT to
    // /api/scanners/front/settings gets 405.
    if (method != LWSHUMETH_GET && !(change && n == 5))
        return refuse(wsi, 405, n == 5 ? "a setting takes GET, PUT or POST" : "this takes GET only",
                      false);
    // Made only once the request is known to be well formed; the refusals above need no session.
    auto* s = new session;
    sessions_.insert(s);
    *slot = s;
    s->wsi = wsi;
    s->method = method;
    if (n >= 3) s->scanner = pieces[2];
    if (n == 5) s->setting = pieces[4];
    if (!change) {
        // Two pieces ask for the list; four send "get" without a setting, and five name the one
        // setting.
        json req = {{"id", k_rest_id}, {"cmd", n == 2 ? "list" : "get"}};
        if (n >= 3) req["scanner"] = s->scanner;
        if (n == 5) req["setting"] = s->setting;
        rest_request(wsi, *s, req.dump());
        return 0;
    }
    const std::string length = header(wsi, WSI_TOKEN_HTTP_CONTENT_LENGTH);
    // A change is carried on only when Content-Length announces a body; otherwise it is answered
    // here instead of waiting for one.
    if (length.empty() || length == "0")
        return refuse(wsi, 400, "a setting is changed with a JSON body {\"value\": ...}", false);
    return 0;  // on to its body
}

// Turns the collected body into a "set" request for the service. The value is passed on as it
// came, whatever its JSON type.
int web_server::on_body_done(lws* wsi, session** slot) {
    session& s = **slot;
    // Parsing without exceptions gives a discarded value for bad JSON. That is no object, so it
    // meets the same 400 as a body of the wrong shape.
    const json body = s.body_too_large ? json() : json::parse(s.body, nullptr, false);
    if (s.body_too_large || !body.is_object() || !body.contains("value")) {
        // Copied because release() deletes the session that s refers to.
        const bool large = s.body_too_large;
        release(slot);
        return large ? refuse(wsi, 413, "the body is over 64 KiB", false)
                     : refuse(wsi, 400,
                              "the body is a JSON object {\"value\": ..., \"save\": false}", false);
    }
    json req = {{"id", k_rest_id},
                {"cmd", "set"},
                {"scanner", s.scanner},
                {"setting", s.setting},
                {"value", body["value"]}};
    if (body.contains("save")) req["save"] = body["save"];
    rest_request(wsi, s, req.dump());
    return 0;
}

// Each REST request becomes a short-lived client of the service, attached here and detached when
// its session is released. The reply may come during request() or much later; either way it is
// only stored, and on_http_writeable sends it.
void web_server::rest_request(lws* wsi, session& s, const std::string& line) {
    session* sp = &s;
    s.client = svc_.attach(peer_of(wsi), [this, sp](std::string_view reply_line) {
        if (sp->answered) return;
        json m = json::parse(reply_line, nullptr, false);
        // Lines that are not the reply to this request are passed over. The object test comes
        // first, because value() throws on anything else.
        if (!m.is_object() || m.value("id", json()) != k_rest_id) return;
        sp->reply = std::move(m);
        sp->answered = true;
        lws_callback_on_writable(sp->wsi);
        // The line may come from the daemon's loop, outside any libuv turn, so without a kick the
        // writeable request could sit there until something else woke that loop.
        kick();
    });
    // Set before the request is made, so that a scanner that never answers cannot hold the
    // connection for good.
    lws_set_timeout(wsi, PENDING_TIMEOUT_HTTP_CONTENT, k_reply_wait_sec);
    svc_.request(s.client, line);
}

int web_server::on_http_writeable(lws* wsi, session** slot) {
    session* s = *slot;
    // lws may ask for writing before the reply has come; the sink asks again once it is there.
    if (s == nullptr || s->k != session::kind::rest || !s->answered) return 0;
    // The wait is over: the limit must not run on into the response or a later request on this
    // connection.
    lws_set_timeout(wsi, NO_PENDING_TIMEOUT, 0);
    unsigned status = 200;
    json body;
    if (s->reply.value("ok", false)) {
        // A success without a result is sent as JSON null.
        body = s->reply.contains("result") ? s->reply["result"] : json();
    } else {
        const std::string error = s->reply.value("error", "EIO");
        status = status_of(error);
        body = {{"error", error}, {"text", s->reply.value("text", "")}};
    }
    // Status and body are copies by now, so the session and its service client can go before the
    // response is written.
    release(slot);
    return respond(wsi, status, "application/json",
                   body.dump(-1, ' ', false, json::error_handler_t::replace));
}

// ---- WebSocket --------------------------------------------------------------------------

int web_server::on_ws_established(lws* wsi, session** slot) {
    // Whatever an HTTP request left in the slot goes first, so that the new session does not leak
    // the old.
    release(slot);
    auto* s = new session;
    sessions_.insert(s);
    *slot = s;
    s->k = session::kind::ws;
    s->wsi = wsi;
    // Paired with the decrement in forget(), which goes by the session's kind, so k has to be set
    // as well.
    ++ws_count_;
    const std::string peer = peer_of(wsi);
    s->client = svc_.attach(peer, [this, s](std::string_view line) {
        if (s->overflow) return;
        // The service ends each line with a newline; a WebSocket message has its own end and goes
        // without it.
        if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
        // A queue of exactly queue_bytes_ is still allowed. Past that the backlog is dropped and
        // the client is closed from on_ws_writeable, not here, where the service is in the middle
        // of its call.
        if (s->out_bytes + line.size() > queue_bytes_) {
            s->overflow = true;
            s->out.clear();
            s->out_bytes = 0;
            say(0, "web: client " + std::to_string(s->client) +
                       " disconnected: its queue is full (" + std::to_string(queue_bytes_ / 1024) +
                       " KiB): it reads too slowly");
            lws_callback_on_writable(s->wsi);
            kick();
            return;
        }
        // Room for lws is reserved now, so that on_ws_writeable can send the string in place
        // without copying it.
        std::string m(LWS_PRE, '\0');
        m += line;
        s->out.push_back(std::move(m));
        s->out_bytes += line.size();
        lws_callback_on_writable(s->wsi);
        kick();
    });
    say(1, "web: client " + std::to_string(s->client) + " connected (" + peer + ")");
    return 0;
}

int web_server::on_ws_receive(lws* wsi, session& s, const char* data, size_t len) {
    if (lws_frame_is_binary(wsi)) {
        static const char why[] = "text messages only";
        lws_close_reason(wsi, LWS_CLOSE_STATUS_UNACCEPTABLE_OPCODE,
                         reinterpret_cast<unsigned char*>(const_cast<char*>(why)), sizeof why - 1);
        // Returning -1 closes the connection, with the reason set just before.
        return -1;
    }
    // A message over the limit is kept one byte too long: the service answers EMSGSIZE.
    const size_t room = service::k_line_max + 1 - std::min(s.in.size(), service::k_line_max + 1);
    s.in.append(data, std::min(len, room));
    // A message is complete only when this is its last frame and none of that frame's payload is
    // still to come.
    if (lws_is_final_fragment(wsi) && lws_remaining_packet_payload(wsi) == 0) {
        const std::string message = std::move(s.in);
        // A moved-from string has no certain content, so it is emptied before the next message is
        // added to it.
        s.in.clear();
        // The id is 0 once stop() has detached the client, and what still arrives then is dropped.
        if (s.client != 0) svc_.request(s.client, message);
    }
    return 0;
}

int web_server::on_ws_writeable(lws* wsi, session& s) {
    if (s.overflow) {
        static const char why[] = "too slow: its queue is full";
        lws_close_reason(wsi, LWS_CLOSE_STATUS_POLICY_VIOLATION,
                         reinterpret_cast<unsigned char*>(const_cast<char*>(why)), sizeof why - 1);
        return -1;
    }
    // As many messages as the socket takes now, each one frame.
    while (!s.out.empty()) {
        std::string& m = s.out.front();
        // Taken before the message is popped, as m is gone after that; it is the number the sink
        // added to out_bytes.
        const size_t size = m.size() - LWS_PRE;
        // A short or negative count means the connection can no longer be used, so it is closed
        // and the queue goes with its session.
        if (lws_write(wsi, reinterpret_cast<unsigned char*>(m.data()) + LWS_PRE, size,
                      LWS_WRITE_TEXT) < static_cast<int>(size))
            return -1;
        s.out_bytes -= size;
        s.out.pop_front();
        // The kernel's buffer is full; writing on would make lws store the data itself, outside
        // the count in out_bytes.
        if (lws_send_pipe_choked(wsi)) break;
    }
    // One request gives one writeable callback, so what is left needs a new one or it would wait
    // for the next line from the service.
    if (!s.out.empty()) lws_callback_on_writable(wsi);
    return 0;
}

}  // namespace zqscand
