// SPDX-License-Identifier: MIT
// The serial ports of a system tree: ttys with a device in sysfs, their links under
// dev/serial, and the USB identity from the sysfs device above them.
#include "hal/serial/hal_uart_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hal/hal_sysfs.h"

namespace zq {
namespace {

constexpr int k_max_links = 40;  // as the kernel's own limit on a path's links
constexpr size_t k_max_link_text = 4096;

// A tree whose "/" is `root` (ending in '/'); paths within it are absolute and canonical
// ("/" alone, or "/a/b" with no "." , ".." or links).
class tree {
  public:
    explicit tree(std::string root) : root_(std::move(root)) {}

    std::string outside(const std::string& inner) const { return root_ + inner.substr(1); }

    // `inner` with every link followed inside the tree (an absolute target starts again at
    // the tree's root, and ".." stops there); nothing when some part of it does not exist or
    // the links run too deep.
    std::optional<std::string> resolve(std::string_view inner) const {
        std::deque<std::string> pending = split(inner);
        std::vector<std::string> done;
        int links = 0;
        while (!pending.empty()) {
            std::string part = std::move(pending.front());
            pending.pop_front();
            if (part.empty() || part == ".") continue;
            if (part == "..") {
                if (!done.empty()) done.pop_back();
                continue;
            }
            done.push_back(std::move(part));
            const std::string here = outside(joined(done));
            struct stat st {};
            if (::lstat(here.c_str(), &st) != 0) return std::nullopt;
            if (!S_ISLNK(st.st_mode)) continue;
            if (++links > k_max_links) return std::nullopt;
            std::string target(k_max_link_text, '\0');
            const ssize_t n = ::readlink(here.c_str(), target.data(), target.size());
            if (n <= 0 || static_cast<size_t>(n) >= target.size()) return std::nullopt;
            target.resize(static_cast<size_t>(n));
            done.pop_back();
            if (target.front() == '/') done.clear();
            std::deque<std::string> parts = split(target);
            pending.insert(pending.begin(), parts.begin(), parts.end());
        }
        return joined(done);
    }

    // The names in the directory `inner` (links resolved), sorted; none when it is not one.
    std::vector<std::string> names_in(std::string_view inner) const {
        std::vector<std::string> names;
        const std::optional<std::string> dir = resolve(inner);
        if (!dir) return names;
        DIR* d = ::opendir(outside(*dir).c_str());
        if (d == nullptr) return names;
        while (const dirent* e = ::readdir(d)) {
            const std::string_view name(e->d_name);
            if (name != "." && name != "..") names.emplace_back(name);
        }
        ::closedir(d);
        std::sort(names.begin(), names.end());
        return names;
    }

    // The text of the regular file `name` in the resolved directory `dir`, without its
    // trailing white space; nothing when there is none.
    std::optional<std::string> attribute(const std::string& dir, std::string_view name) const {
        std::string path = outside(dir);
        if (path.back() != '/') path += '/';
        path += name;
        return sysfs::read_attribute(path);
    }

  private:
    static std::deque<std::string> split(std::string_view path) {
        std::deque<std::string> parts;
        while (!path.empty()) {
            const size_t slash = path.find('/');
            const std::string_view part = path.substr(0, slash);
            if (!part.empty()) parts.emplace_back(part);
            if (slash == std::string_view::npos) break;
            path.remove_prefix(slash + 1);
        }
        return parts;
    }
    static std::string joined(const std::vector<std::string>& parts) {
        if (parts.empty()) return "/";
        std::string path;
        for (const auto& part : parts) path += '/' + part;
        return path;
    }

    std::string root_;
};

// The node's name under /dev: DEVNAME from the tty's uevent, or else the tty's own name.
std::string node_name(const tree& t, const std::string& class_dir, const std::string& tty) {
    if (const auto uevent = t.attribute(class_dir, "uevent")) {
        std::string_view text(*uevent);
        while (!text.empty()) {
            const size_t end = text.find('\n');
            const std::string_view line = text.substr(0, end);
            constexpr std::string_view key = "DEVNAME=";
            if (line.substr(0, key.size()) == key) {
                const std::string_view name = line.substr(key.size());
                // A name within /dev: no way up and out of it.
                if (!name.empty() && name.front() != '/' && name.find("..") == name.npos)
                    return std::string(name);
            }
            if (end == std::string_view::npos) break;
            text.remove_prefix(end + 1);
        }
    }
    return tty;
}

// The first link in `dir` (sorted by name) that resolves to `node`, as its path.
std::string link_to(const tree& t, const std::vector<std::string>& links, const std::string& dir,
                    const std::string& node) {
    for (const auto& name : links) {
        const std::string link = dir + "/" + name;
        if (t.resolve(link) == node) return t.outside(link);
    }
    return {};
}

// vid, pid, serial number, manufacturer and product from the nearest sysfs device above
// `device` that has an idVendor and an idProduct.
void usb_identity(const tree& t, std::string device, serial_port_info* info) {
    for (;;) {
        const auto vid = sysfs::hex_id(t.attribute(device, "idVendor"));
        const auto pid = sysfs::hex_id(t.attribute(device, "idProduct"));
        if (vid && pid) {
            info->vid = *vid;
            info->pid = *pid;
            for (auto [name, field] : {std::pair{"serial", &info->serial},
                                       std::pair{"manufacturer", &info->manufacturer},
                                       std::pair{"product", &info->product}}) {
                if (auto text = t.attribute(device, name)) *field = std::move(*text);
            }
            return;
        }
        // Up to the parent, but not to "/": no device is there.
        const size_t slash = device.rfind('/');
        if (slash == 0 || slash == std::string::npos) return;
        device.resize(slash);
    }
}

}  // namespace

std::vector<serial_port_info> list_serial_ports(const std::string& root) {
    std::string base = root.empty() ? "/" : root;
    if (base.back() != '/') base += '/';
    const tree t(base);
    const std::vector<std::string> by_id = t.names_in("/dev/serial/by-id");
    const std::vector<std::string> by_path = t.names_in("/dev/serial/by-path");
    std::vector<serial_port_info> ports;
    for (const auto& tty : t.names_in("/sys/class/tty")) {
        const std::string entry = "/sys/class/tty/" + tty;
        const std::optional<std::string> device = t.resolve(entry + "/device");
        if (!device) continue;  // a virtual terminal, or a dangling link
        const std::optional<std::string> class_dir = t.resolve(entry);
        if (!class_dir) continue;
        serial_port_info info;
        const std::string node = "/dev/" + node_name(t, *class_dir, tty);
        info.path = t.outside(node);
        const std::optional<std::string> node_resolved = t.resolve(node);
        const std::string& target = node_resolved ? *node_resolved : node;
        info.by_id = link_to(t, by_id, "/dev/serial/by-id", target);
        info.by_path = link_to(t, by_path, "/dev/serial/by-path", target);
        usb_identity(t, *device, &info);
        ports.push_back(std::move(info));
    }
    std::sort(ports.begin(), ports.end(),
              [](const serial_port_info& a, const serial_port_info& b) { return a.path < b.path; });
    return ports;
}

}  // namespace zq
