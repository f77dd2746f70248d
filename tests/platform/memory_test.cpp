// Conventional memory and the XMS driver of the emulated PC.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/bytes.h"
#include "platform/machine.h"
#include "tests/support/files.h"

namespace {

TEST(ConventionalMemory, BlocksAreZeroFilledAndTheBudgetIsReal) {
    pc::ConventionalMemory low(4096);
    auto* a = static_cast<uint8_t*>(low.Allocate(1000));
    ASSERT_NE(a, nullptr);
    // The block is dirtied before it is freed, so the zeros read from the next block must come
    // from Allocate clearing it, not from an arena that was still untouched.
    std::memset(a, 0xAB, 1000);
    low.Free(a);
    auto* b = static_cast<uint8_t*>(low.Allocate(1000));
    ASSERT_NE(b, nullptr);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(b[i], 0) << i;
    }
    // 4096 bytes hold 1000 + 16 (header) rounded, and not another 3100.
    EXPECT_EQ(low.Allocate(3100), nullptr);
    // The refused request must take nothing: about 3 KB is still left after the 1000-byte block,
    // and 2000 bytes fit in it.
    EXPECT_NE(low.Allocate(2000), nullptr);
}

TEST(ConventionalMemory, FreedNeighboursMerge) {
    // The arena is exactly three blocks of 1024 bytes with a 16-byte header each, so the third
    // allocation leaves no slack.
    pc::ConventionalMemory low(3 * 1040);
    void* a = low.Allocate(1024);
    void* b = low.Allocate(1024);
    void* c = low.Allocate(1024);
    ASSERT_TRUE(a && b && c);
    // The middle block is freed last, when it has a free neighbour on both sides, so one Free has
    // to join in both directions.
    low.Free(a);
    low.Free(c);
    low.Free(b);
    // The three blocks give 3120 bytes, and one header leaves 3104. This fits only if the two
    // inner headers were absorbed by the merge.
    EXPECT_NE(low.Allocate(3 * 1040 - 16), nullptr);
}

TEST(ConventionalMemory, RealAddressesResolveWithinTheArenaOnly) {
    pc::ConventionalMemory low(4096);
    auto* a = static_cast<uint8_t*>(low.Allocate(64));
    const uint32_t real = low.RealAddressOf(a);
    EXPECT_EQ(low.Resolve(real, 64), a);
    // A range is refused as a whole when its length runs out of the 4096-byte arena, even though
    // its first byte lies inside.
    EXPECT_EQ(low.Resolve(real, 5000), nullptr);
    EXPECT_EQ(low.Resolve(0x00000400, 4), nullptr);
    // Free accepts the start of a block only; a pointer one byte into it throws instead of being
    // rounded down.
    EXPECT_THROW(low.Free(a + 1), std::logic_error);
}

// A move structure as the program builds it.
std::array<uint8_t, 16> Move(uint32_t length, uint16_t sh, uint32_t so, uint16_t dh, uint32_t dof) {
    // The fields are stored at byte offsets because the 32-bit source offset sits at 6, where a
    // plain struct would normally insert padding. The last field starts at 12 and ends the record
    // at 16 bytes. With handle 0 the matching offset field holds a real-mode address.
    std::array<uint8_t, 16> r{};
    StoreU32(r.data(), 0, length);
    StoreU16(r.data(), 4, sh);
    StoreU32(r.data(), 6, so);
    StoreU16(r.data(), 10, dh);
    StoreU32(r.data(), 12, dof);
    return r;
}

// One move and its expected outcome. The block is the source or the destination according to
// sourceIsBlock, and a 64-byte conventional buffer is the other side.
struct XmsCase {
    const char* what;
    uint32_t length;
    bool sourceIsBlock;
    uint16_t handle;  // 0 = the allocated block
    uint32_t blockOffset;
    uint8_t error;  // 0 = success
};

