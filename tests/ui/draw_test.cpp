// The drawing primitives against a plain per-pixel reference: the screen is
// filled with random colours, the reference applies each primitive pixel by
// pixel to a copy of the planes, and the card's planes must equal the copy.
#include "ui/draw.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "tests/support/test_machine.h"

namespace {

using Planes = std::array<std::array<uint8_t, 65536>, 4>;

// A copy of the four planes, read and written a pixel at a time.
struct Screen {
    // Bit n of a pixel's colour lives in planes[n]. A plane is 64 KB, while 480 lines of 80 bytes
    // take only 38400, so stray writes below the visible lines can be found too.
    Planes planes{};

    // The leftmost pixel of a byte is its top bit. For x 13, y 2 the offset is 2 * 80 + 1 = 161
    // and the bit is 7 - 5 = 2; that bit of plane n becomes bit n of the colour.
    uint8_t Get(int x, int y) const {
        const int offset = y * 80 + x / 8, bit = 7 - x % 8;
        uint8_t c = 0;
        for (int n = 0; n < 4; ++n) {
            c = static_cast<uint8_t>(c | (((planes[n][offset] >> bit) & 1) << n));
        }
        return c;
    }
    // Sets or clears the pixel's bit in all four planes, so the old colour is gone entirely.
    // Coordinates are not checked: x must stay within 0..639, or the pixel lands on another line.
    void Set(int x, int y, uint8_t colour) {
        const int offset = y * 80 + x / 8, bit = 7 - x % 8;
        for (int n = 0; n < 4; ++n) {
            auto& b = planes[n][offset];
            b = static_cast<uint8_t>((colour >> n) & 1 ? b | (1 << bit) : b & ~(1 << bit));
        }
    }
};

// The order of the operands does not matter for the three logical operations, but it does for the
// default: any other op is a plain replace and yields the image's pixel.
uint8_t Combine(uint8_t image, uint8_t screen, RasterOp op) {
    switch (op) {
        case RasterAnd: return image & screen;
        case RasterOr: return image | screen;
        case RasterXor: return image ^ screen;
        default: return image;
    }
}

// A PlanarImage.
struct Image {
    // Width and height as 16-bit words, then four planes one after another, each of Height() rows
    // of RowBytes() bytes.
    std::vector<uint8_t> bytes;

    uint16_t Width() const { return LoadU16(bytes.data(), 0); }
    uint16_t Height() const { return LoadU16(bytes.data(), 2); }
    // Rounds up to whole bytes: width 8 gives 1, width 9 gives 2. The width must not be 0, as the
    // unsigned subtraction would wrap round.
    uint32_t RowBytes() const { return (Width() - 1u) / 8u + 1u; }
    // For a 10x3 image a row is 2 bytes and a plane 6, so pixel (9, 1) has its plane 2 bit in byte
    // 4 + 12 + 2 + 1 = 19, at bit 6.
    uint8_t Pixel(int x, int y) const {
        const uint32_t plane = RowBytes() * Height();
        uint8_t c = 0;
        for (int n = 0; n < 4; ++n) {
            const uint8_t b = bytes[4 + n * plane + y * RowBytes() + x / 8];
            c = static_cast<uint8_t>(c | (((b >> (7 - x % 8)) & 1) << n));
        }
        return c;
    }
};

// Each test gets a new fixture, hence a newly scribbled screen and a reference equal to it. A test
// draws through the primitive, makes the same change to the reference, and lets ExpectScreen
// compare the two. A change left out of the reference shows up as a failure in the next
// comparison.
class DrawTest : public ::testing::Test {
protected:
    // The order matters: the mode must be set before the planes are written, and the reference
    // must be taken after the last random byte.
    DrawTest() {
        vga().SetMode(0x12);
        Scribble();
        reference = Capture();
    }

    pc::Vga& vga() { return tm.machine.Video(); }

