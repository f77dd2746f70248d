// The pictures of TORVAXMS.GRP, drawn with the program's own primitives in
// mode 12h and read back with GetImage, so that every picture is exactly
// the PlanarImage the program puts on the screen.
//
// Colours are those of the program's palette: 0 black, 1 dark blue, 2 dark
// green, 4 red, 6 dark brown, 7 window grey, 8 dark grey, 9 blue, 10 light
// green, 11 light cyan, 12 light red, 15 white.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/machine.h"
#include "tools/mkdata.h"
#include "ui/draw.h"
#include "ui/picture.h"
#include "ui/text.h"
#include "ui/window.h"

namespace mkdata {

namespace {

enum Colour : uint8_t {
    Black = 0,
    DarkBlue = 1,
    DarkGreen = 2,
    Red = 4,
    Brown = 6,
    Grey = 7,
    DarkGrey = 8,
    Blue = 9,
    LightGreen = 10,
    LightCyan = 11,
    LightRed = 12,
    White = 15,
};

// Picture sizes: the step buttons of the main screen, the buttons of the
// STEP 2 screen and the main screen's background.
constexpr int16_t stepWidth = 82, stepHeight = 81;
constexpr int16_t smallWidth = 44, smallHeight = 42;
constexpr int16_t backgroundWidth = 480, backgroundHeight = 136;

// Drawing relative to a moving origin: a pressed button draws its face one
// pixel right and down.
struct Pen {
    int16_t ox = 0, oy = 0;

    int16_t X(int v) const { return static_cast<int16_t>(ox + v); }
    int16_t Y(int v) const { return static_cast<int16_t>(oy + v); }

