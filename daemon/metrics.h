// SPDX-License-Identifier: MIT
// The daemon's Prometheus metrics: GET /metrics on [metrics] listen, served by libmicrohttpd
// on the daemon's sd-event loop (its epoll descriptor watched there; no thread of its own).
#pragma once

#include <systemd/sd-event.h>

#include <string>

#include "config.h"

struct MHD_Daemon;

namespace zqscand {

class service;
class mqtt_bridge;

class metrics {
  public:
    // `bridge` may be null (no [mqtt]); both outlive this.
    metrics(sd_event* loop, const service& svc, const mqtt_bridge* bridge, metrics_settings where);
    ~metrics();
    metrics(const metrics&) = delete;
    metrics& operator=(const metrics&) = delete;

    // Listens; false with `why` when the address cannot be had.
    bool start(std::string& why);
    void stop();

    // The text of /metrics now.
    std::string text() const;

  private:
    static int on_io(sd_event_source*, int, uint32_t, void* self);
    static int on_tick(sd_event_source*, uint64_t, void* self);
    void run();

    sd_event* loop_;
    const service& svc_;
    const mqtt_bridge* bridge_;
    metrics_settings where_;
    MHD_Daemon* http_ = nullptr;
    sd_event_source* io_ = nullptr;
    sd_event_source* tick_ = nullptr;
};

}  // namespace zqscand