// The XMS driver of a machine with `capacityKb` kilobytes of it, called as
// the program calls it, and the driver's host memory.
struct Xms {
    explicit Xms(uint32_t capacityKb) : machine(Config(capacityKb)), bind(machine) {}
    static pc::MachineConfig Config(uint32_t capacityKb) {
        pc::MachineConfig config;
        config.xmsKb = capacityKb;
        return config;
    }
    // Loads the registers, makes the far call and returns what the driver left in them. A non-zero
    // edx replaces dx entirely, because both share the low 16 bits, so a caller passes one or the
    // other.
    pc::Regs Call(uint8_t function, uint16_t dx = 0, uint32_t edx = 0, uint32_t ebx = 0) {
        pc::Regs r;
        r.setAh(function);
        if (edx != 0) {
            r.setEdx(edx);
        } else {
            r.dx = dx;
        }
        r.setEbx(ebx);
        pc::CallFar(pc::Emulator::xmsEntryAddress, r);
        return r;
    }
    // Uses the 32-bit request, whose size goes in EDX, so blocks above 65535 KB can be asked for.
    // EXPECT is used since ASSERT cannot leave a function that returns a value; after a failure
    // the caller still gets whatever DX holds.
    uint16_t Allocate(uint32_t kb) {
        const pc::Regs r = Call(0x89, 0, kb);
        EXPECT_EQ(r.ax, 1) << kb;
        return r.dx;
    }
    // Moves between a conventional buffer and (handle, offset).
    bool Put(uint16_t handle, uint32_t offset, const std::vector<uint8_t>& bytes) {
        auto* buffer = static_cast<uint8_t*>(machine.FarAlloc(static_cast<uint32_t>(bytes.size())));
        std::copy(bytes.begin(), bytes.end(), buffer);
        const uint32_t length = static_cast<uint32_t>(bytes.size());
        auto record = Move(length, 0, machine.RealAddress(buffer, length), handle, offset);
        // The result is kept until the buffer has been released, so a refused move does not leak
        // conventional memory.
        const bool ok = MoveRecord(record);
        machine.FarFree(buffer);
        return ok;
    }
    // Returns the bytes of the block, or an empty vector when the driver refuses the move. Tests
    // use the empty result as the sign of a failure.
    std::vector<uint8_t> Get(uint16_t handle, uint32_t offset, uint32_t length) {
        auto* buffer = static_cast<uint8_t*>(machine.FarAlloc(length));
        auto record = Move(length, handle, offset, 0, machine.RealAddress(buffer, length));
        std::vector<uint8_t> bytes;
        if (MoveRecord(record)) {
            bytes.assign(buffer, buffer + length);
        }
        machine.FarFree(buffer);
        return bytes;
    }
    // Function 0Bh with the move record; the registers it leaves.
    pc::Regs MoveCall(std::array<uint8_t, 16>& record) {
        pc::Regs m;
        m.ax = 0x0B00;
        // The record travels as a host pointer beside the 16-bit registers, so it must stay alive
        // until CallFar returns.
        m.ptr = record.data();
        pc::CallFar(pc::Emulator::xmsEntryAddress, m);
        return m;
    }
    bool MoveRecord(std::array<uint8_t, 16>& record) { return MoveCall(record).ax == 1; }
    uint64_t HostBytes() { return machine.Xms()->HostBytes(); }

    // The machine is declared before the binding, which is built from it. Members are destroyed in
    // reverse order, so the binding goes first.
    pc::Emulator machine;
    pc::PcBinding bind;
};