    void Rect(int x1, int y1, int x2, int y2, uint8_t c) const { FillRect(X(x1), Y(y1), X(x2), Y(y2), c); }
    void Line(int x1, int y1, int x2, int y2, uint8_t c) const { DrawLine(X(x1), Y(y1), X(x2), Y(y2), c); }
    // A line `width` pixels thick, made of parallel lines.
    void ThickLine(int x1, int y1, int x2, int y2, int width, uint8_t c) const {
        for (int dx = 0; dx < width; ++dx) {
            for (int dy = 0; dy < width; ++dy) {
                Line(x1 + dx, y1 + dy, x2 + dx, y2 + dy, c);
            }
        }
    }
    void Text(int x, int baseline, const char* s, uint8_t c) const { DrawString(X(x), Y(baseline), s, c, SystemFont); }
    void CentredText(int cx, int baseline, const char* s, uint8_t c) const {
        Text(cx - static_cast<int>(std::strlen(s)) * SystemFont.advance / 2, baseline, s, c);
    }
    // A disc of radius r, filled row by row.
    void Disc(int cx, int cy, int r, uint8_t c) const { Ring(cx, cy, r, -1, c); }
    // The pixels between radius inner (exclusive) and outer.
    void Ring(int cx, int cy, int outer, int inner, uint8_t c) const {
        for (int dy = -outer; dy <= outer; ++dy) {
            const int xo = Span(outer, dy);
            if (inner < 0 || std::abs(dy) > inner) {
                Rect(cx - xo, cy + dy, cx + xo, cy + dy, c);
                continue;
            }
            const int xi = Span(inner, dy);
            if (xo > xi) {
                Rect(cx - xo, cy + dy, cx - xi - 1, cy + dy, c);
                Rect(cx + xi + 1, cy + dy, cx + xo, cy + dy, c);
            }
        }
    }
    static int Span(int r, int dy) {
        const double d = (r + 0.5) * (r + 0.5) - dy * dy;
        return d <= 0 ? 0 : static_cast<int>(std::sqrt(d));
    }
    // Text of the system font blown up: every font pixel a scale x scale
    // block.  `top` is the glyph cell's top row.
    void BigText(int x, int top, const char* s, int scale, uint8_t c) const {
        const BitmapFont& f = SystemFont;
        const int glyphSize = f.rowBytes * f.glyphHeight + 1;
        for (const char* p = s; *p != '\0'; ++p, x += f.advance * scale) {
            const auto code = static_cast<uint8_t>(*p);
            if (code < f.firstChar || code > f.lastChar) {
                continue;
            }
            const uint8_t* rows = f.glyphs + (code - f.firstChar) * glyphSize + 1;
            for (int r = 0; r < f.glyphHeight; ++r) {
                for (int b = 0; b < 8; ++b) {
                    if ((rows[r] & (0x80 >> b)) != 0) {
                        Rect(x + b * scale, top + r * scale, x + b * scale + scale - 1, top + r * scale + scale - 1, c);
                    }
                }
            }
        }
    }
    // A triangle pointing down whose top edge runs from cx - half to
    // cx + half at row y.
    void ArrowHeadDown(int cx, int y, int half, uint8_t c) const {
        for (int i = 0; i <= half; ++i) {
            Rect(cx - half + i, y + i, cx + half - i, y + i, c);
        }
    }
};

// The bevelled face of a button w x h at (0, 0): raised, or pressed in.
// Returns the pen its contents are drawn with.
Pen ButtonFace(int w, int h, bool pressed) {
    const Pen frame;
    frame.Rect(0, 0, w - 1, h - 1, Grey);
    if (!pressed) {
        frame.Line(0, 0, w - 2, 0, White);
        frame.Line(0, 0, 0, h - 2, White);
        frame.Line(1, 1, w - 3, 1, White);
        frame.Line(1, 1, 1, h - 3, White);
        frame.Line(w - 1, 0, w - 1, h - 1, Black);
        frame.Line(0, h - 1, w - 1, h - 1, Black);
        frame.Line(w - 2, 1, w - 2, h - 2, DarkGrey);
        frame.Line(1, h - 2, w - 2, h - 2, DarkGrey);
        return Pen{};
    }
    frame.Line(0, 0, w - 1, 0, Black);
    frame.Line(0, 0, 0, h - 1, Black);
    frame.Line(1, 1, w - 2, 1, DarkGrey);
    frame.Line(1, 1, 1, h - 2, DarkGrey);
    frame.Line(w - 1, 1, w - 1, h - 1, White);
    frame.Line(1, h - 1, w - 1, h - 1, White);
    return Pen{1, 1};
}

// A small hard disk seen from the front: a dark case with a light top edge
// and a green activity light.
void DiskCase(const Pen& p, int x1, int y1, int x2, int y2) {
    p.Rect(x1, y1, x2, y2, DarkGrey);
    p.Line(x1, y1, x2, y1, White);
    p.Line(x1, y1, x1, y2, White);
    p.Line(x1, y2, x2, y2, Black);
    p.Line(x2, y1, x2, y2, Black);
    p.Line(x1 + 4, (y1 + y2) / 2, x2 - 12, (y1 + y2) / 2, Black);
    p.Rect(x2 - 8, y2 - 5, x2 - 5, y2 - 3, LightGreen);
}

// A table of FAT entries: cells in the colours of cluster chains.
void FatGrid(const Pen& p, int x, int y, int columns, int rows, int cw, int ch) {
    static constexpr uint8_t chains[] = {Blue,       Blue,       LightGreen, White,    LightRed, Blue,
                                         LightGreen, LightGreen, White,      LightRed, LightRed, Blue,
                                         White,      LightGreen, Blue,       White};
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            const uint8_t colour = chains[(r * columns + c) % 16];
            p.Rect(x + c * cw, y + r * ch, x + (c + 1) * cw, y + (r + 1) * ch, Black);
            p.Rect(x + c * cw + 1, y + r * ch + 1, x + (c + 1) * cw - 1, y + (r + 1) * ch - 1, colour);
        }
    }
}

