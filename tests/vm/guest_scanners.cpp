// SPDX-License-Identifier: MIT
// The scanner side of the library guest programs: plug and unplug of the HID-POS and the
// serial scanner gadget, with the virtual scanner answering behind each.
#include "guest_scanners.h"

#include <fcntl.h>
#include <unistd.h>

#include <exception>

#include "guest_cases.h"

namespace zq::vm {

using namespace std::chrono_literals;

namespace {

// The pair find_hidraw must read from a node's raw info before that node counts as this scanner's.
constexpr uint16_t k_vid = 0x9901;
constexpr uint16_t k_pid = 0x0305;
constexpr char k_gadget_tty[] = "/dev/ttyGS0";

bool node_exists(const char* path) {
    return ::access(path, F_OK) == 0;
}

}  // namespace

// ---- HID-POS -------------------------------------------------------------------------------

std::string hidpos_scanner::plug(uint32_t trigger_mode) {
    // A held link_ is what marks the scanner as plugged, so a second plug is refused before it can
    // change plugged_at_ or the gadget.
    if (link_) return "already plugged";
    // Taken before the bind, so that latencies measured from plugged_at() include the bind and the
    // enumeration that follows it.
    plugged_at_ = clock::now();
    if (auto reason = gadget_.bind(); !reason.empty()) return reason;
    int fd = -1;
    // The result of the wait can be ignored because fd keeps the outcome of the last open: still
    // negative after 5 s means the node never opened.
    wait_until(
        [&] {
            fd = ::open("/dev/hidg0", O_RDWR | O_CLOEXEC);
            return fd >= 0;
        },
        5s);
    if (fd < 0) return "/dev/hidg0 did not appear";
    link_ = std::make_unique<zq::vs::hid_report_link>(fd, true);
    link_->scanner().set_numeric(k_trigger_mode_id, trigger_mode);
    return {};
}

std::string hidpos_scanner::unplug() {
    std::string reason;
    // A plug that failed early may have left the gadget unbound; the unbind is then skipped, but
    // the link and the node are still dealt with.
    if (gadget_.bound()) reason = gadget_.unbind();
    // Dropped even when the unbind failed, so that plugged() turns false and a later plug is not
    // refused.
    link_.reset();
    if (!reason.empty()) return reason;
    // Without this wait a wait_node() after the next plug could find the old node and report
    // success too early.
    if (!wait_until([] { return find_hidraw(k_vid, k_pid).empty(); }, 5s))
        return "the hidraw node stayed after the unplug";
    return {};
}

bool hidpos_scanner::wait_node() const {
    return wait_until([] { return !find_hidraw(k_vid, k_pid).empty(); }, 10s);
}

// ---- serial --------------------------------------------------------------------------------

std::string serial_scanner::make_room() const {
    if (hid_gadget_.configured() && hid_gadget_.bound()) return hid_gadget_.unbind();
    return {};
}

std::string serial_scanner::plug(uint32_t trigger_mode) {
    if (link_) return "already plugged";
    plugged_at_ = clock::now();
    if (auto reason = gadget_.bind(); !reason.empty()) return reason;
    if (!wait_until([] { return node_exists(k_host_tty); }, 10s))
        return std::string(k_host_tty) + " did not appear";
    std::string error;
    wait_until(
        [&] {
            // The constructor throws when it fails, before link_ is assigned. Each attempt
            // therefore leaves link_ null and its message in error, and the next follows a
            // millisecond later.
            try {
                link_ = std::make_unique<zq::vs::tty_link>(k_gadget_tty);
                return true;
            } catch (const std::exception& e) {
                error = e.what();
                return false;
            }
        },
        5s);
    if (!link_) return std::string(k_gadget_tty) + ": " + error;
    link_->scanner().set_numeric(k_trigger_mode_id, trigger_mode);
    return {};
}

std::string serial_scanner::unplug() {
    std::string reason;
    unplugged_at_ = clock::now();
    if (gadget_.bound()) reason = gadget_.unbind();
    link_.reset();
    if (!reason.empty()) return reason;
    if (!wait_until([] { return !node_exists(k_host_tty); }, 5s))
        return std::string(k_host_tty) + " stayed after the unplug";
    return {};
}

}  // namespace zq::vm
