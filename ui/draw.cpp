// The planar drawing primitives of mode 12h.  Every primitive programs the
// graphics controller and the sequencer itself and leaves them in the state
// the others count on: set/reset enable 0, data rotate and function 0, bit
// mask FFh, map mask 0Fh.  The set/reset value and the read map stay as last
// written.  Nothing is clipped: the caller keeps every pixel on the screen.
#include "ui/draw.h"

#include "platform/bytes.h"
#include "platform/seam.h"

namespace {

constexpr uint16_t graphicsIndexPort = 0x3CE;
constexpr uint16_t graphicsDataPort = 0x3CF;
constexpr uint16_t sequencerIndexPort = 0x3C4;
constexpr uint16_t sequencerDataPort = 0x3C5;

constexpr uint8_t regSetReset = 0;
constexpr uint8_t regEnableSetReset = 1;
constexpr uint8_t regDataRotate = 3;
constexpr uint8_t regReadMap = 4;
constexpr uint8_t regBitMask = 8;
constexpr uint8_t seqMapMask = 2;

// The data byte of a write whose colour comes from set/reset; the card
// ignores it.
constexpr uint8_t anyByte = 0xFF;

// An index register and its data register in one word write, the index in
// the low byte.
void SetGraphics(uint8_t index, uint8_t value) {
    static_assert(graphicsDataPort == graphicsIndexPort + 1);
    pc::OutPortW(graphicsIndexPort, static_cast<uint16_t>(index | (value << 8)));
}

void SetMapMask(uint8_t planes) {
    static_assert(sequencerDataPort == sequencerIndexPort + 1);
    pc::OutPortW(sequencerIndexPort, static_cast<uint16_t>(seqMapMask | (planes << 8)));
}

// The bit mask as the drawing code last set it, so that a run of bytes
// under the same mask sets it once.
struct BitMask {
    int current = -1;
    void Set(uint8_t mask) {
        if (current != mask) {
            SetGraphics(regBitMask, mask);
            current = mask;
        }
    }
};

// The byte holding pixel (x, y) in every plane.  Offsets wrap inside the
// 64 KB window, as a segment offset does.
uint16_t PixelOffset(int16_t x, int16_t y) {
    return static_cast<uint16_t>(y * ScreenLayout::bytesPerLine + (static_cast<uint16_t>(x) >> 3));
}

// Read the byte first, so that the latches hold the screen and the bits
// outside the bit mask are written back unchanged.
void LatchedWrite(uint16_t offset, uint8_t value) {
    (void)pc::PeekVideo(offset);
    pc::PokeVideo(offset, value);
}

// A set/reset write of the pixels of `bits` at `offset`.  A byte without
// pixels is left alone: under an empty bit mask the card writes back the
// latches, which hold the byte as it is.
void SetResetPixels(BitMask& mask, uint16_t offset, uint8_t bits) {
    if (bits == 0) {
        return;
    }
    mask.Set(bits);
    LatchedWrite(offset, anyByte);
}

// The source side of PutImage and PutMaskedImage: a stream of image-row
// bytes turned into screen-aligned bytes, shifted right by s with the bits
// shifted out carried into the next screen byte.  A row of w pixels reads
// exactly B bytes of the stream.
struct AlignedRow {
    const uint8_t* source;
    unsigned shift;
    unsigned carried = 0;

    uint8_t First() {
        const unsigned b = *source++;
        carried = b;
        return static_cast<uint8_t>(b >> shift);
    }
    uint8_t Next() {
        const unsigned b = *source++;
        const unsigned out = ((carried << (8 - shift)) | (b >> shift)) & 0xFF;
        carried = b;
        return static_cast<uint8_t>(out);
    }
    uint8_t CarriedOnly() const { return static_cast<uint8_t>((carried << (8 - shift)) & 0xFF); }
};

// The screen bytes of one row of an image at x, one call of `put` each
// (offset, image byte, mask byte): the first byte, the whole middle bytes,
// and the last byte when the row ends in a further screen byte.
template <typename Put>
void AlignRow(AlignedRow& image, AlignedRow* mask, uint16_t offset, int width, unsigned shift, Put put) {
    const int firstPixels = 8 - static_cast<int>(shift);
    uint8_t m = mask != nullptr ? mask->First() : 0;
    put(offset, image.First(), m, 0);
    ++offset;
    int remaining = width - firstPixels;
    while (remaining >= 8) {
        m = mask != nullptr ? mask->Next() : 0;
        put(offset, image.Next(), m, 1);
        ++offset;
        remaining -= 8;
    }
    if (remaining > 0) {
        uint8_t last;
        if (remaining > static_cast<int>(shift)) {
            last = image.Next();
            m = mask != nullptr ? mask->Next() : 0;
        } else {
            last = image.CarriedOnly();
            m = mask != nullptr ? mask->CarriedOnly() : 0;
        }
        put(offset, last, m, 2);
    }
}

void RestoreDefaults() {
    SetGraphics(regDataRotate, 0);
    SetGraphics(regBitMask, 0xFF);
    SetMapMask(0x0F);
}

}  // namespace

