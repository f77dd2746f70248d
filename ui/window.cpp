// Window records: resolving placement against the parent, drawing the fill
// and the frame styles, captions, window groups and the progress windows.
#include "ui/window.h"

#include <cstdio>
#include <cstring>

#include "mem/memory.h"
#include "platform/seam.h"
#include "ui/picture.h"
#include "ui/text.h"
#include "ui/video.h"

// Percentage last drawn by UpdateProgress, held once for the whole program rather than per window.
// It starts at 0, so a first update that works out to 0 percent draws nothing.
int32_t lastPercentShown = 0;

namespace {

// The xOffset / yOffset value that centres a caption across the window or
// spans the window's height.
constexpr int16_t CaptionCentred = 4095;

// Bytes of the percentage text "  % 100  " and its terminator.
constexpr uint16_t percentTextSize = 10;

constexpr uint8_t shadowColour = 0;

uint8_t Colour(uint16_t value) { return static_cast<uint8_t>(value); }

// Callers add offsets in int and narrow here, so the result must fit a signed 16-bit screen
// coordinate.
int16_t Coord(int value) { return static_cast<int16_t>(value); }

void Line(int x1, int y1, int x2, int y2, uint16_t colour) {
    DrawLine(Coord(x1), Coord(y1), Coord(x2), Coord(y2), Colour(colour));
}

void DrawDoubleFrame(const WindowRecord& r) {
    const int x1 = r.x1, y1 = r.y1, x2 = r.x2, y2 = r.y2;
    const uint16_t light = r.lightColour, dark = r.darkColour;
    // Outer frame, lit from the top left.
    Line(x1, y1, x2, y1, light);
    Line(x1, y1, x1, y2, light);
    Line(x2, y1, x2, y2, dark);
    Line(x1, y2, x2, y2, dark);
    // Inner frame five pixels inside, lit the other way round.
    Line(x1 + 5, y2 - 5, x2 - 5, y2 - 5, light);
    Line(x2 - 5, y1 + 5, x2 - 5, y2 - 5, light);
    Line(x1 + 5, y1 + 5, x2 - 5, y1 + 5, dark);
    Line(x1 + 5, y1 + 5, x1 + 5, y2 - 5, dark);
    // Ticks across the band between the frames, a light line beside a dark
    // one, near each corner.
    const int columns[4][2] = {{x1 + 40, light}, {x1 + 39, dark}, {x2 - 39, light}, {x2 - 40, dark}};
    // The frames lie at offsets 0 and 5, so ticks running from offset 1 to 4 fill the band without
    // touching either frame line. With x1 = 100 the left pair is dark at 139 and light at 140.
    for (const auto& c : columns) {
        Line(c[0], y1 + 1, c[0], y1 + 4, static_cast<uint16_t>(c[1]));
        Line(c[0], y2 - 1, c[0], y2 - 4, static_cast<uint16_t>(c[1]));
    }
    const int rows[4][2] = {{y1 + 25, light}, {y1 + 24, dark}, {y2 - 24, light}, {y2 - 25, dark}};
    for (const auto& row : rows) {
        Line(x1 + 1, row[0], x1 + 4, row[0], static_cast<uint16_t>(row[1]));
        Line(x2 - 4, row[0], x2 - 1, row[0], static_cast<uint16_t>(row[1]));
    }
}

// The light and dark edges sit one pixel inside the rectangle. The right and bottom borders take
// the outline colour, while the top and left borders keep the fill.
void DrawRaised(const WindowRecord& r) {
    Line(r.x1 + 1, r.y1 + 1, r.x2 - 1, r.y1 + 1, r.lightColour);
    Line(r.x1 + 1, r.y1 + 1, r.x1 + 1, r.y2 - 1, r.lightColour);
    Line(r.x2, r.y1, r.x2, r.y2, r.outlineColour);
    Line(r.x1, r.y2, r.x2, r.y2, r.outlineColour);
    Line(r.x2 - 1, r.y1 + 1, r.x2 - 1, r.y2 - 1, r.darkColour);
    Line(r.x1 + 1, r.y2 - 1, r.x2 - 1, r.y2 - 1, r.darkColour);
}

// The top line stops at x2 - 1 and the right line starts at y1 + 1, so the top right corner pixel
// belongs to neither and keeps the fill colour.
void DrawBevel(const WindowRecord& r) {
    Line(r.x1, r.y1, r.x2 - 1, r.y1, r.lightColour);
    Line(r.x1, r.y1, r.x1, r.y2, r.lightColour);
    Line(r.x2, r.y1 + 1, r.x2, r.y2, r.darkColour);
    Line(r.x1, r.y2, r.x2, r.y2, r.darkColour);
}

// The shadow lies outside the rectangle, three pixels past the right and bottom edges. Code that
// saves the screen under a shadowed window has to include that margin.
void DrawShadow(const WindowRecord& r) {
    for (int i = 1; i <= 3; ++i) {
        Line(r.x1 + 3, r.y2 + i, r.x2 + 3, r.y2 + i, shadowColour);
        Line(r.x2 + i, r.y1 + 3, r.x2 + i, r.y2 + 3, shadowColour);
    }
}

// The records a caption's text is laid out in; only the rectangle is read.
WindowRecord TextBox(int x1, int y1, int x2, int y2) {
    WindowRecord box{};
    box.x1 = Coord(x1);
    box.y1 = Coord(y1);
    box.x2 = Coord(x2);
    box.y2 = Coord(y2);
    return box;
}

// ResolveWindow hands back either the caller's own record or an allocated copy. Comparing the
// pointers tells them apart, so the caller's record is never freed here.
void FreeResolved(const WindowRecord* resolved, const WindowRecord* record) {
    if (resolved != record) {
        FreeBlocks({resolved});
    }
}

}  // namespace

