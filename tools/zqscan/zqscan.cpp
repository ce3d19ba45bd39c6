// SPDX-License-Identifier: MIT
// zqscan: a command-line tool over libzq_device's public API (see zqscan.1 and --help).
// Each run opens at most one scanner, runs one command on it and closes it again.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "zq_device.h"
#include "zqscan_args.h"
#include "zqscan_run.h"
#include "zqscan_text.h"
#include "zqscan_watch.h"

namespace zqscan {

// Diagnostics go to stderr with the program's name in front and a newline added, so stdout carries
// results only and callers pass text without a line end.
void say(const std::string& text) {
    std::fprintf(stderr, "zqscan: %s\n", text.c_str());
}

// Flushes on every call, so a write error shows up in the call that caused it and a reader on a
// pipe sees each watch line at once. Callers that report the cause read errno straight after a
// false result. Empty text writes nothing and counts as success, which is what a plain `list` with
// no scanners relies on.
bool print(const std::string& text) {
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
           std::fflush(stdout) == 0;
}

namespace {

std::string failure(const char* what, int error) {
    return std::string(what) + " failed: " + zqd_strerror(error);
}

// ---- the open scanner -------------------------------------------------------------------

// What the callbacks of a watch share with the main thread.
struct watch_state {
    // Guards the fields that change while the callbacks can run. json, decode, count and wake_fd
    // are set before the scanner is opened and stay fixed from then on.
    std::mutex mu;
    bool json = false;
    bool decode = false;
    uint64_t count = 0;  // 0: no limit
    // Advances only while count is non-zero; without a limit it stays 0.
    uint64_t barcodes = 0;
    // Set on reaching the limit or on a failed write. Once it is set the callbacks print nothing
    // more, and the main loop leaves on its next pass.
    bool done = false;
    bool closing = false;  // the watch is ending: nothing more is printed
    bool write_failed = false;
    int write_error = 0;  // errno of the failed write
    // A request from on_state to the main loop, which clears it as it takes it.
    bool start_decoding = false;
    int wake_fd = -1;
};

// The user pointer given to the library, so it must outlive the open handle. Both run() and
// run_watch() declare it before the scanner object, which is therefore destroyed, and closed,
// first.
struct session_data {
    // The last connection state reported. Atomic because it is written before any lock is taken,
    // and also when there is no watch and so no mutex.
    std::atomic<int> state{0};
    // Null for the one-shot commands, whose barcodes are then dropped. The callbacks read this
    // pointer without a lock, so it has to be set before open().
    watch_state* watch = nullptr;
};

// Adds 1 to the eventfd counter so that the poll in the main thread returns. The result can be
// ignored: the descriptor is non-blocking, and a write refused because the counter is full means
// it is readable already. Several wakes before one read merge into one, so the details travel in
// watch_state and not in the counter.
void wake(int fd) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t r = ::write(fd, &one, sizeof one);
}

// Prints one line per barcode and ends the watch when the limit is reached or the output fails.
// With a count of 2, the first barcode raises barcodes to 1 and the watch goes on; the second
// raises it to 2, sets done and wakes the main thread; a third returns early because done is set.
int32_t on_barcode(zqd_device*, void* user, uint8_t type, uint8_t* data, int32_t length) {
    auto* s = static_cast<session_data*>(user);
    watch_state* w = s->watch;
    if (w == nullptr || length < 0) return 0;
    // Held across the print, so barcode and connection lines cannot mix and no line can follow
    // once closing is set.
    std::lock_guard lock(w->mu);
    if (w->closing || w->done) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    const std::string line =
        w->json ? "{\"event\":\"barcode\",\"type\":" + std::to_string(type) +
                      ",\"length\":" + std::to_string(length) + ",\"data\":" + json_string(bytes) +
                      "}\n"
                : "barcode " + std::to_string(type) + " " + text_escape(bytes) + "\n";
    if (!print(line)) {
        w->write_failed = true;
        // Must stay directly after the failed print: a later call could overwrite errno, and the
        // main thread cannot see this value if it runs on another thread.
        w->write_error = errno;
        w->done = true;
    } else if (w->count != 0 && ++w->barcodes >= w->count) {
        w->done = true;
    }
    if (w->done) wake(w->wake_fd);
    return 0;
}

// Records the state for every command, then prints it if a watch is running. The store comes
// before the null check because open() and the end of run_watch() read it, the former also when
// there is no watch.
void on_state(zqd_device*, void* user, uint8_t state) {
    auto* s = static_cast<session_data*>(user);
    s->state.store(state, std::memory_order_release);
    watch_state* w = s->watch;
    if (w == nullptr) return;
    std::lock_guard lock(w->mu);
    if (w->closing || w->done) return;
    const char* line =
        w->json ? (state ? "{\"event\":\"connected\"}\n" : "{\"event\":\"disconnected\"}\n")
                : (state ? "connected\n" : "disconnected\n");
    if (!print(line)) {
        w->write_failed = true;
        w->write_error = errno;
        w->done = true;
        wake(w->wake_fd);
        return;
    }
    // Raised on every connected report, so a scanner that goes away and comes back during the
    // watch is told to decode again.
    if (state && w->decode) {
        // Commands are sent from the main thread, never from a connection report.
        w->start_decoding = true;
        wake(w->wake_fd);
    }
}

// One open handle; closed when it goes out of scope.
class scanner {
  public:
    // Keeps references only: the target and the session data must outlive this object. Nothing is
    // opened until open() is called.
    scanner(const target& t, session_data& data) : target_(t), data_(data) {}
    ~scanner() { close(); }
    scanner(const scanner&) = delete;
    scanner& operator=(const scanner&) = delete;