int PutImage(int16_t x, int16_t y, const uint8_t* image, RasterOp op) {
    const uint16_t width = LoadU16(image, 0);
    const uint16_t height = LoadU16(image, 2);
    if (width == 0 || height == 0) {
        return 0;
    }
    const unsigned s = static_cast<uint16_t>(x) & 7u;
    const unsigned lastX = static_cast<uint16_t>(x + width - 1);
    uint8_t leftMask = static_cast<uint8_t>(0xFFu >> s);
    const uint8_t rightMask = static_cast<uint8_t>(0xFF00u >> ((lastX & 7u) + 1));
    if ((static_cast<uint16_t>(x) >> 3) == (lastX >> 3)) {
        leftMask &= rightMask;
    }
    const uint8_t masks[3] = {leftMask, 0xFF, rightMask};

    SetGraphics(regDataRotate, static_cast<uint8_t>(op * 8));
    AlignedRow source{image + 4, s};
    BitMask mask;
    // The whole bytes of a replacing row take nothing from the screen: they
    // go out as one string move, without reading the latches first.
    uint8_t whole[ScreenLayout::bytesPerLine + 1];
    for (uint8_t plane = 1; plane <= 8; plane = static_cast<uint8_t>(plane << 1)) {
        SetMapMask(plane);
        uint16_t offset = PixelOffset(x, y);
        for (uint16_t row = 0; row < height; ++row) {
            uint16_t wholeStart = 0;
            uint16_t wholeCount = 0;
            const auto flushWhole = [&] {
                if (wholeCount > 0) {
                    mask.Set(0xFF);
                    pc::PokeVideoSpan(wholeStart, whole, wholeCount);
                    wholeCount = 0;
                }
            };
            AlignRow(source, nullptr, offset, width, s, [&](uint16_t at, uint8_t value, uint8_t, int edge) {
                if (op == RasterReplace && edge == 1 && wholeCount < sizeof whole) {
                    if (wholeCount == 0) {
                        wholeStart = at;
                    }
                    whole[wholeCount++] = value;
                    return;
                }
                flushWhole();
                mask.Set(masks[edge]);
                LatchedWrite(at, value);
            });
            flushWhole();
            offset = static_cast<uint16_t>(offset + ScreenLayout::bytesPerLine);
        }
    }
    RestoreDefaults();
    return 0;
}

int PutMaskedImage(int16_t x, int16_t y, const uint8_t* image, const uint8_t* mask, RasterOp op) {
    const uint16_t width = LoadU16(image, 0);
    const uint16_t height = LoadU16(image, 2);
    if (width == 0 || height == 0) {
        return 0;
    }
    const unsigned s = static_cast<uint16_t>(x) & 7u;
    SetGraphics(regDataRotate, static_cast<uint8_t>(op * 8));
    AlignedRow source{image + 4, s};
    BitMask bitMask;
    for (uint8_t plane = 1; plane <= 8; plane = static_cast<uint8_t>(plane << 1)) {
        SetMapMask(plane);
        // Every plane is cut out by the same mask.
        AlignedRow maskRow{mask, s};
        uint16_t offset = PixelOffset(x, y);
        for (uint16_t row = 0; row < height; ++row) {
            AlignRow(source, &maskRow, offset, width, s, [&bitMask](uint16_t at, uint8_t value, uint8_t bits, int) {
                bitMask.Set(bits);
                LatchedWrite(at, value);
            });
            offset = static_cast<uint16_t>(offset + ScreenLayout::bytesPerLine);
        }
    }
    RestoreDefaults();
    return 0;
}

