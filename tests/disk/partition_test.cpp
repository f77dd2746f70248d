/*
 * Tests how a partition sector is judged and how a lost one is rebuilt. Entries are stored in
 * 512-byte buffers and judged against a drive's geometry, by CheckPartitionSector as fault bits
 * and by FitOfPartitionSector as one verdict. The drive's chain and extended fields say where a
 * sector lies and from where its relative sectors count, so they must be set before the call. The
 * rebuild tests queue the answers first, then compare the message boxes in order and the entries
 * built. RebuildPartitionSector just fills the caller's buffer; WritePartitionSector puts a sector
 * on the disk.
 */
#include "disk/partition.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "app/context.h"
#include "data/mbr_code.h"
#include "disk/drives.h"
#include "platform/bytes.h"
#include "platform/disk.h"
#include "tests/support/files.h"
#include "tests/support/volume_fixture.h"

namespace {

using diskimage::DiskImage;
using diskimage::Geometry;
using test::Drive;
using test::KeyAck;
using test::KeyNo;
using test::KeyYes;

// The verdict on the whole sector, kept apart from the bits that name single faults. A sector can
// carry fault bits without it, and an all-zero sector carries it without a fault bit.
constexpr uint32_t Damaged = 1u << 30;

// Puts the entry in slot 0, leaves the other three slots zero and sets the 55 AA mark, so that a
// fault reported can come from this entry alone.
std::vector<uint8_t> SectorWith(const diskimage::PartitionEntry& entry) {
    std::vector<uint8_t> sector(512, 0);
    diskimage::StoreEntry(sector.data(), 0, entry);
    sector[510] = 0x55;
    sector[511] = 0xAA;
    return sector;
}

// Type 06h from (0, 1, 1) to (99, 15, 63) on a 16-head, 63-sector disk.
diskimage::PartitionEntry SoundEntry() {
    diskimage::PartitionEntry e;
    e.start = {0, 1, 1};
    e.end = {99, 15, 63};
    e.type = 0x06;
    e.relativeSector = 63;
    // 100 cylinders of 1008 sectors are 100800. The first track of 63 lies before the partition,
    // which leaves 100737 and makes the last sector 100799, the same place that the end address
    // names.
    e.totalSectors = 100800 - 63;
    return e;
}

TEST(CheckPartitionSector, GivesExactlyTheFaultBitsOfEachEntry) {
    const PhysicalDrive d = Drive(1024, 16, 63);
    struct Case {
        const char* what;
        void (*change)(diskimage::PartitionEntry&);
        uint32_t expected;
    };
    // Each case changes a fresh sound entry, and the whole word is compared, so an extra bit fails
    // as well as a missing one. Where an address changes, the LBA fields mostly follow it, which
    // keeps the relative and total faults out of the result.
    const Case cases[] = {
        {"sound", [](diskimage::PartitionEntry&) {}, 0},
        {"total of the whole cylinders", [](diskimage::PartitionEntry& e) { e.totalSectors = 100800; },
         PartTotalSectorsWrong | Damaged},
        // Faults of entries whose fields still name consistent places on
        // the disk are reported, but the sector is sound (no bit 30).
        {"end sector 62",
         [](diskimage::PartitionEntry& e) {
             e.end.sector = 62;
             // The end (99, 15, 62) is sector 100798, so the total becomes 100798 - 63 + 1 =
             // 100736.
             e.totalSectors = 100799 - 63;
         },
         PartEndSectorNotLast},
        {"type 07h", [](diskimage::PartitionEntry& e) { e.type = 0x07; }, PartUnknownType},
        {"start sector 0",
         [](diskimage::PartitionEntry& e) {
             e.start.sector = 0;
             // Sector numbers count from 1, so sector 0 of head 1 works out as 63 + 0 - 1 = 62.
             // The LBA fields agree with that, and the zero itself is what marks the sector
             // damaged.
             e.relativeSector = 62;
             e.totalSectors = 100800 - 62;
         },
         PartStartSectorNotOne | PartStartSectorZero | Damaged},
        {"start sector 2",
         [](diskimage::PartitionEntry& e) {
             e.start.sector = 2;
             e.relativeSector = 64;
             e.totalSectors = 100800 - 64;
         },
         PartStartSectorNotOne},
        {"relative sector", [](diskimage::PartitionEntry& e) { e.relativeSector = 0; },
         PartRelativeSectorWrong | Damaged},
        {"end sector 0",
         [](diskimage::PartitionEntry& e) {
             e.end.sector = 0;
             // The end (99, 15, 0) works out as sector 100736, which gives 100736 - 63 + 1 =
             // 100674 sectors.
             e.totalSectors = 100800 - 63 - 63;
         },
         PartEndSectorZero | PartEndSectorNotLast | Damaged},
    };
    for (const Case& c : cases) {
        diskimage::PartitionEntry e = SoundEntry();
        c.change(e);
        const auto sector = SectorWith(e);
        EXPECT_EQ(CheckPartitionSector(&d, sector.data(), CheckWithRelativeTest), c.expected) << c.what;
    }
}

TEST(CheckPartitionSector, AddressesBeyondTheGeometry) {
    const PhysicalDrive d = Drive(100, 16, 63);
    diskimage::PartitionEntry e;
    // Cylinders and heads count from 0, so 100 and 16 are the first values past this disk. Sectors
    // count from 1, so 63 is still on the track, until the track of the narrow drive below has 32.
    e.start = {100, 16, 63};
    e.end = {120, 16, 63};
    e.type = 0x06;
    const auto sector = SectorWith(e);
    const uint32_t bits = CheckPartitionSector(&d, sector.data(), CheckWithoutRelativeTest);
    // Masked, because the LBA fields were not made to fit these addresses and may add bits of
    // their own.
    EXPECT_EQ(bits & (PartStartSectorNotOne | PartStartHeadAboveLast | PartStartCylinderAboveLast |
                      PartEndHeadAboveLast | PartEndCylinderAboveLast),
              PartStartSectorNotOne | PartStartHeadAboveLast | PartStartCylinderAboveLast | PartEndHeadAboveLast |
                  PartEndCylinderAboveLast);
    EXPECT_EQ(bits & PartStartSectorAboveTrack, 0u);
    const PhysicalDrive narrow = Drive(100, 16, 32);
    EXPECT_NE(CheckPartitionSector(&narrow, sector.data(), CheckWithoutRelativeTest) & PartStartSectorAboveTrack, 0u);
    EXPECT_NE(CheckPartitionSector(&narrow, sector.data(), CheckWithoutRelativeTest) & PartEndSectorAboveTrack, 0u);
}

TEST(CheckPartitionSector, EmptyAndGarbageSectors) {
    const PhysicalDrive d = Drive(1024, 16, 63);
    std::vector<uint8_t> sector(512, 0);
    EXPECT_EQ(CheckPartitionSector(&d, sector.data(), CheckWithRelativeTest), Damaged);
    DiskImage image(Geometry{2, 16, 63});
    for (uint32_t seed = 1; seed < 50; ++seed) {
        diskimage::GarbageSector(image, 0, seed);
        // Just the damage bit is tested here, since the fault bits depend on what the garbage
        // happens to hold.
        EXPECT_NE(CheckPartitionSector(&d, image.Sector(0), CheckWithRelativeTest) & Damaged, 0u) << seed;
    }
}

TEST(CheckPartitionSector, EveryPartitionSectorOfADosChainIsSound) {
    DiskImage image(Geometry{200, 16, 63});
    diskimage::DosLayout layout;
    layout.diagnosticCylinders = 3;
    layout.primary = diskimage::VolumeSpec{50};
    layout.logical = {diskimage::VolumeSpec{40}, diskimage::VolumeSpec{30}, diskimage::VolumeSpec{20}};
    const auto built = diskimage::BuildDosPartitions(image, layout);
    PhysicalDrive d = Drive(200, 16, 63);
    for (size_t i = 0; i < built.partitionSectors.size(); ++i) {
        const auto cylinder = static_cast<uint16_t>(built.partitionSectors[i] / d.sectorsPerCylinder);
        // A volume's relative sector counts from the partition sector that describes it, so the
        // drive must name that sector's cylinder before each check.
        d.chainCylinder = cylinder;
        EXPECT_EQ(CheckPartitionSector(&d, image.Sector(built.partitionSectors[i]), CheckWithRelativeTest), 0u) << i;
        if (i == 0) {
            // Set after the first sector has passed, because the links in the sectors that follow
            // count from the start of the extended partition.
            d.extendedStartCylinder = static_cast<uint16_t>(built.partitionSectors[1] / d.sectorsPerCylinder);
        }
    }
    // Against the wrong chain cylinder only the relative test complains.
    d.chainCylinder = 0;
    EXPECT_EQ(CheckPartitionSector(&d, image.Sector(built.partitionSectors[2]), CheckWithRelativeTest),
              PartRelativeSectorWrong | Damaged);
    EXPECT_EQ(CheckPartitionSector(&d, image.Sector(built.partitionSectors[2]), CheckWithoutRelativeTest), 0u);
}

// The entries of the tools of today: 1 MiB alignment, addresses written
// under the disk's geometry or saturated past cylinder 1023.
TEST(FitOfPartitionSector, ConsistentEntriesAreSoundWhateverTheirAlignment) {
    using diskimage::PartitionEntry;
    // Start and end follow from the LBA fields under 255 heads and 63 sectors: 2048 = 32 x 63 + 32
    // is (0, 32, 33), and the last sector, 131071, is (8, 40, 32). The Linux entry begins at the
    // very next sector.
    const PartitionEntry aligned{0, {0, 32, 33}, 0x0C, {8, 40, 32}, 2048, 129024};  // sfdisk, 255/63, 64 MiB
    const PartitionEntry linux{0, {8, 40, 33}, 0x83, {16, 81, 1}, 131072, 131072};
    // Past cylinder 1023 of a 255-head disk: the saturated end.
    const PartitionEntry big{0, {0, 32, 33}, 0x0C, {1023, 254, 63}, 2048, 30000000};
    struct Case {
        const char* what;
        std::vector<PartitionEntry> entries;
        uint16_t cylinders;
        TableFit fit;
    };
    // The address (0, 32, 34) is sector 2049, not 2048. The saturated end is refused for 129024
    // sectors because that partition ends in cylinder 8. On 2 cylinders the disk has 32130
    // sectors, fewer than the entry needs, whereas the big entry passes although it ends beyond
    // the 16,450,560 sectors of 1024 cylinders.
    const Case cases[] = {
        {"one entry at 1 MiB", {aligned}, 1024, TableFit::Sound},
        {"a Linux entry behind it", {aligned, linux}, 1024, TableFit::Sound},
        {"the saturated end past cylinder 1023", {big}, 1024, TableFit::Sound},
        {"overlapping entries",
         {aligned, PartitionEntry{0, {0, 65, 2}, 0x83, {16, 81, 1}, 4159, 258985}},
         1024,
         TableFit::Inconsistent},
        {"an address that is not the LBA fields'",
         {PartitionEntry{0, {0, 32, 34}, 0x0C, {8, 40, 32}, 2048, 129024}},
         1024,
         TableFit::Inconsistent},
        {"a saturated end short of cylinder 1023",
         {PartitionEntry{0, {0, 32, 33}, 0x0C, {1023, 254, 63}, 2048, 129024}},
         1024,
         TableFit::Inconsistent},
        {"no sectors", {PartitionEntry{0, {0, 32, 33}, 0x0C, {0, 32, 33}, 2048, 0}}, 1024, TableFit::Inconsistent},
        {"a disk of 2 cylinders", {aligned}, 2, TableFit::OutsideDisk},
        {"no entry", {}, 1024, TableFit::Empty},
    };
    for (const Case& c : cases) {
        const PhysicalDrive d = Drive(c.cylinders, 255, 63);
        std::vector<uint8_t> sector(512, 0);
        for (size_t i = 0; i < c.entries.size(); ++i) {
            diskimage::StoreEntry(sector.data(), static_cast<int>(i), c.entries[i]);
        }
        sector[510] = 0x55;
        sector[511] = 0xAA;
        EXPECT_EQ(FitOfPartitionSector(&d, sector.data()), c.fit) << c.what;
        if (c.fit == TableFit::Sound) {
            // The fault bits still say what the check sees; nothing marks
            // the sector for a rebuild.
            EXPECT_EQ(CheckPartitionSector(&d, sector.data(), CheckWithRelativeTest) & Damaged, 0u) << c.what;
        }
        sector[511] = 0;
        // The missing mark outweighs what the entries say: the table without entries and the one
        // outside its disk become Inconsistent too.
        EXPECT_EQ(FitOfPartitionSector(&d, sector.data()), TableFit::Inconsistent) << c.what << ", without the mark";
    }
}

// An extended partition sector of sfdisk's chain: its volume and its link
// lie inside the extended partition, counted from the sector and from the
// partition's start.
TEST(FitOfPartitionSector, EntriesOfAnExtendedPartitionSectorLieInsideTheExtendedPartition) {
    PhysicalDrive d = Drive(1024, 255, 63);
    d.chainSector = 43008;
    d.extendedStartSector = 43008;
    // The extended partition ends at 43008 + 88064 = 131072. The volume starts at 43008 + 2048 =
    // 45056, and the link covers 77824 to 131071, which just fits. With 60000 sectors the
    // partition ends at 103008 and cuts the link off.
    d.extendedSectors = 88064;
    std::vector<uint8_t> sector(512, 0);
    diskimage::StoreEntry(sector.data(), 0, {0, {2, 205, 12}, 0x06, {4, 215, 19}, 2048, 32768});
    diskimage::StoreEntry(sector.data(), 1, {0, {4, 215, 20}, 0x05, {8, 40, 32}, 34816, 53248});
    sector[510] = 0x55;
    sector[511] = 0xAA;
    EXPECT_EQ(FitOfPartitionSector(&d, sector.data()), TableFit::Sound);
    d.extendedSectors = 60000;  // the link now ends outside the extended partition
    EXPECT_EQ(FitOfPartitionSector(&d, sector.data()), TableFit::Inconsistent);
}

TEST(DiagnosticCylinders, WholeCylindersOfTheSize) {
    const PhysicalDrive d = Drive(1024, 16, 63);
    // 8 MB are 16384 sectors, or 16.25 cylinders of 1008. The part of a cylinder is dropped,
    // giving 16; 4 MB likewise give 8.
    EXPECT_EQ(DiagnosticCylinders(&d, 8), 16u);
    EXPECT_EQ(DiagnosticCylinders(&d, 4), 8u);
    EXPECT_EQ(DiagnosticCylinders(&d, 0), 0u);
}

TEST(IsFilledWith, ComparesWithTheValuesLowByte) {
    const uint8_t bytes[] = {7, 7, 7, 8};
    // The result follows memcmp in that 0 means a match. Of 0x107 the low byte 7 counts, and a
    // length of zero matches whatever the value.
    EXPECT_EQ(IsFilledWith(bytes, 7, 3), 0);
    EXPECT_EQ(IsFilledWith(bytes, 0x107, 3), 0);
    EXPECT_EQ(IsFilledWith(bytes, 7, 4), -1);
    EXPECT_EQ(IsFilledWith(bytes, 9, 0), 0);
}

// The rebuild runs with the program started: it asks its questions in
// message boxes.
class Rebuild : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(t.StartProgram()); }

    // Rebuilds a sector of disk `d` read from `cylinder`, answering with `keys`.
    std::vector<uint8_t> Run(const PhysicalDrive& d, uint16_t cylinder, std::initializer_list<uint16_t> keys) {
        t.Keys(keys);
        // The buffer starts as 0xCC, so the zeros that the tests expect in the code area and the
        // unused entries must come from the rebuild.
        std::vector<uint8_t> sector(512, 0xCC);
        EXPECT_EQ(RebuildPartitionSector(&d, sector.data(), cylinder), 0);
        // A key left over means that a question expected by the test was not asked.
        EXPECT_EQ(t.InputLeft(), 0u);
        return sector;
    }

    diskimage::PartitionEntry Entry(const std::vector<uint8_t>& sector, int i) {
        return diskimage::LoadEntry(sector.data(), i);
    }

    void ExpectEntry(const diskimage::PartitionEntry& e, uint8_t flag, diskimage::Chs start, diskimage::Chs end,
                     uint8_t type, uint32_t relative, uint32_t total) {
        EXPECT_EQ(e.bootFlag, flag);
        EXPECT_EQ(e.start.cylinder, start.cylinder);
        EXPECT_EQ(e.start.head, start.head);
        EXPECT_EQ(e.start.sector, start.sector);
        EXPECT_EQ(e.end.cylinder, end.cylinder);
        EXPECT_EQ(e.end.head, end.head);
        EXPECT_EQ(e.end.sector, end.sector);
        EXPECT_EQ(e.type, type);
        EXPECT_EQ(e.relativeSector, relative);
        EXPECT_EQ(e.totalSectors, total);
    }

    test::TestMachine t;
};

