// SPDX-License-Identifier: MIT
// The scanner service for a benchmark: zqscand started as a process on a socket and a
// configuration of its own (serial scanners on the given ports, no wake pause), and
// clients connected to it.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zq::bench {

class daemon_process {
  public:
    // Starts zqscand on the serial `ports` (named s0, s1, ...); ready() tells whether it
    // listens.
    explicit daemon_process(const std::vector<std::string>& ports) {
        char dir_template[] = "/tmp/zqscand-bench-XXXXXX";
        if (::mkdtemp(dir_template) == nullptr) return;
        dir_ = dir_template;
        socket_ = dir_ + "/zqscand.sock";
        {
            std::ofstream conf(dir_ + "/zqscand.conf");
            conf << "[daemon]\nclient_queue_kib = 65536\n";
            for (size_t i = 0; i < ports.size(); ++i)
                conf << "[serial s" << i << "]\nport = " << ports[i] << "\nwake_ms = 0\n";
        }
        const std::string conf = dir_ + "/zqscand.conf";
        const char* argv[] = {ZQSCAND_BIN,     "--config",    conf.c_str(), "--socket",
                              socket_.c_str(), "--log-level", "0",          nullptr};
        if (::posix_spawn(&pid_, ZQSCAND_BIN, nullptr, nullptr, const_cast<char**>(argv),
                          environ) != 0) {
            pid_ = -1;
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            const int fd = connect();
            if (fd >= 0) {
                ::close(fd);
                ready_ = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~daemon_process() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (!dir_.empty()) {
            ::unlink((dir_ + "/zqscand.conf").c_str());
            ::unlink(socket_.c_str());
            ::rmdir(dir_.c_str());
        }
    }
    daemon_process(const daemon_process&) = delete;
    daemon_process& operator=(const daemon_process&) = delete;

    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }

    // A new connection to the daemon, or -1.
    int connect() const {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_.c_str());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // The CPU time the daemon's thread has run, in nanoseconds (-1 when unknown).
    long long cpu_ns() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/schedstat");
        long long ns = -1;
        in >> ns;
        return ns;
    }
    // How often the daemon's thread has gone to sleep and been woken (-1 when unknown).
    long long wake_ups() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        std::string key;
        long long n = -1;
        while (in >> key) {
            if (key == "voluntary_ctxt_switches:") {
                in >> n;
                break;
            }
        }
        return n;
    }

  private:
    std::string dir_;
    std::string socket_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

// Sends `line` whole on `fd`; false on an error.
inline bool send_line(int fd, const std::string& line) {
    size_t at = 0;
    while (at < line.size()) {
        const ssize_t n = ::send(fd, line.data() + at, line.size() - at, MSG_NOSIGNAL);
        if (n < 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace zq::bench
