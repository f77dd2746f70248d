// Conventional memory and the XMS driver of the emulated PC.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/bytes.h"
#include "platform/machine.h"

namespace {

TEST(ConventionalMemory, BlocksAreZeroFilledAndTheBudgetIsReal) {
    pc::ConventionalMemory low(4096);
    auto* a = static_cast<uint8_t*>(low.Allocate(1000));
    ASSERT_NE(a, nullptr);
    std::memset(a, 0xAB, 1000);
    low.Free(a);
    auto* b = static_cast<uint8_t*>(low.Allocate(1000));
    ASSERT_NE(b, nullptr);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(b[i], 0) << i;
    }
    // 4096 bytes hold 1000 + 16 (header) rounded, and not another 3100.
    EXPECT_EQ(low.Allocate(3100), nullptr);
    EXPECT_NE(low.Allocate(2000), nullptr);
}

TEST(ConventionalMemory, FreedNeighboursMerge) {
    pc::ConventionalMemory low(3 * 1040);
    void* a = low.Allocate(1024);
    void* b = low.Allocate(1024);
    void* c = low.Allocate(1024);
    ASSERT_TRUE(a && b && c);
    low.Free(a);
    low.Free(c);
    low.Free(b);
    EXPECT_NE(low.Allocate(3 * 1040 - 16), nullptr);
}

TEST(ConventionalMemory, RealAddressesResolveWithinTheArenaOnly) {
    pc::ConventionalMemory low(4096);
    auto* a = static_cast<uint8_t*>(low.Allocate(64));
    const uint32_t real = low.RealAddressOf(a);
    EXPECT_EQ(low.Resolve(real, 64), a);
    EXPECT_EQ(low.Resolve(real, 5000), nullptr);
    EXPECT_EQ(low.Resolve(0x00000400, 4), nullptr);
    EXPECT_THROW(low.Free(a + 1), std::logic_error);
}

// A move structure as the program builds it.
std::array<uint8_t, 16> Move(uint32_t length, uint16_t sh, uint32_t so, uint16_t dh, uint32_t dof) {
    std::array<uint8_t, 16> r{};
    StoreU32(r.data(), 0, length);
    StoreU16(r.data(), 4, sh);
    StoreU32(r.data(), 6, so);
    StoreU16(r.data(), 10, dh);
    StoreU32(r.data(), 12, dof);
    return r;
}

struct XmsCase {
    const char* what;
    uint32_t length;
    bool sourceIsBlock;
    uint16_t handle;  // 0 = the allocated block
    uint32_t blockOffset;
    uint8_t error;  // 0 = success
};

TEST(XmsDriver, MovesAreCheckedAgainstTheRules) {
    const XmsCase cases[] = {
        {"in bounds to the block", 64, false, 0, 128, 0},
        {"in bounds from the block", 64, true, 0, 128, 0},
        {"odd length", 63, false, 0, 0, 0xA7},
        {"past the block's end", 64, false, 0, 2048 - 32, 0xA6},
        {"past the block's end as source", 64, true, 0, 2048 - 32, 0xA4},
        {"unknown destination handle", 64, false, 77, 0, 0xA5},
        {"unknown source handle", 64, true, 77, 0, 0xA3},
    };
    for (const auto& c : cases) {
        pc::Emulator machine;
        pc::PcBinding bind(machine);
        pc::Regs r;
        r.ax = 0x0900;
        r.dx = 2;
        pc::CallFar(pc::Emulator::xmsEntryAddress, r);
        ASSERT_EQ(r.ax, 1);
        const uint16_t handle = c.handle ? c.handle : r.dx;
        auto* buffer = static_cast<uint8_t*>(machine.FarAlloc(64));
        const uint32_t real = machine.RealAddress(buffer, 64);
        auto record = c.sourceIsBlock ? Move(c.length, handle, c.blockOffset, 0, real)
                                      : Move(c.length, 0, real, handle, c.blockOffset);
        pc::Regs m;
        m.ax = 0x0B00;
        m.ptr = record.data();
        pc::CallFar(pc::Emulator::xmsEntryAddress, m);
        if (c.error == 0) {
            EXPECT_EQ(m.ax, 1) << c.what;
        } else {
            EXPECT_EQ(m.ax, 0) << c.what;
            EXPECT_EQ(m.bl(), c.error) << c.what;
        }
    }
}