TEST_F(Rebuild, SinglePartitionToTheLastCylinder) {
    DiskImage image(Geometry{40, 16, 63});
    test::Attach(t, image);
    const PhysicalDrive d = Drive(40, 16, 63);
    const auto sector = Run(d, 0, {KeyNo, KeyYes});
    EXPECT_EQ(test::BoxNumbers(t), (std::vector<int>{30, 26}));
    // 40 cylinders are 40320 sectors, less the first track. The type follows from the size: in
    // these tests 31185 sectors give FAT12, while 35280 and 40257 give the small FAT16 type.
    ExpectEntry(Entry(sector, 0), 0x80, {0, 1, 1}, {39, 15, 63}, TypeFat16Small, 63, 40 * 1008 - 63);
    EXPECT_EQ(IsFilledWith(sector.data() + EntryOffset(1), 0, 48), 0);
    EXPECT_EQ(std::memcmp(sector.data(), MbrBootCode, 446), 0);
    EXPECT_EQ(sector[510], 0x55);
    EXPECT_EQ(sector[511], 0xAA);
    EXPECT_EQ(CheckPartitionSector(&d, sector.data(), CheckWithRelativeTest), 0u);
    EXPECT_TRUE(t.Events("write").empty());
}

TEST_F(Rebuild, TheSecondDiskGetsNoBootCodeAndAnInactiveEntry) {
    DiskImage image(Geometry{40, 16, 63});
    test::Attach(t, image);
    test::Attach(t, image);
    const PhysicalDrive d = Drive(40, 16, 63, 1);
    const auto sector = Run(d, 0, {KeyNo, KeyYes});
    EXPECT_EQ(Entry(sector, 0).bootFlag, 0);
    EXPECT_EQ(IsFilledWith(sector.data(), 0, 446), 0);
    EXPECT_EQ(Entry(sector, 0).start.head, 1);
}

