#include "platform/vga.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace pc {

namespace {

// The BIOS's attribute palette of the 16-colour modes: the EGA colours,
// brown (colour 6) taken from the dim green bit, the bright half from the
// 38h..3Fh group.  Register 16 is the overscan (border).
constexpr std::array<uint8_t, 17> defaultAttributes = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x14, 0x07, 0x38,
                                                       0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F, 0x00};

// Register values the BIOS loads with a mode set.
constexpr std::array<uint8_t, 9> graphicsMode12 = {0, 0, 0, 0, 0, 0x00, 0x05, 0x0F, 0xFF};
constexpr std::array<uint8_t, 9> graphicsText = {0, 0, 0, 0, 0, 0x10, 0x0E, 0x00, 0xFF};
constexpr std::array<uint8_t, 5> sequencerMode12 = {0x03, 0x01, 0x0F, 0x00, 0x06};
constexpr std::array<uint8_t, 5> sequencerText = {0x03, 0x00, 0x03, 0x00, 0x02};

constexpr uint16_t portSequencerIndex = 0x3C4;
constexpr uint16_t portSequencerData = 0x3C5;
constexpr uint16_t portDacReadIndex = 0x3C7;
constexpr uint16_t portDacWriteIndex = 0x3C8;
constexpr uint16_t portDacData = 0x3C9;
constexpr uint16_t portGraphicsIndex = 0x3CE;
constexpr uint16_t portGraphicsData = 0x3CF;
constexpr int sequencerMapMask = 2;

constexpr int bytesPerLine = Vga::width / 8;

uint8_t RotateRight(uint8_t value, uint8_t count) {
    count &= 7;
    if (count == 0) {
        return value;
    }
    return static_cast<uint8_t>((value >> count) | (value << (8 - count)));
}

// A byte repeated in every plane byte.
uint32_t EveryPlane(uint8_t value) { return value * 0x01010101u; }

// The 6-bit DAC value 0..63 as the 8-bit value 0..255, rounded.
uint8_t Widen(uint8_t v) { return static_cast<uint8_t>((v * 255 + 31) / 63); }

}  // namespace

uint32_t ExpandPlaneBits(uint8_t planeBits) {
    // Bit n moves to bit 8n, then fills its byte.
    const uint32_t spread =
        (planeBits & 1u) | ((planeBits & 2u) << 7) | ((planeBits & 4u) << 14) | ((planeBits & 8u) << 21);
    return spread * 0xFFu;
}

WriteControl MakeWriteControl(const std::array<uint8_t, 9>& graphics) {
    WriteControl c;
    c.writeMode = graphics[gc::mode] & 0x03;
    c.rotateCount = graphics[gc::dataRotate] & 0x07;
    c.function = (graphics[gc::dataRotate] >> 3) & 0x03;
    c.setReset = ExpandPlaneBits(graphics[gc::setReset]);
    c.enableSetReset = ExpandPlaneBits(graphics[gc::enableSetReset]);
    c.bitMask = EveryPlane(graphics[gc::bitMask]);
    return c;
}

uint32_t WriteCycle(const WriteControl& c, uint32_t latches, uint8_t cpuByte) {
    uint32_t data = 0;
    uint32_t mask = c.bitMask;
    switch (c.writeMode) {
        case 0:
            // Rotated CPU byte into every plane; planes with set/reset enabled
            // take the set/reset bit instead.
            data = EveryPlane(RotateRight(cpuByte, c.rotateCount));
            data = (data & ~c.enableSetReset) | (c.setReset & c.enableSetReset);
            break;
        case 1:
            // The latches are stored as they are; no function, no bit mask.
            return latches;
        case 2:
            // The CPU byte's low four bits are the colour of every pixel.
            data = ExpandPlaneBits(cpuByte & 0x0F);
            break;
        default:
            // The rotated CPU byte narrows the bit mask; set/reset is the colour.
            mask &= EveryPlane(RotateRight(cpuByte, c.rotateCount));
            data = c.setReset;
            break;
    }
    switch (c.function) {
        case 1: data &= latches; break;
        case 2: data |= latches; break;
        case 3: data ^= latches; break;
        default: break;
    }
    return (data & mask) | (latches & ~mask);
}

