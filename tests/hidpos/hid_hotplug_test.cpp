// SPDX-License-Identifier: MIT
// The HID-POS transport (hal_hid_class_*) of libzq_hidpos following the scanner on
// virtual hidraw nodes: the discovery scan, plugging, unplugging and replugging, the add
// and remove rules of the hot-plug monitor, lost messages, the monitor's socket, and
// init/deinit cycles.
#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hid_transport_fixture.h"

namespace zq::test {
namespace {

// ---- discovery ------------------------------------------------------------------------

TEST_F(hid_transport, scanner_attached_before_init_is_reported_on_the_callers_thread) {
    plug(3, false);
    // The scan runs inside init, so the state has been reported by the time it returns and the
    // list can be checked without waiting.
    ASSERT_EQ(init(), 0);
    ASSERT_EQ(log().state_list(), std::vector<uint8_t>{1});
    const auto reports = log().state_reports();
    EXPECT_EQ(reports[0].thread, std::this_thread::get_id());
    EXPECT_EQ(reports[0].param, &s_state_param);
    EXPECT_EQ(zq::vh::open_count(3), 1);
}

TEST_F(hid_transport, init_without_scanner_reports_nothing_and_refuses_sends) {
    ASSERT_EQ(init(), 0);
    ASSERT_TRUE(sync_hotplug());
    EXPECT_TRUE(log().state_list().empty());
    uint8_t byte = 1;
    EXPECT_EQ(hal_hid_class_send(&byte, 1), -1);
    // With no scanner, receiving with a wait of 0 yields 0 bytes and is not an error, whereas
    // sending fails with -1.
    EXPECT_EQ(hal_hid_class_rcv(&byte, 1, 0), 0);
}

// Both nodes carry the scanner's IDs and 20 is plugged first, so only the range of the scan can
// decide for 19. As 19 is the last number in the range, the whole range is walked.
TEST_F(hid_transport, scan_probes_nodes_zero_to_nineteen_only_and_finds_nineteen) {
    plug(20, false);
    auto& link = plug(19, false);
    ASSERT_EQ(init(), 0);
    ASSERT_EQ(log().state_list(), std::vector<uint8_t>{1});
    EXPECT_EQ(zq::vh::open_count(19), 1);
    EXPECT_EQ(zq::vh::open_count(20), 0);
    std::vector<std::string> probed;
    for (const auto& path : zq::vh::dev_open_log()) {
        // The log also holds other device paths that were opened; only the hidraw ones belong to
        // the scan.
        if (path.rfind("/dev/hidraw", 0) == 0) probed.push_back(path);
    }
    std::vector<std::string> expected;
    for (int n = 0; n <= 19; ++n) expected.push_back("/dev/hidraw" + std::to_string(n));
    // Compares order as well as content: twenty paths, hidraw0 to hidraw19, each tried once even
    // where no node exists.
    EXPECT_EQ(probed, expected);
    round_trip(link);
}

// The scan stops at 19, so after init the node stays unnoticed. The add message names it directly,
// and for a named node the limit of the scan does not apply.
TEST_F(hid_transport, node_twenty_is_found_through_the_monitor) {
    plug(20, false);
    ASSERT_EQ(init(), 0);
    ASSERT_TRUE(sync_hotplug());
    EXPECT_TRUE(log().state_list().empty());
    announce(20);
    ASSERT_TRUE(log().wait_states(1));
    EXPECT_EQ(zq::vh::open_count(20), 1);
    round_trip(*links_[0]);
}

// Node 0 differs in both IDs and node 1 in the product only, so a match on the vendor alone would
// stop too early at node 1. Both have to be opened before they can be turned down.
TEST_F(hid_transport, scan_skips_other_ids_and_adopts_any_bus_type) {
    plug(0, false, 0x1234, 0x5678);
    plug(1, false, k_vid, 0x0306);
    auto& ours = plug(2, false, k_vid, k_pid, zq::vh::bus_bluetooth);
    ASSERT_EQ(init(), 0);
    ASSERT_EQ(log().state_list(), std::vector<uint8_t>{1});
    EXPECT_EQ(zq::vh::open_count(0), 1);
    EXPECT_EQ(zq::vh::open_count(1), 1);
    round_trip(ours);
}

// ---- hot-plug -------------------------------------------------------------------------

TEST_F(hid_transport, plug_unplug_replug_alternate_on_the_hotplug_thread) {
    ASSERT_EQ(init(), 0);
    std::vector<uint8_t> expected;
    for (int cycle = 0; cycle < 3; ++cycle) {
        auto& link = plug_connected(1);
        round_trip(link);
        ASSERT_TRUE(zq::vh::unplug(1));
        // `expected` still holds the earlier cycles here, so the wait is for this cycle's 1 and 0:
        // two reports in the first cycle, four in the second, six in the third.
        ASSERT_TRUE(log().wait_states(expected.size() + 2));
        expected.push_back(1);
        expected.push_back(0);
        // Later remove messages change nothing.
        zq::vh::emit_uevent(
            zq::vh::kernel_uevent("remove", zq::vh::hidraw_devpath(1, k_vid, k_pid), "hidraw"));
        ASSERT_TRUE(sync_hotplug());
        EXPECT_EQ(log().state_list(), expected);
        uint8_t byte = 1;
        EXPECT_EQ(hal_hid_class_send(&byte, 1), -1);
    }
    // Nothing was plugged before init, so all these reports come from the monitor's side and not
    // from the thread that called init.
    for (const auto& r : log().state_reports()) EXPECT_NE(r.thread, std::this_thread::get_id());
}

// Messages the add rule must pass over. Node 2 (the scanner's IDs) is plugged without
// messages; none of these may open it, nor open any other path.
struct ignored_add {
    // Also becomes the name of the gtest case, so it must be unique and made of letters, digits
    // and underscores.
    const char* name;
    std::string text;
    zq::vh::uevent_options options;
};

// The path of something below a USB interface. The argument is appended as it is, so it may be the
// HID device alone or go on to its node, as in "0003:9901:0305.0004/hidraw/hidraw2".
std::string usb_hid(const char* ids) {
    return std::string("/devices/pci0000:00/0000:00:14.0/usb1/1-4/1-4:1.0/") + ids;
}

// Each case spoils a message that would otherwise lead to node 2: the IDs, the action, the sender
// or the shape of the path. In "parent_dir" the text after "/hidraw/" is "../hidraw2", which is
// not hidraw plus digits although its last part is. "too_long" has a name of 6 + 60 = 66
// characters. "empty" is a single 0 byte, so the text before the first 0 has no characters.
std::vector<ignored_add> ignored_adds() {
    using zq::vh::kernel_uevent;
    const std::string ours = usb_hid("0003:9901:0305.0004");
    // A message of the kernel has port 0, group 1 and uid 0. Each of these options departs from
    // that in one point, so a rule that skipped one check would let its case through.
    zq::vh::uevent_options from_port, udev_group, user_uid, truncated;
    from_port.sender_port = 4242;
    udev_group.groups = 2;
    user_uid.uid = 1000;
    truncated.truncated = true;
    return {
        {"other_ids",
         kernel_uevent("add", usb_hid("0003:1234:5678.0004/hidraw/hidraw2"), "hidraw"),
         {}},
        {"other_product",
         kernel_uevent("add", usb_hid("0003:9901:0306.0004/hidraw/hidraw2"), "hidraw"),
         {}},
        {"no_usb",
         kernel_uevent("add", "/devices/virtual/misc/uhid/0003:9901:0305.0004/hidraw/hidraw2",
                       "hidraw"),
         {}},
        {"change", kernel_uevent("change", ours + "/hidraw/hidraw2", "hidraw"), {}},
        {"bind", kernel_uevent("bind", ours, "hid"), {}},
        {"move", kernel_uevent("move", ours + "/hidraw/hidraw2", "hidraw"), {}},
        {"sender_port", kernel_uevent("add", ours + "/hidraw/hidraw2", "hidraw"), from_port},
        {"udev_group", kernel_uevent("add", ours + "/hidraw/hidraw2", "hidraw"), udev_group},
        {"non_root", kernel_uevent("add", ours + "/hidraw/hidraw2", "hidraw"), user_uid},
        {"truncated", kernel_uevent("add", ours + "/hidraw/hidraw2", "hidraw"), truncated},
        {"parent_dir", "add@" + ours + "/hidraw/../hidraw2", {}},
        {"escape", "add@" + ours + "/hidraw/hidraw2/../../../../tmp/zq", {}},
        {"not_hidraw", "add@" + ours + "/hidraw/sda", {}},
        {"no_digits", "add@" + ours + "/hidraw/hidraw", {}},
        {"letters", "add@" + ours + "/hidraw/hidraw2x", {}},
        {"too_long", "add@" + ours + "/hidraw/hidraw" + std::string(60, '2'), {}},
        {"empty_name", "add@" + ours + "/hidraw/", {}},
        {"no_slash", "add@" + ours + "/hidraw", {}},
        {"no_devpath", "add@", {}},
        {"no_at", "add" + ours + "/hidraw/hidraw2", {}},
        {"empty", std::string(1, '\0'), {}},
    };
}

class hid_add_rule : public hid_transport, public ::testing::WithParamInterface<ignored_add> {};

TEST_P(hid_add_rule, message_is_passed_over) {
    ASSERT_EQ(init(), 0);
    // Plugged after init, so the scan there cannot have found it and only a message could lead to
    // it.
    plug(2, false);
    ASSERT_TRUE(sync_hotplug());
    // Taken after the hot-plug side has caught up, so that opens from init are not blamed on the
    // message under test.
    const auto opened_before = zq::vh::dev_open_log().size();
    zq::vh::emit_uevent(GetParam().text, GetParam().options);
    ASSERT_TRUE(sync_hotplug());
    EXPECT_TRUE(log().state_list().empty());
    EXPECT_EQ(zq::vh::open_count(2), 0);
    // Node 2 staying closed is not enough: a badly parsed name could open some other path, which
    // only the whole log shows.
    EXPECT_EQ(zq::vh::dev_open_log().size(), opened_before);
    // The rule still works for the right message.
    zq::vh::emit_uevent(
        zq::vh::kernel_uevent("add", zq::vh::hidraw_devpath(2, k_vid, k_pid), "hidraw"));
    // Proves that the silence above came from the rule and not from a monitor that had stopped
    // listening.
    ASSERT_TRUE(log().wait_states(1));
    EXPECT_EQ(zq::vh::open_count(2), 1);
}

INSTANTIATE_TEST_SUITE_P(cases, hid_add_rule, ::testing::ValuesIn(ignored_adds()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(hid_transport, ids_are_matched_in_upper_case_only) {
    // These IDs contain letters in both halves. The usual 9901:0305 has only digits and reads the
    // same in either case.
    ASSERT_EQ(init(0xABCD, 0x0E0F), 0);
    plug(2, false, 0xABCD, 0x0E0F);
    ASSERT_TRUE(sync_hotplug());
    const std::string lower = usb_hid("0003:abcd:0e0f.0004/hidraw/hidraw2");
    const std::string upper = usb_hid("0003:ABCD:0E0F.0004/hidraw/hidraw2");
    zq::vh::emit_uevent(zq::vh::kernel_uevent("add", lower, "hidraw"));
    ASSERT_TRUE(sync_hotplug());
    EXPECT_TRUE(log().state_list().empty());
    EXPECT_EQ(zq::vh::open_count(2), 0);
    zq::vh::emit_uevent(zq::vh::kernel_uevent("add", upper, "hidraw"));
    ASSERT_TRUE(log().wait_states(1));
    // The remove rule is held to the same spelling: the lower-case message must leave the
    // connection up, and the upper-case one below ends it.
    zq::vh::emit_uevent(zq::vh::kernel_uevent("remove", lower, "hidraw"));
    ASSERT_TRUE(sync_hotplug());
    EXPECT_EQ(log().state_list(), std::vector<uint8_t>{1});
    zq::vh::emit_uevent(zq::vh::kernel_uevent("remove", upper, "hidraw"));
    ASSERT_TRUE(log().wait_states(2));
}

// The path ends at the HID device and names no node, so there is nothing to open directly and the
// nodes are searched from 0 instead.
TEST_F(hid_transport, add_message_without_hidraw_runs_the_scan) {
    ASSERT_EQ(init(), 0);
    plug(6, false);
    const auto opened_before = zq::vh::dev_open_log().size();
    zq::vh::emit_uevent(zq::vh::kernel_uevent("add", usb_hid("0003:9901:0305.0009"), "hid"));
    ASSERT_TRUE(log().wait_states(1));
    const auto opened = zq::vh::dev_open_log();
    // Numbers 0 to 5 are tried in vain and 6 matches, which makes 7 opens. The search ends there,
    // so hidraw7 and above do not appear.
    ASSERT_EQ(opened.size(), opened_before + 7);  // hidraw0 .. hidraw6
    EXPECT_EQ(opened.back(), "/dev/hidraw6");
}

// One connection at a time: while node 2 is open, a valid add message for node 3 must not even
// open it, let alone report a second 1.
TEST_F(hid_transport, add_while_open_is_passed_over) {
    ASSERT_EQ(init(), 0);
    plug_connected(2);
    plug(3);  // a second scanner with the same IDs
    ASSERT_TRUE(sync_hotplug());
    EXPECT_EQ(zq::vh::open_count(3), 0);
    EXPECT_EQ(log().state_list(), std::vector<uint8_t>{1});
}

// The remove has to come from the kernel, carry the scanner's IDs on a USB path and name exactly
// the open node. Among the ignored ones, hidraw22 begins with hidraw2, so a comparison of the
// beginning alone would release the wrong node.
TEST_F(hid_transport, remove_rule_releases_only_the_open_node) {
    ASSERT_EQ(init(), 0);
    auto& ours = plug_connected(2);
    plug(3);
    ASSERT_TRUE(sync_hotplug());
    using zq::vh::kernel_uevent;
    const std::string ours_path = zq::vh::hidraw_devpath(2, k_vid, k_pid);
    zq::vh::uevent_options from_port;
    from_port.sender_port = 77;
    const std::vector<std::pair<std::string, zq::vh::uevent_options>> ignored = {
        {kernel_uevent("remove", usb_hid("0003:1234:5678.0004/hidraw/hidraw2"), "hidraw"), {}},
        {kernel_uevent("remove", "/devices/virtual/misc/uhid/0003:9901:0305.0004/hidraw/hidraw2",
                       "hidraw"),
         {}},
        {kernel_uevent("remove", usb_hid("0003:9901:0305.0004/hidraw/hidraw22"), "hidraw"), {}},
        {kernel_uevent("remove", usb_hid("0003:9901:0305.0004"), "hid"), {}},
        {kernel_uevent("unbind", ours_path, "hidraw"), {}},
        {kernel_uevent("remove", ours_path, "hidraw"), from_port},
    };
    for (const auto& [text, options] : ignored) zq::vh::emit_uevent(text, options);
    // Node 3 has the same IDs as the open one, so only the node's name keeps this removal from
    // ending the connection.
    ASSERT_TRUE(zq::vh::unplug(3));  // the other scanner goes, with the kernel's messages
    ASSERT_TRUE(sync_hotplug());
    EXPECT_EQ(log().state_list(), std::vector<uint8_t>{1});
    // An unchanged state list could hide a node that was closed without a report; data going both
    // ways shows that it is still in use.
    round_trip(ours);
    // The same text as the last ignored message, now with the default sender, so the port alone
    // made the difference.
    zq::vh::emit_uevent(kernel_uevent("remove", ours_path, "hidraw"));
    ASSERT_TRUE(log().wait_states(2));
    EXPECT_EQ(log().state_list(), (std::vector<uint8_t>{1, 0}));
}

// The loss shows first on the node itself, and the kernel's messages follow later. Both describe
// one unplugging and may produce only one 0 between them.
TEST_F(hid_transport, hang_up_without_messages_releases_once) {
    ASSERT_EQ(init(), 0);
    auto& link = plug_connected(4);
    round_trip(link);
    ASSERT_TRUE(zq::vh::hang_up(4));
    ASSERT_TRUE(log().wait_states(2));
    ASSERT_TRUE(sync_hotplug());
    // The kernel's remove messages arriving afterwards change nothing either.
    ASSERT_TRUE(zq::vh::unplug(4));
    ASSERT_TRUE(sync_hotplug());
    EXPECT_EQ(log().state_list(), (std::vector<uint8_t>{1, 0}));
    // The transport is still alive: a new plug is adopted.
    plug_connected(5);
    EXPECT_EQ(log().state_list(), (std::vector<uint8_t>{1, 0, 1}));
}

TEST_F(hid_transport, lost_add_messages_are_recovered_by_ascan) {
    ASSERT_EQ(init(), 0);
    zq::vh::plug_options o;
    // The node exists but its add messages do not arrive, so the monitor has to learn of the loss
    // and search. Number 7 lies within the range of the scan, which ends at 19.
    o.uevent.lost = true;
    const int fd = zq::vh::plug(7, k_vid, k_pid, zq::vh::bus_usb, o);
    ASSERT_GE(fd, 0);
    links_.push_back(std::make_unique<zq::vs::hid_report_link>(fd));
    ASSERT_TRUE(log().wait_states(1));
    round_trip(*links_.back());
}

// No remove message names the node here. However the loss is noticed, the list must end with a
// single 0, which is why it is compared in full after the hot-plug side has settled.
TEST_F(hid_transport, unplug_with_lost_messages_is_still_released) {
    ASSERT_EQ(init(), 0);
    plug_connected(7);
    zq::vh::uevent_options lost;
    lost.lost = true;
    ASSERT_TRUE(zq::vh::unplug(7, true, lost));
    ASSERT_TRUE(log().wait_states(2));
    ASSERT_TRUE(sync_hotplug());
    EXPECT_EQ(log().state_list(), (std::vector<uint8_t>{1, 0}));
}

// The sender's uid can be judged only if the socket asks for credentials. The large buffer, at
// least 1 << 20 = 1048576 bytes, makes it less likely that a burst of messages overflows the
// socket and some are lost.
TEST_F(hid_transport, monitor_asks_for_credentials_and_alarge_buffer) {
    ASSERT_EQ(init(), 0);
    EXPECT_TRUE(zq::vh::monitor_passcred());
    EXPECT_GE(zq::vh::monitor_rcvbuf(), 1 << 20);
}

// The scanner stays plugged between cycles, so the first connection comes through the monitor and
// the later ones from the scan in init. `expected` grows by a 1 and a 0 per cycle, and by two more
// in the third, reaching 2, 4, 8 and 10 entries.
TEST_F(hid_transport, init_deinit_cycles_close_the_socket_and_report_in_alternation) {
    std::vector<uint8_t> expected;
    for (int cycle = 0; cycle < 4; ++cycle) {
        ASSERT_EQ(init(), 0);
        EXPECT_EQ(zq::vh::monitor_count(), 1);
        if (cycle == 0) {
            plug_connected(1);  // through the monitor
        } else {
            // No wait is needed since the scan reports before init returns. In the second cycle
            // `expected` holds 2 entries and the list must already have 3.
            ASSERT_EQ(log().state_list().size(), expected.size() + 1);  // found by the scan
        }
        expected.push_back(1);
        round_trip(*links_[0]);
        if (cycle == 2) {  // the new monitor follows plugging too
            ASSERT_TRUE(zq::vh::unplug(1));
            ASSERT_TRUE(log().wait_states(expected.size() + 1));
            // The old link belongs to the node that has gone. Clearing the list makes the new link
            // number 0 again, which the round trip of the next cycle uses.
            links_.clear();
            plug_connected(1);
            expected.push_back(0);
            expected.push_back(1);
        }
        ASSERT_EQ(hal_hid_class_deinit(), 0);
        // Deinit reports the end of the connection before it returns, so the full list can be
        // compared at once.
        expected.push_back(0);
        EXPECT_EQ(log().state_list(), expected);
        EXPECT_EQ(zq::vh::monitor_count(), 0);
    }
}

// A 0 is due only after a 1. The first two calls end without a connection and stay silent; with a
// scanner plugged, the third reports the 0 on the thread that called deinit.
TEST_F(hid_transport, deinit_reports_only_areported_connection) {
    EXPECT_EQ(hal_hid_class_deinit(), 0);  // never initialised
    ASSERT_EQ(init(), 0);
    ASSERT_EQ(hal_hid_class_deinit(), 0);
    EXPECT_TRUE(log().state_list().empty());
    plug(0, false);
    ASSERT_EQ(init(), 0);
    ASSERT_EQ(hal_hid_class_deinit(), 0);
    EXPECT_EQ(log().state_list(), (std::vector<uint8_t>{1, 0}));
    EXPECT_EQ(log().state_reports()[1].thread, std::this_thread::get_id());
}

}  // namespace
}  // namespace zq::test
