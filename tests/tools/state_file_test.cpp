// SPDX-License-Identifier: MIT
// The virtual scanner's saved settings: what a save flag keeps across power_up(), and the
// state file that keeps them across processes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "state_file.h"
#include "virtual_scanner.h"

namespace zq::test {
namespace {

namespace fs = std::filesystem;
namespace wire = vs::wire;

// Checks that settings survive a write and read of the state file, that one malformed line rejects
// the file without touching the caller's settings, and that a scanner powered up from its saved
// settings keeps only what was set with the save flag. The file tests work in a directory named
// after the process id, made before and removed after each test, so none sees another's file. The
// last test uses no file and feeds frames straight to a scanner object.
class state_file : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("zq_state_file_" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const char* name) const { return (dir_ / name).string(); }
    fs::path dir_;
};

TEST_F(state_file, written_settings_read_back_the_same) {
    vs::settings s;
    // Covers the largest 32-bit value and an entry whose id and value are both 0, which must come
    // back as an entry.
    s.numeric = {{0x1000, 2}, {0x1045, 4294967295u}, {0x0000, 0}};
    s.data = {{0x0800, {'A', 0x00, 0xFF}}, {0x0801, {}}};
    std::string error;
    ASSERT_TRUE(vs::write_state_file(path("state"), s, error)) << error;
    vs::settings back;
    ASSERT_TRUE(vs::read_state_file(path("state"), back, error)) << error;
    EXPECT_EQ(back, s);
}

TEST_F(state_file, a_missing_file_is_no_settings_and_comments_are_skipped) {
    vs::settings s;
    // Set beforehand to show that a missing file empties the settings, whereas a refused file
    // leaves them as they were.
    s.numeric[1] = 1;
    std::string error;
    ASSERT_TRUE(vs::read_state_file(path("none"), s, error));
    EXPECT_EQ(s, vs::settings{});
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // read.
    std::ofstream(path("state"))
        << "# saved\n\n   \nnumeric 10ff 7  # trigger\n  # indented\ndata 0800 -\n";
    ASSERT_TRUE(vs::read_state_file(path("state"), s, error)) << error;
    // Ids are hexadecimal and values decimal: "10ff 7" gives 0x10FF and 7.
    EXPECT_EQ(s.numeric, (std::map<uint16_t, uint32_t>{{0x10FF, 7}}));
    EXPECT_EQ(s.data, (std::map<uint16_t, vs::bytes>{{0x0800, {}}}));
}

TEST_F(state_file, a_line_that_is_no_setting_refuses_the_whole_file) {
    // Among these are ids of three and five digits, a value one above the 32-bit maximum, and data
    // with an odd number of hex digits.
    for (const char* line :
         {"numeric 100 2", "numeric 10000 2", "numeric 10g0 2", "numeric 1000 4294967296",
          "numeric 1000 -1", "numeric 1000", "numeric 1000 2 3", "data 0800 414", "data 0800 4G",
          "data 0800", "setting 1000 2", "numeric 1000 0x2"}) {
        SCOPED_TRACE(line);
        // The valid first line must not reach s either, and it makes the bad line number 2, as the
        // error check expects.
        std::ofstream(path("state")) << "numeric 1001 5\n" << line << "\n";
        vs::settings s;
        s.numeric[0x1234] = 9;
        std::string error;
        EXPECT_FALSE(vs::read_state_file(path("state"), s, error));
        EXPECT_NE(error.find(":2:"), std::string::npos) << error;
        EXPECT_EQ(s.numeric, (std::map<uint16_t, uint32_t>{{0x1234, 9}}));  // untouched
    }
}

TEST(saved_settings, only_saved_sets_survive_power_up) {
    vs::virtual_scanner scanner([](const uint8_t*, size_t) {});
    auto feed = [&](const vs::bytes& frame) { scanner.feed(frame.data(), frame.size()); };
    // The payload holds a kind byte, the id high byte first, then the value: 00, 10 00, 02 sets
    // numeric 0x1000 to 2. The last argument is the save flag.
    feed(vs::virtual_scanner::build_frame(wire::SC_CMD_SET, {0x00, 0x10, 0x00, 0x02}, 1));
    feed(vs::virtual_scanner::build_frame(wire::SC_CMD_SET, {0x00, 0x10, 0x15, 0x02}, 0));
    feed(vs::virtual_scanner::build_frame(wire::SC_CMD_SET, {0x01, 0x08, 0x00, 'P'}, 1));
    feed(vs::virtual_scanner::build_frame(wire::SC_CMD_DECODE_START, {}));
    // All four frames must have been handled before the state is read.
    ASSERT_TRUE(scanner.wait_frames(4, std::chrono::seconds(10)));
    // Shows the unsaved value did take effect, so the 0 after power_up() is a real loss.
    EXPECT_EQ(scanner.numeric(0x1015), 2u);
    EXPECT_TRUE(scanner.decoding());

    const vs::settings saved = scanner.saved_settings();
    EXPECT_EQ(saved.numeric, (std::map<uint16_t, uint32_t>{{0x1000, 2}}));
    EXPECT_EQ(saved.data, (std::map<uint16_t, vs::bytes>{{0x0800, {'P'}}}));

    scanner.power_up(saved);
    EXPECT_EQ(scanner.numeric(0x1000), 2u);
    EXPECT_EQ(scanner.numeric(0x1015), 0u);
    EXPECT_EQ(scanner.data(0x0800), vs::bytes{'P'});
    EXPECT_FALSE(scanner.data(wire::version_info_id).empty());  // factory data stay
    EXPECT_FALSE(scanner.decoding());
}

}  // namespace
}  // namespace zq::test
