// Self-test of the virtual scanner rig: raw host bytes in over a pseudo-terminal or a
// socket pair carrying 64-byte reports, frames and reports checked byte by byte.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fd_util.h"
#include "hid_report_link.h"
#include "pty_link.h"
#include "virtual_scanner.h"

namespace {

using namespace std::chrono_literals;
using zq::vs::bytes;
using zq::vs::hid_report_link;
using zq::vs::virtual_scanner;
namespace wire = zq::vs::wire;
using clock_type = std::chrono::steady_clock;

// Reads two digits at a time and steps over spaces between pairs, so "99 DD" gives two bytes. A
// single digit left at the end is ignored, an empty string gives no bytes, and std::stoul throws
// on a pair that does not start with a number.
bytes hex(std::string_view s) {
    bytes b;
    for (size_t i = 0; i + 1 < s.size();) {
        if (s[i] == ' ') {
            ++i;
            continue;
        }
        b.push_back(static_cast<uint8_t>(std::stoul(std::string(s.substr(i, 2)), nullptr, 16)));
        i += 2;
    }
    return b;
}

// Takes the first part by value, so a temporary can be extended in place and the caller's own
// vector stays as it was.
bytes cat(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The host's end of a link: writes frames, collects the scanner's frames.
class host_end {
  public:
    virtual ~host_end() = default;
    virtual void write(const bytes& b) = 0;
    // Appends whatever arrives within `timeout` to `stream`; false when nothing came.
    virtual bool read_some(bytes& stream, std::chrono::milliseconds timeout) = 0;

    // Next whole frame from the scanner, or nothing within the deadline.
    std::optional<bytes> next_frame(std::chrono::milliseconds timeout = 3000ms) {
        // The deadline is fixed once, so bytes that trickle in do not extend the wait.
        const auto deadline = clock_type::now() + timeout;
        for (;;) {
            // Eight bytes are needed before the length field can be read. A wrong head is reported
            // but not skipped, so the stream is expected to be aligned on a frame whenever this is
            // called.
            if (stream_.size() >= 8) {
                EXPECT_EQ(stream_[0], 0x99);
                EXPECT_EQ(stream_[1], 0xDD);
                // The length is big-endian and leaves out the check byte, hence the + 1 below: an
                // ACK has length 8 and takes 9 bytes.
                const size_t len = (size_t{stream_[4]} << 24) | (size_t{stream_[5]} << 16) |
                                   (size_t{stream_[6]} << 8) | stream_[7];
                if (stream_.size() >= len + 1) {
                    bytes f(stream_.begin(), stream_.begin() + static_cast<long>(len + 1));
                    // Removes just this frame. If one read brought two frames, the second stays in
                    // the buffer and the next call returns it without touching the link.
                    stream_.erase(stream_.begin(), stream_.begin() + static_cast<long>(len + 1));
                    return f;
                }
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
            // Checked after the buffer, so a frame that is already complete is returned even with
            // a zero timeout. Less than a whole millisecond rounds down to zero and ends the wait.
            if (left <= 0ms) return std::nullopt;
            read_some(stream_, left);
        }
    }

  private:
    // Bytes received but not yet returned as a frame; they carry over from one next_frame call to
    // the next.
    bytes stream_;
};

// Opens the slave side of the pseudo-terminal by path, as a host program would open a serial port.
// The link must therefore exist first, since it supplies the path.
class pty_host : public host_end {
  public:
    explicit pty_host(const std::string& path)
        : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        // An EXPECT and not an ASSERT, because a fatal assertion returns from the function and
        // cannot be used in a constructor.
        EXPECT_TRUE(fd_) << path << ": " << std::strerror(errno);
        // Raw mode turns off echo, line buffering and the translation of special characters.
        // Without it the terminal could echo the scanner's frames back to it, or hold and alter
        // binary bytes.
        termios t{};
        ::tcgetattr(fd_.get(), &t);
        ::cfmakeraw(&t);
        ::tcsetattr(fd_.get(), TCSANOW, &t);
    }
    // The frame must go out in a single write; a short write is a failure and is not continued.
    // The assertion leaves only this function, so the calling test goes on.
    void write(const bytes& b) override {
        ASSERT_EQ(::write(fd_.get(), b.data(), b.size()), static_cast<ssize_t>(b.size()));
    }
    // Makes one poll and one read of at most 512 bytes, so a long frame may need several calls;
    // next_frame keeps calling until the frame is whole.
    bool read_some(bytes& stream, std::chrono::milliseconds timeout) override {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
        uint8_t buf[512];
        ssize_t k = ::read(fd_.get(), buf, sizeof buf);
        if (k <= 0) return false;
        stream.insert(stream.end(), buf, buf + k);
        return true;
    }
    // Lets a test poll the line itself, which the hang-up test needs to see POLLHUP.
    int fd() const { return fd_.get(); }

  private:
    zq::vs::detail::unique_fd fd_;
};

// A socket pair: one end to the link, the other is the host's "hidraw node".
class hid_host : public host_end {
  public:
    hid_host() {
        // SOCK_SEQPACKET keeps message boundaries, so one send of 64 bytes arrives as one report;
        // a stream socket could join or split them.
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
        fd_.reset(sv[1]);
        link = std::make_unique<hid_report_link>(sv[0]);
    }
    // Output reports of at most 56 payload bytes, byte 63 set while more follows.
    void write(const bytes& b) override {
        // Byte 0 is the report ID, byte 1 the payload count, and the payload starts at byte 2. An
        // empty frame sends no report at all.
        for (size_t at = 0; at < b.size();) {
            const size_t n = std::min<size_t>(56, b.size() - at);
            hid_report_link::report r{};
            r[0] = 0x09;
            r[1] = static_cast<uint8_t>(n);
            std::memcpy(r.data() + 2, b.data() + at, n);
            at += n;
            // The position has already moved past this piece, so the comparison tells whether
            // another follows: a frame of exactly 56 bytes goes out as one report with the flag at
            // 0.
            r[63] = at < b.size() ? 1 : 0;
            send(r);
        }
    }
    // Public so that a test can send a report that write would not build. MSG_NOSIGNAL turns a
    // closed peer into a failed assertion where SIGPIPE would end the process.
    void send(const hid_report_link::report& r) {
        ASSERT_EQ(::send(fd_.get(), r.data(), r.size(), MSG_NOSIGNAL), 64);
    }
    bool read_some(bytes& stream, std::chrono::milliseconds timeout) override {
        auto r = read_report(timeout);
        if (!r) return false;
        EXPECT_EQ((*r)[0], 0x09);
        // Reports from the scanner may hold up to 62 payload bytes, filling bytes 2 to 63, so byte
        // 63 can be data in this direction and is not read as a flag.
        const size_t n = (*r)[1];
        EXPECT_LE(n, 62u);
        // A count above 62 has already been reported; the limit keeps the copy inside the 64-byte
        // report.
        stream.insert(stream.end(), r->begin() + 2, r->begin() + 2 + std::min<size_t>(n, 62));
        return true;
    }
    // Returns the report as received, without adding it to the frame buffer. A test that mixes
    // this with next_frame must keep track of which call takes which report. A timeout, a closed
    // peer and a message shorter than 64 bytes all give nothing.
    std::optional<hid_report_link::report> read_report(std::chrono::milliseconds timeout) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
        hid_report_link::report r{};
        if (::recv(fd_.get(), r.data(), r.size(), 0) != 64) return std::nullopt;
        return r;
    }
    std::unique_ptr<hid_report_link> link;

  private:
    zq::vs::detail::unique_fd fd_;
};

// ---- the frame builder against known wire bytes ----

TEST(virtual_scanner_frame, builds_known_frames) {
    // Byte 2 carries the save flag and byte 3 the type. The SET example shows both: 01 03, then
    // length 0C for 8 header and 4 payload bytes. XOR over all of these gives the check byte 4D.
    struct example {
        uint8_t type;
        bytes payload;
        uint8_t save;
        const char* wire;
    } const examples[] = {
        {wire::SC_CMD_ACK, {}, 0, "99 DD 00 00 00 00 00 08 4C"},
        {wire::SC_CMD_DECODE_START, {}, 0, "99 DD 00 04 00 00 00 08 48"},
        {wire::SC_CMD_HEARTBEAT, {0x01}, 0, "99 DD 00 10 00 00 00 09 01 5C"},
        {wire::SC_CMD_SET, hex("00 10 15 02"), 1, "99 DD 01 03 00 00 00 0C 00 10 15 02 4D"},
        {wire::SC_CMD_GET, hex("01 06 01"), 0, "99 DD 00 02 00 00 00 0B 01 06 01 4B"},
    };
    for (const auto& e : examples) {
        EXPECT_EQ(virtual_scanner::build_frame(e.type, e.payload, e.save), hex(e.wire)) << e.wire;
    }
}

// ---- parser: chunking, noise, bad frames ----

TEST(virtual_scanner_parse, any_split_gives_the_same_frames) {
    const bytes a = hex("99 DD 00 0D 00 00 00 09 05 45");
    const bytes b = hex("99 DD 00 02 00 00 00 0B 00 10 00 5D");
    // The leading 00 belongs to no frame and must be counted as the one skipped byte, however the
    // 23 bytes are cut up.
    const bytes stream = cat(cat(hex("00"), a), b);
    for (size_t chunk :
         {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{8}, size_t{9}, stream.size()}) {
        // Built without a write function: this test looks only at what the parser records.
        virtual_scanner vs(nullptr);
        for (size_t at = 0; at < stream.size(); at += chunk) {
            vs.feed(stream.data() + at, std::min(chunk, stream.size() - at));
        }
        auto f = vs.frames();
        ASSERT_EQ(f.size(), 2u) << "chunk " << chunk;
        EXPECT_EQ(f[0].type, wire::SC_CMD_PLAY_BEEP);
        EXPECT_EQ(f[0].payload, hex("05"));
        EXPECT_EQ(f[1].type, wire::SC_CMD_GET);
        EXPECT_EQ(f[1].payload, hex("00 10 00"));
        EXPECT_EQ(vs.skipped_bytes(), 1u);
        EXPECT_EQ(vs.raw_log().size(), stream.size());
    }
}

TEST(virtual_scanner_parse, noise_and_bad_frames_are_skipped_and_counted) {
    // The length cases sit just outside or well below the accepted range: 00 01 00 01 is 65537,
    // one too many, and 3 is less than the header itself. All 8 bytes of such a header end up
    // skipped, and no payload is waited for.
    struct noise_case {
        const char* what;
        bytes noise;
        size_t skipped;
        size_t bad;
    } const cases[] = {
        {"wake byte", hex("00"), 1, 0},
        {"head without DD", hex("99 12 34"), 3, 0},
        {"frame length below 8", hex("99 DD 00 00 00 00 00 03"), 8, 0},
        {"frame length above 65536", hex("99 DD 00 00 00 01 00 01"), 8, 0},
        {"bad check byte", hex("99 DD 00 00 00 00 00 08 4D"), 0, 1},
        {"bad check byte, longer frame", hex("99 DD 00 03 00 00 00 0B 01 02 03 00"), 0, 1},
    };
    const bytes good = hex("99 DD 00 04 00 00 00 08 48");
    for (const auto& c : cases) {
        virtual_scanner vs(nullptr);
        const bytes in = cat(c.noise, good);
        vs.feed(in.data(), in.size());
        auto f = vs.frames();
        ASSERT_EQ(f.size(), 1u) << c.what;
        EXPECT_EQ(f[0].type, wire::SC_CMD_DECODE_START) << c.what;
        EXPECT_EQ(vs.skipped_bytes(), c.skipped) << c.what;
        EXPECT_EQ(vs.bad_frames(), c.bad) << c.what;
        // Clearing must reset the frames, both counters and the raw log together; the tests that
        // loop over cases rely on it.
        vs.clear_log();
        EXPECT_TRUE(vs.frames().empty());
        EXPECT_EQ(vs.skipped_bytes() + vs.bad_frames() + vs.raw_log().size(), 0u);
    }
}

TEST(virtual_scanner_parse, survives_random_bytes) {
    virtual_scanner vs(nullptr);
    std::mt19937 rng(12345);
    bytes junk(200000);
    for (auto& b : junk) b = static_cast<uint8_t>(rng() % 4 == 0 ? 0x99 : rng());
    for (size_t at = 0; at < junk.size();) {
        // Pieces of 1 to 300 bytes, with the last one cut to what is left, put the chunk borders
        // at arbitrary places within possible frames.
        const size_t n = std::min<size_t>(1 + rng() % 300, junk.size() - at);
        vs.feed(junk.data() + at, n);
        at += n;
    }
    // Junk may by chance contain valid frames, so the later check is that the count grows, not
    // that it has a given value.
    const size_t before = vs.frames().size();
    // A false header in the junk can claim up to 65537 bytes with its check byte, and the parser
    // would swallow good commands until it is full. The 7300 * 9 = 65700 bytes below outlast that,
    // so the last frame parsed must be a stop command.
    const bytes good = hex("99 DD 00 05 00 00 00 08 49");
    // Enough of the stop command to complete any frame the junk may have begun.
    for (int i = 0; i < 7300; ++i) vs.feed(good.data(), good.size());
    EXPECT_GT(vs.frames().size(), before);
    EXPECT_EQ(vs.frames().back().type, wire::SC_CMD_DECODE_STOP);
    EXPECT_EQ(vs.raw_log().size(), junk.size() + 7300 * good.size());
}

// ---- answers over the report link ----

TEST(virtual_scanner_hid, get_is_answered_with_the_key_and_the_stored_value) {
    hid_host host;
    auto& vs = host.link->scanner();
    vs.set_numeric(0x1000, 2);
    vs.set_data(0x0800, hex("41 42 43 44 45 46"));
    // Replies are SET frames that repeat the key of the request. Data values come back at their
    // stored length, here six bytes after 01 08 00, while a number is always four bytes.
    struct get_case {
        const char* request;
        bytes reply_payload;
    } const cases[] = {
        {"99 DD 00 02 00 00 00 0B 00 10 00 5D", hex("00 10 00 00 00 00 02")},
        {"99 DD 00 02 00 00 00 0B 00 10 15 48", hex("00 10 15 00 00 00 00")},  // never set
        {"99 DD 00 02 00 00 00 0B 01 08 00 44", hex("01 08 00 41 42 43 44 45 46")},
        {"99 DD 00 02 00 00 00 0B 01 06 00 4A", cat(hex("01 06 00"), vs.data(0x0600))},
    };
    for (const auto& c : cases) {
        host.write(hex(c.request));
        auto reply = host.next_frame();
        ASSERT_TRUE(reply) << c.request;
        EXPECT_EQ(*reply, virtual_scanner::build_frame(wire::SC_CMD_SET, c.reply_payload))
            << c.request;
    }
    EXPECT_GE(vs.data(wire::product_info_id).size(), 20u);
    EXPECT_FALSE(vs.data(wire::version_info_id).empty());
}

// The wrong_key reply carries the id one above the one asked for, 0x1045 for 0x1044, with the
// right value; no_value carries the key alone.
TEST(virtual_scanner_hid, get_modes) {
    struct mode_case {
        zq::vs::get_mode mode;
        std::optional<bytes> reply_payload;
    } const cases[] = {
        {zq::vs::get_mode::answer, hex("00 10 44 00 00 00 02")},
        {zq::vs::get_mode::wrong_key, hex("00 10 45 00 00 00 02")},
        {zq::vs::get_mode::no_value, hex("00 10 44")},
        {zq::vs::get_mode::silent, std::nullopt},
    };
    hid_host host;
    auto& vs = host.link->scanner();
    vs.set_numeric(0x1044, 2);
    const bytes follow_up_reply =
        virtual_scanner::build_frame(wire::SC_CMD_SET, hex("00 10 00 00 00 00 00"));
    for (const auto& c : cases) {
        vs.set_get_mode(c.mode);
        host.write(virtual_scanner::build_frame(wire::SC_CMD_GET, hex("00 10 44")));
        // Until this returns, the request may still be unread in the socket, and resetting the
        // mode would change how it is answered.
        ASSERT_TRUE(vs.wait_frames(1, 3000ms));
        vs.set_get_mode(zq::vs::get_mode::answer);
        host.write(hex("99 DD 00 02 00 00 00 0B 00 10 00 5D"));
        if (c.reply_payload) {
            EXPECT_EQ(host.next_frame(),
                      virtual_scanner::build_frame(wire::SC_CMD_SET, *c.reply_payload));
        }
        EXPECT_EQ(host.next_frame(), follow_up_reply);  // nothing else came before it
        vs.clear_log();
    }
}

TEST(virtual_scanner_hid, reports_are_split_and_recorded) {
    hid_host host;
    auto& vs = host.link->scanner();
    // Host -> scanner: a 120-byte frame in three output reports (56, 56, 8).
    const bytes big =
        virtual_scanner::build_frame(wire::SC_CMD_SET, cat(hex("01 08 00"), bytes(108, 0x5A)));
    // 8 header bytes, 3 key bytes, 108 data bytes and the check byte.
    ASSERT_EQ(big.size(), 120u);
    host.write(big);
    ASSERT_TRUE(vs.wait_frames(1, 3000ms));
    EXPECT_EQ(vs.data(0x0800), bytes(108, 0x5A));
    auto reports = host.link->reports();
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0][1], 56);
    EXPECT_EQ(reports[0][63], 1);
    EXPECT_EQ(reports[2][1], 8);
    EXPECT_EQ(reports[2][63], 0);
    EXPECT_EQ(host.next_frame(), virtual_scanner::build_frame(wire::SC_CMD_ACK, {}));

    // A report with another ID is counted and not fed.
    hid_report_link::report foreign{};
    foreign[0] = 0x05;
    foreign[1] = 9;
    // A complete, correct ACK is used on purpose: only the report ID can keep it out of the
    // parser, and the frame count shows whether it did.
    const bytes ack = hex("99 DD 00 00 00 00 00 08 4C");
    std::memcpy(foreign.data() + 2, ack.data(), ack.size());
    host.send(foreign);
    ASSERT_TRUE(host.link->wait_reports(4, 3000ms));
    EXPECT_EQ(host.link->foreign_reports(), 1u);
    EXPECT_EQ(vs.frames().size(), 1u);

    // Scanner -> host: input reports of at most the chunk size, zero padded.
    for (size_t chunk : {size_t{62}, size_t{10}}) {
        // Both sizes are applied to the same 80-byte frame: 62 is the most that fits after the two
        // leading bytes, and 10 leaves most of the report as padding.
        host.link->set_chunk(chunk);
        const bytes frame =
            virtual_scanner::build_frame(wire::SC_CMD_DECODE_DATA, cat(hex("03"), bytes(70, 0x31)));
        vs.send_raw(frame);
        for (size_t at = 0; at < frame.size(); at += chunk) {
            auto r = host.read_report(3000ms);
            ASSERT_TRUE(r);
            const size_t n = std::min(chunk, frame.size() - at);
            // Zeroed first, so comparing whole reports also checks the padding. With 10-byte
            // chunks byte 63 must be 0 even while more reports follow.
            hid_report_link::report expected{};
            expected[0] = 0x09;
            expected[1] = static_cast<uint8_t>(n);
            std::memcpy(expected.data() + 2, frame.data() + at, n);
            EXPECT_EQ(*r, expected) << "chunk " << chunk << " at " << at;
        }
    }
}

