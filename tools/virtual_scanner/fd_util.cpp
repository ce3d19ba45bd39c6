// SPDX-License-Identifier: MIT
// Small descriptor helpers shared by the links of the virtual scanner.
#include "fd_util.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace zq::vs::detail {

// Gives the links descriptor ownership, a stop signal built on an eventfd, and waits that end
// early once that signal is raised. Each wait here puts the stop event's descriptor in its poll
// set, so a raise from another thread wakes it at once. None of these functions reads the eventfd,
// and that is what keeps it readable after the first raise.
unique_fd& unique_fd::operator=(unique_fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

// The held descriptor is closed first, so the new one must be a different descriptor.
void unique_fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

stop_event::stop_event() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!fd_) throw std::system_error(errno, std::generic_category(), "eventfd");
}

void stop_event::raise() {
    const uint64_t one = 1;
    // The counter only grows; a full counter (EAGAIN) is as raised as it gets.
    while (::write(fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
}

bool stop_event::raised() const {
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

namespace {
// Rounds up, so 0.3 ms left gives 1 rather than a premature 0. A far deadline is cut to 60000, and
// the caller's loop asks again.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    return left.count() > 60000 ? 60000 : static_cast<int>(left.count());
}
}  // namespace

bool wait_writable(int fd, const stop_event& stop, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        pollfd p[2] = {{fd, POLLOUT, 0}, {stop.fd(), POLLIN, 0}};
        int timeout = remaining_ms(deadline);
        int r = ::poll(p, 2, timeout);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // Stop is tested first, so it wins when both descriptors are ready.
        if (p[1].revents) return false;
        if (p[0].revents) return true;
        // Only a poll begun with no time left is a time-out; one that used up a capped wait goes
        // round again.
        if (timeout == 0) return false;
    }
}

bool sleep_unless_stopped(const stop_event& stop, std::chrono::milliseconds period) {
    pollfd p{stop.fd(), POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(period.count()));
    return r > 0;
}

void name_this_thread(const char* name) {
    ::pthread_setname_np(::pthread_self(), name);
}

}  // namespace zq::vs::detail
