// SPDX-License-Identifier: MIT
// The host's side of the virtual scanner's self-test: hex notation for wire bytes, and the
// host's end of each link (pseudo-terminal, or a socket pair carrying 64-byte reports)
// that writes frames and collects the scanner's frames and reports.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fd_util.h"
#include "hid_report_link.h"
#include "pty_link.h"
#include "virtual_scanner.h"

namespace zq::vs_test {

using namespace std::chrono_literals;
using zq::vs::bytes;
using zq::vs::hid_report_link;
using zq::vs::virtual_scanner;
namespace wire = zq::vs::wire;
using clock_type = std::chrono::steady_clock;

inline bytes hex(std::string_view s) {
    bytes b;
    for (size_t i = 0; i + 1 < s.size();) {
        if (s[i] == ' ') {
            ++i;
            continue;
        }
        b.push_back(static_cast<uint8_t>(std::stoul(std::string(s.substr(i, 2)), nullptr, 16)));
        i += 2;
    }
    return b;
}

inline bytes cat(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The host's end of a link: writes frames, collects the scanner's frames.
class host_end {
  public:
    virtual ~host_end() = default;
    virtual void write(const bytes& b) = 0;
    // Appends whatever arrives within `timeout` to `stream`; false when nothing came.
    virtual bool read_some(bytes& stream, std::chrono::milliseconds timeout) = 0;

    // Next whole frame from the scanner, or nothing within the deadline.
    std::optional<bytes> next_frame(std::chrono::milliseconds timeout = 3000ms) {
        const auto deadline = clock_type::now() + timeout;
        for (;;) {
            if (stream_.size() >= 8) {
                EXPECT_EQ(stream_[0], 0x99);
                EXPECT_EQ(stream_[1], 0xDD);
                const size_t len = (size_t{stream_[4]} << 24) | (size_t{stream_[5]} << 16) |
                                   (size_t{stream_[6]} << 8) | stream_[7];
                if (stream_.size() >= len + 1) {
                    bytes f(stream_.begin(), stream_.begin() + static_cast<long>(len + 1));
                    stream_.erase(stream_.begin(), stream_.begin() + static_cast<long>(len + 1));
                    return f;
                }
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
            if (left <= 0ms) return std::nullopt;
            read_some(stream_, left);
        }
    }

  private:
    bytes stream_;
};

class pty_host : public host_end {
  public:
    explicit pty_host(const std::string& path)
        : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        EXPECT_TRUE(fd_) << path << ": " << std::strerror(errno);
        termios t{};
        ::tcgetattr(fd_.get(), &t);
        ::cfmakeraw(&t);
        ::tcsetattr(fd_.get(), TCSANOW, &t);
    }
    void write(const bytes& b) override {
        ASSERT_EQ(::write(fd_.get(), b.data(), b.size()), static_cast<ssize_t>(b.size()));
    }
    bool read_some(bytes& stream, std::chrono::milliseconds timeout) override {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
        uint8_t buf[512];
        ssize_t k = ::read(fd_.get(), buf, sizeof buf);
        if (k <= 0) return false;
        stream.insert(stream.end(), buf, buf + k);
        return true;
    }
    int fd() const { return fd_.get(); }

  private:
    zq::vs::detail::unique_fd fd_;
};

// A socket pair: one end to the link, the other is the host's "hidraw node".
class hid_host : public host_end {
  public:
    hid_host() {
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
        fd_.reset(sv[1]);
        link = std::make_unique<hid_report_link>(sv[0]);
    }
    // Output reports of at most 56 payload bytes, byte 63 set while more follows.
    void write(const bytes& b) override {
        for (size_t at = 0; at < b.size();) {
            const size_t n = std::min<size_t>(56, b.size() - at);
            hid_report_link::report r{};
            r[0] = 0x09;
            r[1] = static_cast<uint8_t>(n);
            std::memcpy(r.data() + 2, b.data() + at, n);
            at += n;
            r[63] = at < b.size() ? 1 : 0;
            send(r);
        }
    }
    void send(const hid_report_link::report& r) {
        ASSERT_EQ(::send(fd_.get(), r.data(), r.size(), MSG_NOSIGNAL), 64);
    }
    bool read_some(bytes& stream, std::chrono::milliseconds timeout) override {
        auto r = read_report(timeout);
        if (!r) return false;
        EXPECT_EQ((*r)[0], 0x09);
        const size_t n = (*r)[1];
        EXPECT_LE(n, 62u);
        stream.insert(stream.end(), r->begin() + 2, r->begin() + 2 + std::min<size_t>(n, 62));
        return true;
    }
    std::optional<hid_report_link::report> read_report(std::chrono::milliseconds timeout) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
        hid_report_link::report r{};
        if (::recv(fd_.get(), r.data(), r.size(), 0) != 64) return std::nullopt;
        return r;
    }
    std::unique_ptr<hid_report_link> link;

  private:
    zq::vs::detail::unique_fd fd_;
};

}  // namespace zq::vs_test
