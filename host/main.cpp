// torvalite: the repair wizard on an emulated PC.
#include <unistd.h>

#include <string>
#include <vector>

#include "host/run.h"
#include "host/text_out.h"

int main(int argc, char* argv[]) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    return host::RunHost(arguments, host::StandardOutput(), host::StandardError(), ::isatty(STDERR_FILENO) == 1);
}
