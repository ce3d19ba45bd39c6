// SPDX-License-Identifier: MIT
// A small libzq_hidpos application for the launcher tests, run under the preload object.
//   hidpos_probe scan     waits for the scanner, prints "barcode <type> <data>" for the
//                         first barcode after a decode start
//   hidpos_probe replug   sets trigger mode 2 saved and light state 2 not saved, unplugs
//                         and plugs the virtual scanner (SIGUSR1, SIGUSR2), prints
//                         "trigger <mode> light <state>" as read afterwards
//   hidpos_probe get      prints "trigger <mode> light <state>"
//   hidpos_probe wait_replug      waits until the scanner is unplugged and plugged from
//                                 outside
//   hidpos_probe own_signal       handles SIGUSR1 itself (installed before init), raises it,
//                                 prints "own SIGUSR1 <times handled>", then waits as
//                                 wait_replug does
// Every state change prints "state <n>". Exit code 0, or 1 when something did not come.
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "zq_hidpos.h"

namespace {

std::mutex s_mu;
std::condition_variable s_cv;
std::vector<int> s_states;
std::string s_barcode;
volatile sig_atomic_t s_own_signals = 0;

void on_own_signal(int) {
    s_own_signals = s_own_signals + 1;
}

int32_t on_barcode(uint8_t type, uint8_t* data, int32_t length) {
    std::lock_guard lock(s_mu);
    if (s_barcode.empty()) {
        s_barcode = std::to_string(type) + " " + std::string(reinterpret_cast<char*>(data), length);
    }
    s_cv.notify_all();
    return 0;
}

void on_state(uint8_t state) {
    std::printf("state %d\n", state);
    std::fflush(stdout);
    std::lock_guard lock(s_mu);
    s_states.push_back(state);
    s_cv.notify_all();
}

template <typename P>
bool wait_for(P done) {
    std::unique_lock lock(s_mu);
    return s_cv.wait_for(lock, std::chrono::seconds(20), done);
}

bool wait_states(size_t count) {
    return wait_for([count] { return s_states.size() >= count; });
}

void print_settings() {
    std::printf("trigger %d light %d\n", zq_scanner_get_trigger_mode(),
                zq_scanner_get_light_state());
}

int run(const std::string& what) {
    if (!wait_states(1)) return 1;
    if (what == "scan") {
        if (zq_scanner_decode_start() != 0) return 1;
        if (!wait_for([] { return !s_barcode.empty(); })) return 1;
        zq_scanner_decode_stop();
        std::lock_guard lock(s_mu);
        std::printf("barcode %s\n", s_barcode.c_str());
        return 0;
    }
    if (what == "replug") {
        if (zq_scanner_set_trigger_mode(2, 1) != 0 || zq_scanner_set_light_state(2, 0) != 0) {
            return 1;
        }
        raise(SIGUSR1);
        if (!wait_states(2)) return 1;
        raise(SIGUSR2);
        if (!wait_states(3)) return 1;
        print_settings();
        return 0;
    }
    if (what == "own_signal") {
        raise(SIGUSR1);
        std::printf("own SIGUSR1 %d\n", static_cast<int>(s_own_signals));
        std::fflush(stdout);
    }
    if (what == "wait_replug" || what == "own_signal") return wait_states(3) ? 0 : 1;
    if (what == "get") {
        print_settings();
        return 0;
    }
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    if (std::strcmp(argv[1], "own_signal") == 0) signal(SIGUSR1, on_own_signal);
    zq_scanner_decode_data_fun_register(on_barcode);
    zq_scanner_comm_state_fun_register(on_state);
    if (zq_scanner_init() != 0) return 1;
    const int code = run(argv[1]);
    std::fflush(stdout);
    zq_scanner_deinit();
    return code;
}
