/*
 * Checks the emulated VGA card, first its write and read cycles as plain functions of nine
 * register values, then the whole card through its ports and memory. Four planes travel in one
 * 32-bit value with plane 0 in the lowest byte. The latches link the two directions: a read loads
 * them, and a later write mixes them with the CPU byte or the set/reset colour. Each test of the
 * whole card sets mode 12h before anything else, because that gives the registers known values.
 * Port access selects an index and then writes the data, so the order of those two steps matters.
 */
#include "platform/vga.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using pc::Vga;

// Graphics controller registers 0..8 as the BIOS leaves them in mode 12h,
// changed by the case.
std::array<uint8_t, 9> Registers(std::initializer_list<std::pair<int, uint8_t>> changes) {
    std::array<uint8_t, 9> g = {0, 0, 0, 0, 0, 0x00, 0x05, 0x0F, 0xFF};
    // An index must be 0 to 8. Registers that are not named keep the defaults, so a case shows
    // only what it depends on.
    for (auto [index, value] : changes) {
        g[index] = value;
    }
    return g;
}

// The latches and the expected result hold one byte per plane, so a single comparison covers all
// four.
struct WriteCase {
    const char* what;
    std::array<uint8_t, 9> graphics;
    uint32_t latches;
    uint8_t cpu;
    uint32_t expected;
};

TEST(VgaWriteCycle, FollowsTheWritePathOfTheCard) {
    using namespace pc::gc;
    // The order of the stages shows in the combined cases. With rotate 4 and AND, 0Fh first
    // becomes F0h and only then meets the latches. In the XOR case under mask 80h, plane 3 has
    // latch 80h and set/reset FFh: the XOR gives 7Fh, bit 7 is taken from that and the rest from
    // the latch, which makes 00h. Plane 2 with latch FFh keeps its low seven bits and gives 7Fh.
    const WriteCase cases[] = {
        {"plain byte into every plane", Registers({}), 0x12345678, 0xA5, 0xA5A5A5A5},
        {"rotate right by 3", Registers({{dataRotate, 0x03}}), 0, 0x01, 0x20202020},
        {"rotate right by 7", Registers({{dataRotate, 0x07}}), 0, 0x81, 0x03030303},
        {"set/reset in all planes ignores the CPU", Registers({{setReset, 0x05}, {enableSetReset, 0x0F}}), 0, 0x3C,
         0x00FF00FF},
        {"set/reset in planes 0 and 1 only", Registers({{setReset, 0x01}, {enableSetReset, 0x03}}), 0, 0x3C,
         0x3C3C00FF},
        {"set/reset enable uses four bits only", Registers({{setReset, 0xFA}, {enableSetReset, 0xFF}}), 0, 0,
         0xFF00FF00},
        {"AND with the latches", Registers({{dataRotate, 0x08}}), 0x0F0FFFFF, 0xF0, 0x0000F0F0},
        {"OR with the latches", Registers({{dataRotate, 0x10}}), 0x0F0F0000, 0xF0, 0xFFFFF0F0},
        {"XOR with the latches", Registers({{dataRotate, 0x18}}), 0x0F00FF00, 0xFF, 0xF0FF00FF},
        {"rotate before the function", Registers({{dataRotate, 0x0C}}), 0xFFFF0000, 0x0F, 0xF0F00000},
        {"bit mask keeps latch bits", Registers({{bitMask, 0x0F}}), 0xF0F0F0F0, 0xFF, 0xFFFFFFFF},
        {"bit mask zero writes the latches back", Registers({{bitMask, 0x00}}), 0x89ABCDEF, 0x00, 0x89ABCDEF},
        {"set/reset colour through a bit mask", Registers({{setReset, 0x0A}, {enableSetReset, 0x0F}, {bitMask, 0x81}}),
         0, 0, 0x81008100},
        {"XOR of set/reset under the bit mask",
         Registers({{setReset, 0x0F}, {enableSetReset, 0x0F}, {dataRotate, 0x18}, {bitMask, 0x80}}), 0x80FF0000, 0,
         0x007F8080},
        {"write mode 1 stores the latches", Registers({{mode, 0x01}, {bitMask, 0x00}}), 0xDEADBEEF, 0x55, 0xDEADBEEF},
        {"write mode 2 takes the colour from the CPU", Registers({{mode, 0x02}, {bitMask, 0xF0}}), 0, 0x05, 0x00F000F0},
        {"write mode 3 masks set/reset with the CPU byte", Registers({{mode, 0x03}, {setReset, 0x03}, {bitMask, 0x3C}}),
         0, 0xFF, 0x00003C3C},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pc::WriteCycle(pc::MakeWriteControl(c.graphics), c.latches, c.cpu), c.expected) << c.what;
    }
}

