// The fixed-disk extensions of the emulated BIOS (INT 13h 41h, 42h, 43h,
// 48h) on a sparse disk past the 1024 cylinders a BIOS geometry reaches.
#include <gtest/gtest.h>

#include "platform/bytes.h"
#include "platform/disk.h"
#include "platform/machine.h"
#include "tests/support/files.h"

namespace {

namespace fs = std::filesystem;

// This is 33,554,432 sectors, while CHS ends after 1024 * 255 * 63 = 16,450,560. Sector 20,000,000
// lies between the two, so it exists on the disk but needs the extensions. Changing one of these
// values must keep that order.
constexpr uint64_t diskSectors = 16ull * 1024 * 1024 * 1024 / 512;  // 16 GiB
constexpr uint64_t chsSectors = 1024ull * 255 * 63;                 // what CHS reaches
constexpr uint64_t farSector = 20'000'000;                          // past cylinder 1023

// A sparse 16 GiB image with a pattern in sector `farSector`, attached as
// BIOS disk 80h of a machine with or without the extensions.
struct BigDisk {
    explicit BigDisk(bool extensions, std::vector<pc::SectorRange> failVerify = {}) : m(Config(extensions)), bind(m) {
        test::MakeSparseFile(path(), diskSectors * 512);
        pattern = test::Pattern(512, 7);
        // The pattern goes into the image file before the disk is attached, so it is there from
        // the first BIOS call and causes no log line.
        EXPECT_TRUE(test::WriteBytesAt(path(), farSector * 512, pattern));
        pc::DiskOptions options;
        options.disks = {pc::DiskSpec{path().string(), {}}};
        options.failVerify = std::move(failVerify);
        EXPECT_EQ(pc::AttachDisks(m, options), "");
        // The sink captures `this`, so the object must stay at the address where it was built
        // while the machine can still log.
        m.SetLogSink([this](const std::string& line) { log.push_back(line); });
    }
    // It is static because it supplies the argument for `m` while the object is still under
    // construction.
    static pc::MachineConfig Config(bool extensions) {
        pc::MachineConfig config;
        config.diskExtensions = extensions;
        return config;
    }
    fs::path path() const { return dir / "big.img"; }
    // This asks the disk itself, not the BIOS, so a test can check what was stored without relying
    // on the calls it tests.
    std::vector<uint8_t> Stored(uint64_t lba) { return m.Disks()[0]->SectorStored(lba); }

