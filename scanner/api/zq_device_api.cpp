// SPDX-License-Identifier: MIT
// The exported functions of zq_device.h: handles, each one scanner with its own transport,
// protocol session and core, and every command on a handle.
#include "include/zq_device.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/c_api_guard.h"
#include "base/zq_debug.h"
#include "hal/hal_hid_device.h"
#include "hal/hal_hid_list.h"
#include "hal/hal_hid_transport.h"
#include "hal/hal_uart_driver.h"
#include "hal/hal_uart_list.h"
#include "hal/hal_uart_transport.h"
#include "protocol/sc_session.h"
#include "scanner/zq_callbacks.h"
#include "scanner/zq_commands.h"
#include "scanner/zq_core.h"
#include "scanner/zq_profile.h"

// One open scanner. The registry of open handles holds it until it is closed; every call
// that entered it holds it too while it runs, and so does its callback thread while a
// callback runs (so a callback may close its own handle). Its transport, session and core
// therefore outlive every call that may still use them.
struct zqd_device {
    class transport_link final : public zq::frame_link {
      public:
        explicit transport_link(zq::transport& line) : line_(line) {}
        int32_t send(const uint8_t* data, uint32_t length) override {
            return line_.send(data, length);
        }

      private:
        zq::transport& line_;
    };

    zqd_device(std::unique_ptr<zq::transport> transport, const zq::scanner_profile& rules,
               std::string opened_on, zqd_decode_cb_t decode_cb, zqd_state_cb_t state_cb,
               void* user_data)
        : line(std::move(transport)),
          profile(rules),
          link(*line),
          path(std::move(opened_on)),
          decode(decode_cb),
          state(state_cb),
          user(user_data) {}

    static int32_t on_decode(void* self, uint8_t type, uint8_t* data, int32_t length) {
        auto* d = static_cast<zqd_device*>(self);
        return d->decode != nullptr ? d->decode(d, d->user, type, data, length) : 0;
    }
    static void on_state(void* self, uint8_t value) {
        auto* d = static_cast<zqd_device*>(self);
        if (d->state != nullptr) d->state(d, d->user, value);
    }

    std::unique_ptr<zq::transport> line;
    const zq::scanner_profile& profile;  // the rules of its kind of line
    transport_link link;
    zq::sc_session session{link};
    std::shared_ptr<zq::scanner_core> core;
    const std::string path;
    const zqd_decode_cb_t decode;
    const zqd_state_cb_t state;
    void* const user;

    enum class phase { opening, open, closed };
    std::mutex close_lock;         // guards core and the two below
    phase stage = phase::opening;  // close_lock
    bool close_asked = false;      // close_lock: a callback closed it during its open
};

namespace {

using zq::refuse;

// The open handles by address: a call finds its handle here and takes a hold of it, so a
// handle that is closed meanwhile (or was closed before) is never touched once freed.
// Never destroyed: a handle may be closed while the process exits.
class open_handles {
  public:
    static open_handles& instance() {
        static open_handles* const handles = new open_handles;
        return *handles;
    }
    // Throws std::bad_alloc.
    void add(std::shared_ptr<zqd_device> device) {
        std::lock_guard lock(mu_);
        const zqd_device* key = device.get();
        handles_.emplace(key, std::move(device));
    }
    std::shared_ptr<zqd_device> find(const zqd_device* device) {
        std::lock_guard lock(mu_);
        const auto it = handles_.find(device);
        return it != handles_.end() ? it->second : nullptr;
    }
    // Takes the registry's hold of the handle: none when it is not open.
    std::shared_ptr<zqd_device> take(const zqd_device* device) {
        std::lock_guard lock(mu_);
        const auto it = handles_.find(device);
        if (it == handles_.end()) return nullptr;
        std::shared_ptr<zqd_device> hold = std::move(it->second);
        handles_.erase(it);
        return hold;
    }

