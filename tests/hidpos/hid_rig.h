// Helpers for tests of libzq_hidpos on virtual hidraw nodes: plugging a virtual scanner,
// recording the transport's callbacks, and waiting until the hot-plug thread has dealt
// with every message sent so far.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hid_report_link.h"
#include "virtual_hidraw.h"
#include "wire_frames.h"

namespace zq::test {

inline constexpr auto k_deadline = std::chrono::seconds(10);
inline constexpr uint16_t k_vid = 0x9901;
inline constexpr uint16_t k_pid = 0x0305;

// Plugs a node and puts a virtual scanner on it.
inline std::unique_ptr<zq::vs::hid_report_link> plug_scanner(int node, bool emit_uevents = true,
                                                             uint16_t vid = k_vid,
                                                             uint16_t pid = k_pid,
                                                             uint32_t bus = zq::vh::bus_usb) {
    zq::vh::plug_options o;
    o.emit_uevents = emit_uevents;
    const int fd = zq::vh::plug(node, vid, pid, bus, o);
    if (fd < 0) return nullptr;
    return std::make_unique<zq::vs::hid_report_link>(fd);
}

// A message no rule acts on.
inline void emit_harmless() {
    zq::vh::emit_uevent(zq::vh::kernel_uevent("change", "/devices/virtual/misc/zq_sync", "misc"));
}

// Returns once the hot-plug thread has handled every message sent before the call.
inline bool sync_hotplug() {
    emit_harmless();
    return zq::vh::wait_delivered(k_deadline);
}

// Bytes of a frame as the library builds it.
inline std::vector<uint8_t> frame_bytes(uint8_t type, const std::vector<uint8_t>& payload,
                                        uint8_t save = 0) {
    return wire_frame(save, type, payload);
}

// Payload bytes of the output reports, in order.
inline std::vector<uint8_t> report_stream(const std::vector<zq::vs::hid_report_link::report>& rs) {
    std::vector<uint8_t> out;
    for (const auto& r : rs) {
        const size_t n = std::min<size_t>(r[1], 62);
        out.insert(out.end(), r.begin() + 2, r.begin() + 2 + static_cast<long>(n));
    }
    return out;
}

}  // namespace zq::test
