// The layout tables of every screen: the two button rows, the dialogs and
// status windows, the progress windows and the error report box.  Children
// are placed relative to their group's first record; each group ends with
// its end record.
#include <algorithm>
#include <vector>

#include "ui/text.h"
#include "ui/window.h"

namespace {

// Caption offsets that centre across the window / span its height.
constexpr int16_t Centred = 4095;

// Caption descriptor: black text embossed in white.
constexpr CaptionText Caption(const char* text, int16_t xOffset, int16_t yOffset) {
    return CaptionText{0, text, 0, 0, 15, 15, 7, xOffset, yOffset, 9};
}

struct Colours {
    uint16_t fill, outline, light, dark;
};
constexpr Colours Panel{7, 0, 15, 8};   // raised panels and boxes
constexpr Colours Plain{7, 7, 15, 8};   // grooves and inner boxes
constexpr Colours Sunken{7, 0, 8, 15};  // counter boxes and bar frames
constexpr Colours Report{9, 9, 11, 1};  // the error report box
constexpr Colours Bar{4, 4, 4, 4};      // a progress bar is a plain red fill

struct Rect {
    int16_t x1, y1, x2, y2;
};

WindowRecord Record(uint32_t flags, Rect r, Colours c, CaptionText* caption = nullptr, WindowRecord* parent = nullptr) {
    WindowRecord record{};
    record.flags = flags;
    record.x1 = r.x1;
    record.y1 = r.y1;
    record.x2 = r.x2;
    record.y2 = r.y2;
    record.fillColour = c.fill;
    record.outlineColour = c.outline;
    record.lightColour = c.light;
    record.darkColour = c.dark;
    record.caption = caption;
    record.parent = parent;
    record.handler = IdleWindowHandler;
    return record;
}

// The first record of a group: the window itself, with the captions' font.
WindowRecord GroupWindow(uint32_t flags, Rect r, Colours c, CaptionText* caption) {
    WindowRecord record = Record(flags, r, c, caption);
    record.font = &SystemFont;
    return record;
}

// The first record of a progress group also carries the percentage line
// and its font.
WindowRecord ProgressWindow(Rect r, CaptionText* caption, CaptionText* percentLine) {
    WindowRecord record = GroupWindow(WinRaised, r, Panel, caption);
    record.auxCaption = percentLine;
    record.extra = reinterpret_cast<uintptr_t>(&SystemFont);
    return record;
}

// The bar starts empty; UpdateProgress moves its right end.
WindowRecord ProgressBar(int16_t x1, int16_t y1, int16_t y2, uint16_t fullLength, WindowRecord* parent) {
    WindowRecord record = Record(WinRelative, Rect{x1, y1, x1, y2}, Bar, nullptr, parent);
    record.extra = fullLength;
    return record;
}

WindowRecord EndRecord() {
    WindowRecord record{};
    record.savedArea = GroupEndMark;
    record.handler = IdleWindowHandler;
    return record;
}

// Captions of the constant groups, placed so that each first baseline and
// left edge lands where the screen layout wants it (first baseline at the
// text box's top + 21, indented text 10 pixels right of the box).
CaptionText step2Heading = Caption("Name      Ext     Size       Date     Time", 0, -5);
CaptionText treeStatusTitle = Caption("Current processing status", Centred, -5);
CaptionText treeDirectoriesLabel = Caption("Total Directories processed...", -255, -6);
CaptionText treeFilesLabel = Caption("Total Files processed.........", -255, -6);
CaptionText choiceTitle = Caption("File System is so DAMAGED that TORVA", 0, -5);
CaptionText choiceLine2 = Caption("cannot determine File System Type", -5, -45);
CaptionText choiceLine3 = Caption("Please choose File system Type for Drive  ", -5, -35);
CaptionText choiceStdDos = Caption("STD DOS File System Type..............", -330, -9);
CaptionText choiceWin95 = Caption("WIN 95  File System Type..............", -330, -9);
CaptionText choiceFat32 = Caption("FAT 32  File System Type..............", -330, -9);

// Progress captions: two centred lines from the window's top + 22.
CaptionText pictureLoadingCaption = Caption("Loading ALL graphics for TORVA\nPlease be patient...", Centred, 1);
CaptionText fatLoadingCaption = Caption("LOADING CURRENT FAT\nINTO EXTENDED MEMORY", Centred, 1);
CaptionText fatMirrorScanCaption = Caption("SCANNING CURRENT FAT FOR\nMIRROR AND SIZE INTEGRITY", Centred, 1);
CaptionText unallocatedScanCaption = Caption("SCANNING LOGICAL DRIVE\nFOR UNALLOCATED CLUSTERS", Centred, 1);
CaptionText lastClusterScanCaption = Caption("SCANNING LOGICAL DRIVE\nFOR LAST ALLOCATED CLUSTER", Centred, 1);

// Percentage lines, centred; the text is supplied by each update.
CaptionText pictureLoadingPercent = Caption(nullptr, Centred, 101);
CaptionText fatLoadingPercent = Caption(nullptr, Centred, 101);
CaptionText generalPercent = Caption(nullptr, Centred, 69);
CaptionText fatMirrorScanPercent = Caption(nullptr, Centred, 69);
CaptionText unallocatedScanPercent = Caption(nullptr, Centred, 69);
CaptionText lastClusterScanPercent = Caption(nullptr, Centred, 69);

}  // namespace

