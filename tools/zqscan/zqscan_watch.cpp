// SPDX-License-Identifier: MIT
// The waits and the end of a watch (see zqscan_watch.h).
#include "zqscan_watch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "zqscan_run.h"

namespace zqscan {

fd_holder::~fd_holder() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

// Standard output, when it is open: a closed pipe shows POLLERR, a hung-up terminal
// POLLHUP, so a watch with nothing to print ends then too.
int open_output() {
    return ::fcntl(STDOUT_FILENO, F_GETFD) >= 0 ? STDOUT_FILENO : -1;
}

// SIGINT and SIGTERM blocked and taken through a descriptor; -1 after saying why.
int signal_descriptor() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) {
        say("cannot block SIGINT and SIGTERM");
        return -1;
    }
    const int fd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0) say(std::string("cannot set up the watch: ") + std::strerror(errno));
    return fd;
}

}  // namespace

watch_wait::watch_wait(const command_line& cl)
    : cl_(cl), output_fd_(open_output()), signal_fd_(signal_descriptor()) {
    if (cl.timeout_s) {
        deadline_ = clock::now() + std::chrono::duration_cast<clock::duration>(
                                       std::chrono::duration<double>(*cl.timeout_s));
    }
}

bool watch_wait::next(pollfd& source) {
    source.revents = 0;
    int wait_ms = -1;
    if (deadline_) {
        const auto left = *deadline_ - clock::now();
        if (left <= clock::duration::zero()) {
            timed_out_ = true;
            return false;
        }
        wait_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    pollfd fds[3] = {{signal_fd_.get(), POLLIN, 0}, source, {output_fd_, 0, 0}};
    if (::poll(fds, 3, wait_ms) < 0) {
        if (errno == EINTR) return true;
        say(std::string("poll: ") + std::strerror(errno));
        return false;
    }
    if (fds[0].revents & POLLIN) return false;  // SIGINT or SIGTERM: a clean end
    if (fds[2].revents & (POLLERR | POLLHUP)) {
        reader_gone_ = true;
        return false;
    }
    if (fds[2].revents & POLLNVAL) output_fd_ = -1;  // no standard output: nothing to watch
    source.revents = fds[1].revents;
    return true;
}

int watch_wait::exit_code(uint64_t barcodes, bool write_failed, int write_error) const {
    if (reader_gone_ || (write_failed && write_error == EPIPE)) return exit_ok;
    if (write_failed) {
        say(std::string("cannot write the output: ") + std::strerror(write_error));
        return exit_failure;
    }
    if (timed_out_ && cl_.count && barcodes < *cl_.count) {
        say("watch: " + std::to_string(barcodes) + " of " + std::to_string(*cl_.count) +
            " barcodes before the time-out");
        return exit_timed_out;
    }
    return exit_ok;
}

}  // namespace zqscan
