// SPDX-License-Identifier: MIT
// The scanner side of the library guest programs: the virtual scanner behind the HID-POS
// gadget (/dev/hidg0) or the CDC-ACM gadget (/dev/ttyGS0) that the VM's /init created,
// plugged and unplugged by writing the gadget's UDC file, so that the library meets real
// nodes, real hang-ups and real uevents.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "guest_util.h"
#include "hid_report_link.h"
#include "tty_link.h"
#include "virtual_scanner.h"

namespace zq::vm {

// The host's node of the serial scanner (the kernel's cdc-acm driver).
constexpr char k_host_tty[] = "/dev/ttyACM0";

// The HID-POS scanner; the host sees it as a hidraw node.
class hidpos_scanner {
  public:
    // Plug: binds the gadget and starts the virtual scanner on /dev/hidg0, which exists
    // only while the gadget is bound. Empty string on success.
    std::string plug(uint32_t trigger_mode);
    // Unplug: unbinds the gadget, waits for the hidraw node to go, stops the scanner.
    std::string unplug();
    // Whether the hidraw node appears within 10 s.
    bool wait_node() const;

    bool plugged() const { return link_ != nullptr; }
    zq::vs::hid_report_link& link() { return *link_; }
    zq::vs::virtual_scanner& scanner() { return link_->scanner(); }
    clock::time_point plugged_at() const { return plugged_at_; }
    bool configured() const { return gadget_.configured(); }

  private:
    gadget gadget_;
    std::unique_ptr<zq::vs::hid_report_link> link_;
    clock::time_point plugged_at_;
};

// The serial scanner; the host sees it as k_host_tty.
class serial_scanner {
  public:
    // On the UDC that the environment variable `udc_env` names: ZQ_UDC, shared with the
    // HID-POS scanner, or ZQ_UDC2, beside it.
    explicit serial_scanner(const char* udc_env = "ZQ_UDC")
        : gadget_("ZQ_ACM_GADGET", udc_env), hid_gadget_("ZQ_GADGET") {}

    bool configured() const { return gadget_.configured(); }

    // The HID-POS scanner shares the UDC: it must be unplugged first.
    std::string make_room() const;
    // Plug: binds the gadget, waits for the host's node, starts the virtual scanner on the
    // gadget's terminal. Empty string on success.
    std::string plug(uint32_t trigger_mode);
    // Unplug: unbinds the gadget, stops the scanner, waits for the host's node to go.
    std::string unplug();

    bool plugged() const { return link_ != nullptr; }
    zq::vs::tty_link& link() { return *link_; }
    zq::vs::virtual_scanner& scanner() { return link_->scanner(); }
    clock::time_point plugged_at() const { return plugged_at_; }
    clock::time_point unplugged_at() const { return unplugged_at_; }

  private:
    gadget gadget_;
    gadget hid_gadget_;
    std::unique_ptr<zq::vs::tty_link> link_;
    clock::time_point plugged_at_;
    clock::time_point unplugged_at_;
};

}  // namespace zq::vm
