// Serial line set-up: raw termios with the driver's plain settings, and the time one
// character takes on the line.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

#include "base/unique_fd.h"
#include "hal/hal_uart_port.h"

namespace zq {
namespace {

using std::chrono::nanoseconds;

struct speed_row {
    int32_t rate;
    speed_t constant;
};
constexpr speed_row k_speeds[] = {
    {115200, B115200}, {57600, B57600}, {38400, B38400}, {19200, B19200}, {9600, B9600},
    {4800, B4800},     {2400, B2400},   {1200, B1200},   {600, B600},     {300, B300}};
constexpr int32_t k_slowest_rate = 300;

int32_t rate_of(speed_t constant) {
    for (const auto& row : k_speeds)
        if (row.constant == constant) return row.rate;
    return k_slowest_rate;  // a speed outside the table: assume the slowest for deadlines
}

// Time of one character with the line's settings: start bit, data bits, parity, stop bits.
nanoseconds char_time_of(const termios& tio) {
    int bits = 1;
    switch (tio.c_cflag & CSIZE) {
        case CS5:
            bits += 5;
            break;
        case CS6:
            bits += 6;
            break;
        case CS7:
            bits += 7;
            break;
        default:
            bits += 8;
            break;
    }
    if ((tio.c_cflag & PARENB) != 0) ++bits;
    bits += (tio.c_cflag & CSTOPB) != 0 ? 2 : 1;
    const int32_t rate = rate_of(::cfgetospeed(&tio));
    return nanoseconds(int64_t{bits} * 1'000'000'000 / rate);
}

int _hal_uart_set(int fd, int32_t baud, uint8_t data_bits, uint8_t stop_bits, char parity,
                  uint8_t flow_ctrl) {
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) return -1;
    for (const auto& row : k_speeds) {
        if (row.rate == baud) {
            ::cfsetispeed(&tio, row.constant);
            ::cfsetospeed(&tio, row.constant);
        }
    }
    tio.c_cflag |= CLOCAL | CREAD;
    bool software_flow = false;
    switch (flow_ctrl) {
        case 0:
            tio.c_cflag &= ~CRTSCTS;
            break;
        case 1:
            tio.c_cflag |= CRTSCTS;
            break;
        case 2:
            tio.c_cflag &= ~CRTSCTS;
            software_flow = true;
            break;
        default:
            return -1;
    }
    tio.c_cflag &= ~CSIZE;
    switch (data_bits) {
        case 5:
            tio.c_cflag |= CS5;
            break;
        case 6:
            tio.c_cflag |= CS6;
            break;
        case 7:
            tio.c_cflag |= CS7;
            break;
        case 8:
            tio.c_cflag |= CS8;
            break;
        default:
            return -1;
    }
    tio.c_iflag &= ~(BRKINT | ICRNL | INPCK | ISTRIP | IXON | IXOFF | IXANY);
    // XON/XOFF lives in the input flags; it never touches the speed bits of c_cflag.
    if (software_flow) tio.c_iflag |= IXON | IXOFF;
    switch (parity) {
        case 'N':
        case 'n':
            tio.c_cflag &= ~PARENB;
            tio.c_iflag &= ~INPCK;
            break;
        case 'O':
        case 'o':
            tio.c_cflag |= PARENB | PARODD;
            tio.c_iflag |= INPCK;
            break;
        case 'E':
        case 'e':
            tio.c_cflag |= PARENB;
            tio.c_cflag &= ~PARODD;
            tio.c_iflag |= INPCK;
            break;
        case 'S':
        case 's':
            tio.c_cflag &= ~(PARENB | CSTOPB);
            break;
        default:
            return -1;
    }
    switch (stop_bits) {
        case 1:
            tio.c_cflag &= ~CSTOPB;
            break;
        case 2:
            tio.c_cflag |= CSTOPB;
            break;
        default:
            return -1;
    }
    tio.c_oflag &= ~OPOST;
    tio.c_lflag &= ~(ICANON | ECHO | ECHOE | ISIG);
    tio.c_cc[VTIME] = 1;
    tio.c_cc[VMIN] = 1;
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) return -1;
    // Input that arrived before (or with the earlier settings) is not the scanner's.
    ::tcflush(fd, TCIFLUSH);
    return 0;
}

}  // namespace

unique_fd open_configured(const char* path, const uart_line& line, nanoseconds* char_time) {
    // Non-blocking: the reader waits in poll, and sends wait with a deadline.
    unique_fd fd(::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return {};
    if (::isatty(fd.get()) != 1) return {};  // the port itself must be a terminal
    if (_hal_uart_set(fd.get(), line.baud, line.data_bits, line.stop_bits, line.parity,
                      line.flow) != 0) {
        return {};
    }
    termios tio{};
    if (::tcgetattr(fd.get(), &tio) != 0) return {};
    *char_time = char_time_of(tio);
    return fd;
}

}  // namespace zq