// ---- answers over the pseudo-terminal ----

TEST(virtual_scanner_pty, set_stores_the_values) {
    zq::vs::pty_link link;
    pty_host host(link.slave_path());
    auto& vs = link.scanner();
    // The fourth frame sets two ids at once and gets a single ACK. The table checks 0x1038, and
    // 0x1023 is checked after the loop. The value 0x80000001 has its top bit set, so it must not
    // be treated as negative.
    struct set_case {
        const char* frame;
        uint16_t id;
        uint32_t value;
    } const cases[] = {
        {"99 DD 01 03 00 00 00 0C 00 10 15 02 4D", 0x1015, 2},                    // 1 byte
        {"99 DD 00 03 00 00 00 0D 00 10 01 12 34 7D", 0x1001, 0x1234},            // 2 bytes
        {"99 DD 00 03 00 00 00 0F 00 10 45 80 00 00 01 9C", 0x1045, 0x80000001},  // 4 bytes
        {"99 DD 00 03 00 00 00 15 00 10 38 00 00 00 01 10 23 00 00 00 01 49", 0x1038, 1},
    };
    for (const auto& c : cases) {
        host.write(hex(c.frame));
        EXPECT_EQ(host.next_frame(), hex("99 DD 00 00 00 00 00 08 4C")) << c.frame;
        EXPECT_EQ(vs.numeric(c.id), c.value) << c.frame;
    }
    EXPECT_EQ(vs.numeric(0x1023), 1u);  // the second setting of the connection set-up
    host.write(hex("99 DD 00 03 00 00 00 0D 01 08 00 41 42 40"));
    EXPECT_EQ(host.next_frame(), hex("99 DD 00 00 00 00 00 08 4C"));
    EXPECT_EQ(vs.data(0x0800), hex("41 42"));
    // The log still holds all five SET frames, the first being the one sent with the save flag.
    auto f = vs.frames();
    ASSERT_EQ(f.size(), 5u);
    EXPECT_EQ(f[0].save, 1);
    EXPECT_EQ(f[0].type, wire::SC_CMD_SET);
}

