// SPDX-License-Identifier: MIT
// Helpers of the guest test programs: gadget switch, hidraw discovery, uevents, reporting.
#include "guest_util.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace zq::vm {

// Closes the descriptor held so far and takes over the other's, which is left at -1 so that its
// destructor closes nothing.
unique_fd& unique_fd::operator=(unique_fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

int unique_fd::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void unique_fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

double ms_since(clock::time_point since) {
    return std::chrono::duration<double, std::milli>(clock::now() - since).count();
}

double ms_between(clock::time_point from, clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = clock::now() + timeout;
    for (;;) {
        // Tested before the deadline, so done runs at least once even with a zero timeout, and
        // once more after the last sleep. A slow done can stretch the wait beyond the timeout.
        if (done()) return true;
        if (clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Gives the symbolic name for the errors listed here and the number for others, for example "errno
// 13".
std::string errno_text(int error) {
    const char* name = error == EIO          ? "EIO"
                       : error == ENODEV     ? "ENODEV"
                       : error == ESHUTDOWN  ? "ESHUTDOWN"
                       : error == EAGAIN     ? "EAGAIN"
                       : error == EPIPE      ? "EPIPE"
                       : error == ENOENT     ? "ENOENT"
                       : error == EINTR      ? "EINTR"
                       : error == EBUSY      ? "EBUSY"
                       : error == ECONNRESET ? "ECONNRESET"
                       : error == ENOTCONN   ? "ENOTCONN"
                                             : nullptr;
    char buffer[64];
    if (name == nullptr) {
        std::snprintf(buffer, sizeof buffer, "errno %d", error);
        return buffer;
    }
    return name;
}

std::string hex(const uint8_t* data, size_t length) {
    std::string text;
    // Room for the longest piece, a space and two digits, plus the terminating NUL. The bytes 0x09
    // and 0x16 give "09 16".
    char byte[4];
    for (size_t i = 0; i < length; ++i) {
        std::snprintf(byte, sizeof byte, i == 0 ? "%02X" : " %02X", data[i]);
        text += byte;
    }
    return text;
}

void info(const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    // Text beyond 1023 characters is cut off, not written past the buffer.
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::printf("INFO %s\n", line);
    // Flushed at once so that the line is on the console even if the program hangs or is ended
    // right after it.
    std::fflush(stdout);
}

// ---- gadget ------------------------------------------------------------------------------

gadget::gadget() : gadget("ZQ_GADGET") {}

gadget::gadget(const char* dir_env, const char* udc_env) {
    // An unset variable leaves its string empty, which configured() then reports as false.
    if (const char* dir = std::getenv(dir_env)) dir_ = dir;
    if (const char* udc = std::getenv(udc_env)) udc_ = udc;
}

std::string gadget::write_udc(std::string_view text) const {
    if (!configured()) return "ZQ_GADGET / ZQ_UDC not set";
    const std::string path = dir_ + "/UDC";
    unique_fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd.valid()) return "open " + path + ": " + errno_text(errno);
    ssize_t n = ::write(fd.get(), text.data(), text.size());
    // The kernel binds or unbinds while handling this write, so a refusal shows up here as a write
    // error and not at the open.
    if (n != static_cast<ssize_t>(text.size()))
        return "write " + path + ": " + (n < 0 ? errno_text(errno) : "short write");
    return {};
}

std::string gadget::bind() const {
    return write_udc(udc_ + "\n");
}

std::string gadget::unbind() const {
    // The newline alone stands for an empty UDC name, which the kernel takes as a request to
    // unbind.
    return write_udc("\n");
}

bool gadget::bound() const {
    const std::string path = dir_ + "/UDC";
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return false;
    char text[64] = {};
    ssize_t n = ::read(fd.get(), text, sizeof text - 1);
    // An unbound gadget reads back as a lone newline, one byte, so only a longer answer holds a
    // UDC name. A failed read gives -1 and counts as unbound too.
    return n > 1;
}

// ---- device nodes ------------------------------------------------------------------------

std::string find_hidraw(uint16_t vid, uint16_t pid) {
    // Numbers can have gaps after an unplug, so a node that does not open is skipped and the
    // search goes on up to hidraw63.
    for (int n = 0; n < 64; ++n) {
        const std::string path = "/dev/hidraw" + std::to_string(n);
        unique_fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (!fd.valid()) continue;
        hidraw_devinfo devinfo{};
        // The kernel's struct holds both IDs as signed 16-bit values. Without the casts 0x9901
        // would arrive as -26367 and never equal the unsigned vid.
        if (::ioctl(fd.get(), HIDIOCGRAWINFO, &devinfo) == 0 &&
            static_cast<uint16_t>(devinfo.vendor) == vid &&
            static_cast<uint16_t>(devinfo.product) == pid)
            return path;
    }
    return {};
}

std::string find_hidg() {
    return ::access("/dev/hidg0", F_OK) == 0 ? "/dev/hidg0" : "";
}

// ---- uevents -----------------------------------------------------------------------------

uevent_listener::uevent_listener() {
    unique_fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT));
    if (!fd.valid()) return;
    // One MiB is requested so that a burst of uevents can wait in the socket until collect() reads
    // it.
    int size = 1 << 20;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    // A bit mask of multicast groups: bit 0 joins group 1, on which the kernel sends its uevents.
    address.nl_groups = 1;
    // A port ID that is not ours: the library under test binds with the process ID.
    for (uint32_t port = 0x7a710000u + static_cast<uint32_t>(::getpid()); port != 0; ++port) {
        address.nl_pid = port;
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            // Stored only after a successful bind, so valid() means the listener is bound. On the
            // other paths the local fd closes the socket.
            fd_ = std::move(fd);
            return;
        }
        // Only a port ID already in use is worth another try with the next number; other errors
        // leave the listener invalid.
        if (errno != EADDRINUSE) return;
    }
}

