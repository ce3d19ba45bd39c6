// SPDX-License-Identifier: MIT
// The library's one scanner in memory: its profile, a receive buffer that
// serves bytes from memory, and a send side that records what is written.
#include "tests/support/memory_transport.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "include/zq_protocol.h"
#include "protocol/sc_link.h"
#include "scanner/api/zq_default_scanner.h"
#include "scanner/zq_receive.h"

namespace zq {
namespace {

// Drives the library's scanner session from memory: a receive step copies pending bytes into one
// receive buffer, whose frames go to the session's scan_frame, while the line's send stores
// outgoing frames. Input is either bytes gathered by feed() or a caller's block given to serve(),
// and one fetch offset walks whichever is active. Input, receive buffer and sent frames are reset
// separately, so a fresh run needs reset_stream(), reset_receive() and clear_sent(). This state is
// file-wide and has no lock.
std::vector<uint8_t> s_fed;
const uint8_t* s_served = nullptr;  // null: the receive steps fetch s_fed
size_t s_served_size = 0;
size_t s_fetched = 0;
uint32_t s_max_read = std::numeric_limits<uint32_t>::max();
bool s_recording = true;
std::vector<std::vector<uint8_t>> s_sent;

const uint8_t* source() {
    return s_served != nullptr ? s_served : s_fed.data();
}
size_t source_size() {
    return s_served != nullptr ? s_served_size : s_fed.size();
}

int affix_enable_value(uint8_t enable) {
    return enable != 0 ? 1 : 0;
}
int affix_data_len(uint32_t length) {
    return static_cast<int>(length);
}
int one_byte_switch(uint8_t enable, uint8_t* out) {
    *out = enable != 0 ? 1 : 0;
    return 1;
}

const scanner_profile k_memory_profile = {
    .name = "zq_memory",
    .reply_poll_ms = 5,
    .version = {0, 0, 0, 0},
    .affix_enable_value = affix_enable_value,
    .affix_data_len = affix_data_len,
    .heartbeat_followup_type = SC_CMD_HEARTBEAT,
    .heartbeat_followup_keeps_save = true,
    .heartbeat_time_max = 0x80000000u,
    .reset_payload = {},
    .scan_sw_payload = one_byte_switch,
    .setcode_sw_payload = one_byte_switch,
    .connect_setup = {},
    .send_pace_ms = 10,
};

// Serves the receive steps from memory and records what is written.
class memory_line final : public transport {
  public:
    partial_frame_limits partial_frame_ms(uint32_t frame_len) const override {
        return memory_transport::partial_frame_ms(frame_len);
    }
    int32_t start(transport_events&) override { return 0; }
    void stop() override {}
    bool accepts_commands() override { return true; }
    uint32_t before_frame() override { return 0; }
    int32_t send(const uint8_t* data, uint32_t length) override {
        // With recording off the full length is still returned, so the sender sees the same result
        // either way.
        if (s_recording) s_sent.emplace_back(data, data + length);
        return static_cast<int32_t>(length);
    }
};

receive_buffer& buffer() {
    // Built on first use and never destroyed, so the reference stays valid during static
    // destruction.
    static receive_buffer& b = *new receive_buffer(
        [](uint8_t* bytes, uint32_t count, uint32_t window) {
            return library_scanner().session().scan_frame(bytes, count, window);
        },
        [](uint32_t frame_len) { return memory_transport::partial_frame_ms(frame_len); });
    return b;
}

}  // namespace

default_scanner& library_scanner() {
    static default_scanner& scanner = *new default_scanner(*new memory_line(), k_memory_profile);
    return scanner;
}

namespace memory_transport {

reply_exchange& replies() {
    return library_scanner().session().replies();
}

int32_t receive_step() {
    receive_buffer& b = buffer();
    // s_fetched never passes the source size, so the subtraction cannot wrap. With room for 100,
    // 10 bytes left and a maximum of 3, n is 3.
    const size_t n = std::min<size_t>({b.room(), source_size() - s_fetched, s_max_read});
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (n != 0) std::memcpy(b.tail(), source() + s_fetched, n);
    s_fetched += n;
    // Runs even when n is 0, so frames already buffered are still worked off after the source is
    // used up.
    return b.step(static_cast<uint32_t>(n));
}

void reset_receive() {
    // Leaves s_fetched alone: bytes dropped here are not fetched again.
    buffer().clear();
}

partial_frame_limits partial_frame_ms(uint32_t frame_len) {
    // Integer division: a length of 0 gives a cap of 200, 1000 gives 450.
    return {.idle_ms = 40, .cap_ms = 200 + frame_len / 4};
}

void reset_stream() {
    s_fed.clear();
    s_served = nullptr;
    s_served_size = 0;
    s_fetched = 0;
}

void feed(const uint8_t* data, size_t size) {
    // Feeding after serve() starts a new stream; feeding after feed() keeps the offset, so
    // fetching carries on into the new bytes.
    if (s_served != nullptr) reset_stream();
    s_fed.insert(s_fed.end(), data, data + size);
}

void serve(const uint8_t* data, size_t size) {
    s_fed.clear();
    s_served = data;
    s_served_size = size;
    s_fetched = 0;
}

void set_max_read(uint32_t max_read) {
    s_max_read = std::max<uint32_t>(max_read, 1);
}

std::span<const uint8_t> stream() {
    // A view, not a copy: a later feed() may reallocate s_fed and leave it dangling.
    return {source(), source_size()};
}

size_t fetched() {
    return s_fetched;
}

void set_recording(bool on) {
    s_recording = on;
}

const std::vector<std::vector<uint8_t>>& sent_frames() {
    return s_sent;
}

void clear_sent() {
    s_sent.clear();
}

}  // namespace memory_transport
}  // namespace zq