TEST(XmsDriver, MovesAreCheckedAgainstTheRules) {
    // The block is 2048 bytes long. A 64-byte move at offset 2016 would end at 2080, 32 bytes too
    // far, and the error code tells which side overran: A6h for the destination, A4h for the
    // source.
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
        // A new machine for each case keeps the handle and contents of one move out of the next.
        Xms x(pc::defaultXmsKb);
        const pc::Regs r = x.Call(0x09, 2);
        ASSERT_EQ(r.ax, 1);
        // The first allocation's handle is used unless the case brings its own; 77 was never given
        // out here.
        const uint16_t handle = c.handle ? c.handle : r.dx;
        auto* buffer = static_cast<uint8_t*>(x.machine.FarAlloc(64));
        const uint32_t real = x.machine.RealAddress(buffer, 64);
        auto record = c.sourceIsBlock ? Move(c.length, handle, c.blockOffset, 0, real)
                                      : Move(c.length, 0, real, handle, c.blockOffset);
        const pc::Regs m = x.MoveCall(record);
        if (c.error == 0) {
            EXPECT_EQ(m.ax, 1) << c.what;
        } else {
            EXPECT_EQ(m.ax, 0) << c.what;
            EXPECT_EQ(m.bl(), c.error) << c.what;
        }
    }
}

TEST(XmsDriver, AllocationsComeFromTheCapacityInKilobytes) {
    Xms x(10);
    const pc::Regs a = x.Call(0x09, 6);
    ASSERT_EQ(a.ax, 1);
    EXPECT_NE(a.dx, 0);
    // Six of the 10 KB are taken, so 5 KB cannot be met from the remaining 4.
    const pc::Regs b = x.Call(0x09, 5);
    EXPECT_EQ(b.ax, 0);
    EXPECT_EQ(b.bl(), 0xA0);
    EXPECT_EQ(x.Call(0x0A, a.dx).ax, 1);
    const pc::Regs again = x.Call(0x0A, a.dx);  // the same handle again
    EXPECT_EQ(again.ax, 0);
    EXPECT_EQ(again.bl(), 0xA2);
    // The full 10 KB is available again, which shows that the release returned its 6 KB and that
    // neither the refused allocation nor the second release disturbed the count.
    EXPECT_EQ(x.Call(0x09, 10).ax, 1);
}

TEST(XmsDriver, ProgramBuffersOutsideTheHeapAreReachableForOneCall) {
    Xms x(pc::defaultXmsKb);
    const uint16_t handle = x.Call(0x09, 1).dx;
    uint32_t value = 0x12345678;
    // The variable lives on the host stack, outside the emulated heap, so RealAddress has to hand
    // out a temporary address for it. The record stores that address, and sending the same record
    // twice therefore fails the second time.
    auto put = Move(4, 0, x.machine.RealAddress(&value, 4), handle, 8);
    ASSERT_EQ(x.MoveCall(put).ax, 1);
    EXPECT_EQ(LoadU32(x.machine.Xms()->Block(handle)->data(), 8), 0x12345678u);
    // The address was good for that call only.
    EXPECT_EQ(x.MoveCall(put).ax, 0);
}

// In kilobytes, one more than a 16-bit register can hold.
constexpr uint32_t kb64Mb = 65536;

TEST(Xms3, FreeMemoryIsReportedIn32BitsAndIn16BitsAtMost64Mb) {
    Xms x(3 * kb64Mb);
    x.Allocate(1000);
    const pc::Regs r = x.Call(0x88);
    // 196608 KB less 1000 leaves 195608. With a single block allocated the free memory is in one
    // piece, so the largest block and the total agree.
    EXPECT_EQ(r.eax(), 3 * kb64Mb - 1000) << "the largest free block";
    EXPECT_EQ(r.edx(), 3 * kb64Mb - 1000) << "all free memory";
    EXPECT_EQ(r.ecx(), (1088u + 3 * kb64Mb) * 1024 - 1) << "the highest address";
    EXPECT_EQ(r.bl(), 0);
    const pc::Regs old = x.Call(0x08);
    // 195608 does not fit in 16 bits, so the old query answers with its ceiling of 65535 in both
    // registers.
    EXPECT_EQ(old.ax, 0xFFFF);
    EXPECT_EQ(old.dx, 0xFFFF);

    Xms full(1000);
    full.Allocate(1000);
    EXPECT_EQ(full.Call(0x88).eax(), 0u);
    // With nothing left, the query reports zero and also sets the error code that a failed
    // allocation gives.
    EXPECT_EQ(full.Call(0x88).bl(), 0xA0);
}