    // Opens the handle; false after saying why. With `need_attached`, a HID-POS scanner
    // that is not attached now counts as a failure.
    bool open(bool need_attached) {
        // Only the HID-POS and serial kinds get here, since run() hands the daemon kind to
        // run_daemon() first. Both calls register the same callbacks with the same user pointer.
        if (target_.type == target::kind::hidpos) {
            device_ = zqd_open_hidpos(target_.name.c_str(), on_barcode, on_state, &data_);
        } else {
            device_ = zqd_open_serial(target_.name.c_str(), &target_.params, on_barcode, on_state,
                                      &data_);
        }
        if (device_ == nullptr) {
            // Copied first, because building the message allocates and calls other functions that
            // may change errno.
            const int error = errno;
            say("cannot open " + describe() + ": " + zqd_strerror(error));
            return false;
        }
        // The state starts at 0 and only on_state changes it, so this passes only if the library
        // has reported the connection by now. On failure the handle stays open until the
        // destructor closes it.
        if (need_attached && data_.state.load(std::memory_order_acquire) != 1) {
            say("no scanner attached: " + describe());
            return false;
        }
        return true;
    }
    // May be called more than once: the pointer is cleared, so the destructor does nothing after
    // an explicit close.
    void close() {
        if (device_ != nullptr) zqd_close(device_);
        device_ = nullptr;
    }
    zqd_device* get() const { return device_; }
    std::string describe() const {
        if (target_.type == target::kind::serial)
            return "serial scanner " + text_field(target_.name);
        return target_.name.empty() ? "HID-POS scanner (the first found)"
                                    : "HID-POS scanner " + text_field(target_.name);
    }

