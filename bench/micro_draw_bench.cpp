// Micro benchmark, in process: pixels per second of the drawing primitives over the emulated machine:
// every register write, latch read and video write goes through the seam
// and the card model, as the program's drawing does.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "platform/bytes.h"
#include "platform/machine.h"
#include "ui/draw.h"

namespace {

struct Bench {
    pc::Emulator machine;
    pc::PcBinding binding{machine};
    Bench() { machine.Video().SetMode(0x12); }
};

std::vector<uint8_t> RandomImage(uint16_t width, uint16_t height) {
    std::vector<uint8_t> image(PlanarImageSize(width, height));
    StoreU16(image.data(), 0, width);
    StoreU16(image.data(), 2, height);
    std::mt19937 rng(7);
    for (size_t i = 4; i < image.size(); ++i) {
        image[i] = static_cast<uint8_t>(rng());
    }
    return image;
}

void SetPixels(benchmark::State& state, double pixelsPerIteration) {
    state.counters["pixels"] =
        benchmark::Counter(pixelsPerIteration * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// A picture-sized image at an unaligned x (the shifting path) and at an
// aligned one.
void BM_PutImage(benchmark::State& state) {
    Bench b;
    const auto side = static_cast<uint16_t>(state.range(0));
    const auto x = static_cast<int16_t>(state.range(1));
    const std::vector<uint8_t> image = RandomImage(side, side);
    for (auto _ : state) {
        benchmark::DoNotOptimize(PutImage(x, 10, image.data(), RasterReplace));
    }
    SetPixels(state, double(side) * side);
}
BENCHMARK(BM_PutImage)->Args({64, 3})->Args({64, 8})->Args({400, 5});

void BM_FillRect(benchmark::State& state) {
    Bench b;
    const auto width = static_cast<int16_t>(state.range(0));
    const int16_t height = 100;
    for (auto _ : state) {
        FillRect(3, 20, static_cast<int16_t>(3 + width - 1), static_cast<int16_t>(20 + height - 1), 7);
    }
    SetPixels(state, double(width) * height);
}
BENCHMARK(BM_FillRect)->Arg(5)->Arg(100)->Arg(630);

void BM_DrawString(benchmark::State& state) {
    Bench b;
    // A 16-pixel-high font of 2 bytes a row, every glyph filled.
    constexpr uint8_t rowBytes = 2, glyphHeight = 16, advance = 9;
    std::vector<uint8_t> glyphs(95 * (rowBytes * glyphHeight + 1), 0x7E);
    const BitmapFont font{rowBytes, glyphHeight, 12, advance, 32, 126, glyphs.data()};
    const char* text = "The quick brown fox jumps over the lazy dog 0123456789";
    const double length = 54;
    for (auto _ : state) {
        benchmark::DoNotOptimize(DrawString(5, 100, text, 0, font));
    }
    SetPixels(state, length * advance * glyphHeight);
}
BENCHMARK(BM_DrawString);

}  // namespace

BENCHMARK_MAIN();
