// STEP 4 against the layout on the disk: a rebuilt boot record that would
// put the FATs, the root directory or the clusters somewhere else than the
// boot record on the disk does is not written; one that puts right a
// damaged FAT size, where the FAT copies on the disk begin as the rebuilt
// record says, is.  And the FAT size a rebuild takes from the second copy
// when the first one was cleared.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/bytes.h"
#include "tests/volume/boot_fixture.h"
#include "tools/image/fat_volume.h"
#include "volume/boot.h"
#include "volume/boot_rebuild.h"
#include "volume/kind.h"

namespace {

using boottest::BootDisk;
using boottest::BootMachine;
using boottest::MakeDisk;
using boottest::Style;
using diskimage::BootStyle;
using diskimage::FatBits;

TEST(BeginsFat, MediaByteAndTheEndMarkOfEntryOne) {
    struct Case {
        uint32_t bits;
        std::vector<uint8_t> bytes;
        bool begins;
    };
    const Case cases[] = {
        {12, {0xF8, 0xFF, 0xFF, 0x00}, true},
        {12, {0xF0, 0xFF, 0xFF, 0x00}, false},  // another media byte
        {16, {0xF8, 0xFF, 0xFF, 0xFF}, true},
        {16, {0xF8, 0xFF, 0xFF, 0x7F}, true},   // the clean-shutdown flag cleared
        {16, {0xF8, 0xFF, 0x03, 0x00}, false},  // entry 1 links on: a FAT sector further in
        {32, {0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F}, true},
        {32, {0xF8, 0xFF, 0xFF, 0x0F, 0x05, 0x00, 0x00, 0x00}, false},  // an end mark, then a link
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> sector(512, 0);
        std::copy(c.bytes.begin(), c.bytes.end(), sector.begin());
        EXPECT_EQ(BeginsFat(sector.data(), c.bits), c.begins) << c.bits << "-bit, byte 3 " << int{c.bytes[3]};
    }
}

// Volumes whose layout is not the one the formulas make (FATs after 4
// reserved sectors, one-sector clusters, a FAT16 volume in a partition of
// type 01h): the rebuild takes the reserved count, the FAT size and the
// cluster size the FAT copies show, and STEP 4 writes it.
TEST(WriteFat16BootSector, WritesTheLayoutTheFatCopiesShow) {
    struct Case {
        const char* what;
        uint16_t kind;
        uint8_t perCluster;
        uint16_t reserved;
    };
    const Case cases[] = {
        {"FATs from sector 4", KindWin95, 4, 4},
        {"one-sector clusters", KindWin95, 1, 1},
        // Below 32744 sectors the partition has type 01h, for which the
        // formulas of the STD DOS rebuild make a FAT12 sector.
        {"a FAT16 volume in a partition of type 01h", KindStdDos, 4, 1},
    };
    for (const Case& c : cases) {
        auto options = Style(FatBits::Fat16, BootStyle::Win95, c.perCluster);
        options.reservedSectors = c.reserved;
        BootDisk disk = MakeDisk(20, options);
        ASSERT_TRUE(disk.volume.has_value()) << c.what;
        BootMachine m(disk, 3);
        ASSERT_TRUE(m.started);
        m.drive.kind = c.kind;
        ASSERT_EQ(ReadBootRecord(&m.drive), 0u);
        if (c.kind == KindWin95) {
            RebuildWin95BootSector(&m.drive);
        } else {
            RebuildStdDosBootSector(&m.drive);
        }
        const uint8_t* b = m.drive.bootRecord;
        EXPECT_EQ(LoadU16(b, Bpb::reservedSectors), c.reserved) << c.what;
        EXPECT_EQ(b[Bpb::sectorsPerCluster], c.perCluster) << c.what;
        EXPECT_EQ(LoadU16(b, Bpb::fatSize16), disk.volume->layout.fatSectors) << c.what;
        EXPECT_EQ(std::memcmp(b + 0x36, "FAT16   ", 8), 0) << c.what;
        EXPECT_TRUE(BootRecordFitsVolume(&m.drive)) << c.what;
        EXPECT_EQ(WriteFat16BootSector(&m.drive), 0) << c.what;
        EXPECT_TRUE(m.Boxes().empty()) << c.what;
        EXPECT_EQ(m.Writes(), 1u) << c.what;
    }
}

// The FAT size field of the boot sector is one too large; the FAT copies
// begin where the rebuilt sector (its size measured from the copies) puts
// them, so the rebuilt sector is written.  The field one too small, on the
// disk that a rebuilt record with that field describes, is refused.
TEST(WriteFat16BootSector, PutsRightAFatSizeTheCopiesContradict) {
    // 40 cylinders: a partition of type 04h, which the STD DOS rebuild gives
    // a FAT16 sector (below 32744 sectors, type 01h, it makes FAT12).
    BootDisk disk = MakeDisk(40, Style(FatBits::Fat16, BootStyle::Dos5, 4));
    ASSERT_TRUE(disk.volume.has_value());
    const uint32_t fatSectors = disk.volume->layout.fatSectors;
    StoreU16(disk.VolumeSector(0), Bpb::fatSize16, static_cast<uint16_t>(fatSectors + 1));
    BootMachine m(disk, 3);
    ASSERT_TRUE(m.started);
    m.drive.kind = KindStdDos;
    ASSERT_EQ(ReadBootRecord(&m.drive), 0u);
    RebuildStdDosBootSector(&m.drive);
    EXPECT_EQ(LoadU16(m.drive.bootRecord, Bpb::fatSize16), fatSectors);
    ASSERT_EQ(WriteFat16BootSector(&m.drive), 0);
    EXPECT_EQ(std::memcmp(m.VolumeSector(0).data(), m.drive.bootRecord, 512), 0);

    // A record in memory whose FAT size the copies do not confirm, over a
    // sector that they do.
    StoreU16(m.drive.bootRecord, Bpb::fatSize16, static_cast<uint16_t>(fatSectors - 1));
    EXPECT_FALSE(BootRecordFitsVolume(&m.drive));
}

// FAT copy 1 cleared: the rebuilds measure the FAT from where copy 2
// begins, and the FAT 32 rebuild no longer asks for the size (message 35).
TEST(RebuildBootRecord, FatSizeFromTheSecondCopyWhenTheFirstIsCleared) {
    for (FatBits fat : {FatBits::Fat16, FatBits::Fat32}) {
        const bool fat32 = fat == FatBits::Fat32;
        BootDisk disk = MakeDisk(fat32 ? 70 : 40, Style(fat, fat32 ? BootStyle::Fat32 : BootStyle::Dos5,
                                                          fat32 ? 1 : 4));
        ASSERT_TRUE(disk.volume.has_value());
        diskimage::ZeroFatCopy(*disk.volume, 1);
        BootMachine m(disk, 3);
        ASSERT_TRUE(m.started);
        m.drive.kind = fat32 ? KindFat32 : KindStdDos;
        ASSERT_EQ(ReadBootRecord(&m.drive), 0u);
        if (fat32) {
            RebuildFat32BootRecord(m.ctx(), &m.drive);
            EXPECT_EQ(LoadU32(m.drive.bootRecord, Bpb::fatSize32), disk.volume->layout.fatSectors);
        } else {
            RebuildStdDosBootSector(&m.drive);
            EXPECT_EQ(LoadU16(m.drive.bootRecord, Bpb::fatSize16), disk.volume->layout.fatSectors);
        }
        EXPECT_TRUE(m.Boxes().empty());
        EXPECT_TRUE(BootRecordFitsVolume(&m.drive));
    }
}

// A FAT32 primary record cleared, its backup intact with the root
// directory at cluster 3: the rebuild names cluster 2, which the backup
// contradicts, so neither copy is written.
TEST(WriteFat32BootRecord, RefusesALayoutTheBackupContradicts) {
    BootDisk disk = MakeDisk(70, Style(FatBits::Fat32, BootStyle::Fat32, 1));
    ASSERT_TRUE(disk.volume.has_value());
    StoreU32(disk.VolumeSector(BackupBootSector), Bpb::rootCluster32, 3);
    diskimage::DamagePrimaryBootSector(*disk.volume);
    BootMachine m(disk, 3);
    ASSERT_TRUE(m.started);
    m.drive.kind = KindFat32;
    RebuildFat32BootRecord(m.ctx(), &m.drive);
    ASSERT_EQ(LoadU32(m.drive.bootRecord, Bpb::rootCluster32), 2u);
    m.drive.bootStatus |= StatusRebuilt;
    m.t.Key(boottest::KeyAck);
    EXPECT_EQ(WriteFat32BootRecord(&m.drive), -1);
    EXPECT_EQ(m.Boxes(), std::vector<int>{18});
    EXPECT_EQ(m.Writes(), 0u);
}

}  // namespace
