// The build-time tool that makes the program's three data files: the message
// base (TORVAXMS.DAT and TORVAXMS.IDX) from data/messages.txt, and the picture
// file (TORVAXMS.GRP) drawn by code with the program's own primitives.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mkdata {

// The 36 message texts in number order, lines joined by newlines.  Throws
// std::runtime_error naming the source line of a fault.
std::vector<std::string> ParseMessages(const std::string& source, const std::string& sourceName);

// TORVAXMS.DAT and TORVAXMS.IDX for the texts.
struct MessageFiles {
    std::vector<uint8_t> dat;
    std::vector<uint8_t> idx;
};
MessageFiles BuildMessageFiles(const std::vector<std::string>& texts);

// TORVAXMS.GRP: pictures 0 to 24 and the end record.  Needs a bound machine
// in mode 12h; draws in the top left corner of the screen.  When preview is
// not empty, the main screen and the STEP 2 buttons are composed from the
// pictures and written there as a PPM image.
std::vector<uint8_t> BuildPictureFile(const std::string& preview);

}  // namespace mkdata
