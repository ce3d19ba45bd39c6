// SPDX-License-Identifier: MIT
// zq_windows_hidpos: console demo of libzq_hidpos. Loads the library at run time from
// ../../../lib/ (relative to the working directory), prints its version, registers two
// printing callbacks, initialises it and maps key presses to library calls.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "demo_console.h"
#include "demo_entries.h"

namespace {

using zq::demo::console;

// Decoded barcodes so far. Only the library's receive thread touches it.
std::atomic<int32_t> s_iDecodeCount{0};

int32_t demo_decode_data_cb(uint8_t type, uint8_t* data, int32_t length) {
    const int32_t count = s_iDecodeCount.fetch_add(1, std::memory_order_relaxed) + 1;
    // The library puts a 0 byte after the data; the precision bounds the text all the same.
    std::printf("[%03d][%02d]len:%d,data:%.*s\r\n", count, type, length,
                length > 0 ? static_cast<int>(length) : 0, reinterpret_cast<const char*>(data));
    return 0;
}

void demo_comm_state_cb(uint8_t state) {
    std::printf("scanner usb hidpos state:%d\r\n", state);
}

// The demo never calls zq_scanner_deinit and never unloads the library, whose threads run
// until the process ends. It therefore ends without exit-time destructors or handlers,
// which would otherwise tear down the library's state under its running threads.
[[noreturn]] void end_demo(int code) {
    std::fflush(stdout);
    _exit(code);
}

// Start-up calls through entries that are not bound count as failed calls.
template <typename Fn, typename... Args>
bool failed(console& con, const zq::demo::entry<Fn>& e, Args... args) {
    const auto r = zq::demo::call(con, e, args...);
    return !r || *r < 0;
}

}  // namespace

int main() {
    // Each line is written out at its end: the demo is interactive, and its callbacks print
    // from the library's threads.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    console con(stdin, stdout);

    zq::demo::entry_table entries;
    zq::demo::bind_entries(zq::demo::k_library_path, entries, stdout);

    char version[64] = {};
    (void)zq::demo::call(con, entries.zq_scanner_get_version, version,
                         static_cast<uint8_t>(sizeof version));
    con.print("windows zq usb hidpos demo ver:%.*s\r\n",
              static_cast<int>(strnlen(version, sizeof version)), version);

    if (failed(con, entries.zq_scanner_decode_data_fun_register, demo_decode_data_cb)) {
        con.write("zq_scanner_decode_data_fun_register fail!!!\r\n");
        end_demo(1);
    }
    if (failed(con, entries.zq_scanner_comm_state_fun_register, demo_comm_state_cb)) {
        con.write("zq_scanner_comm_state_fun_register fail!!!\r\n");
        end_demo(1);
    }
    if (failed(con, entries.zq_scanner_init)) {
        con.write("zq_scanner_init fail!!!\r\n");
        std::fflush(stdout);
        (void)con.read_char();
        end_demo(1);
    }
    zq::demo::print_short_menu(con);
    zq::demo::run_key_loop(entries, con);
    end_demo(0);
}
