// SPDX-License-Identifier: MIT
// zqscan through the daemon: zqscand runs as a process on a socket of the test's, holding a
// virtual serial scanner (zq_virtual_scanner on a pseudo-terminal) or the virtual HID-POS
// scanner of the preload object loaded into it; every command prints what it prints on a
// scanner of the same kind opened here, with the same exit code. Also: the daemon's list,
// a claim of another client's, the socket from the environment, and the daemon going away.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "mini_json.h"
#include "zqscan_support.h"

namespace zq::test {
namespace {

// A Unix socket bound or connected to `path`; -1 on failure.
int unix_socket(const std::string& path, int type, bool bind_it) {
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) return -1;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const auto* a = reinterpret_cast<const sockaddr*>(&addr);
    if ((bind_it ? ::bind(fd, a, sizeof addr) : ::connect(fd, a, sizeof addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// zqscand --foreground on a socket and configuration in `dir`; the constructor returns
// once the daemon has told its readiness (READY=1) on a notify socket of the test's.
class zqscand_process {
  public:
    zqscand_process(const fs::path& dir, const std::string& config,
                    std::vector<std::string> env = {})
        : socket_((dir / "zqscand.sock").string()) {
        const std::string config_file = (dir / "zqscand.conf").string();
        std::ofstream(config_file) << config;
        const std::string notify_path = (dir / "notify").string();
        ::unlink(notify_path.c_str());
        const int notify = unix_socket(notify_path, SOCK_DGRAM, true);
        EXPECT_GE(notify, 0) << std::strerror(errno);
        env.push_back("NOTIFY_SOCKET=" + notify_path);
        program_ = std::make_unique<child_process>(
            std::vector<std::string>{ZQSCAND, "--foreground", "--socket", socket_, "--config",
                                     config_file},
            env);
        const auto deadline = std::chrono::steady_clock::now() + k_child_deadline;
        bool ready = false;
        while (!ready && std::chrono::steady_clock::now() < deadline) {
            pollfd p{notify, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[512];
            const ssize_t n = ::recv(notify, buf, sizeof buf, 0);
            if (n > 0)
                ready =
                    std::string(buf, static_cast<size_t>(n)).find("READY=1") != std::string::npos;
        }
        ::close(notify);
        EXPECT_TRUE(ready) << "zqscand did not tell its readiness";
    }
    ~zqscand_process() {
        if (program_) {
            EXPECT_EQ(stop(), 0);
        }
    }
    // SIGTERM; the exit code.
    int stop() {
        program_->signal(SIGTERM);
        const int code = program_->wait();
        program_.reset();
        return code;
    }
    const std::string& socket() const { return socket_; }

  private:
    std::string socket_;
    std::unique_ptr<child_process> program_;
};

// The tests of this file that need no scanner pair.
class zqscan_daemon : public zqscan_test {};

enum class kind { serial, hidpos };

void PrintTo(kind k, std::ostream* os) {
    *os << (k == kind::serial ? "serial" : "hidpos");
}

// A scanner held by the daemon as `k_name`, and a twin of the same kind that zqscan opens
// itself, both fresh. A HID-POS twin lives in each zqscan run anew, keeping what is saved
// in a state file; so the tests save every setting.
class daemon_and_twin : public zqscan_test {
  protected:
    static constexpr const char* k_name = "front";

    void TearDown() override {
        daemon_.reset();
        held_.reset();
        twin_.reset();
        zqscan_test::TearDown();
    }
    // Starts the scanners (serial ones with `options`) and the daemon.
    void start(kind k, const std::vector<std::string>& options = {}) {
        kind_ = k;
        if (k == kind::serial) {
            held_ = std::make_unique<serial_scanner>(options);
            twin_ = std::make_unique<serial_scanner>(options);
            daemon_ = std::make_unique<zqscand_process>(
                dir_, std::string("[serial ") + k_name + "]\nport = " + held_->path() + "\n");
        } else {
            daemon_ = std::make_unique<zqscand_process>(
                dir_, std::string("[hidpos ") + k_name + "]\npath = /dev/hidraw0\n",
                hidpos_env((dir_ / "daemon.state").string()));
        }
    }
    // zqscan COMMAND --daemon=SOCKET front ARGS...
    run_result through(const std::string& command, const std::vector<std::string>& args = {}) {
        return zqscan(std::vector<std::string>{command, "--daemon=" + daemon_->socket(), k_name} +
                      args);
    }
    // zqscan COMMAND --serial TWIN | --hidpos ARGS...
    run_result direct(const std::string& command, const std::vector<std::string>& args = {}) {
        return zqscan(std::vector<std::string>{command} + twin_target() + args, twin_env());
    }
    std::vector<std::string> twin_target() const {
        if (kind_ == kind::serial) return {"--serial", twin_->path()};
        return {"--hidpos"};
    }
    std::vector<std::string> twin_env() const {
        if (kind_ == kind::serial) return {};
        return hidpos_env((dir_ / "twin.state").string());
    }
    // Both ways give the same output and exit code.
    void expect_same(const std::string& command, const std::vector<std::string>& args = {}) {
        SCOPED_TRACE(command + (args.empty() ? "" : " " + args[0]));
        const run_result here = direct(command, args);
        const run_result there = through(command, args);
        EXPECT_EQ(there.out, here.out);
        EXPECT_EQ(there.code, here.code);
    }

    kind kind_ = kind::serial;
    std::unique_ptr<serial_scanner> held_;
    std::unique_ptr<serial_scanner> twin_;
    std::unique_ptr<zqscand_process> daemon_;
};

class through_daemon : public daemon_and_twin, public ::testing::WithParamInterface<kind> {
  protected:
    void SetUp() override {
        daemon_and_twin::SetUp();
        start(GetParam());
    }
};

TEST_P(through_daemon, settings_and_raw_parameters_print_what_they_print_opened_here) {
    expect_same("get");  // a fresh scanner: every setting 0, no prefix, no suffix
    const std::vector<std::vector<std::string>> sets = {
        {"trigger-mode", "2"},
        {"volume", "0x40"},
        {"heartbeat-gap", "1000"},
        {"prefix", "A\x01\\B"},
        {"suffix", "\r\n"},
        {"prefix-enable", "2"},  // a serial scanner takes 2, a HID-POS one refuses it (usage)
        {"volume", "101"},       // refused by zqscan on either
        {"prefix", ""},
        {"colour", "red"},
    };
    for (const auto& set : sets) {
        expect_same("set", set + std::vector<std::string>{"--save"});
        expect_same("get", {set[0]});
    }
    expect_same("get");
    for (const auto& raw : std::vector<std::vector<std::string>>{
             {"0815", "414243"}, {"1015", "02"}, {"0x1016", "0x0102"}}) {
        expect_same("raw-set", raw + std::vector<std::string>{"--save"});
        expect_same("raw-get", {raw[0]});
    }
    for (const auto& action : std::vector<std::vector<std::string>>{
             {"decode", "start"}, {"decode", "stop"}, {"beep", "2"}, {"beep", "300"}, {"reset"}}) {
        const std::string command = action[0];
        expect_same(command, std::vector<std::string>(action.begin() + 1, action.end()));
    }
}

TEST_P(through_daemon, info_prints_the_scanners_name_then_what_it_prints_opened_here) {
    const run_result here = direct("info");
    const run_result there = through("info");
    ASSERT_EQ(here.code, 0) << here.out;
    EXPECT_EQ(there.code, 0) << there.out;
    std::string expected = std::string("name: ") + k_name + "\n" + here.out;
    if (GetParam() == kind::serial) {  // the twin's port, the held scanner's
        const size_t at = expected.find(twin_->path());
        ASSERT_NE(at, std::string::npos) << expected;
        expected.replace(at, twin_->path().size(), held_->path());
    }
    EXPECT_EQ(there.out, expected);
}

TEST_P(through_daemon, watch_prints_what_it_prints_opened_here) {
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "text");
        std::vector<std::string> args = {"--count", "2"};
        if (json) args.push_back("--json");
        if (GetParam() == kind::hidpos) args.push_back("--decode");  // it sends ABC then
        std::vector<std::string> outputs;
        for (const bool via_daemon : {false, true}) {
            const std::vector<std::string> target =
                via_daemon ? std::vector<std::string>{"--daemon=" + daemon_->socket(), k_name}
                           : twin_target();
            child_process watch(std::vector<std::string>{ZQSCAN, "watch"} + target + args,
                                via_daemon ? std::vector<std::string>{} : twin_env());
            std::string first;
            EXPECT_TRUE(watch.read_line(first));  // connected: subscribed by now
            if (GetParam() == kind::serial) {
                serial_scanner& to = via_daemon ? *held_ : *twin_;
                to.program().send("A\x1b[2J\x07\x01\xff\"\\B\nsecond\n");
            }
            outputs.push_back(first + "\n" + watch.read_all());
            EXPECT_EQ(watch.wait(), 0);
        }
        EXPECT_EQ(outputs[1], outputs[0]);
        EXPECT_NE(outputs[0].find("barcode"), std::string::npos) << outputs[0];
    }
}

// Scanner options of the held scanner and its twin, the command that fails on both
struct failing_case {
    const char* name;
    std::vector<std::string> scanner_options;
    std::vector<std::string> command;
};

void PrintTo(const failing_case& c, std::ostream* os) {
    *os << c.name;
}

class failing_through_daemon : public daemon_and_twin,
                               public ::testing::WithParamInterface<failing_case> {};

TEST_P(failing_through_daemon, a_failing_command_says_what_it_says_opened_here) {
    const failing_case& c = GetParam();
    start(kind::serial, c.scanner_options);
    const std::string command = c.command[0];
    const std::vector<std::string> args(c.command.begin() + 1, c.command.end());
    const run_result here = direct(command, args);
    EXPECT_EQ(here.code, k_command_failed) << here.out;
    const run_result there = through(command, args);
    EXPECT_EQ(there.out, here.out);
    EXPECT_EQ(there.code, here.code);
}

INSTANTIATE_TEST_SUITE_P(
    daemon_cases, failing_through_daemon,
    ::testing::Values(failing_case{"set_nacked", {"--nack", "set"}, {"set", "volume", "5"}},
                      failing_case{"raw_set_nacked", {"--nack", "3"}, {"raw-set", "1015", "01"}},
                      failing_case{
                          "decode_nacked", {"--nack", "decode-start"}, {"decode", "start"}},
                      failing_case{"get_unanswered", {"--silent", "get"}, {"get", "trigger-mode"}},
                      // Twelve gets that each take their whole time-out.
                      failing_case{"get_all_unanswered", {"--silent", "get"}, {"get"}},
                      failing_case{"unplugged", {"--unplugged"}, {"beep"}}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(daemon_kinds, through_daemon,
                         ::testing::Values(kind::serial, kind::hidpos), [](const auto& info) {
                             return std::string(info.param == kind::serial ? "serial" : "hidpos");
                         });

// ---- the daemon's list ----------------------------------------------------------------------

// The HID-POS scanner's line of the list opened here, and of the daemon's: the daemon's
// adds the scanner's name, state and claim.
TEST_F(zqscan_daemon, list_through_the_daemon_adds_name_state_and_claim_to_the_lines) {
    zqscand_process daemon(dir_, "[hidpos front]\npath = /dev/hidraw0\n", hidpos_env(""));
    const run_result here = zqscan({"list"}, hidpos_env(""), false);
    ASSERT_EQ(here.code, 0);
    std::string line = here.out.substr(0, here.out.find('\n'));
    ASSERT_EQ(line.rfind("hidpos /dev/hidraw0 usb=9901:0305 ", 0), 0u) << here.out;
    const run_result there = zqscan({"list", "--daemon=" + daemon.socket()}, {}, false);
    EXPECT_EQ(there.code, 0);
    EXPECT_EQ(there.out, line + " name=front connected=yes claimed=no\n");

    const run_result here_json = zqscan({"list", "--json"}, hidpos_env(""), false);
    const run_result there_json =
        zqscan({"list", "--json", "--daemon=" + daemon.socket()}, {}, false);
    EXPECT_EQ(there_json.code, 0);
    const auto mine = json::parse(here_json.out);
    const auto theirs = json::parse(there_json.out);
    ASSERT_TRUE(mine && theirs) << here_json.out << there_json.out;
    ASSERT_EQ(theirs->array.size(), 1u) << there_json.out;
    const json::value& entry = theirs->array[0];
    for (const char* member :
         {"kind", "path", "location", "serial_number", "product", "manufacturer"}) {
        ASSERT_NE(entry.member(member), nullptr) << member;
        EXPECT_EQ(entry.member(member)->string, mine->array[0].member(member)->string) << member;
    }
    EXPECT_EQ(entry.member("name")->string, "front");
    EXPECT_TRUE(entry.member("connected")->boolean);
    EXPECT_FALSE(entry.member("claimed")->boolean);
    EXPECT_FALSE(entry.member("claimed_by_you")->boolean);
}

// ---- other clients, the socket, the daemon going away -------------------------------------------

// A client of the daemon's own: one request line, its reply line.
class raw_client {
  public:
    explicit raw_client(const std::string& socket) : fd_(unix_socket(socket, SOCK_STREAM, false)) {
        EXPECT_GE(fd_, 0) << std::strerror(errno);
    }
    ~raw_client() { close(); }
    std::string ask(const std::string& line) {
        const std::string out = line + "\n";
        EXPECT_EQ(::write(fd_, out.data(), out.size()), static_cast<ssize_t>(out.size()));
        std::string reply;
        char c;
        while (::read(fd_, &c, 1) == 1 && c != '\n') reply += c;
        return reply;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

TEST_F(zqscan_daemon, a_scanner_claimed_by_another_client_refuses_changes_and_reads_on) {
    serial_scanner scanner({});
    zqscand_process daemon(dir_, "[serial till]\nport = " + scanner.path() + "\n");
    const std::string target = "--daemon=" + daemon.socket();
    raw_client other(daemon.socket());
    EXPECT_NE(other.ask(R"({"id":1,"cmd":"claim","scanner":"till"})").find(R"("ok":true)"),
              std::string::npos);
    struct refused {
        std::vector<std::string> args;
        const char* message;
    };
    for (const refused& r :
         {refused{{"set", target, "till", "volume", "5"}, "set volume failed"},
          refused{{"decode", target, "till", "start"}, "decode start failed"},
          refused{{"raw-set", target, "till", "1015", "01"}, "raw-set 1015 failed"},
          refused{{"beep", target, "till"}, "beep failed"},
          refused{{"reset", target, "till"}, "reset failed"}}) {
        SCOPED_TRACE(r.args[0]);
        const run_result run = zqscan(r.args);
        EXPECT_EQ(run.code, k_command_failed) << run.out;
        EXPECT_EQ(run.out, std::string("zqscan: ") + r.message +
                               ": EBUSY: the scanner is claimed by another client\n");
    }
    const run_result get = zqscan({"get", target, "till", "volume"});
    EXPECT_EQ(get.code, 0) << get.out;
    EXPECT_EQ(get.out, "0\n");
    EXPECT_EQ(zqscan({"list", target}).out,
              "serial " + scanner.path() + " name=till connected=yes claimed=yes\n");
    other.close();  // the claim ends with its connection
    run_result set{};
    const auto deadline = std::chrono::steady_clock::now() + k_child_deadline;
    do {
        set = zqscan({"set", target, "till", "volume", "5"});
    } while (set.code != 0 && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(set.code, 0) << set.out;
}

struct daemon_usage_case {
    const char* name;
    std::vector<std::string> args;
    int code;
    const char* message;
};

void PrintTo(const daemon_usage_case& c, std::ostream* os) {
    *os << c.name;
}

class daemon_usage : public zqscan_test, public ::testing::WithParamInterface<daemon_usage_case> {};

TEST_P(daemon_usage, is_refused_with_its_exit_code_and_message) {
    const run_result r = zqscan(GetParam().args, {"ZQSCAND_SOCKET=" + (dir_ / "none").string()});
    EXPECT_EQ(r.code, GetParam().code) << r.out;
    EXPECT_NE(r.out.find(GetParam().message), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    daemon_cases, daemon_usage,
    ::testing::Values(
        daemon_usage_case{
            "no_name", {"get", "--daemon"}, k_usage, "--daemon needs the scanner's name"},
        daemon_usage_case{
            "empty_name", {"get", "--daemon", ""}, k_usage, "is not a scanner's name"},
        daemon_usage_case{
            "name_with_a_slash",
            {"get", "--daemon", "/dev/ttyUSB0"},
            k_usage,
            "/dev/ttyUSB0 is not a scanner's name: 1 to 32 of A-Z, a-z, 0-9, _, . and -"},
        daemon_usage_case{"name_too_long",
                          {"get", "--daemon", std::string(33, 'n')},
                          k_usage,
                          "is not a scanner's name"},
        daemon_usage_case{"prefix_not_utf8",
                          {"set", "--daemon", "x", "prefix", "\xff"},
                          k_usage,
                          "prefix is UTF-8 text through zqscand, not \\xFF"},
        daemon_usage_case{
            "empty_socket", {"get", "--daemon=", "x"}, k_usage, "is not a socket path"},
        daemon_usage_case{"two_scanners",
                          {"get", "--daemon", "x", "--serial", "/dev/x"},
                          k_usage,
                          "name one scanner"},
        daemon_usage_case{"line_options",
                          {"get", "--daemon", "x", "--baud", "9600"},
                          k_usage,
                          "zqscand's configuration sets the line of its own"},
        daemon_usage_case{
            "list_takes_no_name", {"list", "--daemon", "x"}, k_usage, "list: too many arguments"},
        // The socket from ZQSCAND_SOCKET when --daemon names none.
        daemon_usage_case{"socket_from_the_environment",
                          {"get", "--daemon", "x", "volume"},
                          k_no_scanner,
                          "/none: No such file or directory"},
        daemon_usage_case{"socket_named",
                          {"list", "--daemon=/nonexistent/zqscand.sock"},
                          k_no_scanner,
                          "cannot connect to zqscand at /nonexistent/zqscand.sock: No such file"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(zqscan_daemon, a_name_the_daemon_does_not_hold_and_an_unattached_scanner_are_no_scanner) {
    zqscand_process daemon(dir_, "[serial till]\nport = " + (dir_ / "no-port").string() + "\n");
    const std::string target = "--daemon=" + daemon.socket();
    const run_result unknown = zqscan({"get", target, "back", "volume"});
    EXPECT_EQ(unknown.code, k_no_scanner) << unknown.out;
    EXPECT_NE(unknown.out.find("holds none named back"), std::string::npos) << unknown.out;
    const run_result unattached = zqscan({"get", target, "till", "volume"});
    EXPECT_EQ(unattached.code, k_no_scanner) << unattached.out;
    EXPECT_NE(unattached.out.find("no scanner attached: till"), std::string::npos)
        << unattached.out;
}

// As on a HID-POS scanner opened here (hidpos_watch_follows_unplug_and_replug of
// zqscan_test): both changes are reported, and decoding starts again after the replug.
TEST_F(zqscan_daemon, hidpos_watch_through_the_daemon_follows_unplug_and_replug) {
    const std::string control = (dir_ / "control").string();
    zqscand_process daemon(
        dir_, "[hidpos front]\npath = /dev/hidraw0\n",
        hidpos_env("") + std::vector<std::string>{"ZQ_VIRTUAL_SCANNER_CONTROL=" + control});
    child_process watch(
        {ZQSCAN, "watch", "--daemon=" + daemon.socket(), "front", "--decode", "--count", "2"});
    auto tell = [&](const char* word) { std::ofstream(control) << word << "\n"; };
    std::string line;
    for (const char* expected : {"connected", "barcode 3 ABC"}) {
        ASSERT_TRUE(watch.read_line(line));
        EXPECT_EQ(line, expected);
    }
    tell("unplug");
    ASSERT_TRUE(watch.read_line(line));
    EXPECT_EQ(line, "disconnected");
    tell("plug");
    ASSERT_TRUE(watch.read_line(line));
    EXPECT_EQ(line, "connected");
    EXPECT_EQ(watch.read_all(), "barcode 3 ABC\n");
    EXPECT_EQ(watch.wait(), 0);
}

TEST_F(zqscan_daemon, watch_through_the_daemon_ends_on_a_signal_and_fails_when_the_daemon_goes) {
    serial_scanner scanner({});
    auto daemon =
        std::make_unique<zqscand_process>(dir_, "[serial till]\nport = " + scanner.path() + "\n");
    const std::vector<std::string> argv = {ZQSCAN, "watch", "--daemon", "till"};
    const std::vector<std::string> env = {"ZQSCAND_SOCKET=" + daemon->socket()};
    {
        child_process watch(argv, env);
        std::string line;
        ASSERT_TRUE(watch.read_line(line));
        EXPECT_EQ(line, "connected");
        watch.signal(SIGINT);
        EXPECT_EQ(watch.read_all(), "");
        EXPECT_EQ(watch.wait(), 0);
    }
    child_process watch(argv, env, true);
    std::string line;
    ASSERT_TRUE(watch.read_line(line));
    EXPECT_EQ(line, "connected");
    EXPECT_EQ(daemon->stop(), 0);
    daemon.reset();
    EXPECT_EQ(watch.read_all(), "zqscan: watch: zqscand closed the connection\n");
    EXPECT_EQ(watch.wait(), 1);
}

}  // namespace
}  // namespace zq::test
