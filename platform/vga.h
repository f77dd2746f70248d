// A model of the VGA card in mode 12h as the drawing code programs it: four
// 64 KB planes, the four latches, the graphics controller registers 0 to 8,
// the sequencer map mask, the attribute palette and the DAC.  Write mode 0
// and read mode 0 behave as the hardware does them.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace pc {

struct Rgb {
    uint8_t r, g, b;
};

class Vga {
public:
    Vga();

    // CPU access to the video segment A000h.
    uint8_t Read(uint16_t offset);
    void Write(uint16_t offset, uint8_t value);

    // Ports 3C4h/3C5h (sequencer), 3CEh/3CFh (graphics controller),
    // 3C8h/3C9h (DAC write), 3C7h (DAC read).
    void Out(uint16_t port, uint8_t value);
    uint8_t In(uint16_t port);

    // BIOS video service 00h: mode 12h clears the planes and puts every
    // register back to its BIOS default; mode 3 is the text mode.
    void SetMode(uint8_t mode);
    uint8_t Mode() const { return mode_; }
    // BIOS video service 1002h (17 bytes) and 1012h.
    void SetPaletteRegisters(std::span<const uint8_t, 17> registers);
    void SetDac(uint8_t first, std::span<const uint8_t> rgbTriples);

    // The colour (0..15) of a pixel of the 640x480 picture.
    uint8_t PixelColour(int x, int y) const;
    // The 8-bit RGB colour a colour index is shown in.
    Rgb ShownColour(uint8_t colourIndex) const;
    // The 640x480 picture as RGB, row by row.
    void Render(std::span<Rgb> frame) const;

    // Direct views for tests.
    const std::array<uint8_t, 65536>& Plane(int n) const { return planes_[n]; }
    uint8_t GraphicsRegister(int index) const { return graphics_[index]; }
    uint8_t MapMask() const { return mapMask_; }
    uint32_t Latches() const { return latches_; }

private:
    std::array<std::array<uint8_t, 65536>, 4> planes_{};
    uint32_t latches_ = 0;  // plane n in bits 8n..8n+7
    std::array<uint8_t, 9> graphics_{};
    uint8_t graphicsIndex_ = 0;
    uint8_t sequencerIndex_ = 0;
    uint8_t mapMask_ = 0x0F;
    std::array<uint8_t, 17> attribute_{};
    std::array<std::array<uint8_t, 3>, 256> dac_{};
    uint8_t dacWriteIndex_ = 0, dacReadIndex_ = 0, dacComponent_ = 0;
    uint8_t mode_ = 3;
};

}  // namespace pc