const ButtonPlacement MainButtons[] = {
    {18, 390, 0, 1},     // STEP 1
    {122, 390, 2, 3},    // STEP 2
    {226, 390, 4, 5},    // STEP 3
    {330, 390, 6, 7},    // STEP 4
    {434, 390, 8, 9},    // STEP 5
    {538, 390, 12, 13},  // finish and restart
    {-1, 0, 0, 0},
};

const ButtonPlacement Step2Buttons[] = {
    {220, 250, 20, 21},  // rebuild the FAT
    {299, 250, 22, 23},  // toggle the verdict GOOD/BAD
    {378, 250, 16, 17},  // leave the screen
    {-1, 0, 0, 0},
};

CaptionText GeneralProgressCaption = Caption("", Centred, 1);

WindowRecord Step2RootWindow[] = {
    GroupWindow(WinRaised, {135, 100, 505, 300}, Panel, &step2Heading),
    Record(WinBevel | WinRelative, {5, 22, 365, 142}, Plain, nullptr, &Step2RootWindow[0]),   // preview lines
    Record(WinBevel | WinRelative, {5, 143, 365, 195}, Plain, nullptr, &Step2RootWindow[0]),  // buttons
    EndRecord(),
};

WindowRecord DirectoryTreeStatusWindow[] = {
    GroupWindow(WinRaised, {140, 190, 480, 320}, Panel, &treeStatusTitle),
    Record(WinHGroove | WinRelative, {5, 35, 335, 35}, Plain, nullptr, &DirectoryTreeStatusWindow[0]),
    Record(WinHGroove | WinRelative, {5, 40, 335, 40}, Plain, nullptr, &DirectoryTreeStatusWindow[0]),
    Record(WinBevel | WinRelative, {255, 60, 330, 75}, Sunken, &treeDirectoriesLabel, &DirectoryTreeStatusWindow[0]),
    Record(WinBevel | WinRelative, {255, 80, 330, 95}, Sunken, &treeFilesLabel, &DirectoryTreeStatusWindow[0]),
    EndRecord(),
};

WindowRecord FileSystemChoiceDialog[] = {
    GroupWindow(WinRaised, {130, 140, 490, 290}, Panel, &choiceTitle),
    Record(WinHGroove | WinRelative, {5, 55, 355, 55}, Plain, &choiceLine2, &FileSystemChoiceDialog[0]),
    Record(WinHGroove | WinRelative, {5, 60, 355, 60}, Plain, &choiceLine3, &FileSystemChoiceDialog[0]),
    Record(WinBevel | WinRelative, {335, 80, 355, 95}, Panel, &choiceStdDos, &FileSystemChoiceDialog[0]),   // 16
    Record(WinBevel | WinRelative, {335, 100, 355, 115}, Panel, &choiceWin95, &FileSystemChoiceDialog[0]),  // 32
    Record(WinBevel | WinRelative, {335, 120, 355, 135}, Panel, &choiceFat32, &FileSystemChoiceDialog[0]),  // 48
    EndRecord(),
};

