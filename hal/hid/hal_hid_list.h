// SPDX-License-Identifier: MIT
// The scanners attached over hidraw: what each node of a scanner's USB IDs tells of its
// device (path, physical path, serial number) and what sysfs tells of the USB device above
// it (manufacturer and product strings), read without disturbing a node that a hid_device
// (hal/hid/hal_hid_device.h) has adopted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zq::hid {

// The longest string read_scanner_info() gives.
inline constexpr size_t k_node_string_size = 256;

struct hid_scanner_info {
    std::string path;          // "/dev/hidrawN"
    std::string phys;          // HIDIOCGRAWPHYS, e.g. "usb-0000:00:14.0-2/input0"; "" when unknown
    std::string serial;        // HIDIOCGRAWUNIQ, the USB serial number; "" when none
    std::string product;       // HIDIOCGRAWNAME, e.g. "ZQ HID-POS Scanner"; "" when unknown
                               // (list_scanners: the USB product string, see there)
    std::string manufacturer;  // list_scanners: the USB manufacturer string; "" when none
    uint16_t vid = 0;
    uint16_t pid = 0;
};

// Reads what the open node `fd` at `path` tells of its device into `out`. False when
// HIDIOCGRAWINFO fails (not a hidraw node, or its device is gone); a string whose ioctl
// fails (or that finds no memory) is left empty.
bool read_scanner_info(int fd, const char* path, hid_scanner_info& out) noexcept;

// Every hidraw node of the system, as "/dev/hidrawN" in node order: the names under
// /sys/class/hidraw that are "hidraw" and digits (see is_node_name). Empty when that
// directory cannot be read. Throws std::bad_alloc.
std::vector<std::string> hidraw_nodes();

// Every hidraw node (hidraw_nodes) that opens and whose HIDIOCGRAWINFO says vid:pid, in
// node order. Each node is opened (O_RDWR | O_CLOEXEC | O_NONBLOCK), asked and closed;
// nothing is read from it, so a node in use by a hid_device loses no report. The product
// and manufacturer are the strings of the USB device above the node's HID device in sysfs
// (/sys/class/hidraw/hidrawN/device/../..); a node that is not on USB has the kernel's
// name of its HID device as its product. Throws std::bad_alloc.
std::vector<hid_scanner_info> list_scanners(uint16_t vid, uint16_t pid);

}  // namespace zq::hid
