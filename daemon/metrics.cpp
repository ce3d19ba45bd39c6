// SPDX-License-Identifier: MIT
#include "metrics.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "mqtt_bridge.h"
#include "service.h"

namespace zqscand {

namespace {

constexpr uint64_t k_tick_usec = 1'000'000;  // libmicrohttpd's connection timeouts

// A label value: backslash, double quote and line end escaped.
std::string label(const std::string& value) {
    std::string out;
    for (char c : value) {
        // The input is walked once, so a backslash added here is not escaped again: a"b becomes
        // a\"b. A bare quote would end the label early and make the answer unreadable to the
        // scraper.
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// Up to nine significant digits, with no zeros at the end: 0.25 gives "0.25" and 2 gives "2". The
// longest results, with sign and exponent, stay well below 32 characters.
std::string number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.9g", v);
    return buf;
}

// Collects the exposition text in `out`. For each metric, head comes once and then line for each
// of its samples, since the format wants the samples of a metric together below its head.
struct writer {
    std::string out;
    void head(const char* name, const char* type, const char* help) {
        out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    }
    // `labels` is the finished text between the braces, its values already passed through label();
    // when it is empty the braces are left out. The name a, the labels b="c" and the value 1 give:
    // a{b="c"} 1
    void line(const std::string& name, const std::string& labels, const std::string& value) {
        out += name;
        if (!labels.empty()) out += "{" + labels + "}";
        out += " " + value + "\n";
    }
};

// The library calls this from within MHD_run, so it runs on the loop's thread, between the loop's
// other callbacks, and can build the text from the service directly.
MHD_Result answer(void* self, MHD_Connection* connection, const char* url, const char* method,
                  const char*, const char*, size_t* upload_size, void**) {
    const auto* me = static_cast<const metrics*>(self);
    // Setting the size to 0 tells the library that the data has been taken; it calls again later
    // for the answer.
    if (*upload_size != 0) {
        *upload_size = 0;  // no request here has a body worth reading
        return MHD_YES;
    }
    unsigned status = MHD_HTTP_OK;
    std::string body;
    const char* type = "text/plain; version=0.0.4; charset=utf-8";
    // The path is judged before the method, so a POST to another path gets 404 and not 405. The
    // library splits off a query string, so "/metrics?x=1" still matches.
    if (std::strcmp(url, "/metrics") != 0) {
        status = MHD_HTTP_NOT_FOUND;
        body = "zqscand serves /metrics only\n";
        type = "text/plain; charset=utf-8";
    } else if (std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0) {
        status = MHD_HTTP_METHOD_NOT_ALLOWED;
        body = "GET /metrics\n";
        type = "text/plain; charset=utf-8";
    } else {
        body = me->text();
    }
    // `body` ends with this function, while the library may send the response later, so the
    // library has to take a copy. For HEAD the library itself leaves the body out.
    MHD_Response* r =
        MHD_create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_MUST_COPY);
    if (r == nullptr) return MHD_NO;
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    if (status == MHD_HTTP_METHOD_NOT_ALLOWED) MHD_add_response_header(r, "Allow", "GET, HEAD");
    const MHD_Result queued = MHD_queue_response(connection, status, r);
    // Gives up this function's own reference; a queued response is kept by the library until it
    // has been sent.
    MHD_destroy_response(r);
    return queued;
}

}  // namespace

// Nothing is opened until start(). The loop gets a reference of its own, released in the
// destructor.
metrics::metrics(sd_event* loop, const service& svc, const mqtt_bridge* bridge,
                 metrics_settings where)
    : loop_(sd_event_ref(loop)), svc_(svc), bridge_(bridge), where_(std::move(where)) {}

// stop() may have run already and then finds nothing left to do. It has to come before the loop is
// released, since the sources belong to that loop.
metrics::~metrics() {
    stop();
    sd_event_unref(loop_);
}

// Turns the address into a sockaddr, starts the library on it and hangs two sources on the loop,
// one for the library's descriptor and one for the time. A failure after the library has started
// leaves http_ set, and stop() or the destructor releases it.
bool metrics::start(std::string& why) {
    // An IPv6 address goes in brackets to keep its colons apart from the port: ::1 with port 9000
    // is shown as [::1]:9000.
    const std::string shown =
        (where_.address.find(':') != std::string::npos ? "[" + where_.address + "]"
                                                       : where_.address) +
        ":" + std::to_string(where_.port);
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    const sockaddr* addr = nullptr;
    // No flag asks for a thread, so the library does nothing between calls of run().
    unsigned flags = MHD_USE_EPOLL;
    // inet_pton takes numeric addresses and looks up no names, so "localhost" ends in the error
    // below.
    if (inet_pton(AF_INET, where_.address.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(where_.port);
        addr = reinterpret_cast<const sockaddr*>(&v4);
    } else if (inet_pton(AF_INET6, where_.address.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(where_.port);
        addr = reinterpret_cast<const sockaddr*>(&v6);
        flags |= MHD_USE_IPv6;
    } else {
        why = "metrics: not an address: " + where_.address;
        return false;
    }
    // The library can fail without setting errno; cleared first, it cannot add an older, unrelated
    // reason to the message.
    errno = 0;
    // The socket address given as an option decides where the library binds. It is needed during
    // this call alone, so the local v4 or v6 is enough. At most 16 connections are held, and one
    // that is idle for 10 seconds is closed.
    http_ = MHD_start_daemon(flags, where_.port, nullptr, nullptr, answer, this,
                             MHD_OPTION_SOCK_ADDR, addr, MHD_OPTION_CONNECTION_LIMIT, 16u,
                             MHD_OPTION_CONNECTION_TIMEOUT, 10u, MHD_OPTION_END);
    if (http_ == nullptr) {
        why = "cannot serve metrics on " + shown +
              (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string());
        return false;
    }
    // The library gathers its listening socket and its connections in one epoll descriptor, which
    // becomes readable when one of them needs attention, so a single source covers them.
    const MHD_DaemonInfo* info = MHD_get_daemon_info(http_, MHD_DAEMON_INFO_EPOLL_FD);
    int r = info == nullptr ? -EINVAL
                            : sd_event_add_io(loop_, &io_, info->epoll_fd, EPOLLIN, on_io, this);
    if (r >= 0)
        r = sd_event_add_time_relative(loop_, &tick_, CLOCK_MONOTONIC, k_tick_usec, 100'000,
                                       on_tick, this);
    if (r < 0) {
        why = std::string("cannot watch the metrics server: ") + std::strerror(-r);
        return false;
    }
    say(1, "metrics on http://" + shown + "/metrics");
    return true;
}

// The sources go first, because MHD_stop_daemon closes the descriptor that io_ watches. The
// pointers are null afterwards, so a second call, or one after a failed start, releases nothing
// twice.
void metrics::stop() {
    if (io_ != nullptr) io_ = sd_event_source_disable_unref(io_);
    if (tick_ != nullptr) tick_ = sd_event_source_disable_unref(tick_);
    if (http_ != nullptr) MHD_stop_daemon(http_);
    http_ = nullptr;
}

void metrics::run() {
    if (http_ != nullptr) MHD_run(http_);
}

int metrics::on_io(sd_event_source*, int, uint32_t, void* self) {
    static_cast<metrics*>(self)->run();
    return 0;
}

// A silent connection causes no event on the descriptor, so its timeout would pass unnoticed
// without this regular call.
int metrics::on_tick(sd_event_source* source, uint64_t, void* self) {
    static_cast<metrics*>(self)->run();
    // A timer source of sd-event fires once and is then off, so it needs both a new time and to be
    // switched on again.
    sd_event_source_set_time_relative(source, k_tick_usec);
    sd_event_source_set_enabled(source, SD_EVENT_ON);
    return 0;
}

std::string metrics::text() const {
    writer w;
    // Taken once for the whole answer, so that the metrics agree on which scanners there are and
    // on their counts.
    const auto scanners = svc_.scanners_now();
    // Goes through the scanners once for each metric: with scanners A and B it writes the head,
    // A's sample and B's sample, then the next metric does the same.
    auto each = [&](const char* name, const char* type, const char* help, auto value) {
        w.head(name, type, help);
        for (const auto& s : scanners) w.line(name, "scanner=\"" + label(s.name) + "\"", value(s));
    };
    using view = service::scanner_view;
    each("zqscand_scanner_connected", "gauge", "1 while the scanner is attached.",
         [](const view& s) { return std::string(s.connected ? "1" : "0"); });
    each("zqscand_barcodes_total", "counter", "Barcodes the scanner has read.",
         [](const view& s) { return std::to_string(s.barcodes); });
    each("zqscand_commands_total", "counter", "Commands the scanner has answered or failed.",
         [](const view& s) { return std::to_string(s.counts.commands); });
    each("zqscand_command_errors_total", "counter", "Commands that failed.",
         [](const view& s) { return std::to_string(s.counts.command_errors); });
    each("zqscand_scanner_reconnects_total", "counter",
         "Times the scanner was attached again after it had been.",
         [](const view& s) { return std::to_string(s.counts.reconnects); });
    const char* latency = "zqscand_command_duration_seconds";
    w.head(latency, "histogram", "Time from a command's submission to its answer.");
    for (const auto& s : scanners) {
        const std::string l = "scanner=\"" + label(s.name) + "\"";
        for (size_t b = 0; b < service::k_latency_bounds.size(); ++b)
            w.line(std::string(latency) + "_bucket",
                   l + ",le=\"" + number(service::k_latency_bounds[b]) + "\"",
                   std::to_string(s.counts.latency_buckets[b]));
        // The +Inf bucket and _count below come from the same counter, as a histogram needs the
        // two to be equal.
        w.line(std::string(latency) + "_bucket", l + ",le=\"+Inf\"",
               std::to_string(s.counts.commands));
        w.line(std::string(latency) + "_sum", l, number(s.counts.latency_seconds));
        w.line(std::string(latency) + "_count", l, std::to_string(s.counts.commands));
    }

    const auto clients = svc_.clients_now();
    w.head("zqscand_clients", "gauge", "Clients connected (front ends included).");
    w.line("zqscand_clients", "", std::to_string(clients.size()));
    w.head("zqscand_client_queue_bytes", "gauge",
           "Bytes written to a client that it has not taken yet.");
    for (const auto& c : clients)
        w.line("zqscand_client_queue_bytes",
               "client=\"" + std::to_string(c.id) + "\",peer=\"" + label(c.peer) + "\"",
               std::to_string(c.queued_bytes));

    // Without a bridge these metrics are absent, not zero. stats() is asked once, so the values
    // belong to one moment.
    if (bridge_ != nullptr) {
        const mqtt_bridge::counters m = bridge_->stats();
        auto one = [&](const char* name, const char* type, const char* help, uint64_t v) {
            w.head(name, type, help);
            w.line(name, "", std::to_string(v));
        };
        one("zqscand_mqtt_connected", "gauge", "1 while the broker has the daemon connected.",
            m.connected ? 1 : 0);
        one("zqscand_mqtt_queue_barcodes", "gauge",
            "Barcodes waiting for the broker's acknowledgement.", m.queued);
        one("zqscand_mqtt_barcodes_delivered_total", "counter", "Barcodes the broker acknowledged.",
            m.delivered);
        one("zqscand_mqtt_barcodes_dropped_total", "counter",
            "Barcodes dropped, the oldest first, while the queue was full.", m.dropped);
        one("zqscand_mqtt_barcodes_refused_total", "counter",
            "Barcodes the broker acknowledged with an error.", m.refused);
        one("zqscand_mqtt_reconnects_total", "counter",
            "Connections to the broker made again after one was lost.", m.reconnects);
        one("zqscand_mqtt_requests_total", "counter", "Requests received on the request topic.",
            m.requests);
    }
    return w.out;
}

}  // namespace zqscand