    // Random colours over the whole of every plane, written through the card.
    void Scribble() {
        for (uint8_t n = 0; n < 4; ++n) {
            // Index 2 of the sequencer is the map mask. With a single bit set in it, a write
            // reaches one plane only, so the four planes get independent bytes.
            vga().Out(0x3C4, 2);
            vga().Out(0x3C5, static_cast<uint8_t>(1 << n));
            for (uint32_t offset = 0; offset < 65536; ++offset) {
                vga().Write(static_cast<uint16_t>(offset), static_cast<uint8_t>(rng()));
            }
        }
        // Index 2 is still selected, so the data port alone turns all four planes back on, as
        // ExpectDefaultRegisters demands.
        vga().Out(0x3C5, 0x0F);
    }

    Screen Capture() {
        Screen s;
        for (int n = 0; n < 4; ++n) {
            s.planes[n] = vga().Plane(n);
        }
        return s;
    }

    // The planes must be the reference's, and the registers back in the
    // state every primitive counts on.
    void ExpectScreen(const std::string& what) {
        // The registers are checked even when the pixels are right, because a wrong register would
        // only spoil the next drawing.
        ExpectDefaultRegisters(what);
        for (int n = 0; n < 4; ++n) {
            // The whole plane is compared at once; the search byte by byte is needed only to name
            // the place of a difference.
            if (vga().Plane(n) == reference.planes[n]) {
                continue;
            }
            for (int offset = 0; offset < 65536; ++offset) {
                if (vga().Plane(n)[offset] != reference.planes[n][offset]) {
                    // Turns the offset back into a place on the screen: offset 8012 is 100 * 80 +
                    // 12, so y 100 and x 96 to 103. Only the first differing byte is reported, and
                    // the reference is not brought into line afterwards.
                    ADD_FAILURE() << what << ": plane " << n << " differs first at x " << (offset % 80) * 8
                                  << "..+7, y " << offset / 80 << ": " << int(vga().Plane(n)[offset]) << " instead of "
                                  << int(reference.planes[n][offset]);
                    return;
                }
            }
        }
    }

    // With these values a byte written by the processor goes unchanged into all four planes. It
    // stands apart from ExpectScreen for tests whose reference does not hold the expected picture.
    void ExpectDefaultRegisters(const std::string& what) {
        EXPECT_EQ(vga().GraphicsRegister(1), 0) << what << ": set/reset enable";
        EXPECT_EQ(vga().GraphicsRegister(3), 0) << what << ": data rotate and function";
        EXPECT_EQ(vga().GraphicsRegister(5), 0) << what << ": write mode 0, read mode 0";
        EXPECT_EQ(vga().GraphicsRegister(8), 0xFF) << what << ": bit mask";
        EXPECT_EQ(vga().MapMask(), 0x0F) << what << ": map mask";
    }

    // A random image; `tail` puts garbage into the bits beyond the width.
    Image RandomImage(uint16_t width, uint16_t height, bool tail) {
        Image image{std::vector<uint8_t>(PlanarImageSize(width, height))};
        StoreU16(image.bytes.data(), 0, width);
        StoreU16(image.bytes.data(), 2, height);
        // Width 0 is a case of its own because the formula would wrap round for it.
        const uint32_t rowBytes = width == 0 ? 0 : (width - 1u) / 8u + 1u;
        // Keeps the bits that belong to the image. For width 13, 0xFF00 >> 5 is 0x7F8, whose low
        // byte 0xF8 has the top five bits set; for width 16 the shift is 8 and the mask 0xFF keeps
        // the whole byte.
        const uint8_t tailMask = static_cast<uint8_t>(0xFF00u >> (width % 8 == 0 ? 8 : width % 8));
        for (size_t i = 4; i < image.bytes.size(); ++i) {
            uint8_t b = static_cast<uint8_t>(rng());
            // The header's 4 bytes are taken off first. Every plane is a whole number of rows, so
            // one modulo finds the row ends in all four planes.
            const bool lastOfRow = (i - 4) % rowBytes == rowBytes - 1;
            if (lastOfRow && !tail) {
                b &= tailMask;
            }
            image.bytes[i] = b;
        }
        return image;
    }