    // Members are built in this order and destroyed in reverse. The directory with the image
    // therefore outlives the machine that uses it, and the machine outlives its binding.
    test::ScratchDir dir;
    pc::Emulator m;
    pc::PcBinding bind;
    std::vector<uint8_t> pattern;
    std::vector<std::string> log;
};

// A disk address packet for `count` sectors at `lba` into `buffer`.
std::array<uint8_t, 16> Packet(uint16_t count, uint32_t buffer, uint64_t lba) {
    std::array<uint8_t, 16> p{};
    // The packet starts with its own length in bytes. The sector number is 64 bits wide and is
    // stored below as two 32-bit halves, the low one first.
    p[0] = 16;
    StoreU16(p.data(), 2, count);
    StoreU32(p.data(), 4, buffer);
    StoreU32(p.data(), 8, static_cast<uint32_t>(lba));
    StoreU32(p.data(), 12, static_cast<uint32_t>(lba >> 32));
    return p;
}

pc::Regs Extended(uint8_t function, uint8_t al, std::array<uint8_t, 16>& packet) {
    pc::Regs r;
    r.setAh(function);
    r.setAl(al);
    r.setDl(0x80);
    // The packet is passed by reference because the BIOS writes the number of sectors moved back
    // into its count field, which the tests read after the call.
    r.ptr = packet.data();
    pc::Int86(0x13, r);
    return r;
}

// 48h into `record`, which says it has room for `room` bytes.
pc::Regs DriveParameters(std::array<uint8_t, 30>& record, uint16_t room) {
    // The first word serves both ways: it tells the BIOS how much room there is, and on success it
    // comes back as the size of the record written.
    StoreU16(record.data(), 0, room);
    pc::Regs r;
    r.setAh(0x48);
    r.setDl(0x80);
    r.ptr = record.data();
    pc::Int86(0x13, r);
    return r;
}

TEST(DiskExtensions, TheInstallationCheckAnswersOnlyWhenTheBiosHasThem) {
    struct Case {
        bool extensions;
        uint16_t bx;
        uint8_t drive;
        bool installed;
    } cases[] = {
        {true, 0x55AA, 0x80, true},
        {true, 0x1234, 0x80, false},  // not the signature
        {true, 0x55AA, 0x81, false},  // no such disk
        {false, 0x55AA, 0x80, false},
    };
    for (const Case& c : cases) {
        BigDisk d(c.extensions);
        pc::Regs r;
        r.setAh(0x41);
        r.bx = c.bx;
        r.setDl(c.drive);
        pc::Int86(0x13, r);
        // A clear carry flag means that the extensions are present. The answer also swaps the
        // signature, 0x55AA in and 0xAA55 out.
        EXPECT_EQ(!r.carry, c.installed) << c.extensions << " " << c.bx << " " << int{c.drive};
        if (c.installed) {
            EXPECT_EQ(r.bx, 0xAA55);
            EXPECT_EQ(r.ah(), 0x21);
            EXPECT_EQ(r.cx & 1, 1) << "the extended disk access functions";
        } else {
            EXPECT_EQ(r.ah(), pc::bios::InvalidParameter);
        }
    }
}

TEST(DiskExtensions, ExtendedReadsReachPastCylinder1023WhileFunction08StopsThere) {
    BigDisk d(true);
    pc::Regs g;
    g.setAh(0x08);
    g.setDl(0x80);
    pc::Int86(0x13, g);
    ASSERT_FALSE(g.carry);
    // The cylinder has ten bits: CH holds the low eight, and the top two bits of CL, shifted left
    // by 2, become bits 8 and 9. So 0xFF and 0x300 give 1023, and the low six bits of CL are the
    // sector.
    EXPECT_EQ(g.ch() | ((g.cl() & 0xC0u) << 2), 1023u);
    EXPECT_EQ(g.dh(), 254);
    EXPECT_EQ(g.cl() & 0x3F, 63);

    // The buffer comes from FarAlloc because the packet needs a real-mode address, which an
    // ordinary host pointer does not have.
    auto* buffer = static_cast<uint8_t*>(d.m.FarAlloc(2 * 512));
    auto packet = Packet(2, d.m.RealAddress(buffer, 2 * 512), farSector);
    const pc::Regs r = Extended(0x42, 0, packet);
    ASSERT_FALSE(r.carry);
    EXPECT_EQ(LoadU16(packet.data(), 2), 2) << "sectors transferred";
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 512), d.pattern);
    // The sector after the pattern was not written in the sparse image, so it reads as zeros. This
    // shows that the second sector came from the next place on the disk.
    EXPECT_EQ(std::vector<uint8_t>(buffer + 512, buffer + 1024), std::vector<uint8_t>(512, 0));
    EXPECT_TRUE(d.log.empty());
}

TEST(DiskExtensions, DriveParametersGiveTheRealSectorCount) {
    BigDisk d(true);
    std::array<uint8_t, 30> record{};
    pc::Regs r = DriveParameters(record, 30);
    ASSERT_FALSE(r.carry);
    EXPECT_EQ(LoadU16(record.data(), 0), 26);
    EXPECT_EQ(LoadU16(record.data(), 2) & 0x02, 0) << "1024/255/63 does not cover 16 GiB";
    EXPECT_EQ(LoadU32(record.data(), 4), 1024u);
    EXPECT_EQ(LoadU32(record.data(), 8), 255u);
    EXPECT_EQ(LoadU32(record.data(), 12), 63u);
    EXPECT_EQ(LoadU32(record.data(), 16) | (uint64_t{LoadU32(record.data(), 20)} << 32), diskSectors);
    EXPECT_EQ(LoadU16(record.data(), 24), 512);

    // The record takes 26 bytes, as the size returned above shows, so 25 is the largest room that
    // must be refused.
    r = DriveParameters(record, 25);  // too small for the record
    EXPECT_TRUE(r.carry);
}

