// SPDX-License-Identifier: MIT
// The hot-plug rules of libzq_hidpos: one kernel uevent message in, one decision out.
#include "hal/hid/hal_uevent_rules.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace zq::hid {
namespace {

// Turns a kernel uevent into a decision by text matching on its header alone, keeping no state
// between calls. Tests run from cheap and general to specific, and the first that fails ends in an
// ignore carrying its reason. A node name reaches the caller only after passing the digit check,
// since it becomes part of a /dev path.
constexpr std::string_view k_node_prefix = "hidraw";

uevent_decision ignored(const char* why) {
    uevent_decision d;
    d.why = why;
    return d;
}

uevent_decision with_node(uevent_action action, std::string_view name) {
    uevent_decision d;
    if (!is_node_name(name.data(), name.size())) return ignored("not a hidraw node");
    d.action = action;
    // Copies no terminating 0; the check above has kept the length below k_node_name_size.
    std::memcpy(d.node, name.data(), name.size());
    return d;
}

}  // namespace

bool is_node_name(const char* name, size_t length) {
    const std::string_view text(name, length);
    // Refuses the bare prefix too: all_of below would accept an empty run of digits.
    if (length >= k_node_name_size || length <= k_node_prefix.size()) return false;
    if (text.substr(0, k_node_prefix.size()) != k_node_prefix) return false;
    return std::all_of(text.begin() + static_cast<long>(k_node_prefix.size()), text.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

uevent_decision decide_uevent(const uevent_message& message, uint16_t vid, uint16_t pid) {
    if (!from_kernel(message)) return ignored("not from the kernel");
    // Stops at the first 0 byte, so the fields after the header are never searched.
    const std::string_view text(message.bytes, strnlen(message.bytes, message.length));
    // The header: "action@/devpath".
    const size_t at = text.find('@');
    if (at == std::string_view::npos || at == 0 || at + 1 >= text.size() || text[at + 1] != '/') {
        return ignored("no uevent header");
    }
    const bool add = text.starts_with("add@");
    const bool remove = text.starts_with("remove@");
    if (!add && !remove) return ignored("neither add nor remove");
    if (text.find("usb") == std::string_view::npos) return ignored("not a USB device");
    char id_text[16] = {};
    // Upper-case and zero-padded, as in the kernel's HID device names: 0x0305 gives "0305". The
    // search is case-sensitive.
    std::snprintf(id_text, sizeof id_text, "%04X:%04X", vid, pid);
    const size_t id = text.find(id_text);
    if (id == std::string_view::npos) return ignored("another device's IDs");

    if (add) {
        // For ".../0003:9901:0305.0001/hidraw/hidraw3" this finds the directory, and the slash
        // after it leads to "hidraw3".
        const size_t hidraw = text.find(k_node_prefix, id);
        if (hidraw == std::string_view::npos) {
            uevent_decision d;
            d.action = uevent_action::rescan;
            return d;
        }
        const size_t slash = text.find('/', hidraw);
        if (slash == std::string_view::npos) return ignored("no node name");
        return with_node(uevent_action::adopt, text.substr(slash + 1));
    }
    // Only the node itself: with two scanners of the same IDs, the message of the other
    // one's node names another node, which the caller leaves alone.
    const size_t slash = text.rfind('/');
    // The header check guarantees a slash. One before the IDs means the HID device itself went,
    // not its node.
    if (slash < id) return ignored("not a node of the scanner");
    return with_node(uevent_action::release, text.substr(slash + 1));
}

}  // namespace zq::hid
