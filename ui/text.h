// Text in boxes and formatted counters, drawn with the one system font.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "ui/draw.h"

struct WindowRecord;

// One value for a printf-style conversion of the system's formatters.  The
// conversion decides how many bits of a number are taken (%d, %u, %c, %x and
// %X take 16 bits, %l takes 32).
struct FormatArg {
    FormatArg(int v) : number(v) {}
    FormatArg(unsigned v) : number(v) {}
    FormatArg(long v) : number(v) {}
    FormatArg(unsigned long v) : number(static_cast<long long>(v)) {}
    FormatArg(long long v) : number(v) {}
    FormatArg(double v) : real(v) {}
    FormatArg(const char* v) : text(v) {}
    long long number = 0;
    double real = 0;
    const char* text = nullptr;
};

// Which conversions a formatter knows beyond c, d, u, l and s.
enum class FormatSet {
    ErrorReport,  // %d and %s only
    Text,         // c d u l s (the text routines)
    Message,      // c d u x X l s f (the message boxes)
};

// Expands `format` with `values` in order.  An unknown conversion drops the
// '%' and its character; a missing value counts as 0 or "".
std::string ExpandFormat(const char* format, std::initializer_list<FormatArg> values, FormatSet set);

// TextFlags of DrawTextInBox, applied in this order.
constexpr uint32_t TextCentreH = 0x10000;
constexpr uint32_t TextIndent = 0x100000;
constexpr uint32_t TextCentreV = 0x40000;
constexpr uint32_t TextStacked = 0x20000;
constexpr uint32_t TextAtTop = 0x80000;
constexpr uint32_t TextErase = 0x200000;
// The only flag DrawFormattedText reads.
constexpr uint32_t TextFixedWidth = 0x2000000;

extern const BitmapFont& SystemFont;

// Characters consumed (the line plus its newline) and a fresh copy of the
// line in *line; -1 when the line is empty (nothing is allocated then).
int NextTextLine(const char* text, char** line);
uint16_t TextWidth(const char* text, const BitmapFont& font);
int TextLineCount(const char* text);
int DrawTextInBox(const WindowRecord* box, const char* text, uint32_t flags, uint8_t colour, const BitmapFont& font);
void DrawFormattedText(int16_t x, int16_t y, const BitmapFont& font, uint8_t colour, int16_t width, uint32_t flags,
                       const char* format, std::initializer_list<FormatArg> values = {});
