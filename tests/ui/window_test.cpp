// Window records on the emulated screen: placement against the parent, every
// frame style pixel by pixel, captions, window groups and their end record,
// the progress windows (percentages, bar lengths, the one program-wide last
// percentage) and the screen tables against the layout they describe.
#include "ui/window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mem/memory.h"
#include "platform/seam.h"
#include "tests/support/test_machine.h"
#include "ui/draw.h"
#include "ui/text.h"
#include "ui/video.h"

namespace {

// Not among the frame colours that Record sets, so a pixel of this colour was left alone by the
// drawing.
constexpr uint8_t Background = 3;
// The colour the progress tests expect in the filled part of the bar.
constexpr uint8_t Red = 4;

// The four colours all differ, so the colour of a pixel tells which part of a frame drew it. Value
// initialisation leaves caption, font and saved area empty; a test that needs one sets it
// afterwards.
WindowRecord Record(uint32_t flags, int16_t x1, int16_t y1, int16_t x2, int16_t y2, WindowRecord* parent = nullptr) {
    WindowRecord r{};
    r.flags = flags;
    r.x1 = x1;
    r.y1 = y1;
    r.x2 = x2;
    r.y2 = y2;
    r.fillColour = 7;
    r.outlineColour = 0;
    r.lightColour = 15;
    r.darkColour = 8;
    r.parent = parent;
    return r;
}

// Used for the expected pictures, apart from the line splitting under test. An empty text gives no
// lines and a trailing newline adds none, but an empty line in the middle is kept, unlike in the
// text routines.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return lines;
}

// An embossed caption as the layout describes it: every line once in the
// shadow colour one pixel right and down, then in black; x < 0 centres each
// line across (wx1, wx2).
void DrawExpectedCaption(const std::string& text, int x, int y, int wx1, int wx2) {
    const auto lines = Lines(text);
    // All shadows are drawn before any black text, so a shadow never covers the ink of a
    // neighbouring line.
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t k = 0; k < lines.size(); ++k) {
            const int tw = static_cast<int>(lines[k].size()) * 8;
            // Each line is centred by its own length. For "LOADING CURRENT FAT", 19 characters or
            // 152 pixels, in the window from 310 to 580 this gives 310 + (270 - 152) / 2 = 369.
            const int lx = x >= 0 ? x : wx1 + (wx2 - wx1 - tw) / 2;
            const int ly = y + 14 * static_cast<int>(k);
            DrawString(static_cast<int16_t>(lx + (pass == 0)), static_cast<int16_t>(ly + (pass == 0)), lines[k].c_str(),
                       pass == 0 ? 15 : 0, SystemFont);
        }
    }
}

class WindowScreen : public ::testing::Test {
protected:
    void SetUp() override {
        SetVideoMode(0x12);
        ClearScreen(Background);
        // The last percentage is one variable for the whole program and would otherwise carry over
        // from an earlier test, where an equal value suppresses drawing.
        lastPercentShown = 0;
    }
    uint32_t LowInUse() { return tm.machine.LowMemory().BytesInUse(); }

    test::TestMachine tm;
};

// ------------------------------------------------------------- placement