int IdleWindowHandler() { return 0; }

// Returns the record itself when it has no parent, otherwise an allocated copy that the caller
// releases through FreeResolved, or null when allocation fails. The parent's coordinates are used
// as stored: a parent that is itself relative is not resolved first.
WindowRecord* ResolveWindow(WindowRecord* record) {
    if (record->parent == nullptr) {
        return record;
    }
    WindowRecord* copy = nullptr;
    if (AllocateBlocks(Slot(copy, sizeof(WindowRecord))) != 0) {
        return nullptr;  // reported by the allocator
    }
    std::memcpy(static_cast<void*>(copy), record, sizeof(WindowRecord));
    if ((record->flags & WinRelative) == 0) {
        return copy;
    }
    const WindowRecord& parent = *record->parent;
    // For a centred axis the record's x1 holds the width and its x2 is ignored. A parent from 100
    // to 500 and a width of 200 give x1 = 100 + (400 - 200) / 2 = 200 and x2 = 400.
    if (record->flags & WinCentreH) {
        copy->x1 = Coord(parent.x1 + (parent.x2 - parent.x1 - record->x1) / 2);
        // The width must come from the original record, since the copy's x1 already holds the
        // resolved position.
        copy->x2 = Coord(copy->x1 + record->x1);
    } else {
        copy->x1 = Coord(record->x1 + parent.x1);
        copy->x2 = Coord(record->x2 + parent.x1);
    }
    if (record->flags & WinCentreV) {
        copy->y1 = Coord(parent.y1 + (parent.y2 - parent.y1 - record->y1) / 2);
        copy->y2 = Coord(copy->y1 + record->y1);
    } else {
        copy->y1 = Coord(record->y1 + parent.y1);
        copy->y2 = Coord(record->y2 + parent.y1);
    }
    return copy;
}

// The fill goes first because the frame styles are painted over it. The style flags are tested
// independently, so several can be combined on one record. Captions are left to DrawWindowCaption.
void DrawWindow(WindowRecord* record) {
    const WindowRecord* r = ResolveWindow(record);
    if (r == nullptr) {
        return;
    }
    FillRect(r->x1, r->y1, r->x2, r->y2, Colour(r->fillColour));
    if (r->flags & WinDoubleFrame) {
        DrawDoubleFrame(*r);
    }
    if (r->flags & WinRaised) {
        DrawRaised(*r);
    }
    if (r->flags & WinBevel) {
        DrawBevel(*r);
    }
    if (r->flags & WinHGroove) {
        Line(r->x1, r->y1, r->x2, r->y1, r->darkColour);
        Line(r->x1, r->y1 + 1, r->x2, r->y1 + 1, r->lightColour);
    }
    if (r->flags & WinVGroove) {
        Line(r->x1, r->y1, r->x1, r->y2, r->darkColour);
        Line(r->x1 + 1, r->y1, r->x1 + 1, r->y2, r->lightColour);
    }
    if (r->flags & WinShadow) {
        DrawShadow(*r);
    }
    FreeResolved(r, record);
}

