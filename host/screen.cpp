#include "host/screen.h"

#include <dlfcn.h>
#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace host {

namespace {

// libpng is loaded only when a picture is to be written: a run without
// shots does not map it, nor the compression and maths libraries it pulls
// in.  The functions used, looked up by name.
#define TORVA_PNG_FUNCTIONS(X) \
    X(create_info_struct)      \
    X(create_write_struct)     \
    X(destroy_write_struct)    \
    X(init_io)                 \
    X(longjmp)                 \
    X(set_IHDR)                \
    X(set_longjmp_fn)          \
    X(write_end)               \
    X(write_info)              \
    X(write_row)

struct LibPng {
#define TORVA_PNG_POINTER(name) decltype(&::png_##name) name = nullptr;
    TORVA_PNG_FUNCTIONS(TORVA_PNG_POINTER)
#undef TORVA_PNG_POINTER
    void* library = nullptr;

    LibPng() = default;
    LibPng(const LibPng&) = delete;
    LibPng& operator=(const LibPng&) = delete;
    ~LibPng() {
        if (library != nullptr) {
            ::dlclose(library);
        }
    }
};

// The library with every function, or null with `error` saying why.
std::unique_ptr<LibPng> LoadPng(std::string& error) {
    auto png = std::make_unique<LibPng>();
    png->library = ::dlopen("libpng16.so.16", RTLD_NOW | RTLD_LOCAL);
    if (png->library == nullptr) {
        error = ::dlerror();
        return nullptr;
    }
#define TORVA_PNG_LOOKUP(name)                                                              \
    png->name = reinterpret_cast<decltype(png->name)>(::dlsym(png->library, "png_" #name)); \
    if (png->name == nullptr) {                                                             \
        error = "libpng has no png_" #name;                                                 \
        return nullptr;                                                                     \
    }
    TORVA_PNG_FUNCTIONS(TORVA_PNG_LOOKUP)
#undef TORVA_PNG_LOOKUP
    return png;
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// What libpng's error handler reaches: the library, to jump back into the
// writer, and the message, kept first.
struct PngErrors {
    const LibPng* png;
    std::string message;
};

// libpng reports errors by a long jump back into the writer.  The handler
// is called from inside the library, which is loaded then: it finds the
// error pointer through the library's own function.
void PngError(png_structp png, png_const_charp message) {
    void* library = ::dlopen("libpng16.so.16", RTLD_NOW | RTLD_NOLOAD);
    const auto errorPointer =
        library != nullptr ? reinterpret_cast<decltype(&::png_get_error_ptr)>(::dlsym(library, "png_get_error_ptr"))
                           : nullptr;
    if (errorPointer == nullptr) {
        std::abort();  // as libpng itself ends a run whose error handler returns
    }
    auto* errors = static_cast<PngErrors*>(errorPointer(png));
    ::dlclose(library);
    errors->message = message;
    errors->png->longjmp(png, 1);
}

void PngWarning(png_structp, png_const_charp) {}

}  // namespace

bool WritePng(const std::string& path, const std::vector<pc::Rgb>& pixels, int width, int height, std::string& error) {
    static_assert(sizeof(pc::Rgb) == 3, "a pixel is three bytes, red, green, blue");
    if (width <= 0 || height <= 0 || pixels.size() != static_cast<size_t>(width) * static_cast<size_t>(height)) {
        error = "cannot write " + path + ": the picture has no pixels";
        return false;
    }
    std::string why;
    const std::unique_ptr<LibPng> lib = LoadPng(why);
    if (!lib) {
        error = "cannot write " + path + ": " + why;
        return false;
    }
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
    if (!file) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    PngErrors errors{lib.get(), {}};
    png_structp png = lib->create_write_struct(PNG_LIBPNG_VER_STRING, &errors, PngError, PngWarning);
    if (png == nullptr) {
        error = "cannot write " + path + ": out of memory";
        return false;
    }
    png_infop info = lib->create_info_struct(png);
    const png_bytep rows = reinterpret_cast<png_bytep>(const_cast<pc::Rgb*>(pixels.data()));
    // Read again after a long jump, so kept in memory.
    volatile bool ok = false;
    // png_jmpbuf() spelled out through the loaded library.
    if (info != nullptr && setjmp(*lib->set_longjmp_fn(png, std::longjmp, sizeof(std::jmp_buf))) == 0) {
        lib->init_io(png, file.get());
        lib->set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                      PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        lib->write_info(png, info);
        for (int y = 0; y < height; ++y) {
            lib->write_row(png, rows + static_cast<size_t>(y) * static_cast<size_t>(width) * 3);
        }
        lib->write_end(png, info);
        ok = true;
    }
    lib->destroy_write_struct(&png, info != nullptr ? &info : nullptr);
    if (!ok) {
        error = "cannot write " + path + ": " + (errors.message.empty() ? std::string("out of memory") : errors.message);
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
