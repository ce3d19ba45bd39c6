// SPDX-License-Identifier: MIT
// The sysfs side of the virtual hidraw layer: /sys/class/hidraw and the devices above each
// plugged node, as the kernel lays them out for a USB HID device, in a real directory tree
// of the process's own (under $TMPDIR, removed when the process exits, or by the next
// process that makes one once the process is gone). An interposed call
// on a path under /sys/class/hidraw is made on the same path inside that tree, so the
// links from the class directory to the devices, and every ".." after them, resolve as on
// a real system.
//
// For node N of a USB scanner on port P (HID sequence number S):
//   sys/class/hidraw/hidrawN -> ../../devices/pci0000:00/0000:00:14.0/usb1/1-P/1-P:1.0/
//                               0003:VVVV:PPPP.SSSS/hidraw/hidrawN
//   .../1-P/idVendor, idProduct, manufacturer, product, serial (the USB device's strings)
//   .../0003:VVVV:PPPP.SSSS/uevent (HID_NAME, HID_PHYS, HID_UNIQ)
//   .../hidraw/hidrawN/device -> ../../../0003:VVVV:PPPP.SSSS, and its dev and uevent
// On another bus the HID device sits under devices/virtual/misc/uhid, with no USB device.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "virtual_hidraw_internal.h"

namespace zq::vh {
namespace {

constexpr std::string_view k_class_dir = "/sys/class/hidraw";

using open_fn = int (*)(const char*, int, ...);

// The tree of this process, made on first use; never destroyed.
struct sysfs_tree {
    std::mutex mu;     // the tree's contents
    std::string root;  // ".../zq_vh_sysfs.XXXXXX"; empty when it could not be made
    pid_t owner = -1;  // the process that made it (and removes it)
};

sysfs_tree& tree() {
    static sysfs_tree* const t = new sysfs_tree;
    return *t;
}

int remove_entry(const char* path, const struct stat*, int, FTW*) {
    return ::remove(path);
}

void remove_tree(const std::string& dir) {
    if (!dir.empty()) nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

void remove_at_exit() {
    sysfs_tree& t = tree();
    std::lock_guard lock(t.mu);
    if (t.owner == getpid()) remove_tree(t.root);
}

constexpr std::string_view k_tree_prefix = "zq_vh_sysfs.";

// Trees left by processes that ended without exit handlers (a signal, _exit): their names
// carry the pid, and a pid that is gone owns nothing any more.
void remove_stale_trees(const std::string& tmp) {
    using opendir_fn = DIR* (*)(const char*);
    static std::atomic<void*> next{nullptr};
    const auto opendir_next = next_symbol<opendir_fn>(next, "opendir");
    DIR* dir = opendir_next != nullptr ? opendir_next(tmp.c_str()) : nullptr;
    if (dir == nullptr) return;
    std::vector<std::string> stale;
    while (const dirent* e = readdir(dir)) {
        const std::string_view name(e->d_name);
        if (!name.starts_with(k_tree_prefix)) continue;
        const pid_t pid = static_cast<pid_t>(std::atol(e->d_name + k_tree_prefix.size()));
        if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH) stale.emplace_back(name);
    }
    closedir(dir);
    for (const std::string& name : stale) remove_tree(tmp + "/" + name);
}

// The tree's root, made with an empty class directory on first use.
const std::string& root_dir() {
    static std::once_flag once;
    std::call_once(once, [] {
        sysfs_tree& t = tree();
        std::lock_guard lock(t.mu);
        const char* env = std::getenv("TMPDIR");
        const std::string tmp = env != nullptr && env[0] == '/' ? env : "/tmp";
        remove_stale_trees(tmp);
        std::string dir =
            tmp + "/" + std::string(k_tree_prefix) + std::to_string(getpid()) + ".XXXXXX";
        if (mkdtemp(dir.data()) == nullptr) return;
        t.root = dir;
        t.owner = getpid();
        std::atexit(remove_at_exit);
        mkdir((dir + "/sys").c_str(), 0755);
        mkdir((dir + "/sys/class").c_str(), 0755);
        mkdir((dir + k_class_dir.data()).c_str(), 0755);
    });
    return tree().root;
}

void make_dirs(const std::string& path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        mkdir(path.substr(0, slash).c_str(), 0755);
    }
    mkdir(path.c_str(), 0755);
}

// Writes a sysfs attribute as the kernel shows it: the text and a newline.
void write_attribute(const std::string& path, const std::string& text) {
    static std::atomic<void*> next{nullptr};
    const auto open_next = next_symbol<open_fn>(next, "open");
    if (open_next == nullptr) return;
    const int fd = open_next(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const std::string line = text + "\n";
    [[maybe_unused]] const ssize_t n = ::write(fd, line.data(), line.size());
    ::close(fd);
}

std::string hex4(unsigned value) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04x", value & 0xFFFFu);
    return buf;
}

std::string usb_device_dir(unsigned port) {
    return "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(port);
}

std::string hid_name(const node_state& n) {
    char hid[32];
    std::snprintf(hid, sizeof hid, "%04X:%04X:%04X.%04X", n.bus & 0xFFFFu, n.vid, n.pid,
                  n.hid_seq & 0xFFFFu);
    return hid;
}

// The HID device's directory (as the system sees it, from "/sys").
std::string hid_device_dir(const node_state& n) {
    if (n.bus != bus_usb) return "/sys/devices/virtual/misc/uhid/" + hid_name(n);
    return usb_device_dir(n.usb_port) + "/1-" + std::to_string(n.usb_port) + ":1.0/" + hid_name(n);
}

}  // namespace

