// STEP 4 against the layout on the disk: a rebuilt boot record that would
// put the FATs, the root directory or the clusters somewhere else than the
// boot record on the disk does is not written; one that puts right a
// damaged FAT size, where the FAT copies on the disk begin as the rebuilt
// record says, is.  And the FAT size a rebuild takes from the second copy
// when the first one was cleared.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "app/context.h"
#include "disk/drives.h"
#include "platform/bytes.h"
#include "tests/support/params.h"
#include "tests/volume/boot_fixture.h"
#include "tools/image/fat_files.h"
#include "tools/image/fat_volume.h"
#include "volume/boot.h"
#include "volume/boot_layout.h"
#include "volume/boot_rebuild.h"
#include "volume/fat_image.h"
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
        BootDisk disk =
            MakeDisk(fat32 ? 70 : 40, Style(fat, fat32 ? BootStyle::Fat32 : BootStyle::Dos5, fat32 ? 1 : 4));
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
    EXPECT_EQ(m.Boxes(), std::vector<int>{44});
    EXPECT_EQ(m.Writes(), 0u);
}

// ------------------------------------------------- the layout the disk shows

// A FAT16 or FAT32 volume of the builder, with one file in its root, and
// what was done to it after.
struct LayoutCase {
    const char* what;
    FatBits bits;
    BootStyle style;
    uint16_t reserved;  // 0: the style's own
    void (*damage)(BootDisk&);
    bool agrees;
};

void Sound(BootDisk&) {}
void GarbleFirstFat(BootDisk& d) {
    for (uint32_t i = 0; i < d.volume->layout.fatSectors; ++i) {
        diskimage::GarbageSector(d.image, d.Lba(d.volume->layout.FatStart(1) + i), 0xF00D + i);
    }
}
void ClearFats(BootDisk& d) { diskimage::ZeroFatCopy(*d.volume, 0); }
void FatSizeOneMore(BootDisk& d) {
    const bool fat32 = d.volume->layout.fat == FatBits::Fat32;
    const size_t at = fat32 ? Bpb::fatSize32 : Bpb::fatSize16;
    StoreU16(d.VolumeSector(0), at, static_cast<uint16_t>(LoadU16(d.VolumeSector(0), at) + 1));
}
void ReservedOneMore(BootDisk& d) {
    StoreU16(d.VolumeSector(0), Bpb::reservedSectors,
             static_cast<uint16_t>(LoadU16(d.VolumeSector(0), Bpb::reservedSectors) + 1));
}
void TwiceTheClusterSize(BootDisk& d) { d.VolumeSector(0)[Bpb::sectorsPerCluster] *= 2; }
void HalfTheClusterSize(BootDisk& d) { d.VolumeSector(0)[Bpb::sectorsPerCluster] /= 2; }
void TotalPastThePartition(BootDisk& d) {
    const bool fat32 = d.volume->layout.fat == FatBits::Fat32;
    if (fat32 || LoadU16(d.VolumeSector(0), Bpb::totalSectors16) == 0) {
        StoreU32(d.VolumeSector(0), Bpb::totalSectors32, d.extent.sectors + 64);
    } else {
        StoreU16(d.VolumeSector(0), Bpb::totalSectors16, static_cast<uint16_t>(d.extent.sectors + 64));
    }
}
void NoBootSignature(BootDisk& d) { d.VolumeSector(0)[0x1FF] = 0; }

// The disk of a layout case: the builder's volume with one file in its
// root, then the damage.
BootDisk LayoutDisk(FatBits bits, const diskimage::VolumeOptions& options, void (*damage)(BootDisk&)) {
    BootDisk disk = MakeDisk(bits == FatBits::Fat32 ? 70 : 40, options);
    if (disk.volume) {
        std::string error;
        const std::vector<uint8_t> text(700, 'x');
        EXPECT_TRUE(diskimage::AddFile(*disk.volume, "README.TXT", text, error)) << error;
        damage(disk);
    }
    return disk;
}

