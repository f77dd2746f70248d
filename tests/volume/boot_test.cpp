/*
 * Checks how a boot record on the disk is judged and how positions on the volume are worked out
 * from it. Fat16Volume and Fat32Volume each hold a machine and a sound record; ValidateChanged
 * alters a copy of that record, puts it on the disk and runs ValidateBootRecord, which reads it
 * back and returns a mask of fault bits. Bits turns that mask into text, such as "4 5 " for bits 4
 * and 5. The geometry tests need no machine: they fill a LogicalDrive by hand and compare with the
 * image builder's layout or with worked numbers.
 */
#include "volume/boot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "tests/volume/boot_fixture.h"
#include "volume/boot_rebuild.h"
#include "volume/kind.h"

namespace {

using boottest::Bits;
using boottest::BootDisk;
using boottest::BootMachine;
using boottest::MakeDisk;
using boottest::Style;
using diskimage::BootStyle;
using diskimage::FatBits;

// Writes sectors of the volume straight to the machine's disk.
void PutSectors(BootMachine& m, uint32_t relative, const uint8_t* bytes, uint32_t count) {
    uint32_t done = 0;
    ASSERT_EQ(m.disk().Write(m.firstSector + relative, count, bytes, done), pc::bios::Ok);
}

// The validation of the sound record `sound` (whole sectors) written to
// the volume with the bytes of `changes` changed.
uint32_t ValidateChanged(BootMachine& m, std::span<const uint8_t> sound,
                         const std::vector<std::pair<size_t, uint8_t>>& changes) {
    // Changes go into a fresh copy, so they do not add up over several calls. The size must be a
    // multiple of 512: one sector for FAT16, three for FAT 32.
    std::vector<uint8_t> record(sound.begin(), sound.end());
    for (const auto& [offset, value] : changes) {
        record[offset] = value;
    }
    PutSectors(m, 0, record.data(), static_cast<uint32_t>(record.size() / 512));
    return ValidateBootRecord(&m.drive);
}

// A small disk whose partition entry claims `claimedSectors`: the FAT16
// rules judge a volume of 128 MB and more sound, and the validation reads
// only the boot record.  Its boot sector is a rebuilt one of the kind.
struct Fat16Volume {
    explicit Fat16Volume(uint16_t kind, uint8_t driveIndex = 3, uint32_t claimedSectors = 300000)
        : disk(MakeDisk(4)), m(disk, driveIndex) {
        // Entry and kind have to be set before the rebuild, which takes the total and the cluster
        // size from the entry: 300000 sectors give 8 sectors per cluster. With the default drive
        // index 3 the Win95 rebuild asks nothing.
        StoreU32(m.drive.partitionSectorToWrite + EntryOffset(0), EntryTotalSectors, claimedSectors);
        m.drive.partitionSectorToWrite[EntryOffset(0) + EntryType] = 0x06;
        m.drive.kind = kind;
        if (kind == KindWin95) {
            RebuildWin95BootSector(&m.drive);
        } else {
            RebuildStdDosBootSector(&m.drive);
        }
        std::memcpy(sound, m.drive.bootRecord, 512);
    }
    uint32_t Validate(const std::vector<std::pair<size_t, uint8_t>>& changes) {
        return ValidateChanged(m, sound, changes);
    }
    // disk has to stay ahead of m: members are set up in the order of their declaration, and m is
    // built from disk.
    BootDisk disk;
    BootMachine m;
    uint8_t sound[512];
};

TEST(ValidateBootRecord, RebuiltFat16SectorsAreSound) {
    for (uint16_t kind : {KindStdDos, KindWin95}) {
        Fat16Volume v(kind);
        ASSERT_TRUE(v.m.started);
        EXPECT_EQ(Bits(v.Validate({})), "") << kind;
        EXPECT_EQ(std::memcmp(v.m.drive.savedBootRecord, v.m.drive.bootRecord, BootRecordBytes), 0);
    }
    // Drive C's variant A (Yes to message 33) is sound too.
    BootDisk disk = MakeDisk(4);
    BootMachine m(disk, 2);
    StoreU32(m.drive.partitionSectorToWrite + EntryOffset(0), EntryTotalSectors, 300000);
    m.drive.kind = KindWin95;
    m.t.Key(boottest::KeyYes);
    RebuildWin95BootSector(&m.drive);
    // Makes sure that variant A is what gets judged; variant B has 0x3E here.
    ASSERT_EQ(m.drive.bootRecord[1], 0x3C);
    PutSectors(m, 0, m.drive.bootRecord, 1);
    EXPECT_EQ(Bits(ValidateBootRecord(&m.drive)), "");
}

TEST(ValidateBootRecord, EachFat16FaultSetsItsBit) {
    struct Case {
        std::vector<std::pair<size_t, uint8_t>> changes;
        uint16_t kind;
        std::string bits;
    };
    // Win95 takes 0x3D for its wrong jump because 0x3C and 0x3E belong to its two variants, while
    // for StdDos 0x3E is already wrong. The volume asks for 8 sectors per cluster: 16 is an
    // allowed value but not the right one, so only bit 4 is set; 2 is not allowed at all, so bit 5
    // joins it.
    const Case cases[] = {
        {{{0x01, 0x3D}}, KindWin95, "1 "},   {{{0x01, 0x3E}}, KindStdDos, "1 "},  {{{0x38, 'X'}}, KindWin95, "13 "},
        {{{0x36, 'X'}}, KindStdDos, "13 "},  {{{0x1EE, 0x7E}}, KindWin95, "17 "}, {{{0x1DA, 'X'}}, KindWin95, "15 "},
        {{{0x1E8, 'X'}}, KindStdDos, "15 "}, {{{0x1E5, 'X'}}, KindWin95, "16 "},  {{{0x1F3, 'X'}}, KindStdDos, "16 "},
        {{{0x0C, 0x04}}, KindWin95, "2 "},   {{{0x0E, 0x02}}, KindWin95, "3 "},   {{{0x10, 0x01}}, KindStdDos, "6 "},
        {{{0x15, 0xF0}}, KindWin95, "7 "},   {{{0x26, 0x28}}, KindWin95, "12 "},  {{{0x1FF, 0x00}}, KindStdDos, "14 "},
        {{{0x18, 32}}, KindWin95, "8 "},     {{{0x1A, 8}}, KindWin95, "9 "},      {{{0x24, 0x00}}, KindWin95, "11 "},
        {{{0x0D, 16}}, KindWin95, "4 "},  // an allowed size, not the one for the volume
        {{{0x0D, 2}}, KindStdDos, "4 5 "},
    };
    for (const Case& c : cases) {
        Fat16Volume v(c.kind);
        ASSERT_TRUE(v.m.started);
        EXPECT_EQ(Bits(v.Validate(c.changes)), c.bits) << c.kind << " at " << std::hex << c.changes[0].first;
    }
}

TEST(ValidateBootRecord, SmallFat16VolumeWithFourSectorsPerClusterIsDamaged) {
    // Below 128 MB the table asks for 4 sectors per cluster, which the value
    // test never accepts.
    BootDisk disk = MakeDisk(20, Style(FatBits::Fat16, BootStyle::Win95, 4));
    BootMachine m(disk);
    ASSERT_TRUE(m.started);
    m.drive.kind = KindWin95;
    // Bit 4 stays clear because 4 is the size the table gives for these 20097 sectors; only the
    // test of the value itself fails.
    EXPECT_EQ(Bits(ValidateBootRecord(&m.drive)), "5 ");
}

TEST(ValidateBootRecord, UnreadableBootRecordSetsOnlyBitZero) {
    BootDisk disk = MakeDisk(70, Style(FatBits::Fat32, BootStyle::Fat32, 1));
    BootMachine m(disk);
    ASSERT_TRUE(m.started);
    m.drive.kind = KindFat32;
    // One bad sector in the middle of the three fails the read of the whole record. No field test
    // adds its bit after that, although a record full of 0x5A would fail them: the result is bit 0
    // alone.
    m.disk().AddBadSectors(m.firstSector + 1, m.firstSector + 1);
    std::memset(m.drive.bootRecord, 0x5A, BootRecordBytes);
    EXPECT_EQ(ValidateBootRecord(&m.drive), 1u);
    EXPECT_EQ(std::memcmp(m.drive.savedBootRecord, m.drive.bootRecord, BootRecordBytes), 0);
}

TEST(ValidateBootRecord, OtherKindsRunNoTest) {
    BootDisk disk = MakeDisk(4);
    BootMachine m(disk);
    ASSERT_TRUE(m.started);
    m.drive.kind = 7;
    EXPECT_EQ(ValidateBootRecord(&m.drive), 0u);
}

// ---------------------------------------------------------------- FAT 32

struct Fat32Volume {
    explicit Fat32Volume(diskimage::VolumeOptions options = Style(FatBits::Fat32, BootStyle::Fat32, 1))
        : disk(MakeDisk(70, options)), m(disk) {
        m.drive.kind = KindFat32;
        // The sound record comes from the image builder, not from a rebuild, so the validation is
        // measured against a record made independently of RebuildFat32BootRecord.
        std::memcpy(sound, disk.VolumeSector(0), BootRecordBytes);
    }
    uint32_t Validate(const std::vector<std::pair<size_t, uint8_t>>& changes) {
        return ValidateChanged(m, sound, changes);
    }
    BootDisk disk;
    BootMachine m;
    uint8_t sound[BootRecordBytes];
};

TEST(ValidateBootRecord, SoundFat32Volume) {
    Fat32Volume v;
    ASSERT_TRUE(v.m.started);
    EXPECT_EQ(Bits(v.Validate({})), "");
}

TEST(ValidateBootRecord, EachFat32FaultSetsItsBit) {
    struct Case {
        std::vector<std::pair<size_t, uint8_t>> changes;
        std::string bits;
    };
    // Bit 23 means that the record differs from its backup. It joins other bits where the changed
    // field is among those compared, such as the cluster size; a wrong reserved count sets bit 3
    // alone. 256 FAT sectors hold 32768 entries, too few for 70465 clusters, hence bit 24. A
    // cluster size of 8 is an allowed value and 2 is not, so only 2 sets bit 5.
    const Case cases[] = {
        {{{0x01, 0x3C}}, "1 "},
        {{{0x54, '6'}}, "13 "},
        {{{0x1EE, 0x7F}}, "17 "},
        {{{0x1D8, 'X'}}, "15 "},
        {{{0x1E3, 'X'}}, "16 "},
        {{{0x0C, 0x04}}, "2 "},
        {{{0x0E, 33}}, "3 "},
        {{{0x10, 1}}, "6 "},
        {{{0x15, 0xF0}}, "7 "},
        {{{0x42, 0x28}}, "12 "},
        {{{0x5FE, 0x00}}, "14 "},  // only the third sector's signature
        {{{0x16, 1}}, "18 "},
        {{{0x30, 2}}, "19 "},
        {{{0x32, 0xFF}, {0x33, 0xFF}}, "20 "},  // no backup: nothing to compare
        {{{0x200, 'X'}}, "21 "},
        {{{0x3E4, 'X'}}, "22 "},
        {{{0x18, 32}}, "8 "},
        {{{0x1A, 8}}, "9 "},
        {{{0x40, 0x00}}, "11 "},
        {{{0x43, 0x01}}, "23 "},  // serial, low half
        {{{0x45, 0x01}}, ""},     // serial, high half
        {{{0x2C, 3}}, "23 "},
        {{{0x24, 0x00}, {0x25, 0x01}, {0x26, 0}, {0x27, 0}}, "23 24 "},  // 256 sectors: too few entries
        {{{0x0D, 2}}, "4 5 23 "},
        {{{0x0D, 8}}, "4 23 "},
    };
    for (const Case& c : cases) {
        Fat32Volume v;
        ASSERT_TRUE(v.m.started);
        EXPECT_EQ(Bits(v.Validate(c.changes)), c.bits) << "at " << std::hex << c.changes[0].first;
    }
}

TEST(ValidateBootRecord, Fat32BackupThatCannotBeComparedPasses) {
    {
        Fat32Volume unreadable;
        ASSERT_TRUE(unreadable.m.started);
        // The changed root cluster would set bit 23 if the backup could be read, as the table
        // above shows. With sectors 6 to 8 bad the comparison is left out, and no bit reports
        // that.
        unreadable.m.disk().AddBadSectors(unreadable.m.firstSector + 6, unreadable.m.firstSector + 8);
        EXPECT_EQ(Bits(unreadable.Validate({{0x2C, 3}})), "");
    }
    // A backup place beyond the volume is not read.
    Fat32Volume outside;
    ASSERT_TRUE(outside.m.started);
    // The backup place 0xFFF0 is sector 65520, inside the real volume of 70497 sectors. Claiming
    // 65000 puts it beyond the end, so only the wrong place itself, bit 20, is reported.
    StoreU32(outside.m.drive.partitionSectorToWrite + EntryOffset(0), EntryTotalSectors, 65000);
    EXPECT_EQ(Bits(outside.Validate({{0x32, 0xF0}, {0x33, 0xFF}})), "20 ");
}

TEST(ExpectedReservedSectors, FirstSectorBeginningWithTheMediaByte) {
    struct Case {
        uint16_t reserved;
        uint16_t expected;
    };
    // The scan covers sectors 0 to 63 on a disk of 63 sectors per track.
    const Case cases[] = {{32, 32}, {40, 40}, {63, 63}, {64, 32}, {70, 32}};
    for (const Case& c : cases) {
        auto options = Style(FatBits::Fat32, BootStyle::Fat32, 1);
        options.reservedSectors = c.reserved;
        Fat32Volume v(options);
        ASSERT_TRUE(v.m.started);
        EXPECT_EQ(ExpectedReservedSectors(&v.m.drive), c.expected) << c.reserved;
    }
    // A FAT 32 volume whose FAT lies past the scan is judged by 32.
    auto options = Style(FatBits::Fat32, BootStyle::Fat32, 1);
    options.reservedSectors = 70;
    Fat32Volume v(options);
    EXPECT_EQ(Bits(v.Validate({})), "3 ");
}

// ---------------------------------------------------------------- geometry

TEST(VolumeGeometry, AgreesWithTheImageBuilderLayouts) {
    struct Case {
        FatBits fat;
        BootStyle style;
        uint8_t perCluster;
        uint16_t cylinders;
    };
    const Case cases[] = {
        {FatBits::Fat16, BootStyle::Win95, 4, 20},
        {FatBits::Fat16, BootStyle::Dos5, 1, 10},
        {FatBits::Fat12, BootStyle::Dos5, 8, 8},
        {FatBits::Fat32, BootStyle::Fat32, 1, 70},
    };
    for (const Case& c : cases) {
        BootDisk disk = MakeDisk(c.cylinders, Style(c.fat, c.style, c.perCluster));
        ASSERT_TRUE(disk.volume.has_value());
        const diskimage::FatLayout& l = disk.volume->layout;
        LogicalDrive drive{};
        std::memcpy(drive.partitionSectorToWrite, disk.image.Sector(0), 512);
        std::memcpy(drive.bootRecord, disk.VolumeSector(0), BootRecordBytes);
        if (c.fat == FatBits::Fat32) {
            drive.kind = KindFat32;
            EXPECT_EQ(FatSize32(&drive), l.fatSectors);
            EXPECT_EQ(FatCopyStart32(&drive, 1), l.FatStart(1));
            EXPECT_EQ(FatCopyStart32(&drive, 2), l.FatStart(2));
            EXPECT_EQ(ClusterCount32(&drive), l.clusterCount);
            EXPECT_EQ(RootCluster32(&drive), l.rootCluster);
            // Clusters are numbered from 2, so the last one is clusterCount + 1.
            for (uint32_t cluster : {2u, 3u, l.clusterCount + 1}) {
                EXPECT_EQ(ClusterToSector32(&drive, cluster), l.ClusterSector(cluster));
            }
        } else {
            drive.kind = KindWin95;
            EXPECT_EQ(FatSize95(&drive), l.fatSectors);
            EXPECT_EQ(FatCopyStart95(&drive, 2), l.FatStart(2));
            EXPECT_EQ(Fat95RootSector(&drive), l.RootStart());
            EXPECT_EQ(RootEntries95(&drive), l.rootEntries);
            EXPECT_EQ(TotalSectors95(&drive), l.totalSectors);
            EXPECT_EQ(ClusterCount95(&drive), l.clusterCount);
            for (uint32_t cluster : {2u, 3u, l.clusterCount + 1}) {
                EXPECT_EQ(ClusterToSector95(&drive, static_cast<uint16_t>(cluster)), l.ClusterSector(cluster));
            }
        }
        EXPECT_EQ(VolumeSectorCount(&drive), disk.extent.sectors);
    }
}

TEST(VolumeGeometry, DamagedBpbsGiveNoClustersInsteadOfWrapping) {
    LogicalDrive drive{};
    uint8_t* b = drive.bootRecord;
    // FAT 32: no cluster size; FATs larger than the volume.
    StoreU32(b, 0x20, 100000);
    StoreU16(b, 0x0E, 32);
    b[0x10] = 2;
    StoreU32(b, 0x24, 400);
    b[0x0D] = 0;
    EXPECT_EQ(ClusterCount32(&drive), 0u);
    b[0x0D] = 1;
    EXPECT_EQ(ClusterCount32(&drive), 100000u - 832u);
    StoreU32(b, 0x24, 0x80000000);
    // Two FATs of 2^31 sectors add up to 2^32, which is 0 in 32 bits; unguarded, the volume would
    // seem to have room for clusters.
    EXPECT_EQ(ClusterCount32(&drive), 0u);
    EXPECT_EQ(FatCopyStart32(&drive, 2), 0x80000020u);
    // 32 reserved sectors plus this size would wrap to 31, a sector of the reserved area.
    StoreU32(b, 0x24, 0xFFFFFFFF);
    EXPECT_EQ(FatCopyStart32(&drive, 2), 0xFFFFFFFFu);  // held, not wrapped into the volume
    EXPECT_EQ(ClusterToSector32(&drive, 2), 0xFFFFFFFFu);
    EXPECT_EQ(ClusterToSector32(&drive, 1), 0xFFFFFFFFu);
    // FAT16: no cluster size; FATs larger than the volume; more clusters
    // than 16 bits hold; a FAT area beyond 16 bits stays where it is.
    std::memset(b, 0, BootRecordBytes);
    StoreU16(b, 0x13, 20000);
    StoreU16(b, 0x11, 512);
    b[0x10] = 2;
    StoreU16(b, 0x16, 20);
    EXPECT_EQ(ClusterCount95(&drive), 0);
    b[0x0D] = 4;
    // The 41 is one reserved sector plus two FATs of 20, although the field at 0x0E is 0 here: the
    // FAT16 side counts one without it. 32 sectors hold the 512 root entries, and 19927 / 4 is cut
    // to 4981.
    EXPECT_EQ(ClusterCount95(&drive), (20000 - 41 - 32) / 4);
    StoreU16(b, 0x16, 10000);
    EXPECT_EQ(ClusterCount95(&drive), 0);
    StoreU16(b, 0x13, 0);
    StoreU32(b, 0x20, 4000000);
    b[0x0D] = 1;
    // 3979967 clusters would lose their upper bits in a 16-bit result, so the count is held at
    // 65535.
    EXPECT_EQ(ClusterCount95(&drive), 0xFFFF);
    StoreU16(b, 0x16, 60000);
    // 1 + 2 * 60000 + 32 = 120033 is more than 16 bits hold, so the sum has to be done in 32 bits.
    EXPECT_EQ(ClusterToSector95(&drive, 2), 120033u);
    EXPECT_EQ(ClusterToSector95(&drive, 0), 0xFFFFFFFFu);
}

}  // namespace