TEST_F(Rebuild, DiagnosticPartitionSizedFromTheCommandLine) {
    DiskImage image(Geometry{40, 16, 63});
    test::Attach(t, image);
    diagnosticPartitionMegabytes = 8;
    const PhysicalDrive d = Drive(40, 16, 63);
    // 30 yes; nothing found on the disk; 32 yes; 26 yes.
    const auto sector = Run(d, 0, {KeyYes, KeyYes, KeyYes});
    // Four boxes but three keys: box 28 stands while the disk is scanned and takes no answer.
    EXPECT_EQ(test::BoxNumbers(t), (std::vector<int>{30, 28, 32, 26}));
    // 8 MB make 16 cylinders, 0 to 15, less the first track. The diagnostic partition goes in slot
    // 2 and the FAT partition in slot 0, starting at head 0 because cylinder 16 has no table track
    // to leave free.
    ExpectEntry(Entry(sector, 2), 0, {0, 1, 1}, {15, 15, 63}, TypeDiagnostic, 63, 16065);
    ExpectEntry(Entry(sector, 0), 0x80, {16, 0, 1}, {39, 15, 63}, TypeFat12, 16128, 24 * 1008);
    EXPECT_EQ(CheckPartitionSector(&d, sector.data(), CheckWithRelativeTest), 0u);
}

