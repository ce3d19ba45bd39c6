// Runs the real zq_windows_hidpos as a person would: from a run directory, keys written to
// its standard input, everything it prints read from its standard output.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace zq::demo_test {

// Generous: the reads below wait for output that is due, never for a fixed time.
inline constexpr std::chrono::seconds k_deadline{30};

class demo_process {
  public:
    // Starts `binary` in `run_dir` with the test's environment plus `extra_env`
    // ("NAME=value" entries, replacing variables of the same name).
    demo_process(const std::string& binary, const std::string& run_dir,
                 const std::vector<std::string>& extra_env = {});
    ~demo_process();
    demo_process(const demo_process&) = delete;
    demo_process& operator=(const demo_process&) = delete;

    void send(std::string_view keys);
    // Closes the demo's standard input: it reads the end of input from then on.
    void close_input();
    // Sends the signal to the demo's thread named `name` (as in /proc/<pid>/task/*/comm);
    // false if there is no such thread.
    bool signal_thread(const std::string& name, int number);

    // The next `count` bytes of output (fewer if the demo ends or the deadline passes).
    std::string read(std::size_t count);
    // Output up to and including the first `marker` (all that came, if it never does).
    std::string read_until(std::string_view marker);
    // All output until the demo closes its standard output.
    std::string read_all();
    // Waits for the demo to end: its exit code, or 128 + the signal that ended it; -1 when
    // it is still running at the deadline (it is then killed).
    int wait();

  private:
    // Appends what arrives within the deadline to pending_; false once output has ended.
    bool fill(std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    int in_fd_ = -1;
    int out_fd_ = -1;
    std::string pending_;
};

// The expected output of a step: exactly these bytes, in this order.
struct step {
    std::string keys;
    std::string output;
};

}  // namespace zq::demo_test
