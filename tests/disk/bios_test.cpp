#include "disk/bios.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "app/context.h"
#include "disk/drives.h"
#include "disk/partition.h"
#include "mem/memory.h"
#include "platform/bytes.h"
#include "platform/disk.h"
#include "tests/support/files.h"
#include "tests/support/volume_fixture.h"

namespace {

using test::Drive;

TEST(Chs, PackingFollowsThePartitionEntryLayout) {
    uint16_t cylinder = 0, sector = 0;
    UnpackChs(0x8101, &cylinder, &sector);
    EXPECT_EQ(sector, 1);
    EXPECT_EQ(cylinder, 0x81);
    UnpackChs(0x01C1, &cylinder, &sector);
    EXPECT_EQ(sector, 1);
    EXPECT_EQ(cylinder, 0x301);
    uint16_t word = 0;
    PackChs(&word, 0x301, 1);
    EXPECT_EQ(word, 0x01C1);
    PackChs(&word, 1023, 63);
    UnpackChs(word, &cylinder, &sector);
    EXPECT_EQ(cylinder, 1023);
    EXPECT_EQ(sector, 63);
}

TEST(Chs, SectorNumbersCountThroughTheGeometry) {
    const PhysicalDrive d = Drive(1024, 16, 63);
    EXPECT_EQ(ChsToSector(&d, 0, 1, 0), 0u);
    EXPECT_EQ(ChsEndToSector(&d, 15, 63, 0), d.sectorsPerCylinder);
    EXPECT_EQ(ChsToSector(&d, 1, 1, 0), 63u);
    EXPECT_EQ(ChsEndToSector(&d, 15, 63, 99), 100800u);
}

LogicalDrive VolumeAt(const PhysicalDrive& d, uint16_t cylinder, uint16_t head, uint16_t sector,
                      uint8_t type = TypeFat16) {
    LogicalDrive v{};
    v.geometry = d;
    SetEntryStart(v.partitionSectorToWrite, 1, {cylinder, head, sector});
    v.partitionSectorToWrite[EntryOffset(1) + EntryType] = type;
    return v;
}

TEST(VolumeSectorToChs, CountsFromTheVolumesStartAddress) {
    struct Case {
        PhysicalDrive drive;
        ChsAddress start;
        uint32_t relative;
        ChsAddress expected;
    };
    const PhysicalDrive small = Drive(1024, 16, 63);
    const PhysicalDrive wide = Drive(1024, 255, 63);
    const Case cases[] = {
        {small, {0, 1, 1}, 0, {0, 1, 1}},
        {small, {0, 1, 1}, 62, {0, 1, 63}},
        {small, {0, 1, 1}, 63, {0, 2, 1}},
        {small, {0, 1, 1}, 15 * 63, {1, 0, 1}},
        {small, {0, 1, 63}, 1, {0, 2, 1}},       // from the last sector of a track
        {small, {7, 15, 63}, 1, {8, 0, 1}},      // into the next cylinder
        {wide, {0, 254, 1}, 5 * 63, {1, 4, 1}},  // a head sum above 255
        {wide, {1022, 0, 1}, 255 * 63 + 2, {1023, 0, 3}},
    };
    for (const Case& c : cases) {
        const LogicalDrive v = VolumeAt(c.drive, c.start.cylinder, c.start.head, c.start.sector);
        DiskRequest q{};
        ASSERT_EQ(VolumeSectorToChs(&v, c.relative, &q), 0) << c.relative;
        EXPECT_EQ(q.cylinder, c.expected.cylinder) << c.relative;
        EXPECT_EQ(q.head, c.expected.head) << c.relative;
        EXPECT_EQ(q.sector, c.expected.sector) << c.relative;
    }
}

TEST(VolumeSectorToChs, RefusesWhatARequestCannotReach) {
    const PhysicalDrive d = Drive(1024, 16, 63);
    DiskRequest q{};
    const LogicalDrive beyond = VolumeAt(d, 1020, 0, 1);
    EXPECT_EQ(VolumeSectorToChs(&beyond, 3 * d.sectorsPerCylinder, &q), 0);
    EXPECT_EQ(VolumeSectorToChs(&beyond, 4 * d.sectorsPerCylinder, &q), -1);
    const LogicalDrive extendedOnly = VolumeAt(d, 0, 1, 1, TypeExtended);
    EXPECT_EQ(VolumeSectorToChs(&extendedOnly, 0, &q), -1);
    const LogicalDrive badStart = VolumeAt(d, 0, 16, 1);
    EXPECT_EQ(VolumeSectorToChs(&badStart, 0, &q), -1);
    const LogicalDrive sectorZero = VolumeAt(d, 0, 1, 0);
    EXPECT_EQ(VolumeSectorToChs(&sectorZero, 0, &q), -1);
}

TEST(BiosHardDisks, CountsAndDescribesEveryDisk) {
    {
        test::TestMachine t;
        EXPECT_EQ(CountBiosHardDisks(), 0);
    }
    test::TestMachine t;
    t.machine.AttachDisk(pc::FixedDisk::FromImage(std::vector<uint8_t>(512), pc::DiskGeometry{1024, 255, 63}));
    t.machine.AttachDisk(pc::FixedDisk::FromImage(std::vector<uint8_t>(512), pc::DiskGeometry{40, 16, 63}));
    ASSERT_EQ(CountBiosHardDisks(), 2);
    AppContext ctx{};
    uint16_t index = 0;
    ASSERT_EQ(CreatePhysicalDrive(&ctx, 0x80, &index), 0);
    ASSERT_EQ(CreatePhysicalDrive(&ctx, 0x81, &index), 0);
    EXPECT_EQ(index, 2);
    const auto* first = static_cast<const PhysicalDrive*>(ctx.physicalDrives->data);
    const auto* second = static_cast<const PhysicalDrive*>(ctx.physicalDrives->next->data);
    EXPECT_EQ(first->biosDriveNumber, 0x80);
    EXPECT_EQ(first->physicalIndex, 0);
    EXPECT_EQ(first->heads, 255);
    EXPECT_EQ(first->sectorsPerTrack, 63);
    EXPECT_EQ(first->lastCylinder, 1023);
    EXPECT_EQ(first->sectorsPerCylinder, 16065u);
    EXPECT_EQ(first->chainCylinder, 0);
    EXPECT_EQ(second->biosDriveNumber, 0x81);
    EXPECT_EQ(second->physicalIndex, 1);
    EXPECT_EQ(second->lastCylinder, 39);
    ListFreeAll(ctx.physicalDrives);
}

TEST(BiosSectorIo, AWriteIsJudgedByItsVerify) {
    test::TestMachine t;
    diskimage::DiskImage image(diskimage::Geometry{10, 4, 17});
    pc::FixedDisk& disk = test::Attach(t, image);
    disk.AddFailVerify(20, 20);
    disk.AddBadSectors(30, 30);
    std::vector<uint8_t> data(3 * 512, 0x5A);
    // Three sectors written and verified.
    DiskRequest q{0, 3, 0, 1, 1};  // sectors 17 to 19
    EXPECT_EQ(BiosSectorIo(BiosWrite, &q, data.data()), 0);
    EXPECT_EQ(disk.SectorStored(19), std::vector<uint8_t>(512, 0x5A));
    // The data reached the disk, but its verify fails: a failed write.
    q = DiskRequest{0, 1, 0, 4, 1};  // sector 20
    EXPECT_EQ(BiosSectorIo(BiosWrite, &q, data.data()), -1);
    EXPECT_EQ(disk.SectorStored(20), std::vector<uint8_t>(512, 0x5A));
    // A write the disk refuses stays a failure.
    q = DiskRequest{0, 1, 0, 14, 1};  // sector 30
    EXPECT_EQ(BiosSectorIo(BiosWrite, &q, data.data()), -1);
    EXPECT_EQ(BiosSectorIo(BiosRead, &q, data.data()), -1);
    q = DiskRequest{0, 1, 0, 13, 1};
    EXPECT_EQ(BiosSectorIo(BiosRead, &q, data.data()), 0);
    EXPECT_EQ(t.Events("write").size(), 3u);
}

TEST(VolumeSectors, ReadAndWriteRelativeToTheVolume) {
    test::TestMachine t;
    diskimage::DiskImage image(diskimage::Geometry{10, 4, 17});
    std::memset(image.Sector(17 + 5), 0x33, 512);  // volume sector 5 from (0, 1, 1)
    pc::FixedDisk& disk = test::Attach(t, image);
    const LogicalDrive v = VolumeAt(Drive(10, 4, 17), 0, 1, 1);
    std::vector<uint8_t> buffer(2 * 512);
    ASSERT_EQ(ReadVolumeSectors(&v, 5, 2, buffer.data()), 0);
    EXPECT_EQ(buffer[0], 0x33);
    EXPECT_EQ(buffer[512], 0);
    std::memset(buffer.data(), 0x44, buffer.size());
    ASSERT_EQ(WriteVolumeSectors(&v, 16, 2, buffer.data()), 0);  // sectors 33 and 34
    EXPECT_EQ(disk.SectorStored(34), std::vector<uint8_t>(512, 0x44));
    EXPECT_EQ(ReadVolumeSectors(&v, 10 * 68, 1, buffer.data()), -1);  // past the disk
    const LogicalDrive none = VolumeAt(Drive(10, 4, 17), 0, 1, 1, 0x07);
    EXPECT_EQ(WriteVolumeSectors(&none, 0, 1, buffer.data()), -1);
    EXPECT_EQ(t.Events("write").size(), 1u);
}

// A sparse 16 GiB disk file, BIOS disk 80h of a started program, with a
// pattern in sector `farSector`; its PhysicalDrive as STEP 1 makes it.
struct BigDisk {
    static constexpr uint64_t sectors = 16ull * 1024 * 1024 * 1024 / 512;
    static constexpr uint32_t chsSectors = 1024u * 255 * 63;
    static constexpr uint32_t farSector = 20'000'000;

