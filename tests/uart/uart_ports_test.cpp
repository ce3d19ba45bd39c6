// SPDX-License-Identifier: MIT
// Serial ports at any speed and by any path, and the listing of a system's serial ports:
// the driver on real pseudo-terminals (which take any speed), the listing on a tree of
// sysfs and /dev built under a temporary directory.
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hal/serial/hal_uart_driver.h"
#include "hal/serial/hal_uart_list.h"
#include "hal/serial/hal_uart_speed.h"
#include "pty_link.h"

namespace {

namespace fs = std::filesystem;
using zq::uart_driver;
using zq::vs::pty_link;

// The speeds the line of `path` holds, read on a descriptor of its own.
zq::line_rates rates_of(const std::string& path) {
    zq::line_rates rates{};
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return rates;
    if (!zq::read_line_rates(fd, &rates)) rates = {};
    ::close(fd);
    return rates;
}

// The control flags of the line of `path` (data bits, parity, stop bits); 0 when unread.
tcflag_t cflag_of(const std::string& path) {
    termios tio{};
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 0;
    if (::tcgetattr(fd, &tio) != 0) tio.c_cflag = 0;
    ::close(fd);
    return tio.c_cflag;
}

void expect_rate(const std::string& path, int32_t rate) {
    const zq::line_rates held = rates_of(path);
    EXPECT_EQ(held.input, rate) << path;
    EXPECT_EQ(held.output, rate) << path;
}

// A directory under the temporary one, removed with all it holds.
class temp_dir {
  public:
    temp_dir() {
        std::string name = (fs::temp_directory_path() / "zq_ports_XXXXXX").string();
        if (::mkdtemp(name.data()) != nullptr) path_ = name;
    }
    ~temp_dir() {
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// ---- speeds -------------------------------------------------------------------------------

class any_speed : public ::testing::TestWithParam<int32_t> {};

TEST_P(any_speed, opens_the_line_at_that_speed) {
    pty_link link;
    uart_driver driver;
    const zq::uart_line line{GetParam(), 8, 1, 'N', 0};
    ASSERT_GT(driver.open(link.slave_path().c_str(), line, false), 0);
    expect_rate(link.slave_path(), GetParam());
    // Bytes pass at that speed.
    const zq::vs::bytes frame = {0x7e, 0x01, 0x02, 0x03};
    EXPECT_EQ(driver.send(frame.data(), static_cast<uint32_t>(frame.size())), 0);
}

// Named by termios (230400 up to 4000000), and others set as numbers.
INSTANTIATE_TEST_SUITE_P(uart_ports, any_speed,
                         ::testing::Values(230400, 460800, 921600, 3000000, 250000, 31250,
                                           1234567));

class refused_speed : public ::testing::TestWithParam<int32_t> {};

TEST_P(refused_speed, fails_with_einval_and_leaves_the_open_port_as_it_was) {
    pty_link link;
    uart_driver driver;
    ASSERT_GT(driver.open(link.slave_path().c_str(), {57600, 8, 1, 'N', 0}, false), 0);
    errno = 0;
    EXPECT_EQ(driver.open(link.slave_path().c_str(), {GetParam(), 7, 2, 'E', 0}, false), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(driver.line_up());
    expect_rate(link.slave_path(), 57600);
    EXPECT_EQ(cflag_of(link.slave_path()) & (CSIZE | PARENB | CSTOPB), tcflag_t{CS8});
}

INSTANTIATE_TEST_SUITE_P(uart_ports, refused_speed, ::testing::Values(0, -1, -115200, INT32_MIN));

// hal_uart_init sets its ten speeds only, and for any other value keeps the line's speed.
struct init_case {
    int32_t baud;
    int32_t held;
};

class init_speed : public ::testing::TestWithParam<init_case> {};

TEST_P(init_speed, sets_its_ten_speeds_and_keeps_the_speed_for_others) {
    pty_link link;
    uart_driver driver;
    ASSERT_EQ(driver.init(link.slave_path().c_str(), 9600, 8, 1, 'N', 0), 0);
    EXPECT_EQ(driver.init(link.slave_path().c_str(), GetParam().baud, 8, 1, 'N', 0), 0);
    EXPECT_TRUE(driver.line_up());
    expect_rate(link.slave_path(), GetParam().held);
}

INSTANTIATE_TEST_SUITE_P(uart_ports, init_speed,
                         ::testing::Values(init_case{115200, 115200}, init_case{300, 300},
                                           init_case{230400, 9600}, init_case{921600, 9600},
                                           init_case{250000, 9600}, init_case{0, 9600},
                                           init_case{-1, 9600}));

// After a line at a speed set as a number was opened and closed, every later open sets the
// speed it asks for in both directions: as a number, through a B constant, and through
// hal_uart_init's ten speeds; hal_uart_init with another value keeps that number.
struct after_number_case {
    const char* name;
    int32_t baud;
    bool by_init;
    int32_t held;
};

class after_a_number : public ::testing::TestWithParam<after_number_case> {};

TEST_P(after_a_number, the_next_open_sets_its_own_speed_in_both_directions) {
    pty_link link;
    {
        uart_driver earlier;
        ASSERT_GT(earlier.open(link.slave_path().c_str(), {12345, 8, 1, 'N', 0}, false), 0);
        expect_rate(link.slave_path(), 12345);
    }
    const after_number_case& c = GetParam();
    uart_driver driver;
    errno = 0;
    if (c.by_init) {
        ASSERT_EQ(driver.init(link.slave_path().c_str(), c.baud, 8, 1, 'N', 0), 0)
            << std::strerror(errno);
    } else {
        ASSERT_GT(driver.open(link.slave_path().c_str(), {c.baud, 8, 1, 'N', 0}, false), 0)
            << std::strerror(errno);
    }
    expect_rate(link.slave_path(), c.held);
    // What the C library reads (stty among its users) is that speed too.
    termios tio{};
    const int fd = ::open(link.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::tcgetattr(fd, &tio), 0);
    ::close(fd);
    EXPECT_EQ(::cfgetispeed(&tio), ::cfgetospeed(&tio));
    EXPECT_NE(::cfgetospeed(&tio), speed_t{B0});
    const zq::vs::bytes frame = {0x7e, 0x01};
    EXPECT_EQ(driver.send(frame.data(), static_cast<uint32_t>(frame.size())), 0);
}

INSTANTIATE_TEST_SUITE_P(uart_ports, after_a_number,
                         ::testing::Values(after_number_case{"open_115200", 115200, false, 115200},
                                           after_number_case{"open_9600", 9600, false, 9600},
                                           after_number_case{"open_230400", 230400, false, 230400},
                                           after_number_case{"open_250000", 250000, false, 250000},
                                           after_number_case{"init_115200", 115200, true, 115200},
                                           after_number_case{"init_9600", 9600, true, 9600},
                                           after_number_case{"init_14400_keeps_it", 14400, true,
                                                             12345}),
                         [](const auto& info) { return std::string(info.param.name); });

// A line that the port's driver does not hold once set (a pseudo-terminal keeps 8 data bits
// and no parity) is refused with EINVAL, through open and through hal_uart_init, and the
// line is put back as it was.
struct unheld_case {
    const char* name;
    uint8_t data_bits;
    char parity;
};

class unheld_line : public ::testing::TestWithParam<unheld_case> {};

TEST_P(unheld_line, is_refused_and_the_port_keeps_its_line) {
    pty_link link;
    const unheld_case& c = GetParam();
    for (const bool by_init : {false, true}) {
        SCOPED_TRACE(by_init ? "hal_uart_init" : "open");
        uart_driver driver;
        ASSERT_GT(driver.open(link.slave_path().c_str(), {57600, 8, 1, 'N', 0}, false), 0);
        errno = 0;
        if (by_init) {
            EXPECT_EQ(driver.init(link.slave_path().c_str(), 9600, c.data_bits, 2, c.parity, 1),
                      -1);
        } else {
            EXPECT_EQ(
                driver.open(link.slave_path().c_str(), {9600, c.data_bits, 2, c.parity, 1}, false),
                -1);
        }
        EXPECT_EQ(errno, EINVAL);
        EXPECT_TRUE(driver.line_up());
        expect_rate(link.slave_path(), 57600);
        EXPECT_EQ(cflag_of(link.slave_path()) & (CSIZE | PARENB | CSTOPB | CRTSCTS), tcflag_t{CS8});
    }
}

INSTANTIATE_TEST_SUITE_P(
    uart_ports, unheld_line,
    ::testing::Values(unheld_case{"five_bits", 5, 'N'}, unheld_case{"six_bits", 6, 'N'},
                      unheld_case{"seven_bits", 7, 'N'}, unheld_case{"even_parity", 8, 'E'},
                      unheld_case{"odd_parity", 8, 'o'}, unheld_case{"seven_bits_even", 7, 'E'}),
    [](const auto& info) { return std::string(info.param.name); });

// What a pseudo-terminal does hold is read back and opens the port.
TEST(uart_ports, a_line_the_driver_holds_opens_whatever_the_stop_bits_and_flow) {
    pty_link link;
    const zq::uart_line lines[] = {
        {115200, 8, 2, 'N', 1}, {9600, 8, 1, 's', 2}, {600, 8, 2, 'n', 0}, {31250, 8, 1, 'N', 2}};
    uart_driver driver;
    for (const auto& line : lines) {
        SCOPED_TRACE(line.baud);
        ASSERT_GT(driver.open(link.slave_path().c_str(), line, false), 0) << std::strerror(errno);
        expect_rate(link.slave_path(), line.baud);
        EXPECT_EQ(
            cflag_of(link.slave_path()) & (CSIZE | PARENB | CSTOPB | CRTSCTS),
            tcflag_t{CS8} | (line.stop_bits == 2 ? CSTOPB : 0u) | (line.flow == 1 ? CRTSCTS : 0u));
    }
}

TEST(uart_ports, a_port_opens_by_a_link_path_of_over_200_characters) {
    pty_link link;
    temp_dir dir;
    ASSERT_FALSE(dir.path().empty());
    const fs::path folder = dir.path() / std::string(90, 'd') / std::string(90, 'e');
    fs::create_directories(folder);
    const fs::path path = folder / ("usb-ZQ_Scanner_" + std::string(60, '7') + "-if00-port0");
    fs::create_symlink(link.slave_path(), path);
    ASSERT_GT(path.string().size(), 250u);

    uart_driver driver;
    ASSERT_GT(driver.open(path.c_str(), {460800, 8, 1, 'N', 0}, false), 0);
    expect_rate(link.slave_path(), 460800);
    const zq::vs::bytes sent = {0x11, 0x22, 0x33};
    link.scanner().send_raw(sent);
    zq::vs::bytes got(sent.size());
    EXPECT_EQ(driver.rcv(got.data(), static_cast<int32_t>(got.size()), 5000),
              static_cast<int32_t>(sent.size()));
    EXPECT_EQ(got, sent);
}

// ---- the listing --------------------------------------------------------------------------

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

void link_file(const fs::path& link, const std::string& target) {
    fs::create_directories(link.parent_path());
    fs::create_symlink(target, link);
}

std::vector<std::string> paths_of(const std::vector<zq::serial_port_info>& ports) {
    std::vector<std::string> paths;
    for (const auto& port : ports) paths.push_back(port.path);
    return paths;
}

TEST(uart_ports, the_listing_of_a_tree_gives_each_device_tty_with_its_links_and_usb_identity) {
    temp_dir dir;
    ASSERT_FALSE(dir.path().empty());
    const fs::path root = dir.path();
    const std::string usb = "sys/devices/pci0000:00/0000:00:14.0/usb1/1-2";
    const std::string usb_tty = usb + "/1-2:1.0/ttyUSB0";
    // A USB serial adapter: the USB device above the tty holds its identity.
    write_file(root / usb / "idVendor", "1eab\n");
    write_file(root / usb / "idProduct", "1A03\n");
    write_file(root / usb / "serial", "123\n");
    write_file(root / usb / "product", "ZQ Scanner\n");
    write_file(root / usb_tty / "tty/ttyUSB0/uevent", "MAJOR=188\nMINOR=0\nDEVNAME=ttyUSB0\n");
    link_file(root / usb_tty / "tty/ttyUSB0/device", "../../../ttyUSB0");
    link_file(root / "sys/class/tty/ttyUSB0",
              "../../devices/pci0000:00/0000:00:14.0/usb1/1-2/"
              "1-2:1.0/ttyUSB0/tty/ttyUSB0");
    write_file(root / "dev/ttyUSB0", "");
    link_file(root / "dev/serial/by-id/usb-ZQ_Scanner_123-if00-port0", "../../ttyUSB0");
    // An absolute link resolves inside the tree.
    link_file(root / "dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0", "/dev/ttyUSB0");
    // A serial port that is not on USB, with no links.
    write_file(root / "sys/devices/platform/serial8250/tty/ttyS0/uevent", "DEVNAME=ttyS0\n");
    link_file(root / "sys/devices/platform/serial8250/tty/ttyS0/device", "../../../serial8250");
    link_file(root / "sys/class/tty/ttyS0", "../../devices/platform/serial8250/tty/ttyS0");
    write_file(root / "dev/ttyS0", "");
    // Not devices: a virtual terminal (no device link), a device link that leads nowhere in
    // the tree though its target exists outside it, and one that loops.
    write_file(root / "sys/devices/virtual/tty/tty0/uevent", "DEVNAME=tty0\n");
    link_file(root / "sys/class/tty/tty0", "../../devices/virtual/tty/tty0");
    fs::create_directories(root / "sys/class/tty/ttyOUT");
    link_file(root / "sys/class/tty/ttyOUT/device", "/proc/self");
    fs::create_directories(root / "sys/class/tty/ttyLOOP");
    link_file(root / "sys/class/tty/ttyLOOP/device", "device");

    const std::string base = root.string() + "/";
    const std::vector<zq::serial_port_info> ports = zq::list_serial_ports(root.string());
    ASSERT_EQ(paths_of(ports),
              (std::vector<std::string>{base + "dev/ttyS0", base + "dev/ttyUSB0"}));

    const zq::serial_port_info& serial = ports[0];
    EXPECT_EQ(serial.by_id, "");
    EXPECT_EQ(serial.by_path, "");
    EXPECT_EQ(serial.vid, 0);
    EXPECT_EQ(serial.pid, 0);
    EXPECT_EQ(serial.serial, "");
    EXPECT_EQ(serial.product, "");

    const zq::serial_port_info& adapter = ports[1];
    EXPECT_EQ(adapter.by_id, base + "dev/serial/by-id/usb-ZQ_Scanner_123-if00-port0");
    EXPECT_EQ(adapter.by_path, base + "dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0");
    EXPECT_EQ(adapter.vid, 0x1eab);
    EXPECT_EQ(adapter.pid, 0x1a03);
    EXPECT_EQ(adapter.serial, "123");
    EXPECT_EQ(adapter.product, "ZQ Scanner");
}

TEST(uart_ports, an_empty_or_missing_tree_lists_nothing) {
    temp_dir dir;
    ASSERT_FALSE(dir.path().empty());
    EXPECT_TRUE(zq::list_serial_ports(dir.path().string()).empty());
    EXPECT_TRUE(zq::list_serial_ports((dir.path() / "none").string()).empty());
}

TEST(uart_ports, the_listing_of_this_system_names_nodes_under_dev) {
    for (const auto& port : zq::list_serial_ports())
        EXPECT_EQ(port.path.rfind("/dev/", 0), 0u) << port.path;
}

}  // namespace