TEST(VgaReadCycle, ReadMode0SelectsAPlaneAndReadMode1ComparesColours) {
    using namespace pc::gc;
    const uint32_t latches = 0x44332211;
    EXPECT_EQ(pc::ReadCycle(Registers({{readMapSelect, 0}}), latches), 0x11);
    EXPECT_EQ(pc::ReadCycle(Registers({{readMapSelect, 1}}), latches), 0x22);
    EXPECT_EQ(pc::ReadCycle(Registers({{readMapSelect, 2}}), latches), 0x33);
    EXPECT_EQ(pc::ReadCycle(Registers({{readMapSelect, 3}}), latches), 0x44);
    // Only the low two bits select the plane, so 7 reads plane 3.
    EXPECT_EQ(pc::ReadCycle(Registers({{readMapSelect, 7}}), latches), 0x44);

    // Planes 3..0 = 00h, F0h, 30h, F0h: colour 5 (planes 0 and 2) sits in
    // bits 7 and 6 only.
    const uint32_t colours = 0x00F030F0;
    // In bits 5 and 4 plane 1 is set as well, which makes those pixels colour 7 and no match.
    EXPECT_EQ(pc::ReadCycle(Registers({{mode, 0x08}, {colourCompare, 0x05}}), colours), 0xC0);
    // With no plane taking part in the comparison nothing can differ, so all eight pixels match.
    EXPECT_EQ(pc::ReadCycle(Registers({{mode, 0x08}, {colourCompare, 0x05}, {colourDontCare, 0x00}}), colours), 0xFF);
    // Only plane 0 counts: every pixel whose plane 0 bit is set.
    EXPECT_EQ(pc::ReadCycle(Registers({{mode, 0x08}, {colourCompare, 0x01}, {colourDontCare, 0x01}}), colours), 0xF0);
}

// The index has to go out first, since the data port writes to whichever register is selected.
// That register stays selected afterwards, and a later read of the data port relies on it.
void SetGraphics(Vga& vga, uint8_t index, uint8_t value) {
    vga.Out(0x3CE, index);
    vga.Out(0x3CF, value);
}

void SetMapMask(Vga& vga, uint8_t planes) {
    vga.Out(0x3C4, 2);
    vga.Out(0x3C5, planes);
}

TEST(Vga, MapMaskPicksThePlanesAndAReadLoadsAllFourLatches) {
    Vga vga;
    vga.SetMode(0x12);
    for (uint8_t n = 0; n < 4; ++n) {
        // One mask bit per plane, so each write reaches a single plane and leaves a different byte
        // in it.
        SetMapMask(vga, static_cast<uint8_t>(1 << n));
        vga.Write(100, static_cast<uint8_t>(0x10 + n));
    }
    SetMapMask(vga, 0x0F);
    EXPECT_EQ(vga.Plane(0)[100], 0x10);
    EXPECT_EQ(vga.Plane(3)[100], 0x13);
    EXPECT_EQ(vga.Read(100), 0x10);  // read map 0
    // The read returned only the byte of plane 0, yet the latches hold the bytes of all four
    // planes at that address.
    EXPECT_EQ(vga.Latches(), 0x13121110u);
    SetGraphics(vga, pc::gc::readMapSelect, 2);
    EXPECT_EQ(vga.Read(100), 0x12);
}

