// Serial line set-up: raw termios with the driver's plain settings, the line's speed (a
// termios B constant, or any number the driver takes), and the time one character takes on
// the line.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

#include "base/unique_fd.h"
#include "hal/hal_uart_port.h"
#include "hal/hal_uart_speed.h"

namespace zq {
namespace {

using std::chrono::nanoseconds;

struct speed_row {
    int32_t rate;
    speed_t constant;
};
// The ten speeds hal_uart_init sets; for any other value it keeps the line's speed.
constexpr speed_row k_classic_speeds[] = {
    {115200, B115200}, {57600, B57600}, {38400, B38400}, {19200, B19200}, {9600, B9600},
    {4800, B4800},     {2400, B2400},   {1200, B1200},   {600, B600},     {300, B300}};
// The other speeds termios names. Any speed in neither table is set as a number.
constexpr speed_row k_named_speeds[] = {{230400, B230400},
                                        {460800, B460800},
                                        {500000, B500000},
                                        {576000, B576000},
                                        {921600, B921600},
                                        {1000000, B1000000},
                                        {1152000, B1152000},
                                        {1500000, B1500000},
                                        {2000000, B2000000},
                                        {2500000, B2500000},
                                        {3000000, B3000000},
                                        {3500000, B3500000},
                                        {4000000, B4000000},
                                        {1800, B1800},
                                        {200, B200},
                                        {150, B150},
                                        {110, B110},
                                        {75, B75},
                                        {50, B50}};
constexpr int32_t k_slowest_rate = 300;

// How a line's speed is set.
enum class speed_plan {
    keep,      // left as it is (hal_uart_init with a value outside its ten)
    constant,  // through cfsetispeed/cfsetospeed with `constant`
    number,    // as a number, after the other settings
};

speed_plan plan_of(const uart_line& line, speed_t* constant) {
    for (const auto& row : k_classic_speeds) {
        if (row.rate == line.baud) {
            *constant = row.constant;
            return speed_plan::constant;
        }
    }
    if (line.keep_other_speeds) return speed_plan::keep;
    for (const auto& row : k_named_speeds) {
        if (row.rate == line.baud) {
            *constant = row.constant;
            return speed_plan::constant;
        }
    }
    return speed_plan::number;
}

// Time of one character with the line's settings: start bit, data bits, parity, stop bits.
nanoseconds char_time_of(const termios& tio, int32_t rate) {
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
    return nanoseconds(int64_t{bits} * 1'000'000'000 / rate);
}

// Every setting but a speed set as a number. -1 for a value outside the driver's (nothing
// changed) or when the terminal refuses the settings.
int _hal_uart_set(int fd, speed_plan plan, speed_t constant, uint8_t data_bits, uint8_t stop_bits,
                  char parity, uint8_t flow_ctrl) {
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) return -1;
    if (plan == speed_plan::constant) {
        ::cfsetispeed(&tio, constant);
        ::cfsetospeed(&tio, constant);
        // Whatever speed an earlier open left (a number, or another input speed), both
        // directions take this one.
        tio.c_cflag = with_both_speeds(tio.c_cflag, constant);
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
    return 0;
}

// Puts back the settings and speeds the line had before.
void restore(int fd, const termios& before, const line_rates* before_rates) {
    ::tcsetattr(fd, TCSANOW, &before);
    line_rates now{};
    if (before_rates != nullptr && read_line_rates(fd, &now) &&
        (now.input != before_rates->input || now.output != before_rates->output)) {
        set_line_rates(fd, *before_rates);
    }
}

}  // namespace

unique_fd open_configured(const char* path, const uart_line& line, nanoseconds* char_time) {
    if (line.baud <= 0 && !line.keep_other_speeds) {
        errno = EINVAL;
        return {};
    }
    speed_t constant = B0;
    const speed_plan plan = plan_of(line, &constant);
    // Non-blocking: the reader waits in poll, and sends wait with a deadline.
    unique_fd fd(::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return {};
    if (::isatty(fd.get()) != 1) return {};  // the port itself must be a terminal
    termios before{};
    if (::tcgetattr(fd.get(), &before) != 0) return {};
    line_rates before_rates{};
    const bool rates_known = read_line_rates(fd.get(), &before_rates);
    if (_hal_uart_set(fd.get(), plan, constant, line.data_bits, line.stop_bits, line.parity,
                      line.flow) != 0) {
        return {};
    }
    bool speed_held = true;
    if (plan == speed_plan::number) {
        speed_held = set_line_rates(fd.get(), {line.baud, line.baud}) == 0;
    } else if (plan == speed_plan::constant && !line.keep_other_speeds) {
        // A driver that cannot reach the speed takes another one: that is a refusal.
        line_rates held{};
        speed_held =
            read_line_rates(fd.get(), &held) && held.input == line.baud && held.output == line.baud;
    }
    if (!speed_held) {
        restore(fd.get(), before, rates_known ? &before_rates : nullptr);
        fd.reset();
        errno = EINVAL;
        return {};
    }
    // Input that arrived before (or with the earlier settings) is not the scanner's.
    ::tcflush(fd.get(), TCIFLUSH);
    termios tio{};
    if (::tcgetattr(fd.get(), &tio) != 0) return {};
    line_rates held{};
    const int32_t rate =
        read_line_rates(fd.get(), &held) && held.output > 0 ? held.output : k_slowest_rate;
    *char_time = char_time_of(tio, rate);
    return fd;
}

}  // namespace zq
