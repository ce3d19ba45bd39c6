// A program started by a test: arguments, extra environment, its standard input written
// by the test, its standard output (and, if asked, standard error) read by the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace zq::test {

// Generous: reads wait for output that is due, never for a fixed time.
inline constexpr std::chrono::seconds k_child_deadline{30};

class child_process {
  public:
    // Runs argv[0] (a path) with the test's environment plus `extra_env` ("NAME=value",
    // replacing variables of the same name). Standard error goes to the test's own unless
    // `capture_stderr`, in which case it is read along with standard output.
    explicit child_process(const std::vector<std::string>& argv,
                           const std::vector<std::string>& extra_env = {},
                           bool capture_stderr = false);
    ~child_process();
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    pid_t pid() const { return pid_; }
    void send(std::string_view text);
    void close_input();
    bool signal(int number);
    // The next line of output, without its line end; false when the output ended or the
    // deadline passed first.
    bool read_line(std::string& line);
    // Output up to and including the first `marker`; everything that came if it never does.
    std::string read_until(std::string_view marker);
    std::string read_all();
    // Exit code, 128 + the signal that ended it, or -1 at the deadline (it is then killed).
    int wait();

  private:
    bool fill(std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    int in_fd_ = -1;
    int out_fd_ = -1;
    std::string pending_;
};

}  // namespace zq::test