TEST_F(WindowScreen, ResolveWindowPlacesChildrenAgainstTheirParent) {
    WindowRecord parent = Record(WinRaised, 310, 270, 580, 410);
    WindowRecord column = Record(WinRaised, 0, 0, 300, 101);
    // Is itself placed relative to another window, which makes it the parent for the case of a
    // single level.
    WindowRecord grandChildParent = Record(WinRelative, 10, 10, 20, 20, &parent);
    struct Case {
        const char* name;
        WindowRecord record;
        int x1, y1, x2, y2;
    };
    // A relative child adds its parent's corner: 310 + 10 = 320 and 270 + 80 = 350. When centring,
    // the first coordinate holds the size and the second is ignored: width 100 in 300 gives (300 -
    // 100) / 2 = 100 to 200, and height 40 in 101 gives 30 to 70. The last case adds 10 to 1 and
    // gets 11, without the 310 of the window above.
    const Case cases[] = {
        {"relative", Record(WinRelative, 10, 80, 260, 100, &parent), 320, 350, 570, 370},
        {"parent but not relative", Record(WinBevel, 10, 80, 260, 100, &parent), 10, 80, 260, 100},
        {"centred across", Record(WinRelative | WinCentreH, 100, 5, 0, 6, &column), 100, 5, 200, 6},
        {"centred down", Record(WinRelative | WinCentreV, 5, 40, 6, 0, &column), 5, 30, 6, 70},
        // (300 - 301) / 2 truncates toward zero.
        {"wider than the parent", Record(WinRelative | WinCentreH, 301, 0, 0, 0, &column), 0, 0, 301, 0},
        // Only one level: the parent's rectangle is taken as stored.
        {"one level only", Record(WinRelative, 1, 2, 3, 4, &grandChildParent), 11, 12, 13, 14},
    };
    const uint32_t before = LowInUse();
    // Taken by value, because ResolveWindow wants a pointer to a record it may change and the
    // table is constant.
    for (auto c : cases) {
        WindowRecord* r = ResolveWindow(&c.record);
        ASSERT_NE(r, nullptr);
        EXPECT_NE(r, &c.record) << c.name << ": a record with a parent is copied";
        EXPECT_EQ((std::vector<int>{r->x1, r->y1, r->x2, r->y2}), (std::vector<int>{c.x1, c.y1, c.x2, c.y2})) << c.name;
        EXPECT_EQ(r->fillColour, c.record.fillColour) << c.name;
        // The copy is the caller's to free. A record without a parent comes back as the same
        // pointer and must not be freed, so callers have to compare the two.
        FreeBlocks({r});
    }
    EXPECT_EQ(ResolveWindow(&parent), &parent) << "a record without a parent is its own resolution";
    EXPECT_EQ(LowInUse(), before);
}

// ------------------------------------------------------------ frame styles

struct Expect {
    int x, y;
    uint8_t colour;
};

TEST_F(WindowScreen, EveryFrameStyleDrawsItsLines) {
    // Rectangle (100,100)-(200,160), fill 7, outline 0, light 15, dark 8.
    struct Case {
        const char* name;
        uint32_t flags;
        std::vector<Expect> pixels;
    };
    // The corners settle which line wins. In the bevel the light top line stops at 199, the corner
    // (200,100) keeps the fill, and the dark lines take the right side from row 101 and the bottom
    // left corner. The raised frame keeps fill on its outer top row, puts the outline on the outer
    // right and bottom, and places light and dark one pixel further in. The shadow covers three
    // columns and rows outside the rectangle and begins 3 pixels in from its corners.
    const Case cases[] = {
        {"fill only", 0, {{100, 100, 7}, {200, 160, 7}, {99, 100, Background}, {201, 161, Background}}},
        {"bevel",
         WinBevel,
         {{100, 100, 15}, {199, 100, 15}, {200, 100, 7}, {200, 101, 8}, {100, 159, 15}, {100, 160, 8}, {150, 130, 7}}},
        {"raised",
         WinRaised,
         {{100, 100, 7},
          {150, 100, 7},
          {101, 101, 15},
          {150, 101, 15},
          {101, 130, 15},
          {200, 100, 0},
          {100, 160, 0},
          {199, 101, 8},
          {199, 130, 8},
          {101, 159, 8},
          {150, 159, 8},
          {150, 130, 7}}},
        {"horizontal groove",
         WinHGroove,
         {{100, 100, 8}, {200, 100, 8}, {100, 101, 15}, {200, 101, 15}, {150, 102, 7}}},
        {"vertical groove", WinVGroove, {{100, 100, 8}, {100, 160, 8}, {101, 100, 15}, {101, 160, 15}, {102, 130, 7}}},
        {"shadow",
         WinShadow,
         {{103, 161, 0},
          {203, 163, 0},
          {102, 161, Background},
          {204, 163, Background},
          {201, 103, 0},
          {203, 163, 0},
          {201, 102, Background},
          {200, 160, 7}}},
        {"double frame",
         WinDoubleFrame,
         {// outer frame
          {100, 100, 15},
          {150, 100, 15},
          {100, 130, 15},
          {200, 100, 8},
          {200, 130, 8},
          {100, 160, 8},
          // inner frame, colours swapped
          {105, 105, 8},
          {150, 105, 8},
          {105, 130, 8},
          {195, 130, 15},
          {150, 155, 15},
          {195, 155, 15},
          // ticks on the top and bottom bands
          {140, 101, 15},
          {139, 104, 8},
          {161, 101, 15},
          {160, 104, 8},
          {140, 159, 15},
          {139, 156, 8},
          {120, 102, 7},
          // ticks on the left and right bands
          {101, 125, 15},
          {104, 124, 8},
          {101, 136, 15},
          {104, 135, 8},
          {199, 125, 15},
          {196, 124, 8},
          {196, 136, 15},
          {199, 135, 8},
          {102, 130, 7}}},
    };
    for (const auto& c : cases) {
        // Starts from a clean screen for each style, since several checks look at pixels outside
        // the rectangle, where an earlier shadow would still be visible.
        ClearScreen(Background);
        WindowRecord r = Record(c.flags, 100, 100, 200, 160);
        DrawWindow(&r);
        for (const auto& p : c.pixels) {
            EXPECT_EQ(tm.Pixel(p.x, p.y), p.colour) << c.name << " at (" << p.x << "," << p.y << ")";
        }
    }
}

