// SPDX-License-Identifier: MIT
// What the code under test writes to stderr, for the debug-log tests.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace zq::test {

// What the library writes to stderr while the calls of `session` run.
inline std::string stderr_of(const std::function<void()>& session) {
    char path[] = "/tmp/zq_debug_XXXXXX";
    const int file = mkstemp(path);
    if (file < 0) return "mkstemp failed";
    unlink(path);
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    dup2(file, STDERR_FILENO);
    session();
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string out(1 << 16, '\0');
    const ssize_t n = pread(file, out.data(), out.size(), 0);
    close(file);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

}  // namespace zq::test
