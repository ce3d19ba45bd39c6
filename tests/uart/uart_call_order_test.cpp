// SPDX-License-Identifier: MIT
// libzq_uart calls in any order: the open refused before init, a close before the first
// init, the open port across deinit and init, and paths that fill the open record.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "proc_view.h"
#include "uart_fixture.h"

namespace {

using namespace std::chrono_literals;
using zq::test::callback_log;
using zq::test::descriptors_to;
using zq::test::uart_param;

void register_log() {
    callback_log::instance().clear();
    ASSERT_EQ(zq_scanner_decode_data_fun_register(callback_log::on_decode), 0);
    ASSERT_EQ(zq_scanner_comm_state_fun_register(callback_log::on_state), 0);
}

TEST(uart_call_order, open_before_init_is_refused_and_opens_nothing) {
    register_log();
    ASSERT_EQ(zq_scanner_deinit(), 0);
    zq::vs::pty_link link;
    const int before = descriptors_to(link.slave_path());
    errno = 0;
    EXPECT_EQ(zq_scanner_uart_open(uart_param(link.slave_path())), -1);
    EXPECT_EQ(errno, ESHUTDOWN);
    EXPECT_EQ(descriptors_to(link.slave_path()), before);
    EXPECT_TRUE(callback_log::instance().states().empty());
}

// Each case runs in a process of its own, so that no init has run before it.
TEST(uart_call_order, close_before_the_first_init_is_harmless) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* name;
        bool open_first;
    } cases[] = {{"close alone", false}, {"close after a refused open", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                zq::vs::pty_link link;
                if (c.open_first && zq_scanner_uart_open(uart_param(link.slave_path())) != -1)
                    std::_Exit(2);
                if (zq_scanner_uart_close() != 0) std::_Exit(3);
                if (zq_scanner_init() != 0) std::_Exit(4);
                if (zq_scanner_uart_open(uart_param(link.slave_path())) != 0) std::_Exit(5);
                if (zq_scanner_decode_start() != 0) std::_Exit(6);
                if (zq_scanner_uart_close() != 0) std::_Exit(7);
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

struct uart_across_init : zq::test::uart_session {};

TEST_F(uart_across_init, the_port_stays_open_and_init_lets_commands_through_again) {
    ASSERT_EQ(log().states(), std::vector<uint8_t>{1});
    std::atomic<int32_t> inside{42};
    ASSERT_EQ(zq_scanner_deinit(), 0);
    EXPECT_EQ(log().states(), (std::vector<uint8_t>{1, 0}));
    errno = 0;
    EXPECT_EQ(zq_scanner_decode_start(), -1);
    EXPECT_EQ(errno, ESHUTDOWN);
    log().set_state_action([&](uint8_t state) {
        if (state == 1) inside = zq_scanner_decode_start();
    });
    ASSERT_EQ(zq_scanner_init(), 0);
    // Reported on init's thread before init returned, with commands already let through.
    EXPECT_EQ(log().states(), (std::vector<uint8_t>{1, 0, 1}));
    EXPECT_EQ(inside.load(), 0);
    log().set_state_action(nullptr);
    EXPECT_EQ(zq_scanner_decode_start(), 0);
    scanner().send_decode(3, "AB");
    ASSERT_TRUE(log().wait_decodes(1));
    EXPECT_EQ(zq_scanner_uart_close(), 0);
    EXPECT_EQ(log().states(), (std::vector<uint8_t>{1, 0, 1, 0}));
}

TEST_F(uart_across_init, a_line_lost_while_down_is_not_reported_as_up_by_init) {
    ASSERT_EQ(zq_scanner_deinit(), 0);
    link().hang_up();
    for (int i = 0; i < 200 && zq::test::descriptors_to(link().slave_path()) != 0; ++i)
        usleep(10000);
    ASSERT_EQ(zq_scanner_init(), 0);
    errno = 0;
    EXPECT_EQ(zq_scanner_decode_start(), -1);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(log().states(), (std::vector<uint8_t>{1, 0}));
}

// A symbolic link whose path fills the record: 31 characters and the terminating 0.
class long_link {
  public:
    explicit long_link(const std::string& target) {
        path_ = "/tmp/zq-" + std::to_string(getpid()) + "-";
        path_.append(31 - path_.size(), 'p');
        ::unlink(path_.c_str());
        ok_ = ::symlink(target.c_str(), path_.c_str()) == 0;
    }
    ~long_link() { ::unlink(path_.c_str()); }
    bool ok() const { return ok_; }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
    bool ok_ = false;
};

struct uart_paths : zq::test::uart_session {
    uart_paths() { open_on_start_ = false; }
};

TEST_F(uart_paths, a_path_of_31_characters_is_opened_whole) {
    long_link full(link().slave_path());
    ASSERT_TRUE(full.ok());
    ASSERT_EQ(full.path().size(), 31u);
    zq_uart_param_t p = uart_param(full.path());
    ASSERT_EQ(std::string(p.ucDevPath), full.path());
    EXPECT_EQ(zq_scanner_uart_open(p), 0);
    EXPECT_EQ(zq_scanner_decode_start(), 0);
}

TEST_F(uart_paths, a_path_that_does_not_fit_is_refused_not_cut) {
    long_link full(link().slave_path());
    ASSERT_TRUE(full.ok());
    // The same path and one more character: no terminating 0 within the record. Cut to
    // its 31 characters it would name the port above.
    zq_uart_param_t p = uart_param(full.path());
    p.ucDevPath[31] = 'p';
    errno = 0;
    EXPECT_EQ(zq_scanner_uart_open(p), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(descriptors_to(link().slave_path()), 0);
    EXPECT_TRUE(log().states().empty());
}

}  // namespace
