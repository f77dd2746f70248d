// Reads a PNG file back with libpng, for tests that check what the host
// wrote or what a screenshot of the window holds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test {

struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;  // three bytes a pixel, row by row

    const uint8_t* At(int x, int y) const { return rgb.data() + (static_cast<size_t>(y) * width + x) * 3; }
};

// The picture as 8-bit RGB (any PNG colour type is converted); false with
// libpng's message in `error` when the file is no readable PNG.
[[nodiscard]] bool ReadPng(const std::string& path, RgbImage& image, std::string& error);

}  // namespace test
