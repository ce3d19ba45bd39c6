// SPDX-License-Identifier: MIT
// Runs inside the test VM: the scanner service zqscand (/test/bin/zqscand, a real process)
// holds the USB HID-POS scanner (the virtual scanner behind /dev/hidg0), named by its serial
// number in the daemon's configuration; this program is its client on the daemon's socket.
// The client watches while the scanner is unplugged and plugged again by writing the
// gadget's UDC file: its barcodes and connection changes reach the client, and a setting
// changed through the daemon is the one the scanner holds.
//
// One line per case, "PASS name" or "FAIL name: reason"; "INFO" lines carry measurements.
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "guest_cases.h"
#include "guest_scanners.h"
#include "guest_util.h"
#include "virtual_scanner.h"

// POSIX leaves this declaration to the program; it is handed to posix_spawn() so that the daemon
// inherits this process's environment.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using zq::vm::clock;
using zq::vm::info;
using zq::vm::latency;
using zq::vm::ms_between;

constexpr char k_socket[] = "/tmp/zqscand.sock";
constexpr char k_config[] = "/tmp/zqscand.conf";
// Serves both as the section name in the configuration and as the "scanner" field of requests and
// events, so the two must stay equal.
constexpr char k_name[] = "till";

zq::vm::hidpos_scanner g_scanner;
// -1 while no daemon is running; main() uses it to decide whether one is left to kill.
pid_t g_daemon = -1;
latency g_barcode_latency{2};
latency g_unplug_to_told{1};
latency g_plug_to_told{1};

// ---- the client ----------------------------------------------------------------------------

