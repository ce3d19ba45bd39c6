// libzq_uart: the serial build of the core, and the open and close calls.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/c_api_guard.h"
#include "hal/hal_uart_internal.h"
#include "include/zq_hal_uart.h"
#include "include/zq_protocol.h"
#include "include/zq_uart.h"
#include "scanner/zq_callbacks.h"
#include "scanner/zq_library.h"
#include "scanner/zq_scanner_core.h"

namespace zq {
namespace {

constexpr uint32_t k_wake_pause_ms = 50;  // the scanner wakes on 0x00 and needs this long
constexpr uint32_t k_affix_max = 10;

// Port-open flag: 1 while the port is open and commands are let through.
std::atomic<int32_t> iPortOpen{0};

int32_t _zs_uart_rcv_data_cb(uint8_t*, int32_t) {
    raise_receive_signal();
    return 0;
}

// Line speed of the open port, in bits per second (0 while none was opened).
std::atomic<int32_t> s_iLineRate{0};

// 290 ms for any frame, plus twice the time the line needs to bring its bytes (ten bits
// a byte), so a long frame on a slow line is never cut short.
uint32_t partial_frame_ms(uint32_t frame_len) {
    const uint64_t rate = static_cast<uint64_t>(std::max(s_iLineRate.load(), 600));
    return static_cast<uint32_t>(290 + uint64_t{frame_len} * 10 * 2 * 1000 / rate);
}

int affix_enable_value(uint8_t enable) {
    return enable > 2 ? -1 : enable;
}
int affix_data_len(uint32_t length) {
    return static_cast<int>(std::min(length, k_affix_max));
}

// 0 -> 00, 1 -> 01, 2 -> empty payload, above: refused.
int scan_sw_payload(uint8_t enable, uint8_t* out) {
    if (enable > 2) return -1;
    if (enable == 2) return 0;
    *out = enable;
    return 1;
}

// 0 -> 00, 1 -> 01, every other value -> empty payload.
int setcode_sw_payload(uint8_t enable, uint8_t* out) {
    if (enable > 1) return 0;
    *out = enable;
    return 1;
}

struct line_settings {
    int32_t rate;
    uint8_t data_bits;
    uint8_t stop_bits;
    char parity;
    uint8_t flow;
};

// Translates the open record's codes; false for the first rejected one.
bool translate(const zq_uart_param_t& p, line_settings* out) {
    static constexpr int32_t rates[] = {0, 600,   1200,  2400,  4800,  9600,
                                        0, 19200, 38400, 57600, 115200};
    if (p.uiBaud >= std::size(rates) || rates[p.uiBaud] == 0) return false;
    out->rate = rates[p.uiBaud];
    if (p.uiDataBits > 3) return false;
    out->data_bits = static_cast<uint8_t>(5 + p.uiDataBits);
    if (p.uiStopBits != 0 && p.uiStopBits != 2) return false;
    out->stop_bits = p.uiStopBits == 0 ? 1 : 2;
    static constexpr char parities[] = {'N', 'O', 'E'};
    if (p.uiParity >= std::size(parities)) return false;
    out->parity = parities[p.uiParity];
    if (p.uiFlowCtrl > 2) return false;
    out->flow = static_cast<uint8_t>(p.uiFlowCtrl);
    return true;
}

}  // namespace

constexpr uint8_t k_empty_reset[1] = {0};

const library_traits k_library = {
    .name = "zq_uart",
    .reply_poll_ms = 2,
    .partial_frame_ms = partial_frame_ms,
    .version = {1, 0, 5, 0},
    .affix_enable_value = affix_enable_value,
    .affix_data_len = affix_data_len,
    .heartbeat_followup_type = SC_CMD_SET,
    .heartbeat_followup_keeps_save = false,
    .heartbeat_time_max = 0x7FFFFFFF,
    .reset_payload = std::span<const uint8_t>(k_empty_reset, 0),
    .scan_sw_payload = scan_sw_payload,
    .setcode_sw_payload = setcode_sw_payload,
};

namespace transport {

void start() {
    hal_uart_rcv_data_fun_register(_zs_uart_rcv_data_cb);
    iPortOpen.store(0);  // every init starts with the port closed to commands
}

void stop() {}  // the port stays as the application left it

bool accepts_commands() {
    return iPortOpen.load() == 1;
}

uint32_t before_frame() {
    const uint8_t wake = 0x00;
    uart_send(&wake, 1);
    return k_wake_pause_ms;
}

uint32_t receive(uint8_t* dst, uint32_t capacity) {
    const int32_t n = hal_uart_rcv(dst, static_cast<int32_t>(capacity), 0);
    return n > 0 ? static_cast<uint32_t>(n) : 0;
}

}  // namespace transport

namespace link {

int32_t send(const uint8_t* data, uint32_t length) {
    return uart_send(data, length);
}

}  // namespace link
}  // namespace zq

namespace zq {
namespace {

int32_t uart_open(const zq_uart_param_t& param) {
    callbacks::lifecycle_scope scope;
    if (!scope.entered()) return -1;
    if (param.ucDevPath[0] == '\0') return -1;
    // A path must end within its 32 bytes.
    if (std::memchr(param.ucDevPath, '\0', sizeof param.ucDevPath) == nullptr) return -1;
    iPortOpen.store(0);
    char path[sizeof param.ucDevPath] = {};
    std::strcpy(path, param.ucDevPath);
    line_settings line{};
    if (!translate(param, &line)) return -1;
    const int32_t r =
        hal_uart_init(path, line.rate, line.data_bits, line.stop_bits, line.parity, line.flow);
    if (r != 0) return r;
    s_iLineRate.store(line.rate);
    report_comm_state(1);  // commands are let through only after the callback returned
    iPortOpen.store(1);
    return 0;
}

int32_t uart_close() {
    callbacks::lifecycle_scope scope;
    if (!scope.entered()) return -1;
    iPortOpen.store(0);
    transport_lost();  // what is queued or waits for an answer fails now
    hal_uart_deinit();
    report_comm_state(0);
    return 0;
}

}  // namespace
}  // namespace zq

extern "C" {

int32_t zq_scanner_uart_open(zq_uart_param_t param) {
    return zq::c_api_guard([&] { return zq::uart_open(param); });
}

int32_t zq_scanner_uart_close(void) {
    return zq::c_api_guard([] { return zq::uart_close(); });
}

}  // extern "C"