TEST_F(WindowScreen, InitWindowDefaultsMakesAFramedGreyBoxWithAShadow) {
    WindowRecord r{};
    // The flags, the reserved field and both pointers get non-zero values first, so the checks
    // show that they are really overwritten and were not simply zero already.
    r.flags = 0xFFFF;
    r.reserved = 5;
    CaptionText caption{};
    r.caption = &caption;
    r.parent = &r;
    InitWindowDefaults(&r);
    // The default outline is 7, the same as the fill, so it cannot be seen; the frame comes from
    // the light and dark colours alone.
    EXPECT_EQ(r.flags, WinDoubleFrame | WinShadow);
    EXPECT_EQ((std::vector<int>{r.fillColour, r.outlineColour, r.lightColour, r.darkColour}),
              (std::vector<int>{7, 7, 15, 8}));
    EXPECT_EQ(r.reserved, 0u);
    EXPECT_EQ(r.caption, nullptr);
    EXPECT_EQ(r.parent, nullptr);
}

// ---------------------------------------------------------------- captions

TEST_F(WindowScreen, CaptionFlagsChooseEmbossColoursAndErase) {
    // Drawn in its own colours, this caption has text in 4 and its embossed shadow in 15. yOffset
    // is replaced before each case.
    CaptionText caption{0, "abc", 4, 0, 15, 15, 7, 4095, 0, 9};
    WindowRecord window = Record(WinRaised, 100, 100, 300, 200);
    window.caption = &caption;
    // Centred across 200 pixels: x 188; stacked: baseline 121.
    struct Case {
        const char* name;
        uint32_t flags;
        int16_t yOffset;
        // A plain function pointer: the lambdas below capture nothing, so they can use only
        // constants and globals such as SystemFont.
        void (*expected)();
    };
    // The stacked baseline is 21 below the window's top, and yOffset is added to it: 121 + 30 =
    // 151. The erased strip follows the rule of DrawTextInBox: x from 188 - 1 to 188 + 24 + 1, y
    // from 121 - 13 to 121 + 1. Embossing draws the shadow one pixel right and down, and the text
    // after it on top.
    const Case cases[] = {
        {"embossed in the caption's colours", CapEmboss | CapColours | CapStacked, 0,
         [] {
             DrawString(189, 122, "abc", 15, SystemFont);
             DrawString(188, 121, "abc", 4, SystemFont);
         }},
        {"without colours both passes are black", CapEmboss | CapStacked, 0,
         [] {
             DrawString(189, 122, "abc", 0, SystemFont);
             DrawString(188, 121, "abc", 0, SystemFont);
         }},
        {"erased strip", CapErase | CapStacked, 0,
         [] {
             FillRect(187, 108, 213, 122, 7);
             DrawString(188, 121, "abc", 0, SystemFont);
         }},
        {"moved down by yOffset", CapColours | CapStacked, 30, [] { DrawString(188, 151, "abc", 4, SystemFont); }},
        // yOffset 4095 spans the window's height: 100 + (100 - 12) / 2 + 12.
        {"centred vertically", CapColours, 4095, [] { DrawString(188, 156, "abc", 4, SystemFont); }},
    };
    for (const auto& c : cases) {
        ClearScreen(Background);
        caption.yOffset = c.yOffset;
        DrawWindowCaption(&window, c.flags, &SystemFont);
        const auto drawn = test::ScreenPixels(tm);
        ClearScreen(Background);
        c.expected();
        EXPECT_EQ(drawn, test::ScreenPixels(tm)) << c.name;
    }
    // Reached after the loop with the last expected picture still on the screen, so the capture
    // below is not empty, merely unchanged by the call.
    window.caption = nullptr;
    const auto blank = test::ScreenPixels(tm);
    DrawWindowCaption(&window, CaptionGroupFlags, &SystemFont);
    EXPECT_EQ(test::ScreenPixels(tm), blank) << "no caption, nothing drawn";
}