TEST(BootLayoutAgreesWithDisk, TheFatCopiesTheFatSizeAndTheRootDirectoryDecide) {
    const LayoutCase cases[] = {
        {"DOS 5 FAT16, sound", FatBits::Fat16, BootStyle::Dos5, 0, Sound, true},
        {"FAT16 after 4 reserved sectors", FatBits::Fat16, BootStyle::Win95, 4, Sound, true},
        {"FAT16, first copy garbled", FatBits::Fat16, BootStyle::Win95, 4, GarbleFirstFat, true},
        {"FAT16, both copies cleared", FatBits::Fat16, BootStyle::Win95, 4, ClearFats, true},
        {"FAT16, FAT size one sector too large", FatBits::Fat16, BootStyle::Dos5, 0, FatSizeOneMore, false},
        {"FAT16, reserved count one too large", FatBits::Fat16, BootStyle::Win95, 4, ReservedOneMore, false},
        {"FAT16, cleared, reserved count one too large", FatBits::Fat16, BootStyle::Win95, 4,
         [](BootDisk& d) { ClearFats(d), ReservedOneMore(d); }, false},
        {"FAT16, twice the cluster size", FatBits::Fat16, BootStyle::Dos5, 0, TwiceTheClusterSize, false},
        {"FAT16, half the cluster size", FatBits::Fat16, BootStyle::Dos5, 0, HalfTheClusterSize, false},
        {"FAT16, a total past the partition", FatBits::Fat16, BootStyle::Dos5, 0, TotalPastThePartition, false},
        {"FAT16, no boot signature", FatBits::Fat16, BootStyle::Dos5, 0, NoBootSignature, false},
        {"FAT32, sound", FatBits::Fat32, BootStyle::Fat32, 0, Sound, true},
        {"FAT32, first copy garbled", FatBits::Fat32, BootStyle::Fat32, 0, GarbleFirstFat, true},
        {"FAT32, both copies cleared", FatBits::Fat32, BootStyle::Fat32, 0, ClearFats, true},
        {"FAT32, FAT size one sector too large", FatBits::Fat32, BootStyle::Fat32, 0, FatSizeOneMore, false},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.what);
        auto options = Style(c.bits, c.style, c.bits == FatBits::Fat32 ? 1 : 4);
        if (c.reserved != 0) {
            options.reservedSectors = c.reserved;
        }
        BootDisk disk = LayoutDisk(c.bits, options, c.damage);
        ASSERT_TRUE(disk.volume.has_value());
        BootMachine m(disk, 3);
        ASSERT_TRUE(m.started);
        m.drive.kind = c.bits == FatBits::Fat32 ? KindFat32 : KindWin95;
        ASSERT_EQ(ReadBootRecord(&m.drive), 0u);
        EXPECT_EQ(BootLayoutAgreesWithDisk(&m.drive), c.agrees);
        EXPECT_EQ(m.Writes(), 0u);
        EXPECT_TRUE(m.Boxes().empty());
    }
}