  private:
    const target& target_;
    session_data& data_;
    zqd_device* device_ = nullptr;
};

// ---- list ---------------------------------------------------------------------------------

std::vector<zqd_info> list_all(bool& ok) {
    // Asks for the count and the entries with the same call, growing the buffer until everything
    // fits. The first call offers no room. If it returns 3, the list grows to 7; if the second
    // call then returns 4, the list is cut to 4 and returned. The loop is bounded, so a device
    // list that keeps growing cannot hold the program up.
    std::vector<zqd_info> list;
    // Set to true only on success, because an empty list is also a valid answer and cannot signal
    // failure by itself.
    ok = false;
    for (int attempt = 0; attempt < 4; ++attempt) {
        const int32_t n = zqd_list(list.data(), static_cast<uint32_t>(list.size()));
        if (n < 0) return {};
        if (static_cast<size_t>(n) <= list.size()) {
            list.resize(static_cast<size_t>(n));
            ok = true;
            return list;
        }
        list.resize(static_cast<size_t>(n) + 4);  // room for a few more arriving meanwhile
    }
    return {};
}

const char* kind_name(int32_t kind) {
    return kind == ZQD_KIND_HIDPOS ? "hidpos" : kind == ZQD_KIND_SERIAL ? "serial" : "unknown";
}

// Pads both IDs to four hex digits: vendor 0x5e and product 0x1 give 005e:0001.
std::string usb_id(const zqd_info& i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04x:%04x", i.vendor_id, i.product_id);
    return buf;
}

// Builds the whole output first and prints it once, so a failed listing leaves stdout untouched.
// JSON carries all keys, with empty strings where nothing is known; plain text leaves empty fields
// out.
int run_list(const command_line& cl) {
    bool ok = false;
    const std::vector<zqd_info> list = list_all(ok);
    if (!ok) {
        say(failure("listing the scanners", errno));
        return exit_failure;
    }
    std::string out;
    if (cl.json) {
        out = "[";
        for (size_t k = 0; k < list.size(); ++k) {
            const zqd_info& i = list[k];
            // The separator goes before each object, so there is no trailing comma. An empty list
            // comes out as [] on one line.
            out += k == 0 ? "\n" : ",\n";
            out += "  {\"kind\":" + json_string(kind_name(i.kind)) +
                   ",\"path\":" + json_string(i.path) + ",\"location\":" + json_string(i.location) +
                   ",\"by_id\":" + json_string(i.by_id) +
                   ",\"serial_number\":" + json_string(i.serial_number) +
                   ",\"product\":" + json_string(i.product) +
                   ",\"manufacturer\":" + json_string(i.manufacturer) +
                   ",\"vendor_id\":" + std::to_string(i.vendor_id) +
                   ",\"product_id\":" + std::to_string(i.product_id) + "}";
        }
        out += list.empty() ? "]\n" : "\n]\n";
    } else {
        for (const zqd_info& i : list) {
            out += std::string(kind_name(i.kind)) + " " + text_field(i.path);
            // Left out only when both IDs are zero; one non-zero ID is enough to show the pair.
            if (i.vendor_id != 0 || i.product_id != 0) out += " usb=" + usb_id(i);
            auto field = [&](const char* key, const char* value) {
                if (value[0] != '\0') out += std::string(" ") + key + "=" + text_field(value);
            };
            field("serial", i.serial_number);
            field("product", i.product);
            field("manufacturer", i.manufacturer);
            field("location", i.location);
            field("by-id", i.by_id);
            out += "\n";
        }
    }
    return print(out) ? exit_ok : exit_failure;
}

// ---- settings -----------------------------------------------------------------------------

// The most prefix or suffix bytes a handle of either kind sends; it refuses more.
constexpr uint64_t k_affix_bytes = 125;
// The most data bytes a raw set sends; the library would cut longer data.
constexpr size_t k_raw_data_max = 125;

// One row of the settings table. A row fills either get and set or get_text and set_text and
// leaves the other pair null; is_text() tells them apart by get_text. Code must check it before
// calling through any of the four pointers.
struct setting {
    const char* name;
    // Numbers: the largest value the library and the scanner take; texts: the most bytes.
    // Some ranges depend on the kind of scanner (the library's two transports differ).
    uint64_t max_hidpos;
    uint64_t max_serial;
    int32_t (*get)(zqd_device*);
    // Takes the widest type so that all number settings share one signature; the lambdas narrow it
    // to what the library call wants. The value must be range-checked first: an unchecked 300 for
    // volume would narrow to 44.
    int32_t (*set)(zqd_device*, uint64_t, uint8_t);
    int32_t (*get_text)(zqd_device*, uint8_t*, uint8_t);
    int32_t (*set_text)(zqd_device*, uint8_t*, uint8_t, uint8_t);
    // Used in the message that refuses an empty text, to point at the setting that turns it off.
    const char* switch_name;  // texts: the setting that switches it on and off
    bool is_text() const { return get_text != nullptr; }
    uint64_t max(target::kind k) const {
        return k == target::kind::serial ? max_serial : max_hidpos;
    }
};

// Ranges: light, focus and heartbeat type above 2 and volume above 100 are refused by the
// library; of trigger mode only the low byte is sent; a HID-POS handle sends any non-zero
// enable as 1, a serial one sends 0, 1 or 2 as given.
const setting k_settings[] = {
    {"trigger-mode", UINT8_MAX, UINT8_MAX, zqd_get_trigger_mode,
     [](zqd_device* d, uint64_t v, uint8_t s) {
         return zqd_set_trigger_mode(d, static_cast<int32_t>(v), s);
     },
     nullptr, nullptr, nullptr},
    {"light", 2, 2, zqd_get_light_state,
     [](zqd_device* d, uint64_t v, uint8_t s) {
         return zqd_set_light_state(d, static_cast<uint32_t>(v), s);
     },
     nullptr, nullptr, nullptr},
    {"focus", 2, 2, zqd_get_focus_state,
     [](zqd_device* d, uint64_t v, uint8_t s) {
         return zqd_set_focus_state(d, static_cast<uint32_t>(v), s);
     },
     nullptr, nullptr, nullptr},
    {"prefix-enable", 1, 2, zqd_get_en_prefix,
     [](zqd_device* d, uint64_t v, uint8_t s) {
         return zqd_set_en_prefix(d, static_cast<uint8_t>(v), s);
     },
     nullptr, nullptr, nullptr},
    {"suffix-enable", 1, 2, zqd_get_en_suffix,
     [](zqd_device* d, uint64_t v, uint8_t s) {
         return zqd_set_en_suffix(d, static_cast<uint8_t>(v), s);
     },
     nullptr, nullptr, nullptr},
    {"prefix", k_affix_bytes, k_affix_bytes, nullptr, nullptr, zqd_get_prefix, zqd_set_prefix,
     "prefix-enable"},
    {"suffix", k_affix_bytes, k_affix_bytes, nullptr, nullptr, zqd_get_suffix, zqd_set_suffix,
     "suffix-enable"},
    {"scan-time", UINT16_MAX, UINT16_MAX, zqd_get_once_scan_time,
     [](zqd_device* d, uint64_t v, uint8_t s) {
         return zqd_set_once_scan_time(d, static_cast<uint16_t>(v), s);
     },
     nullptr, nullptr, nullptr},
    {"volume", 100, 100, zqd_get_beep_volume,
     [](zqd_device* d, uint64_t v, uint8_t s) {
         return zqd_set_beep_volume(d, static_cast<uint8_t>(v), s);
     },
     nullptr, nullptr, nullptr},
    {"heartbeat-type", 2, 2, zqd_get_heartbeat_type,
     [](zqd_device* d, uint64_t v, uint8_t s) {
         return zqd_set_heartbeat_type(d, static_cast<uint32_t>(v), s);
     },
     nullptr, nullptr, nullptr},
    {"heartbeat-gap", 0x80000000u, INT32_MAX, zqd_get_heartbeat_gap_time,
     [](zqd_device* d, uint64_t v, uint8_t s) {
         return zqd_set_heartbeat_gap_time(d, static_cast<uint32_t>(v), s);
     },
     nullptr, nullptr, nullptr},
    {"heartbeat-ack-wait", 0x80000000u, INT32_MAX, zqd_get_heartbeat_wait_ack_time,
     [](zqd_device* d, uint64_t v, uint8_t s) {
         return zqd_set_heartbeat_wait_ack_time(d, static_cast<uint32_t>(v), s);
     },
     nullptr, nullptr, nullptr},
};

// Exact, case-sensitive match; null for an unknown name. check_operands() rejects unknown names
// first, which is why run_get() and run_set() use the result without a check.
const setting* find_setting(const std::string& name) {
    for (const setting& s : k_settings) {
        if (name == s.name) return &s;
    }
    return nullptr;
}

std::string setting_names() {
    std::string names;
    for (const setting& s : k_settings) names += std::string(names.empty() ? "" : ", ") + s.name;
    return names;
}

// The setting's value as text, or false after saying why.
bool read_setting(zqd_device* d, const setting& s, std::string& value) {
    if (s.is_text()) {
        // 255 bytes is the largest size that the uint8_t length parameter can express.
        uint8_t buf[UINT8_MAX];
        const int32_t n = s.get_text(d, buf, sizeof buf);
        // This error counts as an empty value and not as a failure, so `get` succeeds for a
        // scanner without a prefix or suffix.
        if (n < 0 && errno == EBADMSG) {
            // The scanner holds no text: its reply carries the key and no byte.
            value.clear();
            return true;
        }
        if (n < 0) {
            say(failure(("get " + std::string(s.name)).c_str(), errno));
            return false;
        }
        value = text_escape(
            std::string_view(reinterpret_cast<const char*>(buf), static_cast<size_t>(n)));
        return true;
    }
    errno = 0;  // a stored 0xFFFFFFFF reads as -1 without an errno
    const int32_t v = s.get(d);
    // -1 alone is ambiguous, so errno decides. With errno still 0 the value is real and is printed
    // unsigned below, as 4294967295. This works only because errno was cleared just before the
    // call.
    if (v == -1 && errno != 0) {
        say(failure(("get " + std::string(s.name)).c_str(), errno));
        return false;
    }
    value = std::to_string(static_cast<uint32_t>(v));
    return true;
}

// Without an operand, prints every setting as "name value" in table order; with one, prints the
// bare value. A setting that cannot be read is reported and skipped, so the others still appear,
// and the exit code tells that something was missing. A failed write ends the run at once.
int run_get(const command_line& cl, zqd_device* d) {
    if (cl.operands.empty()) {
        bool all_read = true;
        for (const setting& s : k_settings) {
            std::string value;
            if (!read_setting(d, s, value)) {
                all_read = false;
                continue;
            }
            if (!print(std::string(s.name) + " " + value + "\n")) return exit_failure;
        }
        return all_read ? exit_ok : exit_command;
    }
    const setting* s = find_setting(cl.operands[0]);
    std::string value;
    if (!read_setting(d, *s, value)) return exit_command;
    return print(value + "\n") ? exit_ok : exit_failure;
}

// Relies on check_operands() having accepted the name and the value for this kind of scanner. That
// makes the null-free lookup, the narrowing of the text length (at most 125) and the dereferenced
// number valid.
int run_set(const command_line& cl, zqd_device* d) {
    const setting* s = find_setting(cl.operands[0]);
    const std::string& text = cl.operands[1];
    const uint8_t save = cl.save ? 1 : 0;
    int32_t r;
    if (s->is_text()) {
        std::vector<uint8_t> bytes(text.begin(), text.end());
        r = s->set_text(d, bytes.data(), static_cast<uint8_t>(bytes.size()), save);
    } else {
        // Must use the same limit as check_value(); with a smaller one the number could parse
        // there and be empty here.
        r = s->set(d, *parse_number(text, s->max(cl.scanner.type)), save);
    }
    if (r < 0) {
        say(failure(("set " + std::string(s->name)).c_str(), errno));
        return exit_command;
    }
    return exit_ok;
}

// ---- the other commands ---------------------------------------------------------------------

bool numeric_parameter(const std::vector<uint8_t>& id) {
    return id[0] >= 0x10 && id[0] <= 0x1F;
}

// The ID has been checked to be exactly two bytes of hex before this runs, so the parse result is
// used directly.
int run_raw_get(const command_line& cl, zqd_device* d) {
    std::vector<uint8_t> id = *parse_hex(cl.operands[0]);
    std::vector<uint8_t> buf(4096);
    const int32_t n =
        zqd_cmd_get_process(d, id.data(), buf.data(), static_cast<uint16_t>(buf.size()));
    if (n < 0) {
        say(failure(("raw-get " + hex(id.data(), id.size())).c_str(), errno));
        return exit_command;
    }
    std::string out;
    // Reverses the bytes so that the number reads most significant byte first: a reply of 78 56 34
    // 12 is shown in the order 12 34 56 78. A reply of any other length, or for a non-numeric ID,
    // is shown in the order received.
    if (numeric_parameter(id) && n == 4) {
        // The library gives a numeric value least significant byte first.
        const uint8_t value[4] = {buf[3], buf[2], buf[1], buf[0]};
        out = hex(value, 4);
    } else {
        out = hex(buf.data(), static_cast<size_t>(n));
    }
    return print(out + "\n") ? exit_ok : exit_failure;
}

// check_operands() has limited the data to between 1 and 125 bytes, so data() points at real bytes
// and the size fits the 16-bit length.
int run_raw_set(const command_line& cl, zqd_device* d) {
    std::vector<uint8_t> id = *parse_hex(cl.operands[0]);
    std::vector<uint8_t> data = *parse_hex(cl.operands[1]);
    if (zqd_cmd_set_process(d, id.data(), data.data(), static_cast<uint16_t>(data.size()),
                            cl.save ? 1 : 0, 1) < 0) {
        say(failure(("raw-set " + hex(id.data(), id.size())).c_str(), errno));
        return exit_command;
    }
    return exit_ok;
}

// Combines three sources: the device list, the library's own version and two queries to the
// scanner. If the list cannot be read or has no match, the lines taken from it stay in the output
// with empty values and the exit code does not change.
int run_info(const command_line& cl, zqd_device* d) {
    std::string out;
    std::string path = cl.scanner.name;
    std::string serial_number;
    std::string product;
    std::string manufacturer;
    // The list names the node and serial number of the scanner the handle took.
    bool listed = false;
    const std::vector<zqd_info> list = list_all(listed);
    for (const zqd_info& i : list) {
        bool match = false;
        if (cl.scanner.type == target::kind::hidpos) {
            // A HID-POS name may be a path or a serial number, and an empty name takes the first
            // HID-POS entry. A serial name may be the path, the by-id name or the location.
            match = i.kind == ZQD_KIND_HIDPOS &&
                    (cl.scanner.name.empty() || cl.scanner.name == i.path ||
                     cl.scanner.name == i.serial_number);
        } else {
            match = i.kind == ZQD_KIND_SERIAL &&
                    (cl.scanner.name == i.path || cl.scanner.name == i.by_id ||
                     cl.scanner.name == i.location);
        }
        if (match) {
            // A HID-POS name may be empty or a serial number, so the listed path replaces it. For
            // a serial scanner the name stays as the user typed it.
            if (cl.scanner.type == target::kind::hidpos) path = i.path;
            serial_number = i.serial_number;
            product = i.product;
            manufacturer = i.manufacturer;
            break;
        }
    }
    out += "kind: " + std::string(cl.scanner.type == target::kind::hidpos ? "hidpos" : "serial") +
           "\n";
    out += "path: " + text_escape(path) + "\n";
    out += "serial number: " + text_escape(serial_number) + "\n";
    out += "product: " + text_escape(product) + "\n";
    out += "manufacturer: " + text_escape(manufacturer) + "\n";
    out += std::string("sdk release: ") + ZQ_SDK_RELEASE + "\n";
    out += "libzq_device version: " + text_escape(zqd_library_version()) + "\n";
    int code = exit_ok;
    uint8_t buf[1024];
    // Runs one text query into the shared buffer. A failure is reported and changes the exit code
    // but does not return from run_info, so the other query still runs and what was gathered is
    // still printed.
    auto add = [&](const char* label, const char* what,
                   int32_t (*call)(zqd_device*, uint8_t*, uint16_t)) {
        const int32_t n = call(d, buf, sizeof buf);
        if (n < 0) {
            say(failure(what, errno));
            code = exit_command;
            return;
        }
        out += std::string(label) + ": " +
               text_escape(
                   std::string_view(reinterpret_cast<const char*>(buf), static_cast<size_t>(n))) +
               "\n";
    };
    add("scanner version", "get version information", zqd_get_version_info);
    add("product information", "get product information", zqd_get_all_product_info);
    // A failed write takes precedence over a failed query in the exit code.
    if (!print(out)) return exit_failure;
    return code;
}

int run_decode(const command_line& cl, zqd_device* d) {
    const std::string& what = cl.operands[0];
    int32_t r;
    if (what == "start") {
        r = zqd_decode_start(d);
    } else if (what == "stop") {
        r = zqd_decode_stop(d);
    } else {
        // Only start-no-timeout is left here, because check_operands() refuses all words but the
        // three.
        r = zqd_no_time_decode_start(d);
    }
    if (r < 0) {
        say(failure(("decode " + what).c_str(), errno));
        return exit_command;
    }
    return exit_ok;
}

int run_beep(const command_line& cl, zqd_device* d) {
    // Without an operand the beep type is 0. The limit of 255 matches the one in check_operands(),
    // so the number is present.
    const int32_t type =
        cl.operands.empty() ? 0 : static_cast<int32_t>(*parse_number(cl.operands[0], 255));
    if (zqd_play_beep(d, type) < 0) {
        say(failure("beep", errno));
        return exit_command;
    }
    return exit_ok;
}

int run_reset(zqd_device* d) {
    if (zqd_reset(d) < 0) {
        say(failure("reset", errno));
        return exit_command;
    }
    return exit_ok;
}

// ---- watch --------------------------------------------------------------------------------

int run_watch(const command_line& cl) {
    watch_wait waits(cl);
    // Non-blocking, so neither a callback's write nor the read in the loop can hang.
    fd_holder wake_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!waits.valid()) return exit_failure;
    if (wake_fd.get() < 0) {
        say(std::string("cannot set up the watch: ") + std::strerror(errno));
        return exit_failure;
    }

