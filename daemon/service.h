// SPDX-License-Identifier: MIT
// The scanner service: one libzq_device context, driven from the daemon's sd-event loop,
// holds every scanner; clients on the Unix socket list them, subscribe to their barcodes and
// connection changes, run their commands and claim them (see zqscand(7)).
//
// Everything runs on the loop's one thread: the context's callbacks come from
// zqd_context_dispatch called there, so no state here needs a lock. Commands are submitted
// (zqd_submit) and answered from their completions; nothing waits for a scanner.
#pragma once

#include <sys/socket.h>
#include <systemd/sd-event.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "config.h"
#include "zq_device.h"

namespace zqscand {

using json = nlohmann::json;

// The daemon's log: level 0 says failures only, 1 also connections and changes, 2 more.
void set_log_level(int level);
void say(int level, const std::string& text);

class service {
  public:
    static constexpr size_t k_line_max = 64 * 1024;  // the longest request line
    // The most commands of one client that may wait for their scanners at once, so that no
    // client fills a scanner's queue for the others.
    static constexpr unsigned k_in_flight_max = 32;

    service(sd_event* loop, config cfg);
    ~service();
    service(const service&) = delete;
    service& operator=(const service&) = delete;

    // Makes the context and opens the configured serial ports and the HID-POS watch. False
    // with `why` when the context cannot be made.
    bool start(std::string& why);
    // Takes the clients of `listen_fd`, a listening AF_UNIX stream socket (owned from now on).
    bool listen_on(int listen_fd, std::string& why);
    // Closes every client and every scanner.
    void stop();

    // ---- what it has done, for its metrics --------------------------------------------
    // The upper bounds (seconds) of the command latency histogram's buckets.
    static constexpr std::array<double, 10> k_latency_bounds = {0.005, 0.01, 0.025, 0.05, 0.1,
                                                                0.25,  0.5,  1,     2.5,  5};
    struct scanner_counters {
        uint64_t commands = 0;        // answered by the scanner or the library
        uint64_t command_errors = 0;  // of those, failed
        uint64_t reconnects = 0;      // connected again after it had been
        double latency_seconds = 0;   // the commands' time from submission to answer, summed
        std::array<uint64_t, k_latency_bounds.size()> latency_buckets{};  // each: <= its bound
        bool ever_connected = false;
    };
    struct scanner_view {
        std::string name;
        std::string kind;
        bool connected = false;
        uint64_t barcodes = 0;
        scanner_counters counts;
    };
    struct client_view {
        uint64_t id = 0;
        std::string peer;
        size_t queued_bytes = 0;  // written to it, not taken by it yet
        bool front_end = false;
    };
    std::vector<scanner_view> scanners_now() const;
    std::vector<client_view> clients_now() const;

    // ---- front ends --------------------------------------------------------------------
    // A client that does not come through the socket (a bridge to another protocol): it
    // sends the same requests and gets the same replies and events as a socket's client,
    // with the same subscriptions and claims. Every line for it (one JSON object and its
    // '\n') goes to `sink` at once, on the loop's thread; `peer` names it in the log. Its id.
    uint64_t attach(std::string peer, std::function<void(std::string_view line)> sink);
    // One request line of that client (without its '\n').
    void request(uint64_t client, std::string_view line);
    // The client goes, as a socket's client that disconnects: its claims end, and its sink
    // is not called any more.
    void detach(uint64_t client);

  private:
    struct scanner {
        service* owner = nullptr;
        std::string name;  // empty: the HID-POS watch, which no scanner has taken yet
        int32_t kind = ZQD_KIND_HIDPOS;
        zqd_device* dev = nullptr;
        bool connected = false;
        zqd_info info{};  // as last seen attached
        uint64_t seq = 0;
        uint64_t claimant = 0;  // the client holding the claim, 0: none
        const serial_port* port = nullptr;
        sd_event_source* retry = nullptr;
        int last_error = 0;
        scanner_counters counts;
        json barcode;  // its last barcode event, rewritten for the next (null before the first)
    };
    struct client {
        service* owner = nullptr;
        uint64_t id = 0;
        int fd = -1;
        sd_event_source* io = nullptr;
        ucred cred{};
        std::string peer;  // who it is, for the log: "pid P, uid U, gid G"
        std::function<void(std::string_view)> sink;  // a front end's client: where its lines go
        std::string in;
        bool discarding = false;  // the rest of an over-long line is skipped
        std::string out;
        size_t out_at = 0;
        bool want_out = false;
        bool read_closed = false;  // the client has shut down its side: it sends nothing more
        unsigned in_flight = 0;    // its commands not answered yet
        bool all = false;          // subscribed to every scanner, those to come too
        std::set<std::string> subs;
        bool closing = false;
    };
    struct pending {
        service* owner = nullptr;
        uint64_t client_id = 0;
        json id;
        std::string scanner;
        uint64_t submitted_usec = 0;
        std::function<void(client&, const zqd_completion&)> done;
    };
    using handler = void (service::*)(client&, const json& id, const json& req);

