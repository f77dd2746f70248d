// STEP 5's writer: both areas of the image go over both FAT copies (area 1
// over the one copy of a one-FAT volume) and nowhere else, a failed write stops at once with message 21, and volumes
// whose FAT area is not where the writer would put it are not written.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "tests/rebuild/rebuild_fixture.h"
#include "tests/support/params.h"
#include "volume/boot.h"
#include "volume/boot_layout.h"
#include "volume/fat_image.h"

namespace {

using rebuildtest::FatBits;
using rebuildtest::Machine;
using rebuildtest::MakeDisk;

// Gives first, first + 1 and so on, count numbers in all; Range(s, 3) is s, s + 1, s + 2. Compared
// with WrittenSectors it checks the order of the writes and that no sector is repeated, not just
// which ones were touched.
std::vector<uint32_t> Range(uint32_t first, uint32_t count) {
    std::vector<uint32_t> v(count);
    std::iota(v.begin(), v.end(), first);
    return v;
}

// Joins count sectors, from the absolute address lba on, into one byte string that can be compared
// with a FatCopy or an Area. It reads from the machine's disk, so it shows what a write left
// there; callers turn volume sectors into lba with disk->Lba.
std::vector<uint8_t> DiskSectors(Machine& m, uint32_t lba, uint32_t count) {
    std::vector<uint8_t> bytes;
    for (uint32_t i = 0; i < count; ++i) {
        const auto s = m.disk().SectorSeen(lba + i);
        bytes.insert(bytes.end(), s.begin(), s.end());
    }
    return bytes;
}

struct WriteCase {
    FatBits bits;
    uint32_t fatSectors;  // 0: the builder's choice
    const char* name;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name in a failure
// instead of its raw bytes.
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class WriteTest : public ::testing::TestWithParam<WriteCase> {};
INSTANTIATE_TEST_SUITE_P(Kinds, WriteTest,
                         ::testing::Values(WriteCase{FatBits::Fat12, 0, "Fat12"}, WriteCase{FatBits::Fat16, 0, "Fat16"},
                                           WriteCase{FatBits::Fat32, 1000, "Fat32With1000Sectors"}),
                         test::ParamName());

TEST_P(WriteTest, BothAreasGoOverBothCopiesAndNowhereElse) {
    auto options = rebuildtest::OptionsFor(GetParam().bits);
    options.fatSectors = GetParam().fatSectors;
    auto disk = MakeDisk(GetParam().bits, options);
    disk->AddFile("DIR/A.BIN", 5000);
    // Taken before the FAT is zeroed, so it holds the FAT as built. The rebuild has to reproduce
    // it byte for byte for the comparisons after the write to pass.
    const std::vector<uint8_t> original = disk->FatCopy(1);
    diskimage::ZeroFatCopy(disk->fat, 0);
    Machine m(*disk, GetParam().bits);
    ASSERT_TRUE(m.loaded);
    m.Rebuild();
    // Read between the rebuild and the write, so that a change seen later can only come from the
    // writer.
    const uint32_t status = m.drive.fatStatus;
    const auto& l = disk->fat.layout;
    // FAT 32: the reserved-sector count (32); FAT12/FAT16: sector 1.
    const uint32_t first = GetParam().bits == FatBits::Fat32 ? 32 : 1;
    // Stops the test here if the builder's layout differs, because the sector ranges below are
    // counted from first.
    ASSERT_EQ(l.FatStart(1), first);

    // The rebuild writes nothing; only the write does.
    const size_t before = m.WrittenSectors().size();
    EXPECT_EQ(m.Write(), 0);
    const std::vector<uint32_t> written = m.WrittenSectors();
    // WrittenSectors keeps growing, so the part from before on is what this write added. Copy 2
    // follows copy 1 directly, hence one unbroken run: with first 32 and 1000 sectors a copy,
    // volume sectors 32 to 2031 in ascending order.
    EXPECT_EQ(std::vector<uint32_t>(written.begin() + static_cast<long>(before), written.end()),
              Range(disk->Lba(first), 2 * l.fatSectors));
    EXPECT_EQ(DiskSectors(m, disk->Lba(first), l.fatSectors), original);
    EXPECT_EQ(DiskSectors(m, disk->Lba(first + l.fatSectors), l.fatSectors), original);
    EXPECT_EQ(m.drive.fatStatus, status) << "the writer changes nothing in memory";
    // Box 10 turns up in the tests that call Rebuild and not in those that write without it; a
    // write that succeeds is expected to add no box.
    EXPECT_TRUE(m.Boxes() == std::vector<int>{10});
    const auto progress = m.EventsSinceLoad("progress");
    ASSERT_FALSE(progress.empty());
    // The event text carries the line break escaped, as a backslash and an n, hence the doubled
    // backslash in the literal. The check for an empty list above is an ASSERT because back() on
    // an empty vector is undefined.
    EXPECT_NE(progress.back().find("WRITING FAT DATA TO CURRENT\\nLOGICAL DRIVE"), std::string::npos);
}

// A volume of one FAT copy, its layout confirmed as STEP 1 confirms it:
// the image holds the one copy in both areas, and the writer puts area 1
// over that copy alone, nothing where a second copy would lie.
class OneCopyWriteTest : public ::testing::TestWithParam<FatBits> {};
INSTANTIATE_TEST_SUITE_P(Kinds, OneCopyWriteTest, ::testing::Values(FatBits::Fat12, FatBits::Fat16, FatBits::Fat32),
                         test::FatBitsParamName());

TEST_P(OneCopyWriteTest, TheOneCopyOfAOneFatVolumeAloneIsWritten) {
    auto options = rebuildtest::OptionsFor(GetParam());
    options.fatCount = 1;
    auto disk = MakeDisk(GetParam(), options);
    disk->AddFile("DIR/A.BIN", 5000);
    const std::vector<uint8_t> original = disk->FatCopy(1);
    diskimage::ZeroFatCopy(disk->fat, 0);
    Machine m(*disk, GetParam());
    // Asks for started rather than loaded, since this test loads the FAT itself further down, once
    // the layout has been confirmed.
    ASSERT_TRUE(m.started);
    m.drive.bootLayoutConfirmed = BootLayoutAgreesWithDisk(&m.drive);
    ASSERT_EQ(FatCopies(&m.drive), 1u);
    // The confirmation is set before this load, and the copies are counted as one in between. A
    // load that fails ends the test, as the areas compared next would mean nothing.
    ASSERT_EQ(m.Fat32() ? LoadCurrentFAT32(m.ctx(), &m.drive) : LoadCurrentFAT95(m.ctx(), &m.drive), 0);
    EXPECT_EQ(m.Area(2), m.Area(1)) << "the one copy in both areas";
    m.Rebuild();
    const auto& l = disk->fat.layout;
    const uint32_t first = l.FatStart(1);
    // The sectors straight after the one copy, where a second would begin, as they are before the
    // write. They must read the same afterwards.
    const std::vector<uint8_t> after = DiskSectors(m, disk->Lba(first + l.fatSectors), l.fatSectors);

    const size_t before = m.WrittenSectors().size();
    EXPECT_EQ(m.Write(), 0);
    const std::vector<uint32_t> written = m.WrittenSectors();
    // Expects fatSectors numbers, not twice that, although the image holds two areas.
    EXPECT_EQ(std::vector<uint32_t>(written.begin() + static_cast<long>(before), written.end()),
              Range(disk->Lba(first), l.fatSectors));
    EXPECT_EQ(DiskSectors(m, disk->Lba(first), l.fatSectors), original);
    EXPECT_EQ(DiskSectors(m, disk->Lba(first + l.fatSectors), l.fatSectors), after);
}

TEST(FatWrite, AFailedWriteStopsThereWithMessage21) {
    auto disk = MakeDisk(FatBits::Fat16);
    disk->AddFile("A.BIN", 5000);
    diskimage::ZeroFatCopy(disk->fat, 0);
    Machine m(*disk, FatBits::Fat16);
    ASSERT_TRUE(m.loaded);
    m.Rebuild();
    const uint32_t s = disk->Lba(1);
    // Everything behind the sector that is going to fail: of the 2 * fatSectors sectors of both
    // copies, the first three are left out.
    const std::vector<uint8_t> untouched = DiskSectors(m, s + 3, 2 * disk->fat.layout.fatSectors - 3);
    // The third FAT sector fails, so two writes succeed before it and the stop can be told from a
    // refusal at the start.
    m.disk().AddBadSectors(s + 2, s + 2);
    // Queued before Write because the message comes up inside that call and has to be acknowledged
    // there.
    m.t.Key(rebuildtest::KeyAck);
    EXPECT_EQ(m.Write(), -1);
    EXPECT_EQ(m.Boxes(), (std::vector<int>{10, 21}));
    EXPECT_NE(m.EventsSinceLoad("box").back().find("has NOT been written"), std::string::npos);
    // The failed attempt is in the list too: s and s + 1 succeed, s + 2 fails, and nothing
    // follows. The whole list is compared, so this also shows that the rebuild wrote nothing.
    EXPECT_EQ(m.WrittenSectors(), Range(s, 3));
    EXPECT_NE(m.EventsSinceLoad("write").back().find("\"result\":\"failed\""), std::string::npos);
    const std::vector<uint8_t> area = m.Area(1);
    // 1024 bytes are the two sectors of 512 written before the failure. Sector s + 2 itself is not
    // compared, as its content is left open.
    EXPECT_EQ(DiskSectors(m, s, 2), std::vector<uint8_t>(area.begin(), area.begin() + 1024));
    EXPECT_EQ(DiskSectors(m, s + 3, 2 * disk->fat.layout.fatSectors - 3), untouched);
}

TEST(FatWrite, TheCopiesAreWrittenOneAfterTheOtherEachWholeAndVerified) {
    auto disk = MakeDisk(FatBits::Fat16);
    disk->AddFile("A.BIN", 5000);
    diskimage::ZeroFatCopy(disk->fat, 0);
    const uint32_t s = disk->Lba(1), n = disk->fat.layout.fatSectors;
    for (const bool inFirstCopy : {true, false}) {
        Machine m(*disk, FatBits::Fat16);
        ASSERT_TRUE(m.loaded);
        m.Rebuild();
        // Read anew in each round, so the comparison does not depend on what the previous round
        // left in copy 2.
        const std::vector<uint8_t> oldSecond = DiskSectors(m, s + n, n);
        // The last sector of copy 1, or the first of copy 2, does not read back.
        const uint32_t bad = inFirstCopy ? s + n - 1 : s + n;
        m.disk().AddFailVerify(bad, bad);
        m.t.Key(rebuildtest::KeyAck);
        EXPECT_EQ(m.Write(), -1);
        // The run ends with the sector that failed to verify: n sectors when it is the last of
        // copy 1, n + 1 when it is the first of copy 2. A writer that alternated between the
        // copies, or verified after both, would give another list.
        EXPECT_EQ(m.WrittenSectors(), Range(s, bad - s + 1)) << inFirstCopy;
        const std::vector<uint8_t> area = m.Area(1);
        if (inFirstCopy) {
            EXPECT_EQ(DiskSectors(m, s + n, n), oldSecond) << "copy 2 is not begun";
        } else {
            EXPECT_EQ(DiskSectors(m, s, n), area) << "copy 1 is whole";
        }
    }
}

// The FAT 32 information sector after the FAT: a signed one whose counters
// the rebuilt FAT no longer gives is written after both copies with the
// FAT's free count and last allocated cluster, the rest of it as it was;
// one without both signatures, one the record does not name, and one beside
// a FAT not marked rebuilt are left as they are.
struct InfoCase {
    const char* name;
    // Changes the sector before the machine loads the disk, whereas inMemory changes the drive
    // record after the rebuild and just before the write.
    void (*onDisk)(uint8_t* infoSector);
    void (*inMemory)(LogicalDrive& drive);
    // Whether the information sector is expected to be written after the FAT copies.
    bool follows;
};
void PrintTo(const InfoCase& c, std::ostream* os) { *os << c.name; }

class InformationSector : public ::testing::TestWithParam<InfoCase> {};
// The counters are stale in all five cases, so what decides is the one thing each case changes.
// Clearing fatStatus after the rebuild still lets both FAT copies be written; it holds back the
// information sector alone.
INSTANTIATE_TEST_SUITE_P(
    Fat32, InformationSector,
    ::testing::Values(
        InfoCase{"StaleCountersFollowTheFat", [](uint8_t*) {}, [](LogicalDrive&) {}, true},
        InfoCase{"NoLeadSignature", [](uint8_t* s) { StoreU32(s, 0, 0); }, [](LogicalDrive&) {}, false},
        InfoCase{"NoStructureSignature", [](uint8_t* s) { StoreU32(s, 0x1E4, 0); }, [](LogicalDrive&) {}, false},
        InfoCase{"TheRecordNamesAnotherSector", [](uint8_t*) {},
                 [](LogicalDrive& d) { StoreU16(d.bootRecord, Bpb::fsInfoSector32, 2); }, false},
        InfoCase{"TheFatIsNotMarkedRebuilt", [](uint8_t*) {}, [](LogicalDrive& d) { d.fatStatus = 0; }, false}),
    test::ParamName());

TEST_P(InformationSector, FollowsTheFatWrittenOnlyWhenSigned) {
    auto disk = MakeDisk(FatBits::Fat32);
    disk->AddFile("DIR/A.BIN", 5000);
    // The builder's own figures for the intact FAT, which the rebuilt one should give again.
    const uint32_t freeClusters = disk->fat.freeClusters, lastUsed = disk->fat.lastUsed;
    // Counters of an older FAT: seven clusters more in use, the hint at 2.
    uint8_t* info = disk->VolumeSector(1);
    StoreU32(info, 0x1E8, freeClusters - 7);
    StoreU32(info, 0x1EC, 2);
    GetParam().onDisk(info);
    // Copied after onDisk, so it includes a cleared signature and is exactly what must remain when
    // the sector is not to be written.
    const std::vector<uint8_t> stale(info, info + 512);
    diskimage::ZeroFatCopy(disk->fat, 0);
    Machine m(*disk, FatBits::Fat32);
    ASSERT_TRUE(m.loaded);
    m.Rebuild();
    // Applied after the rebuild, so that it is the writer that meets the changed record.
    GetParam().inMemory(m.drive);

    const size_t before = m.WrittenSectors().size();
    EXPECT_EQ(m.Write(), 0);
    const uint32_t first = disk->Lba(disk->fat.layout.FatStart(1));
    std::vector<uint32_t> expected = Range(first, 2 * disk->fat.layout.fatSectors);
    std::vector<uint8_t> sector = stale;
    if (GetParam().follows) {
        // Appended last: the information sector has to come after both copies. Of its 512 bytes
        // just the eight from 0x1E8 to 0x1EF may differ from the stale ones.
        expected.push_back(disk->Lba(1));
        StoreU32(sector.data(), 0x1E8, freeClusters);
        StoreU32(sector.data(), 0x1EC, lastUsed);
    }
    const std::vector<uint32_t> written = m.WrittenSectors();
    EXPECT_EQ(std::vector<uint32_t>(written.begin() + static_cast<long>(before), written.end()), expected);
    EXPECT_EQ(DiskSectors(m, disk->Lba(1), 1), sector);
    EXPECT_TRUE(m.Boxes() == std::vector<int>{10});
}

TEST(FatWrite, AnInformationSectorThatDoesNotVerifyFailsTheWriteWithMessage18) {
    auto disk = MakeDisk(FatBits::Fat32);
    disk->AddFile("A.BIN", 5000);
    // One cluster off is enough to make the counter disagree with the FAT, which gives the writer
    // a reason to write this sector.
    StoreU32(disk->VolumeSector(1), 0x1E8, disk->fat.freeClusters - 1);
    diskimage::ZeroFatCopy(disk->fat, 0);
    Machine m(*disk, FatBits::Fat32);
    ASSERT_TRUE(m.loaded);
    m.Rebuild();
    m.disk().AddFailVerify(disk->Lba(1), disk->Lba(1));
    m.t.Key(rebuildtest::KeyAck);
    // The call reports failure although both FAT copies are already in place; box 18 instead of 21
    // tells the two situations apart.
    EXPECT_EQ(m.Write(), -1);
    EXPECT_EQ(m.Boxes(), (std::vector<int>{10, 18}));
    const uint32_t first = disk->Lba(disk->fat.layout.FatStart(1)), n = disk->fat.layout.fatSectors;
    const std::vector<uint8_t> area = m.Area(1);
    EXPECT_EQ(DiskSectors(m, first, n), area) << "the FAT copies are written whole first";
    EXPECT_EQ(DiskSectors(m, first + n, n), area);
}

// Boot records the writer refuses: nothing is written, message 44 tells.
struct Refusal {
    FatBits bits;
    const char* name;
    // Changes the drive record after loading; the disk keeps its real layout.
    void (*damage)(LogicalDrive&);
};
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class RefusalTest : public ::testing::TestWithParam<Refusal> {};
// Two starts are moved: four reserved sectors put the FAT at sector 4 instead of 1, and none puts
// it on the boot sector. The partition entry's sector count, at 0x1BE + 12, becomes 100; after 32
// reserved sectors that leaves 68, too few for two copies of more than 34 sectors each.
INSTANTIATE_TEST_SUITE_P(
    Volumes, RefusalTest,
    ::testing::Values(Refusal{FatBits::Fat16, "OneFat", [](LogicalDrive& d) { d.bootRecord[Bpb::fatCount] = 1; }},
                      Refusal{FatBits::Fat32, "ThreeFats", [](LogicalDrive& d) { d.bootRecord[Bpb::fatCount] = 3; }},
                      Refusal{FatBits::Fat16, "FatsAfterFourReservedSectors",
                              [](LogicalDrive& d) { StoreU16(d.bootRecord, Bpb::reservedSectors, 4); }},
                      Refusal{FatBits::Fat32, "NoReservedSectors",
                              [](LogicalDrive& d) { StoreU16(d.bootRecord, Bpb::reservedSectors, 0); }},
                      Refusal{FatBits::Fat32, "FatsPastTheVolumeEnd",
                              [](LogicalDrive& d) { StoreU32(d.partitionSectorToWrite, 0x1BE + 12, 100); }},
                      Refusal{FatBits::Fat16, "NoImage", [](LogicalDrive& d) { d.fatImageHandle = 0; }}),
    test::ParamName());

TEST_P(RefusalTest, NothingIsWritten) {
    auto disk = MakeDisk(GetParam().bits);
    Machine m(*disk, GetParam().bits);
    ASSERT_TRUE(m.loaded);
    // Kept because the NoImage case clears the handle; it is put back at the end so that the
    // machine is torn down with the block it loaded.
    const XmsHandle image = m.drive.fatImageHandle;
    GetParam().damage(m.drive);
    m.t.Key(rebuildtest::KeyAck);
    EXPECT_EQ(m.Write(), -1);
    EXPECT_EQ(m.Boxes(), std::vector<int>{44});
    EXPECT_TRUE(m.WrittenSectors().empty());
    if (m.drive.fatImageHandle == 0) {
        m.drive.fatImageHandle = image;
    }
}

TEST(FatWrite, AFailedMoveFromTheImageIsAFailedWrite) {
    auto disk = MakeDisk(FatBits::Fat16);
    Machine m(*disk, FatBits::Fat16);
    ASSERT_TRUE(m.loaded);
    const XmsHandle image = m.drive.fatImageHandle;
    // Unlike a zero handle, which is refused with message 44 before the write starts, this one
    // gets as far as the move. The failed move shows 34 and the failed write 21, so two keys are
    // queued.
    m.drive.fatImageHandle = 0x7777;  // no such block
    m.t.Keys({rebuildtest::KeyAck, rebuildtest::KeyAck});
    EXPECT_EQ(m.Write(), -1);
    EXPECT_EQ(m.Boxes(), (std::vector<int>{34, 21}));
    EXPECT_TRUE(m.WrittenSectors().empty());
    m.drive.fatImageHandle = image;
}

}  // namespace
