// SPDX-License-Identifier: MIT
// The case runner of the library guest programs: the record of what the library reported
// through its callbacks and the checks both programs make on it, this process's threads and
// descriptors, the watchdog that ends a hung case, latency summaries, and the loop that runs a
// program's case table and reports each case on the console.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "event_recorder.h"
#include "guest_util.h"

namespace zq::vs {
class virtual_scanner;
}

namespace zq::vm {

// The scanner's trigger-mode setting, the value the cases read and write through the library.
constexpr uint16_t k_trigger_mode_id = 0x1000;

// Durations collected over the cases, printed as one INFO line at the end.
class latency {
  public:
    // `decimals`: the digits after the point in the printed milliseconds.
    explicit latency(int decimals) : decimals_(decimals) {}
    void add(double ms) { ms_.push_back(ms); }
    // "what: n=N min X ms, median X ms, max X ms"; nothing when none was added.
    void print(const char* what);

  private:
    int decimals_;
    std::vector<double> ms_;
};

// ---- what the library reports --------------------------------------------------------------

struct state_event {
    uint8_t state;
    clock::time_point at;
    std::thread::id thread;  // the thread the library reported on
};

struct decode_event {
    uint8_t type;
    std::string data;
    clock::time_point at;
};

// The comm-state and decode reports of the library, in order, with the time of each.
class callback_recorder {
  public:
    void record_state(uint8_t state);
    void record_decode(uint8_t type, const uint8_t* data, int32_t length);

    size_t state_count() const { return states_.size(); }
    size_t decode_count() const { return decodes_.size(); }
    std::vector<state_event> states_since(size_t from) const;
    std::vector<decode_event> decodes_since(size_t from) const;
    // Whether at least `count` reports have come in before the timeout.
    bool wait_states(size_t count, std::chrono::milliseconds timeout) const {
        return states_.wait_for_count(count, timeout);
    }
    bool wait_decodes(size_t count, std::chrono::milliseconds timeout) const {
        return decodes_.wait_for_count(count, timeout);
    }

  private:
    zq::test::event_recorder<state_event> states_;
    zq::test::event_recorder<decode_event> decodes_;
};

// The states as "[0 1 0]".
std::string sequence_text(const std::vector<state_event>& events);
// Empty when `events` is exactly `expected`, else both sequences.
std::string expect_states(const std::vector<state_event>& events,
                          const std::vector<uint8_t>& expected);

// Empty when `get` (the library's trigger-mode get) answers `expected`. With `preset`, that
// scanner is given the value first.
std::string check_trigger_mode(zq::vs::virtual_scanner* preset, uint32_t expected,
                               const std::function<int32_t()>& get);

// Decoding on through `decode(true)`: `count` barcodes "<prefix>1000", "<prefix>1001"... sent
// by the scanner, each of which must reach the decode callback as type 3 with its text within
// 3 s (the time from the scanner's write to the callback goes into `to_callback`); then
// decoding off through `decode(false)`. Empty string when all that held.
std::string check_barcodes(zq::vs::virtual_scanner& scanner, const callback_recorder& reports,
                           const std::string& prefix, int count, latency& to_callback,
                           const std::function<int32_t(bool on)>& decode);

// The two checks above through the calls of zq_scanner.h (guest_scanner_checks.cpp), for the
// programs that link libzq_hidpos or libzq_uart.
std::string check_trigger_mode(zq::vs::virtual_scanner* preset, uint32_t expected);
std::string check_barcodes(zq::vs::virtual_scanner& scanner, const callback_recorder& reports,
                           const std::string& prefix, int count, latency& to_callback);

// A barcode frame of `frame_size` bytes written by the scanner in chunks of `chunk` bytes,
// the k-th not before start + k * period, as a slow scanner sends a long barcode: it must
// reach the decode callback whole within 5 s of its last chunk. Empty string when it did.
std::string check_paced_barcode(zq::vs::virtual_scanner& scanner, const callback_recorder& reports,
                                size_t frame_size, size_t chunk, std::chrono::microseconds period);

// ---- this process: threads and descriptors -------------------------------------------------

struct thread_use {
    int tid;
    std::string name;
    long ticks;  // CPU time, user and system
};

// Every thread of this process with the ticks it used during one quiet second; one INFO line
// per thread.
std::vector<thread_use> thread_use_in_one_second();
size_t thread_count();
bool thread_named(const std::string& name);
// Descriptors of this process that refer to `path`.
int descriptors_to(const std::string& path);

// ---- running the cases ---------------------------------------------------------------------

// Ends the program with a FAIL line for the running case once one case has run longer than
// `limit`, so that a hung case ends the program instead of the whole VM run.
void start_watchdog(std::chrono::seconds limit);
// The case that runs from now on, for the watchdog.
void begin(const char* name);

struct guest_case {
    const char* name;
    std::string (*run)();  // empty string: passed; else the reason it failed
};

// Runs the cases in order: an INFO line with each one's duration, then its PASS or FAIL line;
// `recover` runs after a failed case (under the watchdog as case "recover").
void run_cases(results& results, std::span<const guest_case> cases, void (*recover)());

}  // namespace zq::vm
