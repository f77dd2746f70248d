// The headless screen: what the monitor shows, written as a PNG file.
#pragma once

#include <string>
#include <vector>

#include "platform/machine.h"

namespace host {

// Writes `pixels` (row by row, `width` x `height`) as an 8-bit RGB PNG.
[[nodiscard]] bool WritePng(const std::string& path, const std::vector<pc::Rgb>& pixels, int width, int height,
                            std::string& error);

// The machine's screen as the monitor shows it (the mouse cursor included)
// into a PNG file.
[[nodiscard]] bool SaveScreen(const pc::Emulator& machine, const std::string& path, std::string& error);

}  // namespace host
