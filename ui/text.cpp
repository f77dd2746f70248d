// Text in boxes and formatted counters.  Lines are separated by newlines
// and measured by counting characters, since the font has a fixed pitch.
#include "ui/text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "mem/memory.h"
#include "ui/video.h"
#include "ui/window.h"

namespace {

// Bytes of the output buffer of DrawFormattedText; the expanded text keeps
// at least its terminating zero.
constexpr uint16_t formattedTextSize = 512;

// Colour of every erased strip: the window grey.
constexpr uint8_t eraseColour = 7;

bool Knows(FormatSet set, char conversion) {
    switch (conversion) {
        case 'd':
        case 's': return true;
        case 'c':
        case 'u':
        case 'l': return set != FormatSet::ErrorReport;
        case 'x':
        case 'X':
        case 'f': return set == FormatSet::Message;
        default: return false;
    }
}

// Characters of the line that starts at `text`: up to the newline or the
// terminating zero.
int LineLength(const char* text) {
    int length = 0;
    while (text[length] != '\0' && text[length] != '\n') {
        ++length;
    }
    return length;
}

}  // namespace

std::string ExpandFormat(const char* format, std::initializer_list<FormatArg> values, FormatSet set) {
    std::string out;
    const FormatArg* next = values.begin();
    const FormatArg none{0};
    auto take = [&]() -> const FormatArg& { return next != values.end() ? *next++ : none; };

    for (const char* p = format; *p != '\0'; ++p) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        const char conversion = p[1];
        if (conversion == '\0') {
            break;  // a lone '%' at the end shows nothing
        }
        ++p;
        if (!Knows(set, conversion)) {
            continue;  // the '%' and its character are both dropped
        }
        // Each value is formatted as the standard conversion would and then
        // appended as a string, so a zero character adds nothing.
        char piece[64] = {};
        const FormatArg& value = take();
        switch (conversion) {
            case 'c': piece[0] = static_cast<char>(static_cast<uint8_t>(value.number)); break;
            case 'd':
                std::snprintf(piece, sizeof piece, "%d", static_cast<int>(static_cast<int16_t>(value.number)));
                break;
            case 'u':
                std::snprintf(piece, sizeof piece, "%u", static_cast<unsigned>(static_cast<uint16_t>(value.number)));
                break;
            case 'x':
                std::snprintf(piece, sizeof piece, "%x", static_cast<unsigned>(static_cast<uint16_t>(value.number)));
                break;
            case 'X':
                std::snprintf(piece, sizeof piece, "%X", static_cast<unsigned>(static_cast<uint16_t>(value.number)));
                break;
            case 'l':
                std::snprintf(piece, sizeof piece, "%ld", static_cast<long>(static_cast<int32_t>(value.number)));
                if (p[1] != '\0') {
                    ++p;  // the d of "%ld", whatever it is
                }
                break;
            case 'f':
                std::snprintf(piece, sizeof piece, "%2.2f", static_cast<double>(static_cast<float>(value.real)));
                break;
            case 's':
                if (value.text != nullptr) {
                    out += value.text;
                }
                break;
            default: break;
        }
        out += piece;
    }
    return out;
}

int NextTextLine(const char* text, char** line) {
    const int length = LineLength(text);
    if (length == 0) {
        return -1;
    }
    // A line too long for one block cannot be copied; the text ends there.
    if (length >= 0xFFFF) {
        return -1;
    }
    char* copy = nullptr;
    if (AllocateBlocks(Slot(copy, static_cast<uint16_t>(length + 1))) != 0) {
        return -1;  // reported by the allocator; the text ends here
    }
    std::memcpy(copy, text, static_cast<size_t>(length));
    *line = copy;
    return text[length] == '\n' ? length + 1 : length;
}

uint16_t TextWidth(const char* text, const BitmapFont& font) {
    uint16_t widest = 0;
    char* line = nullptr;
    for (int consumed; (consumed = NextTextLine(text, &line)) != -1; text += consumed) {
        const auto width = static_cast<uint16_t>(std::strlen(line) * font.advance);
        if (width > widest) {
            widest = width;
        }
        FreeBlocks({line});
    }
    return widest;
}

int TextLineCount(const char* text) {
    int count = 0;
    char* line = nullptr;
    for (int consumed; (consumed = NextTextLine(text, &line)) != -1; text += consumed) {
        ++count;
        FreeBlocks({line});
    }
    return count;
}

int DrawTextInBox(const WindowRecord* box, const char* text, uint32_t flags, uint8_t colour, const BitmapFont& font) {
    const int x1 = box->x1;
    const int y1 = box->y1;
    const int w = box->x2 - box->x1;
    const int h = box->y2 - box->y1;
    const int height = font.glyphHeight;

    int consumed = 0;
    char* line = nullptr;
    for (int n = 0; (consumed = NextTextLine(text, &line)) != -1; ++n) {
        text += consumed;
        const int tw = static_cast<int>(std::strlen(line)) * font.advance;
        int x = x1;
        int y = y1;
        if (flags & TextCentreH) {
            x = x1 + (w - tw) / 2;
        }
        if (flags & TextIndent) {
            x = x1 + 10;
        }
        if (flags & TextCentreV) {
            y = y1 + (h - height) / 2 + height;
        }
        if (flags & TextStacked) {
            y = y1 + height + 9 + n * (height + 2);
        }
        if (flags & TextAtTop) {
            y = y1;
        }
        if (flags & TextErase) {
            FillRect(static_cast<int16_t>(x - 1), static_cast<int16_t>(y - height - 1),
                     static_cast<int16_t>(x + tw + 1), static_cast<int16_t>(y + 1), eraseColour);
        }
        DrawString(static_cast<int16_t>(x), static_cast<int16_t>(y), line, colour, font);
        FreeBlocks({line});
    }
    return consumed;
}

void DrawFormattedText(int16_t x, int16_t y, const BitmapFont& font, uint8_t colour, int16_t width, uint32_t flags,
                       const char* format, std::initializer_list<FormatArg> values) {
    char* buffer = nullptr;
    if (AllocateBlocks(Slot(buffer, formattedTextSize)) != 0) {
        return;
    }
    const std::string text = ExpandFormat(format, values, FormatSet::Text);
    // The buffer is zeroed: a longer expansion is cut short and stays
    // terminated.
    std::memcpy(buffer, text.data(), std::min<size_t>(text.size(), formattedTextSize - 1));

    const int w = (flags & TextFixedWidth) ? width : TextWidth(buffer, font);
    MouseHide();
    FillRect(x, static_cast<int16_t>(y - font.glyphHeight), static_cast<int16_t>(x + w), y, eraseColour);
    DrawString(x, y, buffer, colour, font);
    MouseShow();
    FreeBlocks({buffer});
}
