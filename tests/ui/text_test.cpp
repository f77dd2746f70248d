// The text routines: the shared formatter, line splitting and measuring,
// the layout rules of DrawTextInBox and the erased strip of
// DrawFormattedText, checked on the emulated screen.  Drawn text is compared
// with DrawString at the coordinates the layout rules give; the system font
// is checked against its ASCII art and the metrics every layout relies on.
#include "ui/text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mem/memory.h"
#include "tests/support/files.h"
#include "tests/support/outside_tools.h"
#include "tests/support/test_machine.h"
#include "ui/draw.h"
#include "ui/video.h"
#include "ui/window.h"

namespace {

// Differs from the ink colour 0 and the strip colour 7 used below, so one pixel tells text, erased
// strip and untouched screen apart.
constexpr uint8_t Background = 3;

// Only the corners are set; value initialisation leaves the other fields of the record zero, which
// is enough where a record serves purely as a rectangle.
WindowRecord Box(int16_t x1, int16_t y1, int16_t x2, int16_t y2) {
    WindowRecord box{};
    box.x1 = x1;
    box.y1 = y1;
    box.x2 = x2;
    box.y2 = y2;
    return box;
}

// Gives each test its own machine in mode 0x12 with a uniformly coloured screen. The usual pattern
// is to draw through the routine under test, capture the pixels, clear to the same background,
// draw the expected picture with DrawString, and compare the two captures.
class TextScreen : public ::testing::Test {
protected:
    void SetUp() override {
        SetVideoMode(0x12);
        ClearScreen(Background);
    }
    // Tests read this before and after a call; equal figures mean the routine gave back whatever
    // it allocated from low memory.
    uint32_t LowInUse() { return tm.machine.LowMemory().BytesInUse(); }

