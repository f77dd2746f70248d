/*
 * Checks that boot records are built anew correctly, for FAT 32 and for FAT12/FAT16, and that they
 * reach the disk. A test makes a disk image, starts a machine on it, sets the drive's kind, queues
 * the keys that answer coming questions and only then calls a rebuild, which fills
 * drive.bootRecord in memory. The result is checked field by field or against a whole record that
 * ExpectedFat32 or ExpectedFat16 puts together from the boot code templates. Further tests pin
 * down the FAT size formulas, the search for the second FAT copy, and the writes, which take the
 * record from the same drive.
 */
#include "volume/boot_rebuild.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "data/boot_code.h"
#include "tests/volume/boot_fixture.h"
#include "volume/boot.h"
#include "volume/kind.h"

namespace {

using boottest::BootDisk;
using boottest::BootMachine;
using boottest::MakeDisk;
using boottest::Style;
using diskimage::BootStyle;
using diskimage::FatBits;

using Record = std::array<uint8_t, 1536>;

// N counts the literal's closing zero, so N - 1 keeps it out of the record. "FAT32   " has N = 9
// and fills 0x052 to 0x059; a ninth byte would land on 0x05A, where the boot code begins.
template <size_t N>
void Text(Record& r, size_t offset, const char (&text)[N]) {
    std::memcpy(r.data() + offset, text, N - 1);
}
void Bytes(Record& r, size_t offset, std::initializer_list<uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), r.begin() + static_cast<ptrdiff_t>(offset));
}
template <size_t N>
void Code(Record& r, size_t offset, const std::array<uint8_t, N>& code) {
    std::copy(code.begin(), code.end(), r.begin() + static_cast<ptrdiff_t>(offset));
}

Record RecordOf(const LogicalDrive& drive) {
    Record r;
    std::memcpy(r.data(), drive.bootRecord, r.size());
    return r;
}

// The first offset where two records differ, or -1.
int FirstDifference(const Record& a, const Record& b) {
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i]) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// The FAT 32 record of the rebuild's table, every other byte 0.
Record ExpectedFat32(uint8_t perCluster, uint16_t reserved, uint32_t hidden, uint32_t total, uint32_t fatSize,
                     uint32_t serial, uint32_t freeCount, uint32_t nextFree) {
    // The zero fill matters: callers fill the drive's record with 0x77 before the rebuild, so a
    // byte that the rebuild leaves untouched differs from the 0 here.
    Record r{};
    Bytes(r, 0x000, {0xEB, 0x58, 0x90});
    Text(r, 0x003, "MSWIN4.1");
    StoreU16(r.data(), 0x00B, 512);
    r[0x00D] = perCluster;
    StoreU16(r.data(), 0x00E, reserved);
    r[0x010] = 2;
    r[0x015] = 0xF8;
    StoreU16(r.data(), 0x018, 63);
    StoreU16(r.data(), 0x01A, 16);
    StoreU32(r.data(), 0x01C, hidden);
    StoreU32(r.data(), 0x020, total);
    StoreU32(r.data(), 0x024, fatSize);
    StoreU32(r.data(), 0x02C, 2);
    StoreU16(r.data(), 0x030, 1);
    StoreU16(r.data(), 0x032, 6);
    r[0x040] = 0x80;
    r[0x042] = 0x29;
    StoreU32(r.data(), 0x043, serial);
    Text(r, 0x047, "TORVA_RBILT");
    Text(r, 0x052, "FAT32   ");
    Code(r, 0x05A, Fat32BootCode);
    Text(r, 0x1D8, "IO      SYS");
    Text(r, 0x1E3, "MSDOS   SYS");
    Bytes(r, 0x1EE, {0x7E, 0x01, 0x00});
    Text(r, 0x1F1, "WINBOOT SYS");
    Bytes(r, 0x1FC, {0x00, 0x00, 0x55, 0xAA});
    Text(r, 0x200, "RRaA");
    Text(r, 0x3E4, "rrAa");
    StoreU32(r.data(), 0x3E8, freeCount);
    StoreU32(r.data(), 0x3EC, nextFree);
    Bytes(r, 0x3FC, {0x00, 0x00, 0x55, 0xAA});
    Code(r, 0x400, Fat32ThirdSectorCode);
    Bytes(r, 0x5FC, {0x00, 0x00, 0x55, 0xAA});
    return r;
}

