// SPDX-License-Identifier: MIT
// Runs inside the test VM: libzq_device, unchanged, with two USB scanners attached at once,
// each on its own dummy_hcd controller and with its own USB serial number: the HID-POS
// scanner (the virtual scanner behind /dev/hidg0, a hidraw node on the host side) and the
// serial scanner (the virtual scanner on /dev/ttyGS0, /dev/ttyACM0 on the host side). The
// program lists both, opens each by its serial number, and unplugs and plugs one at a time by
// writing its gadget's UDC file, while the other handle goes on working.
//
// No device manager runs in the VM, so this program makes the serial scanner's
// /dev/serial/by-id link itself, named from sysfs as udev names it, and removes it on unplug.
//
// One line per case, "PASS name" or "FAIL name: reason"; "INFO" lines carry measurements.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "guest_cases.h"
#include "guest_scanners.h"
#include "guest_util.h"
#include "virtual_scanner.h"
#include "zq_device.h"

namespace {

using namespace std::chrono_literals;
using zq::vm::clock;
using zq::vm::expect_states;
using zq::vm::info;
using zq::vm::latency;
using zq::vm::ms_between;

// The USB identities the VM's /init gives the two gadgets.
constexpr uint16_t k_vid = 0x9901;
// The vendor ID is shared, so the product ID is what separates the two gadgets when a hidraw node
// is looked up or a list entry is checked.
constexpr uint16_t k_hid_pid = 0x0305;
constexpr uint16_t k_serial_pid = 0x0306;
constexpr char k_hid_serial[] = "ZQVM0001";
constexpr char k_serial_serial[] = "ZQVM0002";

// ---- what each handle reports --------------------------------------------------------------

// One handle's reports; its address is the handle's user data.
struct handle_reports {
    // Callbacks add to this record while the main thread reads it by taking a count before an
    // action and asking for the events since then.
    zq::vm::callback_recorder reports;
    // Null until the open has returned, because state 1 arrives inside the open call, before the
    // caller knows the handle.
    std::atomic<zqd_device*> device{nullptr};
    std::atomic<int> strays{0};  // callbacks that named another handle
    // The main thread's own copy, used for library calls; callbacks read the atomic `device`
    // instead. Null means not open, or closed already.
    zqd_device* handle = nullptr;

