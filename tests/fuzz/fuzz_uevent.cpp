// The hot-plug rules with arbitrary messages and senders. Nothing but a complete message
// from the kernel is acted on; a node that is not "hidraw" plus digits is never named; the
// decision is one the text says; nothing past the received length is read.
//
// Input: byte 0 flags (bit 0 truncated, bit 1 netlink sender, bit 2 credentials, bit 3 the
// scanner's own IDs), then the sender's port, groups and uid (4 bytes each, little end
// first), vid and pid (2 bytes each), then the message.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "hal/hal_uevent_rules.h"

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