// A red arrow pointing down into the disk below it.
void WriteArrow(const Pen& p, int cx, int y1, int y2) {
    p.Rect(cx - 2, y1, cx + 2, y2 - 6, Red);
    p.ArrowHeadDown(cx, y2 - 6, 6, Red);
}

enum class StepIcon { Examine, Rebuild, Partition, Boot, Fat, Restart, None };

void DrawStepIcon(const Pen& p, StepIcon icon) {
    constexpr int cx = stepWidth / 2;
    switch (icon) {
        case StepIcon::Examine:
            // A disk under a magnifying glass.
            DiskCase(p, 12, 44, 58, 60);
            p.ThickLine(52, 40, 64, 54, 4, Brown);
            p.Disc(46, 33, 12, Black);
            p.Disc(46, 33, 9, LightCyan);
            p.Rect(41, 27, 43, 29, White);
            p.Rect(40, 30, 41, 32, White);
            break;
        case StepIcon::Rebuild:
            // FAT entries put back together with a wrench.
            FatGrid(p, 14, 23, 5, 3, 9, 8);
            p.ThickLine(44, 59, 60, 43, 4, DarkGrey);
            p.Disc(63, 41, 7, DarkGrey);
            p.Disc(66, 38, 3, Grey);
            p.Rect(64, 36, 68, 38, Grey);
            break;
        case StepIcon::Partition:
            // The partition table: a diagnostic, a FAT and an extended partition.
            p.Rect(14, 22, 67, 34, Black);
            p.Rect(15, 23, 24, 33, LightRed);
            p.Rect(26, 23, 52, 33, Blue);
            p.Rect(54, 23, 66, 33, LightGreen);
            WriteArrow(p, cx, 36, 49);
            DiskCase(p, 18, 50, 63, 61);
            break;
        case StepIcon::Boot:
            // The boot record: a page with its folded corner.
            p.Rect(30, 20, 51, 36, Black);
            p.Rect(31, 21, 50, 35, White);
            p.Rect(45, 20, 51, 26, Grey);
            p.Line(45, 20, 45, 26, Black);
            p.Line(45, 26, 51, 26, Black);
            p.Line(45, 20, 51, 26, Black);
            for (int y = 24; y <= 33; y += 3) {
                p.Line(34, y, y < 28 ? 42 : 47, y, DarkGrey);
            }
            WriteArrow(p, cx, 37, 49);
            DiskCase(p, 18, 50, 63, 61);
            break;
        case StepIcon::Fat:
            FatGrid(p, 19, 21, 5, 2, 9, 7);
            WriteArrow(p, cx, 37, 49);
            DiskCase(p, 18, 50, 63, 61);
            break;
        case StepIcon::Restart:
            // The power symbol.
            p.Ring(cx, 42, 17, 12, DarkGreen);
            p.Rect(cx - 7, 21, cx + 7, 33, Grey);
            p.Rect(cx - 2, 21, cx + 2, 43, DarkGreen);
            break;
        case StepIcon::None: break;
    }
}

// The picture now in the top left corner of the screen.
std::vector<uint8_t> Grab(int16_t width, int16_t height) {
    std::vector<uint8_t> image(PlanarImageSize(static_cast<uint16_t>(width), static_cast<uint16_t>(height)));
    if (image.size() > MaxPictureRecordSize) {
        throw std::runtime_error("a picture is larger than 65,535 bytes");
    }
    GetImage(0, 0, width, height, image.data());
    return image;
}

// A step button of the main screen: its name on a blue strip, an icon and
// what the step does.
std::vector<uint8_t> StepButton(const char* title, const char* label, StepIcon icon, bool pressed) {
    const Pen p = ButtonFace(stepWidth, stepHeight, pressed);
    constexpr int cx = stepWidth / 2;
    p.Rect(4, 4, stepWidth - 6, 18, pressed ? Blue : DarkBlue);
    p.CentredText(cx, 15, title, White);
    DrawStepIcon(p, icon);
    p.CentredText(cx, 74, label, Black);
    return Grab(stepWidth, stepHeight);
}