  private:
    open_handles() = default;
    std::mutex mu_;
    std::unordered_map<const zqd_device*, std::shared_ptr<zqd_device>> handles_;
};

int32_t refuse_closed_handle() {
    zq::debug::print(zq::debug::k_events, "handle refused (ESHUTDOWN): it is closed");
    return refuse(ESHUTDOWN);
}

int32_t refuse_null_handle() {
    zq::debug::print(zq::debug::k_events, "argument refused (EINVAL): the handle is null");
    return refuse(EINVAL);
}

// Runs a command on the handle's core, holding the handle (and so its transport and
// session) until the command has returned. A closed handle has no core: ESHUTDOWN.
template <typename F>
int32_t on_device(zqd_device* device, F&& command) {
    if (device == nullptr) return refuse_null_handle();
    return zq::c_api_guard([&] {
        const std::shared_ptr<zqd_device> hold = open_handles::instance().find(device);
        if (!hold) return refuse_closed_handle();
        std::shared_ptr<zq::scanner_core> core;
        {
            std::lock_guard lock(hold->close_lock);
            core = hold->core;
        }
        // Released before the hold: the core goes before what it uses.
        zq::scanner_ref s(std::move(core), hold->profile);
        return command(s);
    });
}

// Starts the handle's core over its transport; null with errno set when it cannot start.
// The handle is open (in the registry) from before its core starts, so a callback may
// use it at once.
zqd_device* start(std::shared_ptr<zqd_device> device) {
    device->core = std::make_shared<zq::scanner_core>(
        *device->line, device->profile, device->session,
        zq::scanner_callbacks{zqd_device::on_decode, zqd_device::on_state, device.get()});
    open_handles::instance().add(device);
    if (device->core->start(device) != 0) {
        const int error = errno;
        open_handles::instance().take(device.get());
        errno = error;
        return nullptr;
    }
    {
        // Under the lock a close takes it with: a callback on another thread may close the
        // handle as soon as the application has it.
        std::lock_guard lock(device->close_lock);
        if (!device->close_asked) {
            device->stage = zqd_device::phase::open;
            return device.get();
        }
        device->stage = zqd_device::phase::closed;
    }
    // A callback closed the handle while the core started (a barcode already waiting on
    // the node): it ends here, and the open hands out nothing.
    std::shared_ptr<zq::scanner_core> core = std::move(device->core);
    core->stop();
    errno = ECANCELED;
    return nullptr;
}

// Closes the handle: out of the registry (calls that begin now are refused), then its
// core stops (calls still waiting fail). The handle goes once the last call or callback
// holding it has returned. -1 (ESHUTDOWN) when it is not open.
int32_t close_handle(const zqd_device* device) {
    // A callback thread inside a close is not waited for by another callback's close, so
    // two callbacks that close each other's handles both return.
    zq::callback_delivery::closing_scope closing;
    const std::shared_ptr<zqd_device> hold = open_handles::instance().take(device);
    if (!hold) return refuse_closed_handle();
    std::shared_ptr<zq::scanner_core> core;
    {
        std::lock_guard lock(hold->close_lock);
        if (hold->stage == zqd_device::phase::opening) {
            // Its open still runs: that open ends it.
            hold->close_asked = true;
            return 0;
        }
        hold->stage = zqd_device::phase::closed;
        core = std::move(hold->core);
    }
    // The transport stops with the core (reporting 0 if 1 was heard); the device closes
    // its port or node when the handle goes, at the latest once a call or a callback of it
    // that runs now has returned.
    core->stop();
    return 0;
}

// The highest errno value the system texts are looked up for (the kernel's own limit).
constexpr int k_max_errno = 4095;

// "NAME: text" for each errno value the C library has a name for, made once; the text
// starts in lower case, as the API's own do, unless it starts with an abbreviation.
class system_error_texts {
  public:
    system_error_texts() : texts_(k_max_errno + 1) {
        for (int e = 1; e <= k_max_errno; ++e) {
            const char* name = strerrorname_np(e);
            const char* text = strerrordesc_np(e);
            if (name == nullptr || text == nullptr) continue;
            std::string line = std::string(name).append(": ").append(text);
            const size_t first = std::strlen(name) + 2;
            if (line.size() > first + 1 && std::isupper(static_cast<unsigned char>(line[first])) &&
                std::islower(static_cast<unsigned char>(line[first + 1]))) {
                line[first] =
                    static_cast<char>(std::tolower(static_cast<unsigned char>(line[first])));
            }
            texts_[static_cast<size_t>(e)] = std::move(line);
        }
    }
    // The text for `error`; null when the system has none.
    const char* find(int32_t error) const {
        if (error < 1 || error > k_max_errno) return nullptr;
        const std::string& text = texts_[static_cast<size_t>(error)];
        return text.empty() ? nullptr : text.c_str();
    }