TEST(RebuildSizes, SizesThatLeaveNoFatPartitionAreRefused) {
    for (int32_t megabytes : {0, -3, 20}) {  // 20 MB are 40 cylinders: the whole disk
        test::TestMachine t;
        ASSERT_TRUE(t.StartProgram());
        test::Attach(t, DiskImage(Geometry{40, 16, 63}));
        diagnosticPartitionMegabytes = megabytes;
        const PhysicalDrive d = Drive(40, 16, 63);
        t.Keys({KeyYes, KeyYes, KeyAck, KeyYes});
        std::vector<uint8_t> sector(512);
        EXPECT_EQ(RebuildPartitionSector(&d, sector.data(), 0), 0);
        // Box 31 refuses the size, and the rebuild goes on to box 26 as if no diagnostic partition
        // had been wanted: the FAT partition starts in cylinder 0 and slot 2 stays empty.
        EXPECT_EQ(test::BoxNumbers(t), (std::vector<int>{30, 28, 32, 31, 26})) << megabytes;
        EXPECT_EQ(diskimage::LoadEntry(sector.data(), 0).start.head, 1) << megabytes;
        EXPECT_EQ(diskimage::LoadEntry(sector.data(), 2).type, 0) << megabytes;
    }
}

TEST_F(Rebuild, GivingUpTheDiagnosticLayoutBuildsTheSinglePartition) {
    DiskImage image(Geometry{40, 16, 63});
    test::Attach(t, image);
    const PhysicalDrive d = Drive(40, 16, 63);
    // Answering no to box 32 takes the same way out as a refused size: box 31, then the single
    // partition.
    const auto sector = Run(d, 0, {KeyYes, KeyNo, KeyAck, KeyYes});
    EXPECT_EQ(test::BoxNumbers(t), (std::vector<int>{30, 28, 32, 31, 26}));
    ExpectEntry(Entry(sector, 0), 0x80, {0, 1, 1}, {39, 15, 63}, TypeFat16Small, 63, 40 * 1008 - 63);
    EXPECT_EQ(Entry(sector, 2).type, 0);
}

