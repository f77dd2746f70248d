// The picture store (TORVAXMS.GRP in extended memory) and the saving and
// restoring of screen areas.
#pragma once

#include <cstdint>

struct AppContext;

// The picture file, read from the current directory.
constexpr const char* PictureFileName = "TORVAXMS.GRP";

[[nodiscard]] int LoadAllGraphics(AppContext* ctx);
int DisplayBMP(AppContext* ctx, uint16_t number, int16_t x, int16_t y);
uint8_t* SaveScreenArea(int16_t x1, int16_t y1, int16_t x2, int16_t y2);
void RestoreScreenArea(int16_t x, int16_t y, uint8_t* image);
