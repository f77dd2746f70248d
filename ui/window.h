// Windows, panels, grooves and progress windows, and the constant layout
// tables of every screen.
#pragma once

#include <cstdint>

#include "ui/draw.h"

struct CaptionText {
    uint8_t reserved0;
    const char* text;
    uint16_t textColour;
    uint16_t secondTextColour;
    uint16_t shadowColour;
    uint16_t secondShadowColour;
    uint16_t thirdColour;
    int16_t xOffset;  // 4095: centre each line across the window
    int16_t yOffset;  // 4095: the text box spans the window's height
    uint16_t reserved1;
};

using WindowHandler = int (*)();

// The one handler every window record points to: it does nothing and
// returns 0, and nothing calls it.
int IdleWindowHandler();

struct WindowRecord {
    uint8_t* savedArea;       // first record: saved background; end record: all ones
    const BitmapFont* font;   // first record: font of the group's captions
    CaptionText* auxCaption;  // progress windows: the percentage line
    uintptr_t extra;          // progress group: font pointer; bar record: full length
    uint32_t flags;
    int16_t x1, y1, x2, y2;
    uint16_t fillColour, outlineColour, lightColour, darkColour;
    uint32_t reserved;
    CaptionText* caption;
    WindowRecord* parent;
    WindowHandler handler;
};

// Frame and placement flags.
constexpr uint32_t WinDoubleFrame = 0x1;
constexpr uint32_t WinShadow = 0x8;
constexpr uint32_t WinRelative = 0x10;
constexpr uint32_t WinCentreH = 0x20;
constexpr uint32_t WinCentreV = 0x40;
constexpr uint32_t WinBevel = 0x200;
constexpr uint32_t WinHGroove = 0x800;
constexpr uint32_t WinVGroove = 0x1000;
constexpr uint32_t WinRaised = 0x8000;

// Caption flags of DrawWindowCaption.
constexpr uint32_t CapStacked = 0x20000;
constexpr uint32_t CapErase = 0x2000000;
constexpr uint32_t CapEmboss = 0x4000000;
constexpr uint32_t CapColours = 0x20000000;
constexpr uint32_t CaptionGroupFlags = 0x24020000;
constexpr uint32_t CaptionPercentFlags = 0x22020000;

// The saved-area value that marks the record ending a group.
inline uint8_t* const GroupEndMark = reinterpret_cast<uint8_t*>(~uintptr_t{0});

// One button of a button row; a row with x = -1 ends the table.
struct ButtonPlacement {
    int16_t x, y;
    int16_t normalPicture, pressedPicture;
};

// The one percentage drawn last by any progress window.
extern int32_t lastPercentShown;

WindowRecord* ResolveWindow(WindowRecord* record);
void DrawWindow(WindowRecord* record);
void DrawWindowCaption(WindowRecord* record, uint32_t captionFlags, const BitmapFont* font);
void InitWindowDefaults(WindowRecord* record);
[[nodiscard]] int OpenProgress(WindowRecord* group);
void UpdateProgress(WindowRecord* group, uint32_t done, uint32_t total);
int CloseProgress(WindowRecord* group);
[[nodiscard]] int OpenWindowGroup(WindowRecord* group);
void CloseWindowGroup(WindowRecord* group);

// Screen tables.
extern const ButtonPlacement MainButtons[];
extern const ButtonPlacement Step2Buttons[];
// Hit rectangle sizes of the two button rows.
constexpr int16_t MainButtonWidth = 82, MainButtonHeight = 81;
constexpr int16_t Step2ButtonWidth = 44, Step2ButtonHeight = 42;

// Window groups, each ended by its end record.  They are writable: a group
// keeps its saved background, and a progress bar its current end.
extern WindowRecord Step2RootWindow[];
extern WindowRecord DirectoryTreeStatusWindow[];
extern WindowRecord FileSystemChoiceDialog[];
extern WindowRecord ErrorReportBox[];
extern WindowRecord PictureLoadingProgress[];
extern WindowRecord FatLoadingProgress[];
extern WindowRecord GeneralProgress[];
extern WindowRecord FatMirrorScanProgress[];
extern WindowRecord UnallocatedScanProgress[];
extern WindowRecord LastClusterScanProgress[];
// The caption of the general progress window, set by its user before opening.
extern CaptionText GeneralProgressCaption;

// Puts the window groups back as the program's image holds them when it is
// loaded (no saved backgrounds, bars empty).
void ResetWindowTables();
