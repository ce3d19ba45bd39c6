// SPDX-License-Identifier: MIT
// Several HID-POS scanners at once on virtual hidraw nodes: what each node tells of its
// device (name, physical path, serial number), the list of attached scanners, and
// hid_device objects that each adopt and follow their own scanner across unplug and plug,
// and never a node another object holds.
#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "event_recorder.h"
#include "hal/hid/hal_hid_device.h"
#include "hal/hid/hal_hid_list.h"
#include "hid_session.h"

namespace zq::test {
namespace {

// A virtual scanner plugged with the given serial number (and USB port, 0 = chosen).
std::unique_ptr<zq::vs::hid_report_link> plug_identified(int node, const std::string& serial,
                                                         bool emit_uevents, unsigned usb_port = 0,
                                                         uint16_t pid = k_pid) {
    zq::vh::plug_options o;
    o.emit_uevents = emit_uevents;
    o.usb_port = usb_port;
    o.uniq = serial;
    const int fd = zq::vh::plug(node, k_vid, pid, zq::vh::bus_usb, o);
    if (fd < 0) return nullptr;
    return std::make_unique<zq::vs::hid_report_link>(fd);
}

// Returns once every hot-plug thread has handled every message sent before the call.
bool sync_hotplug() {
    zq::vh::emit_uevent(zq::vh::kernel_uevent("change", "/devices/virtual/misc/zq_sync", "misc"));
    return zq::vh::wait_delivered(k_deadline);
}

// A hid_device with its own record of connection states.
struct tracked_device {
    tracked_device() {
        device.state_fun_register(&states, [](void* param, uint8_t state) {
            static_cast<event_recorder<uint8_t>*>(param)->push(state);
        });
    }
    ~tracked_device() { device.deinit(); }

    // Sends a heartbeat frame carrying `marker`: whether the device took it whole.
    bool send_marker(uint8_t marker) {
        const auto frame =
            zq::vs::virtual_scanner::build_frame(zq::vs::wire::SC_CMD_HEARTBEAT, {marker});
        return device.send(frame.data(), static_cast<uint32_t>(frame.size())) ==
               static_cast<int32_t>(frame.size());
    }

    event_recorder<uint8_t> states;
    hid::hid_device device;
};

// The markers of the heartbeat frames a virtual scanner has received.
std::vector<uint8_t> markers(zq::vs::hid_report_link& link) {
    std::vector<uint8_t> out;
    for (const auto& f : link.scanner().frames()) {
        if (f.type == zq::vs::wire::SC_CMD_HEARTBEAT && f.payload.size() == 1) {
            out.push_back(f.payload[0]);
        }
    }
    return out;
}

// Sends `marker` through `device` and waits until `link`'s scanner has it.
::testing::AssertionResult reaches(tracked_device& device, uint8_t marker,
                                   zq::vs::hid_report_link& link) {
    const size_t before = link.scanner().frames().size();
    if (!device.send_marker(marker)) return ::testing::AssertionFailure() << "send refused";
    if (!link.scanner().wait_frames(before + 1, k_deadline)) {
        return ::testing::AssertionFailure() << "marker " << int{marker} << " never arrived";
    }
    const auto got = markers(link);
    if (got.empty() || got.back() != marker) {
        return ::testing::AssertionFailure() << "another frame arrived instead";
    }
    return ::testing::AssertionSuccess();
}

class hid_identity : public ::testing::Test {
  protected:
    void SetUp() override { zq::vh::reset(); }
    void TearDown() override {
        devices_.clear();
        links_.clear();
        zq::vh::reset();
    }
    zq::vs::hid_report_link& plug(int node, const std::string& serial, bool emit_uevents,
                                  unsigned usb_port = 0, uint16_t pid = k_pid) {
        auto link = plug_identified(node, serial, emit_uevents, usb_port, pid);
        EXPECT_NE(link, nullptr);
        links_[node] = std::move(link);
        return *links_[node];
    }
    tracked_device& make_device(hid::hid_match match = {}) {
        devices_.push_back(std::make_unique<tracked_device>());
        EXPECT_EQ(devices_.back()->device.set_match(std::move(match)), 0);
        return *devices_.back();
    }