  private:
    std::vector<std::string> texts_;
};

// The system's text for an errno value outside the API's own table. The table is made on
// first use and never changes, so every text stays valid while the library is loaded.
const char* system_error_text(int32_t error) noexcept {
    try {
        static const system_error_texts texts;
        if (const char* text = texts.find(error)) return text;
    } catch (const std::bad_alloc&) {
        // No table without memory; made on a later call.
    }
    return "unknown error";
}

// Copies `text` into `field`, cut to fit and NUL-terminated.
template <size_t N>
void put(char (&field)[N], const std::string& text) {
    const size_t n = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

}  // namespace

extern "C" {

int32_t zqd_list(zqd_info* list, uint32_t capacity) {
    if (list == nullptr && capacity != 0) return refuse(EINVAL);
    return zq::c_api_guard([&] {
        uint32_t count = 0;
        auto add = [&](const zqd_info& info) {
            if (count < capacity) list[count] = info;
            ++count;
        };
        for (const auto& s : zq::hid::list_scanners(zq::hidraw_transport::k_vendor_id,
                                                    zq::hidraw_transport::k_product_id)) {
            zqd_info info{};
            info.kind = ZQD_KIND_HIDPOS;
            put(info.path, s.path);
            put(info.location, s.phys);
            put(info.serial_number, s.serial);
            put(info.product, s.product);
            put(info.manufacturer, s.manufacturer);
            info.vendor_id = s.vid;
            info.product_id = s.pid;
            add(info);
        }
        for (const auto& p : zq::list_serial_ports("/")) {
            zqd_info info{};
            info.kind = ZQD_KIND_SERIAL;
            put(info.path, p.path);
            put(info.location, p.by_path);
            put(info.by_id, p.by_id);
            put(info.serial_number, p.serial);
            put(info.product, p.product);
            put(info.manufacturer, p.manufacturer);
            info.vendor_id = p.vid;
            info.product_id = p.pid;
            add(info);
        }
        return static_cast<int32_t>(std::min<uint32_t>(count, INT32_MAX));
    });
}

zqd_device* zqd_open_hidpos(const char* path_or_serial, zqd_decode_cb_t decode,
                            zqd_state_cb_t state, void* user) {
    zqd_device* opened = nullptr;
    const int32_t r = zq::c_api_guard([&]() -> int32_t {
        zq::lifecycle_scope scope;
        if (!scope.entered()) return refuse(EDEADLK);
        zq::debug::configure("zq_device");
        zq::hid::hid_match match;
        match.every_node = true;
        match.removal_needs_hang_up = true;
        const std::string named = path_or_serial != nullptr ? path_or_serial : "";
        if (!named.empty() && named[0] == '/') {
            match.path = named;
        } else {
            match.serial = named;
        }
        auto node = std::make_unique<zq::hid::hid_device>();
        // Every HID-POS handle reads its node on one shared report reader and follows its
        // scanner through one shared hot-plug monitor.
        if (node->set_match(match) != 0 || node->share_threads() != 0) return -1;
        auto device =
            std::make_shared<zqd_device>(std::make_unique<zq::hidraw_transport>(std::move(node)),
                                         zq::k_hidpos_device_profile, named, decode, state, user);
        opened = start(device);
        return opened != nullptr ? 0 : -1;
    });
    return r == 0 ? opened : nullptr;
}

zqd_device* zqd_open_serial(const char* path, const zqd_serial_params* params,
                            zqd_decode_cb_t decode, zqd_state_cb_t state, void* user) {
    zqd_device* opened = nullptr;
    const int32_t r = zq::c_api_guard([&]() -> int32_t {
        zq::debug::configure("zq_device");
        if (path == nullptr || path[0] == '\0') {
            zq::debug::print(zq::debug::k_events,
                             "zqd_open_serial: argument refused (EINVAL): path %s",
                             path == nullptr ? "null" : "empty");
            return refuse(EINVAL);
        }
        zqd_serial_params p{115200, 8, 1, 'N', 0, -1};
        if (params != nullptr) p = *params;
        if (p.baud == 0 || p.baud > INT32_MAX || p.data_bits < 5 || p.data_bits > 8 ||
            (p.stop_bits != 1 && p.stop_bits != 2) || std::strchr("NOE", p.parity) == nullptr ||
            p.parity == '\0' || p.flow > 2 || p.wake_ms < -1) {
            zq::debug::print(zq::debug::k_events,
                             "zqd_open_serial: argument refused (EINVAL): baud %u, data bits %u, "
                             "stop bits %u, parity 0x%02X, flow %u, wake_ms %d",
                             p.baud, p.data_bits, p.stop_bits, static_cast<unsigned char>(p.parity),
                             p.flow, p.wake_ms);
            return refuse(EINVAL);
        }
        // Taken exclusively: a second handle on the port is refused (EBUSY).
        const zq::uart_line line{
            static_cast<int32_t>(p.baud), p.data_bits, p.stop_bits, p.parity, p.flow, false, true};
        zq::lifecycle_scope scope;
        if (!scope.entered()) return refuse(EDEADLK);
        auto transport =
            std::make_unique<zq::serial_transport>(std::make_unique<zq::uart_driver>());
        zq::serial_transport& serial = *transport;
        auto device = std::make_shared<zqd_device>(
            std::move(transport), zq::k_serial_device_profile, path, decode, state, user);
        zqd_device* started = start(device);
        if (started == nullptr) return -1;
        if (serial.open_line(path, line, p.wake_ms) != 0) {
            const int error = errno;
            close_handle(started);
            return refuse(error);
        }
        {
            // A callback may have closed the handle while its line opened.
            std::lock_guard lock(device->close_lock);
            if (device->stage != zqd_device::phase::open) return refuse(ECANCELED);
        }
        opened = started;
        return 0;
    });
    return r == 0 ? opened : nullptr;
}

int32_t zqd_close(zqd_device* device) {
    if (device == nullptr) return refuse_null_handle();
    return zq::c_api_guard([&] {
        // A close from a connection report that an open or close of this thread delivers
        // would wait for the very call it runs in.
        zq::lifecycle_scope scope;
        if (!scope.entered()) return refuse(EDEADLK);
        return close_handle(device);
    });
}

int32_t zqd_get_path(zqd_device* device, char* buffer, uint32_t length) {
    if (device == nullptr || buffer == nullptr || length == 0) return refuse(EINVAL);
    const std::shared_ptr<zqd_device> hold = open_handles::instance().find(device);
    if (!hold) return refuse_closed_handle();
    const std::string& path = hold->path;
    const size_t n = std::min<size_t>(path.size(), length - 1);
    std::memcpy(buffer, path.data(), n);
    buffer[n] = '\0';
    return static_cast<int32_t>(path.size());
}

int32_t zqd_set_log_callback(zqd_log_cb_t cb, void* user) {
    return zq::c_api_guard([&] {
        zq::debug::name_library("zq_device");
        zq::debug::set_sink(cb, user);
        return 0;
    });
}

int32_t zqd_set_log_level(int32_t level) {
    if (level < 0 || level > zq::debug::k_frames) {
        zq::debug::print(zq::debug::k_events,
                         "zqd_set_log_level: argument refused (EINVAL): level %d (0, 1 or 2)",
                         level);
        return refuse(EINVAL);
    }
    zq::debug::name_library("zq_device");
    zq::debug::set_level(level);
    return 0;
}

const char* zqd_strerror(int32_t error) {
    switch (error) {
        case 0:
            return "0: success";
        case EINVAL:
            return "EINVAL: an argument was refused";
        case ESHUTDOWN:
            return "ESHUTDOWN: the handle is closed";
        case ENODEV:
            return "ENODEV: no scanner: not attached, port not open, or line lost";
        case ENOBUFS:
            return "ENOBUFS: the send queue is full";
        case ENOMEM:
            return "ENOMEM: no memory";
        case ETIMEDOUT:
            return "ETIMEDOUT: the scanner did not answer in time";
        case EPROTO:
            return "EPROTO: the scanner refused the command (NACK)";
        case EBADMSG:
            return "EBADMSG: the reply was for another parameter or carried no value";
        case EIO:
            return "EIO: the frame could not be written, or an I/O error";
        case ECANCELED:
            return "ECANCELED: the handle was closed while the command waited";
        case EDEADLK:
            return "EDEADLK: an open or close from a report of an open or close on the same thread";
        case EAGAIN:
            return "EAGAIN: a thread could not be started";
        case EMFILE:
            return "EMFILE: too many open files";
        case ENOENT:
            return "ENOENT: no such device";
        case EACCES:
            return "EACCES: permission denied";
        case EBUSY:
            return "EBUSY: the device is busy";
        case ENOTTY:
            return "ENOTTY: not a terminal";
        case ENXIO:
            return "ENXIO: no such device or address";
        default:
            return system_error_text(error);
    }
}

const char* zqd_library_version(void) {
    return ZQ_DEVICE_VERSION_STRING;
}

int32_t zqd_decode_start(zqd_device* device) {
    return on_device(device, [&](zq::scanner_ref& s) { return zq::commands::decode_start(s); });
}

int32_t zqd_decode_stop(zqd_device* device) {
    return on_device(device, [&](zq::scanner_ref& s) { return zq::commands::decode_stop(s); });
}

int32_t zqd_no_time_decode_start(zqd_device* device) {
    return on_device(device,
                     [&](zq::scanner_ref& s) { return zq::commands::no_time_decode_start(s); });
}

int32_t zqd_set_trigger_mode(zqd_device* device, int32_t mode, uint8_t save) {
    return on_device(
        device, [&](zq::scanner_ref& s) { return zq::commands::set_trigger_mode(s, mode, save); });
}

int32_t zqd_get_trigger_mode(zqd_device* device) {
    return on_device(device, [&](zq::scanner_ref& s) { return zq::commands::get_trigger_mode(s); });
}

int32_t zqd_set_light_state(zqd_device* device, uint32_t state, uint8_t save) {
    return on_device(
        device, [&](zq::scanner_ref& s) { return zq::commands::set_light_state(s, state, save); });
}

int32_t zqd_get_light_state(zqd_device* device) {
    return on_device(device, [&](zq::scanner_ref& s) { return zq::commands::get_light_state(s); });
}

int32_t zqd_set_focus_state(zqd_device* device, uint32_t state, uint8_t save) {
    return on_device(
        device, [&](zq::scanner_ref& s) { return zq::commands::set_focus_state(s, state, save); });
}

int32_t zqd_get_focus_state(zqd_device* device) {
    return on_device(device, [&](zq::scanner_ref& s) { return zq::commands::get_focus_state(s); });
}

int32_t zqd_set_en_prefix(zqd_device* device, uint8_t enable, uint8_t save) {
    return on_device(
        device, [&](zq::scanner_ref& s) { return zq::commands::set_en_prefix(s, enable, save); });
}

int32_t zqd_get_en_prefix(zqd_device* device) {
    return on_device(device, [&](zq::scanner_ref& s) { return zq::commands::get_en_prefix(s); });
}

int32_t zqd_set_en_suffix(zqd_device* device, uint8_t enable, uint8_t save) {
    return on_device(
        device, [&](zq::scanner_ref& s) { return zq::commands::set_en_suffix(s, enable, save); });
}

int32_t zqd_get_en_suffix(zqd_device* device) {
    return on_device(device, [&](zq::scanner_ref& s) { return zq::commands::get_en_suffix(s); });
}

int32_t zqd_set_prefix(zqd_device* device, uint8_t* data, uint8_t length, uint8_t save) {
    return on_device(device, [&](zq::scanner_ref& s) {
        return zq::commands::set_prefix(s, data, length, save);
    });
}

int32_t zqd_set_suffix(zqd_device* device, uint8_t* data, uint8_t length, uint8_t save) {
    return on_device(device, [&](zq::scanner_ref& s) {
        return zq::commands::set_suffix(s, data, length, save);
    });
}

int32_t zqd_get_prefix(zqd_device* device, uint8_t* buffer, uint8_t length) {
    return on_device(
        device, [&](zq::scanner_ref& s) { return zq::commands::get_prefix(s, buffer, length); });
}

int32_t zqd_get_suffix(zqd_device* device, uint8_t* buffer, uint8_t length) {
    return on_device(
        device, [&](zq::scanner_ref& s) { return zq::commands::get_suffix(s, buffer, length); });
}

int32_t zqd_set_once_scan_time(zqd_device* device, uint16_t time, uint8_t save) {
    return on_device(device, [&](zq::scanner_ref& s) {
        return zq::commands::set_once_scan_time(s, time, save);
    });
}

int32_t zqd_get_once_scan_time(zqd_device* device) {
    return on_device(device,
                     [&](zq::scanner_ref& s) { return zq::commands::get_once_scan_time(s); });
}

int32_t zqd_set_beep_volume(zqd_device* device, uint8_t volume, uint8_t save) {
    return on_device(
        device, [&](zq::scanner_ref& s) { return zq::commands::set_beep_volume(s, volume, save); });
}

int32_t zqd_get_beep_volume(zqd_device* device) {
    return on_device(device, [&](zq::scanner_ref& s) { return zq::commands::get_beep_volume(s); });
}

int32_t zqd_set_heartbeat_type(zqd_device* device, uint32_t type, uint8_t save) {
    return on_device(device, [&](zq::scanner_ref& s) {
        return zq::commands::set_heartbeat_type(s, type, save);
    });
}

int32_t zqd_get_heartbeat_type(zqd_device* device) {
    return on_device(device,
                     [&](zq::scanner_ref& s) { return zq::commands::get_heartbeat_type(s); });
}

int32_t zqd_set_heartbeat_gap_time(zqd_device* device, uint32_t time, uint8_t save) {
    return on_device(device, [&](zq::scanner_ref& s) {
        return zq::commands::set_heartbeat_gap_time(s, time, save);
    });
}

int32_t zqd_get_heartbeat_gap_time(zqd_device* device) {
    return on_device(device,
                     [&](zq::scanner_ref& s) { return zq::commands::get_heartbeat_gap_time(s); });
}

int32_t zqd_set_heartbeat_wait_ack_time(zqd_device* device, uint32_t time, uint8_t save) {
    return on_device(device, [&](zq::scanner_ref& s) {
        return zq::commands::set_heartbeat_wait_ack_time(s, time, save);
    });
}

int32_t zqd_get_heartbeat_wait_ack_time(zqd_device* device) {
    return on_device(
        device, [&](zq::scanner_ref& s) { return zq::commands::get_heartbeat_wait_ack_time(s); });
}

int32_t zqd_get_version(zqd_device* /*device*/, char* buffer, uint8_t length) {
    if (buffer == nullptr || length == 0) {
        zq::debug::print(zq::debug::k_events,
                         "zqd_get_version: argument refused (EINVAL): buffer %s, length %u",
                         buffer == nullptr ? "null" : "given", length);
        return refuse(EINVAL);
    }
    // As zq_scanner_get_version: the text cut to length - 2 characters and its 0.
    if (length == 1) {
        buffer[0] = '\0';
        return 0;
    }
    std::snprintf(buffer, static_cast<size_t>(length - 1), "%d.%d.%d[0]", ZQ_DEVICE_VERSION_MAJOR,
                  ZQ_DEVICE_VERSION_MINOR, ZQ_DEVICE_VERSION_PATCH);
    return static_cast<int32_t>(std::strlen(buffer));
}

int32_t zqd_get_version_info(zqd_device* device, uint8_t* buffer, uint16_t length) {
    return on_device(device, [&](zq::scanner_ref& s) {
        return zq::commands::get_version_info(s, buffer, length);
    });
}

int32_t zqd_get_all_product_info(zqd_device* device, uint8_t* buffer, uint16_t length) {
    return on_device(device, [&](zq::scanner_ref& s) {
        return zq::commands::get_all_product_info(s, buffer, length);
    });
}

int32_t zqd_reset(zqd_device* device) {
    return on_device(device, [&](zq::scanner_ref& s) { return zq::commands::reset(s); });
}

int32_t zqd_scan_sw(zqd_device* device, uint8_t enable) {
    return on_device(device, [&](zq::scanner_ref& s) { return zq::commands::scan_sw(s, enable); });
}

int32_t zqd_cmd_setcode_sw(zqd_device* device, uint8_t enable, uint8_t save) {
    return on_device(
        device, [&](zq::scanner_ref& s) { return zq::commands::cmd_setcode_sw(s, enable, save); });
}

int32_t zqd_play_beep(zqd_device* device, int32_t beep_type) {
    return on_device(device,
                     [&](zq::scanner_ref& s) { return zq::commands::play_beep(s, beep_type); });
}

int32_t zqd_cmd_set_process(zqd_device* device, uint8_t* param_id, uint8_t* data, uint16_t length,
                            uint8_t save, uint8_t wait_ack) {
    return on_device(device, [&](zq::scanner_ref& s) {
        return zq::commands::cmd_set_process(s, param_id, data, length, save, wait_ack);
    });
}

int32_t zqd_cmd_get_process(zqd_device* device, uint8_t* param_id, uint8_t* buffer,
                            uint16_t length) {
    return on_device(device, [&](zq::scanner_ref& s) {
        return zq::commands::cmd_get_process(s, param_id, buffer, length);
    });
}

}  // extern "C"
