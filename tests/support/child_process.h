// SPDX-License-Identifier: MIT
// A program started by a test: arguments, extra environment and working directory chosen
// by the test, its standard input written by the test, its standard output (and, if asked,
// standard error) read by the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zq::test {

// Generous: reads wait for output that is due, never for a fixed time.
inline constexpr std::chrono::seconds k_child_deadline{30};

class child_process {
  public:
    // Runs argv[0] (a path) with the test's environment plus `extra_env` ("NAME=value",
    // replacing variables of the same name), in `run_dir` (empty: the test's own working
    // directory). Standard error goes to the test's own unless `capture_stderr`, in which
    // case it is read along with standard output.
    explicit child_process(const std::vector<std::string>& argv,
                           const std::vector<std::string>& extra_env = {},
                           bool capture_stderr = false, const std::string& run_dir = {});
    ~child_process();
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    pid_t pid() const { return pid_; }
    // Writes to the program's standard input; stops quietly once the program has ended
    // (what it printed tells the test).
    void send(std::string_view text);
    // Closes the program's standard input: it reads the end of input from then on.
    void close_input();
    bool signal(int number);
    // Sends the signal to the program's thread named `name` (as in
    // /proc/<pid>/task/*/comm); false if there is no such thread.
    bool signal_thread(const std::string& name, int number);

    // The next `count` bytes of output (fewer if the output ends or the deadline passes).
    std::string read(std::size_t count);
    // The next line of output, without its line end; false when the output ended or the
    // deadline passed first.
    bool read_line(std::string& line);
    // Output up to and including the first `marker`; everything that came if it never does.
    std::string read_until(std::string_view marker);
    // All output until the program closes its standard output.
    std::string read_all();
    // Exit code, 128 + the signal that ended it, or -1 at the deadline (it is then killed).
    int wait();

  private:
    // Appends what arrives before `deadline` to pending_; false once output has ended or
    // the deadline has passed.
    bool fill(std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    int in_fd_ = -1;
    int out_fd_ = -1;
    std::string pending_;
};

}  // namespace zq::test
