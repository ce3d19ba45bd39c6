// SPDX-License-Identifier: MIT
// The serial driver's uevent rules: whether a kernel message announces the lost port's node.
#include "hal/serial/hal_uart_watch.h"

#include <sys/stat.h>

#include <cstring>

namespace zq::uart_watch {
namespace {

constexpr std::string_view k_dev_prefix = "/dev/";

// The value of `key` ("KEY=") among the fields after the header, or nullptr.
const char* field(const uevent_message& m, std::string_view key) {
    const char* end = m.bytes + m.length;
    const char* at = static_cast<const char*>(std::memchr(m.bytes, '\0', m.length));
    while (at != nullptr && at + 1 < end) {
        ++at;
        const char* next = static_cast<const char*>(std::memchr(at, '\0', end - at));
        if (next == nullptr) return nullptr;  // an unterminated field is not trusted
        const std::string_view text(at, static_cast<size_t>(next - at));
        if (text.size() >= key.size() && text.substr(0, key.size()) == key) {
            return at + key.size();
        }
        at = next;
    }
    return nullptr;
}

}  // namespace

std::string node_name_of(const char* path) {
    if (path == nullptr) return {};
    const std::string_view text(path);
    if (text.size() <= k_dev_prefix.size() || text.substr(0, k_dev_prefix.size()) != k_dev_prefix)
        return {};
    struct stat st {};
    if (::lstat(path, &st) != 0 || S_ISLNK(st.st_mode)) return {};
    const std::string_view name = text.substr(k_dev_prefix.size());
    if (name.find("/.") != std::string_view::npos || name.front() == '.') return {};
    return std::string(name);
}

bool announces_tty_node(const uevent_message& m, std::string_view name) {
    if (m.length == 0 || !from_kernel(m)) return false;
    // The header: "add@/devpath", terminated within the message.
    const char* header_end = static_cast<const char*>(std::memchr(m.bytes, '\0', m.length));
    if (header_end == nullptr) return false;
    const std::string_view header(m.bytes, static_cast<size_t>(header_end - m.bytes));
    if (header.substr(0, 5) != "add@/") return false;
    const char* action = field(m, "ACTION=");
    const char* subsystem = field(m, "SUBSYSTEM=");
    const char* devname = field(m, "DEVNAME=");
    if (action == nullptr || std::strcmp(action, "add") != 0) return false;
    if (subsystem == nullptr || std::strcmp(subsystem, "tty") != 0) return false;
    if (devname == nullptr || *devname == '\0') return false;
    return name.empty() || name == devname;
}

}  // namespace zq::uart_watch
