// The HID-POS transport (hal_hid_class_*) of libzq_hidpos on virtual hidraw nodes, with
// the core left out: discovery, adoption and release, the hot-plug rules, the report
// framing in both directions and the receive FIFO.
#include <errno.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hid_rig.h"
#include "zq_hal_hid.h"

namespace zq::test {
namespace {

using namespace std::chrono_literals;
using report = zq::vs::hid_report_link::report;

// What the transport reported through its two functions.
struct transport_log {
    // Guards the four vectors below: the transport calls on_state and on_data from its own threads
    // as well as from the test's, so code that reads a vector directly must hold this lock.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<uint8_t> states;
    // Runs parallel to states: entry i here and in state_params belongs to the same call as
    // states[i].
    std::vector<std::thread::id> state_threads;
    std::vector<void*> state_params;
    std::vector<std::vector<uint8_t>> payloads;

    // One log for the whole process, because the data callback carries no user pointer through
    // which a test could find its own. Its contents outlive a test, so SetUp has to clear it.
    static transport_log& get() {
        static transport_log log;
        return log;
    }
    void clear() {
        std::lock_guard lock(mu);
        states.clear();
        state_threads.clear();
        state_params.clear();
        payloads.clear();
    }
    static void on_state(void* param, uint8_t state) {
        auto& l = get();
        {
            // All three vectors grow under one lock, so a waiter that sees n states also finds n
            // threads and n parameters. The notify comes after the block, so a woken waiter does
            // not run straight into a held mutex.
            std::lock_guard lock(l.mu);
            l.states.push_back(state);
            l.state_threads.push_back(std::this_thread::get_id());
            l.state_params.push_back(param);
        }
        l.cv.notify_all();
    }
    static void on_data(uint8_t* data, uint32_t length) {
        auto& l = get();
        {
            std::lock_guard lock(l.mu);
            // Copies the bytes, so the log does not depend on the transport's buffer after the
            // call. A length of 0 still adds an empty entry, which the length_zero case counts as
            // a call.
            l.payloads.emplace_back(data, data + length);
        }
        l.cv.notify_all();
    }
    std::vector<uint8_t> state_list() {
        std::lock_guard lock(mu);
        return states;
    }
    // n is the total since the last clear, not the number still to come, so callers pass a running
    // count. Returns false when k_deadline passes first.
    bool wait_states(size_t n) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, k_deadline, [&] { return states.size() >= n; });
    }
    bool wait_payloads(size_t n) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, k_deadline, [&] { return payloads.size() >= n; });
    }
    std::vector<std::vector<uint8_t>> payload_list() {
        std::lock_guard lock(mu);
        return payloads;
    }
};

// Sends node N's own add message, and nothing else.
void announce(int node) {
    // The path is built from k_vid and k_pid, so this suits only nodes plugged with the default
    // IDs.
    zq::vh::emit_uevent(
        zq::vh::kernel_uevent("add", zq::vh::hidraw_devpath(node, k_vid, k_pid), "hidraw"));
}

// Only its address matters: it is the parameter that must come back unchanged with each state
// report.
int s_state_param;