TEST(virtual_scanner_pty, ack_modes) {
    zq::vs::pty_link link;
    pty_host host(link.slave_path());
    auto& vs = link.scanner();
    vs.set_nack_reason(0x07);
    const bytes ack = hex("99 DD 00 00 00 00 00 08 4C");
    const bytes get_reply =
        virtual_scanner::build_frame(wire::SC_CMD_SET, hex("00 10 00 00 00 00 00"));
    const auto late = 300ms;
    // A GET is answered with its value and not with an ACK, so its reply is a fixed point in the
    // stream. In the silent case it must come first; in the late case it overtakes the ACK of the
    // earlier beep.
    struct mode_case {
        zq::vs::ack_mode mode;
        std::optional<bytes> before_get_reply;
        std::optional<bytes> after_get_reply;
    } const cases[] = {
        {zq::vs::ack_mode::ack, ack, std::nullopt},
        {zq::vs::ack_mode::nack, hex("99 DD 00 01 00 00 00 09 07 4B"), std::nullopt},
        {zq::vs::ack_mode::silent, std::nullopt, std::nullopt},
        {zq::vs::ack_mode::late_ack, std::nullopt, ack},
    };
    for (const auto& c : cases) {
        vs.set_ack_mode(c.mode, late);
        // Taken before the write, so the measured time cannot come out shorter than the scanner's
        // own delay.
        const auto sent = clock_type::now();
        host.write(hex("00 99 DD 00 0D 00 00 00 09 05 45"));  // wake byte, then a beep
        ASSERT_TRUE(vs.wait_frames(1, 3000ms));
        // Set back once the beep has been parsed, so the delayed ACK has to survive a change of
        // mode.
        vs.set_ack_mode(zq::vs::ack_mode::ack);
        host.write(hex("99 DD 00 02 00 00 00 0B 00 10 00 5D"));
        if (c.before_get_reply) {
            EXPECT_EQ(host.next_frame(), c.before_get_reply);
        }
        EXPECT_EQ(host.next_frame(), get_reply);
        if (c.after_get_reply) {
            EXPECT_EQ(host.next_frame(), c.after_get_reply);
            EXPECT_GE(clock_type::now() - sent, late);
        }
        // The wake byte is counted once per round because the log is cleared at the end of each.
        EXPECT_EQ(vs.skipped_bytes(), 1u);
        vs.clear_log();
    }
}

