// SPDX-License-Identifier: MIT
// What /proc says about this test process: descriptors open on a path, CPU time of a
// named thread. For the serial tests that check nothing is kept open and nothing spins.
#pragma once

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace zq::test {

// Descriptors of this process that refer to `path` (also once it is gone: a
// pseudo-terminal whose master has closed reads "/dev/pts/N (deleted)").
inline int descriptors_to(const std::string& path) {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* e = dir ? readdir(dir) : nullptr) {
        char target[PATH_MAX] = {};
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) <= 0) continue;
        const std::string t(target);
        if (t == path || t.rfind(path + " ", 0) == 0) ++count;
    }
    if (dir) closedir(dir);
    return count;
}

// CPU time (ms) the named thread has used so far; -1 when no such thread runs.
inline long thread_cpu_ms(const std::string& name) {
    DIR* dir = opendir("/proc/self/task");
    long found = -1;
    while (dirent* e = dir ? readdir(dir) : nullptr) {
        if (e->d_name[0] == '.') continue;
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(base + "/comm");
        std::string n;
        std::getline(comm, n);
        if (n != name) continue;
        std::ifstream stat(base + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        std::istringstream rest(text.substr(text.rfind(')') + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::stol(field);
            if (i == 15) stime = std::stol(field);
        }
        found = (utime + stime) * 1000 / sysconf(_SC_CLK_TCK);
    }
    if (dir) closedir(dir);
    return found;
}

}  // namespace zq::test
