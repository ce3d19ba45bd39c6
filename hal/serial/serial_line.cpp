// SPDX-License-Identifier: MIT
// The serial line on the event loop.
#include "hal/serial/serial_line.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/zq_debug.h"
#include "hal/hal_uevent_socket.h"
#include "hal/serial/hal_uart_watch.h"

namespace zq {
namespace {

using clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr size_t k_chunk = 4096;
constexpr int k_reads_per_round = 16;    // chunks read from the port in one round
constexpr int k_uevents_per_round = 64;  // kernel messages read in one round
// After a node is announced its driver may still be setting up, and the device manager
// may not have given it its permissions yet: the reopen is tried for this long.
constexpr milliseconds k_reopen_time{2000};
constexpr milliseconds k_reopen_step{50};
// A frame may take twice its bytes' time on the line, plus this, to be taken by the port.
constexpr milliseconds k_send_margin{250};

}  // namespace

serial_line::serial_line(dispatcher& loop, std::string path, uart_line settings, uint32_t wake_ms)
    : loop_(loop),
      path_(std::move(path)),
      settings_(settings),
      wake_ms_(wake_ms),
      node_name_(uart_watch::node_name_of(path_.c_str())) {}

serial_line::~serial_line() {
    close();
}

int32_t serial_line::open(line_events& events) {
    nanoseconds char_time{};
    errno = 0;
    port_descriptor fd = open_configured(path_.c_str(), settings_, &char_time);
    if (!fd.valid()) {
        const int error = errno != 0 ? errno : ENODEV;
        debug::print(debug::k_events, "cannot open %s: %s", path_.c_str(), std::strerror(error));
        errno = error;
        return -1;
    }
    events_ = &events;
    if (!adopt(std::move(fd), char_time)) {
        const int error = errno;
        events_ = nullptr;
        errno = error;
        return -1;
    }
    return 0;
}

void serial_line::close() {
    if (port_watch_ != 0) loop_.unwatch(port_watch_);
    port_watch_ = 0;
    // A pty slave outlives its descriptor: the port is given back before it closes.
    port_.reset();
    if (uevent_watch_ != 0) loop_.unwatch(uevent_watch_);
    uevent_watch_ = 0;
    uevents_.reset();
    if (retry_timer_ != 0) loop_.cancel_timer(retry_timer_);
    retry_timer_ = 0;
    events_ = nullptr;
}

bool serial_line::adopt(port_descriptor fd, nanoseconds char_time) {
    const int raw = fd.get();
    port_ = std::move(fd);
    char_time_ = char_time;
    port_watch_ = loop_.watch(raw, EPOLLIN, [this](uint32_t events) { on_port(events); });
    if (port_watch_ == 0) {
        const int error = errno;
        port_.reset();
        errno = error;
        return false;
    }
    return true;
}

// Bytes-per-ms limits of a partial frame, as libzq_uart has them on the same speed.
partial_frame_limits serial_line::partial_frame_ms(uint32_t frame_len) const {
    const uint64_t rate = static_cast<uint64_t>(std::max(settings_.baud, 600));
    const uint64_t idle = 290 + uint64_t{64} * 10 * 2 * 1000 / rate;
    const uint64_t per_byte_us = std::max<uint64_t>(10'000, 10 * 4 * 1'000'000 / rate);
    return {.idle_ms = static_cast<uint32_t>(idle),
            .cap_ms = static_cast<uint32_t>(1000 + uint64_t{frame_len} * per_byte_us / 1000)};
}

void serial_line::on_port(uint32_t events) {
    if ((events & EPOLLIN) != 0) {
        uint8_t chunk[k_chunk];
        // A bounded batch a round, so that a port that never stops sending holds up no
        // other descriptor of the loop; what is left is read in the next round.
        for (int reads = 0; reads < k_reads_per_round; ++reads) {
            const ssize_t n = ::read(port_.get(), chunk, sizeof chunk);
            if (n > 0) {
                line_events* const to = events_;
                to->line_bytes(chunk, static_cast<uint32_t>(n));
                // The scanner may have closed the line from there.
                if (!port_.valid() || events_ != to) return;
                if (static_cast<size_t>(n) < sizeof chunk) break;
                continue;
            }
            if (n == 0) return lose("end of file");
            if (errno == EINTR) continue;
            if (errno == EAGAIN) break;
            char why[96];
            std::snprintf(why, sizeof why, "read error: %s", std::strerror(errno));
            return lose(why);
        }
    }
    if ((events & EPOLLHUP) != 0) return lose("hang-up");
    if ((events & EPOLLERR) != 0) return lose("error condition on the descriptor");
}

void serial_line::lose(const char* why) {
    debug::print(debug::k_events, "%s: line lost: %s", path_.c_str(), why);
    if (port_watch_ != 0) loop_.unwatch(port_watch_);
    port_watch_ = 0;
    port_.reset();
    watch_for_return();
    if (events_ != nullptr) events_->line_state(false);
}

void serial_line::watch_for_return() {
    uevents_ = open_uevent_socket();
    // Without a socket the port stays lost until it is closed.
    if (!uevents_.valid()) return;
    uevent_watch_ =
        loop_.watch(uevents_.get(), EPOLLIN, [this](uint32_t events) { on_uevents(events); });
    if (uevent_watch_ == 0) uevents_.reset();
}

void serial_line::on_uevents(uint32_t events) {
    char buffer[k_uevent_size];
    bool candidate = false;
    bool received = false;
    for (int n = 0; n < k_uevents_per_round; ++n) {
        uevent_message message{};
        const auto r = receive_uevent(uevents_.get(), buffer, sizeof buffer, &message);
        if (r == uevent_receive::none) break;
        received = true;
        // Lost messages may have held the announcement: the path is looked at again.
        if (r == uevent_receive::lost_messages ||
            uart_watch::announces_tty_node(message, node_name_)) {
            candidate = true;
        }
    }
    if (!received && (events & (EPOLLERR | EPOLLHUP)) != 0) {
        // A socket in a state that reading does not clear: a new one, and a look at the
        // path for what the old one may have missed.
        loop_.unwatch(uevent_watch_);
        uevent_watch_ = 0;
        watch_for_return();
        candidate = true;
    }
    if (!candidate) return;
    retry_until_ = clock::now() + k_reopen_time;
    if (retry_timer_ == 0) try_reopen();
}

void serial_line::try_reopen() {
    retry_timer_ = 0;
    nanoseconds char_time{};
    // An exclusive port is taken again, unless another object took it meanwhile.
    port_descriptor fd = open_configured(path_.c_str(), settings_, &char_time);
    if (fd.valid()) {
        if (uevent_watch_ != 0) loop_.unwatch(uevent_watch_);
        uevent_watch_ = 0;
        uevents_.reset();
        if (!adopt(std::move(fd), char_time)) {
            watch_for_return();
            return;
        }
        if (events_ != nullptr) events_->line_state(true);
        return;
    }
    if (clock::now() >= retry_until_) return;  // the next announcement tries again
    retry_timer_ = loop_.add_timer(clock::now() + k_reopen_step, [this] { try_reopen(); });
}

// The scanner wakes on 0x00; the pause counts from when that byte has left the port.
microseconds serial_line::wake_pause() const {
    return std::chrono::ceil<microseconds>(milliseconds(wake_ms_) + char_time_);
}

void serial_line::wake() {
    const uint8_t wake = 0x00;
    (void)write_all(&wake, 1);
}

int32_t serial_line::write_frame(const uint8_t* data, uint32_t length) {
    return write_all(data, length);
}

// A frame goes whole into the port's output queue; when the queue is full (flow control
// holds the line), the wait for room is bounded by the frame's time on the line.
int32_t serial_line::write_all(const uint8_t* data, uint32_t length) {
    if (!port_.valid() || data == nullptr || length == 0) return -1;
    const int fd = port_.get();
    const auto deadline = clock::now() + 2 * char_time_ * length + k_send_margin;
    uint32_t done = 0;
    while (done < length) {
        const ssize_t n = ::write(fd, data + done, length - done);
        if (n > 0) {
            done += static_cast<uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            const auto left = std::chrono::ceil<milliseconds>(deadline - clock::now()).count();
            pollfd p{fd, POLLOUT, 0};
            if (left > 0 && ::poll(&p, 1, static_cast<int>(left)) > 0 &&
                (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0) {
                continue;
            }
        }
        break;
    }
    if (done == length) return 0;
    // Abandoned: nothing of this frame may follow later and merge with the next one.
    ::tcflush(fd, TCOFLUSH);
    return -1;
}

}  // namespace zq
