// SPDX-License-Identifier: MIT
// The case runner of the library guest programs: callback record and shared checks, threads
// and descriptors, watchdog, latency summaries and the case loop.
#include "guest_cases.h"

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "virtual_scanner.h"

namespace zq::vm {

using namespace std::chrono_literals;

// ---- what the library reports --------------------------------------------------------------

void callback_recorder::record_state(uint8_t state) {
    // Time and thread are taken inside the callback, since a reader could not recover either one
    // later. The open check relies on the thread.
    states_.push({state, clock::now(), std::this_thread::get_id()});
}

// The bytes are copied into a string, so the record does not depend on the library's buffer after
// the callback. A negative length is stored as empty text.
void callback_recorder::record_decode(uint8_t type, const uint8_t* data, int32_t length) {
    decodes_.push(
        {type,
         std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(std::max(length, 0))),
         clock::now()});
}

namespace {

// Works on its own copy of the events. With five events and `from` 3 it returns the last two; a
// start at or past the end gives an empty vector.
template <class Event>
std::vector<Event> tail(std::vector<Event> events, size_t from) {
    if (from >= events.size()) return {};
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(from));
    return events;
}

}  // namespace

std::vector<state_event> callback_recorder::states_since(size_t from) const {
    return tail(states_.events(), from);
}

std::vector<decode_event> callback_recorder::decodes_since(size_t from) const {
    return tail(decodes_.events(), from);
}

// States 0 and 1 give "[0 1]" and no events give "[]"; the size test leaves out the blank before
// the first number.
std::string sequence_text(const std::vector<state_event>& events) {
    std::string text = "[";
    for (const auto& event : events) {
        if (text.size() > 1) text += ' ';
        text += std::to_string(event.state);
    }
    return text + "]";
}

std::string expect_states(const std::vector<state_event>& events,
                          const std::vector<uint8_t>& expected) {
    // Sizes are compared first, which keeps the index within both vectors. A correct beginning
    // with a missing or extra report is therefore a mismatch.
    bool same = events.size() == expected.size();
    for (size_t i = 0; same && i < events.size(); ++i) same = events[i].state == expected[i];
    if (same) return {};
    std::vector<state_event> wanted;
    // The expected values are wrapped as events so that both sides of the message are rendered by
    // the same function.
    for (uint8_t state : expected) wanted.push_back({state, {}, {}});
    return "comm-state reports " + sequence_text(events) + ", expected " + sequence_text(wanted);
}

std::string check_trigger_mode(zq::vs::virtual_scanner* preset, uint32_t expected,
                               const std::function<int32_t()>& get) {
    // With a null preset the scanner keeps its value and the caller must already know what to
    // expect.
    if (preset != nullptr) preset->set_numeric(k_trigger_mode_id, expected);
    const auto start = clock::now();
    const int32_t value = get();
    const double ms = ms_since(start);
    if (value != static_cast<int32_t>(expected))
        return "the trigger-mode get returned " + std::to_string(value) + ", expected " +
               std::to_string(expected) + " (" + std::to_string(static_cast<int>(ms)) + " ms)";
    return {};
}

std::string check_barcodes(zq::vs::virtual_scanner& scanner, const callback_recorder& reports,
                           const std::string& prefix, int count, latency& to_callback,
                           const std::function<int32_t(bool on)>& decode) {
    if (int32_t rc = decode(true); rc != 0) return "decode start returned " + std::to_string(rc);
    // Checked without waiting: decode start must have taken effect in the scanner by the time it
    // returns.
    if (!scanner.decoding()) return "the scanner is not decoding after decode start";
    for (int i = 0; i < count; ++i) {
        const std::string text = prefix + std::to_string(1000 + i);
        // Counted before each send, and the next barcode waits for this one's callback, so the
        // first new event belongs to this text.
        const size_t before = reports.decode_count();
        const auto written = clock::now();
        scanner.send_decode(3, text);
        if (!reports.wait_decodes(before + 1, 3s)) return "no decode callback for " + text;
        const auto got = reports.decodes_since(before).front();
        if (got.type != 3 || got.data != text)
            return "decode callback got type " + std::to_string(got.type) + " \"" + got.data +
                   "\", expected 3 \"" + text + "\"";
        to_callback.add(ms_between(written, got.at));
    }
    // Reached only on success; after an earlier failure the scanner is left decoding.
    if (int32_t rc = decode(false); rc != 0) return "decode stop returned " + std::to_string(rc);
    return {};
}

