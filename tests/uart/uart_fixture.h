// The fixture of the libzq_uart tests: one serial session per test, with the port opened
// at the start unless the test says otherwise.
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "serial_session.h"

namespace zq::test {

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
