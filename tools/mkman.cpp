// Build-time tool: the man page torvalite(1), made from the host's option
// table so that it says what --help says.
#include <cstdio>
#include <fstream>
#include <iostream>

#include "host/options.h"

int main(int argc, char* argv[]) {
    if (argc != 2) {
        std::cerr << "usage: mkman OUTPUT\n";
        return 2;
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << host::ManPage();
    out.close();
    if (!out) {
        std::cerr << "mkman: cannot write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
