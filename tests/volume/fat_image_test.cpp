// The FAT image: its three areas as loaded from the disk, single entries of
// every width (FAT12 packed), the scans, unreadable sectors and the refusal
// of an image too large for one allocation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "mem/report.h"
#include "platform/bytes.h"
#include "tests/support/params.h"
#include "tests/volume/fat_fixture.h"
#include "volume/fat_image.h"

namespace {

using diskimage::FatBits;
using fattest::FatMachine;
using test::MakeFatDisk;

// Copies sectors out of the builder's image, counted from the start of the volume. It shows what
// the disk should hold, independently of the code that loads the FAT.
std::vector<uint8_t> DiskBytes(test::FatDisk& disk, uint32_t relative, uint32_t sectors) {
    const uint8_t* p = disk.VolumeSector(relative);
    return std::vector<uint8_t>(p, p + sectors * 512);
}

// The areas lie back to back, each FatAreaBytes long. With a FAT of 200 sectors that is 102400
// bytes, so the work area, area 2, starts at 204800. An image must be loaded, since the handle is
// used as it stands.
std::vector<uint8_t> Area(FatMachine& m, uint32_t area) {
    const uint32_t bytes = FatAreaBytes(&m.drive);
    const auto& block = m.Block(m.drive.fatImageHandle);
    return std::vector<uint8_t>(block.begin() + area * bytes, block.begin() + (area + 1) * bytes);
}

struct LoadCase {
    FatBits bits;
    uint16_t kind;
};
// GoogleTest finds this by its name and argument type and uses it to print the parameter, instead
// of dumping the bytes of the struct.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << test::FatBitsName(c.bits); }

class LoadTest : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadTest, HoldsBothCopiesAsReadAndAZeroWorkArea) {
    auto disk = MakeFatDisk(GetParam().bits);
    disk->AddFile("A.TXT", 3000);
    const auto& l = disk->fat.layout;
    // The two copies differ in one byte, so that each area is seen to come
    // from its own copy.
    disk->VolumeSector(l.FatStart(2))[100] ^= 0x5A;

    // The machine is made after the byte was changed, because it would not see a later change to
    // the disk.
    FatMachine m(*disk, GetParam().kind);
    ASSERT_TRUE(m.started && m.bootRead);
    const int loaded =
        GetParam().kind == KindFat32 ? LoadCurrentFAT32(m.ctx(), &m.drive) : LoadCurrentFAT95(m.ctx(), &m.drive);
    ASSERT_EQ(loaded, 0);
    ASSERT_NE(m.drive.fatImageHandle, 0);
    EXPECT_EQ(FatImageSectors(&m.drive), l.fatSectors);
    // The size is rounded down to whole KB and one KB is added. Nine sectors per FAT need 13.5 KB
    // and get 14, and ten need exactly 15 and get 16.
    EXPECT_EQ(m.Block(m.drive.fatImageHandle).size(), (3 * l.fatSectors * 512 / 1024 + 1) * 1024);
    EXPECT_EQ(Area(m, 0), DiskBytes(*disk, l.FatStart(1), l.fatSectors));
    EXPECT_EQ(Area(m, 1), DiskBytes(*disk, l.FatStart(2), l.fatSectors));
    // The work area has to start as zeros, because a zero entry reads as a free cluster and the
    // scans can be run on this area too.
    EXPECT_EQ(Area(m, 2), std::vector<uint8_t>(l.fatSectors * 512, 0));
    EXPECT_EQ(m.ProgressTitles(), std::vector<std::string>{"LOADING CURRENT FAT\\nINTO EXTENDED MEMORY"});

