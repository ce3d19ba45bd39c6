#include "virtual_scanner.h"

#include <algorithm>

#include "fd_util.h"

namespace zq::vs {

namespace {

constexpr auto stale_after = std::chrono::milliseconds(1000);

uint8_t xor_of(const uint8_t* p, size_t n) {
    uint8_t x = 0;
    for (size_t i = 0; i < n; ++i) x ^= p[i];
    return x;
}

uint32_t get_be32(const uint8_t* p) {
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
    timer_ = std::thread([this] { timer_loop(); });
}

virtual_scanner::~virtual_scanner() {
    {
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    timer_cv_.notify_all();
    timer_.join();
}

// ---- receiving ----

void virtual_scanner::feed(const uint8_t* data, size_t n) {
    if (data == nullptr || n == 0) return;
    std::lock_guard feed_lock(feed_mu_);
    std::vector<frame> got;
    {
        std::lock_guard lk(mu_);
        const auto now = clock::now();
        for (size_t i = 0; i < n; ++i) raw_log_.emplace_back(now, data[i]);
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
                if (f.type == wire::SC_CMD_SET && f.save != 0 && save_hook_) {
                    on_save = save_hook_;
                    saved = saved_;
                }
            }
            frames_.push_back(std::move(f));
        }
        frames_cv_.notify_all();
        if (on_save) on_save(saved);
        for (const bytes& b : out) write_out(b);
    }
}

void virtual_scanner::parse_locked(clock::time_point now, std::vector<frame>& out) {
    size_t pos = 0;
    for (;;) {
        const size_t avail = rx_.size() - pos;
        if (avail == 0) break;
        const uint8_t* p = rx_.data() + pos;
        if (p[0] != wire::frame_head0 || (avail >= 2 && p[1] != wire::frame_head1)) {
            ++pos;
            ++skipped_;
            continue;
        }
        if (avail < wire::frame_head_size) break;
        const uint32_t len = get_be32(p + 4);
        if (len < wire::frame_head_size || len > wire::max_frame_length) {
            ++pos;
            ++skipped_;
            continue;
        }
        if (avail < size_t{len} + 1) break;  // the rest has not arrived yet
        if (xor_of(p, len) != p[len]) {
            ++bad_;
            pos += size_t{len} + 1;
            continue;
        }
        out.push_back(frame{p[2], p[3], bytes(p + wire::frame_head_size, p + len), now});
        pos += size_t{len} + 1;
    }
    if (pos > 0) {
        rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(pos));
        rx_since_ = now;
    }
}

void virtual_scanner::act_locked(const frame& f, clock::time_point now, std::vector<bytes>& out) {
    switch (f.type) {
        case wire::SC_CMD_GET:
            answer_get_locked(f.payload, out);
            return;
        case wire::SC_CMD_SET:
            store_set_locked(f.payload, numeric_, data_);
            if (f.save != 0) store_set_locked(f.payload, saved_.numeric, saved_.data);
            break;
        case wire::SC_CMD_DECODE_START:
        case wire::SC_CMD_NO_TIME_DECODE_START:
            if (!decoding_) {
                decoding_ = true;
                if (auto_on_) next_barcode_ = now + auto_interval_;
                timer_cv_.notify_all();
            }
            break;
        case wire::SC_CMD_DECODE_STOP:
            decoding_ = false;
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
            late_acks_.insert(now + late_delay_);
            timer_cv_.notify_all();
            break;
        case ack_mode::silent:
            break;
    }
}

