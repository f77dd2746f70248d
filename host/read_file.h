// Reading small files whole: scripts, and the kernel's text files whose
// size shows only by reading them to their end.
#pragma once

#include <string>

namespace host {

// The whole of the file at `path` into `text`; false with the system's
// reason in `error`.
[[nodiscard]] bool ReadWholeFile(const std::string& path, std::string& text, std::string& error);

}  // namespace host