    // Only pixels inside the width are read, so garbage beyond it that a primitive lets through
    // appears as a difference. The old colours come from the reference itself, which must
    // therefore be up to date before the call.
    void ReferencePut(int x, int y, const Image& image, RasterOp op) {
        for (int j = 0; j < image.Height(); ++j) {
            for (int i = 0; i < image.Width(); ++i) {
                reference.Set(x + i, y + j, Combine(image.Pixel(i, j), reference.Get(x + i, y + j), op));
            }
        }
    }

    // Placements for a row of `count` pixels: every x mod 8 for each width,
    // the rest random.
    struct Placement {
        int16_t x, y;
        uint16_t width, height;
    };
    std::vector<Placement> Placements(int rounds, uint16_t maxWidth, uint16_t maxHeight) {
        std::vector<Placement> out;
        for (int r = 0; r < rounds; ++r) {
            // Sizes start at 1, so callers may use the row formula without a check for empty
            // images.
            const uint16_t w = static_cast<uint16_t>(1 + rng() % maxWidth);
            const uint16_t h = static_cast<uint16_t>(1 + rng() % maxHeight);
            const int s = r % 8;
            // Gives x mod 8 = s and keeps the row on the screen. With w 70 and s 3 the factor is
            // at most 567 / 8 = 70, so x is at most 563 and the last pixel is at 632.
            const int16_t x = static_cast<int16_t>(8 * (rng() % ((640 - w - s) / 8 + 1)) + s);
            const int16_t y = static_cast<int16_t>(rng() % (480 - h + 1));
            out.push_back({x, y, w, h});
        }
        return out;
    }

