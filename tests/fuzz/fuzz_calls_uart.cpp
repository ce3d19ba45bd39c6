// libzq_uart's exported calls in any order, against the virtual scanner on a real
// pseudo-terminal: init, deinit, open (good and bad records, also before init), close
// (also before the first init), commands with small buffers and odd parameters, null
// callback registrations, barcodes from the scanner. Each input is a short sequence of
// such steps, one byte (and its argument bytes) per step.
//
// Invariant: every call returns a value, or -1 with an errno that the library's table
// names (or the system's error of the serial open); no crash, no hang (every command
// returns within its time-out, and the scanner answers at once).
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "pty_link.h"
#include "zq_uart.h"

namespace {

constexpr size_t k_max_steps = 12;

int32_t on_decode(uint8_t, uint8_t*, int32_t) {
    return 0;
}
void on_state(uint8_t) {}

bool allowed(int error) {
    switch (error) {
        case EINVAL:
        case ESHUTDOWN:
        case ENODEV:
        case ENOBUFS:
        case ENOMEM:
        case ETIMEDOUT:
        case EPROTO:
        case EBADMSG:
        case EIO:
        case ECANCELED:
        case EDEADLK:
        case ENOTUNIQ:
        case ENOENT:
        case EACCES:
        case ENOTTY:
        case EBUSY:
        case ENXIO:
        case EAGAIN:
        case EMFILE:
        case ENFILE:
            return true;
        default:
            return false;
    }
}

void check(const char* call, int32_t r) {
    if (r >= 0) return;
    const int error = errno;
    if (r == -1 && allowed(error)) return;
    std::fprintf(stderr, "%s returned %d with errno %d (%s)\n", call, r, error,
                 std::strerror(error));
    std::abort();
}

#define CALL(expr)            \
    do {                      \
        errno = 0;            \
        check(#expr, (expr)); \
    } while (0)

zq::vs::pty_link& link() {
    static zq::vs::pty_link& l = *new zq::vs::pty_link;  // one line for the whole run
    return l;
}

zq_uart_param_t good_record() {
    zq_uart_param_t p{};
    std::strncpy(p.ucDevPath, link().slave_path().c_str(), sizeof p.ucDevPath - 1);
    p.uiBaud = 10;
    p.uiDataBits = 3;
    return p;
}

zq_uart_param_t bad_record(uint8_t how) {
    zq_uart_param_t p = good_record();
    switch (how % 6) {
        case 0:
            std::memset(p.ucDevPath, 'a', sizeof p.ucDevPath);
            break;  // unterminated
        case 1:
            p.ucDevPath[0] = '\0';
            break;
        case 2:
            p.uiBaud = how;
            break;
        case 3:
            p.uiDataBits = 4u + how;
            break;
        case 4:
            std::strcpy(p.ucDevPath, "/dev/null");
            break;
        case 5:
            std::strcpy(p.ucDevPath, "/dev/zq-no-such-port");
            break;
    }
    return p;
}

// The next byte of the input, 0 past its end.
struct reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool more() const { return at < size; }
    uint8_t next() { return at < size ? data[at++] : 0; }
};

void step(reader& in) {
    const uint8_t op = in.next();
    uint8_t buffer[8] = {};
    switch (op % 16) {
        case 0:
            CALL(zq_scanner_init());
            break;
        case 1:
            CALL(zq_scanner_deinit());
            break;
        case 2:
            CALL(zq_scanner_uart_open(good_record()));
            break;
        case 3:
            CALL(zq_scanner_uart_open(bad_record(in.next())));
            break;
        case 4:
            CALL(zq_scanner_uart_close());
            break;
        case 5:
            CALL(zq_scanner_decode_start());
            break;
        case 6:
            CALL(zq_scanner_get_trigger_mode());
            break;
        case 7:
            CALL(zq_scanner_get_prefix(buffer, in.next() % (sizeof buffer + 1)));
            break;
        case 8:
            CALL(zq_scanner_get_version(reinterpret_cast<char*>(buffer), in.next() % 4));
            break;
        case 9:
            CALL(zq_scanner_decode_data_fun_register(in.next() % 2 ? on_decode : nullptr));
            CALL(zq_scanner_comm_state_fun_register(in.next() % 2 ? on_state : nullptr));
            break;
        case 10: {
            uint8_t id[2] = {in.next(), in.next()};
            CALL(zq_cmd_get_process(id, buffer, in.next() % (sizeof buffer + 1)));
            break;
        }
        case 11: {
            uint8_t id[2] = {in.next(), in.next()};
            uint8_t data[4] = {in.next(), in.next(), in.next(), in.next()};
            CALL(zq_cmd_set_process(id, data, in.next() % 5, in.next() % 2, in.next() % 2));
            break;
        }
        case 12:
            CALL(zq_scanner_set_beep_volume(in.next(), 0));
            break;
        case 13:
            CALL(zq_scanner_scan_sw(in.next()));
            break;
        case 14:
            CALL(zq_scanner_set_prefix(op & 0x10 ? nullptr : buffer,
                                       in.next() % (sizeof buffer + 1), 0));
            break;
        case 15:
            link().scanner().send_decode(3, "FZ");
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    link();
    zq_scanner_decode_data_fun_register(on_decode);
    zq_scanner_comm_state_fun_register(on_state);
    reader in{data, size};
    for (size_t n = 0; n < k_max_steps && in.more(); ++n) step(in);
    // Each input starts from the same state: port closed, library down.
    CALL(zq_scanner_uart_close());
    CALL(zq_scanner_deinit());
    return 0;
}