class hid_transport : public ::testing::Test {
  protected:
    // The functions are registered before any init, because init itself reports a scanner that its
    // scan finds. The log is cleared first, so counts start from zero in each test.
    void SetUp() override {
        zq::vh::reset();
        log().clear();
        ASSERT_EQ(hal_hid_class_rcv_data_fun_register(transport_log::on_data), 0);
        ASSERT_EQ(hal_hid_class_state_fun_register(&s_state_param, transport_log::on_state), 0);
    }
    void TearDown() override {
        // Deinit comes first, so the transport has let go of its node before the scanner's end and
        // the virtual devices disappear. It is harmless after a test that has already called it:
        // deinit without init returns 0.
        hal_hid_class_deinit();
        links_.clear();
        zq::vh::reset();
    }
    static transport_log& log() { return transport_log::get(); }
    int32_t init(uint16_t vid = k_vid, uint16_t pid = k_pid) {
        return hal_hid_class_init(vid, pid, 0x0101);
    }
    // With emit false the node exists but no message tells of it, so only a scan or a later
    // announce can lead to it. The returned reference stays good when links_ grows, since the
    // vector holds pointers, but it ends with links_.clear().
    zq::vs::hid_report_link& plug(int node, bool emit = true, uint16_t vid = k_vid,
                                  uint16_t pid = k_pid, uint32_t bus = zq::vh::bus_usb) {
        auto link = plug_scanner(node, emit, vid, pid, bus);
        EXPECT_NE(link, nullptr);
        links_.push_back(std::move(link));
        return *links_.back();
    }
    // Plugs a node and waits for the transport to report it and for the hot-plug thread
    // to be done with the plug's messages (which could otherwise act on a later device of
    // the same node).
    zq::vs::hid_report_link& plug_connected(int node) {
        // Works off older messages before counting, so that a late report about an earlier device
        // is not taken for this one.
        EXPECT_TRUE(sync_hotplug());
        const size_t before = log().state_list().size();
        auto& link = plug(node);
        EXPECT_TRUE(log().wait_states(before + 1));
        EXPECT_TRUE(sync_hotplug());
        return link;
    }
    std::vector<uint8_t> drain_fifo() {
        // More than the 65536 bytes the FIFO holds, so one read empties it. A result of 0 or less
        // becomes an empty vector.
        std::vector<uint8_t> out(70000);
        const int32_t n = hal_hid_class_rcv(out.data(), static_cast<uint32_t>(out.size()), 0);
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return out;
    }
    // A round trip through the node: the scanner's report reaches the transport.
    void round_trip(zq::vs::hid_report_link& link) {
        // Counts first, so that only a new payload ends the wait. The report is ID 0x09, then
        // payload length 1, then the payload byte. A failed ASSERT in this helper leaves only the
        // helper; the calling test runs on, marked as failed.
        const size_t before = log().payload_list().size();
        report r{};
        r[0] = 0x09;
        r[1] = 1;
        r[2] = 0x5A;
        link.send_report(r);
        ASSERT_TRUE(log().wait_payloads(before + 1));
    }

    // Owns the scanner ends of the plugged nodes, in the order they were plugged.
    std::vector<std::unique_ptr<zq::vs::hid_report_link>> links_;
};

// ---- discovery ------------------------------------------------------------------------

TEST_F(hid_transport, scanner_attached_before_init_is_reported_on_the_callers_thread) {
    // No add message is sent, so only the scan inside init can find the node. The state is checked
    // without a wait because the report must have been made before init returns.
    plug(3, false);
    ASSERT_EQ(init(), 0);
    ASSERT_EQ(log().state_list(), std::vector<uint8_t>{1});
    {
        std::lock_guard lock(log().mu);
        EXPECT_EQ(log().state_threads[0], std::this_thread::get_id());
        EXPECT_EQ(log().state_params[0], &s_state_param);
    }
    // One open in all: the transport reads the IDs and keeps the node through the same open.
    EXPECT_EQ(zq::vh::open_count(3), 1);
}

TEST_F(hid_transport, init_without_scanner_reports_nothing_and_refuses_sends) {
    ASSERT_EQ(init(), 0);
    // Lets the hot-plug thread finish what is pending, so that the empty list means "nothing
    // found" and not "not yet looked".
    ASSERT_TRUE(sync_hotplug());
    EXPECT_TRUE(log().state_list().empty());
    uint8_t byte = 1;
    // Without a scanner the two directions differ: a send is an error, -1, while a read simply
    // finds no bytes, 0.
    EXPECT_EQ(hal_hid_class_send(&byte, 1), -1);
    EXPECT_EQ(hal_hid_class_rcv(&byte, 1, 0), 0);
}

TEST_F(hid_transport, scan_probes_nodes_zero_to_nineteen_only_and_finds_nineteen) {
    // Both nodes carry the scanner's IDs, so only the node number can explain why one is adopted
    // and the other is not even opened.
    plug(20, false);
    auto& link = plug(19, false);
    ASSERT_EQ(init(), 0);
    ASSERT_EQ(log().state_list(), std::vector<uint8_t>{1});
    EXPECT_EQ(zq::vh::open_count(19), 1);
    EXPECT_EQ(zq::vh::open_count(20), 0);
    std::vector<std::string> probed;
    for (const auto& path : zq::vh::dev_open_log()) {
        // rfind with position 0 is a "starts with" test; it drops any other device paths from the
        // log.
        if (path.rfind("/dev/hidraw", 0) == 0) probed.push_back(path);
    }
    std::vector<std::string> expected;
    for (int n = 0; n <= 19; ++n) expected.push_back("/dev/hidraw" + std::to_string(n));
    // Compares order as well as content: each node from 0 to 19 is tried once, ascending,
    // including those that do not exist.
    EXPECT_EQ(probed, expected);
    round_trip(link);
}