    test::TestMachine tm;
    // The seed is fixed and the engine's sequence is laid down by the C++ standard, so a failing
    // test fails again with the same numbers. Adding or removing a call of rng changes all the
    // values drawn after it.
    std::mt19937 rng{12345};
    Screen reference;
};

std::string Where(int x, int y, int w, int h) {
    return "at (" + std::to_string(x) + "," + std::to_string(y) + ") size " + std::to_string(w) + "x" +
           std::to_string(h);
}

TEST_F(DrawTest, PutImageMatchesThePixelReferenceForEveryRasterOp) {
    int round = 0;
    for (const auto& p : Placements(256, 70, 4)) {
        // The ops take turns, 64 placements each. Nothing is cleared between rounds, so AND, OR
        // and XOR also meet what earlier images left.
        const RasterOp op = static_cast<RasterOp>(round++ % 4);
        const Image image = RandomImage(p.width, p.height, true);
        EXPECT_EQ(PutImage(p.x, p.y, image.bytes.data(), op), 0);
        ReferencePut(p.x, p.y, image, op);
        ExpectScreen("PutImage op " + std::to_string(op) + " " + Where(p.x, p.y, p.width, p.height));
    }
}

TEST_F(DrawTest, PutImageByteEdges) {
    // Widths that end on a byte boundary, fit in one byte, or span exactly
    // two bytes, at every x mod 8.
    for (int w : {1, 2, 7, 8, 9, 15, 16, 17, 24}) {
        for (int16_t s = 0; s < 8; ++s) {
            // 320 is a multiple of 8, so s is the bit position within the first byte. At s 7 even
            // a width of 2 needs two screen bytes.
            const int16_t x = static_cast<int16_t>(320 + s);
            const Image image = RandomImage(static_cast<uint16_t>(w), 3, true);
            (void)PutImage(x, 100, image.bytes.data(), RasterReplace);
            ReferencePut(x, 100, image, RasterReplace);
            ExpectScreen("PutImage " + Where(x, 100, w, 3));
        }
    }
    // Flush against the right edge of the screen and the last line.
    const Image image = RandomImage(13, 2, true);
    (void)PutImage(627, 478, image.bytes.data(), RasterReplace);
    ReferencePut(627, 478, image, RasterReplace);
    ExpectScreen("PutImage at the bottom right corner");
}

TEST_F(DrawTest, PutImageOfNothingTouchesNothing) {
    // Registers that are not in their default state stay so.
    vga().Out(0x3CE, 8);
    // Any value but 0xFF would do here: a PutImage that set the registers up or restored them
    // before noticing the empty size would overwrite it.
    vga().Out(0x3CF, 0x42);
    for (auto [w, h] : {std::pair<uint16_t, uint16_t>{0, 5}, {5, 0}, {0, 0}}) {
        const Image image = RandomImage(w, h, true);
        EXPECT_EQ(PutImage(100, 100, image.bytes.data(), RasterXor), 0);
    }
    EXPECT_EQ(vga().GraphicsRegister(8), 0x42);
    // Graphics index 8 is still selected from above, so the data port alone restores the bit mask
    // that ExpectScreen looks for.
    vga().Out(0x3CF, 0xFF);
    ExpectScreen("PutImage of an empty image");
}

TEST_F(DrawTest, OnePixelImageAtSevenKeepsItsNeighbours) {
    const Image image = RandomImage(1, 1, true);
    // Pixel 6 shares a byte with pixel 7, and pixel 8 opens the next one, so both a wrong mask and
    // a needless second byte would be noticed.
    const uint8_t left = reference.Get(6, 50), right = reference.Get(8, 50);
    (void)PutImage(7, 50, image.bytes.data(), RasterReplace);
    EXPECT_EQ(tm.Pixel(7, 50), image.Pixel(0, 0));
    EXPECT_EQ(tm.Pixel(6, 50), left);
    EXPECT_EQ(tm.Pixel(8, 50), right);
    ReferencePut(7, 50, image, RasterReplace);
    ExpectScreen("one pixel at x 7");
}

TEST_F(DrawTest, GetImageMatchesThePixelReference) {
    for (const auto& p : Placements(256, 70, 4)) {
        const uint32_t size = PlanarImageSize(p.width, p.height);
        // The 8 extra bytes hold a known pattern, so that a store past the end can be seen.
        std::vector<uint8_t> got(size + 8, 0xAA);
        EXPECT_EQ(GetImage(p.x, p.y, static_cast<int16_t>(p.width), static_cast<int16_t>(p.height), got.data()), size);
        // What the reference reads, trailing bits zero.
        Image expected{std::vector<uint8_t>(size, 0)};
        StoreU16(expected.bytes.data(), 0, p.width);
        StoreU16(expected.bytes.data(), 2, p.height);
        const uint32_t rowBytes = (p.width - 1u) / 8u + 1u;
        for (int n = 0; n < 4; ++n) {
            for (int j = 0; j < p.height; ++j) {
                for (int i = 0; i < p.width; ++i) {
                    if ((reference.Get(p.x + i, p.y + j) >> n) & 1) {
                        // Rows are counted through all the planes: with height 4, row 1 of plane 2
                        // is row 2 * 4 + 1 = 9 after the header.
                        expected.bytes[4 + (n * p.height + j) * rowBytes + i / 8] |=
                            static_cast<uint8_t>(0x80 >> (i % 8));
                    }
                }
            }
        }
        EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + size), expected.bytes)
            << "GetImage " << Where(p.x, p.y, p.width, p.height);
        EXPECT_EQ(got[size], 0xAA) << "GetImage stored past the image";
        // The reference was not changed, so this asks that reading leaves both the pixels and the
        // registers alone.
        ExpectScreen("GetImage " + Where(p.x, p.y, p.width, p.height));
    }
}