enum class SmallIcon { Back, Build, Judge, None };

// A button of the STEP 2 screen: an icon over a one-word label.
std::vector<uint8_t> SmallButton(const char* label, SmallIcon icon, bool pressed) {
    const Pen p = ButtonFace(smallWidth, smallHeight, pressed);
    constexpr int cx = smallWidth / 2;
    switch (icon) {
        case SmallIcon::Back:
            // An arrow pointing back to the main screen.
            for (int i = 0; i <= 9; ++i) {
                p.Rect(8 + i, 14 - i, 8 + i, 15 + i, DarkGreen);
            }
            p.Rect(18, 11, 35, 18, DarkGreen);
            break;
        case SmallIcon::Build: FatGrid(p, 7, 5, 3, 2, 10, 9); break;
        case SmallIcon::Judge:
            // GOOD or BAD: a tick and a cross.
            p.ThickLine(5, 14, 9, 19, 3, DarkGreen);
            p.ThickLine(9, 19, 17, 6, 3, DarkGreen);
            p.ThickLine(24, 7, 35, 19, 3, Red);
            p.ThickLine(35, 7, 24, 19, 3, Red);
            break;
        case SmallIcon::None: break;
    }
    p.CentredText(cx, 35, label, Black);
    return Grab(smallWidth, smallHeight);
}

// The main screen's background: the product's title panel above the row
// of step buttons.
std::vector<uint8_t> Background() {
    constexpr int w = backgroundWidth, h = backgroundHeight;
    const Pen p;
    p.Rect(0, 0, w - 1, h - 1, DarkBlue);
    // A gentle fall from dark blue to blue, dithered in 4 x 4 cells.
    static constexpr int bayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
    for (int y = 3; y < h - 3; ++y) {
        const int level = (y - 3) * 12 / (h - 6);
        for (int x = 3; x < w - 3; ++x) {
            if (bayer[y % 4][x % 4] < level) {
                PutPixel(p.X(x), p.Y(y), Blue);
            }
        }
    }
    p.Line(0, 0, w - 1, 0, White);
    p.Line(0, 0, 0, h - 1, White);
    p.Line(w - 1, 0, w - 1, h - 1, Black);
    p.Line(0, h - 1, w - 1, h - 1, Black);
    p.Line(1, 1, w - 2, 1, Blue);
    p.Line(1, 1, 1, h - 2, Blue);
    p.Line(w - 2, 1, w - 2, h - 2, DarkGrey);
    p.Line(1, h - 2, w - 2, h - 2, DarkGrey);

    // A hard disk with its platter open, and a first-aid badge on it.
    p.Rect(22, 20, 102, 92, Black);
    p.Rect(20, 18, 100, 90, DarkGrey);
    p.Line(20, 18, 100, 18, Grey);
    p.Line(20, 18, 20, 90, Grey);
    p.Disc(58, 52, 30, Grey);
    p.Ring(58, 52, 30, 28, White);
    p.Ring(58, 52, 20, 19, DarkGrey);
    p.Disc(58, 52, 5, White);
    p.Disc(58, 52, 2, DarkGrey);
    p.ThickLine(90, 82, 70, 60, 3, Black);
    p.Disc(91, 83, 4, Black);
    p.Disc(88, 76, 13, White);
    p.Rect(85, 67, 91, 85, Red);
    p.Rect(79, 73, 97, 79, Red);

    // The title, embossed, with its subtitles.
    constexpr int titleX = 128, titleTop = 6;
    p.BigText(titleX + 3, titleTop + 3, "TORVA LITE", 4, Black);
    p.BigText(titleX, titleTop, "TORVA LITE", 4, White);
    constexpr int textCentre = titleX + 160;
    p.CentredText(textCentre, 70, "FAT Disk Repair Wizard", LightCyan);
    p.Line(titleX + 8, 78, titleX + 312, 78, LightCyan);
    p.CentredText(textCentre, 96, "Partition sector - Boot record - FAT", White);
    p.CentredText(w / 2, 124, "Take the steps in order, from STEP 1 to RESTART", Grey);
    return Grab(backgroundWidth, backgroundHeight);
}