// A boot sector that passes the test of the diagnostic layout's scans.
void PutBootSector(DiskImage& image, uint64_t lba, const char* type, uint16_t totalSectors) {
    uint8_t* b = image.Sector(lba);
    StoreU16(b, 0x0B, 512);
    StoreU16(b, 0x0E, 1);
    b[0x10] = 2;
    StoreU16(b, 0x13, totalSectors);
    b[0x15] = 0xF8;
    // The track and head counts come from the image, so the boot sector agrees with the disk it is
    // put on.
    StoreU16(b, 0x18, image.geometry().sectors);
    StoreU16(b, 0x1A, image.geometry().heads);
    b[0x24] = 0x80;
    b[0x26] = 0x29;
    std::memcpy(b + 0x36, type, 5);
    b[0x1FE] = 0x55;
    b[0x1FF] = 0xAA;
}

TEST_F(Rebuild, ABootSectorBehindADiagnosticPartitionGivesItsCylinders) {
    DiskImage image(Geometry{40, 16, 63});
    PutBootSector(image, image.Lba({5, 0, 1}), "FAT16", 0);
    test::Attach(t, image);
    const PhysicalDrive d = Drive(40, 16, 63);
    // Box 32 is not asked, because the scan found the size. The boot sector at cylinder 5 gives it
    // by its position alone, its total being 0: cylinders 0 to 4 are the diagnostic partition.
    const auto sector = Run(d, 0, {KeyYes, KeyYes});
    EXPECT_EQ(test::BoxNumbers(t), (std::vector<int>{30, 28, 26}));
    ExpectEntry(Entry(sector, 2), 0, {0, 1, 1}, {4, 15, 63}, TypeDiagnostic, 63, 5 * 1008 - 63);
    ExpectEntry(Entry(sector, 0), 0x80, {5, 0, 1}, {39, 15, 63}, TypeFat16Small, 5 * 1008, 35 * 1008);
}

