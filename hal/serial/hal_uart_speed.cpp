// SPDX-License-Identifier: MIT
// A serial line's speed as a number, through termios2. This file includes only the
// kernel's terminal headers: their struct termios is not the C library's.
#include "hal/serial/hal_uart_speed.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdint>

namespace zq {

uint32_t with_both_speeds(uint32_t cflag, uint32_t constant) {
    const uint32_t speed = constant & CBAUD;
    return (cflag & ~(CBAUD | (CBAUD << IBSHIFT))) | speed | (speed << IBSHIFT);
}

bool read_line_rates(int fd, line_rates* rates) {
    termios2 tio{};
    if (::ioctl(fd, TCGETS2, &tio) != 0) return false;
    // The kernel fills both fields with the speed in use, whether it was set by a B
    // constant or as a number.
    rates->input = static_cast<int32_t>(tio.c_ispeed);
    rates->output = static_cast<int32_t>(tio.c_ospeed);
    return true;
}

int set_line_rates(int fd, const line_rates& rates) {
    if (rates.input <= 0 || rates.output <= 0) {
        errno = EINVAL;
        return -1;
    }
    termios2 tio{};
    if (::ioctl(fd, TCGETS2, &tio) != 0) {
        errno = EINVAL;
        return -1;
    }
    tio.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    tio.c_ispeed = static_cast<speed_t>(rates.input);
    tio.c_ospeed = static_cast<speed_t>(rates.output);
    if (::ioctl(fd, TCSETS2, &tio) != 0) {
        errno = EINVAL;
        return -1;
    }
    line_rates held{};
    if (!read_line_rates(fd, &held) || held.input != rates.input || held.output != rates.output) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

}  // namespace zq
