// SPDX-License-Identifier: MIT
// A program linked with both libraries (-lzq_hidpos -lzq_uart): the process resolves every
// zq_scanner_* name to libzq_hidpos, so libzq_uart's own calls, which no init of the
// program set up, are refused with ENOTUNIQ instead of working on that state.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "pty_link.h"
#include "serial_session.h"
#include "zq_uart.h"

namespace {

TEST(both_linkage, the_serial_calls_report_the_name_clash) {
    char version[32] = {};
    ASSERT_GT(zq_scanner_get_version(version, sizeof version), 0);
    ASSERT_EQ(std::string(version).rfind("1.0.3[", 0), 0u) << "names not libzq_hidpos's";
    zq::vs::pty_link link;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        errno = 0;
        EXPECT_EQ(zq_scanner_uart_close(), -1);
        EXPECT_EQ(errno, ENOTUNIQ);
        errno = 0;
        EXPECT_EQ(zq_scanner_uart_open(zq::test::uart_param(link.slave_path())), -1);
        EXPECT_EQ(errno, ENOTUNIQ);
    }
}

}  // namespace