    explicit BigDisk(bool extensions) : t(Config(extensions)) {
        test::MakeSparseFile(path(), sectors * 512);
        pattern = test::Pattern(512, 5);
        EXPECT_TRUE(test::WriteBytesAt(path(), uint64_t{farSector} * 512, pattern));
        pc::DiskOptions options;
        options.disks = {pc::DiskSpec{path().string(), {}}};
        EXPECT_EQ(pc::AttachDisks(t.machine, options), "");
        EXPECT_TRUE(t.StartProgram());
        uint16_t index = 0;
        EXPECT_EQ(CreatePhysicalDrive(&ctx, 0x80, &index), 0);
        drive = *static_cast<const PhysicalDrive*>(ctx.physicalDrives->data);
    }
    ~BigDisk() { ListFreeAll(ctx.physicalDrives); }
    static pc::MachineConfig Config(bool extensions) {
        pc::MachineConfig config = test::DefaultConfig();
        config.diskExtensions = extensions;
        return config;
    }
    std::filesystem::path path() const { return dir / "big.img"; }
    std::vector<uint8_t> Stored(uint64_t lba) { return t.machine.Disks()[0]->SectorStored(lba); }

    test::ScratchDir dir;
    test::TestMachine t;
    AppContext ctx{};
    PhysicalDrive drive{};
    std::vector<uint8_t> pattern;
};

TEST(VolumeSectors, PastCylinder1023TheDiskExtensionsReachThem) {
    BigDisk d(true);
    EXPECT_EQ(d.drive.diskExtensions, 1);
    EXPECT_EQ(d.drive.lastCylinder, 1023);
    const LogicalDrive v = VolumeAt(d.drive, 0, 1, 1, TypeFat32Lba);  // sector 63
    const uint32_t far = BigDisk::farSector - 63;
    std::vector<uint8_t> buffer(2 * 512);
    ASSERT_EQ(ReadVolumeSectors(&v, far, 1, buffer.data()), 0);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 512), d.pattern);
    // A request that begins below the limit and ends past it, and one past
    // it, written.
    const uint32_t across = BigDisk::chsSectors - 63 - 1;
    std::fill(buffer.begin(), buffer.end(), uint8_t{0x6B});
    ASSERT_EQ(WriteVolumeSectors(&v, across, 2, buffer.data()), 0);
    ASSERT_EQ(WriteVolumeSectors(&v, far + 1, 1, buffer.data()), 0);
    for (uint64_t lba :
         {uint64_t{BigDisk::chsSectors} - 1, uint64_t{BigDisk::chsSectors}, uint64_t{BigDisk::farSector} + 1}) {
        EXPECT_EQ(d.Stored(lba), std::vector<uint8_t>(512, 0x6B)) << lba;
    }
    const auto writes = d.t.Events("write");
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_NE(writes[0].find("\"lba\":" + std::to_string(BigDisk::chsSectors - 1) + ",\"count\":2"), std::string::npos);
    EXPECT_TRUE(d.t.Events("box").empty());
    // Past the disk's end nothing is reached.
    EXPECT_EQ(ReadVolumeSectors(&v, static_cast<uint32_t>(BigDisk::sectors - 63), 1, buffer.data()), -1);
}

