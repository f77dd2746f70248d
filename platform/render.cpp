// What the monitor shows: the VGA picture with the mouse driver's cursor
// over it, or the text screen in 8x16 cells.
#include <array>

#include "platform/machine.h"

namespace pc {

namespace {
// The mouse driver's arrow: 'X' outline (black), 'o' body (white).
constexpr std::array<const char*, 16> cursorShape = {
    "X...........", "XX..........", "XoX.........", "XooX........", "XoooX.......", "XooooX......",
    "XoooooX.....", "XooooooX....", "XoooooooX...", "XooooooooX..", "XoooooXXXXX.", "XooXooX.....",
    "XoX.XooX....", "XX..XooX....", "X....XooX...", ".....XXXX...",
};

// The BIOS character set of the text mode: the same faces as the
// program's font, each 8x12 glyph placed in an 8x16 cell.
constexpr uint8_t romFont[] = {
#include "font_glyphs.inc"
};
constexpr int glyphBytes = 13;
static_assert(sizeof romFont == 96 * glyphBytes, "the character set holds 96 glyphs of 13 bytes");
}  // namespace

void Emulator::Render(std::vector<Rgb>& frame, int& width, int& height) const {
    width = 640;
    if (GraphicsMode()) {
        height = 480;
        frame.resize(640 * 480);
        vga_.Render(frame);
        if (MouseCursorShown()) {
            for (int row = 0; row < 16; ++row) {
                for (int column = 0; column < 12; ++column) {
                    const char c = cursorShape[row][column];
                    const int x = mouseX_ + column, y = mouseY_ + row;
                    if (c == '.' || x >= 640 || y >= 480) {
                        continue;
                    }
                    frame[y * 640 + x] = c == 'X' ? Rgb{0, 0, 0} : Rgb{255, 255, 255};
                }
            }
        }
        return;
    }
    height = 400;
    frame.assign(640 * 400, Rgb{0, 0, 0});
    const Rgb grey{170, 170, 170};
    for (int row = 0; row < 25; ++row) {
        for (int column = 0; column < 80; ++column) {
            const auto c = static_cast<unsigned char>(textScreen_[row][column]);
            if (c < 0x20 || c > 0x7F) {
                continue;
            }
            const uint8_t* glyph = romFont + (c - 0x20) * glyphBytes + 1;
            for (int line = 0; line < 12; ++line) {
                for (int bit = 0; bit < 8; ++bit) {
                    if (glyph[line] & (0x80 >> bit)) {
                        frame[(row * 16 + 2 + line) * 640 + column * 8 + bit] = grey;
                    }
                }
            }
        }
    }
}

}  // namespace pc