TEST(virtual_scanner_pty, auto_barcodes_while_decoding) {
    zq::vs::pty_link link;
    pty_host host(link.slave_path());
    auto& vs = link.scanner();
    // The payload of each barcode is the given 0x03 followed by the text, so "XYZ" becomes 03 58
    // 59 5A.
    vs.set_auto_barcode(true, 20ms, 0x03, "XYZ");
    EXPECT_FALSE(vs.decoding());
    host.write(hex("99 DD 00 04 00 00 00 08 48"));
    EXPECT_EQ(host.next_frame(), hex("99 DD 00 00 00 00 00 08 4C"));
    const bytes barcode =
        virtual_scanner::build_frame(wire::SC_CMD_DECODE_DATA, hex("03 58 59 5A"));
    // Receiving the same frame twice shows that barcodes repeat until the stop command and are not
    // sent just once.
    EXPECT_EQ(host.next_frame(), barcode);
    EXPECT_EQ(host.next_frame(), barcode);
    EXPECT_TRUE(vs.decoding());
    host.write(hex("99 DD 00 05 00 00 00 08 49"));
    // The start and stop commands make two frames. Reading the answer with next_frame instead
    // could return a barcode sent before the stop took effect.
    ASSERT_TRUE(vs.wait_frames(2, 3000ms));
    EXPECT_FALSE(vs.decoding());
}