void virtual_scanner::store_set_locked(const bytes& p, std::map<uint16_t, uint32_t>& numeric,
                                       std::map<uint16_t, bytes>& data) {
    if (p.empty()) return;
    if (p[0] != 0) {  // data parameter: key, then raw bytes
        if (p.size() < 3) return;
        data[static_cast<uint16_t>((p[1] << 8) | p[2])] = bytes(p.begin() + 3, p.end());
        return;
    }
    // Numeric: one setting of 1 to 4 value bytes, or k settings of ID + 4 bytes.
    if (p.size() >= 4 && p.size() <= 7) {
        numeric[static_cast<uint16_t>((p[1] << 8) | p[2])] = get_be(p.data() + 3, p.size() - 3);
        return;
    }
    if (p.size() > 7 && (p.size() - 1) % 6 == 0) {
        for (size_t at = 1; at + 6 <= p.size(); at += 6) {
            numeric[static_cast<uint16_t>((p[at] << 8) | p[at + 1])] = get_be32(p.data() + at + 2);
        }
    }
    // Any other length carries no value the scanner understands; it is only recorded.
}

void virtual_scanner::answer_get_locked(const bytes& p, std::vector<bytes>& out) {
    if (p.size() < 3 || get_mode_ == get_mode::silent) return;
    const uint16_t id = static_cast<uint16_t>((p[1] << 8) | p[2]);
    bytes value;
    if (get_mode_ != get_mode::no_value) {
        if (p[0] == 0) {
            auto it = numeric_.find(id);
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
    if (get_mode_ == get_mode::wrong_key) reply[2] = static_cast<uint8_t>(reply[2] + 1);
    out.push_back(build_frame(wire::SC_CMD_SET, reply));
}

// ---- timer thread ----

void virtual_scanner::timer_loop() {
    detail::name_this_thread("vs-timer");
    std::unique_lock lk(mu_);
    while (!stop_) {
        const auto now = clock::now();
        std::vector<bytes> out;
        while (!late_acks_.empty() && *late_acks_.begin() <= now) {
            late_acks_.erase(late_acks_.begin());
            out.push_back(build_frame(wire::SC_CMD_ACK, {}));
        }
        if (next_barcode_ && *next_barcode_ <= now) {
            bytes payload{auto_type_};
            payload.insert(payload.end(), auto_text_.begin(), auto_text_.end());
            out.push_back(build_frame(wire::SC_CMD_DECODE_DATA, payload));
            *next_barcode_ += auto_interval_;
            if (*next_barcode_ <= now) next_barcode_ = now + auto_interval_;  // fell behind
        }
        if (!out.empty()) {
            lk.unlock();
            for (const bytes& b : out) write_out(b);
            lk.lock();
            continue;
        }
        std::optional<clock::time_point> next = next_barcode_;
        if (!late_acks_.empty() && (!next || *late_acks_.begin() < *next)) {
            next = *late_acks_.begin();
        }
        if (next) {
            timer_cv_.wait_until(lk, *next);
        } else {
            timer_cv_.wait(lk);
        }
    }
}

// ---- behaviour ----

void virtual_scanner::set_ack_mode(ack_mode m, std::chrono::milliseconds late_delay) {
    std::lock_guard lk(mu_);
    ack_mode_ = m;
    late_delay_ = std::max(late_delay, std::chrono::milliseconds(0));
}

void virtual_scanner::set_nack_reason(uint8_t reason) {
    std::lock_guard lk(mu_);
    nack_reason_ = reason;
}

void virtual_scanner::set_get_mode(get_mode m) {
    std::lock_guard lk(mu_);
    get_mode_ = m;
}

void virtual_scanner::set_numeric(uint16_t id, uint32_t value) {
    std::lock_guard lk(mu_);
    numeric_[id] = value;
}

uint32_t virtual_scanner::numeric(uint16_t id) const {
    std::lock_guard lk(mu_);
    auto it = numeric_.find(id);
    return it == numeric_.end() ? 0 : it->second;
}

void virtual_scanner::set_data(uint16_t id, bytes value) {
    std::lock_guard lk(mu_);
    data_[id] = std::move(value);
}

bytes virtual_scanner::data(uint16_t id) const {
    std::lock_guard lk(mu_);
    auto it = data_.find(id);
    return it == data_.end() ? bytes{} : it->second;
}

void virtual_scanner::set_auto_barcode(bool on, std::chrono::milliseconds interval, uint8_t type,
                                       std::string text) {
    {
        std::lock_guard lk(mu_);
        auto_on_ = on;
        auto_interval_ = std::max(interval, std::chrono::milliseconds(1));
        auto_type_ = type;
        auto_text_ = std::move(text);
        if (on && decoding_) {
            next_barcode_ = clock::now() + auto_interval_;
        } else {
            next_barcode_.reset();
        }
    }
    timer_cv_.notify_all();
}

bool virtual_scanner::decoding() const {
    std::lock_guard lk(mu_);
    return decoding_;
}

void virtual_scanner::set_frame_hook(frame_hook hook) {
    std::lock_guard lk(mu_);
    hook_ = std::move(hook);
}

void virtual_scanner::set_save_hook(save_hook hook) {
    std::lock_guard lk(mu_);
    save_hook_ = std::move(hook);
}

void virtual_scanner::set_sent_hook(sent_hook hook) {
    std::lock_guard lk(write_mu_);
    sent_hook_ = std::move(hook);
}

settings virtual_scanner::saved_settings() const {
    std::lock_guard lk(mu_);
    return saved_;
}

void virtual_scanner::power_up(const settings& saved) {
    {
        std::lock_guard feed_lock(feed_mu_);
        std::lock_guard lk(mu_);
        saved_ = saved;
        numeric_ = saved.numeric;
        data_ = default_data();
        for (const auto& [id, value] : saved.data) data_[id] = value;
        decoding_ = false;
        next_barcode_.reset();
        late_acks_.clear();
        rx_.clear();
    }
    timer_cv_.notify_all();
}

// ---- sending ----

bytes virtual_scanner::build_frame(uint8_t type, const bytes& payload, uint8_t save) {
    const uint32_t len = static_cast<uint32_t>(wire::frame_head_size + payload.size());
    bytes f{wire::frame_head0, wire::frame_head1, save, type};
    f.reserve(size_t{len} + 1);
    put_be32(f, len);
    f.insert(f.end(), payload.begin(), payload.end());
    f.push_back(xor_of(f.data(), f.size()));
    return f;
}

void virtual_scanner::write_out(const bytes& b) {
    std::lock_guard lk(write_mu_);
    if (b.empty()) return;
    if (sent_hook_) sent_hook_(b);
    if (writer_) writer_(b.data(), b.size());
}

void virtual_scanner::send_frame(uint8_t type, const bytes& payload, uint8_t save) {
    write_out(build_frame(type, payload, save));
}

void virtual_scanner::send_decode(uint8_t type, std::string_view data) {
    bytes payload{type};
    payload.insert(payload.end(), data.begin(), data.end());
    send_frame(wire::SC_CMD_DECODE_DATA, payload);
}

void virtual_scanner::send_heartbeat(uint8_t flags) {
    send_frame(wire::SC_CMD_HEARTBEAT, {flags});
}

void virtual_scanner::send_raw(const bytes& b) {
    write_out(b);
}

// ---- observation ----

std::vector<frame> virtual_scanner::frames() const {
    std::lock_guard lk(mu_);
    return frames_;
}

bool virtual_scanner::wait_frames(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(mu_);
    return frames_cv_.wait_for(lk, timeout, [&] { return frames_.size() >= count; });
}

std::vector<std::pair<std::chrono::steady_clock::time_point, uint8_t>> virtual_scanner::raw_log()
    const {
    std::lock_guard lk(mu_);
    return raw_log_;
}

size_t virtual_scanner::skipped_bytes() const {
    std::lock_guard lk(mu_);
    return skipped_;
}

size_t virtual_scanner::bad_frames() const {
    std::lock_guard lk(mu_);
    return bad_;
}

void virtual_scanner::clear_log() {
    std::lock_guard lk(mu_);
    frames_.clear();
    raw_log_.clear();
    skipped_ = 0;
    bad_ = 0;
}

}  // namespace zq::vs
