// zq_scanner_uart_open and close: which records open a port, what reaches the line
// settings, and what a second open or a close without open does.
#include <dirent.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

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

// Opens a pseudo-terminal with port records and checks the results from outside the library: the
// return code, the number of descriptors on the slave path, the states logged, and the termios
// settings read back. The constructor clears open_on_start_ before SetUp reads it, so the tests of
// this fixture begin with the port closed and make their own opens. The last test needs no session
// and calls the hal_uart functions directly.
struct uart_open : zq::test::uart_session {
    uart_open() { open_on_start_ = false; }
};

TEST_F(uart_open, rejected_records_open_nothing) {
    const std::string slave = link().slave_path();
    // Counts are compared with this baseline, so descriptors that are already on the slave do not
    // upset the check.
    const int before = descriptors_to(slave);
    for (const auto& c : zq::test::refused_records()) {
        SCOPED_TRACE(c.name);
        zq_uart_param_t p = uart_param(slave);
        c.change(p);
        EXPECT_EQ(zq_scanner_uart_open(p), -1);
        EXPECT_EQ(descriptors_to(slave), before);
        EXPECT_EQ(zq_scanner_decode_start(), -1);
    }
    EXPECT_TRUE(log().states().empty());
}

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

TEST_F(uart_open, every_accepted_code_opens_the_port) {
    // Baud codes 1 and 10 are the ends of the range, and 5 and 7 sit either side of the refused 6.
    // Each data, parity and flow code appears at least once, as do both stop codes, 0 and 2. No
    // close comes between cases, so each later open replaces the port before it.
    const struct {
        uint32_t baud, data, stop, parity, flow;
    } cases[] = {
        {1, 0, 0, 0, 0}, {5, 1, 2, 1, 1}, {7, 2, 0, 2, 2}, {9, 3, 2, 0, 2}, {10, 3, 0, 0, 0}};
    for (const auto& c : cases) {
        const zq_uart_param_t p =
            with_codes(link().slave_path(), c.baud, c.data, c.stop, c.parity, c.flow);
        EXPECT_EQ(zq_scanner_uart_open(p), 0)
            << c.baud << " " << c.data << " " << c.stop << " " << c.parity << " " << c.flow;
    }
}

// The line settings the port ends up with, read back through a second descriptor. (A
// pseudo-terminal always reports 8 data bits without parity, so those two are not read.)
termios line_of(const std::string& path) {
    termios tio{};
    // The settings belong to the terminal, not to a descriptor, so this one sees what the library
    // set. O_NOCTTY keeps the slave from becoming the test's controlling terminal.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(tcgetattr(fd, &tio), 0);
    ::close(fd);
    return tio;
}

TEST_F(uart_open, line_settings_reach_the_port) {
    // The numbers are record codes, not line values: {1, 2, 2, 1, 1} asks for 600 baud, 7 data
    // bits, two stop bits, odd parity and RTS/CTS.
    const struct {
        const char* name;
        uint32_t baud, data, stop, parity, flow;
        speed_t speed;
        bool two_stop, odd, rtscts, xonxoff;
    } cases[] = {
        {"9600 8N1", 5, 3, 0, 0, 0, B9600, false, false, false, false},
        {"600 7O2 rts/cts", 1, 2, 2, 1, 1, B600, true, true, true, false},
        {"19200 5E1 xon/xoff", 7, 0, 0, 2, 2, B19200, false, false, false, true},
        {"115200 6N1 xon/xoff", 10, 1, 0, 0, 2, B115200, false, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const zq_uart_param_t p =
            with_codes(link().slave_path(), c.baud, c.data, c.stop, c.parity, c.flow);
        ASSERT_EQ(zq_scanner_uart_open(p), 0);
        const termios tio = line_of(link().slave_path());
        EXPECT_EQ(cfgetispeed(&tio), c.speed);
        EXPECT_EQ(cfgetospeed(&tio), c.speed);
        EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, c.two_stop);
        EXPECT_EQ((tio.c_cflag & PARODD) != 0, c.odd);
        EXPECT_EQ((tio.c_cflag & CRTSCTS) != 0, c.rtscts);
        EXPECT_EQ((tio.c_iflag & (IXON | IXOFF)) == (IXON | IXOFF), c.xonxoff);
        // Input must arrive unedited, without echo or signals, and with OPOST clear a 0x0A byte is
        // not sent as CR LF.
        EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
        EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    }
}

TEST_F(uart_open, a_second_open_replaces_the_first_port) {
    const std::string slave = link().slave_path();
    const int before = descriptors_to(slave);
    ASSERT_EQ(zq_scanner_uart_open(uart_param(slave)), 0);
    ASSERT_EQ(zq_scanner_uart_open(uart_param(slave)), 0);
    EXPECT_EQ(descriptors_to(slave), before + 1);
    EXPECT_EQ(zq_scanner_decode_start(), 0);
    // Two 1s with no 0 between them: replacing a port is not reported as a disconnection.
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
    // With no port left open, the next send has valid arguments and fails only for want of a port.
    EXPECT_EQ(hal_uart_deinit(), 0);
    EXPECT_EQ(hal_uart_send(&byte, 1), -1);
    EXPECT_EQ(hal_uart_rcv(&byte, 1, 0), 0);
    EXPECT_EQ(hal_uart_rcv_data_fun_register(nullptr), -1);
}

}  // namespace