uint16_t GetImage(int16_t x, int16_t y, int16_t width, int16_t height, uint8_t* destination) {
    StoreU16(destination, 0, static_cast<uint16_t>(width));
    StoreU16(destination, 2, static_cast<uint16_t>(height));
    // A negative size is as empty as a zero one: nothing to read.
    if (width <= 0 || height <= 0) {
        return 4;
    }
    SetGraphics(regBitMask, 0xFF);
    const unsigned s = static_cast<uint16_t>(x) & 7u;
    uint8_t* out = destination + 4;
    for (uint8_t plane = 0; plane < 4; ++plane) {
        SetGraphics(regReadMap, plane);
        uint16_t offset = PixelOffset(x, y);
        for (int16_t row = 0; row < height; ++row) {
            // The row's bytes and the one after its last, a piece at a
            // time: each stored byte is eight pixels across a pair of
            // screen bytes.
            constexpr int piece = ScreenLayout::bytesPerLine;
            uint8_t bytes[piece + 1];
            const int stored = (width - 1) / 8 + 1;
            int wanted = width;
            for (int first = 0; first < stored; first += piece) {
                const int count = stored - first < piece ? stored - first : piece;
                pc::PeekVideoSpan(static_cast<uint16_t>(offset + first), bytes, static_cast<uint32_t>(count + 1));
                for (int k = 0; k < count; ++k) {
                    // The pair rotated left by s: its high byte is eight
                    // pixels starting at x.
                    const unsigned pair = (static_cast<unsigned>(bytes[k]) << 8) | bytes[k + 1];
                    uint8_t byte = static_cast<uint8_t>(((pair << s) | (pair >> (16 - s))) >> 8);
                    wanted -= 8;
                    if (wanted < 0) {
                        byte = static_cast<uint8_t>(byte & (0xFFu << -wanted));
                    }
                    *out++ = byte;
                }
            }
            offset = static_cast<uint16_t>(offset + ScreenLayout::bytesPerLine);
        }
    }
    return static_cast<uint16_t>(out - destination);
}

int16_t DrawString(int16_t x, int16_t y, const char* text, uint8_t colour, const BitmapFont& font) {
    const int16_t top = static_cast<int16_t>(y - font.baseline);
    const unsigned glyphSize = font.rowBytes * font.glyphHeight + 1u;
    SetGraphics(regSetReset, colour);
    SetGraphics(regEnableSetReset, 0x0F);
    BitMask mask;
    for (const char* p = text; *p != '\0'; ++p) {
        const uint8_t ch = static_cast<uint8_t>(*p);
        if (ch < font.firstChar || ch > font.lastChar) {
            continue;
        }
        // Skip the glyph's width byte: drawing does not read it.
        const uint8_t* rows = font.glyphs + (ch - font.firstChar) * glyphSize + 1;
        const unsigned s = static_cast<uint16_t>(x) & 7u;
        uint16_t offset = PixelOffset(x, top);
        for (uint8_t row = 0; row < font.glyphHeight; ++row) {
            uint16_t at = offset;
            unsigned carried = 0;
            for (uint8_t k = 0; k < font.rowBytes; ++k) {
                const unsigned bits = *rows++;
                SetResetPixels(mask, at++, static_cast<uint8_t>(carried | (bits >> s)));
                carried = (bits << (8 - s)) & 0xFF;
            }
            SetResetPixels(mask, at, static_cast<uint8_t>(carried));
            offset = static_cast<uint16_t>(offset + ScreenLayout::bytesPerLine);
        }
        x = static_cast<int16_t>(x + font.advance);
    }
    SetGraphics(regEnableSetReset, 0);
    SetGraphics(regBitMask, 0xFF);
    return x;
}

void DrawLine(int16_t x1, int16_t y1, int16_t x2, int16_t y2, uint8_t colour) {
    if (x1 > x2) {
        const int16_t tx = x1, ty = y1;
        x1 = x2;
        y1 = y2;
        x2 = tx;
        y2 = ty;
    }
    const int dx = x2 - x1;
    const int dy = y2 >= y1 ? y2 - y1 : y1 - y2;
    const int lineStep = y2 >= y1 ? ScreenLayout::bytesPerLine : -ScreenLayout::bytesPerLine;
    const bool steep = dx < dy;
    const int major = steep ? dy : dx;
    const int minor = steep ? dx : dy;

    SetGraphics(regSetReset, colour);
    SetGraphics(regEnableSetReset, 0xFF);
    uint16_t offset = PixelOffset(x1, y1);
    uint8_t bit = static_cast<uint8_t>(0x80u >> (static_cast<uint16_t>(x1) & 7u));
    // The pixels of the byte at `offset` not yet written: a run along one
    // byte is written once (writes of one colour add up in any order).
    BitMask mask;
    uint8_t pending = 0;
    const auto flush = [&mask, &offset, &pending] {
        SetResetPixels(mask, offset, pending);
        pending = 0;
    };
    const auto plot = [&pending, &bit] { pending = static_cast<uint8_t>(pending | bit); };
    const auto stepX = [&offset, &bit, &flush] {
        bit = static_cast<uint8_t>(bit >> 1);
        if (bit == 0) {
            flush();
            bit = 0x80;
            ++offset;
        }
    };
    const auto stepY = [&offset, lineStep, &flush] {
        flush();
        offset = static_cast<uint16_t>(offset + lineStep);
    };

    int e = 2 * minor - major;
    plot();
    for (int i = 0; i < major; ++i) {
        if (e >= 0) {
            stepX();
            stepY();
            e += 2 * (minor - major);
        } else {
            if (steep) {
                stepY();
            } else {
                stepX();
            }
            e += 2 * minor;
        }
        plot();
    }
    flush();
    SetGraphics(regEnableSetReset, 0);
    SetGraphics(regBitMask, 0xFF);
}

