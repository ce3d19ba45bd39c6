// SPDX-License-Identifier: MIT
// Serial line set-up: raw termios with the driver's plain settings, the line's speed (a
// termios B constant, or any number the driver takes), the read-back of what the driver
// holds, the port taken exclusively, and the time one character takes on the line.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/unique_fd.h"
#include "base/zq_debug.h"
#include "hal/hal_held_nodes.h"
#include "hal/serial/hal_uart_port.h"
#include "hal/serial/hal_uart_speed.h"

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

// What a line set-up asked of the driver, to be found again in what it holds.
struct asked_line {
    tcflag_t size;
    bool parity;
    bool odd;
    bool two_stop;
    bool rtscts;
    bool xonxoff;
    int32_t rate;  // 0: the speed was kept as it was
};

asked_line asked_of(const uart_line& line, speed_plan plan) {
    static constexpr tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    const bool parity =
        line.parity == 'O' || line.parity == 'o' || line.parity == 'E' || line.parity == 'e';
    return {.size = sizes[line.data_bits - 5],
            .parity = parity,
            .odd = line.parity == 'O' || line.parity == 'o',
            .two_stop = line.stop_bits == 2,
            .rtscts = line.flow == 1,
            .xonxoff = line.flow == 2,
            .rate = plan == speed_plan::keep ? 0 : line.baud};
}

int data_bits_of(tcflag_t cflag) {
    switch (cflag & CSIZE) {
        case CS5:
            return 5;
        case CS6:
            return 6;
        case CS7:
            return 7;
        default:
            return 8;
    }
}

const char* parity_name(bool parity, bool odd) {
    return !parity ? "none" : odd ? "odd" : "even";
}

// A text of bounded length, appended to piece by piece; never allocates.
class line_text {
  public:
    void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        if (used_ >= sizeof text_ - 1) return;
        if (used_ > 0) append(", ");
        if (used_ >= sizeof text_ - 1) return;
        va_list args;
        va_start(args, format);
        const int n = std::vsnprintf(text_ + used_, sizeof text_ - used_, format, args);
        va_end(args);
        if (n > 0) used_ = std::min(sizeof text_ - 1, used_ + static_cast<size_t>(n));
    }
    bool empty() const { return used_ == 0; }
    const char* c_str() const { return text_; }

  private:
    void append(const char* piece) {
        const int n = std::snprintf(text_ + used_, sizeof text_ - used_, "%s", piece);
        if (n > 0) used_ = std::min(sizeof text_ - 1, used_ + static_cast<size_t>(n));
    }

    char text_[256] = {};
    size_t used_ = 0;
};

// Reads the line back: whether the driver holds every setting that was asked. Some drivers
// take tcsetattr and keep other values (a pseudo-terminal keeps 8 data bits and no
// parity); `differs` then names each setting asked and the one held.
bool line_held(int fd, const asked_line& asked, line_text* differs) {
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) {
        differs->add("the settings cannot be read back (%s)", std::strerror(errno));
        return false;
    }
    const tcflag_t c = tio.c_cflag;
    if ((c & CSIZE) != asked.size) {
        differs->add("%d data bits asked, %d held", data_bits_of(asked.size), data_bits_of(c));
    }
    const bool parity = (c & PARENB) != 0;
    const bool odd = (c & PARODD) != 0;
    if (parity != asked.parity || (parity && odd != asked.odd)) {
        differs->add("parity %s asked, %s held", parity_name(asked.parity, asked.odd),
                     parity_name(parity, odd));
    }
    if (((c & CSTOPB) != 0) != asked.two_stop) {
        differs->add("%d stop bits asked, %d held", asked.two_stop ? 2 : 1,
                     (c & CSTOPB) != 0 ? 2 : 1);
    }
    if (((c & CRTSCTS) != 0) != asked.rtscts) {
        differs->add("RTS/CTS %s asked, %s held", asked.rtscts ? "on" : "off",
                     (c & CRTSCTS) != 0 ? "on" : "off");
    }
    const bool xonxoff = (tio.c_iflag & (IXON | IXOFF)) == (IXON | IXOFF);
    if (xonxoff != asked.xonxoff || (!asked.xonxoff && (tio.c_iflag & (IXON | IXOFF)) != 0)) {
        differs->add("XON/XOFF %s asked, %s held", asked.xonxoff ? "on" : "off",
                     (tio.c_iflag & (IXON | IXOFF)) == 0 ? "off"
                     : xonxoff                           ? "on"
                                                         : "in one direction");
    }
    if (asked.rate > 0) {
        line_rates held{};
        if (!read_line_rates(fd, &held)) {
            differs->add("speed %d asked, the speed cannot be read back", asked.rate);
        } else if (held.input != asked.rate || held.output != asked.rate) {
            differs->add("speed %d asked, %d held (input %d)", asked.rate, held.output, held.input);
        }
    }
    return differs->empty();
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

// The node of the terminal `fd` listed for this object, or not held() with errno EBUSY
// when another object holds it.
held_node claim_node(int fd, const char* path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return {};
    held_node node = held_node::claim(st.st_rdev);
    if (!node.held()) {
        debug::print(debug::k_events, "%s: the port is held by another handle of this process",
                     path);
        errno = EBUSY;
    }
    return node;
}

}  // namespace

port_descriptor::port_descriptor(unique_fd fd, held_node node)
    : fd_(std::move(fd)), node_(std::move(node)) {
    if (fd_.valid() && node_.held() && ::ioctl(fd_.get(), TIOCEXCL) != 0) reset();
}

port_descriptor& port_descriptor::operator=(port_descriptor&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = std::move(other.fd_);
        node_ = std::move(other.node_);
    }
    return *this;
}

void port_descriptor::reset() {
    const int error = errno;
    // Out of exclusive mode before the close: the terminal may outlive this descriptor
    // (the slave of a pseudo-terminal does while its master is open).
    if (fd_.valid() && node_.held()) ::ioctl(fd_.get(), TIOCNXCL);
    fd_.reset();
    node_.reset();
    errno = error;
}

port_descriptor open_configured(const char* path, const uart_line& line, nanoseconds* char_time) {
    if (line.baud <= 0 && !line.keep_other_speeds) {
        errno = EINVAL;
        return {};
    }
    speed_t constant = B0;
    const speed_plan plan = plan_of(line, &constant);
    // Non-blocking: the reader waits in poll, and sends wait with a deadline. A port that
    // another process took exclusively fails here with EBUSY (unless this one may override).
    unique_fd opened(::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!opened.valid()) return {};
    if (::isatty(opened.get()) != 1) return {};  // the port itself must be a terminal
    held_node node;
    if (line.exclusive) {
        // Before any setting changes: the line of the object that holds it stays as it is.
        node = claim_node(opened.get(), path);
        if (!node.held()) return {};
    }
    port_descriptor fd(std::move(opened), std::move(node));
    if (!fd.valid()) return {};
    termios before{};
    if (::tcgetattr(fd.get(), &before) != 0) return {};
    line_rates before_rates{};
    const bool rates_known = read_line_rates(fd.get(), &before_rates);
    if (_hal_uart_set(fd.get(), plan, constant, line.data_bits, line.stop_bits, line.parity,
                      line.flow) != 0) {
        return {};
    }
    // Its own read-back names the speed when the driver refused it or took another one.
    if (plan == speed_plan::number) set_line_rates(fd.get(), {line.baud, line.baud});
    line_text differs;
    if (!line_held(fd.get(), asked_of(line, plan), &differs)) {
        debug::print(debug::k_events, "%s: the port's driver does not hold the line asked for: %s",
                     path, differs.c_str());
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
