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

// A HostRunner whose runs are headless and quit at once: Esc on the
// wizard's first screen, Yes to the quit question.
class QuitAtOnceRunner : public HostRunner {
protected:
    int Run(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"--headless", "--keys", "esc,y"});
        return HostRunner::Run(arguments);
    }
};

}  // namespace test
