// SPDX-License-Identifier: MIT
// zq_scanner_uart_open and close: which records open a port, what reaches the line
// settings, and what a second open or a close without open does.
#include <dirent.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "proc_view.h"
#include "uart_fixture.h"
#include "zq_hal_uart.h"

namespace {

using zq::test::descriptors_to;
using zq::test::thread_cpu_ms;
using zq::test::uart_param;

// The constructor runs before the fixture's SetUp, so clearing the flag here lets each test begin
// with no port open, an empty state log and a descriptor count that excludes the library's own.
struct uart_open : zq::test::uart_session {
    uart_open() { open_on_start_ = false; }
};

TEST_F(uart_open, rejected_records_open_nothing) {
    const std::string slave = link().slave_path();
    // The count is compared with this baseline, not with zero, so descriptors that already lead to
    // the slave do not matter.
    const int before = descriptors_to(slave);
    for (const auto& c : zq::test::refused_records()) {
        SCOPED_TRACE(c.name);
        zq_uart_param_t p = uart_param(slave);
        c.change(p);
        EXPECT_EQ(zq_scanner_uart_open(p), -1);
        EXPECT_EQ(descriptors_to(slave), before);
        // A refused command shows that no half-opened port is left behind.
        EXPECT_EQ(zq_scanner_decode_start(), -1);
    }
    EXPECT_TRUE(log().states().empty());
}

// The numbers are the record's codes, not line values. As the settings table further down shows,
// baud code 5 is 9600, data code 3 is 8 bits, stop code 2 is two stop bits, and flow codes 1 and 2
// are RTS/CTS and XON/XOFF. Fields not named here keep what uart_param gave them.
zq_uart_param_t with_codes(const std::string& path, uint32_t baud, uint32_t data, uint32_t stop,
                           uint32_t parity, uint32_t flow) {
    zq_uart_param_t p = uart_param(path);
    p.uiBaud = baud;
    p.uiDataBits = data;
    p.uiStopBits = stop;
    p.uiParity = parity;
    p.uiFlowCtrl = flow;
    return p;
}

// Every accepted code opens the port when its driver holds the line; a pseudo-terminal
// keeps 8 data bits and no parity, so a line with fewer bits or with parity is refused
// (EINVAL), and the port that was open stays open with its line.
TEST_F(uart_open, accepted_codes_open_the_port_when_its_driver_holds_the_line) {
    // A row is held when its data code is 3 and its parity code is 0. {8, 3, 0, 2, 0} has 8 data
    // bits but is refused for its parity.
    const struct {
        uint32_t baud, data, stop, parity, flow;
        bool held;
    } cases[] = {{1, 0, 0, 0, 0, false}, {5, 1, 2, 1, 1, false}, {7, 2, 0, 2, 2, false},
                 {8, 3, 0, 2, 0, false}, {9, 3, 2, 0, 2, true},  {10, 3, 0, 0, 0, true},
                 {2, 3, 2, 0, 1, true}};
    const std::string slave = link().slave_path();
    ASSERT_EQ(zq_scanner_uart_open(uart_param(slave)), 0);
    // Taken after the first open, so it includes the open port's descriptor. A refusal must keep
    // that one and an accepted open must replace it, hence the same count in both cases.
    const int before = descriptors_to(slave);
    // The first open has logged one state. Three of the rows are held, so the log ends with four.
    size_t states = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.baud << " " << c.data << " " << c.stop << " "
                                          << c.parity << " " << c.flow);
        const zq_uart_param_t p = with_codes(slave, c.baud, c.data, c.stop, c.parity, c.flow);
        // Cleared so that EINVAL below can only come from this call.
        errno = 0;
        EXPECT_EQ(zq_scanner_uart_open(p), c.held ? 0 : -1);
        if (c.held) {
            ++states;
        } else {
            EXPECT_EQ(errno, EINVAL);
        }
        EXPECT_EQ(descriptors_to(slave), before);
        EXPECT_EQ(log().states().size(), states);
        // The command must also be answered after a refusal, which shows that the earlier port
        // still works and was not merely left open.
        EXPECT_EQ(zq_scanner_decode_start(), 0);
    }
}

