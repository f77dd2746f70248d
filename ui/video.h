// Video mode and palette, the mouse driver, and the one stream of event
// codes that every interactive loop waits on.
#pragma once

#include <array>
#include <cstdint>

struct AppContext;

// One row of a hit table; the row whose id is -1 ends the table.
struct HitRegion {
    void* reserved;
    int16_t x1, y1, x2, y2;
    int16_t id;
};

// Event codes acted on by the system's loops.
constexpr uint16_t EventLeftButton = 1;
constexpr uint16_t EventRightButton = 2;
constexpr uint16_t KeyEsc = 0x011B;
constexpr uint16_t KeyEnter = 0x1C0D;
constexpr uint16_t KeyUp = 0x4800;
constexpr uint16_t KeyDown = 0x5000;
// The bare Y a failed step posts to answer the quit question.
constexpr uint16_t PostedYes = 0x0059;

constexpr int16_t MousePresentCode = 0x0FFF;

// Attribute palette registers 0..15 and the overscan register.
extern const std::array<uint8_t, 17> PaletteRegisters;
// DAC registers 0..16: red, green, blue, each 0..63.
extern const std::array<std::array<uint8_t, 3>, 17> DacColours;

[[nodiscard]] int DetectVga();
void SetVideoMode(uint8_t mode);
void LoadPalette();
void LoadDacColours();
void MouseReset(AppContext* ctx);
void MouseQueryInfo(AppContext* ctx);
void MouseShow();
void MouseHide();
void MousePoll(AppContext* ctx);
void MouseWaitRelease(AppContext* ctx);
uint16_t WaitEvent(AppContext* ctx);
int32_t TakeQueuedEvent(AppContext* ctx);
void PostEvent(AppContext* ctx, uint16_t code);
int16_t HitTest(const AppContext* ctx, const HitRegion* table);
