/*
 * Builds lists of volumes found on a disk and checks the partition table made from them. ListOf
 * feeds each volume to AddFoundVolume, which settles overlaps at once. BuildFoundVolumeTable then
 * fills an array of MaxTableSectors sectors, returns how many it used and adds to the list's
 * left-out volumes those it could not place. EntryAt decodes the resulting bytes, so the
 * expectations compare fields, not raw sectors.
 */
#include "disk/found_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "data/mbr_code.h"
#include "disk/bios.h"
#include "disk/partition.h"
#include "platform/bytes.h"
#include "tests/support/volume_fixture.h"

namespace {

using test::Drive;

FoundVolume Volume(uint32_t start, uint32_t sectors, uint8_t bits, uint16_t faults = 0) {
    FoundVolume v;
    v.start = start;
    v.sectors = sectors;
    v.fatBits = bits;
    v.faults = faults;
    return v;
}

// The volumes go in one by one in the order given, and that order is part of a test: a later
// volume can push out one that is already kept.
FoundVolumeList ListOf(std::initializer_list<FoundVolume> volumes) {
    FoundVolumeList list;
    for (const FoundVolume& v : volumes) {
        AddFoundVolume(&list, v);
    }
    return list;
}

// An entry as the table holds it.
struct Entry {
    uint8_t flag, type;
    uint32_t relative, total;
    ChsAddress start, end;
};

Entry EntryAt(const uint8_t* sector, int index) {
    const uint8_t* e = sector + EntryOffset(index);
    return {e[EntryBootFlag],
            e[EntryType],
            LoadU32(e, EntryRelativeSector),
            LoadU32(e, EntryTotalSectors),
            EntryStart(sector, index),
            EntryEnd(sector, index)};
}

void ExpectChs(ChsAddress got, uint16_t c, uint16_t h, uint16_t s, const char* what) {
    EXPECT_EQ(got.cylinder, c) << what;
    EXPECT_EQ(got.head, h) << what;
    EXPECT_EQ(got.sector, s) << what;
}

TEST(FoundVolumeTable, GivesEachAlignedVolumeAPrimaryEntryWithItsOwnStartSizeAndType) {
    // 1024 cylinders of 255 heads and 63 sectors: 16,450,560 sectors.
    const PhysicalDrive d = Drive(1024, 255, 63);
    // The volumes are passed out of disk order, and the entries come out sorted by start: 2048,
    // 206848, 616448. The active flag therefore goes to the second volume of this list.
    FoundVolumeList list = ListOf({Volume(206848, 409600, 32), Volume(2048, 204800, 16), Volume(616448, 8000, 12)});
    std::vector<TableSector> sectors(MaxTableSectors);
    ASSERT_EQ(BuildFoundVolumeTable(&d, &list, sectors.data()), 1);
    const uint8_t* mbr = sectors[0].bytes;
    EXPECT_EQ(sectors[0].lba, 0u);
    EXPECT_EQ(LoadU16(mbr, PartitionSignatureOffset), 0xAA55);
    EXPECT_EQ(std::memcmp(mbr, MbrBootCode, MbrBootCodeSize), 0);

    const Entry first = EntryAt(mbr, 0);
    EXPECT_EQ(first.flag, ActiveFlag);
    EXPECT_EQ(first.type, TypeFat16);
    EXPECT_EQ(first.relative, 2048u);
    EXPECT_EQ(first.total, 204800u);
    // 2048 = cylinder 0, head 32, sector 33; 206847 = cylinder 12, head 223, sector 19.
    ExpectChs(first.start, 0, 32, 33, "FAT16 start");
    ExpectChs(first.end, 12, 223, 19, "FAT16 end");

    const Entry second = EntryAt(mbr, 1);
    EXPECT_EQ(second.flag, 0);
    EXPECT_EQ(second.type, TypeFat32);
    EXPECT_EQ(second.relative, 206848u);
    EXPECT_EQ(second.total, 409600u);

    const Entry third = EntryAt(mbr, 2);
    EXPECT_EQ(third.type, TypeFat12);
    EXPECT_EQ(third.relative, 616448u);
    EXPECT_EQ(third.total, 8000u);
    // Three volumes use three slots, and the 16 bytes of the fourth must stay zero so that it
    // reads as an empty entry.
    for (uint8_t b : std::vector<uint8_t>(mbr + EntryOffset(3), mbr + EntryOffset(3) + 16)) {
        EXPECT_EQ(b, 0);
    }
}

TEST(FoundVolumeTable, PutsTheFifthVolumeOnInALogicalChainWhoseSectorsLieRightBeforeTheirVolumes) {
    const PhysicalDrive d = Drive(1024, 16, 63, 1);  // a second disk: no loader
    // Each volume starts 63 sectors after the one before it ends (63 + 20097 = 20160, and the next
    // starts at 20223), so every one has a free sector in front for a table of its own. The last
    // ends at 100800.
    FoundVolumeList list = ListOf({Volume(63, 20097, 16), Volume(20223, 20097, 16), Volume(40383, 20097, 16),
                                   Volume(60543, 20097, 16), Volume(80703, 20097, 32)});
    std::vector<TableSector> sectors(MaxTableSectors);
    // Three sectors: the master boot record, which holds three primary entries and the extended
    // one, and one table sector for each of the two logical volumes.
    ASSERT_EQ(BuildFoundVolumeTable(&d, &list, sectors.data()), 3);
    EXPECT_EQ(list.leftOutCount, 0);
    const uint8_t* mbr = sectors[0].bytes;
    for (size_t i = 0; i < MbrBootCodeSize; ++i) {
        ASSERT_EQ(mbr[i], 0) << "no loader on the second disk";
    }
    EXPECT_EQ(EntryAt(mbr, 0).type, TypeFat16Small);
    EXPECT_EQ(EntryAt(mbr, 2).relative, 40383u);
    const Entry extended = EntryAt(mbr, 3);
    EXPECT_EQ(extended.type, TypeExtended);
    EXPECT_EQ(extended.relative, 60542u);
    // The extended partition runs from the table sector of its first logical volume to the end of
    // the last volume: 100800 - 60542 = 40258 sectors.
    EXPECT_EQ(extended.total, 80703u + 20097u - 60542u);

    EXPECT_EQ(sectors[1].lba, 60542u);
    const Entry logical = EntryAt(sectors[1].bytes, 0);
    EXPECT_EQ(logical.relative, 1u);
    EXPECT_EQ(logical.total, 20097u);
    const Entry link = EntryAt(sectors[1].bytes, 1);
    EXPECT_EQ(link.type, TypeExtended);
    // The link counts from the start of the extended partition, 80702 - 60542 = 20160. Its total
    // is the volume's 20097 sectors plus the table sector before them.
    EXPECT_EQ(link.relative, 80702u - 60542u);
    EXPECT_EQ(link.total, 20098u);

    EXPECT_EQ(sectors[2].lba, 80702u);
    const Entry last = EntryAt(sectors[2].bytes, 0);
    EXPECT_EQ(last.type, TypeFat32);
    EXPECT_EQ(last.relative, 1u);
    EXPECT_EQ(last.total, 20097u);
    // A second entry of type 0 ends the chain.
    EXPECT_EQ(EntryAt(sectors[2].bytes, 1).type, 0);
    EXPECT_EQ(LoadU16(sectors[2].bytes, PartitionSignatureOffset), 0xAA55);
}

TEST(FoundVolumeTable, LeavesOutALogicalVolumeWithNoFreeSectorBeforeIt) {
    const PhysicalDrive d = Drive(1024, 16, 63);
    // The volume at 6144 ends at sector 7143, directly before the one at 7144, so a table sector
    // for the latter would overwrite its neighbour's last sector. The chain skips it and goes on
    // with the volume at 10240.
    FoundVolumeList list = ListOf({Volume(63, 1000, 12), Volume(2048, 1000, 12), Volume(4096, 1000, 12),
                                   Volume(6144, 1000, 12), Volume(7144, 1000, 12), Volume(10240, 1000, 12)});
    std::vector<TableSector> sectors(MaxTableSectors);
    ASSERT_EQ(BuildFoundVolumeTable(&d, &list, sectors.data()), 3);
    ASSERT_EQ(list.leftOutCount, 1);
    EXPECT_EQ(list.leftOut[0].volume.start, 7144u);
    EXPECT_EQ(list.leftOut[0].reason, LeftOutReason::NoSectorBefore);
    EXPECT_EQ(sectors[1].lba, 6143u);
    EXPECT_EQ(sectors[2].lba, 10239u);
}

TEST(FoundVolumeTable, KeepsOfTwoOverlappingVolumesTheOneWithFewerFaultsAndOnATieTheOuterOne) {
    {
        // The volume at 2048 reaches to 102047 and encloses the one at 40960. It was added first,
        // but its two faults lose against none, and otherStart names the volume that won.
        FoundVolumeList list = ListOf({Volume(2048, 100000, 16, 2), Volume(40960, 20000, 16, 0)});
        ASSERT_EQ(list.keptCount, 1);
        EXPECT_EQ(list.kept[0].start, 40960u);
        ASSERT_EQ(list.leftOutCount, 1);
        EXPECT_EQ(list.leftOut[0].volume.start, 2048u);
        EXPECT_EQ(list.leftOut[0].reason, LeftOutReason::Overlaps);
        EXPECT_EQ(list.leftOut[0].otherStart, 40960u);
    }
    {
        FoundVolumeList list = ListOf({Volume(40960, 20000, 16, 1), Volume(2048, 100000, 16, 1)});
        ASSERT_EQ(list.keptCount, 1);
        EXPECT_EQ(list.kept[0].start, 2048u);
    }
}

TEST(FoundVolumeTable, UsesTheLbaTypesAndSaturatedAddressesPastCylinder1023) {
    // A disk whose BIOS geometry reaches 1024 cylinders of 16 heads: the
    // second volume lies past it.
    const PhysicalDrive d = Drive(1024, 16, 63);
    const uint32_t chsEnd = 1024u * 16 * 63;
    FoundVolume low = Volume(2048, chsEnd - 4096, 16);
    // This volume starts 1024 sectors before the limit and ends 1024 past it. Crossing the limit
    // is enough for the LBA type, even though the start still has a CHS address.
    FoundVolume high = Volume(chsEnd - 1024, 2048, 32);
    EXPECT_EQ(FoundVolumeType(&d, low, low.sectors), TypeFat16);
    EXPECT_EQ(FoundVolumeType(&d, high, high.sectors), TypeFat32Lba);
    const ChsOfSector past = ChsForSector(&d, chsEnd + 5);
    EXPECT_EQ(past.cylinder, 1023);
    EXPECT_EQ(past.head, 15);
    EXPECT_EQ(past.sector, 63);
}

}  // namespace