// The line settings the port ends up with, read back through a second descriptor.
termios line_of(const std::string& path) {
    termios tio{};
    // Line settings belong to the terminal and not to a descriptor, so this one sees what the
    // driver set. O_NOCTTY keeps the slave from becoming the controlling terminal.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    // EXPECT is used because ASSERT needs a function that returns void.
    EXPECT_GE(fd, 0);
    EXPECT_EQ(tcgetattr(fd, &tio), 0);
    ::close(fd);
    return tio;
}

TEST_F(uart_open, line_settings_reach_the_port) {
    // The order of rows matters, since no close comes between them: the third must clear the
    // second stop bit and the RTS/CTS flag that the second row set.
    const struct {
        const char* name;
        uint32_t baud, data, stop, parity, flow;
        speed_t speed;
        bool two_stop, rtscts, xonxoff;
    } cases[] = {
        {"9600 8N1", 5, 3, 0, 0, 0, B9600, false, false, false},
        {"600 8N2 rts/cts", 1, 3, 2, 0, 1, B600, true, true, false},
        {"19200 8N1 xon/xoff", 7, 3, 0, 0, 2, B19200, false, false, true},
        {"115200 8N2 xon/xoff", 10, 3, 2, 0, 2, B115200, true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const zq_uart_param_t p =
            with_codes(link().slave_path(), c.baud, c.data, c.stop, c.parity, c.flow);
        ASSERT_EQ(zq_scanner_uart_open(p), 0);
        const termios tio = line_of(link().slave_path());
        EXPECT_EQ(cfgetispeed(&tio), c.speed);
        EXPECT_EQ(cfgetospeed(&tio), c.speed);
        // One comparison checks both the size bits and the absence of parity.
        EXPECT_EQ(tio.c_cflag & (CSIZE | PARENB), tcflag_t{CS8});
        EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, c.two_stop);
        EXPECT_EQ((tio.c_cflag & CRTSCTS) != 0, c.rtscts);
        EXPECT_EQ((tio.c_iflag & (IXON | IXOFF)) == (IXON | IXOFF), c.xonxoff);
        // No line editing, echo or signal characters, and no output rewriting below: frame bytes
        // such as 0x03 or 0x0A must pass unchanged.
        EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
        EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    }
}

TEST_F(uart_open, a_second_open_replaces_the_first_port) {
    const std::string slave = link().slave_path();
    const int before = descriptors_to(slave);
    ASSERT_EQ(zq_scanner_uart_open(uart_param(slave)), 0);
    ASSERT_EQ(zq_scanner_uart_open(uart_param(slave)), 0);
    // One more than the baseline, not two: the second open released the first descriptor.
    EXPECT_EQ(descriptors_to(slave), before + 1);
    EXPECT_EQ(zq_scanner_decode_start(), 0);
    // The replacement reports a connection again, with no disconnection in between.
    EXPECT_EQ(log().states(), (std::vector<uint8_t>{1, 1}));
    EXPECT_EQ(zq_scanner_uart_close(), 0);
    EXPECT_EQ(descriptors_to(slave), before);
}

TEST_F(uart_open, close_without_open_still_reports_disconnection) {
    EXPECT_EQ(zq_scanner_uart_close(), 0);
    EXPECT_EQ(log().states(), std::vector<uint8_t>{0});
}

TEST(uart_driver, send_refuses_empty_input_and_a_closed_port) {
    uint8_t byte = 0;
    EXPECT_EQ(hal_uart_send(nullptr, 1), -1);
    EXPECT_EQ(hal_uart_send(&byte, 0), -1);
    // Makes sure that no port is open, so the send below, which has a valid buffer and length, can
    // only fail for that reason.
    EXPECT_EQ(hal_uart_deinit(), 0);
    EXPECT_EQ(hal_uart_send(&byte, 1), -1);
    // With the port closed, receiving reports zero bytes, while sending reports -1.
    EXPECT_EQ(hal_uart_rcv(&byte, 1, 0), 0);
    EXPECT_EQ(hal_uart_rcv_data_fun_register(nullptr), -1);
}

}  // namespace
