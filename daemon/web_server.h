// SPDX-License-Identifier: MIT
// zqscand's web front end: browser tills reach the service through it. libwebsockets runs on a
// libuv loop of its own as a foreign loop, and that loop runs inside the daemon's sd-event loop
// (its epoll descriptor watched, its timeout kept), so everything stays on the daemon's one
// thread.
//   /ws       a WebSocket; each text message one request of the socket's protocol, each reply
//             and event one text message; each connection one client of the service.
//   /api/...  a small REST view: the scanners, their settings, a setting changed.
//   /         the till page (www/: index.html, app.js, app.css), built into the program.
// A web page is not a trusted client: every WebSocket and REST request carries the token
// (`?token=` on the WebSocket's URL, `Authorization: Bearer` on REST), its Origin, when it
// sends one, is the daemon's own or on the configured list, and its Host names this daemon
// (against DNS rebinding).
#pragma once

#include <systemd/sd-event.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "web_config.h"

struct lws;
struct lws_context;
struct uv_loop_s;

namespace zqscand {

class service;

class web_server {
  public:
    // `queue_bytes` bounds each WebSocket's output as the socket's clients' is bounded;
    // `max_clients` the WebSocket connections at once.
    web_server(sd_event* loop, service& svc, web_config cfg, size_t queue_bytes,
               unsigned max_clients);
    ~web_server();
    web_server(const web_server&) = delete;
    web_server& operator=(const web_server&) = delete;

    // Listens; false with `why` when it cannot.
    bool start(std::string& why);
    // Closes every connection (their clients detach) and the listening socket.
    void stop();
    // Where it listens, as "http://127.0.0.1:8765" (the port chosen when 0 was configured).
    std::string url() const;

    struct session;  // one connection's state (web_server.cpp)
    // lws's callback, for every connection of the context.
    static int dispatch(lws* wsi, int reason, void* user, void* in, size_t len);

  private:
    static int on_io(sd_event_source*, int fd, uint32_t revents, void* self);
    static int on_timer(sd_event_source*, uint64_t, void* self);
    static int on_kick(sd_event_source*, void* self);
    int handle(lws* wsi, int reason, session** slot, void* in, size_t len);

    // The libuv loop in the sd-event loop: runs what is ready, then waits for its descriptor,
    // its next timer, or a kick.
    void run_uv();
    // Makes the libuv loop run soon: lws was called from outside it (what it changed, as a
    // socket to watch for writing, is taken up when the loop runs).
    void kick();

    // Checks of every request: Host, Origin, the token. 0 when it may go on, else the
    // HTTP status of its refusal with `why`.
    unsigned check_host_and_origin(lws* wsi, std::string& why) const;
    bool has_token(lws* wsi, bool from_query) const;
    int refuse(lws* wsi, unsigned status, const std::string& why, bool bearer);

    // HTTP.
    int on_http(lws* wsi, session** slot, std::string_view path);
    int on_body_done(lws* wsi, session** slot);
    int on_http_writeable(lws* wsi, session** slot);
    void rest_request(lws* wsi, session& s, const std::string& line);
    // A session ends: its client detaches. release() also clears lws's pointer to it.
    void release(session** slot);
    void forget(session* s);

    // WebSocket.
    int on_ws_established(lws* wsi, session** slot);
    int on_ws_receive(lws* wsi, session& s, const char* data, size_t len);
    int on_ws_writeable(lws* wsi, session& s);

    std::string peer_of(lws* wsi) const;

    sd_event* loop_;
    service& svc_;
    web_config cfg_;
    size_t queue_bytes_;
    unsigned max_clients_;
    unsigned ws_count_ = 0;
    std::unordered_set<session*> sessions_;  // every connection's state, lws holds a pointer
    lws_context* ctx_ = nullptr;
    uv_loop_s* uv_ = nullptr;
    unsigned lws_calls_ = 0;  // lws's callbacks during a run of the libuv loop
    int port_ = 0;
    std::string scheme_;  // http or https
    sd_event_source* uv_io_ = nullptr;
    sd_event_source* timer_ = nullptr;
    sd_event_source* kick_ = nullptr;
};

}  // namespace zqscand