void FillRect(int16_t x1, int16_t y1, int16_t x2, int16_t y2, uint8_t colour) {
    if (x1 > x2) {
        const int16_t t = x1;
        x1 = x2;
        x2 = t;
    }
    if (y1 > y2) {
        const int16_t t = y1;
        y1 = y2;
        y2 = t;
    }
    const int rows = y2 - y1 + 1;
    const unsigned leftByte = static_cast<uint16_t>(x1) >> 3;
    const unsigned rightByte = static_cast<uint16_t>(x2) >> 3;
    const int middle = static_cast<int>(rightByte) - static_cast<int>(leftByte) - 1;
    const unsigned leftShift = static_cast<uint16_t>(x1) & 7u;
    const unsigned rightShift = 7u - (static_cast<uint16_t>(x2) & 7u);

    SetGraphics(regSetReset, colour);
    SetGraphics(regEnableSetReset, 0xFF);
    uint8_t leftMask = static_cast<uint8_t>(0xFFu >> leftShift);
    if (middle == -1) {
        leftMask = static_cast<uint8_t>(leftMask & (0xFFu << rightShift));
    }
    const uint16_t start = PixelOffset(x1, y1);
    const auto column = [rows, start](unsigned byteOffset) {
        uint16_t at = static_cast<uint16_t>(start + byteOffset);
        for (int r = 0; r < rows; ++r) {
            LatchedWrite(at, anyByte);
            at = static_cast<uint16_t>(at + ScreenLayout::bytesPerLine);
        }
    };

    SetGraphics(regBitMask, leftMask);
    column(0);
    if (middle != -1) {
        if (middle > 0) {
            // Whole bytes: every bit comes from set/reset, so no latch read.
            SetGraphics(regBitMask, 0xFF);
            uint16_t at = static_cast<uint16_t>(start + 1);
            for (int r = 0; r < rows; ++r) {
                pc::FillVideo(at, anyByte, static_cast<uint32_t>(middle));
                at = static_cast<uint16_t>(at + ScreenLayout::bytesPerLine);
            }
        }
        SetGraphics(regBitMask, static_cast<uint8_t>(0xFFu << rightShift));
        column(rightByte - leftByte);
    }
    SetGraphics(regBitMask, 0xFF);
    SetGraphics(regEnableSetReset, 0);
}

void ClearScreen(uint8_t colour) {
    SetGraphics(regSetReset, colour);
    SetGraphics(regEnableSetReset, 0x0F);
    pc::FillVideo(0, anyByte, static_cast<uint32_t>(ScreenLayout::fillLines) * ScreenLayout::bytesPerLine);
    SetGraphics(regEnableSetReset, 0);
    SetGraphics(regBitMask, 0xFF);
}

void PutPixel(int16_t x, int16_t y, uint8_t colour) {
    SetGraphics(regSetReset, colour);
    SetGraphics(regEnableSetReset, 0xFF);
    SetGraphics(regBitMask, static_cast<uint8_t>(0x80u >> (static_cast<uint16_t>(x) & 7u)));
    LatchedWrite(PixelOffset(x, y), anyByte);
    SetGraphics(regEnableSetReset, 0);
    SetGraphics(regBitMask, 0xFF);
}

uint8_t GetPixel(int16_t x, int16_t y) {
    const uint16_t offset = PixelOffset(x, y);
    const unsigned bit = 7u - (static_cast<uint16_t>(x) & 7u);
    unsigned colour = 0;
    for (int plane = 3; plane >= 0; --plane) {
        SetGraphics(regReadMap, static_cast<uint8_t>(plane));
        colour = (colour << 1) | ((pc::PeekVideo(offset) >> bit) & 1u);
    }
    return static_cast<uint8_t>(colour);
}