enum class Fat16Style { Win95A, Win95B, StdDos12, StdDos16 };

// The FAT12/FAT16 sector of the rebuild's table, the other two sectors 0.
Record ExpectedFat16(Fat16Style style, uint8_t perCluster, uint32_t hidden, uint32_t total, uint16_t fatSize) {
    Record r{};
    const bool dos = style == Fat16Style::StdDos12 || style == Fat16Style::StdDos16;
    Text(r, 0x003, dos ? "MSDOS5.0" : "MSWIN4.0");
    StoreU16(r.data(), 0x00B, 512);
    r[0x00D] = perCluster;
    StoreU16(r.data(), 0x00E, 1);
    r[0x010] = 2;
    StoreU16(r.data(), 0x011, 512);
    // Only one of the two totals is set. 40000 goes into the 16-bit field at 0x013 and leaves
    // 0x020 zero; 262143 is above 65535 and goes into the 32-bit field, with 0x013 left zero.
    if (total <= 0xFFFF) {
        StoreU16(r.data(), 0x013, static_cast<uint16_t>(total));
    } else {
        StoreU32(r.data(), 0x020, total);
    }
    r[0x015] = 0xF8;
    StoreU16(r.data(), 0x016, fatSize);
    StoreU16(r.data(), 0x018, 63);
    StoreU16(r.data(), 0x01A, 16);
    StoreU32(r.data(), 0x01C, hidden);
    r[0x024] = 0x80;
    r[0x026] = 0x29;
    Text(r, 0x02B, "TORVA_RBILT");
    Text(r, 0x036, style == Fat16Style::StdDos12 ? "FAT12   " : "FAT16   ");
    Bytes(r, 0x1FC, {0x00, 0x00, 0x55, 0xAA});
    switch (style) {
        case Fat16Style::Win95A:
            Bytes(r, 0x000, {0xEB, 0x3C, 0x90});
            Code(r, 0x03E, Win95BootCodeA);
            Text(r, 0x1D8, "IO      SYS");
            Text(r, 0x1E3, "MSDOS   SYS");
            Bytes(r, 0x1EE, {0x7F, 0x01, 0x00});
            Code(r, 0x1F1, Win95BootTailA);
            break;
        case Fat16Style::Win95B:
            Bytes(r, 0x000, {0xEB, 0x3E, 0x90});
            Code(r, 0x03E, Win95BootCodeB);
            Text(r, 0x1D8, "IO      SYS");
            Text(r, 0x1E3, "MSDOS   SYS");
            Bytes(r, 0x1EE, {0x80, 0x01, 0x00});
            Text(r, 0x1F1, "WINBOOT SYS");
            break;
        case Fat16Style::StdDos12:
        case Fat16Style::StdDos16:
            Bytes(r, 0x000, {0xEB, 0x3C, 0x90});
            Code(r, 0x03E, Dos5BootCode);
            Text(r, 0x1E6, "IO      SYS");
            Text(r, 0x1F1, "MSDOS   SYS");
            break;
    }
    return r;
}

// Only the copy of the partition sector in the drive is changed, not the disk. The entry's start
// stays as it was, so the expected hidden count is 63 whatever size is claimed.
void SetEntry(LogicalDrive& drive, uint8_t type, uint32_t sectors) {
    uint8_t* entry = drive.partitionSectorToWrite + EntryOffset(0);
    entry[EntryType] = type;
    StoreU32(entry, EntryTotalSectors, sectors);
}

// ---------------------------------------------------------------- FAT 32

