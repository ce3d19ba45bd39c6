// SPDX-License-Identifier: MIT
// A libzq_hidpos session on virtual hidraw nodes: a clean node registry, callback_log's
// callbacks registered, virtual scanners plugged on request. The destructor shuts the
// library down, takes every scanner away and empties the registry, in that order.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "callback_log.h"
#include "hid_report_link.h"
#include "virtual_hidraw.h"
#include "zq_hidpos.h"

namespace zq::test {

inline constexpr auto k_deadline = std::chrono::seconds(10);
inline constexpr uint16_t k_vid = 0x9901;
inline constexpr uint16_t k_pid = 0x0305;

// Plugs a node and puts a virtual scanner on it; null when the node cannot be plugged.
inline std::unique_ptr<zq::vs::hid_report_link> plug_scanner(int node, bool emit_uevents = true,
                                                             uint16_t vid = k_vid,
                                                             uint16_t pid = k_pid,
                                                             uint32_t bus = zq::vh::bus_usb) {
    zq::vh::plug_options o;
    o.emit_uevents = emit_uevents;
    const int fd = zq::vh::plug(node, vid, pid, bus, o);
    if (fd < 0) return nullptr;
    return std::make_unique<zq::vs::hid_report_link>(fd);
}

class hid_session {
  public:
    hid_session() {
        zq::vh::reset();
        auto& log = callback_log::instance();
        log.clear();
        log.set_state_action(nullptr);
        ready_ = zq_scanner_decode_data_fun_register(callback_log::on_decode) == 0 &&
                 zq_scanner_comm_state_fun_register(callback_log::on_state) == 0;
    }
    ~hid_session() {
        callback_log::instance().set_state_action(nullptr);
        zq_scanner_deinit();
        links_.clear();
        zq::vh::reset();
    }
    hid_session(const hid_session&) = delete;
    hid_session& operator=(const hid_session&) = delete;

    // Whether the callbacks were taken.
    bool ready() const { return ready_; }
    // A virtual scanner plugged on /dev/hidraw<node>, kept until the session ends; null
    // when the node cannot be plugged.
    zq::vs::hid_report_link* plug(int node, bool emit_uevents = true, uint16_t vid = k_vid,
                                  uint16_t pid = k_pid) {
        auto link = plug_scanner(node, emit_uevents, vid, pid);
        if (link == nullptr) return nullptr;
        links_.push_back(std::move(link));
        return links_.back().get();
    }
    // Takes the virtual scanners plugged so far off their descriptors (their nodes stay
    // as they are).
    void release_links() { links_.clear(); }
    // zq_scanner_init with a scanner attached: whether init returned 0 and reported the
    // connection after the scanner had answered the set-up.
    bool init_connected(zq::vs::hid_report_link& link) {
        auto& log = callback_log::instance();
        const size_t states = log.states().size();
        return zq_scanner_init() == 0 && log.wait_states(states + 1) && log.states().back() == 1 &&
               link.scanner().wait_frames(1, k_deadline);
    }

  private:
    bool ready_ = false;
    std::vector<std::unique_ptr<zq::vs::hid_report_link>> links_;
};

}  // namespace zq::test