    watch_state w;
    w.json = cl.json;
    w.decode = cl.decode;
    w.count = cl.count.value_or(0);
    w.wake_fd = wake_fd.get();
    session_data data;
    // Has to come before open(), or a connection reported while opening would be neither printed
    // nor answered with a decode start.
    data.watch = &w;
    scanner s(cl.scanner, data);
    // A scanner that is not attached yet is no failure here: the watch waits for it and prints its
    // arrival.
    if (!s.open(false)) return exit_no_scanner;

    pollfd wake{wake_fd.get(), POLLIN, 0};
    while (waits.next(wake)) {
        // The read resets the counter to 0; otherwise the descriptor would stay readable and the
        // loop would spin. It comes before the flags are looked at, so a callback that sets one
        // after this read makes the descriptor readable again and its request is not lost.
        if (wake.revents & POLLIN) {
            uint64_t n = 0;
            [[maybe_unused]] const ssize_t r = ::read(wake_fd.get(), &n, sizeof n);
        }
        bool start = false;
        {
            std::lock_guard lock(w.mu);
            if (w.done) break;
            // Taken and cleared under the lock, but the command is sent after the lock is
            // released, so callbacks that need the mutex are not held up while it runs.
            start = w.start_decoding;
            w.start_decoding = false;
        }
        // A failed start is reported and the watch goes on.
        if (start && zqd_decode_start(s.get()) < 0) say(failure("decode start", errno));
    }

