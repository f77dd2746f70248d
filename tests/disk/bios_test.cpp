#include "disk/bios.h"

#include <gtest/gtest.h>

#include <cstring>

#include "app/context.h"
#include "disk/drives.h"
#include "disk/partition.h"
#include "mem/memory.h"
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
        {small, {0, 1, 63}, 1, {0, 2, 1}},     // from the last sector of a track
        {small, {7, 15, 63}, 1, {8, 0, 1}},    // into the next cylinder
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

}  // namespace
