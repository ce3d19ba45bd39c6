// SPDX-License-Identifier: MIT
// The virtual scanner: the scanner's side of the command protocol, for tests and demos.
//
// It parses the frames the host sends (99 DD, save flag, command type, 4-byte big-endian
// frame length L = 8 + payload length, payload, XOR check byte over the L bytes in front
// of it), keeps the scanner's parameters, answers like a scanner does and records
// everything it receives. It knows nothing of the transport: bytes come in through
// feed() and go out through the writer given at construction (see pty_link and
// hid_report_link for the two links).
//
// Answers:
// - SC_CMD_ACK (0), SC_CMD_HEARTBEAT (16) and unknown types: recorded, never answered.
// - SC_CMD_SET (3): the value is stored, then answered per ack_mode. Class 0 (numeric):
//   a value of 1 to 4 bytes, big-endian; a payload of 1 + 6k bytes carries k settings of
//   ID (2 bytes) + value (4 bytes) after one class byte. Any other class: raw data bytes.
// - SC_CMD_GET (2): answered per get_mode with an SC_CMD_SET frame (save flag 0) that
//   repeats the 3-byte key, followed by the value: 4 bytes big-endian for class 0, the
//   stored bytes for any other class (get_mode::late: the value read when the GET came,
//   sent after the mode's delay). A GET shorter than a key is not answered.
// - SC_CMD_DECODE_START (4), SC_CMD_DECODE_STOP (5), SC_CMD_RESET (9),
//   SC_CMD_PLAY_BEEP (13), SC_CMD_SETCODE_SW (14), SC_CMD_SCAN_SW (15),
//   SC_CMD_NO_TIME_DECODE_START (17): answered per ack_mode.
// The scanner acts on every command (stores the value, starts or stops decoding)
// whatever the ack_mode; the mode only shapes the answer.
//
// Settings: every SC_CMD_SET changes the working settings, which GETs read. One with save
// flag 1 also changes the saved settings, which are what a scanner keeps while it is
// switched off: power_up() makes them the working settings again and forgets everything
// set with save flag 0.
//
// Threads and locks: feed() may run on a link's reader thread while any other thread
// calls the rest. Internal state is guarded by one mutex that is never held while the
// writer runs; writer calls are serialised by a second mutex, so frames never interleave.
// feed() calls are serialised by a third, taken first. The writer must not call back into
// feed(); a frame hook must not call feed() either (it may call everything else).
// One timer thread sends late answers and the automatic barcodes; the destructor stops it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace zq::vs {

using bytes = std::vector<uint8_t>;

// Command types on the wire.
namespace wire {
inline constexpr uint8_t SC_CMD_ACK = 0;
inline constexpr uint8_t SC_CMD_NACK = 1;
inline constexpr uint8_t SC_CMD_GET = 2;
inline constexpr uint8_t SC_CMD_SET = 3;
inline constexpr uint8_t SC_CMD_DECODE_START = 4;
inline constexpr uint8_t SC_CMD_DECODE_STOP = 5;
inline constexpr uint8_t SC_CMD_DECODE_DATA = 6;
inline constexpr uint8_t SC_CMD_RESET = 9;
inline constexpr uint8_t SC_CMD_PLAY_BEEP = 13;
inline constexpr uint8_t SC_CMD_SETCODE_SW = 14;
inline constexpr uint8_t SC_CMD_SCAN_SW = 15;
inline constexpr uint8_t SC_CMD_HEARTBEAT = 16;
inline constexpr uint8_t SC_CMD_NO_TIME_DECODE_START = 17;

inline constexpr uint8_t frame_head0 = 0x99;
inline constexpr uint8_t frame_head1 = 0xDD;
inline constexpr size_t frame_head_size = 8;         // head up to and including the length
inline constexpr uint32_t max_frame_length = 65536;  // longer lengths are taken for noise

inline constexpr uint16_t version_info_id = 0x0600;  // data parameter 01 06 00
inline constexpr uint16_t product_info_id = 0x0601;  // data parameter 01 06 01
}  // namespace wire

struct frame {
    uint8_t save;
    uint8_t type;
    bytes payload;
    std::chrono::steady_clock::time_point at;  // arrival of the frame's last byte
};

// Settings by parameter ID: numeric (class 0) values and data (any other class) bytes.
struct settings {
    std::map<uint16_t, uint32_t> numeric;
    std::map<uint16_t, bytes> data;
    bool operator==(const settings&) const = default;
};

// Answer to commands that await an ACK; the late ones come after the mode's delay.
enum class ack_mode { ack, nack, late_ack, late_nack, silent };
enum class get_mode { answer, silent, wrong_key, no_value, late };  // answer to SC_CMD_GET

class virtual_scanner {
  public:
    using writer = std::function<void(const uint8_t* data, size_t size)>;  // scanner -> host bytes
    // Called on the feeding thread for every good frame, before the scanner acts on it and
    // without any lock held. Returning true means "handled": the scanner neither stores
    // nor answers (the frame is still recorded). Must not call feed().
    using frame_hook = std::function<bool(const frame&)>;
    // Called after every SC_CMD_SET with save flag 1 that the scanner acted on, with the
    // saved settings, on the feeding thread and without any lock held. Must not call feed().
    using save_hook = std::function<void(const settings& saved)>;
    // Called with every frame (or raw byte run) the scanner writes, just before it is
    // written, in the order of writing. Must not call the send_ functions.
    using sent_hook = std::function<void(const bytes& out)>;

    explicit virtual_scanner(writer w);
    ~virtual_scanner();
    virtual_scanner(const virtual_scanner&) = delete;
    virtual_scanner& operator=(const virtual_scanner&) = delete;

