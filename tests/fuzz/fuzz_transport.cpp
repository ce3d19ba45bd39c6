// The transport in memory: the library's traits, reads from memory, writes recorded.
#include "tests/fuzz/fuzz_transport.h"

#include <algorithm>
#include <cstring>

#include "include/zq_protocol.h"
#include "protocol/sc_link.h"
#include "scanner/zq_library.h"

namespace zq {
namespace {

// Fetched bytes stay here too, so an offset into the stream keeps its meaning until reset_stream.
std::vector<uint8_t> s_stream;
// Never exceeds s_stream.size(), so the unsigned subtraction in receive cannot wrap.
size_t s_fetched = 0;
uint32_t s_max_read = 1;
std::vector<std::vector<uint8_t>> s_sent;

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

}  // namespace

const library_traits k_library = {
    .name = "zq_fuzz",
    .reply_poll_ms = 5,
    .partial_frame_ms = fuzz::partial_frame_ms,
    .version = {0, 0, 0, 0},
    .affix_enable_value = affix_enable_value,
    .affix_data_len = affix_data_len,
    .heartbeat_followup_type = SC_CMD_HEARTBEAT,
    .heartbeat_followup_keeps_save = true,
    .heartbeat_time_max = 0x80000000u,
    .reset_payload = {},
    .scan_sw_payload = one_byte_switch,
    .setcode_sw_payload = one_byte_switch,
};

namespace transport {
void start() {}
void stop() {}
bool accepts_commands() {
    return true;
}
uint32_t before_frame() {
    return 0;
}
uint32_t receive(uint8_t* dst, uint32_t capacity) {
    // With 10 bytes fed, 8 fetched, a capacity of 64 and a max read of 5, this step gets 2.
    const size_t n = std::min<size_t>({capacity, s_stream.size() - s_fetched, s_max_read});
    // An empty vector's data() may be null, which memcpy must not be given even for 0 bytes.
    if (n != 0) std::memcpy(dst, s_stream.data() + s_fetched, n);
    s_fetched += n;
    return static_cast<uint32_t>(n);
}
}  // namespace transport

namespace link {
// Copies the frame, so the record outlives the caller's buffer, and reports the full length as
// written.
int32_t send(const uint8_t* data, uint32_t length) {
    s_sent.emplace_back(data, data + length);
    return static_cast<int32_t>(length);
}
}  // namespace link

namespace fuzz {

// Integer division: lengths 0 to 15 give 40, and 65536 gives 4136.
uint32_t partial_frame_ms(uint32_t frame_len) {
    return 40 + frame_len / 16;
}

// Leaves the read limit and the recorded frames as they are.
void reset_stream() {
    s_stream.clear();
    s_fetched = 0;
}

void feed(const uint8_t* data, size_t size) {
    // Growth may move the bytes, so pointers taken from stream() earlier must not be used
    // afterwards.
    s_stream.insert(s_stream.end(), data, data + size);
}

void set_max_read(uint32_t max_read) {
    // A limit of 0 would make receive return 0 forever with bytes still unfetched.
    s_max_read = std::max<uint32_t>(max_read, 1);
}

const std::vector<uint8_t>& stream() {
    return s_stream;
}

size_t fetched() {
    return s_fetched;
}

const std::vector<std::vector<uint8_t>>& sent_frames() {
    return s_sent;
}

void clear_sent() {
    s_sent.clear();
}

}  // namespace fuzz
}  // namespace zq