std::optional<std::string> sysfs_redirect(const char* path) {
    if (path == nullptr) return std::nullopt;
    const std::string_view p(path);
    if (!p.starts_with(k_class_dir) ||
        (p.size() > k_class_dir.size() && p[k_class_dir.size()] != '/'))
        return std::nullopt;
    first_use();
    const std::string& root = root_dir();
    if (root.empty()) return std::nullopt;
    return root + std::string(p);
}

void sysfs_add_node(int node, const node_state& n) {
    const std::string& root = root_dir();
    if (root.empty()) return;
    const std::string name = "hidraw" + std::to_string(node);
    const bool usb = n.bus == bus_usb;
    const std::string usb_dir = usb_device_dir(n.usb_port);
    const std::string hid_dir = hid_device_dir(n);
    const std::string node_dir = hid_dir + "/hidraw/" + name;

    std::lock_guard lock(tree().mu);
    make_dirs(root + node_dir);
    if (usb) {
        write_attribute(root + usb_dir + "/idVendor", hex4(n.vid));
        write_attribute(root + usb_dir + "/idProduct", hex4(n.pid));
        if (!n.usb_manufacturer.empty())
            write_attribute(root + usb_dir + "/manufacturer", n.usb_manufacturer);
        if (!n.usb_product.empty()) write_attribute(root + usb_dir + "/product", n.usb_product);
        if (!n.uniq.empty()) write_attribute(root + usb_dir + "/serial", n.uniq);
    }
    write_attribute(root + hid_dir + "/uevent",
                    "HID_NAME=" + n.name + "\nHID_PHYS=" + n.phys + "\nHID_UNIQ=" + n.uniq);
    write_attribute(root + node_dir + "/dev", "240:" + std::to_string(node));
    write_attribute(root + node_dir + "/uevent",
                    "MAJOR=240\nMINOR=" + std::to_string(node) + "\nDEVNAME=" + name);
    symlink(("../../../" + hid_name(n)).c_str(), (root + node_dir + "/device").c_str());
    const std::string link = root + std::string(k_class_dir) + "/" + name;
    unlink(link.c_str());
    symlink(("../.." + node_dir.substr(4)).c_str(), link.c_str());  // node_dir less "/sys"
}

void sysfs_remove_node(int node, const node_state& n, bool usb_port_in_use) {
    const std::string& root = root_dir();
    if (root.empty()) return;
    const std::string name = "hidraw" + std::to_string(node);
    std::lock_guard lock(tree().mu);
    unlink((root + std::string(k_class_dir) + "/" + name).c_str());
    remove_tree(root + hid_device_dir(n));
    if (n.bus == bus_usb && !usb_port_in_use) remove_tree(root + usb_device_dir(n.usb_port));
}

void sysfs_clear() {
    const std::string& root = root_dir();
    if (root.empty()) return;
    std::lock_guard lock(tree().mu);
    remove_tree(root + "/sys/devices");
    const std::string class_dir = root + std::string(k_class_dir);
    remove_tree(class_dir);
    mkdir(class_dir.c_str(), 0755);
}

}  // namespace zq::vh
