// SPDX-License-Identifier: MIT
// libzq_device linked into one program together with one of the existing libraries
// (ZQ_BESIDE_HIDPOS: libzq_hidpos on a virtual hidraw node; otherwise libzq_uart on a
// pseudo-terminal): both drive a scanner at once, and each one's barcodes reach only its
// own callbacks.
#include <gtest/gtest.h>

#include <string>

#include "callback_log.h"
#include "pty_link.h"
#include "virtual_scanner.h"
#include "zq_device.h"
#ifdef ZQ_BESIDE_HIDPOS
#include "hid_session.h"
#else
#include "serial_session.h"
#endif

namespace {

using zq::test::callback_log;

// Two virtual scanners run side by side, one per library, and five decodes are sent to each in
// alternation so both receive paths are busy together. The device handle delivers through decode
// into a mutex-guarded vector, while the other library's barcodes are read from the callback_log
// singleton. Both sides must reach five before text and order are compared; after that each API
// starts a decode and the handle is closed.
struct device_barcodes {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> got;

    static int32_t decode(zqd_device*, void* user, uint8_t, uint8_t* data, int32_t length) {
        auto* d = static_cast<device_barcodes*>(user);
        {
            std::lock_guard lock(d->mutex);
            d->got.emplace_back(reinterpret_cast<char*>(data), static_cast<size_t>(length));
        }
        d->changed.notify_all();
        return 0;
    }
    // Returns the predicate's last value, so false means fewer than n barcodes came within ten
    // seconds; barcodes stored before the call count too.
    bool wait(size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return got.size() >= n; });
    }
};

TEST(device_beside_library, both_drive_their_own_scanner_at_once) {
#ifdef ZQ_BESIDE_HIDPOS
    zq::test::hid_session session;
    ASSERT_TRUE(session.ready());
    auto* hid = session.plug(0, false);
    ASSERT_NE(hid, nullptr);
    ASSERT_TRUE(session.init_connected(*hid));
    auto& library_scanner = hid->scanner();
#else
    zq::test::serial_session session;
    ASSERT_TRUE(session.ready());
    auto& library_scanner = session.scanner();
#endif
    zq::vs::pty_link line;
    device_barcodes barcodes;
    // decode casts its user pointer back to barcodes, so barcodes has to outlive the open handle.
    zqd_device* device = zqd_open_serial(line.slave_path().c_str(), nullptr,
                                         device_barcodes::decode, nullptr, &barcodes);
    ASSERT_NE(device, nullptr);

    for (int i = 0; i < 5; ++i) {
        library_scanner.send_decode(3, "library-" + std::to_string(i));
        line.scanner().send_decode(3, "device-" + std::to_string(i));
    }
    ASSERT_TRUE(callback_log::instance().wait_decodes(5));
    ASSERT_TRUE(barcodes.wait(5));
    const auto library_got = callback_log::instance().decodes();
    for (int i = 0; i < 5; ++i) {
        // The two libraries differ in length: "library-0" arrives as ten characters with its
        // closing NUL, "device-0" as eight without one.
        EXPECT_EQ(library_got[i].data, "library-" + std::to_string(i) + '\0');
        EXPECT_EQ(barcodes.got[i], "device-" + std::to_string(i));
    }
    EXPECT_EQ(zq_scanner_decode_start(), 0);
    EXPECT_EQ(zqd_decode_start(device), 0);
    EXPECT_EQ(zqd_close(device), 0);
}

}  // namespace