TEST(Vga, LatchedWriteThroughTheBitMaskKeepsTheNeighbours) {
    Vga vga;
    vga.SetMode(0x12);
    vga.Write(7, 0xFF);  // latches are 0 after the mode set: all planes FFh
    SetGraphics(vga, pc::gc::setReset, 0x02);
    SetGraphics(vga, pc::gc::enableSetReset, 0x0F);
    SetGraphics(vga, pc::gc::bitMask, 0x10);
    (void)vga.Read(7);
    // The CPU byte has no effect here, as set/reset is enabled for all planes. Mask 10h changes
    // bit 4 alone, and because bit 7 is the leftmost pixel this is x = 56 + 3 = 59; the other
    // seven come from the latches just read.
    vga.Write(7, 0);
    for (int x = 56; x < 64; ++x) {
        EXPECT_EQ(vga.PixelColour(x, 0), x == 59 ? 2 : 15) << x;
    }
    // Without the latch read the latches of another byte are written back.
    (void)vga.Read(500);
    SetGraphics(vga, pc::gc::bitMask, 0x01);
    // The latches now hold the zeros of byte 500, so this write clears the seven pixels outside
    // the mask and gives only x = 63 colour 2.
    vga.Write(7, 0);
    EXPECT_EQ(vga.PixelColour(56, 0), 0);
    EXPECT_EQ(vga.PixelColour(63, 0), 2);
}

TEST(Vga, ModeSetClearsThePlanesAndLoadsTheBiosDefaults) {
    Vga vga;
    vga.SetMode(0x12);
    vga.Write(0, 0xFF);
    vga.Write(65535, 0xFF);
    // The registers are spoiled after the two memory writes, which would otherwise go through this
    // mask. Every value differs from its default, so the second mode set must really load them.
    SetGraphics(vga, pc::gc::bitMask, 0x0F);
    SetGraphics(vga, pc::gc::dataRotate, 0x1B);
    SetGraphics(vga, pc::gc::setReset, 0x07);
    SetMapMask(vga, 0x01);
    vga.SetPaletteRegisters(std::array<uint8_t, 17>{});

    vga.SetMode(0x92);  // bit 7: the planes stay
    EXPECT_EQ(vga.Plane(2)[0], 0xFF);
    // Without bit 7 the same mode clears the planes, at the first byte as well as at the last of
    // the 64 KB.
    vga.SetMode(0x12);
    EXPECT_EQ(vga.Mode(), 0x12);
    for (int n = 0; n < 4; ++n) {
        EXPECT_EQ(vga.Plane(n)[0], 0);
        EXPECT_EQ(vga.Plane(n)[65535], 0);
    }
    EXPECT_EQ(vga.MapMask(), 0x0F);
    const uint8_t expected[9] = {0, 0, 0, 0, 0, 0x00, 0x05, 0x0F, 0xFF};
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(vga.GraphicsRegister(i), expected[i]) << i;
    }
    // The EGA colours: 6 is brown, 7 light grey, 14 yellow.
    EXPECT_EQ(vga.PaletteRegister(6), 0x14);
    EXPECT_EQ(vga.DacRegister(0x14), (std::array<uint8_t, 3>{42, 21, 0}));
    EXPECT_EQ(vga.DacRegister(7), (std::array<uint8_t, 3>{42, 42, 42}));
    EXPECT_EQ(vga.DacRegister(0x3E), (std::array<uint8_t, 3>{63, 63, 21}));

    vga.SetMode(3);
    EXPECT_EQ(vga.Mode(), 3);
}

TEST(Vga, PortsReadBackWhatWasWritten) {
    Vga vga;
    vga.SetMode(0x12);
    SetGraphics(vga, pc::gc::bitMask, 0x3C);
    EXPECT_EQ(vga.In(0x3CE), 8);
    EXPECT_EQ(vga.In(0x3CF), 0x3C);
    EXPECT_EQ(vga.GraphicsRegister(8), 0x3C);
    SetGraphics(vga, 9, 0x55);  // no register 9
    // Selecting an index with no register behind it reads as FFh, and the 55h written there is not
    // kept.
    EXPECT_EQ(vga.In(0x3CF), 0xFF);
    SetMapMask(vga, 0x05);
    EXPECT_EQ(vga.In(0x3C4), 2);
    EXPECT_EQ(vga.In(0x3C5), 0x05);
    EXPECT_EQ(vga.MapMask(), 0x05);

    // Registers written through the ports steer the next write: XOR with a
    // rotate of 1, planes 0 and 2 only.
    SetGraphics(vga, pc::gc::bitMask, 0xFF);
    SetGraphics(vga, pc::gc::dataRotate, 0x19);
    // The latches are still zero after the mode set, so 0Fh rotated right by one is stored as 87h.
    vga.Write(10, 0x0F);
    (void)vga.Read(10);
    // 03h rotated right by one is 81h, and XOR with the latched 87h leaves 06h. Plane 1 stays zero
    // because the map mask excludes it.
    vga.Write(10, 0x03);
    EXPECT_EQ(vga.Plane(0)[10], 0x87 ^ 0x81);
    EXPECT_EQ(vga.Plane(1)[10], 0x00);
    EXPECT_EQ(vga.Plane(2)[10], 0x87 ^ 0x81);
}