TEST_F(Rebuild, ADiagnosticBootSectorGivesItsSize) {
    DiskImage image(Geometry{40, 16, 63});
    // 3 x 1008 - 63 sectors: the partition fills cylinders 0 to 2.
    PutBootSector(image, 63, "FAT12", 3 * 1008 - 63);
    test::Attach(t, image);
    const PhysicalDrive d = Drive(40, 16, 63);
    const auto sector = Run(d, 0, {KeyYes, KeyYes});
    EXPECT_EQ(test::BoxNumbers(t), (std::vector<int>{30, 28, 26}));
    ExpectEntry(Entry(sector, 2), 0, {0, 1, 1}, {2, 15, 63}, TypeDiagnostic, 63, 3 * 1008 - 63);
    ExpectEntry(Entry(sector, 0), 0x80, {3, 0, 1}, {39, 15, 63}, TypeFat16Small, 3 * 1008, 37 * 1008);
}

TEST_F(Rebuild, TheScanOffersTheNextSoundPartitionSector) {
    DiskImage image(Geometry{40, 16, 63});
    diskimage::DosLayout layout;
    layout.primary = diskimage::VolumeSpec{21};
    layout.logical = {diskimage::VolumeSpec{10}, diskimage::VolumeSpec{9}};
    const auto built = diskimage::BuildDosPartitions(image, layout);
    ASSERT_EQ(built.partitionSectors[1], 21u * 1008);
    ASSERT_EQ(built.partitionSectors[2], 31u * 1008);
    test::Attach(t, image);
    const PhysicalDrive d = Drive(40, 16, 63);
    // 30 no; 26 no: the scan from cylinder 1 offers cylinder 21 (no), then
    // cylinder 31 (yes).
    const auto sector = Run(d, 0, {KeyNo, KeyNo, KeyNo, KeyYes});
    EXPECT_EQ(test::BoxNumbers(t), (std::vector<int>{30, 26, 28, 27, 27}));
    const auto boxes = t.Events("box");
    EXPECT_NE(boxes[3].find(" 9 MB"), std::string::npos) << boxes[3];   // 20 x 1008 / 2048
    EXPECT_NE(boxes[4].find(" 14 MB"), std::string::npos) << boxes[4];  // 30 x 1008 / 2048
    ExpectEntry(Entry(sector, 0), 0x80, {0, 1, 1}, {30, 15, 63}, TypeFat12, 63, 31 * 1008 - 63);
    ExpectEntry(Entry(sector, 1), 0, {31, 0, 1}, {39, 15, 63}, TypeExtended, 31 * 1008, 9 * 1008);
    EXPECT_EQ(CheckPartitionSector(&d, sector.data(), CheckWithRelativeTest), 0u);
}