TEST_F(DrawTest, GetImageOfNothingStoresTheHeaderOnly) {
    for (auto [w, h] : {std::pair<int16_t, int16_t>{0, 7}, {7, 0}}) {
        std::vector<uint8_t> got(16, 0xAA);
        // The return value counts the bytes stored, here the two header words, which are written
        // even when one of them is 0.
        EXPECT_EQ(GetImage(5, 5, w, h, got.data()), 4);
        EXPECT_EQ(LoadU16(got.data(), 0), static_cast<uint16_t>(w));
        EXPECT_EQ(LoadU16(got.data(), 2), static_cast<uint16_t>(h));
        EXPECT_EQ(got[4], 0xAA);
    }
}

TEST_F(DrawTest, ImageRoundTripsAtAnOddPosition) {
    for (int w : {5, 13, 29, 64}) {
        // The image has zeros beyond its width because GetImage returns zeros there, and the
        // buffers are compared whole. From bit 3, widths 5, 13 and 29 end exactly on a screen byte
        // boundary, while 64 reaches into a ninth byte.
        const Image image = RandomImage(static_cast<uint16_t>(w), 6, false);
        (void)PutImage(203, 77, image.bytes.data(), RasterReplace);  // 203 mod 8 = 3
        std::vector<uint8_t> back(image.bytes.size());
        (void)GetImage(203, 77, static_cast<int16_t>(w), 6, back.data());
        EXPECT_EQ(back, image.bytes) << "width " << w;
    }
}

TEST_F(DrawTest, PutMaskedImageChangesOnlyTheMaskedPixels) {
    int round = 0;
    for (const auto& p : Placements(128, 60, 4)) {
        const RasterOp op = static_cast<RasterOp>(round++ % 4);
        const Image image = RandomImage(p.width, p.height, true);
        // One plane's layout: h rows of B bytes, bits beyond the width zero.
        const Image maskImage = RandomImage(p.width, p.height, false);
        // Skips the header and uses only the first plane of the random image; one mask bit decides
        // for all four planes of a pixel.
        const uint8_t* mask = maskImage.bytes.data() + 4;
        EXPECT_EQ(PutMaskedImage(p.x, p.y, image.bytes.data(), mask, op), 0);
        const uint32_t rowBytes = (p.width - 1u) / 8u + 1u;
        for (int j = 0; j < p.height; ++j) {
            for (int i = 0; i < p.width; ++i) {
                if ((mask[j * rowBytes + i / 8] >> (7 - i % 8)) & 1) {
                    reference.Set(p.x + i, p.y + j, Combine(image.Pixel(i, j), reference.Get(p.x + i, p.y + j), op));
                }
            }
        }
        ExpectScreen("PutMaskedImage op " + std::to_string(op) + " " + Where(p.x, p.y, p.width, p.height));
    }
}

TEST_F(DrawTest, FillRectMatchesThePixelReference) {
    for (const auto& p : Placements(256, 90, 5)) {
        const uint8_t colour = static_cast<uint8_t>(rng() % 16);
        int16_t x1 = p.x, y1 = p.y;
        // Both corners belong to the rectangle, hence the - 1: width 1 gives x2 equal to x1.
        int16_t x2 = static_cast<int16_t>(p.x + p.width - 1), y2 = static_cast<int16_t>(p.y + p.height - 1);
        // Corners in any order.
        if (rng() % 2) {
            std::swap(x1, x2);
        }
        if (rng() % 2) {
            std::swap(y1, y2);
        }
        FillRect(x1, y1, x2, y2, colour);
        // Goes by the placement, not by the swapped corners, so the expected pixels are the same
        // whichever corners were passed.
        for (int j = 0; j < p.height; ++j) {
            for (int i = 0; i < p.width; ++i) {
                reference.Set(p.x + i, p.y + j, colour);
            }
        }
        ExpectScreen("FillRect " + Where(p.x, p.y, p.width, p.height));
    }
}

