// A transport that serves bytes from memory, for benchmarking the core's receive path.
#include "bench/memory_transport.h"

#include <algorithm>
#include <cstring>

#include "include/zq_protocol.h"
#include "scanner/zq_library.h"

namespace zq {
namespace {

// The unread rest of the served buffer. Both values move together without a lock, so serving and
// receiving must not overlap.
const uint8_t* s_source = nullptr;
size_t s_left = 0;

int affix_enable_value(uint8_t enable) {
    return enable != 0 ? 1 : 0;
}
int affix_data_len(uint32_t length) {
    return static_cast<int>(length);
}
// Any nonzero enable is written as 1, so 5 and 1 give the same byte; the return value is 1 even
// when the byte is 0.
int one_byte_switch(uint8_t enable, uint8_t* out) {
    *out = enable != 0 ? 1 : 0;
    return 1;
}

}  // namespace

const library_traits k_library = {
    .name = "zq_bench",
    .reply_poll_ms = 5,
    .partial_frame_ms = [](uint32_t) -> uint32_t { return 40; },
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
// Neither call touches the served bytes, so an unread rest survives a stop and start.
void start() {}
void stop() {}
bool accepts_commands() {
    return true;
}
uint32_t before_frame() {
    return 0;
}
// Never waits: with 100 bytes left and a capacity of 64, successive calls return 64, 36, then 0.
uint32_t receive(uint8_t* dst, uint32_t capacity) {
    const size_t n = std::min<size_t>(capacity, s_left);
    std::memcpy(dst, s_source, n);
    s_source += n;
    s_left -= n;
    return static_cast<uint32_t>(n);
}
}  // namespace transport

namespace link {
// Drops the bytes but reports the full length.
int32_t send(const uint8_t*, uint32_t length) {
    return static_cast<int32_t>(length);
}
}  // namespace link

// Replaces any unread rest instead of appending to it.
void bench_serve(const uint8_t* data, size_t size) {
    s_source = data;
    s_left = size;
}

}  // namespace zq
