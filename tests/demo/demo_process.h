// SPDX-License-Identifier: MIT
// Runs the real zq_windows_hidpos as a person would: from a run directory, keys written to
// its standard input, everything it prints read from its standard output.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child_process.h"

namespace zq::demo_test {

class demo_process : public test::child_process {
  public:
    // Starts `binary` in `run_dir` with the test's environment plus `extra_env`
    // ("NAME=value" entries, replacing variables of the same name).
    demo_process(const std::string& binary, const std::string& run_dir,
                 const std::vector<std::string>& extra_env = {})
        : child_process({binary}, extra_env, false, run_dir) {}
};

// The expected output of a step: exactly these bytes, in this order.
struct step {
    std::string keys;
    std::string output;
};

// Sends each step's keys and expects exactly its output.
inline void run_steps(demo_process& demo, const std::vector<step>& steps) {
    for (const auto& s : steps) {
        SCOPED_TRACE("keys: " + s.keys);
        demo.send(s.keys);
        EXPECT_EQ(demo.read(s.output.size()), s.output);
    }
}

}  // namespace zq::demo_test