void DrawWindowCaption(WindowRecord* record, uint32_t captionFlags, const BitmapFont* font) {
    const CaptionText* caption = record->caption;
    if (caption == nullptr || caption->text == nullptr) {
        return;
    }
    const WindowRecord* r = ResolveWindow(record);
    if (r == nullptr) {
        return;
    }
    const BitmapFont& face = font != nullptr ? *font : SystemFont;

    uint32_t textFlags = 0;
    if (captionFlags & CapStacked) {
        textFlags |= TextStacked;
    }
    if (captionFlags & CapErase) {
        textFlags |= TextErase;
    }
    int x1 = r->x1, x2 = r->x2;
    // An offset other than the centring value shifts the whole box, and TextIndent then adds 10
    // pixels more: x1 = 100 with an offset of 20 starts the text at 130.
    if (caption->xOffset == CaptionCentred) {
        textFlags |= TextCentreH;
    } else {
        x1 += caption->xOffset;
        x2 += caption->xOffset;
        textFlags |= TextIndent;
    }
    int y1 = r->y1, y2 = r->y2;
    // DrawTextInBox applies TextStacked after TextCentreV, so a stacked caption takes its line
    // positions from the stacking rule even when it is centred here.
    if (caption->yOffset == CaptionCentred) {
        textFlags |= TextCentreV;
    } else {
        y1 += caption->yOffset;
        y2 += caption->yOffset;
    }
    // The rectangle is already in local variables, so the copy can go before any text is drawn.
    FreeResolved(r, record);

    uint8_t colour = 0;
    uint8_t shadow = 0;
    if (captionFlags & CapColours) {
        colour = Colour(caption->textColour);
        shadow = Colour(caption->shadowColour);
    }
    // The shadow text is drawn first, one pixel right and down, so that the caption proper lands
    // on top of it.
    if (captionFlags & CapEmboss) {
        const WindowRecord moved = TextBox(x1 + 1, y1 + 1, x2 + 1, y2 + 1);
        DrawTextInBox(&moved, caption->text, textFlags, shadow, face);
    }
    const WindowRecord box = TextBox(x1, y1, x2, y2);
    DrawTextInBox(&box, caption->text, textFlags, colour, face);
}

// Sets style, colours, links and handler only. The coordinates, savedArea, font, auxCaption and
// extra are untouched and remain the caller's to fill in.
void InitWindowDefaults(WindowRecord* record) {
    record->flags = WinDoubleFrame | WinShadow;
    record->fillColour = 7;
    record->outlineColour = 7;
    record->lightColour = 15;
    record->darkColour = 8;
    record->reserved = 0;
    record->caption = nullptr;
    record->parent = nullptr;
    record->handler = IdleWindowHandler;
}

// Uses the group by position: record 0 is the window and keeps the saved screen, record 1 is drawn
// once here, and record 2 is the bar that UpdateProgress draws. A null group counts as success,
// and -1 means the screen could not be saved and nothing was drawn.
int OpenProgress(WindowRecord* group) {
    if (group == nullptr) {
        return 0;
    }
    WindowRecord& window = group[0];
    MouseHide();
    // The mouse pointer is hidden beforehand so that it does not end up in the saved image. The
    // record's own coordinates are used, not resolved ones, so record 0 must hold screen
    // positions.
    window.savedArea = SaveScreenArea(window.x1, window.y1, Coord(window.x2 + 5), Coord(window.y2 + 4));
    if (window.savedArea == nullptr) {
        MouseShow();
        return -1;
    }
    DrawWindow(&window);
    DrawWindowCaption(&window, CaptionGroupFlags, window.font);
    DrawWindow(&group[1]);
    MouseShow();
    const char* title = window.caption != nullptr && window.caption->text != nullptr ? window.caption->text : "";
    pc::LogEvent(pc::LogRecord("progress").Field("title", title));
    return 0;
}