TEST(RebuildFat32BootRecord, EveryFieldFromTheDiskAndTheTemplates) {
    BootDisk disk = MakeDisk(70, Style(FatBits::Fat32, BootStyle::Fat32, 1));
    ASSERT_TRUE(disk.volume.has_value());
    // Taking five clusters first moves the free count and the last used cluster away from those of
    // an empty volume, so counters that are merely defaults do not pass.
    diskimage::AllocateChain(*disk.volume, 5).value();
    const diskimage::FatVolume& v = *disk.volume;
    diskimage::DamagePrimaryBootSector(*disk.volume);
    BootMachine m(disk);
    ASSERT_TRUE(m.started);
    m.drive.kind = KindFat32;
    std::memset(m.drive.bootRecord, 0x77, BootRecordBytes);

    RebuildFat32BootRecord(m.ctx(), &m.drive);

    const Record expected =
        ExpectedFat32(1, 32, 63, disk.extent.sectors, v.layout.fatSectors, 0x19980615, v.freeClusters, v.lastUsed);
    const Record rebuilt = RecordOf(m.drive);
    EXPECT_EQ(FirstDifference(rebuilt, expected), -1);
    // The disk showed the FAT size: nothing was asked, nothing written, and
    // the FAT image is given back.
    EXPECT_TRUE(m.Boxes().empty());
    EXPECT_EQ(m.Writes(), 0u);
    EXPECT_EQ(m.drive.fatImageHandle, 0);
    // The rebuilt record passes the validation once it is on the disk.
    m.drive.bootStatus = StatusRebuilt;
    // bootStatus has to carry StatusRebuilt here: without it the write returns 0 and changes
    // nothing, and the validation, which reads the record back from the disk, would meet the
    // damaged sector.
    ASSERT_EQ(WriteFat32BootRecord(&m.drive), 0);
    EXPECT_EQ(ValidateBootRecord(&m.drive), 0u);
}

// With the second FAT copy hidden, the rebuild shows message 35 to choose between two computed
// sizes. Yes takes the corrected one, while No and the third key both take the plain one.
TEST(RebuildFat32BootRecord, FatSizeAskedWhenTheDiskDoesNotShowIt) {
    struct Case {
        uint16_t key;
        uint32_t expected;
    };
    // 70 cylinders less the first track: 70497 sectors, 32 reserved, one
    // sector per cluster: 70465 clusters, plain 70465 / 128 = 550, corrected
    // (70465 - 550) / 128 rounded up = 547.
    for (const Case& c : {Case{boottest::KeyYes, 547}, Case{boottest::KeyNo, 550}, Case{0x011B, 550}}) {
        BootDisk disk = MakeDisk(70, Style(FatBits::Fat32, BootStyle::Fat32, 1));
        ASSERT_TRUE(disk.volume.has_value());
        std::memset(disk.VolumeSector(disk.volume->layout.FatStart(2)), 0, 512);
        BootMachine m(disk);
        ASSERT_TRUE(m.started);
        m.drive.kind = KindFat32;
        m.t.Key(c.key);
        RebuildFat32BootRecord(m.ctx(), &m.drive);
        EXPECT_EQ(LoadU32(m.drive.bootRecord, 0x24), c.expected);
        EXPECT_EQ(m.Boxes(), std::vector<int>{35});
    }
}

// The first FAT begins at sector 70, past the sectors 0 to 63 that the scan covers, so the
// reserved count falls back to 32 although the volume has 70. The root cluster is still 2.
TEST(RebuildFat32BootRecord, FirstFatPastTheScanGivesThirtyTwoReservedSectors) {
    auto options = Style(FatBits::Fat32, BootStyle::Fat32, 1);
    options.reservedSectors = 70;
    BootDisk disk = MakeDisk(70, options);
    BootMachine m(disk);
    ASSERT_TRUE(m.started);
    m.drive.kind = KindFat32;
    m.t.Key(boottest::KeyNo);  // sector 32 does not begin a FAT: the size is asked
    RebuildFat32BootRecord(m.ctx(), &m.drive);
    EXPECT_EQ(LoadU16(m.drive.bootRecord, 0x0E), 32);
    EXPECT_EQ(LoadU32(m.drive.bootRecord, 0x2C), 2u);
}