TEST_F(DrawTest, FillRectInsideOneByteAndReversed) {
    // Pixels 10 to 13 are bits 5 to 2 of one byte, so the left and right edges have to be combined
    // into the single mask 0x3C.
    FillRect(10, 20, 13, 22, 9);
    FillRect(13, 30, 10, 28, 9);
    for (int y : {20, 21, 22, 28, 29, 30}) {
        for (int x = 10; x <= 13; ++x) {
            reference.Set(x, y, 9);
        }
    }
    ExpectScreen("FillRect inside one byte");
    EXPECT_EQ(tm.Pixel(9, 20), reference.Get(9, 20));
    EXPECT_EQ(tm.Pixel(14, 20), reference.Get(14, 20));
}

// Bresenham's points in closed form: the minor coordinate after k major
// steps is k x minor / major rounded to nearest, halves rounded up.
void ReferenceLine(Screen& s, int x1, int y1, int x2, int y2, uint8_t colour) {
    // Going left to right settles which way halves round. From (0,0) to (4,2) the y values are 0,
    // 1, 1, 2, 2; starting from the other end would give 0, 0, 1, 1, 2.
    if (x1 > x2) {
        std::swap(x1, x2);
        std::swap(y1, y2);
    }
    const int dx = x2 - x1, dy = std::abs(y2 - y1), sy = y2 >= y1 ? 1 : -1;
    if (dx >= dy) {
        for (int k = 0; k <= dx; ++k) {
            // Adding dx before dividing by 2 * dx rounds to nearest. With dx 4 and dy 2, k 1 gives
            // (4 + 4) / 8 = 1, a half rounded up. When dx is 0 here dy is 0 too, and the single
            // point needs no division.
            s.Set(x1 + k, y1 + sy * (dx == 0 ? 0 : (2 * k * dy + dx) / (2 * dx)), colour);
        }
    } else {
        for (int k = 0; k <= dy; ++k) {
            // This branch has dy greater than dx, so dy is at least 1 and the division is sound.
            s.Set(x1 + (2 * k * dx + dy) / (2 * dy), y1 + sy * k, colour);
        }
    }
}

TEST_F(DrawTest, DrawLineMatchesBresenham) {
    for (int round = 0; round < 300; ++round) {
        const int16_t x1 = static_cast<int16_t>(rng() % 640), y1 = static_cast<int16_t>(rng() % 480);
        // Short lines mostly, so that every slope class is met often.
        const int16_t x2 = static_cast<int16_t>(std::clamp<int>(x1 + int(rng() % 61) - 30, 0, 639));
        // The remainder is made an int before 30 is taken off, as the unsigned value would wrap
        // below zero. Clamping keeps the end on the screen, which the reference needs.
        const int16_t y2 = static_cast<int16_t>(std::clamp<int>(y1 + int(rng() % 61) - 30, 0, 479));
        const uint8_t colour = static_cast<uint8_t>(rng() % 16);
        DrawLine(x1, y1, x2, y2, colour);
        ReferenceLine(reference, x1, y1, x2, y2, colour);
        ExpectScreen("DrawLine (" + std::to_string(x1) + "," + std::to_string(y1) + ")-(" + std::to_string(x2) + "," +
                     std::to_string(y2) + ")");
    }
}

TEST_F(DrawTest, DrawLineEdgeCases) {
    DrawLine(10, 10, 10, 10, 12);
    reference.Set(10, 10, 12);
    ExpectScreen("a point");

    // Right to left draws the same pixels as left to right.
    ClearScreen(0);
    DrawLine(300, 40, 200, 77, 3);
    // The expected picture is the card's own first line, not ReferenceLine's, so the two
    // directions are compared with each other.
    const Screen forward = Capture();
    ClearScreen(0);
    DrawLine(200, 77, 300, 40, 3);
    reference = forward;
    ExpectScreen("the same line reversed");

    // 45 degrees: one diagonal step per pixel, across byte boundaries.
    DrawLine(5, 200, 25, 180, 1);
    for (int k = 0; k <= 20; ++k) {
        // Both differences are 20, so there are 21 pixels, from byte 0 to byte 3 of their lines.
        reference.Set(5 + k, 200 - k, 1);
    }
    ExpectScreen("a 45-degree line");
}

