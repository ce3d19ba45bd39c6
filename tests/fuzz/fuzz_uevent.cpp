// SPDX-License-Identifier: MIT
// The hot-plug rules with arbitrary messages and senders. Nothing but a complete message
// from the kernel is acted on; a node that is not "hidraw" plus digits is never named; the
// decision is one the text says; nothing past the received length is read. And the other
// way round: the kernel's complete message that the scanner's hidraw node was added or
// removed, on any path of USB devices, with any HID instance and node number, leads to
// that node's adoption or release.
//
// Input: byte 0 flags (bit 0 truncated, bit 1 netlink sender, bit 2 credentials, bit 3 the
// scanner's own IDs), then the sender's port, groups and uid (4 bytes each, little end
// first), vid and pid (2 bytes each), then the message. The message's bytes also pick the
// path, the numbers and the action of the kernel's message built beside it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "hal/hid/hal_uevent_rules.h"

namespace {

using zq::hid::uevent_action;

constexpr size_t k_header = 17;

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "uevent invariant failed: %s\n", what);
    std::abort();
}

uint32_t le32(const uint8_t* p) {
    return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// The kernel's message when the hidraw node of a USB HID device of vid:pid comes or goes,
// as it sends it: "add@" or "remove@", the device path, a 0, then the environment. The
// path runs through USB devices and interfaces picked by `choice`, the HID device (bus
// 0003, the IDs, an instance number) and its node.
std::string kernel_node_message(bool add, uint16_t vid, uint16_t pid, const uint8_t* choice,
                                size_t n, std::string& node) {
    static constexpr const char* k_above_usb[] = {"/pci0000:00", "/0000:00:14.0", "/0000:00:1d.0",
                                                  "/platform",   "/dummy_hcd.0",  "/0000:03:00.3"};
    static constexpr const char* k_below_usb[] = {
        "/1-1", "/1-1.4", "/2-3", "/3-2.1.4", "/1-1:1.0", "/1-1.4:1.1", "/2-3:1.2", "/3-2.1.4:1.0"};
    size_t at = 0;
    const auto pick = [&] { return at < n ? choice[at++] : uint8_t{0}; };
    std::string path = "/devices";
    for (int i = pick() % 3; i > 0; --i) path += k_above_usb[pick() % std::size(k_above_usb)];
    path += "/usb" + std::to_string(1 + pick() % 8);
    for (int i = 1 + pick() % 4; i > 0; --i) path += k_below_usb[pick() % std::size(k_below_usb)];
    char hid[32];
    std::snprintf(hid, sizeof hid, "/0003:%04X:%04X.%04X", vid, pid, pick() | pick() << 8);
    path += hid;
    node = "hidraw" + std::to_string(pick() | pick() << 8 | uint32_t{pick()} << 16);
    path += "/hidraw/" + node;
    const std::string action = add ? "add" : "remove";
    std::string text = action + "@" + path;
    text += '\0';
    for (const std::string& line :
         {"ACTION=" + action, "DEVPATH=" + path, std::string("SUBSYSTEM=hidraw"),
          std::string("MAJOR=241"), std::string("MINOR=0"), "DEVNAME=" + node,
          std::string("SEQNUM=1843")}) {
        text += line;
        text += '\0';
    }
    return text;
}

// The kernel's message of the scanner's node coming or going is acted on.
void check_node_message(uint16_t vid, uint16_t pid, const uint8_t* choice, size_t n) {
    const bool add = n == 0 || (choice[0] & 0x80) == 0;
    std::string node;
    const std::string text = kernel_node_message(add, vid, pid, choice, n, node);
    std::vector<char> bytes(text.begin(), text.end());
    zq::uevent_message m{};
    m.bytes = bytes.data();
    m.length = bytes.size();
    m.sender_netlink = true;
    m.sender_port = 0;
    m.sender_groups = 1;
    m.has_credentials = true;
    m.uid = 0;
    const zq::hid::uevent_decision d = zq::hid::decide_uevent(m, vid, pid);
    check(d.action == (add ? uevent_action::adopt : uevent_action::release),
          "the kernel's message of the scanner's node is acted on");
    check(node == std::string(d.node, strnlen(d.node, sizeof d.node)),
          "the kernel's message of the scanner's node names it");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < k_header) return 0;
    const uint8_t flags = data[0];
    const uint16_t vid =
        (flags & 8) != 0 ? 0x9901 : static_cast<uint16_t>(data[13] | data[14] << 8);
    const uint16_t pid =
        (flags & 8) != 0 ? 0x0305 : static_cast<uint16_t>(data[15] | data[16] << 8);
    // Exactly the received bytes, on the heap: a read past them is caught.
    std::vector<char> bytes(data + k_header, data + size);
    zq::uevent_message m{};
    m.bytes = bytes.data();
    m.length = bytes.size();
    m.truncated = (flags & 1) != 0;
    m.sender_netlink = (flags & 2) != 0;
    m.sender_port = le32(data + 1);
    m.sender_groups = le32(data + 5);
    m.has_credentials = (flags & 4) != 0;
    m.uid = le32(data + 9);
    const zq::hid::uevent_decision d = zq::hid::decide_uevent(m, vid, pid);
    check_node_message(vid, pid, data + k_header, size - k_header);

    const size_t node_length = strnlen(d.node, sizeof d.node);
    check(node_length < sizeof d.node, "node name is terminated");
    if (d.action == uevent_action::ignore) {
        check(node_length == 0, "no node without an action");
        return 0;
    }
    check(!m.truncated && m.sender_netlink && m.sender_port == 0 && m.sender_groups == 1 &&
              m.has_credentials && m.uid == 0,
          "only the kernel's complete messages are acted on");
    const std::string_view text(bytes.data(), strnlen(bytes.data(), bytes.size()));
    char id[16];
    std::snprintf(id, sizeof id, "%04X:%04X", vid, pid);
    check(text.find("usb") != std::string_view::npos, "the text names usb");
    check(text.find(id) != std::string_view::npos, "the text names the IDs");
    switch (d.action) {
        case uevent_action::adopt:
        case uevent_action::release: {
            check(zq::hid::is_node_name(d.node, node_length), "node is hidraw plus digits");
            check(node_length > 6 && std::strspn(d.node + 6, "0123456789") == node_length - 6 &&
                      std::strncmp(d.node, "hidraw", 6) == 0,
                  "node is hidraw plus digits (spelled out)");
            const std::string tail = std::string("/") + d.node;
            check(text.ends_with(tail), "the node ends the text");
            check(text.starts_with(d.action == uevent_action::adopt ? "add@" : "remove@"),
                  "the action is the message's");
            break;
        }
        case uevent_action::rescan:
            check(node_length == 0, "a rescan names no node");
            check(text.starts_with("add@"), "a rescan follows an add");
            break;
        case uevent_action::ignore:
            break;
    }
    return 0;
}
