// SPDX-License-Identifier: MIT
// zqscan as a user runs it: usage errors, listing, information, settings and raw
// parameters on a serial scanner (the virtual scanner program on a pseudo-terminal) and on
// a HID-POS scanner (the preload object's virtual scanner), barcodes with any bytes in
// text and JSON, unplug and replug while watching, signals, and scanners that refuse or
// do not answer.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "child_process.h"
#include "mini_json.h"
#include "zq_device.h"
#include "zqscan_support.h"

namespace zq::test {
namespace {

// ---- usage errors and open failures -----------------------------------------------------

struct usage_case {
    // Becomes the last part of the test's name through the generator at the end of the
    // instantiation, so it may hold only letters, digits and underscores and must differ from case
    // to case.
    const char* name;
    std::vector<std::string> args;
    // Looked for as a substring of the output, so a case can give just the part that matters to
    // it.
    const char* message;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// usage_case. Failures then show the case's name instead of a dump of the struct's bytes.
void PrintTo(const usage_case& c, std::ostream* os) {
    *os << c.name;
}

class usage_errors : public zqscan_test, public ::testing::WithParamInterface<usage_case> {};

TEST_P(usage_errors, exit_with_the_usage_code_and_say_what_is_wrong) {
    // No virtual scanner is set up here, and cases name ports such as /dev/x. Getting the usage
    // code 2 rather than the no-scanner code 3 shows that the arguments are rejected before a
    // scanner is opened.
    const run_result r = zqscan(GetParam().args);
    EXPECT_EQ(r.code, k_usage) << r.out;
    EXPECT_NE(r.out.find(GetParam().message), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Try 'zqscan --help'."), std::string::npos) << r.out;
}

// Numeric limits are mostly probed one past the edge: 65536 for 16 bits, 4294967296 for 32 bits,
// 86401 for the 86400 seconds of a day. Raw data is given in hex, two digits a byte, so 2 * 126
// digits make 126 bytes, one above the limit of 125. In the last case the escape byte must come
// back as the four visible characters \x1B.
INSTANTIATE_TEST_SUITE_P(
    cases, usage_errors,
    ::testing::Values(
        usage_case{"no_command", {}, "no command given"},
        usage_case{"unknown_command", {"frobnicate"}, "unknown command: frobnicate"},
        usage_case{"option_before_command", {"--json", "list"}, "the command comes first"},
        usage_case{"no_scanner_named", {"info"}, "info needs a scanner"},
        usage_case{"two_scanners", {"info", "--hidpos", "--serial", "/dev/x"}, "name one scanner"},
        usage_case{"line_options_on_hidpos",
                   {"info", "--hidpos", "--baud", "9600"},
                   "are for a serial scanner"},
        usage_case{"bad_format",
                   {"info", "--serial", "/dev/x", "--format", "9X1"},
                   "is not a format like 8N1"},
        usage_case{
            "bad_flow", {"info", "--serial", "/dev/x", "--flow", "cts"}, "is not none, rts or xon"},
        usage_case{"option_of_another_command", {"list", "--save"}, "unknown option for list"},
        usage_case{"too_few_arguments", {"set", "--hidpos", "volume"}, "set: too few arguments"},
        usage_case{"too_many_arguments", {"reset", "--hidpos", "now"}, "too many arguments"},
        usage_case{"unknown_setting", {"get", "--hidpos", "colour"}, "unknown setting colour"},
        // Each setting's range is the one the library and the scanner take, which for
        // some settings depends on the kind of scanner.
        usage_case{"volume_above_100",
                   {"set", "--hidpos", "volume", "101"},
                   "volume takes a number from 0 to 100, not 101"},
        usage_case{"volume_above_a_byte",
                   {"set", "--serial", "/dev/x", "volume", "256"},
                   "volume takes a number from 0 to 100, not 256"},
        usage_case{"light_above_2", {"set", "--hidpos", "light", "3"}, "from 0 to 2, not 3"},
        usage_case{"focus_above_2", {"set", "--hidpos", "focus", "3"}, "from 0 to 2, not 3"},
        usage_case{"heartbeat_type_above_2",
                   {"set", "--hidpos", "heartbeat-type", "3"},
                   "from 0 to 2, not 3"},
        usage_case{"trigger_mode_above_a_byte",
                   {"set", "--hidpos", "trigger-mode", "256"},
                   "from 0 to 255, not 256"},
        usage_case{"scan_time_above_16_bits",
                   {"set", "--hidpos", "scan-time", "65536"},
                   "from 0 to 65535, not 65536"},
        usage_case{"prefix_enable_on_hidpos",
                   {"set", "--hidpos", "prefix-enable", "2"},
                   "prefix-enable takes a number from 0 to 1 on a HID-POS scanner, not 2"},
        usage_case{"suffix_enable_on_serial",
                   {"set", "--serial", "/dev/x", "suffix-enable", "3"},
                   "suffix-enable takes a number from 0 to 2 on a serial scanner, not 3"},
        usage_case{"heartbeat_gap_on_hidpos",
                   {"set", "--hidpos", "heartbeat-gap", "2147483649"},
                   "from 0 to 2147483648 on a HID-POS scanner, not 2147483649"},
        usage_case{"heartbeat_ack_wait_on_serial",
                   {"set", "--serial", "/dev/x", "heartbeat-ack-wait", "2147483648"},
                   "from 0 to 2147483647 on a serial scanner, not 2147483648"},
        usage_case{"empty_prefix",
                   {"set", "--hidpos", "prefix", ""},
                   "prefix cannot be empty; to switch it off: zqscan set SCANNER prefix-enable 0"},
        usage_case{"empty_suffix",
                   {"set", "--serial", "/dev/x", "suffix", ""},
                   "to switch it off: zqscan set SCANNER suffix-enable 0"},
        usage_case{"prefix_too_long_on_hidpos",
                   {"set", "--hidpos", "prefix", std::string(126, 'p')},
                   "prefix takes 1 to 125 bytes, not 126"},
        usage_case{"suffix_too_long_on_serial",
                   {"set", "--serial", "/dev/x", "suffix", std::string(126, 's')},
                   "suffix takes 1 to 125 bytes, not 126"},
        usage_case{"raw_data_too_long",
                   {"raw-set", "--hidpos", "0815", std::string(2 * 126, 'A')},
                   "raw-set takes 1 to 125 data bytes, not 126"},
        usage_case{"raw_data_far_too_long",
                   {"raw-set", "--hidpos", "0815", std::string(2 * 4097, 'A')},
                   "raw-set takes 1 to 125 data bytes, not 4097"},
        usage_case{"raw_data_empty",
                   {"raw-set", "--hidpos", "0815", ""},
                   "raw-set takes 1 to 125 data bytes, not 0"},
        usage_case{"timeout_above_a_day",
                   {"watch", "--hidpos", "--timeout", "86401"},
                   "--timeout: 86401 is not a time in seconds above 0 and at most 86400"},
        usage_case{"count_above_32_bits",
                   {"watch", "--hidpos", "--count", "4294967296"},
                   "a count from 1 to 4294967295"},
        usage_case{"baud_above_31_bits",
                   {"info", "--serial", "/dev/x", "--baud", "2147483648"},
                   "a speed of 1 to 2147483647 bits per second"},
        usage_case{"value_not_a_number", {"set", "--hidpos", "scan-time", "12ms"}, "not 12ms"},
        usage_case{"short_parameter_id", {"raw-get", "--hidpos", "10"}, "two bytes in hex"},
        usage_case{"odd_hex_data", {"raw-set", "--hidpos", "1015", "123"}, "bytes in hex"},
        usage_case{"bad_decode_word", {"decode", "--hidpos", "go"}, "decode takes start"},
        usage_case{"count_zero", {"watch", "--hidpos", "--count", "0"}, "a count from 1 to"},
        usage_case{"control_bytes_in_the_argument",
                   {"get", "--hidpos", "a\x1b[2Jb"},
                   "unknown setting a\\x1B[2Jb"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(zqscan_test, help_lists_every_command_and_exits_0) {
    const run_result r = zqscan({"--help"});
    EXPECT_EQ(r.code, 0);
    // Each command is sought as a line start, two spaces, its name and a space. A mention in
    // running text does not count, and the raw-get line cannot stand in for a missing get line.
    for (const char* command :
         {"list", "info", "get", "set", "raw-get", "raw-set", "decode", "beep", "reset", "watch"})
        EXPECT_NE(r.out.find(std::string("\n  ") + command + " "), std::string::npos) << command;
}

TEST_F(zqscan_test, version_names_the_sdk_release_and_the_library_it_runs_with) {
    const run_result r = zqscan({"--version"});
    EXPECT_EQ(r.code, 0);
    // The whole output is compared, and both versions come from macros this test was built with,
    // so a zqscan that loads a library of another version fails here.
    EXPECT_EQ(r.out, std::string("zqscan ") + ZQ_SDK_RELEASE + " (libzq_device " +
                         ZQ_DEVICE_VERSION_STRING + ")\n");
}

TEST_F(zqscan_test, a_port_that_cannot_be_opened_is_named_with_its_error) {
    // SetUp has created the directory and nothing has been put in it, so the ENOENT expected below
    // can only be about the port itself.
    const run_result r = zqscan({"info", "--serial", (dir_ / "no-such-port").string()});
    EXPECT_EQ(r.code, k_no_scanner);
    EXPECT_NE(r.out.find("cannot open serial scanner"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ENOENT"), std::string::npos) << r.out;
}

TEST_F(zqscan_test, no_attached_hidpos_scanner_is_reported_as_such) {
    // The empty state file name leaves ZQ_VIRTUAL_SCANNER_STATE out of the environment, and false
    // sets ZQ_VIRTUAL_SCANNER to 0: the layer is loaded but offers no scanner.
    const run_result r = zqscan({"get", "--hidpos", "volume"}, hidpos_env("", false));
    EXPECT_EQ(r.code, k_no_scanner);
    EXPECT_NE(r.out.find("no scanner attached"), std::string::npos) << r.out;
}

// ---- both kinds of scanner ----------------------------------------------------------------

enum class kind { serial, hidpos };

// Without this a failing test would print the scoped enum's value as a bare number or bytes.
void PrintTo(kind k, std::ostream* os) {
    *os << (k == kind::serial ? "serial" : "hidpos");
}

// A scanner of either kind; HID-POS settings outlast each zqscan run in a state file.
class both_kinds : public zqscan_test, public ::testing::WithParamInterface<kind> {
  protected:
    // The scanner program is started for the serial kind alone; HID-POS runs get theirs inside
    // each zqscan process through the preload object.
    void SetUp() override {
        zqscan_test::SetUp();
        if (GetParam() == kind::serial)
            serial_ = std::make_unique<serial_scanner>(std::vector<std::string>{});
    }
    // Resetting first runs the serial_scanner destructor, which sends SIGTERM and expects exit
    // code 0, before the test's directory is removed. For HID-POS the pointer is null and the
    // reset does nothing.
    void TearDown() override {
        serial_.reset();
        zqscan_test::TearDown();
    }
    // zqscan COMMAND SCANNER ARGS...
    run_result run(const std::string& command, const std::vector<std::string>& args = {}) {
        // The command has to come first, then the scanner, then the rest: run("get", {"volume"})
        // on a serial scanner runs zqscan get --serial PATH volume. The joining is done by the
        // operator+ in zqscan_support.h.
        return zqscan(std::vector<std::string>{command} + target() + args, env());
    }
    // For the serial kind this dereferences serial_, so it can be called only between SetUp and
    // TearDown; the same holds for path().
    std::vector<std::string> target() const {
        if (GetParam() == kind::serial) return {"--serial", serial_->path()};
        return {"--hidpos"};
    }
    // A serial scanner needs no state file: its program keeps running for the whole test and holds
    // the settings between zqscan runs.
    std::vector<std::string> env() const {
        return GetParam() == kind::serial ? std::vector<std::string>{} : hidpos_env(state_file());
    }
    std::string path() const {
        return GetParam() == kind::serial ? serial_->path() : "/dev/hidraw0";
    }

    // Null for the HID-POS kind. It is a pointer so that SetUp can start the program late and
    // TearDown can end it early.
    std::unique_ptr<serial_scanner> serial_;
};

TEST_P(both_kinds, info_names_the_path_and_the_versions) {
    const run_result r = run("info");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("path: " + path() + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("scanner version: ZQ-VS 1.0\n"), std::string::npos) << r.out;
    // One SDK release, beside the version of the library zqscan runs with.
    EXPECT_NE(r.out.find(std::string("sdk release: ") + ZQ_SDK_RELEASE + "\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(std::string("libzq_device version: ") + ZQ_DEVICE_VERSION_STRING + "\n"),
              std::string::npos)
        << r.out;
    // Only the start of the product information is checked, up to the semicolon; what follows is
    // left free.
    EXPECT_NE(r.out.find("product information: ZQ-VS virtual scanner;"), std::string::npos)
        << r.out;
}

// Also used by the raw parameter test, where name holds a parameter id and value holds hex data.
struct setting_case {
    const char* name;
    const char* value;
    const char* shown;  // what get prints
};

TEST_P(both_kinds, a_setting_set_reads_back_and_is_listed) {
    // The value read back may be written differently from the one set. Volume goes in as hex 0x40
    // and comes out as decimal 64 (4 * 16). The prefix is the four bytes A, 0x01, backslash and B;
    // get shows the control byte as \x01 and doubles the backslash so that the two cannot be
    // confused.
    const setting_case cases[] = {
        {"trigger-mode", "2", "2"},
        {"volume", "0x40", "64"},
        {"heartbeat-gap", "1000", "1000"},
        {"prefix", "A\x01\\B", "A\\x01\\\\B"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const run_result set = run("set", {c.name, c.value, "--save"});
        EXPECT_EQ(set.code, 0) << set.out;
        // Standard error is read too, so a successful set must print no message at all.
        EXPECT_EQ(set.out, "");
        // This is a new zqscan process, so the value has to come back from the scanner's side and
        // not from anything the set run remembered.
        const run_result get = run("get", {c.name});
        EXPECT_EQ(get.code, 0) << get.out;
        EXPECT_EQ(get.out, std::string(c.shown) + "\n");
    }
    const run_result all = run("get");
    // Reaching into the next line pins the end of the value and the order of the listing: a value
    // of 20, or another setting in between, would not match.
    EXPECT_NE(all.out.find("trigger-mode 2\nlight "), std::string::npos) << all.out;
    EXPECT_NE(all.out.find("\nprefix A\\x01\\\\B\n"), std::string::npos) << all.out;
}

// A fresh scanner holds no prefix and no suffix: its replies carry no bytes for them.
TEST_P(both_kinds, a_fresh_scanner_shows_an_empty_prefix_and_suffix) {
    const run_result all = run("get");
    EXPECT_EQ(all.code, 0) << all.out;
    // The complete listing is compared, so adding, renaming or reordering a setting means changing
    // this text. An empty value still leaves the space after its name, as in "prefix " and "suffix
    // ".
    EXPECT_EQ(all.out,
              "trigger-mode 0\nlight 0\nfocus 0\nprefix-enable 0\nsuffix-enable 0\nprefix \n"
              "suffix \nscan-time 0\nvolume 0\nheartbeat-type 0\nheartbeat-gap 0\n"
              "heartbeat-ack-wait 0\n");
    for (const char* name : {"prefix", "suffix"}) {
        SCOPED_TRACE(name);
        const run_result one = run("get", {name});
        EXPECT_EQ(one.code, 0) << one.out;
        // Asked for by name, a setting prints its value without the name, so an empty one is a
        // lone newline.
        EXPECT_EQ(one.out, "\n");
    }
}

// `zqscan watch --json | head -1`: once head has its line and is gone, the watch ends at
// once and quietly although no barcode comes to write.
TEST_P(both_kinds, watch_ends_quietly_when_its_reader_goes_away) {
    // The exit status and the standard error of the watch go to files, because the pipeline itself
    // gives back only head's output and status.
    const std::string code_file = (dir_ / "code").string();
    const std::string err_file = (dir_ / "err").string();
    // Appends ` 'word'` to the command.
    auto add_quoted = [](std::string& to, const std::string& word) {
        // Single quotes keep the shell from expanding anything in the word. A word must hold no
        // single quote of its own, since that would end the quoting early.
        to.append(" '").append(word).append("'");
    };
    // timeout only keeps a watch that never ends from outliving the test; env gives the
    // preload object to zqscan alone.
    std::string command = "{ timeout 20 env";
    // The NAME=value words must come before the program, as env takes the first word without an
    // equals sign for the command to run.
    for (const std::string& e : env()) add_quoted(command, e);
    add_quoted(command, ZQSCAN);
    command.append(" watch");
    for (const std::string& a : target()) add_quoted(command, a);
    command.append(" --json 2>");
    add_quoted(command, err_file);
    // $? is the status timeout passes on: the watch's own, or 124 if the time ran out. The braces
    // put this echo on the same side of the pipe as the watch.
    command.append("; echo $? >");
    add_quoted(command, code_file);
    command.append("; } | head -n 1");
    child_process shell({"/bin/sh", "-c", command});
    EXPECT_EQ(shell.read_all(), "{\"event\":\"connected\"}\n");
    // This is the status of head, the last command of the pipeline; the watch's status is checked
    // from its file below.
    EXPECT_EQ(shell.wait(), 0);
    // A watch killed by SIGPIPE would leave 141 (128 + 13) here, and one that timeout had to stop
    // would leave 124.
    EXPECT_EQ(file_text(code_file), "0\n");
    EXPECT_EQ(file_text(err_file), "");
}

TEST_P(both_kinds, raw_parameters_read_back_as_set) {
    // A numeric value is padded on the left to eight digits: the single byte 02 reads back as
    // 00000002 and 0x0102 as 00000102. The 0x in front is optional for both the id and the data.
    const setting_case cases[] = {
        {"0815", "414243", "414243"},  // a data parameter: its bytes
        {"1015", "02", "00000002"},    // a numeric one: its 32-bit value
        {"0x1016", "0x0102", "00000102"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const run_result set = run("raw-set", {c.name, c.value, "--save"});
        EXPECT_EQ(set.code, 0) << set.out;
        const run_result get = run("raw-get", {c.name});
        EXPECT_EQ(get.code, 0) << get.out;
        EXPECT_EQ(get.out, std::string(c.shown) + "\n");
    }
}

TEST_P(both_kinds, actions_are_acknowledged) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"decode", "start"}, {"decode", "stop"}, {"beep", "2"}, {"reset"}}) {
        SCOPED_TRACE(args[0]);
        const std::string command = args[0];
        // The first word is the command and the others go after the scanner. For reset the range
        // is empty, so no arguments follow.
        const run_result r = run(command, std::vector<std::string>(args.begin() + 1, args.end()));
        EXPECT_EQ(r.code, 0) << r.out;
        EXPECT_EQ(r.out, "");
    }
}

TEST_P(both_kinds, watch_ends_cleanly_on_sigint_and_sigterm) {
    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        child_process watch(std::vector<std::string>{ZQSCAN, "watch"} + target(), env());
        std::string line;
        // The signal must wait for this line: sent earlier, it could reach the process before the
        // watch is set up to end in order, and kill it.
        ASSERT_TRUE(watch.read_line(line));
        EXPECT_EQ(line, "connected");
        watch.signal(sig);
        EXPECT_EQ(watch.read_all(), "");  // closing the handle itself is not reported
        // Exit code 0 means the watch ended by itself and was not terminated by the signal's
        // default action.
        EXPECT_EQ(watch.wait(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(kinds, both_kinds, ::testing::Values(kind::serial, kind::hidpos),
                         [](const auto& info) {
                             return std::string(info.param == kind::serial ? "serial" : "hidpos");
                         });

// ---- barcodes -------------------------------------------------------------------------------

// A barcode with terminal control sequences, a bell, bytes above 0x7F, a quote and a
// backslash.
const std::string k_hostile_barcode = "A\x1b[2J\x07\x01\xff\xc3\xa9\"\\B";

// The connected and barcode members are complete expected lines, compared for equality and not as
// substrings.
struct watch_case {
    const char* name;
    bool json;
    const char* connected;
    const char* barcode;
};

void PrintTo(const watch_case& c, std::ostream* os) {
    *os << c.name;
}

class watch_output : public zqscan_test, public ::testing::WithParamInterface<watch_case> {};

TEST_P(watch_output, escapes_every_byte_a_terminal_could_act_on) {
    // The type given here is the 7 that both expected barcode lines show.
    serial_scanner scanner({"--type", "7"});
    // With a count of 1 the watch ends itself after the barcode, which lets read_all and wait
    // below return without a signal.
    std::vector<std::string> args = {ZQSCAN, "watch", "--serial", scanner.path(), "--count", "1"};
    if (GetParam().json) args.push_back("--json");
    // Standard error is kept apart so that a message cannot mix with the lines that are parsed as
    // JSON.
    child_process watch(args, {}, false);
    std::string line;
    // Reading the connected line first makes sure the watch has opened the scanner before the
    // barcode is sent.
    ASSERT_TRUE(watch.read_line(line));
    EXPECT_EQ(line, GetParam().connected);
    // The newline ends the barcode in the scanner program's input and is not part of it: the
    // expected length stays 13.
    scanner.program().send(k_hostile_barcode + "\n");
    ASSERT_TRUE(watch.read_line(line));
    EXPECT_EQ(line, GetParam().barcode);
    EXPECT_TRUE(plain_ascii(line)) << line;
    if (GetParam().json) {
        const auto doc = json::parse(line);
        ASSERT_TRUE(doc.has_value()) << line;
        ASSERT_NE(doc->member("data"), nullptr);
        EXPECT_EQ(doc->member("data")->string, k_hostile_barcode);
        ASSERT_NE(doc->member("length"), nullptr);
        EXPECT_EQ(doc->member("length")->number, static_cast<double>(k_hostile_barcode.size()));
    }
    EXPECT_EQ(watch.read_all(), "");
    EXPECT_EQ(watch.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    formats, watch_output,
    ::testing::Values(
        watch_case{"text", false, "connected", R"(barcode 7 A\x1B[2J\x07\x01\xFF\xC3\xA9"\\B)"},
        watch_case{
            "json", true, R"({"event":"connected"})",
            R"({"event":"barcode","type":7,"length":13,"data":"A\u001b[2J\u0007\u0001\u00ff\u00c3\u00a9\"\\B"})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(zqscan_test, watch_with_a_timeout_says_how_many_barcodes_came) {
    // No barcode is sent to this scanner, so the only way out of the watch is the timeout, here a
    // fraction of a second.
    serial_scanner scanner({});
    const run_result r =
        zqscan({"watch", "--serial", scanner.path(), "--count", "2", "--timeout", "0.3"});
    EXPECT_EQ(r.code, k_timed_out) << r.out;
    EXPECT_NE(r.out.find("0 of 2 barcodes"), std::string::npos) << r.out;
}

// The HID-POS scanner unplugged and plugged in again by the launcher's signals while
// watch decodes: both changes are reported, and decoding starts again after the replug.
TEST_F(zqscan_test, hidpos_watch_follows_unplug_and_replug) {
    // The count of 2 covers one barcode before the unplug and one after the replug, after which
    // the watch ends by itself.
    std::vector<std::string> argv = {ZQSCAN, "watch", "--hidpos", "--decode", "--count", "2"};
    std::vector<std::string> env = hidpos_env("");
#if defined(ZQ_LAUNCHER_TESTS)
    argv.insert(argv.begin(), {"/bin/sh", ZQ_LAUNCHER});
    // The launcher is told where the preload library is through its own variable, so this replaces
    // the LD_PRELOAD environment altogether.
    env = {"ZQ_VIRTUAL_HIDRAW_LIB=" + std::string(ZQ_VIRTUAL_HIDRAW)};
#endif
    child_process watch(argv, env);
    std::string line;
    // Both lines are read before unplugging, so the first barcode is already counted and the
    // disconnect is the next thing reported.
    for (const char* expected : {"connected", "barcode 3 ABC"}) {
        ASSERT_TRUE(watch.read_line(line));
        EXPECT_EQ(line, expected);
    }
    watch.signal(SIGUSR1);
    ASSERT_TRUE(watch.read_line(line));
    EXPECT_EQ(line, "disconnected");
    // Sent only after the disconnect has been reported; two signals in quick succession could let
    // the replug overtake it.
    watch.signal(SIGUSR2);
    ASSERT_TRUE(watch.read_line(line));
    EXPECT_EQ(line, "connected");
    // The test asks for nothing between the replug and this barcode, so its arrival shows that the
    // watch itself started decoding again.
    EXPECT_EQ(watch.read_all(), "barcode 3 ABC\n");
    EXPECT_EQ(watch.wait(), 0);
}

// ---- listing --------------------------------------------------------------------------------

TEST_F(zqscan_test, list_names_the_hidpos_scanner_in_text_and_in_json) {
    const run_result text = zqscan({"list"}, hidpos_env(""), false);
    EXPECT_EQ(text.code, 0);
    // The USB device's strings, not the kernel's name of the HID device ("ZQ HID-POS Scanner").
    EXPECT_EQ(text.out.rfind("hidpos /dev/hidraw0 usb=9901:0305 product=\"HID-POS Scanner\" "
                             "manufacturer=ZQ",
                             0),
              0u)
        << text.out;

    // Not called json, which would hide the json namespace used just below.
    const run_result json_run = zqscan({"list", "--json"}, hidpos_env(""), false);
    EXPECT_EQ(json_run.code, 0);
    const auto doc = json::parse(json_run.out);
    ASSERT_TRUE(doc.has_value()) << json_run.out;
    ASSERT_EQ(doc->type, json::value::kind::array);
    ASSERT_FALSE(doc->array.empty());
    // The list may hold further entries, so each is checked for the nine members only; the values
    // are checked on the first one.
    for (const auto& entry : doc->array) {
        for (const char* member : {"kind", "path", "location", "by_id", "serial_number", "product",
                                   "manufacturer", "vendor_id", "product_id"})
            EXPECT_NE(entry.member(member), nullptr) << member;
    }
    const json::value& first = doc->array[0];
    EXPECT_EQ(first.member("kind")->string, "hidpos");
    EXPECT_EQ(first.member("path")->string, "/dev/hidraw0");
    EXPECT_EQ(first.member("product")->string, "HID-POS Scanner");
    EXPECT_EQ(first.member("manufacturer")->string, "ZQ");
    // The ids are JSON numbers, 39169 and 773, while the text listing shows them as the hex digits
    // 9901:0305.
    EXPECT_EQ(first.member("vendor_id")->number, 0x9901);
    EXPECT_EQ(first.member("product_id")->number, 0x0305);
}

// ---- scanners that refuse or do not answer ------------------------------------------------

struct failing_case {
    const char* name;
    // Options for the virtual scanner program that make it refuse, ignore or miss the command;
    // they are not arguments of zqscan.
    std::vector<std::string> scanner_options;
    std::vector<std::string> command;  // the command and, after the scanner, its arguments
    const char* message;
};

void PrintTo(const failing_case& c, std::ostream* os) {
    *os << c.name;
}

class failing_scanner : public zqscan_test, public ::testing::WithParamInterface<failing_case> {};

TEST_P(failing_scanner, the_command_fails_with_a_message_naming_the_failure) {
    serial_scanner scanner(GetParam().scanner_options);
    const auto& c = GetParam().command;
    // The scanner goes between the command and its arguments: {"set", "volume", "5"} becomes set
    // --serial PATH volume 5.
    std::vector<std::string> args = {c[0], "--serial", scanner.path()};
    args.insert(args.end(), c.begin() + 1, c.end());
    const run_result r = zqscan(args);
    // The pseudo-terminal exists and opens even when its scanner is silent or unplugged, so the
    // failure is the command's (4) and not a missing scanner (3).
    EXPECT_EQ(r.code, k_command_failed) << r.out;
    EXPECT_NE(r.out.find(GetParam().message), std::string::npos) << r.out;
}

// Two kinds of failure are told apart: a refusal gives EPROTO, while a scanner that is silent or
// unplugged gives ETIMEDOUT. One option can name several commands, as in get,decode-start.
INSTANTIATE_TEST_SUITE_P(
    cases, failing_scanner,
    ::testing::Values(
        failing_case{"set_nacked",
                     {"--nack", "set"},
                     {"set", "volume", "5"},
                     "zqscan: set volume failed: EPROTO: the scanner refused the command (NACK)"},
        failing_case{"raw_set_nacked",
                     {"--nack", "3"},
                     {"raw-set", "1015", "01"},
                     "raw-set 1015 failed: EPROTO"},
        failing_case{"decode_nacked",
                     {"--nack", "get,decode-start"},
                     {"decode", "start"},
                     "decode start failed: EPROTO"},
        failing_case{"get_unanswered",
                     {"--silent", "get"},
                     {"get", "trigger-mode"},
                     "get trigger-mode failed: ETIMEDOUT"},
        failing_case{"unplugged", {"--unplugged"}, {"beep"}, "beep failed: ETIMEDOUT"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(zqscan_test, a_serial_scanner_started_unplugged_answers_once_plugged_in) {
    // Passing false for quiet leaves out --quiet and reads the program's standard error as well,
    // which is where the wait for "plugged in" below gets its text.
    serial_scanner scanner({"--unplugged"}, false);
    const run_result before = zqscan({"get", "--serial", scanner.path(), "volume"});
    EXPECT_EQ(before.code, k_command_failed) << before.out;
    scanner.program().signal(SIGUSR2);
    // The signal is handled asynchronously. Without waiting for this log line the next zqscan
    // could ask while the scanner still counts as unplugged.
    const std::string log = scanner.program().read_until("plugged in\n");
    ASSERT_NE(log.find("plugged in\n"), std::string::npos) << log;
    const run_result after = zqscan({"get", "--serial", scanner.path(), "volume"});
    EXPECT_EQ(after.code, 0) << after.out;
    // The volume was not set, so the answer is the 0 of a fresh scanner.
    EXPECT_EQ(after.out, "0\n");
}

}  // namespace
}  // namespace zq::test
