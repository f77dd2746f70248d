// The picture store (TORVAXMS.GRP in extended memory) and the saving and
// restoring of screen areas.
#pragma once

#include <cstdint>

struct AppContext;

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
uint8_t* SaveScreenArea(int16_t x1, int16_t y1, int16_t x2, int16_t y2);
void RestoreScreenArea(int16_t x, int16_t y, uint8_t* image);