// Every caption of the constant groups, where the screen layout puts it.
TEST_F(WindowScreen, ScreenTableCaptionsLandOnTheirLayout) {
    // This window has no fixed wording of its own; the text is put in before use. The caption is
    // global, so it is emptied again at the end of the test.
    GeneralProgressCaption.text = "WRITING FAT DATA TO CURRENT\nLOGICAL DRIVE";
    struct Case {
        WindowRecord* group;
        int index;
        const char* text;
        int x;  // -1: centred across the window
        int y;  // first baseline
    };
    // Captions belong to single records but are laid out within the window in record 0, so x and y
    // are screen positions. A y is the baseline of the first line; further lines follow 14 pixels
    // apart.
    const Case cases[] = {
        {Step2RootWindow, 0, "Name      Ext     Size       Date     Time", 145, 116},
        {DirectoryTreeStatusWindow, 0, "Current processing status", -1, 206},
        {DirectoryTreeStatusWindow, 3, "Total Directories processed...", 150, 265},
        {DirectoryTreeStatusWindow, 4, "Total Files processed.........", 150, 285},
        {FileSystemChoiceDialog, 0, "File System is so DAMAGED that TORVA", 140, 156},
        {FileSystemChoiceDialog, 1, "cannot determine File System Type", 140, 171},
        {FileSystemChoiceDialog, 2, "Please choose File system Type for Drive  ", 140, 186},
        {FileSystemChoiceDialog, 3, "STD DOS File System Type..............", 145, 232},
        {FileSystemChoiceDialog, 4, "WIN 95  File System Type..............", 145, 252},
        {FileSystemChoiceDialog, 5, "FAT 32  File System Type..............", 145, 272},
        {PictureLoadingProgress, 0, "Loading ALL graphics for TORVA\nPlease be patient...", -1, 192},
        {FatLoadingProgress, 0, "LOADING CURRENT FAT\nINTO EXTENDED MEMORY", -1, 292},
        {GeneralProgress, 0, "WRITING FAT DATA TO CURRENT\nLOGICAL DRIVE", -1, 202},
        {FatMirrorScanProgress, 0, "SCANNING CURRENT FAT FOR\nMIRROR AND SIZE INTEGRITY", -1, 302},
        {UnallocatedScanProgress, 0, "SCANNING LOGICAL DRIVE\nFOR UNALLOCATED CLUSTERS", -1, 302},
        {LastClusterScanProgress, 0, "SCANNING LOGICAL DRIVE\nFOR LAST ALLOCATED CLUSTER", -1, 302},
    };
    for (const auto& c : cases) {
        WindowRecord& record = c.group[c.index];
        ASSERT_NE(record.caption, nullptr) << c.text;
        EXPECT_STREQ(record.caption->text, c.text);
        ClearScreen(Background);
        // The font comes from record 0 of the group and not from the record that owns the caption.
        DrawWindowCaption(&record, CaptionGroupFlags, c.group[0].font);
        const auto drawn = test::ScreenPixels(tm);
        ClearScreen(Background);
        DrawExpectedCaption(c.text, c.x, c.y, c.group[0].x1, c.group[0].x2);
        EXPECT_EQ(drawn, test::ScreenPixels(tm)) << c.text;
    }
    GeneralProgressCaption.text = "";
}

// ------------------------------------------------------------ screen tables

