// SPDX-License-Identifier: MIT
// The hot-plug rules on their own: one message and its sender in, one decision out.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hal/hid/hal_uevent_rules.h"

namespace zq::hid {
namespace {

// Feeds kernel uevent texts to decide_uevent and checks the action and the node name that come
// back. cases() writes each text with kernel_text or by hand, on device paths built by usb(), and
// may pair it with an altered sender; decide() turns both into a message, and the parameterised
// test compares the decision with the table. These two ids are what the rules are asked to look
// for, so they must agree with the hex ids spelled out in k_ours and in the table. Two separate
// tests cover the case of the hex digits and the end of the received bytes.
constexpr uint16_t k_vid = 0x9901;
constexpr uint16_t k_pid = 0x0305;

// The kernel's text: "action@devpath", then its key lines, each ended by a 0 byte.
std::string kernel_text(const std::string& action, const std::string& devpath) {
    // For "add" and "/devices/x" this gives "add@/devices/x", a 0, "ACTION=add", a 0, and so on.
    // The zeros are pushed one by one because appending a C string would stop at its first 0.
    std::string t = action + "@" + devpath;
    t.push_back('\0');
    for (const std::string& line : {"ACTION=" + action, "DEVPATH=" + devpath,
                                    std::string("SUBSYSTEM=hidraw"), std::string("SEQNUM=1234")}) {
        t += line;
        t.push_back('\0');
    }
    return t;
}

// Puts the tail below a USB interface directory, which gives the path the usb part that the no_usb
// case lacks.
std::string usb(const std::string& tail) {
    return "/devices/pci0000:00/0000:00:14.0/usb1/1-4/1-4:1.0/" + tail;
}

// The directory of the HID device itself: bus 0003, then 9901:0305, the four-digit hex forms of
// k_vid and k_pid, then an instance number. A node's path goes on with /hidraw/hidrawN.
const std::string k_ours = usb("0003:9901:0305.0004");

// The defaults describe the kernel as sender: port 0, multicast group 1 and root's credentials.
// The cases that test the sender change one field each, so a wrong decision points at that field.
struct sender {
    bool truncated = false;
    bool netlink = true;
    uint32_t port = 0;
    uint32_t groups = 1;
    bool credentials = true;
    uint32_t uid = 0;
};

struct rule_case {
    const char* name;
    std::string text;
    uevent_action action;
    // Empty where no node is expected. Empty together with adopt means that only the form of the
    // returned name is checked.
    const char* node;  // expected node name
    sender from{};
};

uevent_decision decide(const std::string& text, const sender& from) {
    // Exactly the message's bytes on the heap, so a read past them is caught.
    std::vector<char> bytes(text.begin(), text.end());
    uevent_message m{};
    m.bytes = bytes.data();
    // Counts just the bytes of the text: one written by hand has no 0 at its end, and the rules
    // have to stop at this length.
    m.length = bytes.size();
    m.truncated = from.truncated;
    m.sender_netlink = from.netlink;
    m.sender_port = from.port;
    m.sender_groups = from.groups;
    m.has_credentials = from.credentials;
    m.uid = from.uid;
    return decide_uevent(m, k_vid, k_pid);
}

// The limit on a node name is tested from both sides: "hidraw" with 57 digits is 63 characters and
// is adopted, with 58 digits it is 64 and is ignored. The path "/hidraw/../hidraw2" is ignored for
// an add but releases hidraw2 for a remove, so the two actions are not held to the same path form.
std::vector<rule_case> cases() {
    using a = uevent_action;
    sender port, group, user, cut, no_creds, foreign;
    port.port = 4242;
    group.groups = 2;
    user.uid = 1000;
    cut.truncated = true;
    no_creds.credentials = false;
    foreign.netlink = false;
    const std::string node2 = k_ours + "/hidraw/hidraw2";
    return {
        {"add_node", kernel_text("add", node2), a::adopt, "hidraw2"},
        {"add_node_many_digits", kernel_text("add", k_ours + "/hidraw/hidraw123"), a::adopt,
         "hidraw123"},
        {"add_without_terminator", "add@" + node2, a::adopt, "hidraw2"},
        {"add_hid_device", kernel_text("add", k_ours), a::rescan, ""},
        {"add_interface_hiddev", kernel_text("add", usb("usbmisc/hiddev0")), a::ignore, ""},
        {"remove_node", kernel_text("remove", node2), a::release, "hidraw2"},
        {"remove_hid_device", kernel_text("remove", k_ours), a::ignore, ""},
        {"remove_other_ids", kernel_text("remove", usb("0003:1234:5678.0004/hidraw/hidraw2")),
         a::ignore, ""},
        {"other_ids", kernel_text("add", usb("0003:1234:5678.0004/hidraw/hidraw2")), a::ignore, ""},
        {"other_product", kernel_text("add", usb("0003:9901:0306.0004/hidraw/hidraw2")), a::ignore,
         ""},
        {"no_usb",
         kernel_text("add", "/devices/virtual/misc/uhid/0003:9901:0305.0004/hidraw/hidraw2"),
         a::ignore, ""},
        {"change", kernel_text("change", node2), a::ignore, ""},
        {"bind", kernel_text("bind", k_ours), a::ignore, ""},
        {"unbind", kernel_text("unbind", node2), a::ignore, ""},
        {"move", kernel_text("move", node2), a::ignore, ""},
        {"sender_port", kernel_text("add", node2), a::ignore, "", port},
        {"udev_group", kernel_text("add", node2), a::ignore, "", group},
        {"non_root", kernel_text("add", node2), a::ignore, "", user},
        {"truncated", kernel_text("add", node2), a::ignore, "", cut},
        {"no_credentials", kernel_text("add", node2), a::ignore, "", no_creds},
        {"not_netlink", kernel_text("add", node2), a::ignore, "", foreign},
        {"remove_from_port", kernel_text("remove", node2), a::ignore, "", port},
        {"parent_dir", "add@" + k_ours + "/hidraw/../hidraw2", a::ignore, ""},
        {"escape", "add@" + node2 + "/../../../../tmp/zq", a::ignore, ""},
        {"remove_escape", "remove@" + k_ours + "/hidraw/../hidraw2", a::release, "hidraw2"},
        {"not_hidraw", "add@" + k_ours + "/hidraw/sda", a::ignore, ""},
        {"no_digits", "add@" + k_ours + "/hidraw/hidraw", a::ignore, ""},
        {"letters", "add@" + k_ours + "/hidraw/hidraw2x", a::ignore, ""},
        {"too_long", "add@" + k_ours + "/hidraw/hidraw" + std::string(58, '2'), a::ignore, ""},
        {"longest", "add@" + k_ours + "/hidraw/hidraw" + std::string(57, '2'), a::adopt, ""},
        {"empty_name", "add@" + k_ours + "/hidraw/", a::ignore, ""},
        {"no_slash", "add@" + k_ours + "/hidraw", a::ignore, ""},
        {"no_devpath", "add@", a::ignore, ""},
        {"at_without_slash", "add@usb9901:0305/hidraw/hidraw2", a::ignore, ""},
        {"no_at", "add" + node2, a::ignore, ""},
        {"empty", std::string(1, '\0'), a::ignore, ""},
        {"nothing", "", a::ignore, ""},
        {"ids_after_a_zero", std::string("add@/usb") + '\0' + "9901:0305/hidraw/hidraw2", a::ignore,
         ""},
        {"remove_name_before_ids", "remove@/usb/hidraw2/9901:0305", a::ignore, ""},
    };
}

class uevent_rules : public ::testing::TestWithParam<rule_case> {};

TEST_P(uevent_rules, decision) {
    const rule_case& c = GetParam();
    const uevent_decision d = decide(c.text, c.from);
    EXPECT_EQ(static_cast<int>(d.action), static_cast<int>(c.action));
    // Only the longest case comes here, as its 63-character name is not repeated in the table.
    // Elsewhere the name must match exactly, which for ignore and rescan means that it is empty.
    if (c.action == uevent_action::adopt && std::strlen(c.node) == 0) {
        EXPECT_TRUE(is_node_name(d.node, std::strlen(d.node)));
    } else {
        EXPECT_STREQ(d.node, c.node);
    }
}

// The case names become test names, so they have to be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(cases, uevent_rules, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The id 0x0E0F has to appear as 0E0F, with its leading zero; the same path with abcd:0e0f is
// ignored.
TEST(uevent_rules_ids, are_written_in_upper_case_hex) {
    const std::string text = "add@" + usb("0003:ABCD:0E0F.0001/hidraw/hidraw7");
    // The values after the length stand for the same sender as the defaults of the sender struct,
    // so only the ids decide the result.
    uevent_message m{text.data(), text.size(), false, true, 0, 1, true, 0};
    EXPECT_EQ(decide_uevent(m, 0xABCD, 0x0E0F).action, uevent_action::adopt);
    const std::string lower = "add@" + usb("0003:abcd:0e0f.0001/hidraw/hidraw7");
    m.bytes = lower.data();
    m.length = lower.size();
    EXPECT_EQ(decide_uevent(m, 0xABCD, 0x0E0F).action, uevent_action::ignore);
}

TEST(uevent_rules_ids, only_the_received_bytes_are_read) {
    // The node name runs to the end of the received length, with no 0 after it.
    const std::string text = "add@" + k_ours + "/hidraw/hidraw42";
    // One byte read too far would give hidraw429, which is also a well-formed node name, so only
    // the exact comparison at the end can show it.
    std::vector<char> bytes(text.begin(), text.end());
    bytes.push_back('9');  // past the received length
    uevent_message m{bytes.data(), text.size(), false, true, 0, 1, true, 0};
    const uevent_decision d = decide_uevent(m, k_vid, k_pid);
    EXPECT_EQ(d.action, uevent_action::adopt);
    EXPECT_STREQ(d.node, "hidraw42");
}

}  // namespace
}  // namespace zq::hid