TEST(Xms3, BlocksPast64MbAreAllocatedMovedAndTakeHostMemoryOnlyWhereWritten) {
    Xms x(pc::defaultXmsKb);
    const uint32_t kb = 3u * 1024 * 1024;  // three copies of a 1 GiB FAT
    const uint16_t handle = x.Allocate(kb);
    EXPECT_EQ(x.HostBytes(), 0u);
    // The start lies 6 bytes into a kilobyte, so the eight bytes written there stay within a
    // single one.
    const uint32_t far = 3000u * 1024 * 1024 + 6;  // past 64 MB, not on a kilobyte
    const std::vector<uint8_t> bytes = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(x.Put(handle, far, bytes));
    EXPECT_EQ(x.HostBytes(), 1024u) << "one kilobyte";
    EXPECT_EQ(x.Get(handle, far, 8), bytes);
    // Unwritten memory holds what extended memory holds before anything is
    // written, next to what was written too.
    EXPECT_EQ(x.Get(handle, far - 6, 6), std::vector<uint8_t>(6, pc::XmsDriver::unwrittenByte));
    EXPECT_EQ(x.Get(handle, 5, 4), std::vector<uint8_t>(4, pc::XmsDriver::unwrittenByte));
    // Clearing by whole kilobytes, as the program clears its blocks, costs
    // nothing and gives the written kilobyte back.
    for (uint32_t offset : {0u, far - 6}) {
        // Both offsets are multiples of 1024, since far - 6 is 3000 MB exactly. Each write covers
        // one kilobyte completely, which lets the driver record it as zero without storing it.
        ASSERT_TRUE(x.Put(handle, offset, std::vector<uint8_t>(1024, 0)));
    }
    EXPECT_EQ(x.HostBytes(), 0u);
    EXPECT_EQ(x.Get(handle, far - 6, 1024), std::vector<uint8_t>(1024, 0));
    // Small zero writes into cleared memory cost nothing either.
    ASSERT_TRUE(x.Put(handle, 64, std::vector<uint8_t>(4, 0)));
    EXPECT_EQ(x.HostBytes(), 0u);
    // The block's end is its end.
    EXPECT_TRUE(x.Put(handle, kb * 1024 - 2, {9, 9}));
    // One byte fits and the second does not; the move is refused as a whole.
    EXPECT_FALSE(x.Put(handle, kb * 1024 - 1, {9, 9}));
    // The two nonzero bytes at the end of the block are still held, so the release has to bring
    // the host memory back to zero.
    EXPECT_EQ(x.Call(0x0A, handle).ax, 1);
    EXPECT_EQ(x.HostBytes(), 0u);
}

TEST(Xms3, TheOldAllocationStaysWithin64Mb) {
    Xms x(3 * kb64Mb);
    EXPECT_EQ(x.Call(0x09, 0xFFFF).ax, 1);
    // After 65535 KB are taken, 196608 - 65535 = 131073 KB remain. The request is for 131074, one
    // more than that.
    const pc::Regs tooMuch = x.Call(0x89, 0, 2 * kb64Mb + 2);
    EXPECT_EQ(tooMuch.ax, 0);
    EXPECT_EQ(tooMuch.bl(), 0xA0);
}

TEST(Xms3, HandleInformationGivesTheSizeLocksAndFreeHandles) {
    Xms x(3 * kb64Mb);
    const uint16_t a = x.Allocate(kb64Mb + 5);
    x.Allocate(1);
    const pc::Regs r = x.Call(0x8E, a);
    ASSERT_EQ(r.ax, 1);
    // 65541 KB needs more than 16 bits, so the size is read from EDX.
    EXPECT_EQ(r.edx(), kb64Mb + 5);
    EXPECT_EQ(r.bh(), 0);
    EXPECT_EQ(r.cx, pc::XmsDriver::maxHandles - 2);
    const pc::Regs unknown = x.Call(0x8E, 777);
    EXPECT_EQ(unknown.ax, 0);
    EXPECT_EQ(unknown.bl(), 0xA2);
}