// Picture n of the file.
std::vector<uint8_t> Picture(int n) {
    ClearScreen(Grey);
    const bool pressed = (n % 2) == 1;
    switch (n) {
        case 0:
        case 1: return StepButton("STEP 1", "EXAMINE", StepIcon::Examine, pressed);
        case 2:
        case 3: return StepButton("STEP 2", "REBUILD", StepIcon::Rebuild, pressed);
        case 4:
        case 5: return StepButton("STEP 3", "PARTITION", StepIcon::Partition, pressed);
        case 6:
        case 7: return StepButton("STEP 4", "BOOT", StepIcon::Boot, pressed);
        case 8:
        case 9: return StepButton("STEP 5", "FAT", StepIcon::Fat, pressed);
        case 12:
        case 13: return StepButton("FINISH", "RESTART", StepIcon::Restart, pressed);
        case 16:
        case 17: return SmallButton("BACK", SmallIcon::Back, pressed);
        case 20:
        case 21: return SmallButton("BUILD", SmallIcon::Build, pressed);
        case 22:
        case 23: return SmallButton("JUDGE", SmallIcon::Judge, pressed);
        case 24: return Background();
        // Numbers the program does not draw hold plain buttons of their row.
        case 18:
        case 19: return SmallButton("", SmallIcon::None, pressed);
        default: return StepButton("TORVA", "", StepIcon::None, pressed);
    }
}

constexpr int pictureCount = 25;

// The main screen as the program draws it, and the STEP 2 buttons normal
// and pressed, as a PPM image.
void WritePreview(const std::vector<std::vector<uint8_t>>& pictures, const std::string& path) {
    ClearScreen(Grey);
    PutImage(80, 50, pictures[24].data(), RasterReplace);
    for (const ButtonPlacement* b = MainButtons; b->x != -1; ++b) {
        PutImage(b->x, b->y, pictures[static_cast<size_t>(b->normalPicture)].data(), RasterReplace);
    }
    PutImage(18, 290, pictures[1].data(), RasterReplace);
    PutImage(122, 290, pictures[3].data(), RasterReplace);
    PutImage(538, 290, pictures[13].data(), RasterReplace);
    int k = 0;
    for (const ButtonPlacement* b = Step2Buttons; b->x != -1; ++b, ++k) {
        PutImage(b->x, 200, pictures[static_cast<size_t>(b->normalPicture)].data(), RasterReplace);
        PutImage(b->x, 250, pictures[static_cast<size_t>(b->pressedPicture)].data(), RasterReplace);
    }
    auto& machine = dynamic_cast<pc::Emulator&>(pc::Machine());
    std::vector<pc::Rgb> frame(static_cast<size_t>(pc::Vga::width) * pc::Vga::height);
    machine.Video().Render(frame);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "P6\n" << pc::Vga::width << " " << pc::Vga::height << "\n255\n";
    for (const pc::Rgb& c : frame) {
        out.put(static_cast<char>(c.r)).put(static_cast<char>(c.g)).put(static_cast<char>(c.b));
    }
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

}  // namespace

std::vector<uint8_t> BuildPictureFile(const std::string& preview) {
    std::vector<std::vector<uint8_t>> pictures;
    std::vector<uint8_t> file;
    for (int n = 0; n < pictureCount; ++n) {
        pictures.push_back(Picture(n));
        file.insert(file.end(), pictures.back().begin(), pictures.back().end());
    }
    // The end record: width 0.
    uint8_t end[4];
    StoreU16(end, 0, 0);
    StoreU16(end, 2, 0);
    file.insert(file.end(), end, end + 4);
    if (!preview.empty()) {
        WritePreview(pictures, preview);
    }
    return file;
}

}  // namespace mkdata