TEST(CopySerialFromBackup, UnreadableBackupLeavesTheSerialZero) {
    BootDisk disk = MakeDisk(70, Style(FatBits::Fat32, BootStyle::Fat32, 1));
    BootMachine m(disk);
    ASSERT_TRUE(m.started);
    // Only the last of the backup's sectors 6 to 8 is bad. The serial lies at 0x43 in sector 6,
    // which can be read, so one bad sector is enough to give up the whole backup.
    m.disk().AddBadSectors(m.firstSector + 8, m.firstSector + 8);
    EXPECT_EQ(CopySerialFromBackup(&m.drive), -1);
    EXPECT_EQ(LoadU32(m.drive.bootRecord, 0x43), 0u);
}

TEST(ComputeFsInfo, CountersUnknownWithoutTheFatImage) {
    BootDisk disk = MakeDisk(70, Style(FatBits::Fat32, BootStyle::Fat32, 1));
    BootMachine m(disk);
    ASSERT_TRUE(m.started);
    m.drive.kind = KindFat32;
    ASSERT_EQ(ReadBootRecord(&m.drive), 0u);
    // A FAT of 2^22 sectors would need an image of 6 GB: refused.
    StoreU32(m.drive.bootRecord, 0x24, 0x400000);
    m.t.Key(boottest::KeyAck);
    ComputeFsInfo(m.ctx(), &m.drive);
    // Both counters get 0xFFFFFFFF, which marks them as unknown in a FAT 32 information sector, so
    // no count is made up when the FAT cannot be loaded.
    EXPECT_EQ(LoadU32(m.drive.bootRecord, 0x3E8), 0xFFFFFFFFu);
    EXPECT_EQ(LoadU32(m.drive.bootRecord, 0x3EC), 0xFFFFFFFFu);
    EXPECT_EQ(m.drive.fatImageHandle, 0);
}

// ---------------------------------------------------------------- FAT12/FAT16

TEST(RebuildFat16BootSectors, EveryFieldOfTheTable) {
    // keys holds the answers to queue and boxes the message numbers expected; both are empty where
    // the rebuild must ask nothing. driveIndex 2 is drive C, for which the Win95 rebuild asks
    // message 33.
    struct Case {
        uint16_t kind;
        uint8_t driveIndex;
        std::vector<uint16_t> keys;
        uint8_t type;
        uint32_t sectors;
        Fat16Style style;
        uint8_t perCluster;
        uint16_t fatSize;
        std::vector<int> boxes;
    };
    // The cluster size goes up when the total divided by it no longer fits. 262143 / 4 = 65535
    // fits FAT16, 262144 / 4 = 65536 does not, so 8 is used. For FAT12 the last quotient that fits
    // is 4087: 32703 / 8 = 4087 keeps 8, 32704 / 8 = 4088 moves on to 16.
    const Case cases[] = {
        // 262143 / 4 = 65535 after truncation.
        {KindWin95, 2, {boottest::KeyYes}, 0x06, 262143, Fat16Style::Win95A, 4, 256, {33}},
        {KindWin95, 2, {boottest::KeyNo}, 0x06, 262144, Fat16Style::Win95B, 8, 128, {33}},
        {KindWin95, 2, {0x011B}, 0x06, 40000, Fat16Style::Win95B, 4, 39, {33}},
        {KindWin95, 3, {}, 0x06, 40000, Fat16Style::Win95B, 4, 39, {}},  // not drive C: variant B, no question
        {KindStdDos, 2, {}, 0x06, 300000, Fat16Style::StdDos16, 8, 147, {}},
        {KindStdDos, 2, {}, 0x04, 40000, Fat16Style::StdDos16, 4, 39, {}},
        // FAT12 counts 341 entries a sector: 32703 gives 8 sectors per cluster.
        {KindStdDos, 2, {}, 0x01, 32703, Fat16Style::StdDos12, 8, 12, {}},
        {KindStdDos, 2, {}, 0x01, 32704, Fat16Style::StdDos12, 16, 6, {}},
    };
    for (const Case& c : cases) {
        // Four cylinders are enough although the entries claim up to 300000 sectors: the total and
        // the cluster size come from the entry, and without a pair of FATs to find on the disk the
        // FAT size comes from the formula.
        BootDisk disk = MakeDisk(4);
        BootMachine m(disk, c.driveIndex);
        ASSERT_TRUE(m.started);
        SetEntry(m.drive, c.type, c.sectors);
        m.drive.kind = c.kind;
        for (uint16_t key : c.keys) {
            m.t.Key(key);
        }
        // Sectors two and three are expected to be all 0, so the fill also shows that the rebuild
        // clears the full record, not just its first 512 bytes.
        std::memset(m.drive.bootRecord, 0x77, BootRecordBytes);
        if (c.kind == KindWin95) {
            RebuildWin95BootSector(&m.drive);
        } else {
            RebuildStdDosBootSector(&m.drive);
        }
        const Record expected = ExpectedFat16(c.style, c.perCluster, 63, c.sectors, c.fatSize);
        EXPECT_EQ(FirstDifference(RecordOf(m.drive), expected), -1) << c.sectors;
        EXPECT_EQ(m.Boxes(), c.boxes);
        // No key may remain, which proves that each queued answer was really asked for.
        EXPECT_EQ(m.t.InputLeft(), 0u);
    }
}

