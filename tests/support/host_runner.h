// A fixture that runs the host in the test process, as `torvalite
// ARGUMENTS` would run it, keeping what the run wrote to standard output and
// standard error.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace test {

class HostRunner : public testing::Test {
protected:
    // The exit status; `out` and `err` hold what this run wrote.
    int Run(const std::vector<std::string>& arguments);

    std::ostringstream out, err;
};

}  // namespace test