TEST(VolumeSectors, AnEntryPastCylinder1023StartsWhereItsLbaFieldsSay) {
    BigDisk d(true);
    LogicalDrive v = VolumeAt(d.drive, 1023, 254, 63, TypeFat32Lba);
    StoreU32(v.partitionSectorToWrite + EntryOffset(1), EntryRelativeSector, BigDisk::farSector);
    uint32_t start = 0;
    ASSERT_TRUE(VolumeStartSector(&v, &start));
    EXPECT_EQ(start, BigDisk::farSector);
    std::vector<uint8_t> buffer(512);
    ASSERT_EQ(ReadVolumeSectors(&v, 0, 1, buffer.data()), 0);
    EXPECT_EQ(buffer, d.pattern);
    // An entry of a partition sector that itself lies past the limit counts
    // from that sector's number, which no cylinder can name.
    LogicalDrive logical = VolumeAt(d.drive, 1023, 254, 63, TypeFat32Lba);
    logical.geometry.chainSector = BigDisk::farSector - 2048;
    logical.geometry.chainCylinder = 1023;
    StoreU32(logical.partitionSectorToWrite + EntryOffset(1), EntryRelativeSector, 2048);
    ASSERT_TRUE(VolumeStartSector(&logical, &start));
    EXPECT_EQ(start, BigDisk::farSector);
    // An entry within the limit starts at its address, whatever its fields.
    LogicalDrive low = VolumeAt(d.drive, 2, 0, 1, TypeFat32Lba);
    StoreU32(low.partitionSectorToWrite + EntryOffset(1), EntryRelativeSector, BigDisk::farSector);
    ASSERT_TRUE(VolumeStartSector(&low, &start));
    EXPECT_EQ(start, 2u * 255 * 63);
}

