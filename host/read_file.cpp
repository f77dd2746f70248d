/*
 * Copies a file through a 4096-byte buffer and closes it on every return.
 */
#include "host/read_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace host {

bool ReadWholeFile(const std::string& path, std::string& text, std::string& error) {
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "re"), &::fclose);
    if (!file) {
        error = std::strerror(errno);
        return false;
    }
    // A failed open leaves `text` untouched; a failed read leaves the part already read.
    text.clear();
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
        text.append(buffer, n);
    }
    // fread gives 0 both at the end and on an error; ferror tells which.
    if (std::ferror(file.get()) != 0) {
        error = std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace host
