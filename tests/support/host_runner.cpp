/*
 * Clears what the last run left in both streams, then runs the host.
 */
#include "tests/support/host_runner.h"

#include "host/run.h"

namespace test {

int HostRunner::Run(const std::vector<std::string>& arguments) {
    out.str({});
    err.str({});
    return host::RunHost(arguments, out, err);
}

}  // namespace test
