// The VGA planar drawing primitives of the 640x480, 16-colour mode.
#pragma once

#include <cstdint>
#include <span>

// Constants of the screen layout read by every primitive.
namespace ScreenLayout {
constexpr uint16_t screenSegment = 0xA000;
constexpr uint16_t bytesPerLine = 80;
constexpr uint16_t screenWidth = 640;
constexpr uint16_t screenLines = 480;
constexpr uint16_t videoMode = 0x12;
constexpr uint16_t fillLines = 819;
}  // namespace ScreenLayout

// Write function of PutImage / PutMaskedImage.
enum RasterOp : uint8_t { RasterReplace = 0, RasterAnd = 1, RasterOr = 2, RasterXor = 3 };

// A font as DrawString reads it: the six header bytes, then per glyph one
// width byte and glyphHeight rows of rowBytes bytes.
struct BitmapFont {
    uint8_t rowBytes;
    uint8_t glyphHeight;
    uint8_t baseline;
    uint8_t advance;
    uint8_t firstChar;
    uint8_t lastChar;
    const uint8_t* glyphs;  // the glyph table
};

// Bytes of a PlanarImage of the given size: 4 + 4 x B x height.
constexpr uint32_t PlanarImageSize(uint16_t width, uint16_t height) {
    return 4u + 4u * (width == 0 ? 0u : ((width - 1u) / 8u + 1u)) * height;
}

int PutImage(int16_t x, int16_t y, const uint8_t* image, RasterOp op);
uint16_t GetImage(int16_t x, int16_t y, int16_t width, int16_t height, uint8_t* destination);
int16_t DrawString(int16_t x, int16_t y, const char* text, uint8_t colour, const BitmapFont& font);
void DrawLine(int16_t x1, int16_t y1, int16_t x2, int16_t y2, uint8_t colour);
void FillRect(int16_t x1, int16_t y1, int16_t x2, int16_t y2, uint8_t colour);
void ClearScreen(uint8_t colour);
void PutPixel(int16_t x, int16_t y, uint8_t colour);
uint8_t GetPixel(int16_t x, int16_t y);
int PutMaskedImage(int16_t x, int16_t y, const uint8_t* image, const uint8_t* mask, RasterOp op);