// A font for the tests: 12 rows of 2 bytes, glyphs 'A'..'D'.
struct TestFont {
    std::vector<uint8_t> table;
    // Its glyphs pointer leads into table, so a copied TestFont would still point at the table of
    // the one it was copied from.
    BitmapFont font;
};

TestFont MakeFont(std::mt19937& rng) {
    TestFont f;
    f.font = BitmapFont{2, 12, 9, 11, 'A', 'D', nullptr};
    // A glyph is one leading byte and 12 rows of 2 bytes, 25 in all; the leading byte is set to
    // 11, the same as the advance.
    const size_t glyphSize = 2 * 12 + 1;
    f.table.resize(4 * glyphSize);
    for (size_t i = 0; i < f.table.size(); ++i) {
        f.table[i] = i % glyphSize == 0 ? 11 : static_cast<uint8_t>(rng());
    }
    // Taken only after the resize, which may move the bytes. Returning f keeps the pointer good,
    // because a moved vector hands over its buffer.
    f.font.glyphs = f.table.data();
    return f;
}

void ReferenceString(Screen& s, int x, int y, const std::string& text, uint8_t colour, const TestFont& f) {
    // y names the baseline, so the glyph's top row lies above it.
    const int top = y - f.font.baseline;
    const size_t glyphSize = f.font.rowBytes * f.font.glyphHeight + 1u;
    for (unsigned char ch : text) {
        if (ch < f.font.firstChar || ch > f.font.lastChar) {
            continue;
        }
        // Steps over the leading byte: 'C' is glyph 2, so its rows start at 2 * 25 + 1 = 51.
        const uint8_t* rows = f.table.data() + (ch - f.font.firstChar) * glyphSize + 1;
        for (int r = 0; r < f.font.glyphHeight; ++r) {
            // All 16 columns are drawn although the next glyph starts 11 pixels on, so neighbours
            // overlap by 5. Only set bits change the screen, and the background shows through the
            // rest.
            for (int i = 0; i < 8 * f.font.rowBytes; ++i) {
                if ((rows[r * f.font.rowBytes + i / 8] >> (7 - i % 8)) & 1) {
                    s.Set(x + i, top + r, colour);
                }
            }
        }
        x += f.font.advance;
    }
}

TEST_F(DrawTest, DrawStringMatchesThePixelReference) {
    const TestFont f = MakeFont(rng);
    const std::string texts[] = {"A", "ABCD", "DCBA", "ABBA", "CAD"};
    for (int round = 0; round < 80; ++round) {
        // Five texts against eight bit positions repeat after 40 rounds, so 80 rounds bring each
        // text to each position twice.
        const std::string& text = texts[round % 5];
        const int16_t x = static_cast<int16_t>(8 * (rng() % 60) + round % 8);
        const int16_t y = static_cast<int16_t>(20 + rng() % 400);
        const uint8_t colour = static_cast<uint8_t>(rng() % 16);
        EXPECT_EQ(DrawString(x, y, text.c_str(), colour, f.font), x + 11 * static_cast<int>(text.size()));
        ReferenceString(reference, x, y, text, colour, f);
        ExpectScreen("DrawString \"" + text + "\" at (" + std::to_string(x) + "," + std::to_string(y) + ")");
    }
}

TEST_F(DrawTest, DrawStringSkipsCharactersOutsideTheFont) {
    const TestFont f = MakeFont(rng);
    // '@' is just below 'A', 'E' just above 'D', and 0xC4 must be taken as
    // unsigned.
    const std::string text =
        "@A\xC4"
        "E~B";
    // Six characters go in and only A and B are in the font, so x moves by 22 in all. The literal
    // is split because a hex escape would take the E as a further digit.
    EXPECT_EQ(DrawString(101, 200, text.c_str(), 14, f.font), 101 + 2 * 11);
    ReferenceString(reference, 101, 200, "AB", 14, f);
    ExpectScreen("DrawString with skipped characters");
}