TEST(XmsDriver, AllocationsComeFromTheCapacityInKilobytes) {
    pc::MachineConfig config;
    config.xmsKb = 10;
    pc::Emulator machine(config);
    pc::PcBinding bind(machine);
    auto allocate = [](uint16_t kb) {
        pc::Regs r;
        r.ax = 0x0900;
        r.dx = kb;
        pc::CallFar(pc::Emulator::xmsEntryAddress, r);
        return r;
    };
    pc::Regs a = allocate(6);
    ASSERT_EQ(a.ax, 1);
    EXPECT_NE(a.dx, 0);
    pc::Regs b = allocate(5);
    EXPECT_EQ(b.ax, 0);
    EXPECT_EQ(b.bl(), 0xA0);
    pc::Regs f;
    f.ax = 0x0A00;
    f.dx = a.dx;
    pc::CallFar(pc::Emulator::xmsEntryAddress, f);
    EXPECT_EQ(f.ax, 1);
    f.ax = 0x0A00;
    pc::CallFar(pc::Emulator::xmsEntryAddress, f);  // the same handle again
    EXPECT_EQ(f.ax, 0);
    EXPECT_EQ(f.bl(), 0xA2);
    EXPECT_EQ(allocate(10).ax, 1);
}

TEST(XmsDriver, ProgramBuffersOutsideTheHeapAreReachableForOneCall) {
    pc::Emulator machine;
    pc::PcBinding bind(machine);
    pc::Regs r;
    r.ax = 0x0900;
    r.dx = 1;
    pc::CallFar(pc::Emulator::xmsEntryAddress, r);
    const uint16_t handle = r.dx;
    uint32_t value = 0x12345678;
    auto put = Move(4, 0, machine.RealAddress(&value, 4), handle, 8);
    pc::Regs m;
    m.ax = 0x0B00;
    m.ptr = put.data();
    pc::CallFar(pc::Emulator::xmsEntryAddress, m);
    ASSERT_EQ(m.ax, 1);
    EXPECT_EQ(LoadU32(machine.Xms()->Block(handle)->data(), 8), 0x12345678u);
    // The address was good for that call only.
    m.ax = 0x0B00;
    pc::CallFar(pc::Emulator::xmsEntryAddress, m);
    EXPECT_EQ(m.ax, 0);
}

TEST(Machine, MultiplexAnswersFollowTheConfiguration) {
    struct Case {
        pc::WindowsMode windows;
        bool xms;
        uint8_t al1600, al4680, al4300;
    } cases[] = {
        {pc::WindowsMode::None, true, 0x00, 0x80, 0x80},
        {pc::WindowsMode::Enhanced, true, 0x03, 0x80, 0x80},
        {pc::WindowsMode::Standard, false, 0x00, 0x00, 0x00},
    };
    for (const auto& c : cases) {
        pc::MachineConfig config;
        config.windows = c.windows;
        config.xms = c.xms;
        pc::Emulator machine(config);
        pc::PcBinding bind(machine);
        for (auto [ax, al] : {std::pair{0x1600, c.al1600}, {0x4680, c.al4680}, {0x4300, c.al4300}}) {
            pc::Regs r;
            r.ax = static_cast<uint16_t>(ax);
            pc::Int86(0x2F, r);
            EXPECT_EQ(r.al(), al) << std::hex << ax;
        }
    }
}

TEST(Machine, DataFilesAreOpenedByPlainNameOnly) {
    pc::MachineConfig config;
    config.dataDir = TORVA_DATA_DIR;
    pc::Emulator machine(config);
    pc::PcBinding bind(machine);
    for (const char* name : {"../TORVAXMS.DAT", "/etc/passwd", "", "..", "A/B"}) {
        pc::Regs r;
        r.ax = 0x3D00;
        r.ptr = const_cast<char*>(name);
        pc::Int86(0x21, r);
        EXPECT_TRUE(r.carry) << name;
    }
    pc::Regs r;
    r.ax = 0x3D00;
    r.ptr = const_cast<char*>("torvaxms.dat");
    pc::Int86(0x21, r);
    EXPECT_FALSE(r.carry);
}

}  // namespace
