/*
 * Opens regular files and writes them at explicit offsets, so the descriptor's own position plays
 * no part.
 */
#include "platform/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pc {

int OpenOutputFile(const std::string& path, const std::string& what, std::string& error) {
    // Without O_TRUNC, existing contents stay until overwritten.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = what + " " + path + " cannot be written: " + std::strerror(errno);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = what + " " + path + " cannot be written: not a regular file";
        ::close(fd);
        return -1;
    }
    return fd;
}

bool WriteDurably(int fd, const uint8_t* bytes, size_t size, uint64_t at) {
    while (size > 0) {
        const ssize_t w = ::pwrite(fd, bytes, size, static_cast<off_t>(at));
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            // A zero return sets no errno, so the caller would otherwise read a stale reason.
            if (w == 0) {
                errno = ENOSPC;
            }
            return false;
        }
        // After a short write of 1000 of 4096 bytes at 0, 3096 remain for offset 1000.
        bytes += w;
        size -= static_cast<size_t>(w);
        at += static_cast<uint64_t>(w);
    }
    // Reached with size 0 too, so an empty write still flushes earlier ones.
    return ::fdatasync(fd) == 0;
}

}  // namespace pc
