// SPDX-License-Identifier: MIT
// The scanners attached over hidraw, as hid_scanner_info records read through the
// ioctls of each node (HIDIOCGRAWINFO, HIDIOCGRAWNAME, HIDIOCGRAWPHYS, HIDIOCGRAWUNIQ) and
// the USB device's strings in sysfs.
#include "hal/hid/hal_hid_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include "base/unique_fd.h"
#include "hal/hal_sysfs.h"
#include "hal/hid/hal_uevent_rules.h"

namespace zq::hid {
namespace {

constexpr std::string_view k_class_dir = "/sys/class/hidraw";
// From the node's HID device: its interface, then the USB device (and a little further for
// a device that nests deeper).
constexpr int k_usb_device_levels = 4;

enum class node_string { name, phys, uniq };

// One of the node's strings into `out`; left empty when the ioctl fails. The kernel copies
// the string with its 0, cut to the size asked (then without its 0), and returns the
// bytes copied.
void read_node_string(int fd, node_string which, std::string& out) noexcept {
    out.clear();
    char buf[k_node_string_size] = {};
    unsigned long request = 0;
    switch (which) {
        case node_string::name:
            request = HIDIOCGRAWNAME(k_node_string_size);
            break;
        case node_string::phys:
            request = HIDIOCGRAWPHYS(k_node_string_size);
            break;
        case node_string::uniq:
            request = HIDIOCGRAWUNIQ(k_node_string_size);
            break;
    }
    const int copied = ioctl(fd, request, buf);
    if (copied <= 0) return;
    const size_t limit = std::min(static_cast<size_t>(copied), sizeof buf);
    try {
        out.assign(buf, strnlen(buf, limit));
    } catch (const std::bad_alloc&) {
        out.clear();
    }
}

}  // namespace

bool read_scanner_info(int fd, const char* path, hid_scanner_info& out) noexcept {
    hidraw_devinfo info{};
    if (ioctl(fd, HIDIOCGRAWINFO, &info) != 0) return false;
    try {
        out.path = path;
    } catch (const std::bad_alloc&) {
        out.path.clear();
    }
    out.vid = static_cast<uint16_t>(info.vendor);
    out.pid = static_cast<uint16_t>(info.product);
    read_node_string(fd, node_string::name, out.product);
    read_node_string(fd, node_string::phys, out.phys);
    read_node_string(fd, node_string::uniq, out.serial);
    return true;
}

std::vector<std::string> hidraw_nodes() {
    std::vector<std::string> names;
    DIR* dir = ::opendir(k_class_dir.data());
    if (dir == nullptr) return names;
    try {
        while (const dirent* e = ::readdir(dir)) {
            if (is_node_name(e->d_name, std::strlen(e->d_name))) names.emplace_back(e->d_name);
        }
    } catch (...) {
        ::closedir(dir);
        throw;
    }
    ::closedir(dir);
    // Node order: a shorter number is a smaller one (the kernel writes no leading zeros).
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    for (std::string& name : names) name.insert(0, "/dev/");
    return names;
}

std::vector<hid_scanner_info> list_scanners(uint16_t vid, uint16_t pid) {
    std::vector<hid_scanner_info> found;
    for (const std::string& path : hidraw_nodes()) {
        unique_fd node(open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK));
        if (!node.valid()) continue;
        hid_scanner_info info;
        if (!read_scanner_info(node.get(), path.c_str(), info)) continue;
        if (info.vid != vid || info.pid != pid) continue;
        // The USB device: the nearest device above the HID device with a USB ID of its own.
        std::string up = std::string(k_class_dir) + path.substr(4) + "/device";  // less "/dev"
        for (int level = 0; level < k_usb_device_levels; ++level) {
            up += "/..";
            if (!sysfs::hex_id(sysfs::read_attribute(up + "/idVendor")) ||
                !sysfs::hex_id(sysfs::read_attribute(up + "/idProduct"))) {
                continue;
            }
            info.product = sysfs::read_attribute(up + "/product").value_or(std::string());
            info.manufacturer = sysfs::read_attribute(up + "/manufacturer").value_or(std::string());
            break;
        }
        found.push_back(std::move(info));
    }
    return found;
}

}  // namespace zq::hid
