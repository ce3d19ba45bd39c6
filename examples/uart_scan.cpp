// SPDX-License-Identifier: MIT
// uart_scan: a scanner on a serial line with libzq_uart, in C++.
//
//   uart_scan <device> [seconds] [trigger-mode]
//
// Opens the serial port at 115200 baud, 8 data bits, no parity, 1 stop bit, prints the
// scanner's trigger mode, sets a new one (saved in the scanner) when asked, and prints
// every barcode for the given number of seconds (default 10; 0: until Ctrl-C). It ends
// early when the library reports the port closed.
//
// Build against the installed tree with CMake (see CMakeLists.txt in this folder) or with
//   c++ -std=c++17 uart_scan.cpp $(pkg-config --cflags --libs zq_uart) -o uart_scan
// Run it without hardware against the virtual scanner's pseudo-terminal:
//   zq_virtual_scanner --pty        # prints e.g. /dev/pts/3; type barcodes there
//   ./uart_scan /dev/pts/3
#include <zq_uart.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

std::atomic<bool> s_open{false};  // set by the library's threads, read by main
volatile std::sig_atomic_t s_stop = 0;

// Runs on the library's receive thread; the data are valid during the call only.
int32_t on_barcode(uint8_t type, uint8_t* data, int32_t length) {
    std::printf("barcode type %u: %.*s\n", type, static_cast<int>(length),
                reinterpret_cast<const char*>(data));
    std::fflush(stdout);
    return 0;
}

// Runs on the thread that opens or closes the port. No commands from here.
void on_state(uint8_t state) {
    std::printf("%s\n", state ? "port open" : "port closed");
    std::fflush(stdout);
    s_open = state != 0;
}

void on_signal(int) {
    s_stop = 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <device> [seconds] [trigger-mode]\n", argv[0]);
        return 2;
    }
    const double seconds = argc > 2 ? std::atof(argv[2]) : 10;
    const int new_mode = argc > 3 ? std::atoi(argv[3]) : -1;
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);

    char version[64] = {};
    zq_scanner_get_version(version, sizeof version);
    std::printf("libzq_uart %s (header %s)\n", version, ZQ_UART_VERSION_STRING);

    zq_uart_param_t port{};
    std::strncpy(port.ucDevPath, argv[1], sizeof port.ucDevPath - 1);
    port.uiBaud = 10;     // 115200
    port.uiDataBits = 3;  // 8
    port.uiStopBits = 0;  // 1
    port.uiParity = 0;    // none
    port.uiFlowCtrl = 0;  // none
    if (zq_scanner_decode_data_fun_register(on_barcode) < 0 ||
        zq_scanner_comm_state_fun_register(on_state) < 0 || zq_scanner_init() < 0) {
        std::fprintf(stderr, "cannot start libzq_uart\n");
        return 1;
    }
    if (zq_scanner_uart_open(port) < 0) {
        std::fprintf(stderr, "cannot open %s\n", port.ucDevPath);
        zq_scanner_deinit();
        return 1;
    }

    std::printf("trigger mode: %d\n", zq_scanner_get_trigger_mode());
    if (new_mode >= 0) {
        if (zq_scanner_set_trigger_mode(new_mode, 1) == 0) {
            std::printf("trigger mode set to %d (saved)\n", new_mode);
        } else {
            std::printf("the scanner refused trigger mode %d\n", new_mode);
        }
    }
    const bool decoding = zq_scanner_decode_start() == 0;
    std::fflush(stdout);

    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    while (!s_stop && s_open && (seconds <= 0 || std::chrono::steady_clock::now() < end)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (decoding && s_open) zq_scanner_decode_stop();
    zq_scanner_uart_close();
    zq_scanner_deinit();
    std::printf("done\n");
    return 0;
}