TEST_F(hid_transport, node_twenty_is_found_through_the_monitor) {
    plug(20, false);
    ASSERT_EQ(init(), 0);
    ASSERT_TRUE(sync_hotplug());
    EXPECT_TRUE(log().state_list().empty());
    // The message names the node, so the limit of 19 that holds for the scan does not apply here.
    announce(20);
    ASSERT_TRUE(log().wait_states(1));
    EXPECT_EQ(zq::vh::open_count(20), 1);
    round_trip(*links_[0]);
}

TEST_F(hid_transport, scan_skips_other_ids_and_adopts_any_bus_type) {
    // Node 0 differs in both IDs and node 1 in the product only, so a match on the vendor alone
    // would stop at node 1. Node 2 has the right IDs on Bluetooth instead of USB.
    plug(0, false, 0x1234, 0x5678);
    plug(1, false, k_vid, 0x0306);
    auto& ours = plug(2, false, k_vid, k_pid, zq::vh::bus_bluetooth);
    ASSERT_EQ(init(), 0);
    ASSERT_EQ(log().state_list(), std::vector<uint8_t>{1});
    // The scan has to open a node to learn its IDs, so the two rejected ones count one open each.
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
        // expected still has its size from before this cycle, so the waits are for 2, 4 and 6
        // reports in turn.
        ASSERT_TRUE(log().wait_states(expected.size() + 2));
        expected.push_back(1);
        expected.push_back(0);
        // Later remove messages change nothing.
        zq::vh::emit_uevent(
            zq::vh::kernel_uevent("remove", zq::vh::hidraw_devpath(1, k_vid, k_pid), "hidraw"));
        ASSERT_TRUE(sync_hotplug());
        EXPECT_EQ(log().state_list(), expected);
        uint8_t byte = 1;
        // The release has taken effect for senders too, not only in the report.
        EXPECT_EQ(hal_hid_class_send(&byte, 1), -1);
    }
    std::lock_guard lock(log().mu);
    // Init found no scanner, so all reports here come from plugging and none may arrive on the
    // test's own thread.
    for (const auto& id : log().state_threads) EXPECT_NE(id, std::this_thread::get_id());
}

// Messages the add rule must pass over. Node 2 (the scanner's IDs) is plugged without
// messages; none of these may open it, nor open any other path.
struct ignored_add {
    // Also becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    std::string text;
    zq::vh::uevent_options options;
};

std::string usb_hid(const char* ids) {
    return std::string("/devices/pci0000:00/0000:00:14.0/usb1/1-4/1-4:1.0/") + ids;
}

std::vector<ignored_add> ignored_adds() {
    using zq::vh::kernel_uevent;
    const std::string ours = usb_hid("0003:9901:0305.0004");
    // Each option set departs from the defaults in one field, and the messages sent with them are
    // otherwise right, so a case can fail only through that field.
    zq::vh::uevent_options from_port, udev_group, user_uid, truncated;
    from_port.sender_port = 4242;
    udev_group.groups = 2;
    user_uid.uid = 1000;
    truncated.truncated = true;
    // The cases built with kernel_uevent are complete messages with one wrong property. Those
    // written as "add@..." have only the header text and try the parsing of the node name: a path
    // that climbs out with "..", a name without digits, one with a letter behind them, one of 66
    // characters, none at all.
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
    // Plugged after init, so the scan in init cannot have taken it.
    plug(2, false);
    ASSERT_TRUE(sync_hotplug());
    // Taken after init's own probes, so any growth from here on comes from the message under test.
    const auto opened_before = zq::vh::dev_open_log().size();
    zq::vh::emit_uevent(GetParam().text, GetParam().options);
    ASSERT_TRUE(sync_hotplug());
    EXPECT_TRUE(log().state_list().empty());
    EXPECT_EQ(zq::vh::open_count(2), 0);
    // The log covers every path, so it also catches an attempt to open something other than node
    // 2, as the "escape" and "parent_dir" texts would provoke.
    EXPECT_EQ(zq::vh::dev_open_log().size(), opened_before);
    // The rule still works for the right message.
    zq::vh::emit_uevent(
        zq::vh::kernel_uevent("add", zq::vh::hidraw_devpath(2, k_vid, k_pid), "hidraw"));
    ASSERT_TRUE(log().wait_states(1));
    EXPECT_EQ(zq::vh::open_count(2), 1);
}