TEST(RebuildFat16BootSectors, FatSizeOfTheDiskWins) {
    // The image builder's FAT is larger than the formula's: the FAT copies
    // on the disk keep their places.
    for (BootStyle style : {BootStyle::Win95, BootStyle::Dos5}) {
        auto options = Style(FatBits::Fat16, style, 4);
        // 30 sectors put the second copy at sector 31. With the formula's 20 the record would
        // point to sector 21, inside the first copy, and the root directory would be sought at 41
        // instead of 61.
        options.fatSectors = 30;
        BootDisk disk = MakeDisk(20, options);
        ASSERT_TRUE(disk.volume.has_value());
        BootMachine m(disk, 3);
        ASSERT_TRUE(m.started);
        m.drive.kind = style == BootStyle::Win95 ? KindWin95 : KindStdDos;
        SetEntry(m.drive, 0x06, disk.extent.sectors);
        if (style == BootStyle::Win95) {
            RebuildWin95BootSector(&m.drive);
        } else {
            RebuildStdDosBootSector(&m.drive);
        }
        EXPECT_EQ(LoadU16(m.drive.bootRecord, 0x16), 30);
        EXPECT_EQ(StdDosFatSize(disk.extent.sectors, 4, 0x06), 20);
    }
}

TEST(FatSizeFormulas, Fat16AndFat12) {
    EXPECT_EQ(StdDosFatSize(262143, 4, 0x06), 256);
    EXPECT_EQ(StdDosFatSize(32703, 8, 0x01), 12);  // 4084 clusters / 341
    // 39 sectors hold 9984 entries. Two such FATs and the 33 sectors of boot sector and root
    // directory leave 39889 sectors, or 9972 clusters, which need 9974 entries. Leaving the FATs
    // out of the sum gives 9991 clusters, for which 39 would be too few.
    EXPECT_EQ(StdDosFatSize(40000, 4, 0x04), 39);
    EXPECT_EQ(StdDosFatSize(20, 4, 0x06), 0);  // smaller than the system area
    EXPECT_EQ(StdDosFatSize(40000, 0, 0x06), 0);
    LogicalDrive drive{};
    drive.bootRecord[0x0D] = 8;
    StoreU32(drive.bootRecord, 0x20, 262144);
    StoreU16(drive.bootRecord, 0x13, 1000);  // the 32-bit total wins when set
    EXPECT_EQ(Win95FatSize(&drive), 128);
    StoreU32(drive.bootRecord, 0x20, 0);
    EXPECT_EQ(Win95FatSize(&drive), 1);
}

