// Keeps C++ exceptions inside the library: every exported function runs its body through
// c_api_guard, so a failure to start a thread or to allocate comes back as -1.
#pragma once

#include <cstdint>
#include <utility>

namespace zq {

template <typename F>
int32_t c_api_guard(F&& body) noexcept {
    try {
        return std::forward<F>(body)();
    } catch (...) {
        return -1;
    }
}

}  // namespace zq