TEST(ScreenTables, GroupsResolveToTheLayoutAndEndWithTheirEndRecord) {
    // Needed although nothing is drawn: the copies ResolveWindow makes come from the machine's
    // memory.
    test::TestMachine tm;
    struct Row {
        WindowRecord* group;
        int index;
        uint32_t style;
        int x1, y1, x2, y2;
        int fill, outline, light, dark;
    };
    // Coordinates are those on the screen after resolution, not the offsets stored in the child
    // records. The progress bar frames have light and dark exchanged, 8 and 15, which turns the
    // raised look of a bevel into a sunken one. Record 2 of the progress groups is left out: it is
    // the bar, whose right edge changes with each update.
    const Row rows[] = {
        {Step2RootWindow, 0, WinRaised, 135, 100, 505, 300, 7, 0, 15, 8},
        {Step2RootWindow, 1, WinBevel, 140, 122, 500, 242, 7, 7, 15, 8},
        {Step2RootWindow, 2, WinBevel, 140, 243, 500, 295, 7, 7, 15, 8},
        {DirectoryTreeStatusWindow, 0, WinRaised, 140, 190, 480, 320, 7, 0, 15, 8},
        {DirectoryTreeStatusWindow, 1, WinHGroove, 145, 225, 475, 225, 7, 7, 15, 8},
        {DirectoryTreeStatusWindow, 2, WinHGroove, 145, 230, 475, 230, 7, 7, 15, 8},
        {DirectoryTreeStatusWindow, 3, WinBevel, 395, 250, 470, 265, 7, 0, 8, 15},
        {DirectoryTreeStatusWindow, 4, WinBevel, 395, 270, 470, 285, 7, 0, 8, 15},
        {FileSystemChoiceDialog, 0, WinRaised, 130, 140, 490, 290, 7, 0, 15, 8},
        {FileSystemChoiceDialog, 1, WinHGroove, 135, 195, 485, 195, 7, 7, 15, 8},
        {FileSystemChoiceDialog, 2, WinHGroove, 135, 200, 485, 200, 7, 7, 15, 8},
        {FileSystemChoiceDialog, 3, WinBevel, 465, 220, 485, 235, 7, 0, 15, 8},
        {FileSystemChoiceDialog, 4, WinBevel, 465, 240, 485, 255, 7, 0, 15, 8},
        {FileSystemChoiceDialog, 5, WinBevel, 465, 260, 485, 275, 7, 0, 15, 8},
        {ErrorReportBox, 0, WinDoubleFrame | WinShadow, 150, 175, 490, 250, 9, 9, 11, 1},
        {PictureLoadingProgress, 0, WinRaised, 165, 170, 475, 300, 7, 0, 15, 8},
        {PictureLoadingProgress, 1, WinBevel, 175, 250, 465, 270, 7, 0, 8, 15},
        {FatLoadingProgress, 0, WinRaised, 310, 270, 580, 410, 7, 0, 15, 8},
        {FatLoadingProgress, 1, WinBevel, 320, 350, 570, 370, 7, 0, 8, 15},
        {GeneralProgress, 0, WinRaised, 155, 180, 485, 280, 7, 0, 15, 8},
        {GeneralProgress, 1, WinBevel, 165, 240, 475, 255, 7, 0, 8, 15},
        {FatMirrorScanProgress, 0, WinRaised, 250, 280, 580, 380, 7, 0, 15, 8},
        {FatMirrorScanProgress, 1, WinBevel, 260, 340, 550, 355, 7, 0, 8, 15},
        {UnallocatedScanProgress, 0, WinRaised, 250, 280, 580, 380, 7, 0, 15, 8},
        {UnallocatedScanProgress, 1, WinBevel, 260, 340, 550, 355, 7, 0, 8, 15},
        {LastClusterScanProgress, 0, WinRaised, 250, 280, 580, 380, 7, 0, 15, 8},
        {LastClusterScanProgress, 1, WinBevel, 260, 340, 550, 355, 7, 0, 8, 15},
    };
    for (const auto& row : rows) {
        WindowRecord& record = row.group[row.index];
        WindowRecord* r = ResolveWindow(&record);
        ASSERT_NE(r, nullptr);
        const std::string where =
            "record " + std::to_string(row.index) + " at " + std::to_string(row.x1) + "," + std::to_string(row.y1);
        // The relative flag is masked because it concerns placement and not looks; its effect is
        // covered by the coordinates that follow.
        EXPECT_EQ(r->flags & ~WinRelative, row.style) << where;
        EXPECT_EQ((std::vector<int>{r->x1, r->y1, r->x2, r->y2}), (std::vector<int>{row.x1, row.y1, row.x2, row.y2}))
            << where;
        EXPECT_EQ((std::vector<int>{r->fillColour, r->outlineColour, r->lightColour, r->darkColour}),
                  (std::vector<int>{row.fill, row.outline, row.light, row.dark}))
            << where;
        EXPECT_EQ(record.handler, &IdleWindowHandler) << where;
        // Freeing without this test would pass a constant table's own record to FreeBlocks.
        if (r != &record) {
            FreeBlocks({r});
        }
    }

    struct Group {
        WindowRecord* group;
        int endIndex;
    };
    // The index is where the end record stands, so it also equals the number of drawable records.
    // For ErrorReportBox it is 1 and the loop over children does not run.
    const Group groups[] = {
        {Step2RootWindow, 3},         {DirectoryTreeStatusWindow, 5}, {FileSystemChoiceDialog, 6},
        {ErrorReportBox, 1},          {PictureLoadingProgress, 3},    {FatLoadingProgress, 3},
        {GeneralProgress, 3},         {FatMirrorScanProgress, 3},     {UnallocatedScanProgress, 3},
        {LastClusterScanProgress, 3},
    };
    for (const auto& g : groups) {
        EXPECT_EQ(g.group[0].font, &SystemFont);
        for (int i = 1; i < g.endIndex; ++i) {
            EXPECT_EQ(g.group[i].savedArea, nullptr);
            EXPECT_EQ(g.group[i].parent, &g.group[0]) << "children are placed against the group's window";
        }
        // Code that walks a group stops at this mark in savedArea and has no count to go by, so a
        // record added to a table must go in before it.
        EXPECT_EQ(g.group[g.endIndex].savedArea, GroupEndMark);
        EXPECT_EQ(g.group[g.endIndex].handler, &IdleWindowHandler);
    }
    EXPECT_EQ(IdleWindowHandler(), 0);
}