TEST(FatSizeOnDisk, DistanceToTheSecondCopy) {
    for (FatBits fat : {FatBits::Fat12, FatBits::Fat16, FatBits::Fat32}) {
        const uint16_t cylinders = fat == FatBits::Fat32 ? 70 : 20;
        const uint8_t perCluster = fat == FatBits::Fat12 ? 8 : (fat == FatBits::Fat16 ? 4 : 1);
        const BootStyle style = fat == FatBits::Fat32 ? BootStyle::Fat32 : BootStyle::Dos5;
        BootDisk disk = MakeDisk(cylinders, Style(fat, style, perCluster));
        ASSERT_TRUE(disk.volume.has_value());
        const auto& l = disk.volume->layout;
        {
            BootMachine m(disk);
            ASSERT_TRUE(m.started);
            // The last argument bounds the search. Ten sectors more than the real size reach the
            // second copy; one sector less ends before it and gives 0, the answer for not found.
            EXPECT_EQ(FatSizeOnDisk(&m.drive, l.reservedSectors, l.fatSectors + 10), l.fatSectors);
            EXPECT_EQ(FatSizeOnDisk(&m.drive, l.reservedSectors, l.fatSectors - 1), 0u);       // searched no further
            EXPECT_EQ(FatSizeOnDisk(&m.drive, l.reservedSectors + 1, l.fatSectors + 10), 0u);  // no media byte
        }
        // The second copy's first sector no longer repeats the first's.
        disk.VolumeSector(l.FatStart(2))[5] ^= 0xFF;
        // Byte 5 lies behind the media byte, which is still right, so the 0 below shows that more
        // than the first byte of the two sectors has to agree.
        BootMachine n(disk);
        ASSERT_TRUE(n.started);
        EXPECT_EQ(FatSizeOnDisk(&n.drive, l.reservedSectors, l.fatSectors + 10), 0u);
    }
}

TEST(RebuildFat16BootSectors, NoClusterSizeFitsFailsAfterMessage25) {
    struct Case {
        uint16_t kind;
        uint8_t type;
        uint32_t sectors;
    };
    // The cluster sizes end at 64. 4194304 / 64 = 65536 is one too many for FAT16, and 261632 / 64
    // = 4088 is one too many for FAT12, so the rebuild shows message 25 and returns -1.
    for (const Case& c :
         {Case{KindWin95, 0x06, 4194304}, Case{KindStdDos, 0x06, 4194304}, Case{KindStdDos, 0x01, 261632}}) {
        BootDisk disk = MakeDisk(4);
        BootMachine m(disk, 3);
        ASSERT_TRUE(m.started);
        SetEntry(m.drive, c.type, c.sectors);
        m.drive.kind = c.kind;
        m.t.Key(boottest::KeyAck);
        const int result = c.kind == KindWin95 ? RebuildWin95BootSector(&m.drive) : RebuildStdDosBootSector(&m.drive);
        EXPECT_EQ(result, -1) << c.sectors;
        EXPECT_EQ(m.Boxes(), std::vector<int>{25});
        EXPECT_TRUE(m.t.machine.GraphicsMode());  // the caller ends the program
    }
    // One sector less still fits.
    BootDisk disk = MakeDisk(4);
    BootMachine m(disk, 3);
    SetEntry(m.drive, 0x01, 261631);
    RebuildStdDosBootSector(&m.drive);
    EXPECT_EQ(m.drive.bootRecord[0x0D], 64);
}

// ---------------------------------------------------------------- writes

