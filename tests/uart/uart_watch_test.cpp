// SPDX-License-Identifier: MIT
// The rules by which the serial driver recognises its lost port's node in kernel uevents.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "hal/serial/hal_uart_watch.h"

namespace {

using zq::uevent_message;
using zq::uart_watch::announces_tty_node;

// A uevent as the kernel sends it: header and fields, each terminated by a 0 byte.
std::string message(std::initializer_list<std::string_view> parts) {
    // The zero has to be appended on its own, because a string_view does not count a terminator.
    // Zeros therefore sit inside the text: {"a@b", "C=d"} gives 8 bytes, and only size() tells the
    // true length.
    std::string text;
    for (auto part : parts) {
        text += part;
        text += '\0';
    }
    return text;
}

// The accepted message both tests start from. It lives at namespace scope because from_kernel()
// keeps a pointer into it.
const std::string k_acm0_add =
    message({"add@/devices/platform/dummy_hcd.0/usb1/1-1/1-1:1.0/tty/ttyACM0", "ACTION=add",
             "DEVPATH=/devices/platform/dummy_hcd.0/usb1/1-1/1-1:1.0/tty/ttyACM0", "SUBSYSTEM=tty",
             "MAJOR=166", "MINOR=0", "DEVNAME=ttyACM0", "SEQNUM=1234"});

// Fills in a sender that passes every check. The message borrows the bytes of `text`, so the
// string must outlive it; a temporary may only be used within the same expression.
uevent_message from_kernel(const std::string& text) {
    uevent_message m{};
    m.bytes = text.data();
    m.length = text.size();
    m.sender_netlink = true;
    m.sender_port = 0;
    m.sender_groups = 1;
    m.has_credentials = true;
    m.uid = 0;
    return m;
}

TEST(uart_watch, announcements_of_the_ports_node_are_recognised) {
    const std::string acm0_remove = message(
        {"remove@/devices/x/tty/ttyACM0", "ACTION=remove", "SUBSYSTEM=tty", "DEVNAME=ttyACM0"});
    const std::string acm1_add =
        message({"add@/devices/x/tty/ttyACM1", "ACTION=add", "SUBSYSTEM=tty", "DEVNAME=ttyACM1"});
    // Paired with an empty wanted name below, so the name cannot be the reason for refusing it.
    const std::string usb_add =
        message({"add@/devices/x/1-1", "ACTION=add", "SUBSYSTEM=usb", "DEVNAME=bus/usb/001/002"});
    const std::string change = message(
        {"change@/devices/x/tty/ttyACM0", "ACTION=change", "SUBSYSTEM=tty", "DEVNAME=ttyACM0"});
    const std::string header_only = message({"add@/devices/x/tty/ttyACM0"});
    const std::string no_devname =
        message({"add@/devices/x/tty/ttyACM0", "ACTION=add", "SUBSYSTEM=tty"});
    const std::string no_header_at =
        message({"ttyACM0", "ACTION=add", "SUBSYSTEM=tty", "DEVNAME=ttyACM0"});
    // The last field without its terminating 0.
    const std::string cut = k_acm0_add.substr(0, k_acm0_add.find("DEVNAME=") + 10);
    // Guards the comparison of whole names: "ttyACM01" starts with "ttyACM0", so a prefix match
    // would accept the wrong port.
    const std::string prefix_only =
        message({"add@/devices/x/tty/ttyACM01", "ACTION=add", "SUBSYSTEM=tty", "DEVNAME=ttyACM01"});

    // An empty `node` accepts a tty node of whatever name. `text` is a reference, so the strings
    // above must stay in scope for as long as the table is used.
    const struct {
        const char* name;
        const std::string& text;
        std::string_view node;
        bool expected;
    } cases[] = {
        {"our node added", k_acm0_add, "ttyACM0", true},
        {"any tty node wanted", acm1_add, "", true},
        {"our node removed", acm0_remove, "ttyACM0", false},
        {"another tty node", acm1_add, "ttyACM0", false},
        {"a longer name that begins like ours", prefix_only, "ttyACM0", false},
        {"another subsystem", usb_add, "", false},
        {"a change, not an arrival", change, "ttyACM0", false},
        {"header only", header_only, "ttyACM0", false},
        {"no DEVNAME", no_devname, "", false},
        {"header without action", no_header_at, "ttyACM0", false},
        {"last field cut", cut, "ttyACM0", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(announces_tty_node(from_kernel(c.text), c.node), c.expected) << c.name;
    }
}

TEST(uart_watch, only_complete_messages_from_the_kernel_are_trusted) {
    const struct {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*change)(uevent_message&);
    } cases[] = {
        {"sent by a process", [](uevent_message& m) { m.sender_port = 4242; }},
        {"not a netlink sender", [](uevent_message& m) { m.sender_netlink = false; }},
        {"the device manager's group", [](uevent_message& m) { m.sender_groups = 2; }},
        {"no credentials", [](uevent_message& m) { m.has_credentials = false; }},
        {"credentials of another user", [](uevent_message& m) { m.uid = 1000; }},
        {"message or credentials truncated", [](uevent_message& m) { m.truncated = true; }},
        {"empty", [](uevent_message& m) { m.length = 0; }},
    };
    // The unchanged message must pass first, otherwise the refusals below could all come from some
    // unrelated cause.
    ASSERT_TRUE(announces_tty_node(from_kernel(k_acm0_add), "ttyACM0"));
    for (const auto& c : cases) {
        // A new message for each case keeps the changes from adding up, so a refusal is due to the
        // one field altered. Setting `length` to 0 leaves the shared text untouched.
        uevent_message m = from_kernel(k_acm0_add);
        c.change(m);
        EXPECT_FALSE(announces_tty_node(m, "ttyACM0")) << c.name;
    }
}

// The paths are looked up in the real /dev of the machine running the test. An empty result is the
// same value that announces_tty_node() takes as "any tty node". The last path leads to an existing
// node and still yields no name, because it is not written as a direct child of /dev.
TEST(uart_watch, node_names_come_from_paths_directly_under_dev) {
    const struct {
        const char* path;
        const char* name;
    } cases[] = {
        {"/dev/null", "null"},         // a node directly under /dev
        {"/dev/stdin", ""},            // a symbolic link: any tty arrival is a candidate
        {"/dev/zq-no-such-port", ""},  // nothing there to name
        {"/tmp", ""},                  // not under /dev
        {"/dev/", ""},
        {"/dev/../dev/null", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zq::uart_watch::node_name_of(c.path), c.name) << c.path;
    }
}

}  // namespace
