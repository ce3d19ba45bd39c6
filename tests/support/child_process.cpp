// SPDX-License-Identifier: MIT
// A child program with its standard streams held by the test.
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <utility>

// Starts a program with pipes on its standard streams and lets a test talk to it. The constructor
// forks and keeps the parent's ends of two pipes: send writes to one, while the reading methods
// draw on pending_, which fill tops up from the other. Bytes past what one reading method returns
// stay in pending_ for the next, so the methods can be mixed. Once wait has reaped the child, pid_
// is -1, so later signals return false and the destructor has nothing to kill.
extern char** environ;

namespace zq::test {

namespace {

// Cuts at the first '=' only: "A=b=c" gives "A", and an entry without '=' gives itself whole.
std::string variable_name(const std::string& entry) {
    return entry.substr(0, entry.find('='));
}

}  // namespace

child_process::child_process(const std::vector<std::string>& argv_in,
                             const std::vector<std::string>& extra_env, bool capture_stderr,
                             const std::string& run_dir) {
    // Everything the child needs is prepared before fork: after it only async-signal-safe
    // calls are made.
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        bool replaced = false;
        for (const auto& extra : extra_env)
            replaced |= variable_name(extra) == variable_name(entry);
        if (!replaced) env_strings.push_back(entry);
    }
    env_strings.insert(env_strings.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    // The pointers are taken only once env_strings is complete; a later push_back could move the
    // strings and leave envp dangling.
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv_in;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const char* const dir = run_dir.empty() ? nullptr : run_dir.c_str();

    int to_child[2];
    int from_child[2];
    // dup2 clears close-on-exec on its copies, so the new program keeps only its standard streams.
    // If it inherited to_child[1], it would never see the end of its input after close_input.
    if (pipe2(to_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (pipe2(from_child, O_CLOEXEC) != 0) {
        close(to_child[0]);
        close(to_child[1]);
        throw std::runtime_error("pipe");
    }
    // A child that ended early must not turn a write into SIGPIPE for the test.
    ::signal(SIGPIPE, SIG_IGN);
    pid_ = fork();
    if (pid_ < 0) {
        for (const int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) close(fd);
        throw std::runtime_error("fork");
    }
    if (pid_ == 0) {
        // The directory changes before execve, so a relative argv[0] is looked up from run_dir.
        if (dup2(to_child[0], STDIN_FILENO) < 0 || dup2(from_child[1], STDOUT_FILENO) < 0 ||
            (capture_stderr && dup2(from_child[1], STDERR_FILENO) < 0) ||
            (dir != nullptr && chdir(dir) != 0)) {
            // _exit skips the exit handlers and stdio buffers copied from the test; wait then
            // reports 127.
            _exit(127);
        }
        ::signal(SIGPIPE, SIG_DFL);
        // Ignored signals stay ignored across execve, hence the reset just before it. execve
        // returns only on failure.
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(to_child[0]);
    // While the parent held this write end, reading would never reach the end of output.
    close(from_child[1]);
    in_fd_ = to_child[1];
    out_fd_ = from_child[0];
}

child_process::~child_process() {
    if (in_fd_ >= 0) close(in_fd_);
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
}

void child_process::send(std::string_view text) {
    while (!text.empty() && in_fd_ >= 0) {
        // A write may take only part of the text, so the loop goes on with the rest.
        const ssize_t n = write(in_fd_, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

void child_process::close_input() {
    if (in_fd_ >= 0) close(in_fd_);
    in_fd_ = -1;
}

bool child_process::signal(int number) {
    // The pid_ check matters: kill with -1 would signal every process the test may signal.
    return pid_ > 0 && kill(pid_, number) == 0;
}

// Linux keeps at most 15 characters of a thread name in comm, so a longer `name` never matches.
// The first match gets the signal.
bool child_process::signal_thread(const std::string& name, int number) {
    if (pid_ <= 0) return false;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid_) + "/task";
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream comm(task.path() / "comm");
        std::string thread_name;
        std::getline(comm, thread_name);
        if (thread_name != name) continue;
        const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
        return syscall(SYS_tgkill, pid_, tid, number) == 0;
    }
    return false;
}

bool child_process::fill(std::chrono::steady_clock::time_point deadline) {
    while (out_fd_ >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Whole milliseconds are compared, so 0.6 ms left already counts as passed.
        if (left.count() <= 0) return false;
        pollfd p{out_fd_, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char buffer[4096];
        const ssize_t n = ::read(out_fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // End of output closes the descriptor, making later calls return false at once; pending_
        // keeps its bytes.
        if (n <= 0) {
            close(out_fd_);
            out_fd_ = -1;
            return false;
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
    return false;
}

std::string child_process::read(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + k_child_deadline;
    while (pending_.size() < count && fill(deadline)) {
    }
    std::string result = pending_.substr(0, count);
    pending_.erase(0, result.size());
    return result;
}

bool child_process::read_line(std::string& line) {
    const auto deadline = std::chrono::steady_clock::now() + k_child_deadline;
    for (;;) {
        const std::size_t nl = pending_.find('\n');
        if (nl != std::string::npos) {
            line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return true;
        }
        // An unfinished last line stays in pending_, where read or read_all can still fetch it.
        if (!fill(deadline)) return false;
    }
}

std::string child_process::read_until(std::string_view marker) {
    const auto deadline = std::chrono::steady_clock::now() + k_child_deadline;
    while (pending_.find(marker) == std::string::npos && fill(deadline)) {
    }
    const std::size_t at = pending_.find(marker);
    // With "abc> x" pending and marker "> ", at is 3 and end is 5: "abc> " is returned and "x"
    // stays.
    const std::size_t end = at == std::string::npos ? pending_.size() : at + marker.size();
    std::string result = pending_.substr(0, end);
    pending_.erase(0, end);
    return result;
}

std::string child_process::read_all() {
    const auto deadline = std::chrono::steady_clock::now() + k_child_deadline;
    while (fill(deadline)) {
    }
    return std::exchange(pending_, std::string());
}

// Output is not drained here, so a child blocked on a full pipe runs into the deadline; read its
// output first.
int child_process::wait() {
    const auto deadline = std::chrono::steady_clock::now() + k_child_deadline;
    while (pid_ > 0) {
        int status = 0;
        // WNOHANG returns 0 while the child runs, which lets the loop check the deadline.
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            pid_ = -1;
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            // For example, SIGKILL (9) gives 137.
            return 128 + WTERMSIG(status);
        }
        if (done < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Reached when the child was already reaped: the exit code is not kept for a second call.
    return -1;
}

}  // namespace zq::test
