// FAT32 volumes of fewer than 65525 clusters, as mkfs.fat makes them on
// small partitions (with a warning): the FAT format's count would make them
// FAT16, but their boot record, FAT copies and root cluster are FAT32's, and
// the disk confirms their layout only with that evidence.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "app/context.h"
#include "platform/bytes.h"
#include "tests/support/files.h"
#include "tests/support/outside_tools.h"
#include "tests/volume/boot_fixture.h"
#include "volume/boot.h"
#include "volume/boot_layout.h"

namespace {

using boottest::BootDisk;
using boottest::BootMachine;

// mkfs.fat formats the partition of `disk` as FAT32; on 65 cylinders, about
// 64400 one-sector clusters.
bool MakeSmallFat32(BootDisk& disk, std::string& output) {
    test::ScratchDir dir{"small-fat32"};
    const auto file = dir / "disk.img";
    test::WriteBytes(file, disk.image.bytes());
    if (test::MkfsFatAt(file, disk.extent.firstSector, disk.extent.sectors, "-F 32 -n SMALL32 --invariant", output) !=
        0) {
        return false;
    }
    disk.image.bytes() = test::ReadBytes(file);
    return true;
}

uint32_t FatStart(BootDisk& d, int copy) {
    const uint8_t* b = d.VolumeSector(0);
    return LoadU16(b, Bpb::reservedSectors) + static_cast<uint32_t>(copy) * LoadU32(b, Bpb::fatSize32);
}

void Sound(BootDisk&) {}
void GarbleFirstCopy(BootDisk& d) {
    for (uint32_t i = 0; i < LoadU32(d.VolumeSector(0), Bpb::fatSize32); ++i) {
        diskimage::GarbageSector(d.image, d.Lba(FatStart(d, 0) + i), 0xF00D + i);
    }
}
void ClearFsInfo(BootDisk& d) { std::fill_n(d.VolumeSector(1), 512, uint8_t{0}); }
// Entry 2, the root cluster's, free in both copies.
void FreeRootEntry(BootDisk& d) {
    StoreU32(d.VolumeSector(FatStart(d, 0)), 8, 0);
    StoreU32(d.VolumeSector(FatStart(d, 1)), 8, 0);
}
void ClearBothCopies(BootDisk& d) {
    for (int copy = 0; copy < 2; ++copy) {
        for (uint32_t i = 0; i < LoadU32(d.VolumeSector(0), Bpb::fatSize32); ++i) {
            diskimage::FillSector(d.image, d.Lba(FatStart(d, copy) + i), 0);
        }
    }
}

TEST(SmallFat32, TheFatCopiesTheRootClusterAndTheInformationSectorConfirmIt) {
    if (!test::HaveTools("mkfs.fat")) {
        GTEST_SKIP() << "mkfs.fat missing";
    }
    const struct Case {
        const char* what;
        void (*damage)(BootDisk&);
        bool agrees;
    } cases[] = {
        {"sound", Sound, true},
        {"first copy garbled", GarbleFirstCopy, true},
        {"information sector cleared", ClearFsInfo, false},
        {"root cluster free in both copies", FreeRootEntry, false},
        {"both copies cleared", ClearBothCopies, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BootDisk disk = boottest::MakeDisk(65);
        std::string output;
        ASSERT_TRUE(MakeSmallFat32(disk, output)) << output;
        const BpbLayout layout = LayoutOf(disk.VolumeSector(0));
        ASSERT_TRUE(layout.fat32);
        ASSERT_LT(layout.Clusters(), 65525u);
        c.damage(disk);
        BootMachine m(disk, 2);
        ASSERT_TRUE(m.started);
        m.drive.kind = KindFat32;
        ASSERT_EQ(ReadBootRecord(&m.drive), 0u);
        EXPECT_EQ(BootLayoutAgreesWithDisk(&m.drive), c.agrees);
        EXPECT_EQ(m.Writes(), 0u);
    }
}

}  // namespace
