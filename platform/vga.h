// A model of the VGA card in mode 12h as the drawing code programs it: four
// 64 KB planes, the four latches, the graphics controller registers 0 to 8,
// the sequencer map mask, the attribute palette and the DAC.  Write mode 0
// and read mode 0 behave as the hardware does them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace pc {

struct Rgb {
    uint8_t r, g, b;
};

// Graphics controller register indexes.
namespace gc {
constexpr int setReset = 0;
constexpr int enableSetReset = 1;
constexpr int colourCompare = 2;
constexpr int dataRotate = 3;
constexpr int readMapSelect = 4;
constexpr int mode = 5;
constexpr int misc = 6;
constexpr int colourDontCare = 7;
constexpr int bitMask = 8;
}  // namespace gc

// What the graphics controller's write path is made of, derived from the
// raw registers each time one of them is written.  The 32-bit values hold
// one byte per plane, plane n in bits 8n..8n+7, like the latches.
struct WriteControl {
    uint8_t writeMode = 0;          // register 5 bits 0-1
    uint8_t rotateCount = 0;        // register 3 bits 0-2
    uint8_t function = 0;           // register 3 bits 3-4: 0 none, 1 AND, 2 OR, 3 XOR
    uint32_t setReset = 0;          // register 0, each bit widened to a plane byte
    uint32_t enableSetReset = 0;    // register 1, likewise
    uint32_t bitMask = 0xFFFFFFFF;  // register 8 in every plane byte
};
[[nodiscard]] WriteControl MakeWriteControl(const std::array<uint8_t, 9>& graphics);

// The four plane bytes a CPU write produces (before the map mask picks the
// planes that take them), from the latches and the CPU byte.
[[nodiscard]] uint32_t WriteCycle(const WriteControl& control, uint32_t latches, uint8_t cpuByte);
// The byte a CPU read returns once the latches are loaded (read mode 0:
// the plane of the read map select; read mode 1: the colour compare).
[[nodiscard]] uint8_t ReadCycle(const std::array<uint8_t, 9>& graphics, uint32_t latches);
// Each of the four low bits of `planeBits` widened to a whole plane byte.
[[nodiscard]] uint32_t ExpandPlaneBits(uint8_t planeBits);

class Vga {
public:
    Vga();

    // CPU access to the video segment A000h.
    uint8_t Read(uint16_t offset);
    void Write(uint16_t offset, uint8_t value);
    // REP MOVSB out of and into the segment: `count` reads (or writes) at
    // consecutive offsets, wrapping inside the 64 KB window as the offset
    // register does.  The latches end as the last read left them.
    void ReadSpan(uint16_t offset, uint8_t* out, uint32_t count);
    void WriteSpan(uint16_t offset, const uint8_t* in, uint32_t count);
    // REP STOSB: `count` writes of `value`.
    void Fill(uint16_t offset, uint8_t value, uint32_t count);

    // Ports 3C4h/3C5h (sequencer), 3CEh/3CFh (graphics controller),
    // 3C8h/3C9h (DAC write), 3C7h (DAC read).
    void Out(uint16_t port, uint8_t value);
    uint8_t In(uint16_t port);

    // BIOS video service 00h: mode 12h clears the planes and puts every
    // register back to its BIOS default; mode 3 is the text mode.  Bit 7 of
    // the mode number keeps the planes as they are, as the BIOS does.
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

    static constexpr int width = 640;
    static constexpr int height = 480;

    // Direct views for tests.
    const std::array<uint8_t, 65536>& Plane(int n) const { return (*planes_)[n]; }
    uint8_t GraphicsRegister(int index) const { return graphics_[index]; }
    uint8_t MapMask() const { return mapMask_; }
    uint32_t Latches() const { return latches_; }
    uint8_t PaletteRegister(int index) const { return attribute_[index]; }
    std::array<uint8_t, 3> DacRegister(int index) const { return dac_[index]; }

private:
    using Planes = std::array<std::array<uint8_t, 65536>, 4>;
    // The video memory's pages are zero-filled and taken from the host only
    // when first written: a run pays for the part of the planes it draws on.
    struct PlanesRelease {
        void operator()(Planes* planes) const;
    };
    static std::unique_ptr<Planes, PlanesRelease> MapPlanes();
    // Puts every plane back to zero and gives its pages back to the host.
    void ClearPlanes();
    void UpdateWriteControl(uint8_t index);
    // The plane bytes of a write at `offset`; the map mask picks the planes.
    void Store(uint16_t offset, uint32_t planeBytes);

    std::unique_ptr<Planes, PlanesRelease> planes_ = MapPlanes();
    uint32_t latches_ = 0;  // plane n in bits 8n..8n+7
    std::array<uint8_t, 9> graphics_{};
    WriteControl write_{};
    uint8_t graphicsIndex_ = 0;
    uint8_t sequencerIndex_ = 0;
    std::array<uint8_t, 5> sequencer_{};  // register 2 is kept in mapMask_
    uint8_t mapMask_ = 0x0F;
    std::array<uint8_t, 17> attribute_{};
    std::array<std::array<uint8_t, 3>, 256> dac_{};
    uint8_t dacWriteIndex_ = 0, dacReadIndex_ = 0, dacComponent_ = 0;
    bool dacReading_ = false;  // 3C7h was written last: 3C9h reads
    uint8_t mode_ = 3;
};

}  // namespace pc