TEST(ScreenTables, ButtonRows) {
    auto rows = [](const ButtonPlacement* table) {
        std::vector<std::vector<int>> out;
        // An x of -1 ends a button table; the other fields of that row are not read.
        for (; table->x != -1; ++table) {
            out.push_back({table->x, table->y, table->normalPicture, table->pressedPicture});
        }
        return out;
    };
    // The main buttons stand 104 pixels apart and those of step 2 are 79 apart. The normal and
    // pressed pictures of a button have neighbouring numbers, but the pairs need not follow each
    // other: the last main button uses 12 and 13 directly after 8 and 9.
    EXPECT_EQ(rows(MainButtons), (std::vector<std::vector<int>>{{18, 390, 0, 1},
                                                                {122, 390, 2, 3},
                                                                {226, 390, 4, 5},
                                                                {330, 390, 6, 7},
                                                                {434, 390, 8, 9},
                                                                {538, 390, 12, 13}}));
    EXPECT_EQ(rows(Step2Buttons),
              (std::vector<std::vector<int>>{{220, 250, 20, 21}, {299, 250, 22, 23}, {378, 250, 16, 17}}));
}

// ----------------------------------------------------------- window groups

TEST_F(WindowScreen, GroupDrawingStopsAtTheEndRecordAndClosingPutsTheScreenBack) {
    // The child resolves to (210,210)-(250,230), so (220,220) lies inside it. The fourth record
    // has a colour of its own and a place clear of the window, so it would be noticed if the walk
    // went past the end record.
    WindowRecord group[4] = {
        Record(WinBevel, 200, 200, 300, 260),
        Record(WinRelative, 10, 10, 50, 30, &group[0]),
        WindowRecord{},
        Record(0, 400, 400, 420, 420),
    };
    group[0].font = &SystemFont;
    group[1].fillColour = 12;
    group[2].savedArea = GroupEndMark;
    group[3].fillColour = 13;
    // Both the picture and the memory figure are taken before opening, since closing has to
    // restore the one and return to the other.
    const auto before = test::ScreenPixels(tm);
    const uint32_t inUse = LowInUse();

    ASSERT_EQ(OpenWindowGroup(group), 0);
    ASSERT_NE(group[0].savedArea, nullptr);
    EXPECT_EQ(tm.Pixel(200, 200), 15);
    EXPECT_EQ(tm.Pixel(220, 220), 12) << "the child is drawn at its parent's offset";
    EXPECT_EQ(tm.Pixel(410, 410), Background) << "a record after the end record is not drawn";

    CloseWindowGroup(group);
    EXPECT_EQ(test::ScreenPixels(tm), before);
    EXPECT_EQ(LowInUse(), inUse) << "the saved background is freed";
}

