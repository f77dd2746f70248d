// torvalite: the repair wizard on an emulated PC.
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "host/run.h"

int main(int argc, char* argv[]) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    return host::RunHost(arguments, std::cout, std::cerr, ::isatty(STDERR_FILENO) == 1);
}