    bool write_failed;
    int write_error;
    uint64_t barcodes;
    {
        std::lock_guard lock(w.mu);
        // From here the callbacks return without printing or counting, so the values copied under
        // the same lock are final even though the scanner is still open.
        w.closing = true;
        write_failed = w.write_failed;
        write_error = w.write_error;
        barcodes = w.barcodes;
    }
    // Decoding is stopped only if this watch was asked to start it and the scanner is still
    // connected. It needs the handle, so it comes before the close.
    if (cl.decode && data.state.load(std::memory_order_acquire) == 1) zqd_decode_stop(s.get());
    s.close();
    return waits.exit_code(barcodes, write_failed, write_error);
}

// Checks a value for `set`: in the setting's range on that kind of scanner; false after
// saying why.
bool check_value(target::kind kind, const setting& s, const std::string& value) {
    const uint64_t max = s.max(kind);
    // The kind is named in the message only where the two limits differ.
    const std::string on_kind = s.max_hidpos == s.max_serial   ? ""
                                : kind == target::kind::serial ? " on a serial scanner"
                                                               : " on a HID-POS scanner";
    // Tested before the length, because an empty text would pass the upper limit.
    if (s.is_text() && value.empty()) {
        say(std::string(s.name) + " cannot be empty; to switch it off: zqscan set SCANNER " +
            s.switch_name + " 0");
        return false;
    }
    if (s.is_text() && value.size() > max) {
        say(std::string(s.name) + " takes 1 to " + std::to_string(max) + " bytes" + on_kind +
            ", not " + std::to_string(value.size()));
        return false;
    }
    if (!s.is_text() && !parse_number(value, max)) {
        say(std::string(s.name) + " takes a number from 0 to " + std::to_string(max) + on_kind +
            ", not " + text_field(value));
        return false;
    }
    return true;
}

}  // namespace