    std::vector<std::unique_ptr<tracked_device>> devices_;  // stopped before the nodes go
    std::map<int, std::unique_ptr<zq::vs::hid_report_link>> links_;
};

// ---- what a node tells ------------------------------------------------------------------

struct string_case {
    const char* what;
    unsigned long request;
    size_t size;
    int returned;          // the bytes copied
    const char* expected;  // the bytes copied, without a 0 when cut
};

TEST_F(hid_identity, node_strings_are_answered_as_the_kernel_does_cut_to_the_size_asked) {
    zq::vh::plug_options o;
    o.emit_uevents = false;
    o.uniq = "A1";
    const unique_fd end(zq::vh::plug(2, k_vid, k_pid, zq::vh::bus_usb, o));
    ASSERT_TRUE(end.valid());
    const unique_fd node(::open("/dev/hidraw2", O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(node.valid());
    const string_case cases[] = {
        {"name", HIDIOCGRAWNAME(256), 256, 19, "ZQ HID-POS Scanner"},
        {"name cut", HIDIOCGRAWNAME(4), 4, 4, "ZQ H"},
        {"name no room", HIDIOCGRAWNAME(0), 0, 0, ""},
        {"phys, from the USB port", HIDIOCGRAWPHYS(64), 64, 26, "usb-0000:00:14.0-4/input0"},
        {"uniq", HIDIOCGRAWUNIQ(16), 16, 3, "A1"},
        {"uniq without its 0", HIDIOCGRAWUNIQ(2), 2, 2, "A1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        char buf[257];
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(::ioctl(node.get(), c.request, buf), c.returned);
        const size_t n = std::strlen(c.expected);
        EXPECT_EQ(std::string(buf, n), c.expected);
        // The 0 when it fitted, and nothing written past the bytes copied.
        if (static_cast<size_t>(c.returned) > n) {
            EXPECT_EQ(buf[n], '\0');
        }
        EXPECT_EQ(buf[c.returned], 'x');
    }
    // A scanner without a serial number answers just the 0.
    o.uniq.clear();
    const unique_fd end3(zq::vh::plug(3, k_vid, k_pid, zq::vh::bus_usb, o));
    const unique_fd node3(::open("/dev/hidraw3", O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(node3.valid());
    char uniq[8] = {'x'};
    EXPECT_EQ(::ioctl(node3.get(), HIDIOCGRAWUNIQ(sizeof uniq), uniq), 1);
    EXPECT_EQ(uniq[0], '\0');
}

// ---- the list ---------------------------------------------------------------------------

TEST_F(hid_identity, the_list_names_every_scanner_of_the_ids_with_what_its_node_tells) {
    plug(0, "A1", false);
    plug(1, "Z9", false, 0, 0x0001);  // another product
    plug(4, "B2", false, 9);
    const auto found = hid::list_scanners(k_vid, k_pid);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].path, "/dev/hidraw0");
    EXPECT_EQ(found[0].serial, "A1");
    EXPECT_EQ(found[0].phys, "usb-0000:00:14.0-2/input0");
    EXPECT_EQ(found[1].path, "/dev/hidraw4");
    EXPECT_EQ(found[1].serial, "B2");
    EXPECT_EQ(found[1].phys, "usb-0000:00:14.0-9/input0");
    for (const auto& s : found) {
        // The USB device's strings in sysfs, not the kernel's HID name.
        EXPECT_EQ(s.product, "HID-POS Scanner");
        EXPECT_EQ(s.manufacturer, "ZQ");
        EXPECT_EQ(s.vid, k_vid);
        EXPECT_EQ(s.pid, k_pid);
    }
    EXPECT_TRUE(hid::list_scanners(k_vid, 0x0002).empty());
}

TEST_F(hid_identity, listing_leaves_a_node_in_use_working) {
    auto& link = plug(0, "A1", false);
    auto& device = make_device();
    ASSERT_EQ(device.device.init(k_vid, k_pid, 0), 0);
    ASSERT_TRUE(device.states.wait_for_count(1, k_deadline));
    ASSERT_EQ(hid::list_scanners(k_vid, k_pid).size(), 1u);
    EXPECT_TRUE(reaches(device, 0x11, link));
    EXPECT_EQ(device.states.events(), std::vector<uint8_t>{1});
}

// ---- objects told apart -----------------------------------------------------------------

TEST_F(hid_identity, devices_matched_by_serial_each_follow_their_own_scanner) {
    auto& a1 = plug(0, "A1", false);
    auto& b2 = plug(1, "B2", false);
    // B2's object starts first: the first node found is not the one it asks for.
    auto& dev_b = make_device({.path = "", .serial = "B2"});
    auto& dev_a = make_device({.path = "", .serial = "A1"});
    ASSERT_EQ(dev_b.device.init(k_vid, k_pid, 0), 0);
    ASSERT_EQ(dev_a.device.init(k_vid, k_pid, 0), 0);
    ASSERT_TRUE(dev_a.states.wait_for_count(1, k_deadline));
    ASSERT_TRUE(dev_b.states.wait_for_count(1, k_deadline));
    EXPECT_TRUE(reaches(dev_a, 0xA1, a1));
    EXPECT_TRUE(reaches(dev_b, 0xB2, b2));
    EXPECT_EQ(markers(a1), std::vector<uint8_t>{0xA1});
    EXPECT_EQ(markers(b2), std::vector<uint8_t>{0xB2});

    // A1 goes; another scanner comes first, then A1 comes back on another node and port.
    ASSERT_TRUE(zq::vh::unplug(0));
    links_.erase(0);
    ASSERT_TRUE(dev_a.states.wait_for_count(2, k_deadline));
    auto& c3 = plug(2, "C3", true);
    ASSERT_TRUE(sync_hotplug());
    EXPECT_EQ(dev_a.states.events(), (std::vector<uint8_t>{1, 0}));
    EXPECT_FALSE(dev_a.send_marker(0xC3));
    auto& a1_again = plug(5, "A1", true, 12);
    ASSERT_TRUE(dev_a.states.wait_for_count(3, k_deadline));
    ASSERT_TRUE(sync_hotplug());
    EXPECT_EQ(dev_a.states.events(), (std::vector<uint8_t>{1, 0, 1}));
    EXPECT_EQ(dev_b.states.events(), std::vector<uint8_t>{1});
    EXPECT_TRUE(reaches(dev_a, 0xA2, a1_again));
    EXPECT_TRUE(reaches(dev_b, 0xB3, b2));
    EXPECT_TRUE(markers(c3).empty());
    EXPECT_EQ(markers(b2), (std::vector<uint8_t>{0xB2, 0xB3}));
}

TEST_F(hid_identity, a_device_matched_by_path_adopts_that_node_then_follows_its_usb_port) {
    plug(0, "", false);
    auto& wanted = plug(1, "", false, 20);
    plug(2, "", false);
    auto& dev = make_device({.path = "/dev/hidraw1", .serial = ""});
    ASSERT_EQ(dev.device.init(k_vid, k_pid, 0), 0);
    ASSERT_TRUE(dev.states.wait_for_count(1, k_deadline));
    EXPECT_TRUE(reaches(dev, 0x01, wanted));
    EXPECT_TRUE(markers(*links_[0]).empty());
    EXPECT_TRUE(markers(*links_[2]).empty());

    // The scanner, which has no serial number, goes. Another one takes its node number;
    // then it comes back on another node, at the same USB port.
    ASSERT_TRUE(zq::vh::unplug(1));
    links_.erase(1);
    ASSERT_TRUE(dev.states.wait_for_count(2, k_deadline));
    auto& stranger = plug(1, "", true, 21);
    ASSERT_TRUE(sync_hotplug());
    EXPECT_EQ(dev.states.events(), (std::vector<uint8_t>{1, 0}));
    auto& back = plug(6, "", true, 20);
    ASSERT_TRUE(dev.states.wait_for_count(3, k_deadline));
    EXPECT_TRUE(reaches(dev, 0x02, back));
    EXPECT_TRUE(markers(stranger).empty());
}

TEST_F(hid_identity, two_unmatched_devices_never_share_a_node) {
    auto& first = plug(0, "", false);
    auto& dev1 = make_device();
    auto& dev2 = make_device();
    ASSERT_EQ(dev1.device.init(k_vid, k_pid, 0), 0);
    ASSERT_EQ(dev2.device.init(k_vid, k_pid, 0), 0);
    ASSERT_TRUE(dev1.states.wait_for_count(1, k_deadline));
    ASSERT_TRUE(sync_hotplug());
    EXPECT_EQ(dev2.states.size(), 0u);
    EXPECT_FALSE(dev2.send_marker(0x02));
    EXPECT_EQ(zq::vh::open_count(0), 1);  // dev2 did not even open it

    // A second scanner goes to the object without one.
    auto& second = plug(3, "", true);
    ASSERT_TRUE(dev2.states.wait_for_count(1, k_deadline));
    EXPECT_TRUE(reaches(dev1, 0x01, first));
    EXPECT_TRUE(reaches(dev2, 0x02, second));
    EXPECT_EQ(dev1.states.events(), std::vector<uint8_t>{1});

    // A node let go of is taken by an object still waiting for a scanner.
    auto& dev3 = make_device();
    ASSERT_EQ(dev3.device.init(k_vid, k_pid, 0), 0);
    ASSERT_TRUE(sync_hotplug());
    EXPECT_EQ(dev3.states.size(), 0u);
    dev1.device.deinit();
    ASSERT_TRUE(dev3.states.wait_for_count(1, k_deadline));
    EXPECT_TRUE(reaches(dev3, 0x03, first));
    EXPECT_EQ(markers(first), (std::vector<uint8_t>{0x01, 0x03}));
    EXPECT_EQ(markers(second), std::vector<uint8_t>{0x02});
}

TEST_F(hid_identity, the_rule_is_refused_while_the_device_runs) {
    auto& dev = make_device();
    ASSERT_EQ(dev.device.init(k_vid, k_pid, 0), 0);
    errno = 0;
    EXPECT_EQ(dev.device.set_match({.path = "/dev/hidraw0", .serial = ""}), -1);
    EXPECT_EQ(errno, EBUSY);
    dev.device.deinit();
    EXPECT_EQ(dev.device.set_match({.path = "/dev/hidraw0", .serial = ""}), 0);
}

}  // namespace
}  // namespace zq::test
