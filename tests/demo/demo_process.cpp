// Starting the demo as a person would, and reading what it prints.
#include "demo_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace zq::demo_test {

namespace {

// "A=b=c" gives "A", since the first '=' ends the name. Without any '=', find returns npos and
// substr keeps the whole entry.
std::string variable_name(const std::string& entry) {
    return entry.substr(0, entry.find('='));
}

}  // namespace

demo_process::demo_process(const std::string& binary, const std::string& run_dir,
                           const std::vector<std::string>& extra_env) {
    // Everything the child needs is prepared before fork: after it only async-signal-safe
    // calls are made.
    std::vector<std::string> env_strings;
    // Drops inherited entries that extra_env overrides. A name present twice would leave it to the
    // child's lookup which value wins.
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        bool replaced = false;
        for (const auto& extra : extra_env)
            replaced |= variable_name(extra) == variable_name(entry);
        if (!replaced) env_strings.push_back(entry);
    }
    env_strings.insert(env_strings.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    // These pointers lead into env_strings, which must not grow or change from here until execve.
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    // A writable copy, because argv takes char* and the parameter is const.
    std::string program = binary;
    char* argv[] = {program.data(), nullptr};

    int to_child[2];
    int from_child[2];
    // Close-on-exec keeps the original pipe ends out of the demo. If it inherited the write end of
    // its own input, it would never see end of input. The copies dup2 makes on descriptors 0 and 1
    // stay open.
    if (pipe2(to_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    if (pipe2(from_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        if (dup2(to_child[0], STDIN_FILENO) < 0 || dup2(from_child[1], STDOUT_FILENO) < 0 ||
            chdir(run_dir.c_str()) != 0) {
            // _exit skips exit handlers and the flushing of stdio buffers copied from the parent.
            // wait() reports this as 127.
            _exit(127);
        }
        execve(argv[0], argv, envp.data());
        _exit(127);
    }
    // The parent gives up the child's ends; while it held the output's write end, reading could
    // never reach end of file.
    close(to_child[0]);
    close(from_child[1]);
    in_fd_ = to_child[1];
    out_fd_ = from_child[0];
    // A demo that ended early must not turn a write into SIGPIPE for the test.
    ::signal(SIGPIPE, SIG_IGN);
}

demo_process::~demo_process() {
    if (in_fd_ >= 0) close(in_fd_);
    // After wait() pid_ is -1, so a process already reaped is not signalled. Killing first keeps
    // waitpid from blocking on a running demo.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
}

// A pipe may take only part of the keys, so the loop goes on with the rest.
void demo_process::send(std::string_view keys) {
    while (!keys.empty()) {
        const ssize_t n = write(in_fd_, keys.data(), keys.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the demo has ended; what it printed tells the test
        keys.remove_prefix(static_cast<std::size_t>(n));
    }
}

void demo_process::close_input() {
    if (in_fd_ >= 0) close(in_fd_);
    // Marks the descriptor as closed, so the destructor does not close it again.
    in_fd_ = -1;
}

bool demo_process::signal_thread(const std::string& name, int number) {
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid_) + "/task";
    std::error_code error;
    // With the error code, a directory that cannot be opened gives an empty loop and the result
    // false.
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream comm(task.path() / "comm");
        std::string thread_name;
        std::getline(comm, thread_name);
        if (thread_name != name) continue;
        const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
        // tgkill reaches this one thread, whereas kill lets the kernel choose any thread that does
        // not block the signal.
        return syscall(SYS_tgkill, pid_, tid, number) == 0;
    }
    return false;
}

// True means "try again", even when an interrupted call brought no data. False means end of
// output, an error or a passed deadline.
bool demo_process::fill(std::chrono::steady_clock::time_point deadline) {
    if (out_fd_ < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{out_fd_, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) return true;
    if (ready <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(out_fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) {
        // Later calls return at once, while text already in pending_ can still be read.
        close(out_fd_);
        out_fd_ = -1;
        return false;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
    return true;
}

// Returns fewer bytes if output ends or time runs out; surplus bytes stay in pending_ for the next
// read.
std::string demo_process::read(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + k_deadline;
    while (pending_.size() < count && fill(deadline)) {
    }
    std::string result = pending_.substr(0, count);
    pending_.erase(0, result.size());
    return result;
}

std::string demo_process::read_until(std::string_view marker) {
    const auto deadline = std::chrono::steady_clock::now() + k_deadline;
    while (pending_.find(marker) == std::string::npos && fill(deadline)) {
    }
    // With "a\r\nb" pending and marker "\r\n", returns "a\r\n" and keeps "b". Without the marker,
    // everything pending is returned.
    const auto at = pending_.find(marker);
    const std::size_t end = at == std::string::npos ? pending_.size() : at + marker.size();
    std::string result = pending_.substr(0, end);
    pending_.erase(0, end);
    return result;
}

std::string demo_process::read_all() {
    const auto deadline = std::chrono::steady_clock::now() + k_deadline;
    while (fill(deadline)) {
    }
    return std::exchange(pending_, {});
}

int demo_process::wait() {
    const auto deadline = std::chrono::steady_clock::now() + k_deadline;
    int status = 0;
    for (;;) {
        // WNOHANG returns 0 while the demo runs, so the loop can watch its deadline between 10 ms
        // sleeps.
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) break;
        if (done < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
            return -1;
        }
        usleep(10 * 1000);
    }
    pid_ = -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A demo ended by SIGKILL, signal 9, gives 137.
    return 128 + WTERMSIG(status);
}

}  // namespace zq::demo_test
