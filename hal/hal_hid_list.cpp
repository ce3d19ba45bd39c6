// The scanners attached over hidraw, as hid_scanner_info records read through the
// ioctls of each node (HIDIOCGRAWINFO, HIDIOCGRAWNAME, HIDIOCGRAWPHYS, HIDIOCGRAWUNIQ).
#include "hal/hal_hid_list.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "base/unique_fd.h"

namespace zq::hid {
namespace {

constexpr int k_list_nodes = 20;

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

std::vector<hid_scanner_info> list_scanners(uint16_t vid, uint16_t pid) {
    std::vector<hid_scanner_info> found;
    for (int n = 0; n < k_list_nodes; ++n) {
        char path[32] = {};
        std::snprintf(path, sizeof path, "/dev/hidraw%d", n);
        unique_fd node(open(path, O_RDWR | O_CLOEXEC | O_NONBLOCK));
        if (!node.valid()) continue;
        hid_scanner_info info;
        if (!read_scanner_info(node.get(), path, info)) continue;
        if (info.vid == vid && info.pid == pid) found.push_back(std::move(info));
    }
    return found;
}

}  // namespace zq::hid