TEST(Vga, DacPortsAutoIncrementAcrossRegisters) {
    Vga vga;
    vga.SetMode(0x12);
    vga.Out(0x3C8, 254);
    // Three bytes fill one register, so nine bytes reach registers 254, 255 and 0. Only six bits
    // of a component are kept, which turns FFh into 63.
    const uint8_t values[] = {1, 2, 3, 4, 5, 0xFF, 7, 8, 9};
    for (uint8_t v : values) {
        vga.Out(0x3C9, v);
    }
    EXPECT_EQ(vga.DacRegister(254), (std::array<uint8_t, 3>{1, 2, 3}));
    EXPECT_EQ(vga.DacRegister(255), (std::array<uint8_t, 3>{4, 5, 63}));
    EXPECT_EQ(vga.DacRegister(0), (std::array<uint8_t, 3>{7, 8, 9}));  // the index wraps
    // The write index has moved past register 0. Port 3C7h reads 0 after a write index was set and
    // 3 after a read index.
    EXPECT_EQ(vga.In(0x3C8), 1);
    EXPECT_EQ(vga.In(0x3C7), 0);

    vga.Out(0x3C7, 255);
    EXPECT_EQ(vga.In(0x3C7), 3);
    const uint8_t expected[] = {4, 5, 63, 7, 8, 9};
    for (uint8_t v : expected) {
        EXPECT_EQ(vga.In(0x3C9), v);
    }
}

TEST(Vga, ColourGoesThroughTheAttributeRegisterAndTheDac) {
    Vga vga;
    vga.SetMode(0x12);
    std::array<uint8_t, 17> identity{};
    for (uint8_t i = 0; i < 17; ++i) {
        // Each attribute register points to the DAC entry of its own number, so colours 7 and 8
        // use exactly the entries set below.
        identity[i] = i;
    }
    vga.SetPaletteRegisters(identity);
    const uint8_t dac[] = {40, 40, 40, 63, 0, 1};
    // Six bytes fill two consecutive entries, 7 and 8.
    vga.SetDac(7, dac);
    // Components are scaled from 63 to 255 and rounded: 40 x 255 / 63 = 161.9.
    EXPECT_EQ(vga.ShownColour(7).r, 162);
    EXPECT_EQ(vga.ShownColour(8).r, 255);
    EXPECT_EQ(vga.ShownColour(8).b, 4);  // 1 x 255 / 63 = 4.05

    // Colour 7 at the last pixel of the screen, colour 8 at the first.
    SetGraphics(vga, pc::gc::enableSetReset, 0x0F);
    SetGraphics(vga, pc::gc::setReset, 7);
    SetGraphics(vga, pc::gc::bitMask, 0x01);
    // A row takes 80 bytes, so this is the last byte of the last row, and mask 01h picks its
    // rightmost pixel.
    vga.Write(479 * 80 + 79, 0);
    SetGraphics(vga, pc::gc::setReset, 8);
    SetGraphics(vga, pc::gc::bitMask, 0x80);
    vga.Write(0, 0);
    EXPECT_EQ(vga.PixelColour(639, 479), 7);
    std::vector<pc::Rgb> frame(640 * 480);
    vga.Render(frame);
    EXPECT_EQ(frame.back().g, 162);
    EXPECT_EQ(frame[0].r, 255);
    // The neighbours of both pixels stay colour 0, as the masks let the zero latches through for
    // them.
    EXPECT_EQ(frame[1].r, 0);
    EXPECT_EQ(frame[638].r, 0);
}

}  // namespace
