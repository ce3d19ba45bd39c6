// SPDX-License-Identifier: MIT
// Helpers shared by the programs that run inside the test VM: the scanner gadget's UDC
// switch, hidraw discovery, a kernel uevent listener and the PASS / FAIL reporting that the
// host-side runner reads from the serial console.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zq::vm {

// Owns one file descriptor.
class unique_fd {
  public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
    unique_fd& operator=(unique_fd&& other) noexcept;
    ~unique_fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release();
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

using clock = std::chrono::steady_clock;

// Milliseconds since `since`, with a fraction.
double ms_since(clock::time_point since);
// Milliseconds from `from` to `to`, with a fraction.
double ms_between(clock::time_point from, clock::time_point to);

// Polls `done` every millisecond until it holds or `timeout` passes; true when it held.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// A scanner gadget that the VM's /init created (ZQ_GADGET or ZQ_ACM_GADGET, and ZQ_UDC or
// ZQ_UDC2, in the environment).
class gadget {
  public:
    gadget();  // the HID-POS scanner (ZQ_GADGET) on the first UDC
    // The gadget whose configfs directory is named by the environment variable `dir_env`,
    // bound to the UDC that `udc_env` names.
    explicit gadget(const char* dir_env, const char* udc_env = "ZQ_UDC");
    bool configured() const { return !udc_.empty() && !dir_.empty(); }
    // Plug: writes the UDC name to the gadget's UDC file. Empty string on success, else
    // the reason.
    std::string bind() const;
    // Unplug: writes an empty line to the UDC file.
    std::string unbind() const;
    bool bound() const;
    const std::string& udc() const { return udc_; }

  private:
    std::string write_udc(std::string_view text) const;
    std::string dir_;
    std::string udc_;
};

// Path of the first /dev/hidrawN whose raw info carries vid:pid, or empty.
std::string find_hidraw(uint16_t vid, uint16_t pid);
// Path of the gadget side's report device (/dev/hidg0) when it exists, or empty.
std::string find_hidg();

struct uevent {
    double at_ms = 0;       // since the listener's reference time
    uint32_t sender = 0;    // netlink port ID of the sender; 0 = the kernel
    std::string header;     // "action@devpath"
    std::string subsystem;  // SUBSYSTEM= value, if any
};

// Netlink listener on the kernel's uevent group. Binds to a port ID of its own that is not
// the process ID, so that a library in the same process can still bind with the process ID.
class uevent_listener {
  public:
    uevent_listener();
    bool valid() const { return fd_.valid(); }
    void set_reference(clock::time_point t) { reference_ = t; }
    // Collects messages until none came for `quiet`, or `limit` passed.
    std::vector<uevent> collect(std::chrono::milliseconds quiet, std::chrono::milliseconds limit);

  private:
    unique_fd fd_;
    clock::time_point reference_ = clock::now();
};

// PASS / FAIL lines for the host-side runner, and the closing summary.
class results {
  public:
    explicit results(std::string program) : program_(std::move(program)) {}
    void pass(std::string_view name);
    void fail(std::string_view name, std::string_view reason);
    // Pass when `reason` is empty, else fail with it.
    void check(std::string_view name, const std::string& reason);
    // Prints the summary line; the process exit status (0 when nothing failed).
    int finish() const;
    int failed() const { return failed_; }

  private:
    std::string program_;
    int passed_ = 0;
    int failed_ = 0;
};

// printf-style INFO line (measurements and observations, not checked).
void info(const char* format, ...) __attribute__((format(printf, 1, 2)));

std::string errno_text(int error);
std::string hex(const uint8_t* data, size_t length);

}  // namespace zq::vm
