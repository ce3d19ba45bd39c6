// SPDX-License-Identifier: MIT
// zq_virtual_scanner --pty as an application developer uses it: started as a program, its
// printed path opened with libzq_uart, barcodes typed on its standard input, settings kept
// across a power cycle and across runs in its state file.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "callback_log.h"
#include "child_process.h"
#include "zq_uart.h"

namespace zq::test {
namespace {

namespace fs = std::filesystem;

zq_uart_param_t line(const std::string& path) {
    zq_uart_param_t p{};
    std::strncpy(p.ucDevPath, path.c_str(), sizeof p.ucDevPath - 1);
    p.uiBaud = 10;  // 115200
    p.uiDataBits = 3;
    return p;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The library, initialised, with the callbacks recorded; the port is opened by the test.
class program_session : public ::testing::Test {
  protected:
    void SetUp() override {
        callback_log::instance().clear();
        ASSERT_EQ(zq_scanner_decode_data_fun_register(callback_log::on_decode), 0);
        ASSERT_EQ(zq_scanner_comm_state_fun_register(callback_log::on_state), 0);
        ASSERT_EQ(zq_scanner_init(), 0);
        dir_ = fs::temp_directory_path() / ("zq_vs_program_" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        zq_scanner_uart_close();
        zq_scanner_deinit();
        fs::remove_all(dir_);
    }
    // Starts the program (standard error read along with standard output) and opens the
    // path it prints.
    std::unique_ptr<child_process> start(std::vector<std::string> args) {
        args.insert(args.begin(), {ZQ_VIRTUAL_SCANNER_PROGRAM, "--pty"});
        auto p = std::make_unique<child_process>(args, std::vector<std::string>{}, true);
        std::string path;
        EXPECT_TRUE(p->read_line(path));
        EXPECT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;
        EXPECT_EQ(zq_scanner_uart_open(line(path)), 0);
        return p;
    }
    void stop(child_process& p) {
        zq_scanner_uart_close();
        p.signal(SIGTERM);
        EXPECT_EQ(p.wait(), 0);
    }
    callback_log& log() { return callback_log::instance(); }

    fs::path dir_;
};

TEST_F(program_session, answers_commands_sends_barcodes_and_logs_every_frame) {
    auto program = start({"--interval", "100", "--barcode", "4711", "--type", "9"});
    EXPECT_EQ(zq_scanner_set_trigger_mode(2, 0), 0);
    EXPECT_EQ(zq_scanner_get_trigger_mode(), 2);
    char info[64] = {};
    EXPECT_GT(zq_scanner_get_version_info(reinterpret_cast<uint8_t*>(info), sizeof info - 1), 0);

    // Decoding on: the automatic barcode, at the interval asked for.
    EXPECT_EQ(zq_scanner_decode_start(), 0);
    ASSERT_TRUE(log().wait_decodes(2));
    EXPECT_EQ(log().decodes()[0].type, 9);
    EXPECT_EQ(log().decodes()[0].data, std::string("4711", 5));
    EXPECT_EQ(zq_scanner_decode_stop(), 0);

    // A line typed on standard input goes out at once, decoding or not.
    log().clear();
    program->send("typed 123\n");
    ASSERT_TRUE(log().wait_decodes(1));
    EXPECT_EQ(log().decodes()[0].data, std::string("typed 123", 10));
    EXPECT_EQ(log().decodes()[0].type, 9);

    stop(*program);
    const std::string frames = program->read_all();
    for (const char* expected :
         {"host -> scanner: SC_CMD_SET: 00 10 00 02", "host -> scanner: SC_CMD_GET: 00 10 00",
          "scanner -> host: SC_CMD_SET: 00 10 00 00 00 00 02",
          "host -> scanner: SC_CMD_DECODE_START", "scanner -> host: SC_CMD_ACK",
          "scanner -> host: SC_CMD_DECODE_DATA: 09 74 79 70 65 64",
          "host -> scanner: SC_CMD_DECODE_STOP"}) {
        EXPECT_NE(frames.find(expected), std::string::npos) << expected << "\n" << frames;
    }
}

TEST_F(program_session, saved_settings_survive_a_power_cycle_and_a_restart) {
    const std::string state = (dir_ / "scanner.state").string();
    {
        auto program = start({"--state", state, "--quiet"});
        uint8_t prefix[] = {'P', 'R', 'E'};
        EXPECT_EQ(zq_scanner_set_trigger_mode(2, 1), 0);
        EXPECT_EQ(zq_scanner_set_prefix(prefix, sizeof prefix, 1), 0);
        EXPECT_EQ(zq_scanner_set_light_state(2, 0), 0);
        EXPECT_EQ(zq_scanner_get_light_state(), 2);

        program->signal(SIGUSR1);
        program->read_until("switched off and on");
        EXPECT_EQ(zq_scanner_get_trigger_mode(), 2);
        EXPECT_EQ(zq_scanner_get_light_state(), 0);  // set without saving: lost
        stop(*program);
    }
    const std::string text = read_file(state);
    EXPECT_NE(text.find("numeric 1000 2\n"), std::string::npos) << text;
    EXPECT_NE(text.find("data 0800 505245\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("1015"), std::string::npos) << text;

    // The next run, named by the variable this time, starts with the saved settings.
    auto program = std::make_unique<child_process>(
        std::vector<std::string>{ZQ_VIRTUAL_SCANNER_PROGRAM, "--pty", "--quiet"},
        std::vector<std::string>{"ZQ_VIRTUAL_SCANNER_STATE=" + state});
    std::string path;
    ASSERT_TRUE(program->read_line(path));
    ASSERT_EQ(zq_scanner_uart_open(line(path)), 0);
    EXPECT_EQ(zq_scanner_get_trigger_mode(), 2);
    EXPECT_EQ(zq_scanner_get_light_state(), 0);
    uint8_t prefix[8] = {};
    EXPECT_EQ(zq_scanner_get_prefix(prefix, sizeof prefix), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(prefix), 3), "PRE");
    stop(*program);
}

TEST_F(program_session, refuses_a_state_file_it_cannot_read) {
    const fs::path state = dir_ / "broken.state";
    std::ofstream(state) << "numeric 10 two\n";
    child_process program({ZQ_VIRTUAL_SCANNER_PROGRAM, "--pty", "--state", state.string()}, {},
                          true);
    EXPECT_NE(program.read_all().find("not a setting"), std::string::npos);
    EXPECT_EQ(program.wait(), 2);
}

}  // namespace
}  // namespace zq::test
