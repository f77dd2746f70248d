// The one font every text of the program is drawn with: 8 x 12 cells, a
// fixed pitch of 8, baseline 10, the codes 20h to 7Fh.  The glyph shapes
// are made at build time from the ASCII art of data/font.txt.
#include <cstdint>

#include "ui/text.h"

namespace {

// Per glyph: the width byte, then 12 rows of one byte each.
constexpr uint8_t systemFontGlyphs[] = {
#include "font_glyphs.inc"
};
static_assert(sizeof systemFontGlyphs == 96 * 13, "the system font holds 96 glyphs of 13 bytes");

constexpr BitmapFont systemFont{
    .rowBytes = 1,
    .glyphHeight = 12,
    .baseline = 10,
    .advance = 8,
    .firstChar = 0x20,
    .lastChar = 0x7F,
    .glyphs = systemFontGlyphs,
};

}  // namespace

const BitmapFont& SystemFont = systemFont;
