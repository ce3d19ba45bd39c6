// SPDX-License-Identifier: MIT
// The scanner service under load: zqscand holds 16 serial scanners (virtual scanners on
// pseudo-terminals, in this process) and 64 clients subscribe to all of them. Each run
// (one iteration) has every scanner send 200 barcodes as fast as the line takes them, and
// waits until every client has every barcode; then the daemon is left idle for 2 s.
//
// Counters:
//  - deliveries: barcodes times clients that came; lost and repeated: those that did not
//    come, and those that came twice or out of order (both must be 0: each client checks the
//    sequence number of each scanner's barcodes, which counts from 1 without a gap).
//  - daemon_cpu_us_per_barcode: the daemon's CPU time (its thread's, /proc/PID/schedstat)
//    over the run, per barcode it read (each sent to 64 clients);
//    daemon_cpu_us_per_delivery the same per barcode and client.
//  - barcodes_per_s: barcodes through the daemon per second of the run's wall time.
//  - idle_wakeups: how often the daemon's thread was woken over the 2 s idle afterwards
//    (voluntary context switches).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "daemon_process.h"
#include "pty_link.h"

namespace {

constexpr int k_scanners = 16;
constexpr int k_clients = 64;
constexpr int k_barcodes = 200;  // per scanner and run
using clock_type = std::chrono::steady_clock;

// One client's view: the last sequence number of each scanner, and what went wrong.
struct client_view {
    int fd = -1;
    std::string pending;
    std::map<std::string, uint64_t> last_seq;
    uint64_t barcodes = 0;
    uint64_t repeated = 0;
};

// The value of "key":NUMBER or "key":"TEXT" in a line of the daemon's (its own output: one
// flat object, keys in order, no blanks).
std::string_view field(std::string_view line, std::string_view key) {
    std::string marker(1, '"');
    marker.append(key).append("\":");
    const size_t at = line.find(marker);
    if (at == std::string_view::npos) return {};
    std::string_view rest = line.substr(at + marker.size());
    if (!rest.empty() && rest[0] == '"') {
        rest.remove_prefix(1);
        return rest.substr(0, rest.find('"'));
    }
    return rest.substr(0, rest.find_first_of(",}"));
}

void take(client_view& c, std::string_view line) {
    if (field(line, "event") != "barcode") return;
    const std::string scanner(field(line, "scanner"));
    const uint64_t seq = std::stoull(std::string(field(line, "seq")));
    uint64_t& last = c.last_seq[scanner];
    if (seq != last + 1) ++c.repeated;
    last = seq;
    ++c.barcodes;
}

void BM_daemon_fanout(benchmark::State& state) {
    std::vector<std::unique_ptr<zq::vs::pty_link>> scanners;
    std::vector<std::string> ports;
    for (int i = 0; i < k_scanners; ++i) {
        scanners.push_back(std::make_unique<zq::vs::pty_link>());
        ports.push_back(scanners.back()->slave_path());
    }
    zq::bench::daemon_process daemon(ports);
    if (!daemon.ready()) {
        state.SkipWithError("cannot start zqscand");
        return;
    }
    std::vector<client_view> clients(k_clients);
    for (client_view& c : clients) {
        c.fd = daemon.connect();
        if (c.fd < 0 || !zq::bench::send_line(c.fd, "{\"id\":1,\"cmd\":\"subscribe\"}\n")) {
            state.SkipWithError("cannot connect a client");
            return;
        }
    }
    // Every client's subscription answered before the first barcode.
    for (client_view& c : clients) {
        char buf[256];
        const ssize_t k = ::recv(c.fd, buf, sizeof buf, 0);
        if (k <= 0) {
            state.SkipWithError("a subscription was not answered");
            return;
        }
    }
    uint64_t sent = 0, deliveries = 0, repeated = 0, lost = 0;
    long long cpu_ns = 0;
    double seconds = 0;
    long long idle_wakeups = 0;
    for (auto _ : state) {
        const long long cpu_before = daemon.cpu_ns();
        const auto start = clock_type::now();
        std::vector<std::thread> senders;
        for (auto& s : scanners) {
            senders.emplace_back([&s] {
                for (int i = 0; i < k_barcodes; ++i) s->scanner().send_decode(3, "0123456789AB");
            });
        }
        for (auto& t : senders) t.join();
        sent += static_cast<uint64_t>(k_scanners) * k_barcodes;
        const uint64_t want = sent;
        const auto deadline = clock_type::now() + std::chrono::seconds(60);
        std::vector<pollfd> fds;
        for (client_view& c : clients) fds.push_back({c.fd, POLLIN, 0});
        auto all_in = [&] {
            for (const client_view& c : clients)
                if (c.barcodes < want) return false;
            return true;
        };
        char buf[65536];
        while (!all_in() && clock_type::now() < deadline) {
            if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
            for (size_t i = 0; i < fds.size(); ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                const ssize_t k = ::recv(clients[i].fd, buf, sizeof buf, MSG_DONTWAIT);
                if (k <= 0) continue;
                client_view& c = clients[i];
                c.pending.append(buf, static_cast<size_t>(k));
                size_t at = 0;
                for (size_t nl; (nl = c.pending.find('\n', at)) != std::string::npos; at = nl + 1)
                    take(c, std::string_view(c.pending).substr(at, nl - at));
                c.pending.erase(0, at);
            }
        }
        const auto end = clock_type::now();
        cpu_ns += daemon.cpu_ns() - cpu_before;
        seconds += std::chrono::duration<double>(end - start).count();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());

        const long long wake_before = daemon.wake_ups();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        idle_wakeups = daemon.wake_ups() - wake_before;
    }
    for (client_view& c : clients) {
        deliveries += c.barcodes;
        repeated += c.repeated;
        lost += c.barcodes < sent ? sent - c.barcodes : 0;
        ::close(c.fd);
    }
    state.counters["deliveries"] = static_cast<double>(deliveries);
    state.counters["lost"] = static_cast<double>(lost);
    state.counters["repeated"] = static_cast<double>(repeated);
    state.counters["daemon_cpu_us_per_barcode"] =
        static_cast<double>(cpu_ns) / 1e3 / static_cast<double>(sent);
    state.counters["daemon_cpu_us_per_delivery"] =
        static_cast<double>(cpu_ns) / 1e3 / static_cast<double>(sent * k_clients);
    state.counters["barcodes_per_s"] = static_cast<double>(sent) / seconds;
    state.counters["idle_wakeups"] = static_cast<double>(idle_wakeups);
}
BENCHMARK(BM_daemon_fanout)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