// Its left and right edges are set for each report.
WindowRecord ErrorReportBox[] = {
    GroupWindow(WinDoubleFrame | WinShadow, {150, 175, 490, 250}, Report, nullptr),
    EndRecord(),
};

// Progress groups: [0] the window, [1] the bar's frame, [2] the bar.
WindowRecord PictureLoadingProgress[] = {
    ProgressWindow({165, 170, 475, 300}, &pictureLoadingCaption, &pictureLoadingPercent),
    Record(WinBevel | WinRelative, {10, 80, 300, 100}, Sunken, nullptr, &PictureLoadingProgress[0]),
    ProgressBar(11, 81, 99, 288, &PictureLoadingProgress[0]),
    EndRecord(),
};

WindowRecord FatLoadingProgress[] = {
    ProgressWindow({310, 270, 580, 410}, &fatLoadingCaption, &fatLoadingPercent),
    Record(WinBevel | WinRelative, {10, 80, 260, 100}, Sunken, nullptr, &FatLoadingProgress[0]),
    ProgressBar(11, 81, 99, 248, &FatLoadingProgress[0]),
    EndRecord(),
};

WindowRecord GeneralProgress[] = {
    ProgressWindow({155, 180, 485, 280}, &GeneralProgressCaption, &generalPercent),
    Record(WinBevel | WinRelative, {10, 60, 320, 75}, Sunken, nullptr, &GeneralProgress[0]),
    ProgressBar(11, 61, 74, 308, &GeneralProgress[0]),
    EndRecord(),
};

WindowRecord FatMirrorScanProgress[] = {
    ProgressWindow({250, 280, 580, 380}, &fatMirrorScanCaption, &fatMirrorScanPercent),
    Record(WinBevel | WinRelative, {10, 60, 300, 75}, Sunken, nullptr, &FatMirrorScanProgress[0]),
    ProgressBar(11, 61, 74, 288, &FatMirrorScanProgress[0]),
    EndRecord(),
};

WindowRecord UnallocatedScanProgress[] = {
    ProgressWindow({250, 280, 580, 380}, &unallocatedScanCaption, &unallocatedScanPercent),
    Record(WinBevel | WinRelative, {10, 60, 300, 75}, Sunken, nullptr, &UnallocatedScanProgress[0]),
    ProgressBar(11, 61, 74, 288, &UnallocatedScanProgress[0]),
    EndRecord(),
};

WindowRecord LastClusterScanProgress[] = {
    ProgressWindow({250, 280, 580, 380}, &lastClusterScanCaption, &lastClusterScanPercent),
    Record(WinBevel | WinRelative, {10, 60, 300, 75}, Sunken, nullptr, &LastClusterScanProgress[0]),
    ProgressBar(11, 61, 74, 288, &LastClusterScanProgress[0]),
    EndRecord(),
};

namespace {

// The tables as the program's image holds them when it is loaded: the groups
// keep run-time state (saved backgrounds, bar ends, report edges), which a
// fresh start of the program does not inherit.
struct TableImage {
    WindowRecord* table;
    std::vector<WindowRecord> initial;
};

template <size_t N>
TableImage Image(WindowRecord (&table)[N]) {
    return TableImage{table, std::vector<WindowRecord>(table, table + N)};
}

const TableImage loadedTables[] = {
    Image(Step2RootWindow),         Image(DirectoryTreeStatusWindow), Image(FileSystemChoiceDialog),
    Image(ErrorReportBox),          Image(PictureLoadingProgress),    Image(FatLoadingProgress),
    Image(GeneralProgress),         Image(FatMirrorScanProgress),     Image(UnallocatedScanProgress),
    Image(LastClusterScanProgress),
};
const CaptionText loadedGeneralCaption = GeneralProgressCaption;

}  // namespace

void ResetWindowTables() {
    for (const TableImage& image : loadedTables) {
        std::copy(image.initial.begin(), image.initial.end(), image.table);
    }
    GeneralProgressCaption = loadedGeneralCaption;
}