// -------------------------------------------------------- progress windows

TEST_F(WindowScreen, ProgressWindowShowsThePercentageAndTheBar) {
    const auto before = test::ScreenPixels(tm);
    const uint32_t inUse = LowInUse();
    WindowRecord* group = PictureLoadingProgress;

    ASSERT_EQ(OpenProgress(group), 0);
    // Opening writes one log entry with the caption as its title; updating and closing are not
    // looked at here.
    const auto events = tm.Events("progress");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], pc::LogRecord("progress").Field("title", group[0].caption->text).Text());
    EXPECT_EQ(tm.Pixel(175, 250), 8) << "the empty bar frame is drawn";
    EXPECT_EQ(tm.Pixel(176, 260), 7) << "the bar itself is not";

    // 1 of 3: 33 percent, a bar of 288 / 3 = 96 pixels from x 176.
    UpdateProgress(group, 1, 3);
    EXPECT_EQ(lastPercentShown, 33);
    // The bar's length comes from the ratio itself and not from the rounded percentage, as 33
    // percent of 288 would be only 95. The frame runs from 175 to 465, so the bar lies inside it
    // from 176 to at most 464.
    EXPECT_EQ(group[2].x2 - group[2].x1, 96);
    EXPECT_EQ(tm.Pixel(176, 251), Red);
    EXPECT_EQ(tm.Pixel(272, 269), Red);
    EXPECT_EQ(tm.Pixel(273, 260), 7);
    // Has to be captured now, because the update to 50 percent further down replaces this line.
    const auto percentLine = test::ScreenPixels(tm, 170, 276, 470, 296);

    // The same percentage again draws nothing.
    PutPixel(200, 260, 2);
    UpdateProgress(group, 2, 6);
    EXPECT_EQ(tm.Pixel(200, 260), 2);
    UpdateProgress(group, 1, 2);
    EXPECT_EQ(tm.Pixel(200, 260), Red);

    ASSERT_EQ(CloseProgress(group), 0);
    EXPECT_EQ(test::ScreenPixels(tm), before);
    EXPECT_EQ(LowInUse(), inUse);

    // "  % 33  " centred on the window's full width, baseline 292, on its
    // erased strip.
    ClearScreen(Background);
    DrawWindow(&group[0]);
    // The text has 8 characters, 64 pixels: 165 + (310 - 64) / 2 = 288. Its strip is one pixel
    // wider on either side, 287 to 353, and runs from 292 - 13 to 292 + 1.
    FillRect(287, 279, 353, 293, 7);
    DrawString(288, 292, "  % 33  ", 0, SystemFont);
    EXPECT_EQ(percentLine, test::ScreenPixels(tm, 170, 276, 470, 296));
}

TEST_F(WindowScreen, PercentagesAreCappedAndAnEmptyTotalIsComplete) {
    struct Case {
        uint32_t done, total;
        int percent, bar;
    };
    // Large values matter because done * 100 and done * 288 do not fit in 32 bits. A total of 0
    // counts as complete and a done above the total is capped. 2 of 3 gives 66 percent, rounded
    // down, with a bar of 288 * 2 / 3 = 192.
    const Case cases[] = {
        {0, 0, 100, 288},
        {5, 3, 100, 288},
        {0xFFFFFFFF, 0xFFFFFFFF, 100, 288},
        {0xFFFFFFFF, 1, 100, 288},
        {1, 3, 33, 96},
        {1, 2, 50, 144},
        {2, 3, 66, 192},
        {0x80000000u, 0xFFFFFFFFu, 50, 144},  // unsigned, not negative
        {1, 0xFFFFFFFF, 0, 0},
    };
    WindowRecord* group = PictureLoadingProgress;
    ASSERT_EQ(OpenProgress(group), 0);
    for (const auto& c : cases) {
        // No percentage equals -1, so the update is sure to draw; otherwise the repeated 100s in
        // the table would be skipped.
        lastPercentShown = -1;
        UpdateProgress(group, c.done, c.total);
        EXPECT_EQ(lastPercentShown, c.percent) << c.done << " of " << c.total;
        EXPECT_EQ(group[2].x2 - group[2].x1, c.bar) << c.done << " of " << c.total;
        // The right edge belongs to the bar, so even a length of 0 paints one red column at 176.
        EXPECT_EQ(tm.Pixel(176 + c.bar, 260), Red);
        if (c.bar == 288) {
            // A full bar ends at 176 + 288 = 464; column 465 is the frame's right side, drawn in
            // 15 because this frame has its light and dark colours exchanged.
            EXPECT_EQ(tm.Pixel(465, 260), 15) << "a full bar ends inside its frame";
        }
    }
    EXPECT_EQ(CloseProgress(group), 0);
}

