// SPDX-License-Identifier: MIT
// Whether the process took the other library's API for this one's.
//
// libzq_hidpos and libzq_uart export the same zq_scanner_* names. A program linked with
// both (or that loads both with RTLD_GLOBAL) resolves every one of those names to one of
// the two libraries, and the other library's own calls (the serial open and close, say)
// would then work on state that no init of the program ever set up. A library whose
// names only it has are visible to the process, while zq_scanner_init is another
// object's, refuses such calls with ENOTUNIQ. A library loaded with RTLD_LOCAL (as the
// demo loads libzq_hidpos) is never in that position: its callers reach it through its
// handle.
#pragma once

#include <dlfcn.h>

#include <cerrno>
#include <cstdint>

#include "base/zq_debug.h"
#include "scanner/api/zq_default_scanner.h"

namespace zq {
namespace {

inline constexpr int k_errno_name_clash = ENOTUNIQ;
const char k_clash_anchor = 0;  // an object of this library, to find its base

// The base address of the object that defines `symbol` for the whole process, or null.
inline const void* global_base_of(const char* symbol) {
    void* address = dlsym(RTLD_DEFAULT, symbol);
    Dl_info info{};
    if (address == nullptr || dladdr(address, &info) == 0) return nullptr;
    return info.dli_fbase;
}

// True when the process resolves zq_scanner_init to another object while it sees this
// library through a name only this library exports. Logs the clash.
inline bool api_names_clash() {
    Dl_info self{};
    if (dladdr(&k_clash_anchor, &self) == 0) return false;
    const void* init_base = global_base_of("zq_scanner_init");
    if (init_base == nullptr || init_base == self.dli_fbase) return false;
    for (const char* own : {"zq_scanner_uart_open", "hal_uart_init", "hal_hid_class_init"}) {
        if (global_base_of(own) != self.dli_fbase) continue;
        Dl_info other{};
        dladdr(dlsym(RTLD_DEFAULT, "zq_scanner_init"), &other);
        debug::configure(library_scanner().profile().name);
        debug::print(debug::k_events,
                     "the process's zq_scanner_* names are %s's, not this library's (%s): "
                     "load each library with dlopen and RTLD_LOCAL to use both",
                     other.dli_fname != nullptr ? other.dli_fname : "another library",
                     self.dli_fname != nullptr ? self.dli_fname : library_scanner().profile().name);
        return true;
    }
    return false;
}

}  // namespace
}  // namespace zq
