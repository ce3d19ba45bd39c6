// The scanners attached over hidraw: what each node of a scanner's USB IDs tells of its
// device (path, physical path, serial number, product name), read without disturbing a
// node that a hid_device (hal/hal_hid_device.h) has adopted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zq::hid {

// The longest string read_scanner_info() gives.
inline constexpr size_t k_node_string_size = 256;

struct hid_scanner_info {
    std::string path;     // "/dev/hidrawN"
    std::string phys;     // HIDIOCGRAWPHYS, e.g. "usb-0000:00:14.0-2/input0"; "" when unknown
    std::string serial;   // HIDIOCGRAWUNIQ, the USB serial number; "" when none
    std::string product;  // HIDIOCGRAWNAME, e.g. "ZQ HID-POS Scanner"; "" when unknown
    uint16_t vid = 0;
    uint16_t pid = 0;
};

// Reads what the open node `fd` at `path` tells of its device into `out`. False when
// HIDIOCGRAWINFO fails (not a hidraw node, or its device is gone); a string whose ioctl
// fails (or that finds no memory) is left empty.
bool read_scanner_info(int fd, const char* path, hid_scanner_info& out) noexcept;

// Every node of /dev/hidraw0 .. /dev/hidraw19 that opens and whose HIDIOCGRAWINFO says
// vid:pid, in node order. Each node is opened (O_RDWR | O_CLOEXEC | O_NONBLOCK), asked and
// closed; nothing is read from it, so a node in use by a hid_device loses no report.
// Throws std::bad_alloc.
std::vector<hid_scanner_info> list_scanners(uint16_t vid, uint16_t pid);

}  // namespace zq::hid
