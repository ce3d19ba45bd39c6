// SPDX-License-Identifier: MIT
// The command channel and the receive path under ordinary timing, in both libraries:
// every answer reaches the command that asked for it, no good frame is held back or
// swallowed, and callbacks may call the library.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <thread>

#include "command_lists.h"
#include "stderr_capture.h"

namespace {

using namespace std::chrono_literals;
using zq::test::bytes;
using zq::test::callback_log;
using zq::test::commands;
using zq::test::concat;
using zq::test::stderr_of;
using zq::vs::virtual_scanner;
namespace cmd = zq::test::cmd;

// The tests use this as a command whose 0 means only that the frame was queued, not that the
// scanner has answered it. Its ACK is therefore still owed when the next command starts.
int32_t no_wait_pass_through_set() {
    uint8_t id[2] = {0x10, 0x15};
    uint8_t value[1] = {1};
    return zq_cmd_set_process(id, value, 1, 0, 0);
}

// The scanner refuses decode start and acknowledges everything else.
void nack_decode_start(virtual_scanner& s) {
    // The hook sees each frame before the scanner's usual answer: false leaves the frame to that
    // answer, true means the hook has already replied.
    s.set_frame_hook([&s](const zq::vs::frame& f) {
        if (f.type != cmd::decode_start) return false;
        s.send_frame(cmd::nack, {0x01});
        return true;
    });
}

// Each call leaves an unclaimed ACK on its way while the next command is already waiting. An ACK
// credited to the wrong command shows up in two ways: as a 0 where decode start was refused, and
// as a setting that reports success before its frame was written.
TEST_F(commands, an_answer_owed_to_an_unwaited_frame_is_never_credited_to_a_later_command) {
    const std::pair<const char*, int32_t (*)()> before[] = {
        {"no-wait pass-through set", no_wait_pass_through_set},
        {"heartbeat type", [] { return zq_scanner_set_heartbeat_type(1, 0); }},
    };
    nack_decode_start(scanner());
    for (const auto& [name, call] : before) {
        SCOPED_TRACE(name);
        ASSERT_EQ(call(), 0);
        // The scanner NACKs decode start, so a 0 here could come only from the ACK owed to the
        // call before it.
        EXPECT_EQ(zq_scanner_decode_start(), -1);
        // A setting acknowledged right after: its 0 comes from its own ACK, so its frame
        // has reached the scanner by the time it returns.
        scanner().clear_log();
        ASSERT_EQ(call(), 0);
        uint8_t prefix[] = {'P'};
        ASSERT_EQ(zq_scanner_set_prefix(prefix, sizeof prefix, 0), 0);
        bool prefix_seen = false;
        // The log may also hold the unwaited frame, so the prefix frame is picked out by its
        // content: three key bytes and the one value byte 'P', four in all.
        for (const auto& f : scanner().frames())
            prefix_seen |= f.type == cmd::set && f.payload.size() == 4 && f.payload[3] == 'P';
        EXPECT_TRUE(prefix_seen);
        sync_with_scanner();
    }
}

// Reply and extra frame go out in one write, so the second can already be in the receive buffer
// when the first is handled. The waiting GET must keep its value whatever follows.
TEST_F(commands, a_reply_followed_at_once_by_other_frames_still_answers_its_get) {
    const std::pair<const char*, bytes> behind[] = {
        {"barcode", virtual_scanner::build_frame(6, {0x03, 'X', 'Y'})},
        {"heartbeat 00", virtual_scanner::build_frame(cmd::heartbeat, {0x00})},
        {"heartbeat 01", virtual_scanner::build_frame(cmd::heartbeat, {0x01})},
        {"late ACK", virtual_scanner::build_frame(cmd::ack, {})},
    };
    for (const auto& [name, frame] : behind) {
        SCOPED_TRACE(name);
        auto& s = scanner();
        // The hook needs a copy of its own, and a structured binding cannot be captured by a
        // lambda before C++20.
        const bytes extra = frame;
        s.set_frame_hook([&s, extra](const zq::vs::frame& f) {
            if (f.type != cmd::get) return false;
            // The reply repeats the three key bytes of the request, which is how the GET
            // recognises it; the value bytes 0, 0, 0, 3 are read most significant first and give
            // 3.
            const bytes reply = {f.payload[0], f.payload[1], f.payload[2], 0, 0, 0, 3};
            s.send_raw(concat({virtual_scanner::build_frame(cmd::set, reply), extra}));
            return true;
        });
        EXPECT_EQ(zq_scanner_get_trigger_mode(), 3);
        // Left in place, the hook would go on adding the extra frame to the reply of every later
        // GET.
        s.set_frame_hook(nullptr);
        sync_with_scanner();
    }
}

// An ACK after 400 ms is well inside the 800 ms a command waits, so without the restart the
// command would return 0. ECANCELED shows that deinit ended the wait, and that the new library
// state did not revive it.
TEST_F(commands, a_wait_ends_with_the_library_state_it_was_armed_in) {
    scanner().set_ack_mode(zq::vs::ack_mode::late_ack, 400ms);
    std::atomic<int32_t> result{1};
    std::atomic<int> error{0};
    std::thread command([&] {
        result = zq_scanner_decode_start();
        // errno belongs to the thread that made the call, so it is saved here and not read after
        // the join.
        error = errno;
    });
    // The restart must fall between the frame's arrival and its ACK; earlier, the command might
    // not have been sent at all.
    ASSERT_TRUE(scanner().wait_frames(1, 5s));
    // deinit and init again while the command waits; its ACK arrives afterwards.
    ASSERT_TRUE(rig_->restart());
    command.join();
    EXPECT_EQ(result.load(), -1);
    EXPECT_EQ(error.load(), ECANCELED);
}

// The last four bytes of the head give a length of 0x00100000, that is 1048576 bytes, against a
// receive window of 65536. No amount of waiting could complete such a frame.
TEST_F(commands, a_length_that_cannot_fit_is_noise_at_once) {
    std::atomic<bool> stop{false};
    // A steady heartbeat behind the impossible head: bytes keep arriving all the time.
    scanner().send_raw({0x99, 0xDD, 0x00, 0x06, 0x00, 0x10, 0x00, 0x00});
    std::thread beats([&] {
        while (!stop) {
            scanner().send_heartbeat(0x00);
            std::this_thread::sleep_for(100ms);
        }
    });
    std::this_thread::sleep_for(250ms);
    scanner().send_decode(3, "AFTER");
    // The outcome is kept and asserted only after the join: a failed ASSERT returns at once, and
    // destroying a thread that is still joinable ends the process.
    const bool delivered = log().wait_decodes(1, 3s);
    stop = true;
    beats.join();
    ASSERT_TRUE(delivered);
    // The count of 6 takes in the terminating NUL, which the log's data is expected to carry after
    // the five characters.
    EXPECT_EQ(log().decodes()[0].data, std::string("AFTER", 6));
}

// The seven stray bytes lack the last byte of their length and borrow the 0x99 that opens the next
// frame: 0x00000099 is 153. The check byte is then looked for at index 153, among the L's, and
// does not match. Dropping the whole false frame would lose ONE, which lies inside it; dropping a
// single byte lets the search reach it.
TEST_F(commands, a_bad_check_byte_costs_one_byte_not_the_next_frame) {
    const std::string long_text(200, 'L');
    scanner().send_raw(
        concat({{0x99, 0xDD, 0x00, 0x00, 0x00, 0x00, 0x00},
                virtual_scanner::build_frame(6, {0x03, 'O', 'N', 'E'}),
                virtual_scanner::build_frame(
                    6, concat({{0x03}, bytes(long_text.begin(), long_text.end())}))}));
    ASSERT_TRUE(log().wait_decodes(2));
    EXPECT_EQ(log().decodes()[0].data, std::string("ONE", 4));
    // The length counts the text alone, neither the leading 0x03 nor the terminating NUL.
    EXPECT_EQ(log().decodes()[1].length, 200);
    // Both were acknowledged.
    ASSERT_TRUE(scanner().wait_frames(2, 5s));
    for (const auto& f : scanner().frames()) EXPECT_EQ(f.type, cmd::ack);
}

// With a silent scanner the queue fills faster than it drains, and 5000 calls far exceed the 256
// frames it may hold. How many are refused depends on how many the send thread takes meanwhile, so
// only a number above zero is required.
TEST_F(commands, the_send_queue_is_bounded) {
    scanner().set_ack_mode(zq::vs::ack_mode::silent);
    int refused = 0;
    for (int i = 0; i < 5000; ++i) {
        // Success leaves errno alone, so it is cleared before each call to keep an earlier ENOBUFS
        // from passing for a new one.
        errno = 0;
        if (no_wait_pass_through_set() == -1) {
            ++refused;
            EXPECT_EQ(errno, ENOBUFS);
        }
    }
    EXPECT_GT(refused, 0);
    // deinit drops what is queued: the library works at once afterwards.
    ASSERT_TRUE(rig_->restart());
    scanner().set_ack_mode(zq::vs::ack_mode::ack);
    scanner().set_numeric(0x1000, 2);
    EXPECT_EQ(zq_scanner_get_trigger_mode(), 2);
}

// Every -1 says why.
TEST_F(commands, failures_say_why_through_errno) {
    // `before` brings about the condition that makes `call` fail; it is null when the arguments
    // alone are enough.
    struct errno_case {
        const char* name;
        std::function<void(zq::test::command_rig&)> before;
        std::function<int32_t()> call;
        int error;
    };
    const errno_case cases[] = {
        {"refused argument", nullptr, [] { return zq_scanner_set_light_state(3, 0); }, EINVAL},
        {"null buffer", nullptr, [] { return zq_scanner_get_prefix(nullptr, 4); }, EINVAL},
        {"NACK", [](zq::test::command_rig& r) { r.scanner().set_ack_mode(zq::vs::ack_mode::nack); },
         zq_scanner_decode_start, EPROTO},
        {"no answer",
         [](zq::test::command_rig& r) { r.scanner().set_ack_mode(zq::vs::ack_mode::silent); },
         zq_scanner_decode_start, ETIMEDOUT},
        {"reply for another key",
         [](zq::test::command_rig& r) { r.scanner().set_get_mode(zq::vs::get_mode::wrong_key); },
         zq_scanner_get_trigger_mode, EBADMSG},
        {"no scanner", [](zq::test::command_rig& r) { ASSERT_TRUE(r.detach()); },
         zq_scanner_decode_start, ENODEV},
        {"not initialised", [](zq::test::command_rig&) { ASSERT_EQ(zq_scanner_deinit(), 0); },
         zq_scanner_get_trigger_mode, ESHUTDOWN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Some cases detach the scanner or shut the library down, so each one starts from a fresh
        // init and the scanner's normal answers.
        ASSERT_TRUE(rig_->restart());
        scanner().set_ack_mode(zq::vs::ack_mode::ack);
        scanner().set_get_mode(zq::vs::get_mode::answer);
        if (c.before) c.before(*rig_);
        // Cleared after `before`, whose own library calls may have set errno.
        errno = 0;
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(errno, c.error);
    }
}

TEST_F(commands, the_debug_log_is_silent_unless_asked) {
    // Eight bytes and their check byte: the length field holds 8, which leaves the check byte out,
    // and the XOR of those eight, 0x99 ^ 0xDD ^ 0x04 ^ 0x08, is 0x48.
    const std::string decode_start = "-> 9 bytes: 99 DD 00 04 00 00 00 08 48";
    struct level_case {
        const char* value;  // null: ZQ_DEBUG unset
        bool events, frames;
    };
    const level_case cases[] = {
        {nullptr, false, false}, {"0", false, false}, {"1", true, false}, {"2", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "unset");
        if (c.value != nullptr) {
            setenv("ZQ_DEBUG", c.value, 1);
        } else {
            unsetenv("ZQ_DEBUG");
        }
        const std::string log_text = stderr_of([&] {
            ASSERT_TRUE(rig_->restart());  // the variable is read by init
            scanner().set_ack_mode(zq::vs::ack_mode::nack);
            EXPECT_EQ(zq_scanner_decode_start(), -1);
            scanner().set_ack_mode(zq::vs::ack_mode::ack);
        });
        unsetenv("ZQ_DEBUG");
        if (!c.events) {
            EXPECT_EQ(log_text, "");
            continue;
        }
        // Searching backwards from position 0 can match only at the very start, so this requires
        // the log to begin with the prefix.
        EXPECT_EQ(log_text.rfind("zq_", 0), 0u) << log_text;
        EXPECT_NE(log_text.find("connection state 1"), std::string::npos) << log_text;
        EXPECT_NE(log_text.find("NACK from the scanner, reason 0x01"), std::string::npos)
            << log_text;
        // Compared in both directions: level 1 must not show the frame's bytes, level 2 must.
        EXPECT_EQ(log_text.find(decode_start) != std::string::npos, c.frames) << log_text;
    }
    // The library keeps the level read by its last init, so unsetting the variable takes effect
    // only with this restart.
    ASSERT_TRUE(rig_->restart());
}

// The callback blocks until two answers have come in. That works only while the receive thread is
// free to take them, so a callback run on that thread would see both commands time out.
TEST_F(commands, commands_from_the_decode_callback_get_their_answers) {
    scanner().set_numeric(0x1000, 1);
    // Neither starting value is an expected result, so a callback that never ran fails the test.
    std::atomic<int32_t> beep{1}, mode{-2};
    log().set_decode_action([&](const zq::test::decode_event& e) {
        if (e.data[0] != 'B') return;
        beep = zq_scanner_play_beep(1);
        mode = zq_scanner_get_trigger_mode();
    });
    scanner().send_decode(3, "BEEP");
    ASSERT_TRUE(log().wait_decodes(1));
    EXPECT_EQ(beep.load(), 0);
    EXPECT_EQ(mode.load(), 1);
    // Barcodes keep flowing.
    scanner().send_decode(3, "NEXT");
    ASSERT_TRUE(log().wait_decodes(2));
    EXPECT_EQ(log().decodes()[1].data, std::string("NEXT", 5));
}

TEST_F(commands, deinit_from_the_decode_callback_is_carried_out) {
    std::atomic<int32_t> result{1};
    log().set_decode_action([&](const zq::test::decode_event&) { result = zq_scanner_deinit(); });
    scanner().send_decode(3, "STOP");
    ASSERT_TRUE(log().wait_decodes(1));
    // Otherwise the barcode sent after the restart would shut the library down again.
    log().set_decode_action(nullptr);
    EXPECT_EQ(result.load(), 0);
    // The library is down, and comes up again.
    EXPECT_EQ(zq_scanner_decode_start(), -1);
    ASSERT_TRUE(rig_->restart());
    EXPECT_EQ(zq_scanner_decode_start(), 0);
    scanner().send_decode(3, "AGAIN");
    ASSERT_TRUE(log().wait_decodes(2));
}

// While the library goes down and up, a command may fail with -1 or return the true value 3.
// Anything else would be an answer that was not its own.
TEST_F(commands, lifecycle_and_commands_from_several_threads) {
    scanner().set_numeric(0x1000, 3);
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0}, answered{0};
    std::vector<std::thread> users;
    for (int t = 0; t < 4; ++t) {
        users.emplace_back([&] {
            while (!stop) {
                const int32_t v = zq_scanner_get_trigger_mode();
                if (v == 3)
                    ++answered;
                else if (v != -1)
                    ++wrong;
            }
        });
    }
    for (int round = 0; round < 5; ++round) {
        std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(rig_->restart());
    }
    // Leaves the threads time with the library up after the last restart.
    std::this_thread::sleep_for(200ms);
    stop = true;
    for (auto& u : users) u.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(answered.load(), 0);
    EXPECT_EQ(zq_scanner_get_trigger_mode(), 3);
}

}  // namespace

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces a sanitizer by macro, Clang through __has_feature. That test is nested because a
// compiler without __has_feature could not parse it in the same condition.
constexpr bool k_sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool k_sanitized = true;
#else
constexpr bool k_sanitized = false;
#endif
#else
constexpr bool k_sanitized = false;
#endif

