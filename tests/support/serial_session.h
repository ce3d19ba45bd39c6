// SPDX-License-Identifier: MIT
// A libzq_uart session over a real pseudo-terminal whose master the virtual scanner holds:
// callback_log's callbacks registered, the library initialised and (unless asked not to)
// the port opened on the slave. The destructor closes the port, shuts the library down
// and takes the line away, in that order.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "callback_log.h"
#include "pty_link.h"
#include "virtual_scanner.h"
#include "zq_uart.h"

namespace zq::test {

// The port at `path`, 115200 8N1 without flow control.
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

class serial_session {
  public:
    enum class port { open, closed };

    explicit serial_session(port start_with = port::open) {
        auto& log = callback_log::instance();
        log.clear();
        log.set_state_action(nullptr);
        ready_ = zq_scanner_decode_data_fun_register(callback_log::on_decode) == 0 &&
                 zq_scanner_comm_state_fun_register(callback_log::on_state) == 0 &&
                 zq_scanner_init() == 0;
        link_ = std::make_unique<zq::vs::pty_link>();
        if (ready_ && start_with == port::open) ready_ = open_port() == 0;
    }
    ~serial_session() {
        zq_scanner_uart_close();
        zq_scanner_deinit();
        callback_log::instance().set_state_action(nullptr);
        link_.reset();
    }
    serial_session(const serial_session&) = delete;
    serial_session& operator=(const serial_session&) = delete;

    // Whether every step of the set-up succeeded.
    bool ready() const { return ready_; }
    // zq_scanner_uart_open on the pseudo-terminal, 115200 8N1.
    int32_t open_port() { return zq_scanner_uart_open(uart_param(link_->slave_path())); }
    // deinit, init and the port opened again; whether all three succeeded.
    bool restart() {
        const bool down = zq_scanner_deinit() == 0;
        const bool up = zq_scanner_init() == 0;
        return down && up && open_port() == 0;
    }

    zq::vs::pty_link& link() { return *link_; }
    zq::vs::virtual_scanner& scanner() { return link_->scanner(); }
    const std::string& path() const { return link_->slave_path(); }

  private:
    bool ready_ = false;
    std::unique_ptr<zq::vs::pty_link> link_;
};

}  // namespace zq::test
