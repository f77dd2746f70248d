/*
 * Decodes a PNG file into tightly packed 8-bit RGB rows with libpng's simplified API.
 */
#include "tests/support/png_file.h"

#include <png.h>

namespace test {

bool ReadPng(const std::string& path, RgbImage& image, std::string& error) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&png, path.c_str()) == 0) {
        error = png.message;
        return false;
    }
    // PNG_IMAGE_SIZE works from the format, so this must come first: a 640x480 picture then needs
    // 640 * 480 * 3 = 921600 bytes.
    png.format = PNG_FORMAT_RGB;
    image.width = static_cast<int>(png.width);
    image.height = static_cast<int>(png.height);
    image.rgb.assign(PNG_IMAGE_SIZE(png), 0);
    if (png_image_finish_read(&png, nullptr, image.rgb.data(), 0, nullptr) == 0) {
        error = png.message;
        png_image_free(&png);
        return false;
    }
    return true;
}

}  // namespace test