TEST(DiskExtensions, ExtendedWritesAreLoggedAndVerifiedWhenAsked) {
    // Sector 16,450,565 lies just past what CHS reaches. It is the one sector set to fail its
    // verify.
    const uint32_t bad = static_cast<uint32_t>(chsSectors + 5);
    BigDisk d(true, {pc::SectorRange{0, bad, bad}});
    auto* buffer = static_cast<uint8_t*>(d.m.FarAlloc(512));
    const std::vector<uint8_t> ones(512, 1);
    std::copy(ones.begin(), ones.end(), buffer);
    struct Case {
        uint8_t al;
        uint64_t lba;
        bool ok;
    } cases[] = {
        {0x00, farSector, true},  // without verify
        {0x02, farSector, true},  // with verify
        {0x00, bad, true},        // the verify is not asked for
        {0x02, bad, false},       // the data is written, the verify fails
    };
    for (const Case& c : cases) {
        d.log.clear();
        // The packet is built anew for each case because the call before may have changed its
        // count to 0.
        auto packet = Packet(1, d.m.RealAddress(buffer, 512), c.lba);
        const pc::Regs r = Extended(0x43, c.al, packet);
        EXPECT_EQ(!r.carry, c.ok) << int{c.al} << " " << c.lba;
        EXPECT_EQ(d.Stored(c.lba), ones);
        // After a failed verify the count is 0 although the data is on the disk, so a zero count
        // does not prove that nothing was written.
        EXPECT_EQ(LoadU16(packet.data(), 2), c.ok ? 1 : 0);
        ASSERT_EQ(d.log.size(), 1u);
        EXPECT_EQ(d.log[0], R"({"event":"write","disk":0,"lba":)" + std::to_string(c.lba) + R"(,"count":1,"result":")" +
                                (c.ok ? R"(ok")" : R"(failed","verify":"failed")") + "}");
    }
}

TEST(DiskExtensions, RefusedRequestsTouchNothing) {
    struct Case {
        const char* what;
        bool extensions;
        uint8_t function;
        uint16_t count;
        uint64_t lba;
        bool conventionalBuffer;
        uint8_t status;
    } cases[] = {
        {"past the end", true, 0x43, 2, diskSectors - 1, true, pc::bios::SectorNotFound},
        {"far past the end", true, 0x43, 1, 1ull << 40, true, pc::bios::SectorNotFound},
        {"no sectors", true, 0x43, 0, farSector, true, pc::bios::InvalidParameter},
        {"more than one call moves", true, 0x42, 128, farSector, true, pc::bios::InvalidParameter},
        {"a buffer the BIOS cannot reach", true, 0x43, 1, farSector, false, pc::bios::InvalidParameter},
        {"no extensions: read", false, 0x42, 1, farSector, true, pc::bios::InvalidParameter},
        {"no extensions: write", false, 0x43, 1, farSector, true, pc::bios::InvalidParameter},
    };
    for (const Case& c : cases) {
        BigDisk d(c.extensions);
        auto* buffer = static_cast<uint8_t*>(d.m.FarAlloc(128 * 512));
        // The buffer is filled with ones so that a write that slipped through would differ from
        // both the pattern and the zeros checked below.
        std::fill(buffer, buffer + 128 * 512, uint8_t{1});
        auto packet = Packet(c.count, c.conventionalBuffer ? d.m.RealAddress(buffer, 512) : 0x00000400, c.lba);
        const pc::Regs r = Extended(c.function, 0, packet);
        EXPECT_TRUE(r.carry) << c.what;
        EXPECT_EQ(r.ah(), c.status) << c.what;
        // A BIOS with the extensions says that it moved no sector; one
        // without them does not know the packet.
        EXPECT_EQ(LoadU16(packet.data(), 2), c.extensions ? 0 : c.count) << c.what;
        EXPECT_EQ(d.Stored(farSector), d.pattern) << c.what;
        EXPECT_EQ(d.Stored(diskSectors - 1), std::vector<uint8_t>(512, 0)) << c.what;
        // A write past the end of the image would make the file grow.
        EXPECT_EQ(fs::file_size(d.path()), diskSectors * 512) << c.what;
    }
}

TEST(DiskExtensions, WithoutThemDriveParametersAreRefusedAndCylinderAddressingStays) {
    BigDisk d(false);
    std::array<uint8_t, 30> record{};
    pc::Regs r = DriveParameters(record, 30);
    EXPECT_TRUE(r.carry);
    // The record began as zeros, so a zero sector count shows that the refused call did not fill
    // it in.
    EXPECT_EQ(LoadU32(record.data(), 16), 0u);
    // The last sector CHS reaches reads; nothing past it is addressable.
    std::vector<uint8_t> sector(512);
    pc::Regs c;
    c.setAh(0x02);
    c.setAl(1);
    // Cylinder 1023, head 254 and sector 63 are the highest values CHS can name here. They give
    // sector 1023 * 255 * 63 + 254 * 63 + 62 = 16,450,559, which is chsSectors - 1.
    c.setCh(0xFF);
    c.setCl(0xC0 | 63);
    c.setDh(254);
    c.setDl(0x80);
    c.ptr = sector.data();
    pc::Int86(0x13, c);
    EXPECT_FALSE(c.carry);
}

}  // namespace