// Together with the next two functions, opens the private settings table to other source files
// without exposing its type. The names keep the table's order, the same order in which `get`
// prints them.
std::vector<std::string> setting_names_in_order() {
    std::vector<std::string> names;
    for (const setting& s : k_settings) names.emplace_back(s.name);
    return names;
}

// The name must be one from the table: the lookup returns null for others and the result is not
// checked.
bool setting_is_text(const std::string& name) {
    return find_setting(name)->is_text();
}

// Has the same precondition on the name; a refused value has already been explained on stderr when
// this returns false.
bool check_setting_value(target::kind kind, const std::string& name, const std::string& value) {
    return check_value(kind, *find_setting(name), value);
}

namespace {

// Checks the operands that the command line parser leaves to the command; false after
// saying why. Through the daemon, a value's range waits for the scanner's kind.
bool check_operands(const command_line& cl) {
    // The operands are indexed without looking at their number, except where one is optional, so
    // the parser must already have ensured the right count for each command.
    const std::string& c = cl.command;
    const auto& ops = cl.operands;
    if ((c == "get" && !ops.empty()) || c == "set") {
        const setting* s = find_setting(ops[0]);
        if (s == nullptr) {
            say("unknown setting " + text_field(ops[0]) + "; the settings: " + setting_names());
            return false;
        }
        if (c == "set" && cl.scanner.type != target::kind::daemon &&
            !check_value(cl.scanner.type, *s, ops[1]))
            return false;
    }
    if (c == "raw-get" || c == "raw-set") {
        const auto id = parse_hex(ops[0]);
        // The size is part of the check because the raw commands pass the ID to the library
        // without a length.
        if (!id || id->size() != 2) {
            say("a parameter ID is two bytes in hex, e.g. 1015, not " + text_field(ops[0]));
            return false;
        }
        if (c == "raw-set") {
            const auto data = parse_hex(ops[1]);
            if (!data) {
                say("the data are bytes in hex, two digits each, not " + text_field(ops[1]));
                return false;
            }
            // Keeps overlong data from being cut silently: 126 bytes are refused here with a
            // message and nothing is sent.
            if (data->empty() || data->size() > k_raw_data_max) {
                say("raw-set takes 1 to " + std::to_string(k_raw_data_max) + " data bytes, not " +
                    std::to_string(data->size()));
                return false;
            }
        }
    }
    if (c == "decode" && ops[0] != "start" && ops[0] != "stop" && ops[0] != "start-no-timeout") {
        say("decode takes start, stop or start-no-timeout, not " + text_field(ops[0]));
        return false;
    }
    // A missing beep type is fine; run_beep() then uses 0.
    if (c == "beep" && !ops.empty() && !parse_number(ops[0], 255)) {
        say("the beep type is a number from 0 to 255, not " + text_field(ops[0]));
        return false;
    }
    return true;
}

// Goes from the cheapest checks to the device: parsing, help and version, operand checks, then the
// command. Usage errors are therefore found before any scanner is opened. The daemon, `list` and
// `watch` branch off early because they do not use the handle opened below.
int run(int argc, char** argv) {
    std::string why;
    const auto parsed = parse_command_line(argc, argv, why);
    if (!parsed) {
        say(why);
        std::fprintf(stderr, "Try 'zqscan --help'.\n");
        return exit_usage;
    }
    const command_line& cl = *parsed;
    if (cl.help) return print(usage_text()) ? exit_ok : exit_failure;
    if (cl.version) {
        // The SDK release zqscan belongs to, and the library it runs with.
        return print(std::string("zqscan ") + ZQ_SDK_RELEASE + " (libzq_device " +
                     zqd_library_version() + ")\n")
                   ? exit_ok
                   : exit_failure;
    }
    if (!check_operands(cl)) {
        std::fprintf(stderr, "Try 'zqscan --help'.\n");
        return exit_usage;
    }
    // A closed pipe on standard output ends the run through a failed write, not a signal.
    signal(SIGPIPE, SIG_IGN);
    if (cl.scanner.type == target::kind::daemon) return run_daemon(cl);
    if (cl.command == "list") return run_list(cl);
    if (cl.command == "watch") return run_watch(cl);

    session_data data;
    scanner s(cl.scanner, data);
    // One-shot commands need a scanner that is there now, unlike a watch. On every return below,
    // the destructor closes the handle.
    if (!s.open(true)) return exit_no_scanner;
    zqd_device* d = s.get();
    if (cl.command == "info") return run_info(cl, d);
    if (cl.command == "get") return run_get(cl, d);
    if (cl.command == "set") return run_set(cl, d);
    if (cl.command == "raw-get") return run_raw_get(cl, d);
    if (cl.command == "raw-set") return run_raw_set(cl, d);
    if (cl.command == "decode") return run_decode(cl, d);
    if (cl.command == "beep") return run_beep(cl, d);
    // The remaining command is reset; a new command needs its own branch above, or it would reset
    // the scanner.
    return run_reset(d);
}

}  // namespace

}  // namespace zqscan

int main(int argc, char** argv) {
    return zqscan::run(argc, argv);
}
