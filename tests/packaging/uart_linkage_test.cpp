// SPDX-License-Identifier: MIT
// libzq_uart calls its own inner layers even when the application defines functions of
// the same names, and carries the version its header announces.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "serial_session.h"
#include "zq_uart.h"

namespace {

std::atomic<int> s_application_calls{0};

}  // namespace

// The application's own functions that happen to share names with the library's inner
// layers. The executable exports them (ENABLE_EXPORTS), the way a program linked with
// -rdynamic or a plugin host does, so the dynamic linker offers them to the library first.
extern "C" {
__attribute__((visibility("default"))) int32_t hal_uart_init(const char*, int32_t, uint8_t, uint8_t,
                                                             char, uint8_t) {
    ++s_application_calls;
    return -1;
}
__attribute__((visibility("default"))) int32_t hal_uart_send(uint8_t*, uint32_t) {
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

TEST(uart_linkage, the_library_calls_its_own_inner_layers_not_the_applications) {
    {
        serial_session session;
        ASSERT_TRUE(session.ready());
        session.scanner().set_numeric(0x1000, 2);

        EXPECT_EQ(zq_scanner_get_trigger_mode(), 2);
        EXPECT_EQ(zq_scanner_set_light_state(1, 0), 0);
        session.scanner().send_decode(3, "ABC");
        EXPECT_TRUE(callback_log::instance().wait_decodes(1));
    }
    EXPECT_EQ(s_application_calls.load(), 0);
}

TEST(uart_linkage, header_version_is_the_library_version) {
    char version[64] = {};
    ASSERT_GT(zq_scanner_get_version(version, sizeof version), 0);
    char expected[64];
    std::snprintf(expected, sizeof expected, "%d.%d.%d[", ZQ_UART_VERSION_MAJOR,
                  ZQ_UART_VERSION_MINOR, ZQ_UART_VERSION_PATCH);
    EXPECT_EQ(std::string(version).rfind(expected, 0), 0u) << version;
    EXPECT_STREQ(ZQ_UART_VERSION_STRING, (std::to_string(ZQ_UART_VERSION_MAJOR) + "." +
                                          std::to_string(ZQ_UART_VERSION_MINOR) + "." +
                                          std::to_string(ZQ_UART_VERSION_PATCH))
                                             .c_str());
    EXPECT_EQ(ZQ_UART_VERSION,
              ZQ_UART_VERSION_MAJOR * 10000 + ZQ_UART_VERSION_MINOR * 100 + ZQ_UART_VERSION_PATCH);
}

}  // namespace
}  // namespace zq::test