uint8_t ReadCycle(const std::array<uint8_t, 9>& graphics, uint32_t latches) {
    if (graphics[gc::mode] & 0x08) {
        // Colour compare: a bit is set where every plane that counts holds
        // the colour compare register's bit.
        const uint32_t care = ExpandPlaneBits(graphics[gc::colourDontCare]);
        const uint32_t differ = (latches ^ ExpandPlaneBits(graphics[gc::colourCompare])) & care;
        const uint32_t any = differ | (differ >> 8) | (differ >> 16) | (differ >> 24);
        return static_cast<uint8_t>(~any);
    }
    return static_cast<uint8_t>(latches >> (8 * (graphics[gc::readMapSelect] & 0x03)));
}

Vga::Vga() { SetMode(3); }

void Vga::PlanesRelease::operator()(Planes* planes) const { ::munmap(planes, sizeof(Planes)); }

std::unique_ptr<Vga::Planes, Vga::PlanesRelease> Vga::MapPlanes() {
    void* pages = ::mmap(nullptr, sizeof(Planes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) {
        throw std::bad_alloc();
    }
    // Fresh anonymous pages read as zero: the planes begin cleared.
    return std::unique_ptr<Planes, PlanesRelease>(static_cast<Planes*>(pages));
}

void Vga::ClearPlanes() {
    // Private anonymous pages given back read as zero again.
    if (::madvise(planes_.get(), sizeof(Planes), MADV_DONTNEED) != 0) {
        for (auto& plane : *planes_) {
            plane.fill(0);
        }
    }
}

void Vga::Store(uint16_t offset, uint32_t planeBytes) {
    Planes& planes = *planes_;
    for (int n = 0; n < 4; ++n) {
        if (mapMask_ & (1u << n)) {
            planes[n][offset] = static_cast<uint8_t>(planeBytes >> (8 * n));
        }
    }
}

uint8_t Vga::Read(uint16_t offset) {
    const Planes& planes = *planes_;
    latches_ = static_cast<uint32_t>(planes[0][offset]) | (static_cast<uint32_t>(planes[1][offset]) << 8) |
               (static_cast<uint32_t>(planes[2][offset]) << 16) | (static_cast<uint32_t>(planes[3][offset]) << 24);
    return ReadCycle(graphics_, latches_);
}

void Vga::Write(uint16_t offset, uint8_t value) { Store(offset, WriteCycle(write_, latches_, value)); }

namespace {
// Calls `piece(offset, done, length)` for the runs of a span of `count`
// bytes from `offset` that lie inside the 64 KB window, in order.
template <typename Piece>
void SplitAtWrap(uint16_t offset, uint32_t count, Piece piece) {
    constexpr uint32_t window = 65536;
    uint32_t done = 0;
    uint32_t at = offset;
    while (done < count) {
        const uint32_t length = std::min(count - done, window - at);
        piece(at, done, length);
        done += length;
        at = (at + length) % window;
    }
}
}  // namespace

void Vga::ReadSpan(uint16_t offset, uint8_t* out, uint32_t count) {
    if (count == 0) {
        return;
    }
    if ((graphics_[gc::mode] & 0x08) == 0) {
        // Read mode 0 returns the selected plane's bytes as they are; only
        // the last read's latches stay.
        const auto& plane = (*planes_)[graphics_[gc::readMapSelect] & 0x03];
        SplitAtWrap(offset, count, [&](uint32_t at, uint32_t done, uint32_t length) {
            std::memcpy(out + done, plane.data() + at, length);
        });
        (void)Read(static_cast<uint16_t>(offset + count - 1));
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        out[i] = Read(static_cast<uint16_t>(offset + i));
    }
}

void Vga::WriteSpan(uint16_t offset, const uint8_t* in, uint32_t count) {
    const WriteControl& c = write_;
    if (c.writeMode == 0 && c.rotateCount == 0 && c.function == 0 && c.enableSetReset == 0 &&
        c.bitMask == 0xFFFFFFFF) {
        // Every plane the map mask picks takes the CPU bytes unchanged.
        for (int n = 0; n < 4; ++n) {
            if (mapMask_ & (1u << n)) {
                auto& plane = (*planes_)[n];
                SplitAtWrap(offset, count, [&](uint32_t at, uint32_t done, uint32_t length) {
                    std::memcpy(plane.data() + at, in + done, length);
                });
            }
        }
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        Write(static_cast<uint16_t>(offset + i), in[i]);
    }
}

void Vga::Fill(uint16_t offset, uint8_t value, uint32_t count) {
    // Writes leave the latches alone, so every write of the fill produces
    // the same plane bytes.  A fill past the window's end goes on at its
    // start; one of 64 KB or more covers the whole window.
    const uint32_t planeBytes = WriteCycle(write_, latches_, value);
    const uint32_t length = std::min<uint32_t>(count, 65536);
    const uint32_t beforeWrap = std::min<uint32_t>(length, 65536u - offset);
    for (int n = 0; n < 4; ++n) {
        if (mapMask_ & (1u << n)) {
            uint8_t* plane = (*planes_)[n].data();
            const auto byte = static_cast<uint8_t>(planeBytes >> (8 * n));
            std::memset(plane + offset, byte, beforeWrap);
            std::memset(plane, byte, length - beforeWrap);
        }
    }
}

// The drawing code rewrites the bit mask for nearly every byte, so only the
// part of the write path that the register feeds is derived again.
void Vga::UpdateWriteControl(uint8_t index) {
    switch (index) {
        case gc::setReset: write_.setReset = ExpandPlaneBits(graphics_[gc::setReset]); break;
        case gc::enableSetReset: write_.enableSetReset = ExpandPlaneBits(graphics_[gc::enableSetReset]); break;
        case gc::bitMask: write_.bitMask = EveryPlane(graphics_[gc::bitMask]); break;
        case gc::dataRotate:
        case gc::mode: write_ = MakeWriteControl(graphics_); break;
        default: break;
    }
}

void Vga::Out(uint16_t port, uint8_t value) {
    switch (port) {
        case portSequencerIndex: sequencerIndex_ = value; break;
        case portSequencerData:
            if (sequencerIndex_ == sequencerMapMask) {
                mapMask_ = value;
            } else if (sequencerIndex_ < sequencer_.size()) {
                sequencer_[sequencerIndex_] = value;
            }
            break;
        case portGraphicsIndex: graphicsIndex_ = value; break;
        case portGraphicsData:
            if (graphicsIndex_ < graphics_.size()) {
                graphics_[graphicsIndex_] = value;
                UpdateWriteControl(graphicsIndex_);
            }
            break;
        case portDacReadIndex:
            dacReadIndex_ = value;
            dacComponent_ = 0;
            dacReading_ = true;
            break;
        case portDacWriteIndex:
            dacWriteIndex_ = value;
            dacComponent_ = 0;
            dacReading_ = false;
            break;
        case portDacData:
            dac_[dacWriteIndex_][dacComponent_] = value & 0x3F;
            if (++dacComponent_ == 3) {
                dacComponent_ = 0;
                ++dacWriteIndex_;
            }
            break;
        default: break;
    }
}

uint8_t Vga::In(uint16_t port) {
    switch (port) {
        case portSequencerIndex: return sequencerIndex_;
        case portSequencerData:
            if (sequencerIndex_ == sequencerMapMask) {
                return mapMask_;
            }
            return sequencerIndex_ < sequencer_.size() ? sequencer_[sequencerIndex_] : 0xFF;
        case portGraphicsIndex: return graphicsIndex_;
        case portGraphicsData: return graphicsIndex_ < graphics_.size() ? graphics_[graphicsIndex_] : 0xFF;
        case portDacReadIndex:
            // The DAC state: 3 after a read index was set, 0 after a write index.
            return dacReading_ ? 0x03 : 0x00;
        case portDacWriteIndex: return dacWriteIndex_;
        case portDacData: {
            const uint8_t v = dac_[dacReadIndex_][dacComponent_];
            if (++dacComponent_ == 3) {
                dacComponent_ = 0;
                ++dacReadIndex_;
            }
            return v;
        }
        default: return 0xFF;
    }
}

void Vga::SetMode(uint8_t mode) {
    const bool keepMemory = (mode & 0x80) != 0;
    mode_ = mode & 0x7F;
    const bool graphics = mode_ == 0x12;
    if (graphics && !keepMemory) {
        ClearPlanes();
    }
    graphics_ = graphics ? graphicsMode12 : graphicsText;
    write_ = MakeWriteControl(graphics_);
    sequencer_ = graphics ? sequencerMode12 : sequencerText;
    mapMask_ = sequencer_[sequencerMapMask];
    graphicsIndex_ = 0;
    sequencerIndex_ = 0;
    latches_ = 0;
    attribute_ = defaultAttributes;
    // The DAC's first 64 registers hold the EGA's 64 colours: bits 0-2 give
    // two thirds of blue, green and red, bits 3-5 the remaining third.
    for (int i = 0; i < 256; ++i) {
        if (i < 64) {
            const auto level = [i](int high, int low) {
                return static_cast<uint8_t>(((i >> high) & 1) * 42 + ((i >> low) & 1) * 21);
            };
            dac_[i] = {level(2, 5), level(1, 4), level(0, 3)};
        } else {
            dac_[i] = {0, 0, 0};
        }
    }
    dacWriteIndex_ = dacReadIndex_ = dacComponent_ = 0;
    dacReading_ = false;
}

void Vga::SetPaletteRegisters(std::span<const uint8_t, 17> registers) {
    // The sixteen palette registers have six bits; the overscan has eight.
    for (size_t i = 0; i < 16; ++i) {
        attribute_[i] = registers[i] & 0x3F;
    }
    attribute_[16] = registers[16];
}

void Vga::SetDac(uint8_t first, std::span<const uint8_t> rgbTriples) {
    size_t index = first;
    for (size_t i = 0; i + 3 <= rgbTriples.size() && index < dac_.size(); i += 3, ++index) {
        for (size_t k = 0; k < 3; ++k) {
            dac_[index][k] = rgbTriples[i + k] & 0x3F;
        }
    }
}

uint8_t Vga::PixelColour(int x, int y) const {
    const int offset = y * bytesPerLine + x / 8;
    const int bit = 7 - (x % 8);
    uint8_t colour = 0;
    for (int n = 0; n < 4; ++n) {
        colour |= static_cast<uint8_t>((((*planes_)[n][offset] >> bit) & 1) << n);
    }
    return colour;
}

Rgb Vga::ShownColour(uint8_t colourIndex) const {
    // In the 16-colour modes the attribute register's six bits pick the DAC
    // register (the colour select register adds nothing at its default 0).
    const auto& rgb = dac_[attribute_[colourIndex & 0x0F] & 0x3F];
    return {Widen(rgb[0]), Widen(rgb[1]), Widen(rgb[2])};
}

void Vga::Render(std::span<Rgb> frame) const {
    std::array<Rgb, 16> shown{};
    for (uint8_t c = 0; c < 16; ++c) {
        shown[c] = ShownColour(c);
    }
    const size_t pixels = std::min(frame.size(), static_cast<size_t>(width) * height);
    for (size_t p = 0; p < pixels; p += 8) {
        const size_t offset = p / 8;
        const Planes& planes = *planes_;
        const uint8_t b0 = planes[0][offset], b1 = planes[1][offset];
        const uint8_t b2 = planes[2][offset], b3 = planes[3][offset];
        for (int i = 0; i < 8 && p + i < pixels; ++i) {
            const int bit = 7 - i;
            const int colour =
                ((b0 >> bit) & 1) | (((b1 >> bit) & 1) << 1) | (((b2 >> bit) & 1) << 2) | (((b3 >> bit) & 1) << 3);
            frame[p + i] = shown[colour];
        }
    }
}

}  // namespace pc