std::string check_paced_barcode(zq::vs::virtual_scanner& scanner, const callback_recorder& reports,
                                size_t frame_size, size_t chunk, std::chrono::microseconds period) {
    // The text is ten characters shorter than frame_size, 990 for 1000, and empty for sizes up to
    // ten. The characters cycle through '!' to 'z', so swapped or damaged chunks generally change
    // the text.
    std::string text;
    while (text.size() + 10 < frame_size) text.push_back(static_cast<char>('!' + text.size() % 90));
    zq::vs::bytes payload(text.size() + 1, 3);  // the code type, then the text
    std::copy(text.begin(), text.end(), payload.begin() + 1);
    const zq::vs::bytes frame =
        zq::vs::virtual_scanner::build_frame(zq::vs::wire::SC_CMD_DECODE_DATA, payload);
    const size_t before = reports.decode_count();
    const auto start = clock::now();
    // Each chunk has its own deadline counted from `start`, so time spent sending does not add up.
    // A 100-byte frame in chunks of 40 goes out as 40, 40 and 20 bytes at 0, 1 and 2 periods.
    // `chunk` must not be zero, or the loop would never advance.
    for (size_t at = 0, k = 0; at < frame.size(); at += chunk, ++k) {
        std::this_thread::sleep_until(start + k * period);
        const size_t end = std::min(frame.size(), at + chunk);
        scanner.send_raw(zq::vs::bytes(frame.begin() + static_cast<long>(at),
                                       frame.begin() + static_cast<long>(end)));
    }
    if (!reports.wait_decodes(before + 1, std::chrono::seconds(5)))
        return "no decode callback for a frame of " + std::to_string(frame_size) +
               " bytes sent in " + std::to_string(static_cast<long>(ms_since(start))) + " ms";
    const auto got = reports.decodes_since(before).front();
    // Only the lengths are reported, as the text may be very long.
    if (got.type != 3 || got.data != text)
        return "decode callback got type " + std::to_string(got.type) + " and " +
               std::to_string(got.data.size()) + " bytes, expected 3 and " +
               std::to_string(text.size());
    info("frame of %zu bytes in chunks of %zu: sent in %.0f ms", frame_size, chunk,
         ms_since(start));
    return {};
}

// ---- threads of this process ---------------------------------------------------------------

namespace {

struct thread_times {
    std::string name;
    // User plus system time, in the kernel's clock ticks.
    long ticks = 0;
};

// Keyed by thread ID. An unreadable task directory gives an empty map.
std::map<int, thread_times> read_thread_times() {
    std::map<int, thread_times> times;
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return times;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream stat("/proc/self/task/" + std::string(entry->d_name) + "/stat");
        std::string line;
        // A thread can end between the directory read and this one; it is then left out.
        if (!std::getline(stat, line)) continue;
        // The name may itself contain blanks and parentheses, so it runs from the first '(' to the
        // last ')'. Splitting the whole line at blanks would shift the later fields.
        const size_t open = line.find('(');
        const size_t close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        thread_times t;
        t.name = line.substr(open + 1, close - open - 1);
        // Skips the parenthesis and the blank after it, so the first field read is the state.
        std::istringstream fields(line.substr(close + 2));
        std::string field;
        long utime = 0;
        long stime = 0;
        // Fields after the name start at 3 (state); utime and stime are 14 and 15.
        for (int n = 3; n <= 15 && fields >> field; ++n) {
            if (n == 14) utime = std::atol(field.c_str());
            if (n == 15) stime = std::atol(field.c_str());
        }
        t.ticks = utime + stime;
        times[std::atoi(entry->d_name)] = t;
    }
    ::closedir(dir);
    return times;
}

}  // namespace