TEST(WriteFat32BootRecord, PrimaryThenBackupWithUnknownCounters) {
    BootDisk disk = MakeDisk(70, Style(FatBits::Fat32, BootStyle::Fat32, 1));
    BootMachine m(disk);
    ASSERT_TRUE(m.started);
    m.drive.kind = KindFat32;
    RebuildFat32BootRecord(m.ctx(), &m.drive);
    const Record rebuilt = RecordOf(m.drive);

    EXPECT_EQ(WriteFat32BootRecord(&m.drive), 0);  // bit 31 clear: nothing
    EXPECT_EQ(m.Writes(), 0u);

    // Bit 5 is set along with StatusRebuilt to show that fault bits left in the status do not hold
    // the write back.
    m.drive.bootStatus = StatusRebuilt | 1u << 5;
    ASSERT_EQ(WriteFat32BootRecord(&m.drive), 0);
    EXPECT_EQ(m.Writes(), 2u);
    // The backup differs from the primary in its counters alone: free count unknown, next free
    // cluster 2, the first of the volume.
    Record expectedBackup = rebuilt;
    StoreU32(expectedBackup.data(), 0x3E8, 0xFFFFFFFF);
    StoreU32(expectedBackup.data(), 0x3EC, 2);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(std::memcmp(m.VolumeSector(i).data(), rebuilt.data() + 512 * i, 512), 0) << i;
        EXPECT_EQ(std::memcmp(m.VolumeSector(6 + i).data(), expectedBackup.data() + 512 * i, 512), 0) << i;
    }
    EXPECT_EQ(FirstDifference(RecordOf(m.drive), rebuilt), -1);  // the primary's counters stay
    // Guards the comparison above: were the primary's free count unknown too, it could not show
    // that the two copies get different counts.
    EXPECT_NE(LoadU32(rebuilt.data(), 0x3E8), 0xFFFFFFFFu);
}

TEST(WriteFat32BootRecord, FailedWritesAreReported) {
    // Sector 1 is the middle of the primary at 0 to 2, sector 7 the middle of the backup at 6 to
    // 8, so each pass breaks one of the two writes.
    for (uint32_t bad : {1u, 7u}) {
        BootDisk disk = MakeDisk(70, Style(FatBits::Fat32, BootStyle::Fat32, 1));
        BootMachine m(disk);
        ASSERT_TRUE(m.started);
        m.drive.kind = KindFat32;
        RebuildFat32BootRecord(m.ctx(), &m.drive);
        const Record rebuilt = RecordOf(m.drive);
        m.drive.bootStatus = StatusRebuilt;
        m.disk().AddBadSectors(m.firstSector + bad, m.firstSector + bad);
        m.t.Key(boottest::KeyAck);
        EXPECT_EQ(WriteFat32BootRecord(&m.drive), -1);
        EXPECT_EQ(m.Boxes(), std::vector<int>{18});
        EXPECT_NE(m.t.Events("box").at(0).find("DOS BOOT SECTOR"), std::string::npos);
        // The counters meant for the backup must not remain in the drive's record, even when
        // writing the backup fails.
        EXPECT_EQ(FirstDifference(RecordOf(m.drive), rebuilt), -1);
        if (bad == 7) {
            // A failed backup write leaves the primary written.
            for (uint32_t i = 0; i < 3; ++i) {
                EXPECT_EQ(std::memcmp(m.VolumeSector(i).data(), rebuilt.data() + 512 * i, 512), 0);
            }
        } else {
            // After a failed primary nothing more is written.
            EXPECT_EQ(std::memcmp(m.VolumeSector(6).data(), disk.VolumeSector(6), 512), 0);
        }
    }
}

TEST(WriteFat16BootSector, OnlyTheBootSector) {
    BootDisk disk = MakeDisk(20, Style(FatBits::Fat16, BootStyle::Win95, 4));
    BootMachine m(disk, 3);
    ASSERT_TRUE(m.started);
    m.drive.kind = KindWin95;
    RebuildWin95BootSector(&m.drive);
    // Sector 1 is the first FAT sector, directly behind the boot sector. A write of three sectors,
    // as FAT 32 uses, would destroy it, so its contents are kept for comparison.
    const std::vector<uint8_t> fatSector = m.VolumeSector(1);
    ASSERT_EQ(WriteFat16BootSector(&m.drive), 0);
    EXPECT_EQ(m.Writes(), 1u);
    EXPECT_EQ(std::memcmp(m.VolumeSector(0).data(), m.drive.bootRecord, 512), 0);
    EXPECT_EQ(m.VolumeSector(1), fatSector);

    m.disk().AddBadSectors(m.firstSector, m.firstSector);
    m.t.Key(boottest::KeyAck);
    EXPECT_EQ(WriteFat16BootSector(&m.drive), -1);
    EXPECT_EQ(m.Boxes(), std::vector<int>{18});
}

}  // namespace