TEST(Xms3, ReallocationKeepsTheBytesAndTheCapacity) {
    Xms x(3 * kb64Mb);
    const uint16_t h = x.Allocate(2);
    const std::vector<uint8_t> bytes = test::Pattern(2048, 3);
    ASSERT_TRUE(x.Put(h, 0, bytes));
    struct Case {
        const char* what;
        uint16_t handle;
        uint32_t kb;
        uint8_t error;
    } cases[] = {
        {"grows past 64 MB", h, 2 * kb64Mb, 0},
        {"more than the capacity", h, 3 * kb64Mb + 1, 0xA0},
        {"unknown handle", 555, 4, 0xA2},
        {"shrinks", h, 1, 0},
    };
    for (const Case& c : cases) {
        // The handle goes in DX and the new size in EBX. The zero passed for edx makes Call load
        // dx.
        const pc::Regs r = x.Call(0x8F, c.handle, 0, c.kb);
        EXPECT_EQ(r.ax, c.error == 0 ? 1 : 0) << c.what;
        if (c.error != 0) {
            EXPECT_EQ(r.bl(), c.error) << c.what;
        }
        // This compares pointers, not text: c refers to the array element, so only the first case
        // matches. The checks must run before the last case cuts off the second kilobyte.
        if (c.what == cases[0].what) {
            EXPECT_EQ(x.Get(h, 0, 2048), bytes);
            EXPECT_EQ(x.Get(h, 2048, 2), std::vector<uint8_t>(2, pc::XmsDriver::unwrittenByte));
            // Growing to 131072 KB of 196608 leaves exactly 65536.
            EXPECT_EQ(x.Call(0x88).edx(), kb64Mb);
        }
    }
    EXPECT_EQ(x.Call(0x8E, h).edx(), 1u);
    EXPECT_EQ(x.Get(h, 0, 1024), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 1024));
    EXPECT_TRUE(x.Get(h, 1024, 2).empty()) << "past the shrunk block";
    // The refused cases changed nothing, and the shrink returned all but one kilobyte.
    EXPECT_EQ(x.Call(0x88).edx(), 3 * kb64Mb - 1);
}

TEST(Xms3, MovesBetweenBlocksAndTheTestViewAgree) {
    Xms x(4096);
    const uint16_t a = x.Allocate(4);
    const uint16_t b = x.Allocate(4);
    const std::vector<uint8_t> bytes = test::Pattern(3000, 9);
    ASSERT_TRUE(x.Put(a, 100, bytes));
    // Block to block, and within one block over its own bytes.
    auto record = Move(3000, a, 100, b, 1000);
    ASSERT_TRUE(x.MoveRecord(record));
    EXPECT_EQ(x.Get(b, 1000, 3000), bytes);
    // The two ranges overlap by 2990 bytes with the destination higher. A plain ascending copy
    // would overwrite bytes it had yet to read and repeat the first ten.
    record = Move(3000, b, 1000, b, 1010);
    ASSERT_TRUE(x.MoveRecord(record));
    EXPECT_EQ(x.Get(b, 1010, 3000), bytes);
    // The test view is the block: what either side writes, the other sees.
    std::vector<uint8_t>& view = *x.machine.Xms()->Block(b);
    ASSERT_EQ(view.size(), 4096u);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), view.begin() + 1010));
    view[4000] = 0x42;
    EXPECT_EQ(x.Get(b, 4000, 2)[0], 0x42);
    ASSERT_TRUE(x.Put(b, 0, {7, 7}));
    EXPECT_EQ(view[0], 7);
    EXPECT_EQ(x.Call(0x8F, b, 0, 5).ax, 1);
    // The block is looked up again after its size changed, instead of using the reference taken
    // before.
    EXPECT_EQ(x.machine.Xms()->Block(b)->size(), 5120u);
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
        // The first element fixes the pair type that the two braced ones convert to. Its number is
        // an int, hence the cast for AX.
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
    // Names with a path separator, a parent reference or no characters must fail with the carry
    // flag set.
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