    void note(zqd_device* from) {
        // The acquire load pairs with the release store in expect_opened. While it yields null
        // there is nothing to compare with, so callbacks during the open are not counted as
        // strays.
        zqd_device* mine = device.load(std::memory_order_acquire);
        if (mine != nullptr && mine != from) strays.fetch_add(1, std::memory_order_relaxed);
    }
};

handle_reports g_hid;
handle_reports g_serial;
std::atomic<int> g_foreign_user{0};  // callbacks whose user data is neither record

// The address is compared before the cast, so an unknown user pointer is counted and never
// dereferenced. Callers drop the callback on null.
handle_reports* record_of(void* user) {
    if (user == &g_hid || user == &g_serial) return static_cast<handle_reports*>(user);
    g_foreign_user.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
}

void on_state(zqd_device* device, void* user, uint8_t state) {
    if (handle_reports* r = record_of(user)) {
        r->note(device);
        r->reports.record_state(state);
    }
}

int32_t on_decode(zqd_device* device, void* user, uint8_t type, uint8_t* data, int32_t length) {
    if (handle_reports* r = record_of(user)) {
        r->note(device);
        r->reports.record_decode(type, data, length);
    }
    return 0;
}

// ---- the scanner side ------------------------------------------------------------------------

zq::vm::hidpos_scanner g_hid_port;
zq::vm::serial_scanner g_serial_port("ZQ_UDC2");

// A missing or unreadable file gives an empty string, which by_id_name takes as "no such
// attribute".
std::string first_line(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

// udev's rendering of a USB string in a device name: blanks and unsafe bytes become '_'.
std::string udev_safe(const std::string& text) {
    // The loop variable is unsigned because isalnum is undefined for negative values. Each
    // replaced byte gives one '_', so "Model A/2" becomes "Model_A_2" and the length stays the
    // same.
    std::string safe;
    for (unsigned char c : text)
        safe += std::isalnum(c) != 0 || std::strchr("#+-.:=@_", c) != nullptr ? static_cast<char>(c)
                                                                              : '_';
    return safe;
}

// The by-id link that udev makes for the serial scanner's node:
// usb-<manufacturer>_<product>_<serial>-if<interface>, from the USB device the tty belongs to.
std::string by_id_name() {
    // `device` is a symlink to the USB interface's directory. The kernel follows it before
    // applying "..", so the parent reached below is the USB device, which holds the strings, and
    // not the tty class directory.
    const std::string interface = "/sys/class/tty/ttyACM0/device";
    const std::string usb = interface + "/..";
    const std::string number = first_line(interface + "/bInterfaceNumber");
    const std::string serial = first_line(usb + "/serial");
    // Without an interface number or serial number no usable name can be built, and the empty
    // result makes plug_serial fail. An empty manufacturer or product is let through.
    if (number.empty() || serial.empty()) return {};
    return "/dev/serial/by-id/usb-" + udev_safe(first_line(usb + "/manufacturer")) + "_" +
           udev_safe(first_line(usb + "/product")) + "_" + udev_safe(serial) + "-if" + number;
}

std::string g_by_id;  // the link made at the last plug

// Success means that the hidraw node exists, so a caller may list or open it at once.
std::string plug_hid(uint32_t trigger_mode) {
    if (auto reason = g_hid_port.plug(trigger_mode); !reason.empty()) return reason;
    return g_hid_port.wait_node() ? "" : "no hidraw node after the plug";
}

std::string plug_serial(uint32_t trigger_mode) {
    if (auto reason = g_serial_port.plug(trigger_mode); !reason.empty()) return reason;
    // The name is read anew at each plug because sysfs describes the device only while it is
    // attached. If that fails, g_by_id is left empty and unplug_serial has no link to remove.
    g_by_id = by_id_name();
    if (g_by_id.empty()) return "no USB identity in sysfs for ttyACM0";
    ::mkdir("/dev/serial", 0755);
    ::mkdir("/dev/serial/by-id", 0755);
    ::unlink(g_by_id.c_str());
    // The target is relative to the link's own directory, so it resolves to /dev/ttyACM0. A
    // leftover link has to be gone by now, since symlink fails on an existing name; the mkdir
    // results are ignored because the directories may exist, and a real failure shows up here.
    if (::symlink("../../ttyACM0", g_by_id.c_str()) != 0)
        return "symlink " + g_by_id + ": " + zq::vm::errno_text(errno);
    return {};
}

std::string unplug_hid() {
    return g_hid_port.unplug();
}

// The link goes even when the unplug reports an error, and only the gadget's reason is returned.
// g_by_id keeps its value, so a second call merely tries to remove a link that is gone.
std::string unplug_serial() {
    auto reason = g_serial_port.unplug();
    if (!g_by_id.empty()) ::unlink(g_by_id.c_str());
    return reason;
}

// Samples from all cases are pooled here. In a passing run each handle collects nine barcodes:
// three in the barcode case and three in each of the two replug cases.
latency g_hid_latency{1};
latency g_serial_latency{1};
latency g_unplug_to_lost{1};
latency g_bind_to_back{1};

// Barcodes and a trigger-mode get through one handle, the scanner holding `mode`.
std::string check_handle(handle_reports& r, zq::vs::virtual_scanner& scanner,
                         const std::string& prefix, uint32_t mode, latency& to_callback) {
    // The three barcodes run between a decode start and a decode stop on this handle; with prefix
    // "HID-" they are HID-1000 to HID-1002. The first failure ends the check.
    zqd_device* h = r.handle;
    if (auto reason = zq::vm::check_barcodes(
            scanner, r.reports, prefix, 3, to_callback,
            [h](bool on) { return on ? zqd_decode_start(h) : zqd_decode_stop(h); });
        !reason.empty())
        return reason;
    // The scanner is given `mode` directly and the handle must then read it back, so callers use
    // different values for the two scanners to expose an answer from the wrong one.
    return zq::vm::check_trigger_mode(&scanner, mode, [h] { return zqd_get_trigger_mode(h); });
}

// ---- the cases ---------------------------------------------------------------------------------

std::vector<zqd_info> list_all() {
    // zqd_list can return more than the capacity it was given, and the list may grow between two
    // calls, hence a loop. With ten devices the first call returns 10, the vector grows to 10 and
    // the call is repeated.
    std::vector<zqd_info> list(8);
    int32_t n = zqd_list(list.data(), static_cast<uint32_t>(list.size()));
    while (n > static_cast<int32_t>(list.size())) {
        list.resize(static_cast<size_t>(n));
        n = zqd_list(list.data(), static_cast<uint32_t>(list.size()));
    }
    // Unfilled entries are cut off. An error gives an empty list, which the cases then report as a
    // scanner that is not listed.
    list.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return list;
}

// The result points into `list`, so the vector must outlive it and stay unmodified. Null covers
// both no match and more than one match.
const zqd_info* find_serial_number(const std::vector<zqd_info>& list, int32_t kind,
                                   const char* serial) {
    const zqd_info* found = nullptr;
    for (const auto& entry : list)
        if (entry.kind == kind && std::strcmp(entry.serial_number, serial) == 0) {
            if (found != nullptr) return nullptr;  // named twice
            found = &entry;
        }
    return found;
}

// Both scanners stay plugged in afterwards, and the later cases rely on that.
std::string case_both_listed() {
    if (auto reason = plug_hid(2); !reason.empty()) return "HID-POS: " + reason;
    if (auto reason = plug_serial(3); !reason.empty()) return "serial: " + reason;
    const auto list = list_all();
    for (const auto& e : list)
        info(
            "listed kind %d %s serial \"%s\" %04x:%04x product \"%s\" location \"%s\" by-id \"%s\"",
            e.kind, e.path, e.serial_number, e.vendor_id, e.product_id, e.product, e.location,
            e.by_id);
    const zqd_info* hid = find_serial_number(list, ZQD_KIND_HIDPOS, k_hid_serial);
    if (hid == nullptr) return "the HID-POS scanner is not listed once by its serial number";
    // The node is looked up a second way, by USB IDs, to prove that the serial number was attached
    // to the right device.
    const std::string node = zq::vm::find_hidraw(k_vid, k_hid_pid);
    if (node != hid->path)
        return "the HID-POS entry names " + std::string(hid->path) + ", not " + node;
    if (hid->vendor_id != k_vid || hid->product_id != k_hid_pid || hid->location[0] == '\0')
        return "the HID-POS entry lacks its USB IDs or location";
    const zqd_info* serial = find_serial_number(list, ZQD_KIND_SERIAL, k_serial_serial);
    if (serial == nullptr) return "the serial scanner is not listed once by its serial number";
    // The expected by-id name is the one this program built from sysfs at the plug, so the
    // library's entry is compared with an independent rendering.
    if (std::strcmp(serial->path, zq::vm::k_host_tty) != 0 || g_by_id != serial->by_id ||
        serial->vendor_id != k_vid || serial->product_id != k_serial_pid)
        return "the serial entry is " + std::string(serial->path) + " by-id \"" + serial->by_id +
               "\", expected " + zq::vm::k_host_tty + " by-id \"" + g_by_id + "\"";
    return {};
}

// The open reports 1 on the calling thread before it returns, and nothing else.
std::string expect_opened(handle_reports& r, size_t before) {
    // `before` must be counted ahead of the open, or the state reported inside it would be missed.
    // errno still belongs to the open only if the caller makes no other call in between.
    if (r.handle == nullptr) return std::string("the open failed: ") + zqd_strerror(errno);
    // From here on note() can tell this handle from another one.
    r.device.store(r.handle, std::memory_order_release);
    const auto states = r.reports.states_since(before);
    if (auto reason = expect_states(states, {1}); !reason.empty())
        return reason + " when the open returned";
    // Indexing is valid because expect_states has just confirmed exactly one event.
    if (states[0].thread != std::this_thread::get_id())
        return "state 1 not reported on the thread that opened";
    return {};
}

// The two opens take different routes: the HID-POS scanner by its bare serial number, the serial
// scanner by the by-id name found in the list through its serial number.
std::string case_open_by_serial_number() {
    const size_t hid_before = g_hid.reports.state_count();
    g_hid.handle = zqd_open_hidpos(k_hid_serial, on_decode, on_state, &g_hid);
    if (auto reason = expect_opened(g_hid, hid_before); !reason.empty())
        return "HID-POS: " + reason;
    const auto list = list_all();
    const zqd_info* serial = find_serial_number(list, ZQD_KIND_SERIAL, k_serial_serial);
    if (serial == nullptr || serial->by_id[0] == '\0')
        return "no by-id name for the serial scanner";
    const size_t serial_before = g_serial.reports.state_count();
    g_serial.handle = zqd_open_serial(serial->by_id, nullptr, on_decode, on_state, &g_serial);
    if (auto reason = expect_opened(g_serial, serial_before); !reason.empty())
        return "serial: " + reason;
    // The handle must keep the by-id name it was opened with and not the tty node behind it, whose
    // number can differ after a replug.
    char path[256] = {};
    zqd_get_path(g_serial.handle, path, sizeof path);
    if (std::strcmp(path, serial->by_id) != 0)
        return "the serial handle names " + std::string(path);
    return {};
}

// Each handle hears its own scanner's barcodes only, and answers with its own scanner's value.
std::string case_barcode_and_answer_on_each() {
    // Both counts are taken before either check, so a barcode that reaches the idle handle while
    // the other one is tested is found by the loop below.
    const size_t hid_before = g_hid.reports.decode_count();
    const size_t serial_before = g_serial.reports.decode_count();
    if (auto reason = check_handle(g_hid, g_hid_port.scanner(), "HID-", 2, g_hid_latency);
        !reason.empty())
        return "HID-POS: " + reason;
    if (auto reason = check_handle(g_serial, g_serial_port.scanner(), "SER-", 3, g_serial_latency);
        !reason.empty())
        return "serial: " + reason;
    // The prefix shows which scanner sent a barcode: "SER-1000" in the HID-POS record fails the
    // starts-with test. The count of three also catches duplicates.
    for (auto* r : {&g_hid, &g_serial}) {
        const char* prefix = r == &g_hid ? "HID-" : "SER-";
        const auto decodes = r->reports.decodes_since(r == &g_hid ? hid_before : serial_before);
        for (const auto& d : decodes)
            if (d.data.rfind(prefix, 0) != 0) return "a handle heard \"" + d.data + "\"";
        if (decodes.size() != 3)
            return std::to_string(decodes.size()) + " barcodes on one handle, expected 3";
    }
    return {};
}

// Everything replug_one needs from one scanner, so the same sequence can run with the roles
// swapped.
struct side {
    const char* name;
    handle_reports& reports;
    std::string (*unplug)();
    std::string (*plug)(uint32_t);
    zq::vs::virtual_scanner& (*scanner)();
    latency& to_callback;
};

zq::vs::virtual_scanner& hid_virtual() {
    return g_hid_port.scanner();
}
zq::vs::virtual_scanner& serial_virtual() {
    return g_serial_port.scanner();
}

side g_hid_side{"HID-POS", g_hid, unplug_hid, plug_hid, hid_virtual, g_hid_latency};
side g_serial_side{"serial",    g_serial,       unplug_serial,
                   plug_serial, serial_virtual, g_serial_latency};

// `gone` is unplugged and plugged again: its handle reports 0, then 1, and gets barcodes again;
// `stays` works on meanwhile and reports nothing.
std::string replug_one(side& gone, side& stays, uint32_t mode) {
    // Both counts precede the unplug, so every state report of the round falls into the final
    // comparisons.
    const size_t gone_before = gone.reports.reports.state_count();
    const size_t stays_before = stays.reports.reports.state_count();
    // Taken before the call, so the measured time includes the UDC write itself.
    const auto unplugged = clock::now();
    if (auto reason = gone.unplug(); !reason.empty()) return reason;
    if (!gone.reports.reports.wait_states(gone_before + 1, 5s))
        return std::string(gone.name) + ": no state report within 5 s of the unplug";
    g_unplug_to_lost.add(
        ms_between(unplugged, gone.reports.reports.states_since(gone_before)[0].at));
    // The remaining handle has to work both ways while the other scanner is absent. It is tested
    // with `mode` and the returning scanner with `mode` + 1, so their answers cannot be mixed up
    // unnoticed.
    if (auto reason =
            check_handle(stays.reports, stays.scanner(), "SAME-", mode, stays.to_callback);
        !reason.empty())
        return std::string(stays.name) + " while the other is away: " + reason;
    const auto plugged = clock::now();
    if (auto reason = gone.plug(mode + 1); !reason.empty()) return reason;
    // The second report since the unplug is awaited, the first being the loss.
    if (!gone.reports.reports.wait_states(gone_before + 2, 10s))
        return std::string(gone.name) + ": no state report within 10 s of the plug";
    g_bind_to_back.add(ms_between(plugged, gone.reports.reports.states_since(gone_before)[1].at));
    // The wait only counts reports. This checks their values and rejects extra ones, such as 0 1 0
    // 1 from a link that dropped again.
    if (auto reason = expect_states(gone.reports.reports.states_since(gone_before), {0, 1});
        !reason.empty())
        return std::string(gone.name) + ": " + reason;
    if (auto reason =
            check_handle(gone.reports, gone.scanner(), "BACK-", mode + 1, gone.to_callback);
        !reason.empty())
        return std::string(gone.name) + " after the return: " + reason;
    // Checked last so that it covers the other scanner's absence, its return and the barcodes
    // after it.
    if (auto reason = expect_states(stays.reports.reports.states_since(stays_before), {});
        !reason.empty())
        return std::string(stays.name) + " (not unplugged): " + reason;
    return {};
}

// The serial scanner holds mode 10 and the returning HID-POS scanner 11, both unlike the 2 and 3
// set at the first plug, so a stale value would fail.
std::string case_hidpos_replug_leaves_serial() {
    return replug_one(g_hid_side, g_serial_side, 10);
}

// Here the HID-POS scanner holds 20 and the returning serial scanner 21, again values not used
// before.
std::string case_serial_replug_leaves_hidpos() {
    return replug_one(g_serial_side, g_hid_side, 20);
}

// The serial handle took its port again when it reopened it after the replug: the terminal
// is in exclusive mode, and a second handle on it, by its by-id link or its node, is refused.
std::string case_serial_port_taken_again_after_replug() {
    int excl = -1;
    {
        zq::vm::unique_fd fd(
            ::open(zq::vm::k_host_tty, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        if (!fd.valid() || ::ioctl(fd.get(), TIOCGEXCL, &excl) != 0)
            return std::string("cannot read the exclusive mode of ") + zq::vm::k_host_tty;
    }
    if (excl != 1) return std::string(zq::vm::k_host_tty) + " is not in exclusive mode";
    for (const std::string& path : {std::string(zq::vm::k_host_tty), g_by_id}) {
        errno = 0;
        zqd_device* second = zqd_open_serial(path.c_str(), nullptr, nullptr, nullptr, nullptr);
        const int error = errno;
        if (second != nullptr) {
            zqd_close(second);
            return "a second handle opened " + path;
        }
        if (error != EBUSY)
            return "a second open of " + path + " failed with " + zqd_strerror(error);
    }
    return {};
}

// Problems are collected instead of returned at once, so a failure on the first handle does not
// keep the second from being closed.
std::string case_close_both() {
    std::string reason;
    for (auto* r : {&g_hid, &g_serial}) {
        const size_t before = r->reports.state_count();
        if (int32_t rc = zqd_close(r->handle); rc != 0) reason += " zqd_close returned -1;";
        // Cleared so that main does not close the handle a second time.
        r->handle = nullptr;
        // There is no wait here: state 0 has to be recorded by the time zqd_close returns.
        if (auto states = expect_states(r->reports.states_since(before), {0}); !states.empty())
            reason += " " + states + ";";
    }
    // Read after both closes, so the counters cover the callbacks of the whole run.
    if (g_hid.strays.load() + g_serial.strays.load() + g_foreign_user.load() != 0)
        reason += " callbacks came with another handle or user data;";
    return reason;
}

void recover() {
    info("no recovery: the cases after a failed one may fail with it");
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    zq::vm::results results("device_guest");
    if (!g_serial_port.configured()) {
        results.fail("gadget",
                     "ZQ_ACM_GADGET / ZQ_UDC2 not set (not inside the test VM, or one UDC only?)");
        return results.finish();
    }
    zq::vm::begin("start");
    zq::vm::start_watchdog(60s);

    const zq::vm::guest_case cases[] = {
        {"both_scanners_listed", case_both_listed},
        {"open_each_by_serial_number", case_open_by_serial_number},
        {"barcode_and_answer_on_each", case_barcode_and_answer_on_each},
        {"hidpos_replug_leaves_serial", case_hidpos_replug_leaves_serial},
        {"serial_replug_leaves_hidpos", case_serial_replug_leaves_hidpos},
        {"serial_port_taken_again_after_replug", case_serial_port_taken_again_after_replug},
        {"close_both", case_close_both},
    };
    zq::vm::run_cases(results, cases, recover);
    for (auto* r : {&g_hid, &g_serial})
        if (r->handle != nullptr) zqd_close(r->handle);
    unplug_serial();
    unplug_hid();

    g_hid_latency.print("barcode on hidg0 -> HID-POS handle's decode callback");
    g_serial_latency.print("barcode on ttyGS0 -> serial handle's decode callback");
    g_unplug_to_lost.print("unplug (UDC unbind) -> state 0");
    g_bind_to_back.print("plug (UDC bind) -> state 1");
    return results.finish();
}