TEST_F(WindowScreen, TheLastPercentageIsSharedByEveryProgressWindow) {
    ASSERT_EQ(OpenProgress(PictureLoadingProgress), 0);
    // Leaves 50 as the last percentage; closing the window does not reset it.
    UpdateProgress(PictureLoadingProgress, 1, 2);
    EXPECT_EQ(CloseProgress(PictureLoadingProgress), 0);

    // A new window shows no percentage and an empty bar until its
    // percentage first differs from the last one drawn anywhere.
    ASSERT_EQ(OpenProgress(GeneralProgress), 0);
    const auto opened = test::ScreenPixels(tm, 155, 180, 485, 280);
    // 5 of 10 is 50 percent, equal to what the other window drew last, so the update is skipped
    // and this window stays as it was opened.
    UpdateProgress(GeneralProgress, 5, 10);
    EXPECT_EQ(test::ScreenPixels(tm, 155, 180, 485, 280), opened);
    // The first differing percentage, 60, draws text and bar. The bar frame runs from 165 to 475,
    // which leaves 308 pixels, and the fraction of the length is cut off, so 350 is the last red
    // column.
    UpdateProgress(GeneralProgress, 6, 10);
    EXPECT_EQ(lastPercentShown, 60);
    EXPECT_EQ(tm.Pixel(166, 241), Red);
    EXPECT_EQ(tm.Pixel(166 + 184, 254), Red);  // 308 x 0.6 = 184.8
    EXPECT_EQ(tm.Pixel(166 + 185, 254), 7);
    EXPECT_EQ(CloseProgress(GeneralProgress), 0);
}

TEST_F(WindowScreen, NullProgressGroupsDoNothing) {
    const auto before = test::ScreenPixels(tm);
    EXPECT_EQ(OpenProgress(nullptr), 0);
    UpdateProgress(nullptr, 1, 2);
    EXPECT_EQ(CloseProgress(nullptr), 0);
    // 1 of 2 would have stored 50, so the 0 from SetUp shows that the null check comes before the
    // shared percentage is touched.
    EXPECT_EQ(lastPercentShown, 0);
    EXPECT_EQ(test::ScreenPixels(tm), before);
    EXPECT_TRUE(tm.Events("progress").empty());
}

TEST(ProgressWindow, FailsWithoutDrawingWhenTheBackgroundCannotBeSaved) {
    // Builds its own machine instead of using the fixture, because the memory size has to be fixed
    // at construction. 16 KB are 16,384 bytes, less than the saved background needs.
    pc::MachineConfig config = test::DefaultConfig();
    config.lowKb = 16;  // the picture-loading window needs 21,444 bytes
    test::TestMachine tm(config);
    SetVideoMode(0x12);
    ClearScreen(Background);
    const auto before = test::ScreenPixels(tm);

    EXPECT_EQ(OpenProgress(PictureLoadingProgress), -1);
    // The null pointer records that nothing was saved. It lets CloseProgress return 0 further down
    // without restoring or freeing anything.
    EXPECT_EQ(PictureLoadingProgress[0].savedArea, nullptr);
    EXPECT_EQ(test::ScreenPixels(tm), before);
    // The log entry is written only for a window that really opened.
    EXPECT_TRUE(tm.Events("progress").empty());
    EXPECT_EQ(CloseProgress(PictureLoadingProgress), 0) << "closing a window that never opened is harmless";
    EXPECT_EQ(test::ScreenPixels(tm), before);
}

}  // namespace
