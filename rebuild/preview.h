// The preview of the work volume's root directory that the STEP 2 screen
// shows.
#pragma once

#include <cstdint>

struct AppContext;

// The preview lines: 20 buffers of 80 bytes, of which lines 0 to 7 are shown.
constexpr int PreviewLineCount = 20;
constexpr int PreviewLineSize = 80;
constexpr int PreviewLinesShown = 8;

// Draws the preview of the selected drive's root directory.
void ShowRootPreview(AppContext* ctx);
// Fill the preview lines from the root directory; 0, or -1 when a buffer
// could not be allocated or a read failed (the lines filled so far stay).
int ReadFAT32RootPreview(AppContext* ctx, char** lines);
int ReadFAT95RootPreview(AppContext* ctx, char** lines);
// "%-8s  %-3s %9ld    %s %s": name, extension, size, date, time.
void FormatPreviewLine(const uint8_t* entry, char* line);
// "%02d:%02d:%02d" and "%02d-%02d-%02d" (month, day, two-digit year).
void FormatEntryDateTime(uint16_t time, uint16_t date, char* timeText, char* dateText);
