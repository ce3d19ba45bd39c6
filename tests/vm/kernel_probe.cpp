// SPDX-License-Identifier: MIT
// Runs inside the test VM before the library's cases and checks, against the real kernel,
// what the HID-POS transport and its virtual hidraw test double assume about hidraw nodes
// and uevents: the node appears on plug and goes away on unplug, reports are 64 bytes with
// report ID 9 both ways, the kernel's add and remove messages name the node, and an open
// node's descriptor fails in a known way after an unplug. Also prints the uevents of one
// plug and one unplug, in the order the kernel sent them.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "guest_util.h"

namespace {

using namespace std::chrono_literals;
using zq::vm::clock;
using zq::vm::errno_text;
using zq::vm::info;
using zq::vm::unique_fd;

constexpr uint16_t k_vid = 0x9901;
constexpr uint16_t k_pid = 0x0305;
constexpr size_t k_report = 64;

void print_events(const char* what, const std::vector<zq::vm::uevent>& events) {
    info("%s: %zu uevents", what, events.size());
    for (const auto& event : events)
        info("  +%7.1f ms sender %u %-8s %s", event.at_ms, event.sender, event.subsystem.c_str(),
             event.header.c_str());
}

// The kernel's add / remove message for our hidraw node: sender 0, "usb" and the HID
// device's IDs in the path, the node's name as last component.
const zq::vm::uevent* hidraw_event(const std::vector<zq::vm::uevent>& events,
                                   std::string_view action, const std::string& node_name) {
    for (const auto& event : events) {
        std::string_view header = event.header;
        if (header.substr(0, action.size() + 1) != std::string(action) + "@") continue;
        if (header.find("usb") == std::string_view::npos) continue;
        size_t ids = header.find("0003:9901:0305.");
        if (ids == std::string_view::npos) continue;
        if (header.find("/hidraw/" + node_name, ids) == std::string_view::npos) continue;
        if (header.substr(header.size() - node_name.size()) != node_name) continue;
        if (event.sender != 0) continue;
        return &event;
    }
    return nullptr;
}

// Number after "0003:9901:0305." in the hidraw event's path: the HID instance.
long hid_instance(const zq::vm::uevent* event) {
    if (event == nullptr) return -1;
    size_t at = event->header.find("0003:9901:0305.");
    return std::strtol(event->header.c_str() + at + 15, nullptr, 16);
}

std::string wait_readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, timeout_ms);
    if (ready < 0) return "poll: " + errno_text(errno);
    if (ready == 0) return "nothing to read within " + std::to_string(timeout_ms) + " ms";
    if ((p.revents & POLLIN) == 0) return "revents " + std::to_string(p.revents);
    return {};
}

// Writes a 64-byte report with report ID 9 on `from` and reads it on `to`.
std::string carry_report(int from, int to, uint8_t tag) {
    uint8_t out[k_report] = {0x09, 5, tag, 0x11, 0x22, 0x33, 0x44};
    out[63] = 0xA5;
    ssize_t n = ::write(from, out, sizeof out);
    if (n != static_cast<ssize_t>(sizeof out))
        return "write: " + (n < 0 ? errno_text(errno) : std::to_string(n) + " bytes");
    if (auto reason = wait_readable(to, 3000); !reason.empty()) return reason;
    uint8_t in[2 * k_report] = {};
    n = ::read(to, in, sizeof in);
    if (n < 0) return "read: " + errno_text(errno);
    if (n != static_cast<ssize_t>(k_report))
        return "read " + std::to_string(n) + " bytes: " + zq::vm::hex(in, n);
    if (std::memcmp(in, out, k_report) != 0) return "read other bytes: " + zq::vm::hex(in, n);
    return {};
}

}  // namespace