    // host -> scanner bytes, any chunking. Bytes that begin no frame (the serial wake
    // byte 0x00, noise, a frame length below 8 or above 65536) are skipped one at a time
    // and counted; a frame with a wrong check byte is skipped whole and counted. An
    // incomplete frame that has waited more than a second when new bytes arrive loses
    // its first byte, so a stray 99 DD cannot hold the parser forever.
    void feed(const uint8_t* data, size_t n);

    // behaviour
    void set_ack_mode(ack_mode m,
                      std::chrono::milliseconds late_delay = std::chrono::milliseconds(900));
    void set_nack_reason(uint8_t reason);  // payload byte of the NACKs; 0x01 by default
    void set_get_mode(get_mode m,
                      std::chrono::milliseconds late_delay = std::chrono::milliseconds(1100));
    void set_numeric(uint16_t id, uint32_t value);
    uint32_t numeric(uint16_t id) const;  // 0 if never set
    void set_data(uint16_t id, bytes value);
    bytes data(uint16_t id) const;  // empty if never set (0x0600 and 0x0601 have defaults)
    // The barcode loop: while on and decoding (after SC_CMD_DECODE_START or
    // SC_CMD_NO_TIME_DECODE_START, until SC_CMD_DECODE_STOP), a SC_CMD_DECODE_DATA frame
    // with `type` and `text` every `interval`, the first one an interval after the start.
    void set_auto_barcode(bool on,
                          std::chrono::milliseconds interval = std::chrono::milliseconds(1000),
                          uint8_t type = 3, std::string text = "ABC");
    bool decoding() const;  // between a decode start and a decode stop
    void set_frame_hook(frame_hook hook);
    void set_save_hook(save_hook hook);
    void set_sent_hook(sent_hook hook);

    // Saved settings (see the top of this file); empty until a set with save flag 1.
    settings saved_settings() const;
    // The scanner is switched on again (after an unplug, or with settings kept from an
    // earlier run): `saved` becomes the saved settings, and the working settings are the
    // defaults with `saved` over them. Decoding stops, pending late answers and a partly
    // received frame are dropped. The frame log stays. Not from a hook or the writer.
    void power_up(const settings& saved);

    // scanner -> host
    void send_frame(uint8_t type, const bytes& payload, uint8_t save = 0);
    void send_decode(uint8_t type, std::string_view data);  // SC_CMD_DECODE_DATA: type + data
    void send_heartbeat(uint8_t flags);                     // SC_CMD_HEARTBEAT, 1-byte payload
    void send_raw(const bytes& b);  // arbitrary bytes (noise, split frames, bad check bytes)
    static bytes build_frame(uint8_t type, const bytes& payload, uint8_t save = 0);

    // observation (host -> scanner)
    std::vector<frame> frames() const;  // every good frame received, in order
    // Until frames().size() >= count. A frame is recorded once the scanner has acted on it
    // and decided its answer; the answer itself may still be on its way to the host.
    bool wait_frames(size_t count, std::chrono::milliseconds timeout) const;
    std::vector<std::pair<std::chrono::steady_clock::time_point, uint8_t>> raw_log() const;
    size_t skipped_bytes() const;  // bytes that began no frame
    size_t bad_frames() const;     // frames with a wrong check byte
    void clear_log();              // forget frames, raw log, counters

  private:
    using clock = std::chrono::steady_clock;

    void parse_locked(clock::time_point now, std::vector<frame>& out);
    void act_locked(const frame& f, clock::time_point now, std::vector<bytes>& out);
    void answer_ack_locked(clock::time_point now, std::vector<bytes>& out);
    void store_set_locked(const bytes& payload, std::map<uint16_t, uint32_t>& numeric,
                          std::map<uint16_t, bytes>& data);
    void answer_get_locked(const bytes& payload, clock::time_point now, std::vector<bytes>& out);
    void send_late_locked(clock::time_point at, bytes frame);
    void write_out(const bytes& b);
    void timer_loop();

    writer writer_;
    std::mutex feed_mu_;   // serialises feed(); taken before mu_ and write_mu_
    std::mutex write_mu_;  // serialises writer calls; never taken while mu_ is held
    mutable std::mutex mu_;
    mutable std::condition_variable frames_cv_;
    std::condition_variable timer_cv_;

    // parser
    bytes rx_;
    clock::time_point rx_since_{};

    // observation
    std::vector<frame> frames_;
    std::vector<std::pair<clock::time_point, uint8_t>> raw_log_;
    size_t skipped_ = 0;
    size_t bad_ = 0;

    // behaviour
    ack_mode ack_mode_ = ack_mode::ack;
    std::chrono::milliseconds late_delay_{900};
    uint8_t nack_reason_ = 0x01;
    get_mode get_mode_ = get_mode::answer;
    std::chrono::milliseconds late_get_delay_{1100};
    std::map<uint16_t, uint32_t> numeric_;
    std::map<uint16_t, bytes> data_;
    settings saved_;
    frame_hook hook_;
    save_hook save_hook_;
    sent_hook sent_hook_;  // guarded by write_mu_

    // timer work
    bool auto_on_ = false;
    std::chrono::milliseconds auto_interval_{1000};
    uint8_t auto_type_ = 3;
    std::string auto_text_ = "ABC";
    bool decoding_ = false;
    std::optional<clock::time_point> next_barcode_;
    std::multimap<clock::time_point, bytes> late_answers_;  // frames to send at their time
    bool stop_ = false;
    std::thread timer_;  // last: started when everything above exists
};

}  // namespace zq::vs