// A record of one FAT copy (mkfs.fat -f 1) is the volume's where the disk
// shows its layout and nothing begins as a FAT where a second copy would:
// then its FAT count is no fault and the volume has that one copy.  A
// count of one over two copies is a damaged count.
TEST(DiskShowsOneFat, TheSectorWhereASecondCopyWouldBeginDecides) {
    struct Case {
        const char* what;
        FatBits bits;
        uint8_t copies;  // the volume's, as formatted
        void (*damage)(BootDisk&);
        bool one;
        bool countFault;
    };
    const auto countOfOne = [](BootDisk& d) { d.VolumeSector(0)[Bpb::fatCount] = 1; };
    // The second copy's first sector lost too: the first sector after the
    // one copy the count gives no longer begins as a FAT, but the chains
    // after it are no directory.
    const auto countOfOneSecondLost = [](BootDisk& d) {
        d.VolumeSector(0)[Bpb::fatCount] = 1;
        diskimage::GarbageSector(d.image, d.Lba(d.volume->layout.FatStart(2)), 0x5EED);
    };
    const Case cases[] = {
        {"FAT16 of one copy", FatBits::Fat16, 1, Sound, true, false},
        {"FAT16 of one copy, cleared", FatBits::Fat16, 1, ClearFats, true, false},
        {"FAT32 of one copy", FatBits::Fat32, 1, Sound, true, false},
        {"FAT32 of one copy, garbled", FatBits::Fat32, 1, GarbleFirstFat, true, false},
        {"FAT16 of two copies", FatBits::Fat16, 2, Sound, false, false},
        {"FAT16 of two copies, count 1", FatBits::Fat16, 2, countOfOne, false, true},
        {"FAT32 of two copies, count 1", FatBits::Fat32, 2, countOfOne, false, true},
        {"FAT16 of two copies, count 1, second copy's first sector garbled", FatBits::Fat16, 2, countOfOneSecondLost,
         false, true},
        {"FAT32 of two copies, count 1, second copy's first sector garbled", FatBits::Fat32, 2, countOfOneSecondLost,
         false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool fat32 = c.bits == FatBits::Fat32;
        auto options = Style(c.bits, fat32 ? BootStyle::Fat32 : BootStyle::Win95, fat32 ? 1 : 4);
        options.fatCount = c.copies;
        BootDisk disk = LayoutDisk(c.bits, options, c.damage);
        ASSERT_TRUE(disk.volume.has_value());
        BootMachine m(disk, 3);
        ASSERT_TRUE(m.started);
        m.drive.kind = fat32 ? KindFat32 : KindWin95;
        m.drive.bootStatus = ValidateBootRecord(&m.drive);
        EXPECT_EQ(DiskShowsOneFat(&m.drive), c.one);
        EXPECT_EQ((m.drive.bootStatus & BootFault::fatCount) != 0, c.countFault) << boottest::Bits(m.drive.bootStatus);
        m.drive.bootLayoutConfirmed = BootLayoutAgreesWithDisk(&m.drive);
        EXPECT_EQ(FatCopies(&m.drive), c.one ? 1u : 2u);
        EXPECT_EQ(m.Writes(), 0u);
    }
}

TEST(HasBootLayoutFaults, FaultsBesideTheLayoutCountOnlyWhereTheDiskDoesNotShowIt) {
    struct Case {
        uint32_t faults;
        bool confirmed;
        bool layout;
    };
    const Case cases[] = {
        {0, true, false},
        {0, false, false},
        {BootFault::jump | BootFault::ioName | BootFault::msdosName | BootFault::mark | BootFault::heads |
             BootFault::sectorsPerTrack | BootFault::driveNumber | BootFault::extendedSignature | BootFault::typeField,
         true, false},
        {BootFault::reservedSectors | BootFault::clusterSizeValue | BootFault::clusterSizeForVolume |
             BootFault::sectorSignature | BootFault::fat32EntryCount,
         true, false},
        {BootFault::leadSignature | BootFault::backupDiffers, true, false},
        {BootFault::jump, false, true},
        {BootFault::reservedSectors, false, true},
        {BootFault::fatCount, true, true},
        {BootFault::media, true, true},
        {BootFault::bytesPerSector, true, true},
        {BootFault::fat32EntryCount, false, true},
        {BootFault::readFailed, true, true},
    };
    for (const Case& c : cases) {
        LogicalDrive drive{};
        drive.bootStatus = c.faults | StatusDamaged;
        drive.bootLayoutConfirmed = c.confirmed;
        EXPECT_EQ(HasBootLayoutFaults(&drive), c.layout) << boottest::Bits(c.faults) << c.confirmed;
    }
    // A record rebuilt in memory: its boot sector is no longer the one read.
    LogicalDrive rebuilt{};
    rebuilt.bootLayoutConfirmed = true;
    rebuilt.bootStatus = StatusRebuilt;
    rebuilt.bootRecord[0] = 0xEB;
    EXPECT_TRUE(HasBootLayoutFaults(&rebuilt));
}

// STEP 1 and STEP 4 on a FAT32 volume of the builder: what the validation
// finds, what STEP 1 keeps in memory and what STEP 4 writes.
struct Fat32Step {
    BootDisk disk = MakeDisk(70, Style(FatBits::Fat32, BootStyle::Fat32, 1));
    std::optional<BootMachine> m;

    void Run() {
        m.emplace(disk, 3);
        ASSERT_TRUE(m->started);
        m->drive.kind = KindFat32;
        m->drive.bootStatus = ValidateBootRecord(&m->drive);
        EvaluateStatus(BootStatusGroups, &m->drive.bootStatus);
        RebuildDamagedBootRecord(m->ctx(), &m->drive);
    }
    // The sectors STEP 4 wrote, by their number in the volume.
    std::vector<uint32_t> Written() {
        std::vector<uint32_t> sectors;
        for (uint32_t s = 0; s < 9; ++s) {
            if (m->VolumeSector(s) != std::vector<uint8_t>(disk.VolumeSector(s), disk.VolumeSector(s) + 512)) {
                sectors.push_back(s);
            }
        }
        return sectors;
    }
};

TEST(RebuildDamagedBootRecord, BootCodeAndNamesAloneAreReportedAndNeverWritten) {
    Fat32Step s;
    std::memcpy(s.disk.VolumeSector(0) + 0x1D8, "KERNEL  SYS", 11);
    s.disk.VolumeSector(0)[0] = 0xE9;
    s.Run();
    BootMachine& m = *s.m;
    EXPECT_EQ(m.drive.bootStatus & (BootFault::jump | BootFault::ioName), BootFault::jump | BootFault::ioName);
    EXPECT_EQ(m.drive.bootStatus & (StatusDamaged | StatusRebuilt), StatusDamaged);
    EXPECT_TRUE(m.drive.bootLayoutConfirmed);
    EXPECT_FALSE(HasBootLayoutFaults(&m.drive));
    EXPECT_EQ(std::memcmp(m.drive.bootRecord, m.drive.savedBootRecord, BootRecordBytes), 0);
    EXPECT_EQ(WriteFat32BootRecord(&m.drive), 0);
    EXPECT_EQ(m.Writes(), 0u);
    EXPECT_TRUE(m.Boxes().empty());
}

TEST(RebuildDamagedBootRecord, AnInformationSectorLostIsWrittenAlone) {
    Fat32Step s;
    std::memset(s.disk.VolumeSector(1), 0, 512);
    s.Run();
    BootMachine& m = *s.m;
    EXPECT_NE(m.drive.bootStatus & BootFault::leadSignature, 0u);
    EXPECT_EQ(m.drive.bootStatus & (StatusDamaged | StatusRebuilt), StatusRebuilt);
    EXPECT_FALSE(HasBootLayoutFaults(&m.drive));
    EXPECT_EQ(WriteFat32BootRecord(&m.drive), 0);
    EXPECT_EQ(s.Written(), std::vector<uint32_t>{1});
    const std::vector<uint8_t> fsInfo = m.VolumeSector(1);
    EXPECT_EQ(LoadU32(fsInfo.data(), 0), FsInfo::leadValue);
    EXPECT_EQ(LoadU32(fsInfo.data(), FsInfo::structureSignature - 512), FsInfo::structureValue);
    EXPECT_EQ(LoadU32(fsInfo.data(), FsInfo::freeCount - 512), s.disk.volume->freeClusters);
}

TEST(RebuildDamagedBootRecord, ABackupThatDisagreesIsWrittenAloneFromThePrimary) {
    Fat32Step s;
    StoreU32(s.disk.VolumeSector(BackupBootSector), Bpb::rootCluster32, 9);
    s.Run();
    BootMachine& m = *s.m;
    EXPECT_EQ(m.drive.bootStatus & (BootFault::backupDiffers | StatusRebuilt),
              BootFault::backupDiffers | StatusRebuilt);
    EXPECT_EQ(WriteFat32BootRecord(&m.drive), 0);
    EXPECT_EQ(m.Writes(), 1u);  // sectors 6 to 8, and nothing of the primary
    EXPECT_EQ(m.VolumeSector(6), std::vector<uint8_t>(s.disk.VolumeSector(0), s.disk.VolumeSector(0) + 512));
    for (uint32_t sector = 0; sector < 3; ++sector) {
        EXPECT_EQ(m.VolumeSector(sector),
                  std::vector<uint8_t>(s.disk.VolumeSector(sector), s.disk.VolumeSector(sector) + 512));
    }
}

// A lost boot sector comes back from the backup, whose information sector
// counts the FAT as it stood when the backup was written; STEP 1 has
// loaded the FAT the volume keeps, which STEP 4 counts, or not.
struct RestoredCounters {
    const char* name;
    bool fatLoaded;
    std::vector<uint32_t> changed;  // the sectors of 0 to 8 that STEP 4 changed
};
void PrintTo(const RestoredCounters& c, std::ostream* os) { *os << c.name; }

class ALostRecordComesBackFromItsBackup : public testing::TestWithParam<RestoredCounters> {};

TEST_P(ALostRecordComesBackFromItsBackup, AsItStandsButForTheCountersOfTheFatItKeeps) {
    Fat32Step s;
    std::vector<uint8_t> backup(s.disk.VolumeSector(BackupBootSector), s.disk.VolumeSector(BackupBootSector) + 1536);
    diskimage::DamagePrimaryBootSector(*s.disk.volume);
    s.Run();
    BootMachine& m = *s.m;
    EXPECT_EQ(m.drive.bootStatus & StatusRebuilt, StatusRebuilt);
    EXPECT_TRUE(HasBootLayoutFaults(&m.drive));
    EXPECT_EQ(std::memcmp(m.drive.bootRecord, backup.data(), BootRecordBytes), 0);
    EXPECT_TRUE(m.Boxes().empty()) << "nothing is asked";
    if (GetParam().fatLoaded) {
        ASSERT_EQ(LoadCurrentFAT32(m.ctx(), &m.drive), 0);
    }
    EXPECT_EQ(WriteFat32BootRecord(&m.drive), 0);
    // One write, of sectors 0 to 2 (the backup stays as it is); the
    // information sector takes the backup's but for its two counters.
    EXPECT_EQ(m.Writes(), 1u);
    EXPECT_EQ(s.Written(), GetParam().changed);
    std::vector<uint8_t> expected = backup;
    StoreU32(expected.data(), FsInfo::freeCount, GetParam().fatLoaded ? s.disk.volume->freeClusters : FsInfo::unknown);
    StoreU32(expected.data(), FsInfo::nextFree, GetParam().fatLoaded ? s.disk.volume->lastUsed : FsInfo::unknown);
    for (uint32_t sector = 0; sector < 3; ++sector) {
        EXPECT_EQ(m.VolumeSector(sector),
                  std::vector<uint8_t>(expected.begin() + sector * 512, expected.begin() + (sector + 1) * 512))
            << sector;
    }
    for (uint32_t sector = BackupBootSector; sector < BackupBootSector + 3; ++sector) {
        EXPECT_EQ(m.VolumeSector(sector),
                  std::vector<uint8_t>(s.disk.VolumeSector(sector), s.disk.VolumeSector(sector) + 512))
            << sector;
    }
    if (GetParam().fatLoaded) {
        UnLoadCurrentFAT(m.ctx(), &m.drive);
    }
}

const RestoredCounters restoredCounters[] = {
    // The counters of the FAT are those the primary had.
    {"counted_from_the_fat_loaded", true, {0}},
    {"unknown_without_the_fat", false, {0, 1}},
};
INSTANTIATE_TEST_SUITE_P(Cases, ALostRecordComesBackFromItsBackup, testing::ValuesIn(restoredCounters),
                         test::ParamName());

}  // namespace