    // The context and the scanners.
    static int on_context(sd_event_source*, int, uint32_t, void* self);
    static int on_post(sd_event_source*, void* self);
    static int on_retry(sd_event_source*, uint64_t, void* self);
    static int32_t on_decode(zqd_device*, void* user, uint8_t type, uint8_t* data, int32_t length);
    static void on_state(zqd_device*, void* user, uint8_t state);
    static void on_done(zqd_device*, void* user, const zqd_completion* done);
    void post();
    void dispatch();
    void open_serial(scanner& s);
    void open_watch();
    void adopt(zqd_device* dev);
    std::string default_name(const zqd_info& info);
    void schedule_retry(scanner& s, uint64_t usec);
    scanner* find_scanner(const std::string& name);

    // The clients.
    static int on_listen(sd_event_source*, int, uint32_t, void* self);
    static int on_client(sd_event_source*, int, uint32_t, void* self);
    void read_from(client& c);
    void handle_line(client& c, std::string_view line);
    static std::string line_of(const json& message);
    void send(client& c, const json& message);
    // Queues one line (with its '\n') for the client and writes what the socket takes now; a
    // client whose queue would outgrow its bound is let go instead.
    void send_line(client& c, std::string_view line);
    void flush(client& c);
    void drop(client& c, const std::string& why);
    void watch_events(client& c);
    // A client that has sent its last request goes once it has had every answer, unless it
    // waits for events (a subscription or a claim).
    void maybe_finish(client& c);
    client* find_client(uint64_t id);
    void reply(client& c, const json& id, json result);
    void fail(client& c, const json& id, int error, const std::string& text = {});
    void to_watchers(const scanner& s, const json& event, bool barcode);
    void to_all(const json& event);
    void submit(client& c, const json& id, scanner& s, const zqd_request& r,
                std::function<void(client&, const zqd_completion&)> done);
    // The completion of a command answered by an ACK: true, or the error.
    std::function<void(client&, const zqd_completion&)> acked(const json& id);
    // The scanner a request names (its "scanner" member), or null after failing the request.
    scanner* named(client& c, const json& id, const json& req);
    // False after failing the request when another client holds the scanner's claim.
    bool may_change(client& c, const json& id, scanner& s, const std::string& what);

    // The requests.
    void cmd_list(client&, const json&, const json&);
    void cmd_subscribe(client&, const json&, const json&);
    void cmd_unsubscribe(client&, const json&, const json&);
    void cmd_settings(client&, const json&, const json&);
    void cmd_get(client&, const json&, const json&);
    void cmd_set(client&, const json&, const json&);
    void cmd_raw_get(client&, const json&, const json&);
    void cmd_raw_set(client&, const json&, const json&);
    void cmd_decode(client&, const json&, const json&);
    void cmd_beep(client&, const json&, const json&);
    void cmd_reset(client&, const json&, const json&);
    void cmd_info(client&, const json&, const json&);
    void cmd_claim(client&, const json&, const json&);
    void cmd_release(client&, const json&, const json&);
    static const std::map<std::string, handler>& commands();

    json describe(const scanner& s, const client* to) const;

    sd_event* loop_;
    config cfg_;
    zqd_context* ctx_ = nullptr;
    sd_event_source* ctx_io_ = nullptr;
    sd_event_source* post_ = nullptr;
    sd_event_source* listen_io_ = nullptr;
    int listen_fd_ = -1;
    bool stopping_ = false;

    std::map<std::string, std::unique_ptr<scanner>> scanners_;
    std::unique_ptr<scanner> watch_;  // the HID-POS handle waiting for a scanner nobody holds
    sd_event_source* watch_retry_ = nullptr;
    std::vector<std::unique_ptr<scanner>> to_close_;  // handles replaced, closed on the next post
    unsigned unnamed_ = 0;

    std::map<uint64_t, std::unique_ptr<client>> clients_;
    uint64_t next_client_ = 1;
    std::unordered_map<pending*, std::unique_ptr<pending>> pending_;
};

}  // namespace zqscand