TEST_F(DrawTest, ClearScreenFillsTheWholeWindowButItsLastSixteenBytes) {
    ClearScreen(7);
    for (int n = 0; n < 4; ++n) {
        for (int offset = 0; offset < 65536; ++offset) {
            // 819 * 80 is 65520, which leaves 16 bytes that must still hold the scribble kept in
            // the reference. Colour 7 fills planes 0 to 2 with 0xFF and plane 3 with 0.
            const uint8_t expected = offset < 819 * 80 ? ((7 >> n) & 1 ? 0xFF : 0x00) : reference.planes[n][offset];
            if (vga().Plane(n)[offset] != expected) {
                ADD_FAILURE() << "plane " << n << " offset " << offset;
                return;
            }
        }
    }
    ExpectDefaultRegisters("ClearScreen");
}

TEST_F(DrawTest, PutPixelAndGetPixelMatchThePixelReference) {
    for (int round = 0; round < 500; ++round) {
        const int16_t x = static_cast<int16_t>(rng() % 640), y = static_cast<int16_t>(rng() % 480);
        // Writes and reads alternate on one screen, so a write that left the registers wrong would
        // also upset the reads after it.
        if (round % 2) {
            const uint8_t colour = static_cast<uint8_t>(rng() % 16);
            PutPixel(x, y, colour);
            reference.Set(x, y, colour);
        } else {
            EXPECT_EQ(GetPixel(x, y), reference.Get(x, y)) << x << "," << y;
        }
    }
    ExpectScreen("PutPixel and GetPixel");
}

TEST_F(DrawTest, EveryPrimitiveLeavesTheStateThatPutImageCountsOn) {
    const TestFont f = MakeFont(rng);
    std::vector<uint8_t> saved(PlanarImageSize(30, 4));
    const std::pair<const char*, std::function<void()>> primitives[] = {
        {"PutImage XOR", [&] { (void)PutImage(33, 60, RandomImage(30, 4, true).bytes.data(), RasterXor); }},
        {"PutMaskedImage",
         [&] {
             // Made in a statement of its own, so the mask is always drawn from rng before the
             // image; as two arguments of one call their order would be unspecified.
             const Image m = RandomImage(30, 4, false);
             (void)PutMaskedImage(33, 60, RandomImage(30, 4, true).bytes.data(), m.bytes.data() + 4, RasterOr);
         }},
        {"GetImage", [&] { (void)GetImage(3, 3, 30, 4, saved.data()); }},
        {"DrawString", [&] { (void)DrawString(41, 70, "ABCD", 5, f.font); }},
        {"DrawLine", [] { DrawLine(0, 0, 100, 37, 9); }},
        {"FillRect", [] { FillRect(3, 5, 77, 9, 13); }},
        {"ClearScreen", [] { ClearScreen(2); }},
        {"PutPixel", [] { PutPixel(17, 17, 1); }},
        {"GetPixel", [] { (void)GetPixel(17, 17); }},
    };
    for (const auto& [name, draw] : primitives) {
        draw();
        // What the primitive drew is not judged here. The reference is read afresh from the card,
        // so a difference further down can only come from the PutImage that follows.
        reference = Capture();
        // Checked before PutImage runs, so that a wrong register is reported under the name of the
        // primitive that left it.
        ExpectDefaultRegisters(name);
        // x 301 starts at bit 5 of a byte and the 27 pixels end on a byte boundary, so the image
        // needs a partial first byte and shifted data.
        const Image image = RandomImage(27, 5, true);
        (void)PutImage(301, 300, image.bytes.data(), RasterReplace);
        ReferencePut(301, 300, image, RasterReplace);
        ExpectScreen(std::string("PutImage after ") + name);
    }
}

}  // namespace
