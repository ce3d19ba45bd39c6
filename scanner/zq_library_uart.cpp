// libzq_uart: the serial build of the core, and the open and close calls.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/c_api_guard.h"
#include "base/zq_debug.h"
#include "hal/hal_uart_internal.h"
#include "include/zq_hal_uart.h"
#include "include/zq_protocol.h"
#include "include/zq_uart.h"
#include "scanner/zq_callbacks.h"
#include "scanner/zq_library.h"
#include "scanner/zq_name_clash.h"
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

// Bytes may reach the reader in chunks (a USB serial bridge passes on up to 64 at a
// time): a frame that has had no bytes for 290 ms and twice the line time of 64 bytes
// (ten bits a byte) is not coming. In all it may take a second, and for each byte 10 ms
// or four times its line time, whichever is longer: a sender pacing its bytes far below
// the line's speed still gets its frame through (64 KiB at 115200: 11 minutes at most).
partial_frame_limits partial_frame_ms(uint32_t frame_len) {
    const uint64_t rate = static_cast<uint64_t>(std::max(s_iLineRate.load(), 600));
    const uint64_t idle = 290 + uint64_t{64} * 10 * 2 * 1000 / rate;
    const uint64_t per_byte_us = std::max<uint64_t>(10'000, 10 * 4 * 1'000'000 / rate);
    return {.idle_ms = static_cast<uint32_t>(idle),
            .cap_ms = static_cast<uint32_t>(1000 + uint64_t{frame_len} * per_byte_us / 1000)};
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

// Translates the open record's codes; false for the first rejected one.
bool translate(const zq_uart_param_t& p, uart_line* out) {
    static constexpr int32_t rates[] = {0, 600,   1200,  2400,  4800,  9600,
                                        0, 19200, 38400, 57600, 115200};
    if (p.uiBaud >= std::size(rates) || rates[p.uiBaud] == 0) return false;
    out->baud = rates[p.uiBaud];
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

// The application's calls that change the port or the library's state (open, close, and
// the transport's start and stop within init and deinit) run one at a time. Never held by
// the serial reader thread, which open and close may wait for.
std::mutex s_call_lock;
// What commands may pass depends on, and the reports of its changes (the serial reader's
// line changes among them) are decided in one order under this lock.
std::mutex s_state_lock;
bool s_initialised = false;  // s_state_lock: between the transport's start and stop
bool s_port_kept = false;    // s_state_lock: the application's port is open (its line may be lost)

// Line changes of the open port, on the serial reader thread.
void _zs_uart_line_cb(uint8_t state) {
    std::lock_guard lock(s_state_lock);
    if (state == 0) {
        iPortOpen.store(0);
        transport_lost();  // commands already on their way fail now
        // Outside init and deinit the application was told 0 already.
        if (s_initialised) report_comm_state(0);
        return;
    }
    if (!s_initialised || !s_port_kept) return;
    // The application learns of the return only through the callback, so commands are let
    // through before it runs.
    iPortOpen.store(1);
    report_comm_state(1);
}

}  // namespace

constexpr uint8_t k_empty_reset[1] = {0};

const library_traits k_library = {
    .name = "zq_uart",
    .reply_poll_ms = 2,
    .partial_frame_ms = partial_frame_ms,
    .version = {ZQ_UART_VERSION_MAJOR, ZQ_UART_VERSION_MINOR, ZQ_UART_VERSION_PATCH, 0},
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

// A port that the application left open across deinit and init, with its line up, takes
// commands again: init reports 1 on its thread, from where commands already pass.
int32_t start() {
    std::lock_guard calls(s_call_lock);
    hal_uart_rcv_data_fun_register(_zs_uart_rcv_data_cb);
    uart_line_fun_register(_zs_uart_line_cb);
    std::lock_guard lock(s_state_lock);
    s_initialised = true;
    if (s_port_kept && uart_line_up()) {
        iPortOpen.store(1);
        report_comm_state(1);
    }
    return 0;
}

// The port stays as the application left it, closed to commands until the next init.
void stop() {
    std::lock_guard calls(s_call_lock);
    std::lock_guard lock(s_state_lock);
    s_initialised = false;
    if (iPortOpen.exchange(0) == 1) report_comm_state(0);
}

bool accepts_commands() {
    return iPortOpen.load() == 1 && uart_line_up();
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

int32_t open_port(const zq_uart_param_t& param) {
    callbacks::lifecycle_scope scope;
    if (!scope.entered()) return refuse(EDEADLK);
    if (api_names_clash()) return refuse(k_errno_name_clash);
    // Everything is checked, and the new port opened, before the current one is touched:
    // a failed open changes nothing.
    if (param.ucDevPath[0] == '\0') return refuse(EINVAL);
    // A path must end within its 32 bytes.
    if (std::memchr(param.ucDevPath, '\0', sizeof param.ucDevPath) == nullptr)
        return refuse(EINVAL);
    const char* path = param.ucDevPath;  // the record is the call's own copy, checked above
    uart_line line{};
    if (!translate(param, &line)) return refuse(EINVAL);
    std::lock_guard calls(s_call_lock);
    {
        std::lock_guard lock(s_state_lock);
        if (!s_initialised) return refuse(k_errno_not_initialised);
    }
    errno = 0;
    const int64_t generation = uart_open(path, line, true);
    if (generation < 0) {
        const int error = errno != 0 ? errno : ENODEV;
        debug::print(debug::k_events, "cannot open %s: %s", path, std::strerror(error));
        return refuse(error);
    }
    {
        // The earlier port's reader has ended: no line change of it can come any more.
        std::lock_guard lock(s_state_lock);
        iPortOpen.store(0);
        s_port_kept = true;
    }
    s_iLineRate.store(line.baud);
    report_comm_state(1);  // commands are let through only after the callback returned
    iPortOpen.store(1);
    // From here on a loss of the line is reported (after the 1 above).
    uart_release_reports(generation);
    return 0;
}

int32_t close_port() {
    callbacks::lifecycle_scope scope;
    if (!scope.entered()) return refuse(EDEADLK);
    if (api_names_clash()) return refuse(k_errno_name_clash);
    std::lock_guard calls(s_call_lock);
    {
        std::lock_guard lock(s_state_lock);
        iPortOpen.store(0);
        s_port_kept = false;
    }
    transport_lost();  // what is queued or waits for an answer fails now
    hal_uart_deinit();
    report_comm_state(0);
    return 0;
}

}  // namespace
}  // namespace zq

extern "C" {

int32_t zq_scanner_uart_open(zq_uart_param_t param) {
    return zq::c_api_guard([&] { return zq::open_port(param); });
}

int32_t zq_scanner_uart_close(void) {
    return zq::c_api_guard([] { return zq::close_port(); });
}

}  // extern "C"