void UpdateProgress(WindowRecord* group, uint32_t done, uint32_t total) {
    if (group == nullptr) {
        return;
    }
    // A total of 0 counts as finished, which also avoids dividing by zero. Both results are
    // capped: 150 of 100 gives 100 percent and a ratio of 1.0, while 1 of 3 shows 33.
    double ratio = total == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
    auto percent = static_cast<int32_t>(ratio * 100.0 < 100.0 ? ratio * 100.0 : 100.0);
    if (ratio > 1.0) {
        ratio = 1.0;
    }
    // Redrawing only when the whole percentage changes keeps frequent calls cheap.
    if (percent == lastPercentShown) {
        return;
    }

    char* text = nullptr;
    WindowRecord* line = nullptr;
    if (AllocateBlocks(Slot(text, percentTextSize), Slot(line, sizeof(WindowRecord))) != 0) {
        FreeBlocks({text, line});
        return;  // reported by the allocator; nothing was shown
    }
    // Recorded only once the buffers exist, so after a failed allocation the next call with the
    // same percentage tries again.
    lastPercentShown = percent;
    std::snprintf(text, percentTextSize, "  %% %d  ", static_cast<int>(percent));
    const char* title = group[0].caption != nullptr && group[0].caption->text != nullptr ? group[0].caption->text : "";
    pc::LogEvent(pc::LogRecord("percent").Field("title", title).Field("percent", static_cast<long long>(percent)));

    // The percentage line is a caption of the window itself.  Its text is
    // pointed at the buffer in a copy of the descriptor, so the program's
    // constant descriptor never keeps a pointer to freed memory.
    WindowRecord& window = group[0];
    std::memcpy(static_cast<void*>(line), &window, sizeof(WindowRecord));
    CaptionText percentCaption{};
    if (window.auxCaption != nullptr) {
        percentCaption = *window.auxCaption;
        percentCaption.text = text;
        line->caption = &percentCaption;
    } else {
        // Without a descriptor the null caption makes DrawWindowCaption return at once, and only
        // the bar is redrawn.
        line->caption = nullptr;
    }

    MouseHide();
    // In record 0 the extra field carries the address of the percentage font; zero selects
    // SystemFont.
    DrawWindowCaption(line, CaptionPercentFlags, reinterpret_cast<const BitmapFont*>(window.extra));
    WindowRecord& bar = group[2];
    // In record 2 the low 16 bits of extra are the bar's full length in pixels. A length of 300 at
    // 1 of 4 gives 75, so a bar starting at 100 ends at 175.
    const auto length = static_cast<double>(bar.extra & 0xFFFF);
    bar.x2 = Coord(bar.x1 + static_cast<int>(length * ratio));
    DrawWindow(&bar);
    MouseShow();
    FreeBlocks({text, line});
}

int CloseProgress(WindowRecord* group) {
    if (group == nullptr) {
        return 0;
    }
    WindowRecord& window = group[0];
    MouseHide();
    // A window whose opening failed has nothing to put back.
    if (window.savedArea != nullptr) {
        RestoreScreenArea(window.x1, window.y1, window.savedArea);
        // Clearing the pointer makes a second close harmless and marks the window as having
        // nothing saved.
        window.savedArea = nullptr;
    }
    MouseShow();
    return 0;
}

// One saved area, the first record's rectangle plus three pixels for the shadow, serves the whole
// group. Records drawn beyond it would not be put back by CloseWindowGroup.
int OpenWindowGroup(WindowRecord* group) {
    WindowRecord& window = group[0];
    MouseHide();
    window.savedArea = SaveScreenArea(window.x1, window.y1, Coord(window.x2 + 3), Coord(window.y2 + 3));
    if (window.savedArea == nullptr) {
        MouseShow();
        return -1;
    }
    // The end mark sits in the savedArea of a record after the last one, which is not drawn. All
    // captions use the first record's font.
    for (WindowRecord* record = group; record->savedArea != GroupEndMark; ++record) {
        DrawWindow(record);
        DrawWindowCaption(record, CaptionGroupFlags, window.font);
    }
    MouseShow();
    return 0;
}

// Puts the image back at record 0's corner, so x1 and y1 must not change while the group is open.
// A group whose opening failed has a null savedArea and is skipped.
void CloseWindowGroup(WindowRecord* group) {
    WindowRecord& window = group[0];
    if (window.savedArea != nullptr) {
        RestoreScreenArea(window.x1, window.y1, window.savedArea);
        window.savedArea = nullptr;
    }
}
