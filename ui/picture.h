// The picture store (TORVAXMS.GRP in extended memory) and the saving and
// restoring of screen areas.
#pragma once

#include <cstdint>

struct AppContext;
struct ButtonPlacement;
struct HitRegion;

// The picture file, read from the current directory.
constexpr const char* PictureFileName = "TORVAXMS.GRP";

// Largest picture record (header included): sizes are held in 16 bits.
constexpr uint32_t MaxPictureRecordSize = 0xFFFF;

// One picture of the store, an item of the context's picture list.
struct PictureEntry {
    uint16_t number;  // position in the file, from 0
    uint16_t size;    // bytes of its block, 4-byte header included
    uint32_t offset;  // where the block starts in the extended-memory block
};

[[nodiscard]] int LoadAllGraphics(AppContext* ctx);
int DisplayBMP(AppContext* ctx, uint16_t number, int16_t x, int16_t y);

// Button `id` of a button row, drawn pressed or normal.
void DrawButton(AppContext* ctx, const ButtonPlacement* table, int id, bool pressed);
// Every button of a row drawn normal, and one hit region of width x height
// per button in `hitTable` (ids in row order), ended by id -1.
void ShowButtonRow(AppContext* ctx, const ButtonPlacement* table, int16_t width, int16_t height, HitRegion* hitTable);
uint8_t* SaveScreenArea(int16_t x1, int16_t y1, int16_t x2, int16_t y2);
void RestoreScreenArea(int16_t x, int16_t y, uint8_t* image);
