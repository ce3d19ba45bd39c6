// A libzq_uart session over a real pseudo-terminal whose master is held by the virtual
// scanner: init, open the slave by path, and undo both afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "callback_log.h"
#include "pty_link.h"
#include "virtual_scanner.h"
#include "zq_uart.h"

namespace zq::test {

inline zq_uart_param_t uart_param(const std::string& path) {
    zq_uart_param_t p{};
    std::strncpy(p.ucDevPath, path.c_str(), sizeof p.ucDevPath - 1);
    p.uiBaud = 10;  // 115200
    p.uiDataBits = 3;
    p.uiStopBits = 0;
    p.uiParity = 0;
    p.uiFlowCtrl = 0;
    return p;
}

class uart_session : public ::testing::Test {
  protected:
    void SetUp() override {
        callback_log::instance().clear();
        callback_log::instance().set_state_action(nullptr);
        ASSERT_EQ(zq_scanner_decode_data_fun_register(callback_log::on_decode), 0);
        ASSERT_EQ(zq_scanner_comm_state_fun_register(callback_log::on_state), 0);
        ASSERT_EQ(zq_scanner_init(), 0);
        link_ = std::make_unique<zq::vs::pty_link>();
        if (open_on_start_) {
            ASSERT_EQ(zq_scanner_uart_open(uart_param(link_->slave_path())), 0);
        }
    }
    void TearDown() override {
        zq_scanner_uart_close();
        zq_scanner_deinit();
        callback_log::instance().set_state_action(nullptr);
        link_.reset();
    }
    zq::vs::virtual_scanner& scanner() { return link_->scanner(); }
    callback_log& log() { return callback_log::instance(); }

    bool open_on_start_ = true;
    std::unique_ptr<zq::vs::pty_link> link_;
};

}  // namespace zq::test