std::vector<uevent> uevent_listener::collect(std::chrono::milliseconds quiet,
                                             std::chrono::milliseconds limit) {
    std::vector<uevent> events;
    if (!fd_.valid()) return events;
    const auto deadline = clock::now() + limit;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd_.get(), POLLIN, 0};
        // Waits for the shorter of the two times: with quiet at 500 ms and 200 ms left, poll gets
        // 200. A timeout therefore means either silence or the limit, and both end the collection.
        int ready = ::poll(&p, 1, static_cast<int>(std::min(left, quiet).count()));
        // An interrupted poll starts over with the time left worked out again from the deadline,
        // so signals cannot extend the limit.
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char buffer[8192];
        sockaddr_nl from{};
        // One byte is held back for the NUL stored at buffer[n] below, which keeps the string
        // functions inside the buffer.
        iovec iov{buffer, sizeof buffer - 1};
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &iov;
        message.msg_iovlen = 1;
        ssize_t n = ::recvmsg(fd_.get(), &message, 0);
        if (n <= 0) {
            // ENOBUFS means that the receive buffer overflowed and messages were dropped. The
            // socket still works, so collecting continues with a gap in the list.
            if (n < 0 && errno == ENOBUFS) info("uevent listener: ENOBUFS, messages lost");
            continue;
        }
        buffer[n] = '\0';
        uevent event;
        event.at_ms = std::chrono::duration<double, std::milli>(clock::now() - reference_).count();
        event.sender = from.nl_pid;
        // The message is a row of NUL-terminated strings, so this assignment stops after the first
        // one, "action@devpath".
        event.header = buffer;
        // Steps from string to string. For "add@/x" followed by "SUBSYSTEM=usb", at starts at 7
        // and moves on by 13 + 1 to 21, which is n, and the loop ends.
        for (size_t at = std::strlen(buffer) + 1; at < static_cast<size_t>(n);) {
            std::string_view field(buffer + at);
            if (field.substr(0, 10) == "SUBSYSTEM=") event.subsystem = field.substr(10);
            at += field.size() + 1;
        }
        events.push_back(std::move(event));
    }
    return events;
}

// ---- results -----------------------------------------------------------------------------

void results::pass(std::string_view name) {
    ++passed_;
    // A string_view need not end in a NUL, so its length is passed as the precision.
    std::printf("PASS %.*s\n", static_cast<int>(name.size()), name.data());
    std::fflush(stdout);
}

void results::fail(std::string_view name, std::string_view reason) {
    ++failed_;
    std::printf("FAIL %.*s: %.*s\n", static_cast<int>(name.size()), name.data(),
                static_cast<int>(reason.size()), reason.data());
    std::fflush(stdout);
}

void results::check(std::string_view name, const std::string& reason) {
    if (reason.empty())
        pass(name);
    else
        fail(name, reason);
}

int results::finish() const {
    std::printf("SUMMARY %s passed=%d failed=%d\n", program_.c_str(), passed_, failed_);
    std::fflush(stdout);
    // A run in which nothing passed also exits with 1, so a program that ran no case cannot look
    // successful.
    return failed_ == 0 && passed_ > 0 ? 0 : 1;
}

}  // namespace zq::vm