    test::TestMachine tm;
};

// ---------------------------------------------------------------- formatter

struct FormatCase {
    const char* format;
    std::vector<FormatArg> values;
    FormatSet set;
    std::string expected;
};

// An initializer list has its length fixed at compile time, hence one call for each number of
// values. The default branch reads v[2], so it is meant for exactly three values; a fourth would
// be dropped without notice.
std::string Expand(const FormatCase& c) {
    // The formatter takes an initializer list; forward up to three values.
    const auto& v = c.values;
    switch (v.size()) {
        case 0: return ExpandFormat(c.format, {}, c.set);
        case 1: return ExpandFormat(c.format, {v[0]}, c.set);
        case 2: return ExpandFormat(c.format, {v[0], v[1]}, c.set);
        default: return ExpandFormat(c.format, {v[0], v[1], v[2]}, c.set);
    }
}

TEST(ExpandFormat, ConversionsOfEverySet) {
    using enum FormatSet;
    // The numbers show the truncation: 0x123456789 keeps 0x23456789, which is 591751049, and 70000
    // keeps 70000 - 65536 = 4464. In the ErrorReport case "%u%c%l%d" the first three conversions
    // are unknown to that set and take no value, so the 9 is still there for %d.
    const std::vector<FormatCase> cases = {
        {"%ld", {-5L}, Text, "-5"},
        {"%ld", {0x123456789LL}, Message, "591751049"},  // 32 bits kept
        {"%lx", {7L}, Text, "7"},                        // the character after l is skipped whatever it is
        {"%l", {7L}, Text, "7"},                         // ... but never the end of the format
        {"%c", {0x0141}, Message, "A"},                  // low byte of 16 bits
        {"%c", {0}, Text, ""},                           // a zero character adds nothing
        {"%d", {70000}, Text, "4464"},                   // 16 bits kept
        {"%d", {0xFFFF}, Text, "-1"},
        {"%u", {-1}, Text, "65535"},
        {"%x %X", {0xABCD, 0x1ABCD}, Message, "abcd ABCD"},
        {"%f", {3.14159}, Message, "3.14"},
        {"%f", {1.0 / 3.0}, Message, "0.33"},
        {"%s and %s", {"GOOD", "BAD"}, Message, "GOOD and BAD"},
        {"Drive %c: %s", {'C', "PHYSICAL"}, Message, "Drive C: PHYSICAL"},
        {"%5d", {7}, Message, "d"},  // '%' and '5' dropped, the d copied
        {"%q5", {}, Text, "5"},
        {"100%%", {}, Message, "100"},  // "%%" is no conversion either
        {"abc%", {}, Text, "abc"},      // a lone '%' at the end
        {"%d %s", {}, Text, "0 "},      // missing values count as 0 and ""
        // Conversions a set does not know drop both characters and take no value.
        {"%x%d", {5, 6}, Text, "5"},
        {"%f%s", {"x"}, Text, "x"},
        {"%u%c%l%d", {9}, ErrorReport, "9"},
        {"ERROR %d in %s", {4, "InitizeApplication"}, ErrorReport, "ERROR 4 in InitizeApplication"},
        {"Size <%ld> Kbytes <%u>", {2048L, 3}, Message, "Size <2048> Kbytes <3>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Expand(c), c.expected) << "format \"" << c.format << "\"";
    }
}

// ----------------------------------------------------------- lines, widths

TEST_F(TextScreen, NextTextLineCopiesOneLineAndCountsItsNewline) {
    struct Case {
        const char* text;
        int consumed;
        const char* line;
    };
    // The count is the step to the next line: "abc\nde" gives 4, three characters and the newline,
    // so text + 4 is "de". After "a\n\nb" gives 2, the next call would start at a newline and give
    // -1, which is how an empty line ends a text.
    const Case cases[] = {
        {"abc\nde", 4, "abc"}, {"abc", 3, "abc"}, {"a\n\nb", 2, "a"}, {"\nabc", -1, nullptr}, {"", -1, nullptr},
    };
    const uint32_t before = LowInUse();
    for (const auto& c : cases) {
        // Starting from null lets the check below show that an empty line leaves no pointer
        // behind.
        char* line = nullptr;
        EXPECT_EQ(NextTextLine(c.text, &line), c.consumed) << '"' << c.text << '"';
        if (c.line == nullptr) {
            EXPECT_EQ(line, nullptr);
            EXPECT_EQ(LowInUse(), before) << "nothing is allocated for an empty line";
        } else {
            ASSERT_NE(line, nullptr);
            EXPECT_STREQ(line, c.line);
            // The copy belongs to the caller. Freeing it in the loop also keeps the figure taken
            // before the loop valid for the later cases.
            FreeBlocks({line});
        }
    }
}

TEST_F(TextScreen, WidthAndLineCountEndAtTheFirstEmptyLine) {
    struct Case {
        const char* text;
        uint16_t width;
        int lines;
    };
    // The width is that of the longest line at 8 pixels a character, wherever it stands: "abcd"
    // gives 32 as first or second line. In the last case "FUNCTION ID InitizeApplication" has 30
    // characters. The literal with \x80 is split because the letters a and b are hex digits and
    // would otherwise be read as part of the escape.
    const Case cases[] = {
        {"abcd\nef", 32, 2},
        {"ef\nabcd", 32, 2},
        {"", 0, 0},
        {"\nabc", 0, 0},       // a leading newline means no text at all
        {"a\n\nbcdef", 8, 1},  // two newlines end the text
        {"abc\n", 24, 1},      // a trailing newline adds no line
        {"\x80"
         "ab",
         24, 1},  // measuring counts characters the font skips
        {"ERROR -->> 4\nFUNCTION ID InitizeApplication\nCould not find XMS Driver\n", 8 * 30, 3},
    };
    // Measuring goes through temporary copies of the lines, so the figure is taken once here and
    // compared after all cases; a single copy left behind by any of them would show.
    const uint32_t before = LowInUse();
    for (const auto& c : cases) {
        EXPECT_EQ(TextWidth(c.text, SystemFont), c.width) << '"' << c.text << '"';
        EXPECT_EQ(TextLineCount(c.text), c.lines) << '"' << c.text << '"';
    }
    EXPECT_EQ(LowInUse(), before) << "every line copy is freed";
}

// ------------------------------------------------------------ DrawTextInBox

TEST_F(TextScreen, CentredStackedLinesLandWhereTheLayoutSays) {
    // The box is 200 wide. "abc" takes 24 pixels, so x = 100 + (200 - 24) / 2 = 188; "de" takes
    // 16, so x = 192. Stacked text has its first baseline 21 below the top, at 71, and the next
    // one 14 lower, at 85.
    const WindowRecord box = Box(100, 50, 300, 120);
    EXPECT_EQ(DrawTextInBox(&box, "abc\nde", TextCentreH | TextStacked, 0, SystemFont), -1);
    const auto drawn = test::ScreenPixels(tm);

    ClearScreen(Background);
    DrawString(188, 71, "abc", 0, SystemFont);
    DrawString(192, 85, "de", 0, SystemFont);
    EXPECT_EQ(drawn, test::ScreenPixels(tm));
    // Guards against two equal but empty pictures. The glyph's top lies 10 rows above the
    // baseline, at 61, so row 70 is glyph row 9.
    EXPECT_EQ(tm.Pixel(188 + 2, 71 - 1), 0) << "the 'a' has ink on its bottom row";
}

TEST_F(TextScreen, EachFlagPlacesTheLineAndLaterFlagsOverrideEarlierOnes) {
    struct Case {
        const char* name;
        uint32_t flags;
        int16_t x2;  // box (100,50)-(x2,90)
        int x, y;
    };
    // Indented text starts 10 pixels inside the box. Vertical centring works on the 12-row glyph:
    // 50 + (40 - 12) / 2 + 12 = 76. At the top, the baseline itself is y1, so the letters rise
    // above the box. In the last case -13 / 2 is -6 and x is 94; rounding down would give 93.
    const Case cases[] = {
        {"centre", TextCentreH | TextStacked, 300, 188, 71},
        {"indent", TextIndent | TextStacked, 300, 110, 71},
        {"indent overrides centre", TextCentreH | TextIndent | TextStacked, 300, 110, 71},
        {"centred vertically", TextIndent | TextCentreV, 300, 110, 76},
        {"stacked overrides centred vertically", TextIndent | TextCentreV | TextStacked, 300, 110, 71},
        {"at top overrides stacked", TextIndent | TextStacked | TextAtTop, 300, 110, 50},
        // A box narrower than its text: (11 - 24) / 2 truncates toward zero.
        {"signed division", TextCentreH | TextStacked, 111, 94, 71},
    };
    for (const auto& c : cases) {
        ClearScreen(Background);
        const WindowRecord box = Box(100, 50, c.x2, 90);
        (void)DrawTextInBox(&box, "abc", c.flags, 0, SystemFont);
        // The region reaches past the box on all sides, because the text at the top rises above y
        // 50 and the text in the narrow box starts left of x 100.
        const auto drawn = test::ScreenPixels(tm, 60, 20, 340, 110);
        ClearScreen(Background);
        DrawString(static_cast<int16_t>(c.x), static_cast<int16_t>(c.y), "abc", 0, SystemFont);
        EXPECT_EQ(drawn, test::ScreenPixels(tm, 60, 20, 340, 110)) << c.name;
    }
}

// A strip reaches one pixel past the text on the left, right and bottom and 13 rows above the
// baseline: for "abc" at (188, 71) that is 188 - 1, 71 - 13, 188 + 24 + 1 and 71 + 1. The checks
// take corners of the strip and the pixels just outside them.
TEST_F(TextScreen, EraseFillsTheStripBehindEachLine) {
    const WindowRecord box = Box(100, 50, 300, 120);
    (void)DrawTextInBox(&box, "abc\nde", TextCentreH | TextStacked | TextErase, 0, SystemFont);
    // "abc" at (188, 71), 24 wide: strip (187, 58)-(213, 72).
    EXPECT_EQ(tm.Pixel(187, 58), 7);
    EXPECT_EQ(tm.Pixel(213, 72), 7);
    EXPECT_EQ(tm.Pixel(186, 58), Background);
    EXPECT_EQ(tm.Pixel(214, 60), Background);
    EXPECT_EQ(tm.Pixel(187, 57), Background);
    // "de" at (192, 85), 16 wide: strip (191, 72)-(209, 86).
    EXPECT_EQ(tm.Pixel(209, 86), 7);
    // The second strip is narrower than the first, so this column shows that the width is taken
    // for each line and not once for the whole text.
    EXPECT_EQ(tm.Pixel(210, 86), Background);
    EXPECT_EQ(tm.Pixel(191, 87), Background);
}

TEST_F(TextScreen, ATextEndsAtItsFirstEmptyLine) {
    // Also the precondition of the second half, which draws without clearing and so relies on the
    // first text having left the screen as it was.
    const auto blank = test::ScreenPixels(tm);
    const WindowRecord box = Box(100, 50, 300, 120);
    (void)DrawTextInBox(&box, "\nabc", TextCentreH | TextStacked, 0, SystemFont);
    EXPECT_EQ(test::ScreenPixels(tm), blank) << "a leading newline draws nothing";

    (void)DrawTextInBox(&box, "a\n\nb", TextIndent | TextStacked, 0, SystemFont);
    const auto drawn = test::ScreenPixels(tm);
    ClearScreen(Background);
    DrawString(110, 71, "a", 0, SystemFont);
    EXPECT_EQ(drawn, test::ScreenPixels(tm)) << "only the first letter is drawn";
}

TEST_F(TextScreen, CodeSevenFIsTheLastGlyphAndEightyIsSkipped) {
    // The skipped 0x80 takes no room on the screen: the 0x7F glyph is expected at 118, directly
    // after the "a" at 110, although measuring would count the character.
    const WindowRecord box = Box(100, 50, 300, 120);
    (void)DrawTextInBox(&box, "a\x80\x7F", TextIndent | TextStacked, 0, SystemFont);
    const auto drawn = test::ScreenPixels(tm);
    ClearScreen(Background);
    DrawString(110, 71, "a", 0, SystemFont);
    // A glyph takes 13 bytes, a width byte and then 12 rows, and the table starts at code 0x20.
    // The added 1 steps over the width byte to row 0.
    const uint8_t* last = SystemFont.glyphs + (0x7F - 0x20) * 13 + 1;
    for (int row = 0; row < 12; ++row) {
        for (int column = 0; column < 8; ++column) {
            // The highest bit is the leftmost pixel. The glyph is painted here bit by bit so that
            // the expected picture does not depend on DrawString for this code.
            if (last[row] & (0x80 >> column)) {
                PutPixel(static_cast<int16_t>(118 + column), static_cast<int16_t>(61 + row), 0);
            }
        }
    }
    EXPECT_EQ(drawn, test::ScreenPixels(tm));
}

// -------------------------------------------------------- DrawFormattedText

TEST_F(TextScreen, FixedWidthCounterErasesItsStripAndLeavesNoTraceOfALongerValue) {
    // With TextFixedWidth the strip comes from the width argument and not from the text: columns
    // 399 to 399 + 70, rows 263 - 12 to 263. This strip has no extra row under the baseline,
    // unlike the one DrawTextInBox erases.
    DrawFormattedText(399, 263, SystemFont, 0, 70, TextFixedWidth, "%ld", {1234567L});
    // 71 columns from x, 13 lines up to the baseline.
    EXPECT_EQ(tm.Pixel(399, 251), 7);
    EXPECT_EQ(tm.Pixel(469, 263), 7);
    EXPECT_EQ(tm.Pixel(470, 251), Background);
    EXPECT_EQ(tm.Pixel(398, 263), Background);
    EXPECT_EQ(tm.Pixel(399, 250), Background);
    EXPECT_EQ(tm.Pixel(399, 264), Background);
    auto drawn = test::ScreenPixels(tm);
    ClearScreen(Background);
    FillRect(399, 251, 469, 263, 7);
    DrawString(399, 263, "1234567", 0, SystemFont);
    EXPECT_EQ(drawn, test::ScreenPixels(tm)) << "seven digits";

    // The screen still holds the expected picture of seven digits, so the single digit is drawn
    // over a longer value. Only a strip of constant width removes the other six.
    DrawFormattedText(399, 263, SystemFont, 0, 70, TextFixedWidth, "%ld", {5L});
    drawn = test::ScreenPixels(tm);
    ClearScreen(Background);
    FillRect(399, 251, 469, 263, 7);
    DrawString(399, 263, "5", 0, SystemFont);
    EXPECT_EQ(drawn, test::ScreenPixels(tm)) << "one digit";
}

TEST_F(TextScreen, WithoutFixedWidthTheStripIsAsWideAsTheText) {
    // The width argument 70 has no effect without the flag: "abc" is 24 wide, so the strip ends at
    // column 124, and its top row is 100 - 12 = 88.
    DrawFormattedText(100, 100, SystemFont, 0, 70, 0, "%s", {"abc"});
    EXPECT_EQ(tm.Pixel(124, 88), 7);
    EXPECT_EQ(tm.Pixel(125, 88), Background);
}

TEST_F(TextScreen, UnknownConversionDrawsOnlyWhatFollowsIt) {
    const uint32_t before = LowInUse();
    // No value is passed: the unknown conversion loses both characters and asks for none. The
    // strip keeps its fixed width of 10 although a single character is left to draw.
    DrawFormattedText(200, 200, SystemFont, 0, 10, TextFixedWidth, "%q5");
    const auto drawn = test::ScreenPixels(tm);
    ClearScreen(Background);
    FillRect(200, 188, 210, 200, 7);
    DrawString(200, 200, "5", 0, SystemFont);
    EXPECT_EQ(drawn, test::ScreenPixels(tm));
    EXPECT_EQ(LowInUse(), before) << "the output buffer is freed";
}

// ----------------------------------------------------------- the font

TEST(SystemFontMetrics, HeaderAndGlyphTable) {
    EXPECT_EQ(SystemFont.rowBytes, 1);
    EXPECT_EQ(SystemFont.glyphHeight, 12);
    EXPECT_EQ(SystemFont.baseline, 10);
    EXPECT_EQ(SystemFont.advance, 8);
    EXPECT_EQ(SystemFont.firstChar, 0x20);
    EXPECT_EQ(SystemFont.lastChar, 0x7F);
    for (int code = 0x20; code <= 0x7F; ++code) {
        // The factor 13 is the record size, one width byte and 12 rows; it must agree with
        // glyphHeight, or the codes after the space would be read from the wrong place.
        const uint8_t* glyph = SystemFont.glyphs + (code - 0x20) * 13;
        EXPECT_EQ(glyph[0], 8) << "width byte of " << code;
        const bool capitalOrDigit = (code >= 'A' && code <= 'Z') || (code >= '0' && code <= '9');
        if (capitalOrDigit) {
            // Capitals and digits stand in rows 1 to 9, so every layout rule
            // that puts the baseline 10 rows below the glyph's top holds.
            EXPECT_EQ(glyph[1 + 0], 0) << "row 0 of " << char(code);
            EXPECT_EQ(glyph[1 + 10], 0) << "row 10 of " << char(code);
            EXPECT_EQ(glyph[1 + 11], 0) << "row 11 of " << char(code);
            EXPECT_NE(glyph[1 + 1], 0) << "row 1 of " << char(code);
            EXPECT_NE(glyph[1 + 9], 0) << "row 9 of " << char(code);
        }
        if (code != 0x20) {
            // Combining the rows leaves a bit set for each column that has ink anywhere. Zero
            // means a blank glyph, and bit 0 stands for the rightmost column, which must stay
            // empty to keep letters 8 pixels apart from touching. The underscore is exempt.
            uint8_t ink = 0;
            for (int row = 0; row < 12; ++row) {
                ink = static_cast<uint8_t>(ink | glyph[1 + row]);
            }
            EXPECT_NE(ink, 0) << "glyph " << code << " is blank";
            if (code != '_') {
                EXPECT_EQ(ink & 1, 0) << "glyph " << code << " touches its right neighbour";
            }
        }
    }
}

// Binary mode keeps the bytes as they are, since the tests below cut and replace at byte offsets.
// A file that cannot be opened yields an empty string, which the ASSERT checks of both callers
// catch.
std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

const std::string FontArt = TORVA_SOURCE_DIR "/data/font.txt";

TEST(SystemFontArt, TableIsTheAsciiArt) {
    // An independent reading of the art: each header line, then 12 rows.
    std::istringstream art(ReadFile(FontArt));
    std::vector<uint8_t> table;
    for (std::string line; std::getline(art, line);) {
        // Whatever stands between glyphs is passed over. The inner loop reads the 12 rows itself,
        // so a row never reaches this test.
        if (line.rfind("glyph ", 0) != 0) {
            continue;
        }
        table.push_back(8);
        for (int row = 0; row < 12; ++row) {
            std::getline(art, line);
            uint8_t bits = 0;
            // Both limits are needed: a short row leaves its missing pixels clear and a longer one
            // is cut at eight. "..##...." gives 0x20 | 0x10 = 0x30.
            for (size_t i = 0; i < 8 && i < line.size(); ++i) {
                if (line[i] == '#') {
                    bits = static_cast<uint8_t>(bits | (0x80 >> i));
                }
            }
            table.push_back(bits);
        }
    }
    // Must stop the test on a mismatch, because the next line reads table.size() bytes from the
    // font's own table. The right size is 96 glyphs of 13 bytes, 1248 in all.
    ASSERT_EQ(table.size(), 96u * 13u);
    EXPECT_EQ(table, std::vector<uint8_t>(SystemFont.glyphs, SystemFont.glyphs + table.size()));
}

TEST(SystemFontArt, ToolRefusesEveryMalformedArt) {
    const std::string good = ReadFile(FontArt);
    const auto glyphA = good.find("glyph 41");
    const auto glyphB = good.find("glyph 42");
    ASSERT_NE(glyphA, std::string::npos);
    const std::string firstRowOfA = good.substr(good.find('\n', glyphA) + 1, 8);

    // Works on a copy of the good art, so a case carries just its own defect. A length of 0
    // inserts without removing anything, as the comment case does.
    auto replaced = [&](size_t at, size_t length, const std::string& with) {
        std::string s = good;
        s.replace(at, length, with);
        return s;
    };
    struct Case {
        const char* defect;
        std::string art;
    };
    // The offsets point just behind the header of glyph 41, at its first row. A row takes nine
    // bytes, eight pixels and a newline, so 12 * 9 bytes borrow a complete set of rows for the
    // 97th glyph; its number and not its shape is what is wrong there.
    const Case cases[] = {
        {"a row of seven pixels", replaced(good.find('\n', glyphA) + 1, 8, firstRowOfA.substr(0, 7))},
        {"a row of nine pixels", replaced(good.find('\n', glyphA) + 1, 8, firstRowOfA + ".")},
        {"a foreign pixel character", replaced(good.find('\n', glyphA) + 1, 1, "x")},
        {"glyphs out of order", replaced(glyphB, 8, "glyph 44")},
        {"a glyph missing", good.substr(0, good.rfind("glyph 7F"))},
        {"the file ends inside a glyph", good.substr(0, good.size() - 20)},
        {"a 97th glyph", good + "glyph 80\n" + good.substr(good.find('\n', glyphA) + 1, 12 * 9)},
        {"a comment inside a glyph", replaced(good.find('\n', glyphA) + 1, 0, "; note\n")},
    };

    const test::ScratchDir dir("torva-mkfont");
    auto run = [&](const std::string& art) {
        const auto in = dir / "font.txt";
        // The stream is a temporary and is closed at the end of this statement, so the art is
        // completely written before the tool starts.
        std::ofstream(in, std::ios::binary) << art;
        std::string out;
        return test::RunCommand(
            std::string(TORVA_BUILD_DIR "/mkfont ") + test::Quote(in) + " " + test::Quote(dir / "out.inc"), out);
    };
    // The control for the loop below: a tool that failed for some other reason, such as a wrong
    // path, would seem to refuse every defect.
    EXPECT_EQ(run(good), 0) << "the committed art is accepted";
    for (const auto& c : cases) {
        EXPECT_NE(run(c.art), 0) << c.defect;
    }
}

}  // namespace
