#include "host/text_out.h"

#include <unistd.h>

#include <cerrno>

namespace host {

namespace {

// All of `text` to the descriptor, whatever pieces the kernel takes; a
// stream that cannot be written loses the text, as a closed std::cerr would.
void WriteAll(int descriptor, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(descriptor, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
}

void NothingToFlush(void*) {}

}  // namespace

TextOut StandardOutput() {
    return TextOut(nullptr, [](void*, std::string_view text) { WriteAll(STDOUT_FILENO, text); }, NothingToFlush);
}

TextOut StandardError() {
    return TextOut(nullptr, [](void*, std::string_view text) { WriteAll(STDERR_FILENO, text); }, NothingToFlush);
}

}  // namespace host
