// SPDX-License-Identifier: MIT
// The serial ports of the system: every tty that is a real device, with the stable links
// udev makes to it and, for a USB one, the USB device's identity.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zq {

struct serial_port_info {
    std::string path;          // the device node, e.g. /dev/ttyUSB0
    std::string by_id;         // a link under dev/serial/by-id to the node; empty: none
    std::string by_path;       // a link under dev/serial/by-path to the node; empty: none
    uint16_t vid = 0;          // USB vendor and product of the device the tty belongs to;
    uint16_t pid = 0;          // 0 when it is not on USB
    std::string serial;        // the USB device's serial number, manufacturer and product strings,
    std::string manufacturer;  // when it has them
    std::string product;
};

// The ttys under <root>sys/class/tty that have a device (a `device` link), sorted by path.
// Every link is resolved as if `root` were "/", and none is followed out of it; the paths
// returned start with `root` (with "/", they are the system's own paths).
std::vector<serial_port_info> list_serial_ports(const std::string& root = "/");

}  // namespace zq