    // Kept aside because unloading sets the record's handle to 0, and the old number is needed to
    // see that the block itself is gone.
    const XmsHandle handle = m.drive.fatImageHandle;
    EXPECT_EQ(UnLoadCurrentFAT(m.ctx(), &m.drive), 0);
    EXPECT_EQ(m.drive.fatImageHandle, 0);
    EXPECT_EQ(m.t.machine.Xms()->Block(handle), nullptr);
    // Unloading with no image loaded is a success, so callers need not ask first.
    EXPECT_EQ(UnLoadCurrentFAT(m.ctx(), &m.drive), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, LoadTest,
                         ::testing::Values(LoadCase{FatBits::Fat12, KindStdDos}, LoadCase{FatBits::Fat16, KindWin95},
                                           LoadCase{FatBits::Fat32, KindFat32}),
                         [](const ::testing::TestParamInfo<LoadCase>& p) { return test::FatBitsName(p.param.bits); });

TEST(FatImage, Fat95LoadStartsAtSectorOneWhateverTheReservedCount) {
    auto options = test::OptionsFor(FatBits::Fat16);
    // With four reserved sectors the first FAT copy lies at sector 4, yet area 0 is expected to
    // match the disk from sector 1 on. The FAT95 load takes its start from a fixed place and not
    // from the boot record.
    options.reservedSectors = 4;
    auto disk = MakeFatDisk(FatBits::Fat16, options);
    FatMachine m(*disk, KindWin95);
    ASSERT_EQ(LoadCurrentFAT95(m.ctx(), &m.drive), 0);
    EXPECT_EQ(Area(m, 0), DiskBytes(*disk, 1, disk->fat.layout.fatSectors));
}

TEST(FatImage, ASecondLoadFreesTheOldImageAndClearsTheWorkArea) {
    auto disk = MakeFatDisk(FatBits::Fat16);
    FatMachine m(*disk, KindWin95);
    ASSERT_EQ(LoadCurrentFAT95(m.ctx(), &m.drive), 0);
    // The mark in the work area shows whether the second load clears it. A block that was merely
    // used again, or not freed, would show here or in the handle count.
    ASSERT_EQ(WriteFAT95Value(m.ctx(), &m.drive, 7, 0x1234, FatAreaWork), 0);
    ASSERT_EQ(LoadCurrentFAT95(m.ctx(), &m.drive), 0);
    EXPECT_EQ(m.t.machine.Xms()->HandleCount(), 3u);  // message base, pictures, one image
    EXPECT_EQ(ReadFAT95Value(m.ctx(), &m.drive, 7, FatAreaWork), 0);
    UnLoadCurrentFAT(m.ctx(), &m.drive);
}

TEST(FatImage, UnreadableAndOutOfVolumeSectorsAreStoredAsUnreadable) {
    auto disk = MakeFatDisk(FatBits::Fat16);
    const auto& l = disk->fat.layout;
    FatMachine m(*disk, KindWin95);
    m.disk().AddBadSectors(disk->Lba(l.FatStart(1) + 2), disk->Lba(l.FatStart(1) + 2));
    ASSERT_EQ(LoadCurrentFAT95(m.ctx(), &m.drive), 0);
    const auto area = Area(m, 0);
    // The offset within the area is passed along with the bytes, because on FAT12 the filler
    // depends on where the sector starts.
    EXPECT_TRUE(IsUnreadableFatSector(&m.drive, 2 * 512, area.data() + 2 * 512));
    EXPECT_FALSE(IsUnreadableFatSector(&m.drive, 512, area.data() + 512));
    // Clusters whose entries lie there read as the reserved value FFF6h.
    EXPECT_EQ(ReadFAT95Value(m.ctx(), &m.drive, 2 * 256 + 5, FatAreaFirst), 0xFFF6);
    UnLoadCurrentFAT(m.ctx(), &m.drive);

    // A FAT size that runs the copies past the volume's end: those sectors
    // are never read.
    StoreU16(m.drive.bootRecord, Bpb::fatSize16, static_cast<uint16_t>(disk->extent.sectors / 2 + 10));
    // Each copy is now half the volume plus 10 sectors, so both together are longer than the
    // volume. With 40000 sectors they take 40020, and the end of copy 2 lies outside.
    ASSERT_EQ(LoadCurrentFAT95(m.ctx(), &m.drive), 0);
    const uint32_t last = FatAreaBytes(&m.drive) * 2 - 512;
    std::vector<uint8_t> sector(m.Block(m.drive.fatImageHandle).begin() + last,
                                m.Block(m.drive.fatImageHandle).begin() + last + 512);
    // last counts from the start of the image, while the function wants an offset within one area,
    // so the length of area 0 is taken off.
    EXPECT_TRUE(IsUnreadableFatSector(&m.drive, last - FatAreaBytes(&m.drive), sector.data()));
    UnLoadCurrentFAT(m.ctx(), &m.drive);
}

TEST(FatImage, UnreadableSectorFillerFollowsTheEntryWidth) {
    struct Case {
        uint16_t kind;
        FatBits bits;
        std::vector<uint8_t> start;  // the first bytes of a filled sector at area offset 512
    };
    // On FAT12 two entries of FF6h pack into the bytes F6 6F FF. A sector that starts at the third
    // byte of that pattern therefore begins FF F6 6F FF. The wider kinds repeat FFF6h or FFFFFFF6h
    // with the low byte first, and each sector starts on a whole entry.
    const Case cases[] = {
        {KindFat32, FatBits::Fat32, {0xF6, 0xFF, 0xFF, 0xFF, 0xF6}},
        {KindWin95, FatBits::Fat16, {0xF6, 0xFF, 0xF6, 0xFF}},
        // 512 mod 3 = 2: the sector starts on the last byte of a pair.
        {KindStdDos, FatBits::Fat12, {0xFF, 0xF6, 0x6F, 0xFF}},
    };
    for (const Case& c : cases) {
        auto disk = MakeFatDisk(c.bits);
        FatMachine m(*disk, c.kind);
        uint8_t sector[512];
        FillUnreadableFatSector(&m.drive, 512, sector);
        EXPECT_EQ(std::vector<uint8_t>(sector, sector + c.start.size()), c.start) << int(c.bits);
        EXPECT_TRUE(IsUnreadableFatSector(&m.drive, 512, sector));
        // FAT12 sectors begin at three phases of the packed pattern.
        EXPECT_EQ(IsUnreadableFatSector(&m.drive, 0, sector), c.bits != FatBits::Fat12);
        // Zeros are what a free part of the FAT looks like, so they must not pass for an
        // unreadable sector.
        uint8_t zeros[512] = {};
        EXPECT_FALSE(IsUnreadableFatSector(&m.drive, 512, zeros));
    }
}

TEST(FatImage, Fat32EntriesAreWholeAndAddressedByArea) {
    auto disk = MakeFatDisk(FatBits::Fat32);
    FatMachine m(*disk, KindFat32);
    ASSERT_EQ(LoadCurrentFAT32(m.ctx(), &m.drive), 0);
    const uint32_t areaBytes = FatAreaBytes(&m.drive);
    // Three different values for the same entry show that no area overwrites another. The first
    // one has its top four bits set, to see that they are stored and read back whole.
    ASSERT_EQ(WriteFAT32Value(m.ctx(), &m.drive, 9, 0xF0000005, FatAreaFirst), 0);
    ASSERT_EQ(WriteFAT32Value(m.ctx(), &m.drive, 9, 0x12345678, FatAreaSecond), 0);
    ASSERT_EQ(WriteFAT32Value(m.ctx(), &m.drive, 9, 0x0FFFFFFF, FatAreaWork), 0);
    EXPECT_EQ(std::string(TraceText()).rfind("WriteFAT32Value:\n", 0), 0u);
    EXPECT_EQ(ReadFAT32VAlue(m.ctx(), &m.drive, 9, FatAreaFirst), 0xF0000005u);  // not masked
    EXPECT_EQ(ReadFAT32VAlue(m.ctx(), &m.drive, 9, 5), 0xF0000005u);             // any other area is area 1
    EXPECT_EQ(ReadFAT32VAlue(m.ctx(), &m.drive, 9, FatAreaSecond), 0x12345678u);
    EXPECT_EQ(ReadFAT32VAlue(m.ctx(), &m.drive, 9, FatAreaWork), 0x0FFFFFFFu);
    EXPECT_EQ(std::string(TraceText()).rfind("ReadFAT32VAlue:\n", 0), 0u);
    const auto& block = m.Block(m.drive.fatImageHandle);
    // Entry 9 lies at 9 x 4 = 36 in each area. Looking into the block directly also catches a read
    // and a write that are wrong in the same way.
    EXPECT_EQ(LoadU32(block.data(), 36), 0xF0000005u);
    EXPECT_EQ(LoadU32(block.data(), areaBytes + 36), 0x12345678u);
    EXPECT_EQ(LoadU32(block.data(), 2 * areaBytes + 36), 0x0FFFFFFFu);
    UnLoadCurrentFAT(m.ctx(), &m.drive);
}

TEST(FatImage, Fat12EntriesArePackedAsOnTheDisk) {
    auto disk = MakeFatDisk(FatBits::Fat12);
    disk->AddFile("A.TXT", 5 * 4096);
    disk->AddFile("B.TXT", 3 * 4096);
    FatMachine m(*disk, KindStdDos);
    ASSERT_TRUE(IsFat12Volume(&m.drive));
    EXPECT_EQ(&Fat95Values(&m.drive), &Fat12Values);
    ASSERT_EQ(LoadCurrentFAT95(m.ctx(), &m.drive), 0);
    // The first twelve entries take in both files' chains and both even and odd positions, which
    // are unpacked differently. The image builder's own reader gives the expected values.
    for (uint16_t c = 0; c < 12; ++c) {
        EXPECT_EQ(ReadFAT95Value(m.ctx(), &m.drive, c, FatAreaFirst), diskimage::ReadFatEntry(disk->fat, c)) << c;
    }
    // Writes change their own 12 bits only; the work area then holds the
    // bytes a FAT12 FAT holds.
    ASSERT_EQ(WriteFAT95Value(m.ctx(), &m.drive, 2, 0xABC, FatAreaWork), 0);
    // Entry 3 shares byte 4 with entry 2, so this write has to keep the Ah that the write before
    // put into the low half of that byte.
    ASSERT_EQ(WriteFAT95Value(m.ctx(), &m.drive, 3, 0x123, FatAreaWork), 0);
    ASSERT_EQ(WriteFAT95Value(m.ctx(), &m.drive, 4, 0xFFF, FatAreaWork), 0);
    EXPECT_EQ(ReadFAT95Value(m.ctx(), &m.drive, 2, FatAreaWork), 0xABC);
    EXPECT_EQ(ReadFAT95Value(m.ctx(), &m.drive, 3, FatAreaWork), 0x123);
    const auto work = Area(m, 2);
    // Entry 2 starts at byte 2 x 3 / 2 = 3. ABCh and 123h pack into BC 3A 12, and entry 4, FFFh,
    // fills FF and the low half of the next byte. The high half belongs to entry 5, which was not
    // written and stays 0.
    EXPECT_EQ(std::vector<uint8_t>(work.begin() + 3, work.begin() + 8),
              (std::vector<uint8_t>{0xBC, 0x3A, 0x12, 0xFF, 0x0F}));
    UnLoadCurrentFAT(m.ctx(), &m.drive);
}

TEST(FatImage, EntryWidthFollowsTheClusterCount) {
    struct Case {
        FatBits bits;
        uint16_t kind;
        bool fat12;
    };
    // KindStdDos stands here with both widths, so the kind alone cannot decide between FAT12 and
    // FAT16.
    for (const Case c : {Case{FatBits::Fat12, KindStdDos, true}, Case{FatBits::Fat16, KindStdDos, false},
                         Case{FatBits::Fat16, KindWin95, false}, Case{FatBits::Fat32, KindFat32, false}}) {
        auto disk = MakeFatDisk(c.bits);
        FatMachine m(*disk, c.kind);
        EXPECT_EQ(IsFat12Volume(&m.drive), c.fat12) << int(c.bits);
    }
}

TEST(FatImage, AnEntryOutsideItsAreaIsRefusedLikeAFailedTransfer) {
    auto disk = MakeFatDisk(FatBits::Fat16);
    FatMachine m(*disk, KindWin95);
    ASSERT_EQ(LoadCurrentFAT95(m.ctx(), &m.drive), 0);
    // The number of two-byte entries in one area, and so the first index outside it. Without a
    // limit, this entry of area 0 would fall on entry 0 of area 1.
    const auto beyond = static_cast<uint16_t>(FatAreaBytes(&m.drive) / 2);
    m.t.Keys({test::KeyAck, test::KeyAck});
    // A refused read returns 0, which is also the value of a free entry. Only the box tells the
    // two apart here.
    EXPECT_EQ(ReadFAT95Value(m.ctx(), &m.drive, beyond, FatAreaFirst), 0);
    EXPECT_EQ(WriteFAT95Value(m.ctx(), &m.drive, beyond, 1, FatAreaFirst), -1);
    EXPECT_EQ(m.Boxes(), (std::vector<int>{34, 34}));
    // The area's last entry is still reached.
    EXPECT_EQ(WriteFAT95Value(m.ctx(), &m.drive, static_cast<uint16_t>(beyond - 1), 7, FatAreaSecond), 0);
    // One below the limit must still work, so this pins the bound from the inner side.
    EXPECT_EQ(ReadFAT95Value(m.ctx(), &m.drive, static_cast<uint16_t>(beyond - 1), FatAreaSecond), 7);
    UnLoadCurrentFAT(m.ctx(), &m.drive);
}

TEST(FatImage, AnImageAbove65535KilobytesIsRefused) {
    auto disk = MakeFatDisk(FatBits::Fat32);
    FatMachine m(*disk, KindFat32);
    // 3 x 43691 x 512 bytes = 65536.5 KB.
    StoreU32(m.drive.bootRecord, Bpb::fatSize32, 43691);
    m.t.Key(test::KeyAck);
    EXPECT_EQ(LoadCurrentFAT32(m.ctx(), &m.drive), -1);
    EXPECT_EQ(m.drive.fatImageHandle, 0);
    EXPECT_EQ(m.Boxes(), std::vector<int>{34});
    // 43691 x 3 x 512 = 67109376 bytes. Rounded down that is 65536 KB, and the KB always added
    // makes 65537, which is above the limit.
    EXPECT_EQ(std::string(TraceText()), "LoadCurrentFAT32\nSize <67109376> Kbytes <65537>");
    EXPECT_EQ(m.t.machine.Xms()->HandleCount(), 2u);  // the message base and the pictures only
}

TEST(FatImage, ScansForFreeLastUsedAndNextFreeClusters) {
    auto disk = MakeFatDisk(FatBits::Fat32);
    FatMachine m(*disk, KindFat32);
    ASSERT_EQ(LoadCurrentFAT32(m.ctx(), &m.drive), 0);
    const uint32_t count = ClusterCount32(&m.drive);
    // Only the root directory's cluster 2 is taken on a new volume.
    ASSERT_EQ(WriteFAT32Value(m.ctx(), &m.drive, 2, 0, FatAreaFirst), 0);
    // With no cluster in use the scan ends at 1, the number just below the first data cluster.
    EXPECT_EQ(FindLastUsedCluster32(m.ctx(), &m.drive), 1u);
    EXPECT_EQ(CountFreeClusters32(&m.drive), count);

    ASSERT_EQ(WriteFAT32Value(m.ctx(), &m.drive, 2, 0x0FFFFFFF, FatAreaFirst), 0);
    ASSERT_EQ(WriteFAT32Value(m.ctx(), &m.drive, 3, 0x0FFFFFFF, FatAreaFirst), 0);
    ASSERT_EQ(WriteFAT32Value(m.ctx(), &m.drive, 500, 0x0FFFFFFF, FatAreaFirst), 0);
    EXPECT_EQ(FindLastUsedCluster32(m.ctx(), &m.drive), 500u);
    EXPECT_EQ(CountFreeClusters32(&m.drive), count - 3);
    // The search starts one past the given cluster. From 1 it passes the used clusters 2 and 3 and
    // stops at 4, while in the empty work area it stops at 2 at once.
    EXPECT_EQ(FindNextFreeCluster32(m.ctx(), &m.drive, 1, FatAreaFirst), 4u);
    EXPECT_EQ(FindNextFreeCluster32(m.ctx(), &m.drive, 1, FatAreaWork), 2u);
    // Nothing below the count is left after count - 1, so the answer is 0. No data cluster has
    // that number, so it can stand for none found.
    EXPECT_EQ(FindNextFreeCluster32(m.ctx(), &m.drive, count - 1, FatAreaFirst), 0u);
    EXPECT_EQ(FindNextFreeCluster32(m.ctx(), &m.drive, count + 5, FatAreaFirst), 0u);
    const auto titles = m.ProgressTitles();
    EXPECT_NE(std::find(titles.begin(), titles.end(), "SCANNING LOGICAL DRIVE\\nFOR UNALLOCATED CLUSTERS"),
              titles.end());
    EXPECT_NE(std::find(titles.begin(), titles.end(), "SCANNING LOGICAL DRIVE\\nFOR LAST ALLOCATED CLUSTER"),
              titles.end());
    UnLoadCurrentFAT(m.ctx(), &m.drive);
}

// A failed read is not a free entry: the read says it failed, and the
// search for a free cluster gives none rather than the unread one.
TEST(FatImage, AnEntryThatCannotBeReadIsNeverTakenForAFreeCluster) {
    struct Case {
        FatBits bits;
        uint16_t kind;
    };
    for (const Case& c : {Case{FatBits::Fat32, KindFat32}, Case{FatBits::Fat16, KindWin95}}) {
        auto disk = MakeFatDisk(c.bits);
        FatMachine m(*disk, c.kind);
        // The load must succeed first, so that the same read and search are seen to work before
        // the handle is spoiled.
        ASSERT_EQ(c.kind == KindFat32 ? LoadCurrentFAT32(m.ctx(), &m.drive) : LoadCurrentFAT95(m.ctx(), &m.drive), 0);
        const bool fat32 = c.kind == KindFat32;
        const auto read = [&](uint32_t cluster) {
            return fat32 ? ReadFat32Entry(m.ctx(), &m.drive, cluster, FatAreaWork)
                         : ReadFat95Entry(m.ctx(), &m.drive, static_cast<uint16_t>(cluster), FatAreaWork);
        };
        const auto nextFree = [&](uint32_t start) {
            return fat32 ? FindNextFreeCluster32(m.ctx(), &m.drive, start, FatAreaWork)
                         : FindNextFreeCluster95(m.ctx(), &m.drive, static_cast<uint16_t>(start), FatAreaWork);
        };
        const FatEntryRead sound = read(5);
        EXPECT_TRUE(sound.read);
        EXPECT_EQ(sound.value, 0u);  // the work area starts cleared
        // The search from 4 gives cluster 5 while reads work. That makes the 0 expected below the
        // result of the failed read, not of a taken entry.
        EXPECT_EQ(nextFree(4), 5u);

        const XmsHandle image = m.drive.fatImageHandle;
        m.drive.fatImageHandle = 0x7777;  // no such block: every move fails
        m.t.Keys({test::KeyAck, test::KeyAck});
        const FatEntryRead failed = read(5);
        EXPECT_FALSE(failed.read);
        // Had the search taken a failed read's 0 for a free entry, it would return 5. It also
        // stops at the first failure, so it opens a single box.
        EXPECT_EQ(nextFree(4), 0u);
        // The true handle is put back so that the unload frees the real block.
        m.drive.fatImageHandle = image;
        EXPECT_EQ(m.Boxes(), (std::vector<int>{34, 34})) << "one box for each failed read";
        UnLoadCurrentFAT(m.ctx(), &m.drive);
    }
}

TEST(FatImage, ScansStopAtTheLastEntryOfASmallFat) {
    auto disk = MakeFatDisk(FatBits::Fat32);
    FatMachine m(*disk, KindFat32);
    // One FAT sector holds entries 0 to 127, far fewer than the count.
    StoreU32(m.drive.bootRecord, Bpb::fatSize32, 1);
    ASSERT_EQ(LoadCurrentFAT32(m.ctx(), &m.drive), 0);
    // One sector of 512 bytes holds 128 entries of four bytes, so 127 is the last cluster the FAT
    // can describe, whatever the volume's size.
    EXPECT_EQ(LastFatCluster32(&m.drive), 127u);
    // Clusters 3 to 127 are 125 free ones. The result is higher than that by 2, the same excess
    // the expected value spells out.
    EXPECT_EQ(CountFreeClusters32(&m.drive), 2u + 125u);  // cluster 2 (the root) is taken
    EXPECT_EQ(FindLastUsedCluster32(m.ctx(), &m.drive), 2u);
    EXPECT_EQ(FindNextFreeCluster32(m.ctx(), &m.drive, 126, FatAreaFirst), 127u);
    EXPECT_EQ(FindNextFreeCluster32(m.ctx(), &m.drive, 127, FatAreaFirst), 0u);
    // An entry outside the area would open a box, so the empty list shows that every scan kept
    // within the single sector.
    EXPECT_TRUE(m.Boxes().empty());
    UnLoadCurrentFAT(m.ctx(), &m.drive);
}

TEST(FatImage, NextFreeFat95ClusterStopsBelowTheCount) {
    auto disk = MakeFatDisk(FatBits::Fat12);
    disk->AddFile("A.TXT", 2 * 4096);
    FatMachine m(*disk, KindStdDos);
    ASSERT_EQ(LoadCurrentFAT95(m.ctx(), &m.drive), 0);
    const uint16_t count = ClusterCount95(&m.drive);
    // The file takes clusters 2 and 3, so the search from 1 ends at 4.
    EXPECT_EQ(FindNextFreeCluster95(m.ctx(), &m.drive, 1, FatAreaFirst), 4);
    // Marks the highest number below the count as used. The search from count - 2 then has this
    // one candidate, and must answer 0 rather than go on to the count itself.
    ASSERT_EQ(WriteFAT95Value(m.ctx(), &m.drive, static_cast<uint16_t>(count - 1), 0xFFF, FatAreaFirst), 0);
    EXPECT_EQ(FindNextFreeCluster95(m.ctx(), &m.drive, static_cast<uint16_t>(count - 2), FatAreaFirst), 0);
    UnLoadCurrentFAT(m.ctx(), &m.drive);
}

}  // namespace