TEST_F(Rebuild, AnExtendedPartitionSectorIsRebuiltAsASinglePartition) {
    DiskImage image(Geometry{40, 16, 63});
    test::Attach(t, image);
    PhysicalDrive d = Drive(40, 16, 63, 0);
    d.extendedStartCylinder = 10;
    d.chainCylinder = 20;
    const auto sector = Run(d, 20, {KeyYes});
    EXPECT_EQ(test::BoxNumbers(t), (std::vector<int>{26}));
    // The relative sector is 63, counted from cylinder 20 and not from the start of the disk.
    // Inside a chain there is no diagnostic question, no boot code and no active flag.
    ExpectEntry(Entry(sector, 0), 0, {20, 1, 1}, {39, 15, 63}, TypeFat12, 63, 20 * 1008 - 63);
    EXPECT_EQ(IsFilledWith(sector.data(), 0, 446), 0);
    EXPECT_EQ(CheckPartitionSector(&d, sector.data(), CheckWithRelativeTest), 0u);
}

TEST_F(Rebuild, WritePartitionSectorGoesBackToTheChainCylinder) {
    DiskImage image(Geometry{40, 16, 63});
    pc::FixedDisk& disk = test::Attach(t, image);
    // One bad sector, the first of cylinder 30, makes the second write below fail.
    disk.AddBadSectors(30 * 1008, 30 * 1008);
    LogicalDrive v{};
    v.geometry = Drive(40, 16, 63);
    v.geometry.chainCylinder = 12;
    std::memset(v.partitionSectorToWrite, 0x77, 512);
    WritePartitionSector(&v);
    EXPECT_EQ(disk.SectorStored(12 * 1008), std::vector<uint8_t>(512, 0x77));
    EXPECT_TRUE(t.Events("box").empty());
    v.geometry.chainCylinder = 30;
    t.Key(KeyAck);
    WritePartitionSector(&v);
    EXPECT_EQ(test::BoxNumbers(t), (std::vector<int>{18}));
    EXPECT_NE(t.Events("box")[0].find("PARTITION SECTOR"), std::string::npos);
    // One write for each call: the failed one is logged too and is not repeated after the message.
    EXPECT_EQ(t.Events("write").size(), 2u);
}