TEST(DiskSectors, WithoutTheExtensionsAReadPastTheLimitNamesItAndNothingIsWrittenAfter) {
    BigDisk d(false);
    std::vector<uint8_t> buffer(512, 0x6B);
    d.t.Keys({test::KeyAck});
    EXPECT_EQ(ReadDiskSectors(&d.drive, BigDisk::farSector, 1, buffer.data()), -1);
    EXPECT_TRUE(MetCylinderLimit(&d.drive));
    const auto boxes = d.t.Events("box");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].find("\"number\":52"), std::string::npos);
    EXPECT_EQ(WriteDiskSectors(&d.drive, 0, 1, buffer.data()), -1);
    EXPECT_TRUE(d.t.Events("write").empty());
}

TEST(VolumeSectors, WithoutTheExtensionsThePastLimitIsNamedOnceAndNothingWrittenAfter) {
    BigDisk d(false);
    EXPECT_EQ(d.drive.diskExtensions, 0);
    const LogicalDrive v = VolumeAt(d.drive, 0, 1, 1, TypeFat32Lba);
    std::vector<uint8_t> buffer(2 * 512, 0x6B);
    // Within the limit every request goes as it always went.
    ASSERT_EQ(WriteVolumeSectors(&v, BigDisk::chsSectors - 63 - 1, 1, buffer.data()), 0);
    d.t.Keys({test::KeyAck, test::KeyAck});
    EXPECT_EQ(ReadVolumeSectors(&v, BigDisk::farSector - 63, 1, buffer.data()), -1);
    EXPECT_EQ(ReadVolumeSectors(&v, BigDisk::farSector - 63, 1, buffer.data()), -1);
    EXPECT_EQ(WriteVolumeSectors(&v, BigDisk::chsSectors - 63 - 1, 2, buffer.data()), -1);
    // The disk was not read whole: a write within the limit is refused too,
    // by the volume's requests and by the disk's.
    EXPECT_EQ(WriteVolumeSectors(&v, 0, 1, buffer.data()), -1);
    EXPECT_EQ(WriteDiskSectors(&d.drive, 0, 1, buffer.data()), -1);
    EXPECT_TRUE(MetCylinderLimit(&d.drive));
    const auto boxes = d.t.Events("box");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].find("\"number\":52"), std::string::npos);
    EXPECT_NE(boxes[0].find("Hard disk 1 reaches past cylinder 1023 (about 8.4 GB)"), std::string::npos);
    EXPECT_EQ(d.t.Events("write").size(), 1u) << "only the write within the limit, before it was met";
    EXPECT_EQ(d.Stored(BigDisk::chsSectors), std::vector<uint8_t>(512, 0));
}

}  // namespace
