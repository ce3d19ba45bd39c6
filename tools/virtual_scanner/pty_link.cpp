// SPDX-License-Identifier: MIT
// The virtual scanner behind a pseudo-terminal master: set-up, reader thread, hang-up.
#include "pty_link.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

namespace zq::vs {

namespace {
// Takes the reason from errno, so it has to be called right after the failing call, before
// anything else can change it.
[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Polls with a zero timeout, so it never waits. A poll that fails counts as a hung-up line.
bool line_hung_up(int master) {
    pollfd p{master, POLLOUT, 0};
    return ::poll(&p, 1, 0) < 0 || (p.revents & (POLLHUP | POLLERR | POLLNVAL));
}
}  // namespace

// Each failure throws before the reader thread exists, so there is nothing to join, and master_
// closes itself while the exception unwinds.
pty_link::pty_link() : master_(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    if (!master_) fail("posix_openpt");
    if (::fcntl(master_.get(), F_SETFD, FD_CLOEXEC) < 0) fail("fcntl(FD_CLOEXEC)");
    int fl = ::fcntl(master_.get(), F_GETFL);
    if (fl < 0 || ::fcntl(master_.get(), F_SETFL, fl | O_NONBLOCK) < 0) fail("fcntl(O_NONBLOCK)");
    // The slave cannot be opened until grantpt and unlockpt have both been done on the master.
    if (::grantpt(master_.get()) < 0) fail("grantpt");
    if (::unlockpt(master_.get()) < 0) fail("unlockpt");
    char name[128] = {};
    // ptsname_r hands back its error number, which is put into errno because fail() reads it from
    // there.
    if (int e = ::ptsname_r(master_.get(), name, sizeof name); e != 0) {
        errno = e;
        fail("ptsname_r");
    }
    slave_path_ = name;
    termios t{};
    if (::tcgetattr(master_.get(), &t) < 0) fail("tcgetattr");
    ::cfmakeraw(&t);
    if (::tcsetattr(master_.get(), TCSANOW, &t) < 0) fail("tcsetattr");
    // Until a slave has been opened and closed once, the master does not report the
    // hang-up; one open and close here puts the line in the state "nobody listening".
    detail::unique_fd slave(::open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave) fail("open(slave)");
    slave.reset();

    scanner_ = std::make_unique<virtual_scanner>(
        [this](const uint8_t* data, size_t size) { write_line(data, size); });
    // The reader gets the descriptor number by value and never reads master_, which hang_up()
    // changes under a lock the reader loop does not take.
    reader_ = std::thread([this, fd = master_.get()] { reader_loop(fd); });
}

pty_link::~pty_link() {
    stop_.raise();
    if (reader_.joinable()) reader_.join();
    scanner_.reset();  // ends the timer thread while the descriptor still exists
}

void pty_link::hang_up() {
    // The reader has to end before the close, or it could poll a number the system has since given
    // to another file. The lock is taken only after the join, because the reader may itself be
    // waiting for io_mu_ in write_line(). For the same reason this must not be called on the
    // reader thread, for example from a frame hook.
    stop_.raise();
    if (reader_.joinable()) reader_.join();
    std::lock_guard lk(io_mu_);
    master_.reset();
}

size_t pty_link::dropped_bytes() const {
    return dropped_.load(std::memory_order_relaxed);
}

void pty_link::reader_loop(int master) {
    detail::name_this_thread("vs-pty-read");
    uint8_t buf[4096];
    for (;;) {
        pollfd p[2] = {{master, POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[1].revents) return;
        if (p[0].revents & POLLNVAL) return;
        bool hung = false;
        if (p[0].revents & POLLIN) {
            ssize_t k = ::read(master, buf, sizeof buf);
            if (k > 0) {
                scanner_->feed(buf, static_cast<size_t>(k));
                continue;
            }
            if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            // A read of 0 bytes is treated the same way; the loop goes on, so a later open of the
            // slave is picked up.
            hung = true;  // EIO: the slave has been closed
        } else if (p[0].revents & (POLLHUP | POLLERR)) {
            hung = true;
        }
        // Nobody has the slave open: look again shortly instead of spinning on POLLHUP.
        if (hung && detail::sleep_unless_stopped(stop_, std::chrono::milliseconds(5))) return;
    }
}

void pty_link::write_line(const uint8_t* data, size_t size) {
    std::lock_guard lk(io_mu_);
    const int m = master_.get();
    if (m < 0 || line_hung_up(m)) {
        dropped_.fetch_add(size, std::memory_order_relaxed);
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (size > 0) {
        ssize_t k = ::write(m, data, size);
        if (k > 0) {
            data += k;
            size -= static_cast<size_t>(k);
            continue;
        }
        if (k < 0 && errno == EINTR) continue;
        // A master whose slave has been closed meanwhile answers EAGAIN and reports POLLHUP
        // at once, so waiting for room would spin until the deadline: the rest is dropped.
        if (k < 0 && errno == EAGAIN && !line_hung_up(m) &&
            detail::wait_writable(m, stop_, deadline))
            continue;
        break;
    }
    dropped_.fetch_add(size, std::memory_order_relaxed);
}

}  // namespace zq::vs