INSTANTIATE_TEST_SUITE_P(cases, hid_add_rule, ::testing::ValuesIn(ignored_adds()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(hid_transport, ids_are_matched_in_upper_case_only) {
    // These IDs contain letters; the default ones are digits only and could not show a difference
    // in case.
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
    // The remove rule compares in the same way: the lower-case path leaves the node open, and only
    // the upper-case one below releases it.
    zq::vh::emit_uevent(zq::vh::kernel_uevent("remove", lower, "hidraw"));
    ASSERT_TRUE(sync_hotplug());
    EXPECT_EQ(log().state_list(), std::vector<uint8_t>{1});
    zq::vh::emit_uevent(zq::vh::kernel_uevent("remove", upper, "hidraw"));
    ASSERT_TRUE(log().wait_states(2));
}

TEST_F(hid_transport, add_message_without_hidraw_runs_the_scan) {
    ASSERT_EQ(init(), 0);
    // Nothing is sent for the hidraw node itself; the message below names just the HID device
    // above it, so the transport has to search for the node.
    plug(6, false);
    const auto opened_before = zq::vh::dev_open_log().size();
    zq::vh::emit_uevent(zq::vh::kernel_uevent("add", usb_hid("0003:9901:0305.0009"), "hid"));
    ASSERT_TRUE(log().wait_states(1));
    const auto opened = zq::vh::dev_open_log();
    // The scan ends at the first match: seven opens, not the twenty of a scan that finds nothing.
    ASSERT_EQ(opened.size(), opened_before + 7);  // hidraw0 .. hidraw6
    EXPECT_EQ(opened.back(), "/dev/hidraw6");
}

TEST_F(hid_transport, add_while_open_is_passed_over) {
    ASSERT_EQ(init(), 0);
    plug_connected(2);
    // This one does send its messages, and they match the add rule; they are passed over only
    // because node 2 is already open.
    plug(3);  // a second scanner with the same IDs
    ASSERT_TRUE(sync_hotplug());
    EXPECT_EQ(zq::vh::open_count(3), 0);
    EXPECT_EQ(log().state_list(), std::vector<uint8_t>{1});
}

TEST_F(hid_transport, remove_rule_releases_only_the_open_node) {
    ASSERT_EQ(init(), 0);
    auto& ours = plug_connected(2);
    plug(3);
    ASSERT_TRUE(sync_hotplug());
    using zq::vh::kernel_uevent;
    const std::string ours_path = zq::vh::hidraw_devpath(2, k_vid, k_pid);
    zq::vh::uevent_options from_port;
    from_port.sender_port = 77;
    // Each entry misses the remove rule in one respect. "hidraw22" begins with the open node's
    // name, so it shows that the whole name is compared and not just its start.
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
    ASSERT_TRUE(zq::vh::unplug(3));  // the other scanner goes, with the kernel's messages
    ASSERT_TRUE(sync_hotplug());
    EXPECT_EQ(log().state_list(), std::vector<uint8_t>{1});
    // A state list without a 0 is not enough: the round trip shows that the node is still being
    // read.
    round_trip(ours);
    // The device is still there, so this release is due to the message alone.
    zq::vh::emit_uevent(kernel_uevent("remove", ours_path, "hidraw"));
    ASSERT_TRUE(log().wait_states(2));
    EXPECT_EQ(log().state_list(), (std::vector<uint8_t>{1, 0}));
}

TEST_F(hid_transport, hang_up_without_messages_releases_once) {
    ASSERT_EQ(init(), 0);
    auto& link = plug_connected(4);
    round_trip(link);
    // The node fails without any message, so the transport must notice the loss on the node
    // itself.
    ASSERT_TRUE(zq::vh::hang_up(4));
    ASSERT_TRUE(log().wait_states(2));
    ASSERT_TRUE(sync_hotplug());
    // The kernel's remove messages arriving afterwards change nothing either.
    ASSERT_TRUE(zq::vh::unplug(4));
    ASSERT_TRUE(sync_hotplug());
    // The loss shows up twice, as the hang-up and as the remove messages, but is reported as one
    // 0.
    EXPECT_EQ(log().state_list(), (std::vector<uint8_t>{1, 0}));
    // The transport is still alive: a new plug is adopted.
    plug_connected(5);
    EXPECT_EQ(log().state_list(), (std::vector<uint8_t>{1, 0, 1}));
}

TEST_F(hid_transport, open_is_retried_while_the_node_is_not_ready) {
    ASSERT_EQ(init(), 0);
    size_t states = 0;
    for (int error : {EACCES, ENOENT}) {
        plug(2, false);
        // The next two opens fail and the third succeeds, so a single announce is enough only if
        // the transport tries again by itself.
        zq::vh::set_open_error(2, error, 2);
        announce(2);
        ASSERT_TRUE(log().wait_states(++states)) << error;
        ASSERT_TRUE(zq::vh::unplug(2));
        ASSERT_TRUE(log().wait_states(++states)) << error;
        // Drops the old scanner's end before the same node is plugged for the next error.
        links_.clear();
    }
    // Counts successful opens only: one per error, although four others failed.
    EXPECT_EQ(zq::vh::open_count(2), 2);
}

TEST_F(hid_transport, open_retry_gives_up) {
    ASSERT_EQ(init(), 0);
    plug(2, false);
    // Far more failures than the transport will try, so the retrying must end by its own limit.
    zq::vh::set_open_error(2, EACCES, 1000000);
    announce(2);
    ASSERT_TRUE(sync_hotplug());  // about two seconds of retrying
    EXPECT_TRUE(log().state_list().empty());
    EXPECT_EQ(zq::vh::open_count(2), 0);
    zq::vh::set_open_error(2, 0, 0);
    // Giving up is not remembered against the node: with the error gone, a new add message gets it
    // adopted.
    announce(2);
    ASSERT_TRUE(log().wait_states(1));
}

TEST_F(hid_transport, other_open_errors_are_not_retried) {
    ASSERT_EQ(init(), 0);
    plug(2, false);
    // Only one open fails, so a single retry would succeed and report a 1. The empty list below
    // therefore proves that there was none.
    zq::vh::set_open_error(2, EIO, 1);
    announce(2);
    ASSERT_TRUE(sync_hotplug());
    EXPECT_TRUE(log().state_list().empty());
    EXPECT_EQ(zq::vh::open_count(2), 0);
    announce(2);  // the next add message tries again
    ASSERT_TRUE(log().wait_states(1));
}

TEST_F(hid_transport, lost_add_messages_are_recovered_by_ascan) {
    ASSERT_EQ(init(), 0);
    zq::vh::plug_options o;
    // The node appears but its messages do not arrive, and the test sends no others. The rig is
    // called directly because the fixture's plug() has no way to pass these options.
    o.uevent.lost = true;
    const int fd = zq::vh::plug(7, k_vid, k_pid, zq::vh::bus_usb, o);
    ASSERT_GE(fd, 0);
    links_.push_back(std::make_unique<zq::vs::hid_report_link>(fd));
    ASSERT_TRUE(log().wait_states(1));
    round_trip(*links_.back());
}

TEST_F(hid_transport, unplug_with_lost_messages_is_still_released) {
    ASSERT_EQ(init(), 0);
    plug_connected(7);
    zq::vh::uevent_options lost;
    lost.lost = true;
    ASSERT_TRUE(zq::vh::unplug(7, true, lost));
    ASSERT_TRUE(log().wait_states(2));
    ASSERT_TRUE(sync_hotplug());
    // However the loss was noticed, it gives exactly one 0.
    EXPECT_EQ(log().state_list(), (std::vector<uint8_t>{1, 0}));
}

TEST_F(hid_transport, monitor_asks_for_credentials_and_alarge_buffer) {
    ASSERT_EQ(init(), 0);
    // With credentials the kernel attaches the sender's user ID to each message, which is what
    // lets the transport turn down the "non_root" case.
    EXPECT_TRUE(zq::vh::monitor_passcred());
    // At least 1048576 bytes, so that a burst of messages has room to wait.
    EXPECT_GE(zq::vh::monitor_rcvbuf(), 1 << 20);
}

TEST_F(hid_transport, init_deinit_cycles_close_the_socket_and_report_in_alternation) {
    std::vector<uint8_t> expected;
    for (int cycle = 0; cycle < 4; ++cycle) {
        ASSERT_EQ(init(), 0);
        EXPECT_EQ(zq::vh::monitor_count(), 1);
        if (cycle == 0) {
            plug_connected(1);  // through the monitor
        } else {
            // The node stayed plugged through the deinit, so the scan in init has already reported
            // it and no wait is needed.
            ASSERT_EQ(log().state_list().size(), expected.size() + 1);  // found by the scan
        }
        expected.push_back(1);
        round_trip(*links_[0]);
        if (cycle == 2) {  // the new monitor follows plugging too
            ASSERT_TRUE(zq::vh::unplug(1));
            // In this cycle expected holds 1,0,1,0,1, so the wait is for the sixth report, the 0
            // of the unplug. The replug adds the seventh and deinit the eighth.
            ASSERT_TRUE(log().wait_states(expected.size() + 1));
            // The new link must become links_[0], which the next cycle's round trip uses.
            links_.clear();
            plug_connected(1);
            expected.push_back(0);
            expected.push_back(1);
        }
        ASSERT_EQ(hal_hid_class_deinit(), 0);
        expected.push_back(0);
        EXPECT_EQ(log().state_list(), expected);
        // Deinit has closed the monitor's socket by the time it returns, so cycles do not pile up
        // sockets.
        EXPECT_EQ(zq::vh::monitor_count(), 0);
    }
}

TEST_F(hid_transport, deinit_reports_only_areported_connection) {
    EXPECT_EQ(hal_hid_class_deinit(), 0);  // never initialised
    ASSERT_EQ(init(), 0);
    ASSERT_EQ(hal_hid_class_deinit(), 0);
    // Init and deinit without a scanner leave no trace: a 0 is reported only where a 1 went
    // before.
    EXPECT_TRUE(log().state_list().empty());
    plug(0, false);
    ASSERT_EQ(init(), 0);
    ASSERT_EQ(hal_hid_class_deinit(), 0);
    EXPECT_EQ(log().state_list(), (std::vector<uint8_t>{1, 0}));
    std::lock_guard lock(log().mu);
    // Entry 1 is the 0 from deinit, reported on the thread that called it.
    EXPECT_EQ(log().state_threads[1], std::this_thread::get_id());
}

// ---- registration ---------------------------------------------------------------------

TEST_F(hid_transport, null_registrations_are_refused_and_keep_the_previous_function) {
    EXPECT_EQ(hal_hid_class_rcv_data_fun_register(nullptr), -1);
    int other_param = 0;
    // Passes a different parameter along with the null function, to show that a refused call does
    // not replace half of the pair.
    EXPECT_EQ(hal_hid_class_state_fun_register(&other_param, nullptr), -1);
    auto& link = plug(0, false);
    ASSERT_EQ(init(), 0);
    ASSERT_EQ(log().state_list(), std::vector<uint8_t>{1});
    {
        std::lock_guard lock(log().mu);
        EXPECT_EQ(log().state_params[0], &s_state_param);
    }
    // Data still arrives, so the receive function from SetUp survived its refused replacement as
    // well.
    round_trip(link);
}

// ---- reports --------------------------------------------------------------------------

struct chunk_case {
    uint32_t length;
    // A report carries at most 56 payload bytes, and the flag is 1 while more follow. So 120 bytes
    // go as 56, 56 and 8 with flags 1, 1, 0, and 112 bytes end with a full report whose flag is 0,
    // without an empty one behind it.
    std::vector<std::pair<uint8_t, uint8_t>> reports;  // payload length, continuation flag
};

class hid_send : public hid_transport, public ::testing::WithParamInterface<chunk_case> {};

TEST_P(hid_send, splits_into_reports_byte_exact) {
    auto& link = plug(0, false);
    ASSERT_EQ(init(), 0);
    std::vector<uint8_t> data(GetParam().length);
    // 7 is odd, so the values repeat only after 256 bytes. Within the 120 bytes used here each is
    // different, and a wrong offset cannot go unnoticed.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
    ASSERT_EQ(hal_hid_class_send(data.data(), static_cast<uint32_t>(data.size())), 0);
    const auto& shape = GetParam().reports;
    ASSERT_TRUE(link.wait_reports(shape.size(), k_deadline));
    const auto reports = link.reports();
    ASSERT_EQ(reports.size(), shape.size());
    size_t offset = 0;
    for (size_t i = 0; i < shape.size(); ++i) {
        // Starts as all zeros, so the bytes between the payload and the flag in byte 63 are
        // checked too: they must be sent as 0.
        report expected{};
        expected[0] = 0x09;
        expected[1] = shape[i].first;
        std::copy_n(data.begin() + static_cast<long>(offset), shape[i].first, expected.begin() + 2);
        expected[63] = shape[i].second;
        offset += shape[i].first;
        EXPECT_EQ(reports[i], expected) << "report " << i;
    }
    EXPECT_EQ(offset, data.size());
}

INSTANTIATE_TEST_SUITE_P(cases, hid_send,
                         ::testing::Values(chunk_case{1, {{1, 0}}}, chunk_case{56, {{56, 0}}},
                                           chunk_case{57, {{56, 1}, {1, 0}}},
                                           chunk_case{112, {{56, 1}, {56, 0}}},
                                           chunk_case{120, {{56, 1}, {56, 1}, {8, 0}}}),
                         [](const auto& info) { return std::to_string(info.param.length); });

TEST_F(hid_transport, send_refuses_null_and_empty) {
    auto& link = plug(0, false);
    ASSERT_EQ(init(), 0);
    uint8_t byte = 1;
    EXPECT_EQ(hal_hid_class_send(nullptr, 4), -1);
    EXPECT_EQ(hal_hid_class_send(&byte, 0), -1);
    ASSERT_EQ(hal_hid_class_send(&byte, 1), 0);
    ASSERT_TRUE(link.wait_reports(1, k_deadline));
    // Exactly one report, from the valid send: the refused calls wrote nothing to the node.
    EXPECT_EQ(link.reports().size(), 1u);
}

TEST_F(hid_transport, concurrent_sends_never_interleave_reports) {
    auto& link = plug(0, false);
    ASSERT_EQ(init(), 0);
    constexpr int k_frames = 20;
    auto sender = [](uint8_t fill) {
        // 150 bytes make three reports of 56, 56 and 38, each holding the sender's fill byte at
        // index 2.
        std::vector<uint8_t> data(150, fill);
        for (int i = 0; i < k_frames; ++i) hal_hid_class_send(data.data(), 150);
    };
    std::thread a(sender, 0xAA), b(sender, 0xBB);
    a.join();
    b.join();
    // Two senders with 20 frames of three reports make 120.
    ASSERT_TRUE(link.wait_reports(2 * k_frames * 3, k_deadline));
    const auto reports = link.reports();
    // If a send is one unit, every group of three comes from one sender, and its third report ends
    // the frame with flag 0. A mix of 0xAA and 0xBB in a group means two sends overlapped.
    for (size_t i = 0; i + 2 < reports.size(); i += 3) {
        EXPECT_EQ(reports[i][2], reports[i + 1][2]);
        EXPECT_EQ(reports[i][2], reports[i + 2][2]);
        EXPECT_EQ(reports[i + 2][63], 0);
    }
}

struct input_case {
    const char* name;
    std::vector<uint8_t> head;  // report bytes from 0 on; the rest up to 64 is 0x61.. filler
    size_t fifo_bytes;          // payload bytes that reach the FIFO
    // 0 and -1 are different results: a report with length 0 still reaches the function, one with
    // a foreign report ID does not.
    int callback_length;        // length given to the receive function, -1: not called
};

class hid_input : public hid_transport, public ::testing::WithParamInterface<input_case> {};

TEST_P(hid_input, report_is_handled) {
    auto& link = plug(0, false);
    ASSERT_EQ(init(), 0);
    const input_case& c = GetParam();
    report r{};
    // Neighbouring bytes differ, so a payload taken from the wrong place in the report shows.
    for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<uint8_t>(0x40 + i);
    std::copy(c.head.begin(), c.head.end(), r.begin());
    link.send_report(r);
    // A marker report behind it shows when the first has been dealt with.
    report marker{};
    marker[0] = 0x09;
    marker[1] = 1;
    marker[2] = 0xEE;
    link.send_report(marker);
    // The marker accounts for one call, and the report under test for a second unless it is
    // dropped.
    const size_t calls = c.callback_length < 0 ? 1 : 2;
    ASSERT_TRUE(log().wait_payloads(calls));
    const auto payloads = log().payload_list();
    ASSERT_EQ(payloads.size(), calls);
    // Taken from the report as sent, starting behind ID and length. For the stated lengths 63 and
    // 255 it is the 62 bytes that a 64-byte report can really hold.
    std::vector<uint8_t> expected(r.begin() + 2, r.begin() + 2 + static_cast<long>(c.fifo_bytes));
    if (c.callback_length >= 0) {
        EXPECT_EQ(payloads[0].size(), static_cast<size_t>(c.callback_length));
        EXPECT_EQ(payloads[0], expected);
    }
    expected.push_back(0xEE);
    // The marker is the last byte and nothing else is extra, so a dropped report left no bytes in
    // the FIFO.
    EXPECT_EQ(drain_fifo(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    cases, hid_input,
    ::testing::Values(input_case{"plain", {0x09, 3, 'A', 'B', 'C'}, 3, 3},
                      input_case{"full", {0x09, 62}, 62, 62},
                      input_case{"other_report_id", {0x0A, 3, 'A', 'B', 'C'}, 0, -1},
                      input_case{"report_id_zero", {0x00, 3, 'A', 'B', 'C'}, 0, -1},
                      input_case{"length_zero", {0x09, 0}, 0, 0},
                      input_case{"length_63_clamped", {0x09, 63}, 62, 62},
                      input_case{"length_255_clamped", {0x09, 255}, 62, 62}),
    [](const auto& info) { return std::string(info.param.name); });

// A report is read only when all of its payload fits into the FIFO: the rest stay in the
// node until a read from the FIFO has made room, and nothing is cut or lost.
TEST_F(hid_transport, full_fifo_leaves_reports_in_the_node_until_read) {
    auto& link = plug(0, false);
    ASSERT_EQ(init(), 0);
    constexpr size_t k_room = 10;
    std::vector<uint8_t> sent_bytes;
    size_t sent = 0;
    while (sent_bytes.size() < 65536 - k_room) {
        // Fills up to 65526 bytes: 1056 reports of 62 make 65472, and a last one of 54 brings the
        // rest. That leaves 10 bytes free, too few for the next full report.
        const size_t n = std::min<size_t>(62, 65536 - k_room - sent_bytes.size());
        report r{};
        r[0] = 0x09;
        r[1] = static_cast<uint8_t>(n);
        std::fill_n(r.begin() + 2, n, static_cast<uint8_t>(sent));
        link.send_report(r);
        sent_bytes.insert(sent_bytes.end(), r.begin() + 2, r.begin() + 2 + static_cast<long>(n));
        ++sent;
    }
    // All of them must be in the FIFO before the last report is sent, or it might still find room.
    ASSERT_TRUE(log().wait_payloads(sent));
    report last{};
    last[0] = 0x09;
    last[1] = 62;
    for (size_t i = 0; i < 62; ++i) last[2 + i] = static_cast<uint8_t>(0x80 + i);
    link.send_report(last);
    sent_bytes.insert(sent_bytes.end(), last.begin() + 2, last.end());
    // Given time, the reader still leaves it where it is.
    std::this_thread::sleep_for(200ms);
    // Neither a callback nor a single byte of the last report: it is not split to use the 10 free
    // bytes.
    EXPECT_EQ(log().payload_list().size(), sent);
    EXPECT_EQ(hal_hid_class_rcv_buf_len(), static_cast<int32_t>(65536 - k_room));

    std::vector<uint8_t> received(1000);
    // Leaves 1010 bytes free. No new report is sent, so this read alone must set the waiting one
    // moving.
    ASSERT_EQ(hal_hid_class_rcv(received.data(), 1000, 0), 1000);
    ASSERT_TRUE(log().wait_payloads(sent + 1));
    EXPECT_EQ(log().payload_list().back(), std::vector<uint8_t>(last.begin() + 2, last.end()));
    const auto rest = drain_fifo();
    received.insert(received.end(), rest.begin(), rest.end());
    // Covers all bytes in order, across the pause and the wrap from the first read to the rest.
    EXPECT_EQ(received, sent_bytes);
}

TEST_F(hid_transport, fifo_is_closed_while_no_scanner_and_emptied_on_adoption) {
    ASSERT_EQ(init(), 0);
    auto& link = plug_connected(1);
    report r{};
    r[0] = 0x09;
    r[1] = 4;
    link.send_report(r);
    ASSERT_TRUE(log().wait_payloads(1));
    ASSERT_TRUE(zq::vh::unplug(1));
    ASSERT_TRUE(log().wait_states(2));
    // The four bytes are still counted after the unplug, yet the read below returns 0: reading is
    // closed while no scanner is connected.
    EXPECT_EQ(hal_hid_class_rcv_buf_len(), 4);
    uint8_t buf[8];
    EXPECT_EQ(hal_hid_class_rcv(buf, sizeof buf, 0), 0);
    plug_connected(1);
    // Adoption throws the old bytes away, so data from the previous scanner does not run into that
    // of the new one.
    EXPECT_EQ(hal_hid_class_rcv_buf_len(), 0);
    // Clearing a FIFO that is already empty counts as success.
    EXPECT_EQ(hal_hid_class_rcv_buf_clear(), 0);
}

}  // namespace
}  // namespace zq::test
