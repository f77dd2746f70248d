#include "host/screen.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

namespace host {

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// libpng reports errors by a long jump back into the writer; the handler
// keeps the message first.
void PngError(png_structp png, png_const_charp message) {
    auto* text = static_cast<std::string*>(png_get_error_ptr(png));
    *text = message;
    png_longjmp(png, 1);
}

void PngWarning(png_structp, png_const_charp) {}

}  // namespace

bool WritePng(const std::string& path, const std::vector<pc::Rgb>& pixels, int width, int height, std::string& error) {
    static_assert(sizeof(pc::Rgb) == 3, "a pixel is three bytes, red, green, blue");
    if (width <= 0 || height <= 0 || pixels.size() != static_cast<size_t>(width) * static_cast<size_t>(height)) {
        error = "cannot write " + path + ": the picture has no pixels";
        return false;
    }
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
    if (!file) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string pngError;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &pngError, PngError, PngWarning);
    if (png == nullptr) {
        error = "cannot write " + path + ": out of memory";
        return false;
    }
    png_infop info = png_create_info_struct(png);
    const png_bytep rows = reinterpret_cast<png_bytep>(const_cast<pc::Rgb*>(pixels.data()));
    // Read again after a long jump, so kept in memory.
    volatile bool ok = false;
    if (info != nullptr && setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, file.get());
        png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                     PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        for (int y = 0; y < height; ++y) {
            png_write_row(png, rows + static_cast<size_t>(y) * static_cast<size_t>(width) * 3);
        }
        png_write_end(png, info);
        ok = true;
    }
    png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
    if (!ok) {
        error = "cannot write " + path + ": " + (pngError.empty() ? std::string("out of memory") : pngError);
        return false;
    }
    // A full disk shows itself only when the buffered bytes go out.
    if (std::fflush(file.get()) != 0 || std::ferror(file.get())) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool SaveScreen(const pc::Emulator& machine, const std::string& path, std::string& error) {
    std::vector<pc::Rgb> frame;
    int width = 0, height = 0;
    machine.Render(frame, width, height);
    return WritePng(path, frame, width, height, error);
}

}  // namespace host
