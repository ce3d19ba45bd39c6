// SPDX-License-Identifier: MIT
// libzq_hidpos calls its own inner layers even when the application defines functions of
// the same names, and carries the version its header announces.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "hid_session.h"
#include "zq_hidpos.h"

namespace {

std::atomic<int> s_application_calls{0};

}  // namespace

// The application's own functions that happen to share names with the library's inner
// layers. The executable exports its symbols (the virtual hidraw layer links it with
// -rdynamic), so the dynamic linker offers these to the library first.
extern "C" {
__attribute__((visibility("default"))) int32_t hal_listen_init(void) {
    ++s_application_calls;
    return -1;
}
__attribute__((visibility("default"))) int32_t hal_hid_class_send(uint8_t*, uint32_t) {
    ++s_application_calls;
    return -1;
}
__attribute__((visibility("default"))) int32_t setcode_cmd_cmd_c_send(uint32_t, uint8_t,
                                                                      const uint8_t*, uint32_t) {
    ++s_application_calls;
    return -1;
}
__attribute__((visibility("default"))) int32_t bf_fifo_flow_write(void*, const uint8_t*, uint32_t) {
    ++s_application_calls;
    return -1;
}
}

namespace zq::test {
namespace {

TEST(hidpos_linkage, the_library_calls_its_own_inner_layers_not_the_applications) {
    {
        hid_session session;
        ASSERT_TRUE(session.ready());
        auto* link = session.plug(0, false);
        ASSERT_NE(link, nullptr);
        link->scanner().set_numeric(0x1000, 2);
        // The connection set-up went out and was acknowledged through the library's own
        // listener and report writer.
        ASSERT_TRUE(session.init_connected(*link));
        EXPECT_EQ(zq_scanner_get_trigger_mode(), 2);
        EXPECT_EQ(zq_scanner_set_light_state(1, 0), 0);
        link->scanner().send_decode(3, "ABC");
        EXPECT_TRUE(callback_log::instance().wait_decodes(1));
    }
    EXPECT_EQ(s_application_calls.load(), 0);
}

TEST(hidpos_linkage, header_version_is_the_library_version) {
    char version[64] = {};
    ASSERT_GT(zq_scanner_get_version(version, sizeof version), 0);
    char expected[64];
    std::snprintf(expected, sizeof expected, "%d.%d.%d[", ZQ_HIDPOS_VERSION_MAJOR,
                  ZQ_HIDPOS_VERSION_MINOR, ZQ_HIDPOS_VERSION_PATCH);
    EXPECT_EQ(std::string(version).rfind(expected, 0), 0u) << version;
    EXPECT_STREQ(ZQ_HIDPOS_VERSION_STRING, (std::to_string(ZQ_HIDPOS_VERSION_MAJOR) + "." +
                                            std::to_string(ZQ_HIDPOS_VERSION_MINOR) + "." +
                                            std::to_string(ZQ_HIDPOS_VERSION_PATCH))
                                               .c_str());
    EXPECT_EQ(ZQ_HIDPOS_VERSION, ZQ_HIDPOS_VERSION_MAJOR * 10000 + ZQ_HIDPOS_VERSION_MINOR * 100 +
                                     ZQ_HIDPOS_VERSION_PATCH);
}

}  // namespace
}  // namespace zq::test
