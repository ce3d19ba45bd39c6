// SPDX-License-Identifier: MIT
// The daemon's MQTT bridge: one client of the service, subscribed to every scanner, that
// publishes their barcodes, connection states and identities to a broker under
// zq/v1/<site>/<host>/<scanner>/..., and runs the requests it is sent there.
//
// libmosquitto's client runs on the daemon's sd-event loop (its socket watched there, its
// keepalive from a timer of the loop): no thread of its own. Each connection to the broker is
// a client object of its own, made anew after a loss, so that what is resent after a
// reconnect, and in which order, is this bridge's choice alone: barcodes wait in a bounded
// queue while the broker is away and leave it only on their PUBACK.
#pragma once

#include <systemd/sd-event.h>

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mqtt_config.h"
#include "service.h"

struct mosquitto;
struct mosquitto_message;
typedef struct mqtt5__property mosquitto_property;

namespace zqscand {

class mqtt_bridge {
  public:
    // The most barcodes handed to the broker and not acknowledged yet, at once.
    static constexpr size_t k_window = 256;

    struct counters {
        bool connected = false;
        size_t queued = 0;        // barcodes not acknowledged by the broker yet
        uint64_t delivered = 0;   // acknowledged (PUBACK)
        uint64_t dropped = 0;     // the oldest, let go when the queue was full
        uint64_t refused = 0;     // acknowledged with an error: not kept
        uint64_t reconnects = 0;  // connections made again after one was lost
        uint64_t requests = 0;    // requests received on the request topic
    };

    // `cfg` with its defaults filled in (with_defaults); `password` read from its file.
    mqtt_bridge(sd_event* loop, service& svc, mqtt_settings cfg, std::string password);
    ~mqtt_bridge();
    mqtt_bridge(const mqtt_bridge&) = delete;
    mqtt_bridge& operator=(const mqtt_bridge&) = delete;

    // Becomes a client of the service and starts connecting. False with `why` when the
    // MQTT library cannot be used at all.
    bool start(std::string& why);
    // Gives the broker up to `grace_ms` to take what waits, says "offline" (the will, sent
    // by the broker on this disconnect), and leaves the service.
    void stop(int grace_ms = 1000);

    counters stats() const;

  private:
    struct request_from {
        json id;  // the requester's own id, given back in the reply
        std::string response_topic;
        std::string correlation;
    };

    // The service's side.
    void on_line(std::string_view line);
    void on_event(const json& event, std::string_view line);
    void on_reply(const json& reply);
    void refresh_identities();
    void enqueue(const std::string& scanner, std::string_view payload);

    // The broker's side.
    void connect();
    void teardown();
    void schedule_connect();
    void failed(const std::string& why);
    void note_loss(int rc, int error);
    void after_library();
    void sync_io();
    void pump();
    void retain(const std::string& topic, const std::string& payload);
    void publish_retained(const std::string& topic, const std::string& payload);
    void answer(const request_from& to, const json& reply);
    void on_request(const mosquitto_message& m, const mosquitto_property* props);
    std::string topic(const std::string& scanner, const char* leaf) const;
    std::string broker() const;

    static int on_io(sd_event_source*, int, uint32_t, void* self);
    static int on_tick(sd_event_source*, uint64_t, void* self);
    static int on_retry(sd_event_source*, uint64_t, void* self);
    static int on_relist(sd_event_source*, void* self);
    static void on_connect_cb(mosquitto*, void* self, int rc, int flags, const mosquitto_property*);
    static void on_disconnect_cb(mosquitto*, void* self, int rc, const mosquitto_property*);
    static void on_publish_cb(mosquitto*, void* self, int mid, int rc, const mosquitto_property*);
    static void on_message_cb(mosquitto*, void* self, const mosquitto_message*,
                              const mosquitto_property*);
    static void on_log_cb(mosquitto*, void* self, int level, const char* text);

    sd_event* loop_;
    service& svc_;
    mqtt_settings cfg_;
    std::string password_;
    std::string prefix_;  // "zq/v1/<site>/<host>/"
    uint64_t client_ = 0;
    bool started_ = false;
    bool stopping_ = false;

    mosquitto* m_ = nullptr;
    sd_event_source* io_ = nullptr;
    int io_fd_ = -1;
    uint32_t io_events_ = 0;
    sd_event_source* tick_ = nullptr;
    sd_event_source* retry_ = nullptr;
    sd_event_source* relist_ = nullptr;  // the scanners' list to be asked for again
    uint64_t backoff_usec_ = 1'000'000;
    bool online_ = false;       // CONNACK with success on the current connection
    bool was_online_ = false;   // some connection before this one was
    bool lost_ = false;         // the current connection failed; torn down after the library call
    std::string refusal_;       // why the broker refused the current connection (CONNACK)
    std::string last_failure_;  // what was said of the last failed attempt
    std::string last_error_;    // the library's last error line (TLS)

    // Barcodes by arrival: what the broker has not acknowledged.
    struct outgoing {
        std::string scanner;
        std::string payload;
    };
    std::map<uint64_t, outgoing> queue_;
    uint64_t next_n_ = 1;
    uint64_t handed_upto_ = 0;                     // on this connection, every n <= it is sent
    std::unordered_map<int, uint64_t> in_flight_;  // message id -> n, on this connection
    bool drop_said_ = false;                       // the queue's overflow, said once an outage
    uint64_t dropped_outage_ = 0;
    bool refusal_said_ = false;

    // Retained topics: what they should hold, and what this connection has published.
    std::map<std::string, std::string> retained_;
    std::map<std::string, std::string> published_;
    std::map<std::string, json> identities_;

    std::unordered_map<uint64_t, request_from> requests_;
    uint64_t next_request_ = 1;

    counters stats_;
};

}  // namespace zqscand