// In a child process whose address space cannot grow, init cannot start its threads: it
// must return -1 (never let std::system_error end the process), and succeed once the
// limit is lifted.
TEST(lifecycle_without_session, a_thread_that_cannot_start_fails_init_with_minus_one) {
    if (k_sanitized) GTEST_SKIP() << "sanitizer runtimes need to map memory freely";
    // The address space limit applies to a whole process, so it is set in a child and the test
    // runner keeps its own.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rlimit old{};
        getrlimit(RLIMIT_AS, &old);
        long pages = 0;
        // The first field of statm is the size of the process's address space in pages, the
        // quantity RLIMIT_AS limits.
        if (FILE* f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
            std::fclose(f);
        }
        if (pages == 0) _exit(3);
        // Room for small allocations, none for a thread's stack.
        const rlim_t now = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
        // Only the soft limit is lowered; with the hard limit unchanged, the process may raise it
        // again. With 10000 pages of 4096 bytes the limit is 40960000 + 1048576 = 42008576 bytes.
        rlimit tight{now + (1 << 20), old.rlim_max};
        if (setrlimit(RLIMIT_AS, &tight) != 0) _exit(4);
        const int32_t failed = zq_scanner_init();
        setrlimit(RLIMIT_AS, &old);
        // Succeeds only if the failed init left no thread or state behind that blocks a new start.
        const int32_t retried = zq_scanner_init();
        const int32_t down = zq_scanner_deinit();
        // _exit skips the exit handlers and buffered output the child inherited from the test
        // runner. Status 1 is a wrong result; 3 and 4 mean the limit could not be set up.
        _exit(failed == -1 && retried == 0 && down == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // An exception that escaped init would abort the child, which shows here as an end by signal.
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
