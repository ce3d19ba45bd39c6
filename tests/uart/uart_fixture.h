// SPDX-License-Identifier: MIT
// The fixture of the libzq_uart tests: one serial session per test, with the port opened
// at the start unless the test says otherwise.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "serial_session.h"

namespace zq::test {

// A change that makes a port record one that zq_scanner_uart_open must refuse.
struct refused_record {
    const char* name;
    std::function<void(zq_uart_param_t&)> change;
};

// Every kind of record the open refuses: bad codes, bad paths, and devices that are not
// serial ports.
inline std::vector<refused_record> refused_records() {
    return {
        {"empty path", [](auto& p) { p.ucDevPath[0] = '\0'; }},
        {"path without its terminating zero",
         [](auto& p) { std::memset(p.ucDevPath, 'a', sizeof p.ucDevPath); }},
        {"baud code 0", [](auto& p) { p.uiBaud = 0; }},
        {"baud code 6", [](auto& p) { p.uiBaud = 6; }},
        {"baud code 11", [](auto& p) { p.uiBaud = 11; }},
        {"data bits code 4", [](auto& p) { p.uiDataBits = 4; }},
        {"stop bits code 1", [](auto& p) { p.uiStopBits = 1; }},
        {"stop bits code 3", [](auto& p) { p.uiStopBits = 3; }},
        {"parity code 3", [](auto& p) { p.uiParity = 3; }},
        {"flow code 3", [](auto& p) { p.uiFlowCtrl = 3; }},
        {"missing device", [](auto& p) { std::strcpy(p.ucDevPath, "/dev/zq-no-such-port"); }},
        {"not a terminal", [](auto& p) { std::strcpy(p.ucDevPath, "/dev/null"); }},
    };
}

class uart_session : public ::testing::Test {
  protected:
    void SetUp() override {
        session_.emplace(open_on_start_ ? serial_session::port::open
                                        : serial_session::port::closed);
        ASSERT_TRUE(session_->ready());
    }
    void TearDown() override { session_.reset(); }
    zq::vs::pty_link& link() { return session_->link(); }
    zq::vs::virtual_scanner& scanner() { return session_->scanner(); }
    callback_log& log() { return callback_log::instance(); }

    bool open_on_start_ = true;
    std::optional<serial_session> session_;
};

}  // namespace zq::test