int main() {
    zq::vm::results results("kernel_probe");
    zq::vm::gadget gadget;
    if (!gadget.configured()) {
        results.fail("gadget", "ZQ_GADGET / ZQ_UDC not set (not inside the test VM?)");
        return results.finish();
    }
    zq::vm::uevent_listener uevents;
    results.check("uevent_socket", uevents.valid() ? "" : "cannot bind a uevent socket");

    // ---- plug ----
    auto t0 = clock::now();
    uevents.set_reference(t0);
    if (auto reason = gadget.bind(); !reason.empty()) {
        results.fail("plug", reason);
        return results.finish();
    }
    std::string node;
    bool appeared = zq::vm::wait_until(
        [&] {
            node = zq::vm::find_hidraw(k_vid, k_pid);
            return !node.empty();
        },
        10s);
    const double plug_ms = zq::vm::ms_since(t0);
    results.check("plug_creates_hidraw", appeared ? "" : "no hidraw node with 9901:0305");
    if (!appeared) return results.finish();
    info("plug -> %s usable after %.1f ms", node.c_str(), plug_ms);
    const std::string node_name = node.substr(node.rfind('/') + 1);

    bool hidg = zq::vm::wait_until([] { return !zq::vm::find_hidg().empty(); }, 5s);
    results.check("plug_creates_hidg0", hidg ? "" : "/dev/hidg0 missing while bound");

    auto plug_events = uevents.collect(400ms, 5s);
    print_events("plug", plug_events);
    const auto* added = hidraw_event(plug_events, "add", node_name);
    results.check("uevent_add_hidraw",
                  added ? "" : "no add@ message from the kernel naming " + node_name);
    const long first_instance = hid_instance(added);

    // ---- reports both ways ----
    unique_fd hidg_fd(::open("/dev/hidg0", O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!hidg_fd.valid()) {
        results.fail("open_nodes", "open /dev/hidg0: " + errno_text(errno));
        return results.finish();
    }
    // A report the scanner sends while no one has the node open: is it there on open?
    {
        uint8_t early[k_report] = {0x09, 1, 0x77};
        ssize_t w = ::write(hidg_fd.get(), early, sizeof early);
        int write_errno = errno;
        ::usleep(200 * 1000);
        info("report written on hidg0 while the node is closed: write -> %zd %s", w,
             w < 0 ? errno_text(write_errno).c_str() : "");
    }
    const auto open_start = clock::now();
    unique_fd hidraw(::open(node.c_str(), O_RDWR | O_CLOEXEC));
    info("open of %s took %.1f ms", node.c_str(), zq::vm::ms_since(open_start));
    if (!hidraw.valid()) {
        results.fail("open_nodes", "open " + node + ": " + errno_text(errno));
        return results.finish();
    }
    if (wait_readable(hidraw.get(), 500).empty()) {
        uint8_t buffer[k_report] = {};
        ssize_t r = ::read(hidraw.get(), buffer, sizeof buffer);
        info("... read on the node after open: %zd bytes %s", r,
             r > 0 ? zq::vm::hex(buffer, 4).c_str() : "");
    } else {
        // usbhid drops what arrives in the first 50 ms after the first open (inside
        // open()), which is when a report the device held back comes in.
        info("... not delivered after open");
    }
    results.check("report_host_to_scanner", carry_report(hidraw.get(), hidg_fd.get(), 1));
    results.check("report_scanner_to_host", carry_report(hidg_fd.get(), hidraw.get(), 2));

    // A scanner writes a report while nobody reads the node: it waits in the kernel.
    {
        uint8_t report[k_report] = {0x09, 1, 0x42};
        ssize_t n = ::write(hidg_fd.get(), report, sizeof report);
        results.check("report_queued_for_host",
                      n == static_cast<ssize_t>(k_report) ? "" : "write on hidg0 failed");
        ::usleep(100 * 1000);
    }

    // ---- unplug with both descriptors open ----
    t0 = clock::now();
    uevents.set_reference(t0);
    if (auto reason = gadget.unbind(); !reason.empty()) {
        results.fail("unplug", reason);
        return results.finish();
    }
    bool gone = zq::vm::wait_until([&] { return ::access(node.c_str(), F_OK) != 0; }, 10s);
    results.check("unplug_removes_hidraw", gone ? "" : node + " still there");
    info("unplug -> %s gone after %.1f ms", node.c_str(), zq::vm::ms_since(t0));
    results.check("unplug_removes_hidg0",
                  zq::vm::find_hidg().empty() ? "" : "/dev/hidg0 still there");

    auto unplug_events = uevents.collect(400ms, 5s);
    print_events("unplug", unplug_events);
    results.check("uevent_remove_hidraw", hidraw_event(unplug_events, "remove", node_name)
                                              ? ""
                                              : "no remove@ message naming " + node_name);

    {
        pollfd p{hidraw.get(), POLLIN | POLLOUT, 0};
        int ready = ::poll(&p, 1, 1000);
        info(
            "hidraw after unplug: poll -> %d, revents 0x%x (POLLIN 0x1 POLLOUT 0x4 POLLERR 0x8 "
            "POLLHUP 0x10)",
            ready, ready > 0 ? p.revents : 0);
        results.check("unplug_poll_err_hup",
                      ready == 1 && (p.revents & (POLLERR | POLLHUP)) == (POLLERR | POLLHUP)
                          ? ""
                          : "revents " + std::to_string(p.revents));
        // Reports that arrived before the unplug are still handed out; then reads fail.
        uint8_t buffer[k_report] = {};
        ssize_t r = 0;
        int read_errno = 0;
        int pending = 0;
        for (int i = 0; i < 16; ++i) {
            r = ::read(hidraw.get(), buffer, sizeof buffer);
            read_errno = errno;
            if (r <= 0) break;
            ++pending;
            info("hidraw after unplug: read -> %zd bytes queued before the unplug: %s", r,
                 zq::vm::hex(buffer, 8).c_str());
        }
        info("hidraw after unplug: then read -> %zd %s", r,
             r < 0 ? errno_text(read_errno).c_str() : "");
        results.check("unplug_pending_report_delivered",
                      pending == 1 ? "" : std::to_string(pending) + " reports read");
        results.check("unplug_read_eio",
                      r < 0 && read_errno == EIO ? "" : "read -> " + std::to_string(r));
        ready = ::poll(&p, 1, 1000);
        info("hidraw after unplug, drained: poll -> %d, revents 0x%x", ready,
             ready > 0 ? p.revents : 0);
        results.check("unplug_drained_poll_err_hup",
                      ready == 1 && (p.revents & (POLLERR | POLLHUP)) == (POLLERR | POLLHUP) &&
                              (p.revents & POLLIN) == 0
                          ? ""
                          : "revents " + std::to_string(p.revents));
        uint8_t report[k_report] = {0x09, 1, 0x42};
        ssize_t w = ::write(hidraw.get(), report, sizeof report);
        int write_errno = errno;
        info("hidraw after unplug: write -> %zd %s", w,
             w < 0 ? errno_text(write_errno).c_str() : "");
        results.check("unplug_write_enodev",
                      w < 0 && write_errno == ENODEV ? "" : "write -> " + std::to_string(w));
    }
    {
        pollfd p{hidg_fd.get(), POLLIN | POLLOUT, 0};
        int ready = ::poll(&p, 1, 200);
        uint8_t report[k_report] = {0x09, 1, 0x42};
        ssize_t w = ::write(hidg_fd.get(), report, sizeof report);
        int write_errno = errno;
        uint8_t buffer[k_report];
        ssize_t r = ::read(hidg_fd.get(), buffer, sizeof buffer);
        int read_errno = errno;
        info("hidg0 after unplug: poll -> %d revents 0x%x; write -> %zd %s; read -> %zd %s", ready,
             ready > 0 ? p.revents : 0, w, w < 0 ? errno_text(write_errno).c_str() : "", r,
             r < 0 ? errno_text(read_errno).c_str() : "");
    }
    hidraw.reset();
    hidg_fd.reset();

    // ---- replug: same node name, next HID instance ----
    t0 = clock::now();
    uevents.set_reference(t0);
    if (auto reason = gadget.bind(); !reason.empty()) {
        results.fail("replug", reason);
        return results.finish();
    }
    std::string again;
    appeared = zq::vm::wait_until(
        [&] {
            again = zq::vm::find_hidraw(k_vid, k_pid);
            return !again.empty();
        },
        10s);
    results.check("replug_creates_hidraw", appeared ? "" : "no hidraw node after replug");
    info("replug -> %s usable after %.1f ms", again.c_str(), zq::vm::ms_since(t0));
    auto replug_events = uevents.collect(400ms, 5s);
    const auto* readded = hidraw_event(replug_events, "add", again.substr(again.rfind('/') + 1));
    const long second_instance = hid_instance(readded);
    info("replug: node %s (was %s), HID instance %04lX (was %04lX)", again.c_str(), node.c_str(),
         second_instance, first_instance);
    results.check("replug_next_hid_instance",
                  second_instance > first_instance ? "" : "HID instance did not grow");

    gadget.unbind();
    zq::vm::wait_until([] { return zq::vm::find_hidraw(k_vid, k_pid).empty(); }, 5s);
    return results.finish();
}