TEST(RebuildPartitionSector, OnADiskPastCylinder1023TheLbaFieldsRunToTheDisksEnd) {
    test::ScratchDir dir;
    const auto path = dir / "big.img";
    constexpr uint64_t sectors = 16ull * 1024 * 1024 * 1024 / 512;
    test::MakeSparseFile(path, sectors * 512);
    // Both runs use the same 33,554,432 sectors and the same geometry of 1024 cylinders, so the
    // differences in total and type come from the extensions alone.
    for (const bool extensions : {true, false}) {
        pc::MachineConfig config = test::DefaultConfig();
        config.diskExtensions = extensions;
        test::TestMachine t(config);
        pc::DiskOptions options;
        options.disks = {pc::DiskSpec{path.string(), {}}};
        ASSERT_EQ(pc::AttachDisks(t.machine, options), "");
        ASSERT_TRUE(t.StartProgram());
        AppContext ctx{};
        uint16_t index = 0;
        ASSERT_EQ(CreatePhysicalDrive(&ctx, 0x80, &index), 0);
        const auto* drive = static_cast<const PhysicalDrive*>(ctx.physicalDrives->data);
        ASSERT_EQ(drive->lastCylinder, 1023);
        // 30: no diagnostic partition; 26: to the disk's end; 24: FAT 32.
        t.Keys({KeyNo, KeyYes, KeyYes});
        uint8_t sector[512] = {};
        ASSERT_EQ(RebuildPartitionSector(drive, sector, 0), 0);
        const auto e = diskimage::LoadEntry(sector, 0);
        EXPECT_EQ(e.start.cylinder, 0);
        EXPECT_EQ(e.start.head, 1);
        EXPECT_EQ(e.start.sector, 1);
        EXPECT_EQ(e.end.cylinder, 1023) << "the last address the fields name";
        EXPECT_EQ(e.end.head, 254);
        EXPECT_EQ(e.end.sector, 63);
        EXPECT_EQ(e.relativeSector, 63u);
        // Without the extensions the BIOS reaches the 1024 cylinders only,
        // and the partition ends where they end.
        EXPECT_EQ(e.totalSectors, extensions ? sectors - 63 : 1024u * 255 * 63 - 63) << extensions;
        EXPECT_EQ(e.type, extensions ? TypeFat32Lba : TypeFat32) << extensions;
        EXPECT_TRUE(t.Events("write").empty());
        // The drive belongs to the list of this local context, which the test must free itself.
        // The pointer taken from it above is dead from here on.
        ListFreeAll(ctx.physicalDrives);
    }
}

}  // namespace