class client {
  public:
    // Returns false while the socket file is missing or nobody listens on it, which the first case
    // relies on to retry until the daemon is up.
    bool connect() {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", k_socket);
        return fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~client() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Sends a request; its reply, events read meanwhile kept for event().
    std::optional<json> call(json request) {
        // Replies are matched by this number, because events can arrive between a request and its
        // reply. The first request gets 1.
        const int id = ++next_id_;
        request["id"] = id;
        // Messages are separated by a newline. dump() without an indent gives a single line and
        // escapes line breaks inside strings, so a newline can only mean the end of a message.
        const std::string line = request.dump() + "\n";
        // MSG_NOSIGNAL turns a vanished daemon into a failed call; a SIGPIPE would end this
        // program before it could report the case.
        if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(line.size()))
            return std::nullopt;
        for (;;) {
            // The 10 seconds apply to each message, so an event that comes in between starts the
            // wait afresh.
            auto m = next(10s);
            if (!m) return std::nullopt;
            if (m->contains("event"))
                events_.push_back(*m);
            else if ((*m)["id"] == id)
                return m;
        }
    }
    // The next event of `kind` for the scanner, with the time it was read.
    std::optional<std::pair<json, clock::time_point>> event(const std::string& kind,
                                                            std::chrono::milliseconds within) {
        // One deadline covers the whole search, so a stream of events of other kinds cannot
        // prolong it. Those events stay queued for later calls.
        const auto deadline = clock::now() + within;
        for (;;) {
            for (auto it = events_.begin(); it != events_.end(); ++it) {
                if ((*it)["event"] == kind) {
                    auto found = std::make_pair(*it, read_at_);
                    // The pair already holds a copy of the event, so erasing it is harmless;
                    // returning at once avoids using the iterator that erase() made invalid.
                    events_.erase(it);
                    return found;
                }
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto m = next(left);
            if (!m) return std::nullopt;
            if (m->contains("event")) events_.push_back(*m);
        }
    }

  private:
    std::optional<json> next(std::chrono::milliseconds within) {
        const auto deadline = clock::now() + within;
        for (;;) {
            // Looks at the buffer before the clock: one recv() may have brought several lines, and
            // those are handed out even when no time is left.
            const size_t nl = pending_.find('\n');
            if (nl != std::string::npos) {
                // With exceptions switched off, bad JSON gives a discarded value. The line is
                // removed before that is checked, so it cannot be parsed again by the next call.
                json m = json::parse(pending_.substr(0, nl), nullptr, false);
                pending_.erase(0, nl + 1);
                if (m.is_discarded()) return std::nullopt;
                return m;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
            if (left.count() <= 0) return std::nullopt;
            // 2500 ms becomes 2 s and 500000 us. A zero timeout would make recv() wait without
            // limit, which the check above rules out by leaving when less than 1 ms remains.
            timeval tv{static_cast<time_t>(left.count() / 1000),
                       static_cast<suseconds_t>(left.count() % 1000 * 1000)};
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            char buf[4096];
            const ssize_t k = ::recv(fd_, buf, sizeof buf, 0);
            // A timeout, a closed connection and an error all end here, and callers see each of
            // them as no message.
            if (k <= 0) return std::nullopt;
            // Stamped before parsing, so the latencies do not include the work on the JSON.
            read_at_ = clock::now();
            pending_.append(buf, static_cast<size_t>(k));
        }
    }

    int fd_ = -1;
    int next_id_ = 0;
    std::string pending_;
    std::vector<json> events_;
    clock::time_point read_at_;
};

client g_client;

// A missing reply counts as not ok, so the result of call() can be passed in directly.
bool ok(const std::optional<json>& reply) {
    return reply && (*reply)["ok"] == true;
}

std::string text(const std::optional<json>& reply) {
    return reply ? reply->dump() : std::string("no reply");
}

// ---- the cases -------------------------------------------------------------------------------

std::string case_daemon_takes_the_scanner() {
    // The number given to plug() is the trigger mode the scanner starts with; the next case
    // expects to read this 2 through the daemon.
    if (auto reason = g_scanner.plug(2); !reason.empty()) return reason;
    if (!g_scanner.wait_node()) return "no hidraw node after the plug";
    // The temporary stream is closed at the end of this statement, so the configuration is on file
    // before the daemon starts and reads it.
    std::ofstream(k_config) << "[hidpos " << k_name << "]\nserial_number = ZQVM0001\n";
    const char* argv[] = {"/test/bin/zqscand", "--config", k_config, "--socket", k_socket, nullptr};
    // posix_spawn() returns an error number, not -1. A daemon that starts but dies early shows up
    // below, when its socket does not come within 10 seconds.
    if (::posix_spawn(&g_daemon, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
        return "cannot start /test/bin/zqscand";
    const auto deadline = clock::now() + 10s;
    while (!g_client.connect()) {
        if (clock::now() > deadline) return "the daemon's socket did not come";
        std::this_thread::sleep_for(20ms);
    }
    const auto list = g_client.call({{"cmd", "list"}});
    if (!ok(list)) return "list: " + text(list);
    for (const json& s : (*list)["result"]) {
        info("listed %s", s.dump().c_str());
        if (s["name"] == k_name && s["connected"] == true && s["kind"] == "hidpos") return {};
    }
    return "the scanner is not listed connected: " + text(list);
}

std::string case_barcodes_and_a_setting_through_the_daemon() {
    // Must come before the first barcode is sent. The next case relies on this subscription too
    // and makes none of its own.
    if (!ok(g_client.call({{"cmd", "subscribe"}}))) return "subscribe failed";
    const auto got =
        g_client.call({{"cmd", "get"}, {"scanner", k_name}, {"setting", "trigger-mode"}});
    if (!ok(got) || (*got)["result"] != 2) return "trigger-mode: " + text(got);
    const auto set = g_client.call(
        {{"cmd", "set"}, {"scanner", k_name}, {"setting", "trigger-mode"}, {"value", 5}});
    if (!ok(set)) return "set trigger-mode: " + text(set);
    // Asks the virtual scanner directly, so a value that the daemon had merely remembered would
    // not pass.
    if (g_scanner.scanner().numeric(zq::vm::k_trigger_mode_id) != 5)
        return "the scanner does not hold the trigger mode set";
    for (int i = 0; i < 5; ++i) {
        // Each barcode has its own text, from vm-0 to vm-4, and is awaited before the next is
        // sent, so a repeated or lost one is noticed.
        const std::string data = "vm-" + std::to_string(i);
        const auto sent = clock::now();
        g_scanner.scanner().send_decode(3, data);
        auto e = g_client.event("barcode", 5s);
        if (!e) return "no barcode event for " + data;
        if (e->first["data"] != data || e->first["scanner"] != k_name)
            return "barcode event " + e->first.dump() + " for " + data;
        g_barcode_latency.add(ms_between(sent, e->second));
    }
    return {};
}

std::string case_unplug_and_plug_while_the_client_watches() {
    // Taken before the unplug, so the measured time includes the unplug call itself.
    const auto unplugged = clock::now();
    if (auto reason = g_scanner.unplug(); !reason.empty()) return reason;
    auto gone = g_client.event("state", 10s);
    if (!gone || gone->first["connected"] != false) return "no state event for the unplug";
    g_unplug_to_told.add(ms_between(unplugged, gone->second));
    // While the scanner is away a command must be answered with an error; no reply at all fails
    // the case too.
    const auto away = g_client.call({{"cmd", "beep"}, {"scanner", k_name}});
    if (!away || (*away)["error"] != "ENODEV") return "a command while away: " + text(away);
    const auto plugged = clock::now();
    // 7 differs from both the first 2 and the 5 set later, so reading 7 below shows that the value
    // comes from the scanner as it is now.
    if (auto reason = g_scanner.plug(7); !reason.empty()) return reason;
    auto back = g_client.event("state", 10s);
    if (!back || back->first["connected"] != true || back->first["scanner"] != k_name)
        return "no state event for the plug";
    g_plug_to_told.add(ms_between(plugged, back->second));
    const auto got =
        g_client.call({{"cmd", "get"}, {"scanner", k_name}, {"setting", "trigger-mode"}});
    if (!ok(got) || (*got)["result"] != 7) return "trigger-mode after the plug: " + text(got);
    g_scanner.scanner().send_decode(3, "vm-back");
    auto e = g_client.event("barcode", 5s);
    if (!e || e->first["data"] != "vm-back") return "no barcode after the plug";
    return {};
}

std::string case_daemon_stops_on_sigterm() {
    if (g_daemon < 0) return "no daemon";
    ::kill(g_daemon, SIGTERM);
    // The wait has no time limit of its own. The status is the raw one from waitpid(): an exit
    // code of 1 is printed as 256, and death by an unhandled SIGTERM fails the WIFEXITED test.
    int status = 0;
    ::waitpid(g_daemon, &status, 0);
    // The process has been reaped and its number may be reused, so main() must not send it a
    // SIGKILL.
    g_daemon = -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "the daemon ended with status " + std::to_string(status);
    return ::access(k_socket, F_OK) == 0 ? "the socket file was left" : "";
}

// The cases share one daemon, one scanner and one client connection, and nothing is rebuilt here
// between them.
void recover() {
    info("no recovery: the cases after a failed one may fail with it");
}

}  // namespace

int main() {
    // Output to a pipe or file would be buffered in large blocks; line buffering gets each result
    // out even if the program is killed later.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    zq::vm::results results("daemon_guest");
    if (!g_scanner.configured()) {
        results.fail("gadget", "ZQ_GADGET / ZQ_UDC not set (not inside the test VM?)");
        return results.finish();
    }
    zq::vm::begin("start");
    zq::vm::start_watchdog(60s);
    // The order matters: the first case starts the daemon and connects, the second subscribes, the
    // third needs both, and the last ends the daemon.
    const zq::vm::guest_case cases[] = {
        {"daemon_takes_the_scanner", case_daemon_takes_the_scanner},
        {"barcodes_and_a_setting_through_the_daemon",
         case_barcodes_and_a_setting_through_the_daemon},
        {"unplug_and_plug_while_the_client_watches", case_unplug_and_plug_while_the_client_watches},
        {"daemon_stops_on_sigterm", case_daemon_stops_on_sigterm},
    };
    zq::vm::run_cases(results, cases, recover);
    // Reached with a daemon still running only if the stop case did not get as far as reaping it.
    if (g_daemon > 0) ::kill(g_daemon, SIGKILL);
    if (g_scanner.plugged()) g_scanner.unplug();
    g_barcode_latency.print("barcode on hidg0 -> the daemon's client");
    g_unplug_to_told.print("unplug (UDC unbind) -> the client told");
    g_plug_to_told.print("plug (UDC bind) -> the client told");
    return results.finish();
}
