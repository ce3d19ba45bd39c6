// SPDX-License-Identifier: MIT
// Keeps C++ exceptions inside the library: every exported function runs its body through
// c_api_guard, so a failure to start a thread or to allocate comes back as -1 with errno
// set (the system's error of a thread that cannot start, otherwise ENOMEM).
#pragma once

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

namespace zq {

template <typename F>
int32_t c_api_guard(F&& body) noexcept {
    try {
        return std::forward<F>(body)();
    } catch (const std::system_error& e) {
        errno = e.code().value() != 0 ? e.code().value() : EAGAIN;
    } catch (...) {
        errno = ENOMEM;
    }
    return -1;
}

}  // namespace zq