TEST(virtual_scanner_pty, frame_hook_replaces_the_answer) {
    zq::vs::pty_link link;
    pty_host host(link.slave_path());
    auto& vs = link.scanner();
    // The hook sends its own answer through the scanner while the scanner is handling the frame,
    // so send_frame must be callable from inside it.
    vs.set_frame_hook([&vs](const zq::vs::frame& f) {
        if (f.type != wire::SC_CMD_SET) return false;
        vs.send_frame(wire::SC_CMD_NACK, {0x42});
        return true;
    });
    host.write(hex("99 DD 00 03 00 00 00 0C 00 10 15 02 4C"));
    EXPECT_EQ(host.next_frame(), virtual_scanner::build_frame(wire::SC_CMD_NACK, {0x42}));
    EXPECT_EQ(vs.numeric(0x1015), 0u);  // handled by the hook: not stored
    // The hook returns false for this type, so the usual ACK shows that normal handling is still
    // in place.
    host.write(hex("99 DD 00 04 00 00 00 08 48"));
    EXPECT_EQ(host.next_frame(), hex("99 DD 00 00 00 00 00 08 4C"));
}

TEST(virtual_scanner_pty, hang_up_and_closed_slave) {
    zq::vs::pty_link link;
    auto& vs = link.scanner();
    // Sent before any pty_host exists, unlike in the other terminal tests; the order matters,
    // since an open slave would receive the bytes.
    vs.send_decode(3, "lost");  // nobody has the line open: dropped
    EXPECT_GT(link.dropped_bytes(), 0u);
    pty_host host(link.slave_path());
    vs.send_decode(3, "seen");
    EXPECT_EQ(host.next_frame(), virtual_scanner::build_frame(wire::SC_CMD_DECODE_DATA,
                                                              cat(hex("03"), hex("73 65 65 6E"))));
    link.hang_up();
    pollfd p{host.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 3000), 1);
    // POLLHUP is reported whether or not it was asked for, which is why only POLLIN is in the
    // request.
    EXPECT_TRUE(p.revents & POLLHUP);
    // Bytes were already dropped at the start of the test, so the check after the hang-up needs
    // this count to compare with.
    const size_t dropped = link.dropped_bytes();
    vs.send_heartbeat(1);
    EXPECT_GT(link.dropped_bytes(), dropped);
}

TEST(virtual_scanner, destructor_does_not_wait_for_pending_work) {
    std::atomic<int> writes{0};
    {
        // The writer only counts calls. The counter is atomic, so a write made from another thread
        // would also be counted correctly.
        virtual_scanner vs([&](const uint8_t*, size_t) { ++writes; });
        vs.set_ack_mode(zq::vs::ack_mode::late_ack, std::chrono::hours(1));
        vs.set_auto_barcode(true, std::chrono::hours(1));
        const bytes start = hex("99 DD 00 04 00 00 00 08 48");
        // No wait is needed after this: feed has parsed the frame and updated the decoding state
        // by the time it returns.
        vs.feed(start.data(), start.size());
        EXPECT_TRUE(vs.decoding());
        EXPECT_EQ(vs.frames().size(), 1u);
    }
    // Zero means that the pending ACK and barcode were discarded with the scanner and not sent on
    // the way out.
    EXPECT_EQ(writes.load(), 0);
}

}  // namespace
