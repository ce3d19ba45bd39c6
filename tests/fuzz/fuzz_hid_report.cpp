// SPDX-License-Identifier: MIT
// Input reports of any content and of any read size from 1 to 64 bytes, through the
// HID-POS transport's report reader on a virtual hidraw node. Invariants: each report with
// ID 0x09 hands on, and puts into the FIFO, exactly its payload cut to its length byte, to
// 62 and to the bytes read; any other report changes nothing; the FIFO then holds exactly
// those bytes in order. (A read of 0 bytes is a hang-up, which other tests cover.)
//
// Input: reports one after another, each a size byte (1 + byte % 64) and that many bytes
// (missing bytes at the end of the input are 0).
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "include/zq_hal_hid.h"
#include "virtual_hidraw.h"

namespace {

constexpr uint16_t k_vid = 0x9901;
constexpr uint16_t k_pid = 0x0305;

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "report invariant failed: %s\n", what);
    std::abort();
}

std::mutex s_mu;
std::condition_variable s_cv;
std::vector<std::vector<uint8_t>> s_payloads;
int s_node = -1;  // the test's end of /dev/hidraw0

void on_data(uint8_t* data, uint32_t length) {
    {
        std::lock_guard lock(s_mu);
        s_payloads.emplace_back(data, data + length);
    }
    s_cv.notify_all();
}

void on_state(void*, uint8_t) {}

// Writes one report to the node; a write that libFuzzer's alarm interrupts before it
// wrote anything is made again. Whether the report was written whole.
bool write_report(const uint8_t* report, size_t n) {
    for (;;) {
        const ssize_t r = write(s_node, report, n);
        if (r >= 0) return static_cast<size_t>(r) == n;
        if (errno != EINTR) return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zq::vh::plug_options o;
    o.emit_uevents = false;
    s_node = zq::vh::plug(0, k_vid, k_pid, zq::vh::bus_usb, o);
    check(s_node >= 0, "node plugged");
    hal_hid_class_rcv_data_fun_register(on_data);
    hal_hid_class_state_fun_register(nullptr, on_state);
    check(hal_hid_class_init(k_vid, k_pid, 0) == 0, "transport started");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        std::lock_guard lock(s_mu);
        s_payloads.clear();
    }
    std::vector<std::vector<uint8_t>> expected;
    std::vector<uint8_t> expected_fifo;
    size_t at = 0;
    while (at < size) {
        const size_t n = 1 + data[at++] % 64;
        std::vector<uint8_t> report(n, 0);
        std::copy_n(data + at, std::min(n, size - at), report.begin());
        at += std::min(n, size - at);
        check(write_report(report.data(), n), "report written");
        if (n >= 2 && report[0] == 0x09) {
            const size_t length = std::min<size_t>({report[1], 62, n - 2});
            expected.emplace_back(report.begin() + 2,
                                  report.begin() + 2 + static_cast<long>(length));
            expected_fifo.insert(expected_fifo.end(), expected.back().begin(),
                                 expected.back().end());
        }
    }
    // A last report of known content shows when every report before it has been read.
    const uint8_t marker[64] = {0x09, 1, 0xEE};
    check(write_report(marker, sizeof marker), "marker written");
    expected.push_back({0xEE});
    expected_fifo.push_back(0xEE);
    {
        std::unique_lock lock(s_mu);
        const bool all = s_cv.wait_for(lock, std::chrono::seconds(10),
                                       [&] { return s_payloads.size() >= expected.size(); });
        check(all, "every report with ID 0x09 is handed on");
        check(s_payloads == expected, "payloads handed on, cut to their length");
    }
    std::vector<uint8_t> fifo(expected_fifo.size() + 64);
    const int32_t got = hal_hid_class_rcv(fifo.data(), static_cast<uint32_t>(fifo.size()), 0);
    check(got == static_cast<int32_t>(expected_fifo.size()), "the FIFO holds the payloads");
    fifo.resize(static_cast<size_t>(got));
    check(fifo == expected_fifo, "the FIFO's bytes in order");
    return 0;
}