std::vector<thread_use> thread_use_in_one_second() {
    auto first = read_thread_times();
    std::this_thread::sleep_for(1s);
    auto second = read_thread_times();
    std::vector<thread_use> uses;
    for (const auto& [tid, after] : second) {
        // A thread missing from the first sample started in between, and all its ticks count. One
        // that went from 120 to 125 used 5. Threads that ended meanwhile are not reported.
        auto it = first.find(tid);
        const long used = after.ticks - (it == first.end() ? 0 : it->second.ticks);
        info("  thread %d %-16s %ld ticks in 1 s", tid, after.name.c_str(), used);
        uses.push_back({tid, after.name, used});
    }
    return uses;
}

size_t thread_count() {
    return read_thread_times().size();
}

// Linux keeps at most 15 characters of a thread name, so a longer `name` never matches.
bool thread_named(const std::string& name) {
    for (const auto& [tid, t] : read_thread_times())
        if (t.name == name) return true;
    return false;
}

int descriptors_to(const std::string& path) {
    int count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    // A directory that could not be opened ends the loop at once, giving a count of 0.
    while (dirent* e = dir ? ::readdir(dir) : nullptr) {
        char target[PATH_MAX] = {};
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        // The link text must equal `path` exactly, so a descriptor opened under another name or on
        // a node since deleted is not counted. The zeroed buffer and the size less one keep the
        // text terminated, which readlink does not do.
        if (::readlink(link.c_str(), target, sizeof target - 1) > 0 && path == target) ++count;
    }
    if (dir) ::closedir(dir);
    return count;
}

// ---- running the cases ---------------------------------------------------------------------

namespace {

// Only the pointer is stored, so a name passed to begin() must stay valid while the watchdog may
// print it.
std::atomic<const char*> g_case{"start"};
std::atomic<int64_t> g_case_started_ms{0};

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock::now().time_since_epoch())
        .count();
}

}  // namespace

void start_watchdog(std::chrono::seconds limit) {
    // The thread is detached and polls once a second, so a hang is noticed up to about a second
    // after the limit.
    std::thread([limit] {
        const int64_t limit_ms = std::chrono::milliseconds(limit).count();
        for (;;) {
            std::this_thread::sleep_for(1s);
            if (now_ms() - g_case_started_ms.load() > limit_ms) {
                std::printf("FAIL %s: still running after %lld s (hung)\n", g_case.load(),
                            static_cast<long long>(limit.count()));
                // _exit does not flush stdio, so without this the FAIL line could be lost.
                std::fflush(stdout);
                ::_exit(3);
            }
        }
    }).detach();
}

void begin(const char* name) {
    g_case.store(name);
    g_case_started_ms.store(now_ms());
}

void latency::print(const char* what) {
    if (ms_.empty()) return;
    // Sorting in place makes the ends the minimum and maximum. For an even count the upper middle
    // value is the median: the third of four.
    std::sort(ms_.begin(), ms_.end());
    info("%s: n=%zu min %.*f ms, median %.*f ms, max %.*f ms", what, ms_.size(), decimals_,
         ms_.front(), decimals_, ms_[ms_.size() / 2], decimals_, ms_.back());
}

void run_cases(results& results, std::span<const guest_case> cases, void (*recover)()) {
    for (const auto& test : cases) {
        begin(test.name);
        const auto start = clock::now();
        std::string reason = test.run();
        info("%s: %.0f ms", test.name, ms_since(start));
        results.check(test.name, reason);
        if (!reason.empty()) {
            // Recovery gets its own name and a fresh time limit, so a hang there is not blamed on
            // the failed case.
            begin("recover");
            recover();
        }
    }
    // Restarts the limit for the caller's cleanup, which the watchdog still covers.
    begin("end");
}

}  // namespace zq::vm
