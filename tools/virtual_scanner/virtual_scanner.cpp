// SPDX-License-Identifier: MIT
// The virtual scanner's protocol side: taking in the host's frames, answering them, the
// timer thread (late answers, automatic barcodes) and the frame format it writes.
#include "virtual_scanner.h"

#include <algorithm>

#include "fd_util.h"

namespace zq::vs {

namespace {

// This is measured from rx_since_ and only checked in feed() when new bytes arrive; no timer
// clears an old partial frame.
constexpr auto stale_after = std::chrono::milliseconds(1000);

uint8_t xor_of(const uint8_t* p, size_t n) {
    uint8_t x = 0;
    for (size_t i = 0; i < n; ++i) x ^= p[i];
    return x;
}

uint32_t get_be32(const uint8_t* p) {
    // The bytes are widened before shifting, because an int shifted by 24 would overflow for a
    // first byte of 0x80 or more.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

uint32_t get_be(const uint8_t* p, size_t n) {  // n <= 4
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

void put_be32(bytes& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v >> 24));
    b.push_back(static_cast<uint8_t>(v >> 16));
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

// The types that answer_ack_locked() replies to. SC_CMD_GET is absent because its reply is a frame
// of its own, and anything not listed gets no answer.
bool awaits_ack(uint8_t type) {
    switch (type) {
        case wire::SC_CMD_SET:
        case wire::SC_CMD_DECODE_START:
        case wire::SC_CMD_DECODE_STOP:
        case wire::SC_CMD_RESET:
        case wire::SC_CMD_PLAY_BEEP:
        case wire::SC_CMD_SETCODE_SW:
        case wire::SC_CMD_SCAN_SW:
        case wire::SC_CMD_NO_TIME_DECODE_START:
            return true;
        default:
            return false;
    }
}

bytes text_bytes(std::string_view s) {
    return bytes(s.begin(), s.end());
}

// The data parameters a scanner has from the factory.
std::map<uint16_t, bytes> default_data() {
    return {
        {wire::version_info_id, text_bytes("ZQ-VS 1.0")},
        {wire::product_info_id, text_bytes("ZQ-VS virtual scanner;HW:1.0;FW:1.0;SN:VS0000000001")},
    };
}

}  // namespace

virtual_scanner::virtual_scanner(writer w) : writer_(std::move(w)), data_(default_data()) {
    // The thread starts in the body, when every member it reads has been initialised.
    timer_ = std::thread([this] { timer_loop(); });
}

virtual_scanner::~virtual_scanner() {
    {
        // stop_ changes under mu_ so that it cannot slip in between the timer thread's check and
        // its wait; the wake-up would then be lost and join() would hang.
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    timer_cv_.notify_all();
    timer_.join();
}

// ---- receiving ----

void virtual_scanner::feed(const uint8_t* data, size_t n) {
    if (data == nullptr || n == 0) return;
    // Held to the end of the call, hooks and writes included, so the frames of two feeding threads
    // are handled one chunk after the other.
    std::lock_guard feed_lock(feed_mu_);
    std::vector<frame> got;
    {
        std::lock_guard lk(mu_);
        const auto now = clock::now();
        for (size_t i = 0; i < n; ++i) raw_log_.emplace_back(now, data[i]);
        // Runs before the new bytes are appended. Dropping only the first byte lets parse_locked()
        // look for a real head inside what was taken for a frame.
        if (!rx_.empty() && now - rx_since_ > stale_after) {
            rx_.erase(rx_.begin());  // a frame that never completed: give up its first byte
            ++skipped_;
        }
        if (rx_.empty()) rx_since_ = now;
        rx_.insert(rx_.end(), data, data + n);
        parse_locked(now, got);
    }
    for (frame& f : got) {
        frame_hook hook;
        {
            std::lock_guard lk(mu_);
            // A copy is called so that mu_ is free while the hook runs, which lets the hook use
            // the setters and send functions.
            hook = hook_;
        }
        const bool handled = hook && hook(f);
        // Acting and recording happen under one lock: whoever sees the frame recorded also
        // sees its effect, and a behaviour change after wait_frames() cannot reach it.
        std::vector<bytes> out;
        save_hook on_save;
        settings saved;
        {
            std::lock_guard lk(mu_);
            if (!handled) {
                act_locked(f, clock::now(), out);
                // The saved settings are copied under the same lock as the change, so the hook
                // gets the state that includes this frame.
                if (f.type == wire::SC_CMD_SET && f.save != 0 && save_hook_) {
                    on_save = save_hook_;
                    saved = saved_;
                }
            }
            // The frame is moved from here, so everything that reads f has to come before.
            frames_.push_back(std::move(f));
        }
        frames_cv_.notify_all();
        if (on_save) on_save(saved);
        // An immediate answer goes out after the save hook has returned and with mu_ released, as
        // write_out() takes write_mu_.
        for (const bytes& b : out) write_out(b);
    }
}

// Walks rx_ with pos and removes the consumed bytes once at the end. Example: 99 DD 00 00 00 00 00
// 08 4C has length 8, and 4C is the XOR of the eight bytes in front, so it yields a frame of type
// 0 with an empty payload and pos moves by 9.
void virtual_scanner::parse_locked(clock::time_point now, std::vector<frame>& out) {
    size_t pos = 0;
    for (;;) {
        const size_t avail = rx_.size() - pos;
        if (avail == 0) break;
        const uint8_t* p = rx_.data() + pos;
        // A lone 99 at the end of the buffer is kept, since its DD may come with the next chunk.
        if (p[0] != wire::frame_head0 || (avail >= 2 && p[1] != wire::frame_head1)) {
            ++pos;
            ++skipped_;
            continue;
        }
        if (avail < wire::frame_head_size) break;
        const uint32_t len = get_be32(p + 4);
        // The lower bound keeps the payload range below from running backwards; the upper one
        // stops noise from making the parser wait for a huge frame.
        if (len < wire::frame_head_size || len > wire::max_frame_length) {
            ++pos;
            ++skipped_;
            continue;
        }
        // The length leaves out the check byte, hence the extra one.
        if (avail < size_t{len} + 1) break;  // the rest has not arrived yet
        if (xor_of(p, len) != p[len]) {
            ++bad_;
            pos += size_t{len} + 1;
            continue;
        }
        out.push_back(frame{p[2], p[3], bytes(p + wire::frame_head_size, p + len), now});
        pos += size_t{len} + 1;
    }
    // What remains starts a new candidate frame, so its waiting time starts again too.
    if (pos > 0) {
        rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(pos));
        rx_since_ = now;
    }
}

void virtual_scanner::act_locked(const frame& f, clock::time_point now, std::vector<bytes>& out) {
    switch (f.type) {
        case wire::SC_CMD_GET:
            answer_get_locked(f.payload, now, out);
            return;
        case wire::SC_CMD_SET:
            store_set_locked(f.payload, numeric_, data_);
            // The same payload is decoded a second time into the saved maps; the working settings
            // change whatever the save flag.
            if (f.save != 0) store_set_locked(f.payload, saved_.numeric, saved_.data);
            break;
        case wire::SC_CMD_DECODE_START:
        case wire::SC_CMD_NO_TIME_DECODE_START:
            // A repeated start is still answered but does not shift the time of the next barcode.
            if (!decoding_) {
                decoding_ = true;
                if (auto_on_) next_barcode_ = now + auto_interval_;
                timer_cv_.notify_all();
            }
            break;
        case wire::SC_CMD_DECODE_STOP:
            decoding_ = false;
            // No notify is needed: the timer wakes at the old time at the latest, finds nothing
            // due and waits again.
            next_barcode_.reset();
            break;
        default:
            break;
    }
    if (awaits_ack(f.type)) answer_ack_locked(now, out);
}

void virtual_scanner::answer_ack_locked(clock::time_point now, std::vector<bytes>& out) {
    switch (ack_mode_) {
        case ack_mode::ack:
            out.push_back(build_frame(wire::SC_CMD_ACK, {}));
            break;
        case ack_mode::nack:
            out.push_back(build_frame(wire::SC_CMD_NACK, {nack_reason_}));
            break;
        case ack_mode::late_ack:
            // The frame is built now, so a later change of mode or reason does not alter an answer
            // already queued.
            send_late_locked(now + late_delay_, build_frame(wire::SC_CMD_ACK, {}));
            break;
        case ack_mode::late_nack:
            send_late_locked(now + late_delay_, build_frame(wire::SC_CMD_NACK, {nack_reason_}));
            break;
        case ack_mode::silent:
            break;
    }
}

void virtual_scanner::store_set_locked(const bytes& p, std::map<uint16_t, uint32_t>& numeric,
                                       std::map<uint16_t, bytes>& data) {
    if (p.empty()) return;
    if (p[0] != 0) {  // data parameter: key, then raw bytes
        // Three bytes are a key alone and store an empty value.
        if (p.size() < 3) return;
        data[static_cast<uint16_t>((p[1] << 8) | p[2])] = bytes(p.begin() + 3, p.end());
        return;
    }
    // Numeric: one setting of 1 to 4 value bytes, or k settings of ID + 4 bytes.
    if (p.size() >= 4 && p.size() <= 7) {
        numeric[static_cast<uint16_t>((p[1] << 8) | p[2])] = get_be(p.data() + 3, p.size() - 3);
        return;
    }
    // Two settings make 13 bytes, three make 19. A single one with a 4-byte value is 7 bytes and
    // was taken by the branch above.
    if (p.size() > 7 && (p.size() - 1) % 6 == 0) {
        for (size_t at = 1; at + 6 <= p.size(); at += 6) {
            numeric[static_cast<uint16_t>((p[at] << 8) | p[at + 1])] = get_be32(p.data() + at + 2);
        }
    }
    // Any other length carries no value the scanner understands; it is only recorded.
}

void virtual_scanner::send_late_locked(clock::time_point at, bytes frame) {
    // Answers due at the same time keep their order of insertion. The timer is woken because this
    // one may be due before whatever it waits for.
    late_answers_.emplace(at, std::move(frame));
    timer_cv_.notify_all();
}

void virtual_scanner::answer_get_locked(const bytes& p, clock::time_point now,
                                        std::vector<bytes>& out) {
    if (p.size() < 3 || get_mode_ == get_mode::silent) return;
    const uint16_t id = static_cast<uint16_t>((p[1] << 8) | p[2]);
    bytes value;
    if (get_mode_ != get_mode::no_value) {
        if (p[0] == 0) {
            auto it = numeric_.find(id);
            // An unknown numeric ID still gets four zero bytes, while an unknown data ID gets the
            // key alone.
            put_be32(value, it == numeric_.end() ? 0 : it->second);
        } else if (auto it = data_.find(id); it != data_.end()) {
            value = it->second;
        }
    }
    // Key and value built in one piece (growing a 3-byte vector trips a false
    // array-bounds warning of g++ 12 in sanitizer builds).
    bytes reply(3 + value.size());
    std::copy(p.begin(), p.begin() + 3, reply.begin());
    std::copy(value.begin(), value.end(), reply.begin() + 3);
    // Only the low ID byte changes, without a carry: 06 FF becomes 06 00.
    if (get_mode_ == get_mode::wrong_key) reply[2] = static_cast<uint8_t>(reply[2] + 1);
    if (get_mode_ == get_mode::late) {
        send_late_locked(now + late_get_delay_, build_frame(wire::SC_CMD_SET, reply));
        return;
    }
    out.push_back(build_frame(wire::SC_CMD_SET, reply));
}

// ---- timer thread ----

void virtual_scanner::timer_loop() {
    detail::name_this_thread("vs-timer");
    std::unique_lock lk(mu_);
    while (!stop_) {
        const auto now = clock::now();
        std::vector<bytes> out;
        // Collects what is due under the lock; the writing happens further down without it.
        while (!late_answers_.empty() && late_answers_.begin()->first <= now) {
            out.push_back(std::move(late_answers_.begin()->second));
            late_answers_.erase(late_answers_.begin());
        }
        if (next_barcode_ && *next_barcode_ <= now) {
            bytes payload{auto_type_};
            payload.insert(payload.end(), auto_text_.begin(), auto_text_.end());
            out.push_back(build_frame(wire::SC_CMD_DECODE_DATA, payload));
            *next_barcode_ += auto_interval_;
            // Barcodes keep a fixed rhythm unless one is missed. With an interval of 100 ms and
            // one due at 1000, waking at 1030 sets 1100, but waking at 1250 sets 1350 instead of
            // sending the missed ones in a burst.
            if (*next_barcode_ <= now) next_barcode_ = now + auto_interval_;  // fell behind
        }
        if (!out.empty()) {
            lk.unlock();
            for (const bytes& b : out) write_out(b);
            lk.lock();
            // State may have changed while unlocked, so stop_ and the due times are read afresh
            // before waiting.
            continue;
        }
        std::optional<clock::time_point> next = next_barcode_;
        if (!late_answers_.empty() && (!next || late_answers_.begin()->first < *next)) {
            next = late_answers_.begin()->first;
        }
        if (next) {
            // Waits on a local copy of the earliest time, as next_barcode_ can change meanwhile.
            // An early wake-up does no harm, because the loop checks what is due again.
            timer_cv_.wait_until(lk, *next);
        } else {
            timer_cv_.wait(lk);
        }
    }
}

// ---- settings at power-up ----

void virtual_scanner::power_up(const settings& saved) {
    {
        // Same lock order as feed(). It waits for a running feed() to finish, so the reset never
        // falls between two frames of one chunk.
        std::lock_guard feed_lock(feed_mu_);
        std::lock_guard lk(mu_);
        saved_ = saved;
        numeric_ = saved.numeric;
        data_ = default_data();
        // Laid over the defaults, so a saved value wins for the same ID. Ack mode, get mode and
        // the barcode setup are left as they were.
        for (const auto& [id, value] : saved.data) data_[id] = value;
        decoding_ = false;
        next_barcode_.reset();
        late_answers_.clear();
        rx_.clear();
    }
    timer_cv_.notify_all();
}

// ---- the wire format ----

bytes virtual_scanner::build_frame(uint8_t type, const bytes& payload, uint8_t save) {
    // The check byte is not counted: a 1-byte payload gives length 9 in a vector of 10 bytes.
    const uint32_t len = static_cast<uint32_t>(wire::frame_head_size + payload.size());
    bytes f{wire::frame_head0, wire::frame_head1, save, type};
    f.reserve(size_t{len} + 1);
    put_be32(f, len);
    f.insert(f.end(), payload.begin(), payload.end());
    // Must come last, since the XOR covers everything already in f.
    f.push_back(xor_of(f.data(), f.size()));
    return f;
}

}  // namespace zq::vs
