// The FAT checks on volumes of every FAT kind: sound volumes give no fault
// bit, and each kind of damage gives exactly the bits of its checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "mem/report.h"
#include "platform/bytes.h"
#include "rebuild/tree.h"
#include "tests/support/params.h"
#include "tests/volume/fat_fixture.h"
#include "volume/boot_layout.h"
#include "volume/fat_check.h"
#include "volume/fat_image.h"

namespace {

using diskimage::FatBits;
using fattest::Bits;
using fattest::FatMachine;
using test::FatDisk;
using test::MakeFatDisk;

// A few files and directories, the first two files three clusters long.
void Populate(FatDisk& disk) {
    // Sizes are given in clusters, not bytes, so that each chain has the same number of links on
    // every FAT kind, whatever its cluster size.
    const uint32_t cluster = disk.fat.layout.ClusterBytes();
    disk.AddFile("ONE.TXT", 3 * cluster);
    // Seven bytes short of three clusters still needs three, so a sound volume also holds a chain
    // whose last cluster is only partly filled.
    disk.AddFile("TWO.TXT", 3 * cluster - 7);
    disk.AddFile("EMPTY.TXT", 0);
    disk.AddFile("DIR/SUB/DEEP.BIN", 5 * cluster);
    disk.AddFile("DIR/NEAR.BIN", 1);
}

// Every kind but KindFat32 goes to CheckFAT95, so FAT12 and FAT16 volumes share one check and the
// same table of cases can run over all three widths.
uint32_t RunCheck(FatMachine& m) { return m.drive.kind == KindFat32 ? CheckFAT32(&m.drive) : CheckFAT95(&m.drive); }

// Overwrites one 16-bit field of a directory entry and leaves the FAT alone. The address is the
// entry's sector within the volume, plus the entry's offset in that sector, plus the field's
// offset in the entry. It has to run before a FatMachine is made from the disk.
void SetEntryField(FatDisk& disk, const std::string& path, size_t field, uint16_t value) {
    const auto entry = diskimage::FindEntry(disk.fat, path);
    // A failed ASSERT leaves only this helper. The caller goes on with an undamaged entry, but the
    // test is already marked as failed.
    ASSERT_TRUE(entry.has_value());
    StoreU16(disk.VolumeSector(entry->sector) + entry->offset, field, value);
}

// The damage is a std::function because some of the lambdas capture the end value. The bits are
// the whole expected status word, so a bit too many fails the case just as a missing one does.
struct DamageCase {
    const char* what;
    std::function<void(FatDisk&)> damage;
    uint32_t bits;
};

// The table is built anew for each kind because the end value, some expected bits and the last
// cases depend on the entry width. Bit 9 is expected in the cases that change one copy only, and
// stays clear where both copies get the same damage.
std::vector<DamageCase> DamageCases(FatBits kind) {
    const bool fat32 = kind == FatBits::Fat32;
    // The all-ones entry of each width. A FAT32 link uses 28 of its 32 bits, hence the leading
    // zero digit.
    const uint32_t endValue = fat32 ? 0x0FFFFFFF : (kind == FatBits::Fat16 ? 0xFFFF : 0xFFF);
    std::vector<DamageCase> cases;
    cases.push_back({"sound", [](FatDisk&) {}, 0});
    cases.push_back(
        {"copy 2 begins with F0h", [](FatDisk& d) { diskimage::SetFatFirstByte(d.fat, 2, 0xF0); }, Bits({2, 6, 7, 9})});
    // The same byte in copy 1 sets bit 1 on FAT12 and FAT16 but not on FAT32, so the expected word
    // is chosen by kind.
    cases.push_back({"copy 1 begins with F0h", [](FatDisk& d) { diskimage::SetFatFirstByte(d.fat, 1, 0xF0); },
                     fat32 ? Bits({5, 7, 9}) : Bits({1, 5, 7, 9})});
    // Both copies alike, so the walks of both passes meet the damage.  The
    // walk that stops at the shared cluster still counts that cluster as a
    // chain that goes on.
    cases.push_back({"two files share their last cluster",
                     [](FatDisk& d) {
                         std::string error;
                         // The assertion ends the lambda, not the test that called it, so the text
                         // in error is what shows why the disk was left as it was.
                         ASSERT_TRUE(diskimage::CrossLinkLastClusters(d.fat, "TWO.TXT", "ONE.TXT", error)) << error;
                     },
                     Bits({10, 11, 14, 15})});
    // DEEP.BIN has a size of five clusters and now a chain of six. Bit 14 comes from the primary
    // pass and bit 15 is the same finding from the secondary pass, which follows the other copy.
    cases.push_back({"a chain one cluster longer than the size",
                     [](FatDisk& d) {
                         std::string error;
                         ASSERT_TRUE(diskimage::LengthenChain(d.fat, "DIR/SUB/DEEP.BIN", error)) << error;
                     },
                     Bits({14, 15})});
    // The opposite case: the size still asks for three clusters and the chain ends after two. That
    // is reported by the pair 12 and 13, not by 14 and 15.
    cases.push_back({"a chain one cluster shorter than the size",
                     [](FatDisk& d) {
                         std::string error;
                         ASSERT_TRUE(diskimage::ShortenChain(d.fat, "ONE.TXT", error)) << error;
                     },
                     Bits({12, 13})});
    // A size of 0 needs no cluster at all, so any first cluster counts as a chain that is too long
    // and gives the same pair as the lengthened chain. Cluster 5 fits the low word, so the high
    // word needs no change.
    cases.push_back({"an empty file with a first cluster",
                     [](FatDisk& d) { SetEntryField(d, "EMPTY.TXT", EntryClusterLow, 5); }, Bits({14, 15})});
    cases.push_back({"a first cluster past the last cluster",
                     [](FatDisk& d) {
                         // Data clusters are numbered from 2, so a volume of 100 clusters ends at
                         // 101 and clusterCount + 2 = 102 is the first number outside it.
                         const uint32_t beyond = d.fat.layout.clusterCount + 2;
                         SetEntryField(d, "DIR/NEAR.BIN", EntryClusterLow, static_cast<uint16_t>(beyond));
                         // The high word matters for FAT32, where the number can pass 65535. On
                         // the narrower kinds the shift gives 0.
                         SetEntryField(d, "DIR/NEAR.BIN", EntryClusterHigh, static_cast<uint16_t>(beyond >> 16));
                     },
                     Bits({12, 13})});
    cases.push_back({"the chain's end links past the last cluster",
                     [](FatDisk& d) {
                         const auto chain = diskimage::ChainOf(d.fat, "ONE.TXT");
                         // The three clusters of ONE.TXT still match its size. What is wrong is
                         // that the last one links on instead of ending the chain, so this counts
                         // as too long (14 and 15), while a bad first cluster counts as too short
                         // (12 and 13).
                         diskimage::WriteFatEntry(d.fat, chain.back(), d.fat.layout.clusterCount + 5);
                     },
                     Bits({14, 15})});
    // Its own cluster is lost; its entry leads into DIR/SUB, which the walk
    // has entered already.
    cases.push_back({"a second directory entry leads into DIR/SUB",
                     [](FatDisk& d) {
                         d.AddDirectory("ALIAS");
                         const auto sub = diskimage::FindEntry(d.fat, "DIR/SUB");
                         ASSERT_TRUE(sub.has_value());
                         // Both halves of the number are copied, so ALIAS and DIR/SUB start at the
                         // same cluster on FAT32 as well.
                         SetEntryField(d, "ALIAS", EntryClusterLow, static_cast<uint16_t>(sub->firstCluster));
                         SetEntryField(d, "ALIAS", EntryClusterHigh, static_cast<uint16_t>(sub->firstCluster >> 16));
                     },
                     Bits({10})});
    cases.push_back({"a link lost in copy 1 only",
                     [](FatDisk& d) {
                         const auto chain = diskimage::ChainOf(d.fat, "ONE.TXT");
                         // The last argument picks the copy: 1 or 2 for one of them, 0 for both.
                         // Copy 2 still holds the whole chain, so the secondary pass finds nothing
                         // and bit 13 stays clear.
                         diskimage::WriteFatEntry(d.fat, chain[0], 0, 1);
                     },
                     Bits({9, 12})});
    // The mask leaves 0FFh in every width: FFFFh becomes 00FFh and FFFh becomes 0FFh. Entry 1
    // belongs to no cluster, so no chain bit joins in. endValue is captured by value because the
    // closure outlives this function.
    cases.push_back({"entry 1 of copy 2 cleared",
                     [endValue](FatDisk& d) { diskimage::WriteFatEntry(d.fat, 1, endValue & 0x00FF, 2); },
                     Bits({4, 9})});
    if (fat32) {
        // Differs from 0FFFFFFFh in bits 24 to 27 only, so a test of the low 24 bits alone would
        // miss it.
        cases.push_back({"entry 1 of copy 2 at 00FFFFFFh",
                         [](FatDisk& d) { diskimage::WriteFatEntry(d.fat, 1, 0x00FFFFFF, 2); }, Bits({4, 9})});
        // The top four bits of a FAT32 entry are not part of its value, so having them set in both
        // copies is no damage.
        cases.push_back({"entry 1 of both copies at FFFFFFFFh",
                         [](FatDisk& d) { diskimage::WriteFatEntry(d.fat, 1, 0xFFFFFFFF, 0); }, 0});
    } else {
        // Gives FFF0h on FAT16 and FF0h on FAT12, just below the range of values that end a chain.
        cases.push_back({"entry 1 of copy 1 not the end value",
                         [endValue](FatDisk& d) { diskimage::WriteFatEntry(d.fat, 1, endValue - 0xF, 1); },
                         Bits({3, 9})});
    }
    return cases;
}

class CheckKinds : public ::testing::TestWithParam<FatBits> {};

TEST_P(CheckKinds, EachDamageSetsTheBitsOfItsChecks) {
    const FatBits kind = GetParam();
    for (const DamageCase& c : DamageCases(kind)) {
        SCOPED_TRACE(c.what);
        // Each case gets its own disk, so damage never adds up from one case to the next. Files
        // come first, then the damage, then the machine that takes over the image.
        auto disk = MakeFatDisk(kind);
        Populate(*disk);
        c.damage(*disk);
        FatMachine m(*disk, test::KindOf(kind));
        ASSERT_TRUE(m.started && m.bootRead);
        // The streamed text is evaluated only when the comparison fails, so the check normally
        // runs once. On a failure it runs a second time to print the word in hex.
        EXPECT_EQ(RunCheck(m), c.bits) << std::hex << RunCheck(m);
        EXPECT_EQ(m.drive.fatImageHandle, 0);
        EXPECT_EQ(m.t.machine.Xms()->HandleCount(), 2u);  // everything but the start-up's blocks given back
        // Damage on the disk is told by the bits alone. A message box here would mean that a
        // transfer or an allocation had failed.
        EXPECT_TRUE(m.Boxes().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, CheckKinds, ::testing::Values(FatBits::Fat12, FatBits::Fat16, FatBits::Fat32),
                         test::FatBitsParamName());

// A volume of one FAT copy, its layout confirmed as STEP 1 confirms it, is
// checked by that copy alone: no comparison of copies and one link pass,
// so a fault of the copy sets the bits of the primary pass only.
TEST_P(CheckKinds, AOneFatVolumeIsCheckedByItsOneCopyInOnePass) {
    const FatBits kind = GetParam();
    struct OneCase {
        const char* what;
        // A plain function pointer is enough, since none of these lambdas captures anything.
        void (*damage)(FatDisk&);
        uint32_t bits;
    };
    // Set against the two-copy table, the same damage loses its odd-numbered bits: 10, 11, 14 and
    // 15 become 10 and 14, and 12 and 13 become 12.
    const OneCase cases[] = {
        {"sound", [](FatDisk&) {}, 0},
        {"two files share their last cluster",
         [](FatDisk& d) {
             std::string error;
             ASSERT_TRUE(diskimage::CrossLinkLastClusters(d.fat, "TWO.TXT", "ONE.TXT", error)) << error;
         },
         Bits({10, 14})},
        {"a chain one cluster shorter than the size",
         [](FatDisk& d) {
             std::string error;
             ASSERT_TRUE(diskimage::ShortenChain(d.fat, "ONE.TXT", error)) << error;
         },
         Bits({12})},
    };
    for (const OneCase& c : cases) {
        SCOPED_TRACE(c.what);
        auto options = test::OptionsFor(kind);
        options.fatCount = 1;
        auto disk = MakeFatDisk(kind, options);
        Populate(*disk);
        c.damage(*disk);
        FatMachine m(*disk, test::KindOf(kind));
        ASSERT_TRUE(m.started && m.bootRead);
        // The fixture only reads the boot record, so the confirmation is set by hand, and before
        // FatCopies is asked for the number of copies.
        m.drive.bootLayoutConfirmed = BootLayoutAgreesWithDisk(&m.drive);
        ASSERT_EQ(FatCopies(&m.drive), 1u);
        EXPECT_EQ(RunCheck(m), c.bits) << std::hex << RunCheck(m);
        const std::vector<std::string> titles = m.ProgressTitles();
        // The titles are cut out of the event lines unchanged, so a line break in them is a
        // backslash and an n, not a newline character.
        EXPECT_EQ(
            std::count(titles.begin(), titles.end(), "SCANNING LOGICAL DRIVE FOR\\nSECONDARY RELATIONAL FILE DATA"), 0);
        EXPECT_TRUE(m.Boxes().empty());
    }
}

TEST(FatCheck, RunsItsProgressWindowsInOrder) {
    auto disk = MakeFatDisk(FatBits::Fat16);
    Populate(*disk);
    FatMachine m(*disk, KindWin95);
    ASSERT_EQ(CheckFAT95(&m.drive), 0u);
    // Comparing the whole list fixes the order and also rules out an extra or repeated window.
    // Windows from the start-up are not in it.
    EXPECT_EQ(m.ProgressTitles(),
              (std::vector<std::string>{"LOADING CURRENT FAT\\nINTO EXTENDED MEMORY",
                                        "SCANNING CURRENT FAT FOR\\nMIRROR AND SIZE INTEGRITY",
                                        "SCANNING LOGICAL DRIVE FOR\\nPRIMARY RELATIONAL FILE DATA",
                                        "SCANNING LOGICAL DRIVE FOR\\nSECONDARY RELATIONAL FILE DATA"}));
}

TEST(FatCheck, UnreadableFatSectorsAreDamage) {
    struct Case {
        const char* what;
        bool copy1;
        bool copy2;
        uint32_t bits;
    };
    const Case cases[] = {
        {"in copy 1", true, false, Bits({0, 9})},
        {"in copy 2", false, true, Bits({0, 9})},
        // Alike in both copies: only the sectors themselves tell.
        {"in both copies", true, true, Bits({0})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto disk = MakeFatDisk(FatBits::Fat32);
        Populate(*disk);
        const auto& l = disk->fat.layout;
        FatMachine m(*disk, KindFat32);
        // A FAT32 sector holds 512 / 4 = 128 entries, so sector 200 holds entries 25600 to 25727,
        // while the files and directories fill fewer than twenty clusters from the start of the
        // volume.
        const uint32_t sector = 200;  // far from every chain of the files
        // The bad sectors go to the machine's disk, which already exists here. An unreadable
        // sector is stored as filler, so one that is bad in a single copy also differs from the
        // other copy and adds bit 9 to bit 0.
        if (c.copy1) {
            m.disk().AddBadSectors(disk->Lba(l.FatStart(1) + sector), disk->Lba(l.FatStart(1) + sector));
        }
        if (c.copy2) {
            m.disk().AddBadSectors(disk->Lba(l.FatStart(2) + sector), disk->Lba(l.FatStart(2) + sector));
        }
        EXPECT_EQ(CheckFAT32(&m.drive), c.bits);
    }
}

TEST(FatCheck, AChainThroughAnUnreadableSectorIsOutOfRange) {
    auto disk = MakeFatDisk(FatBits::Fat16);
    Populate(*disk);
    const auto& l = disk->fat.layout;
    FatMachine m(*disk, KindWin95);
    // Sector 0 of both copies holds the entries of every file's chain.
    m.disk().AddBadSectors(disk->Lba(l.FatStart(1)), disk->Lba(l.FatStart(1)));
    m.disk().AddBadSectors(disk->Lba(l.FatStart(2)), disk->Lba(l.FatStart(2)));
    // Entries 0 and 1 lie in the same sector, which accounts for bits 1 to 6. The chains read as a
    // reserved value and break off in both passes (12 and 13). Bit 9 stays clear because both
    // copies hold the same filler.
    EXPECT_EQ(CheckFAT95(&m.drive), Bits({0, 1, 2, 3, 4, 5, 6, 8, 12, 13}));
}

TEST(FatCheck, AnImageThatCannotBeLoadedSetsEveryBit) {
    auto disk = MakeFatDisk(FatBits::Fat32);
    FatMachine m(*disk, KindFat32);
    // 16777216 sectors of 512 bytes are 8 GB for one area alone, far above the 65535 KB that one
    // allocation can give and more than 32 bits can count in bytes.
    StoreU32(m.drive.bootRecord, Bpb::fatSize32, 0x01000000);
    // The key is queued before the call because the refusal opens a box that waits for it.
    m.t.Key(test::KeyAck);
    EXPECT_EQ(CheckFAT32(&m.drive), FatNotLoadable);
    EXPECT_EQ(m.Boxes(), std::vector<int>{34});
}

TEST(FatCheck, AnyOtherKindIsCheckedAsFat32) {
    auto disk = MakeFatDisk(FatBits::Fat32);
    Populate(*disk);
    // Kind 0 is set on a sound FAT32 volume and CheckFAT32 is called directly, since RunCheck
    // would send this kind to CheckFAT95.
    FatMachine m(*disk, 0);
    EXPECT_EQ(CheckFAT32(&m.drive), 0u);
}

TEST(FatCheck, FailedTransfersSetBit0AndNameTheirCheck) {
    auto disk = MakeFatDisk(FatBits::Fat12);
    FatMachine m(*disk, KindStdDos);
    ASSERT_EQ(LoadCurrentFAT95(m.ctx(), &m.drive), 0);
    // The image's block goes away behind the check's back: every move from
    // it is refused by the driver.
    XmsHandle gone = m.drive.fatImageHandle;
    // Freed through a copy of the handle, so the record goes on naming a block that no longer
    // exists.
    FreeXMSMemory(m.ctx(), &gone, "test");
    const uint32_t fatSectors = FatImageSectors(&m.drive);
    // One key for each expected box: two from the static data, two for each FAT sector compared,
    // and one from the last step. A FAT of 6 sectors gives 2 + 12 + 1 = 15.
    for (uint32_t i = 0; i < 2 + 2 * fatSectors + 1; ++i) {
        m.t.Key(test::KeyAck);
    }
    uint32_t fault = 0;
    CheckFAT95StaticData(&m.drive, &fault);
    EXPECT_EQ(fault, FatFaultTransfer);  // and no test of the bytes that were not read
    // The same fault word is passed on, so it would show any bit this part added. It must still
    // hold the transfer bit alone, although not one sector could be compared.
    CheckFAT95MirrorAndSize(&m.drive, &fault);
    EXPECT_EQ(fault, FatFaultTransfer);
    const auto boxes = m.t.Events("box");
    ASSERT_EQ(boxes.size(), 2 + 2 * fatSectors + 1);
    // The first two boxes belong to the static data, the next two to the first sector's two reads,
    // and the last one to the step after the loop. The boxes between are covered by the count.
    const std::vector<std::pair<size_t, std::string>> labels = {
        {0, "CheckFAT95StaticData A:"},
        {1, "CheckFAT95StaticData B:"},
        {2, "CheckFAT95MirrorAndSize A:"},
        {3, "CheckFAT95MirrorAndSize B:"},
        {boxes.size() - 1, "CheckFAT95MirrorAndSize C:"},
    };
    for (const auto& [index, label] : labels) {
        EXPECT_NE(boxes[index].find("\"number\":34"), std::string::npos) << boxes[index];
        EXPECT_NE(boxes[index].find(label), std::string::npos) << boxes[index];
    }
    m.drive.fatImageHandle = 0;
}

TEST(FatCheck, ImpossibleGeometryGivesFaultBitsNeverAHang) {
    // The FAT itself may be sound (the boot validation judges the record);
    // what matters is that the check ends, reads nothing outside the volume
    // and gives every block back.
    struct Case {
        const char* what;
        FatBits bits;
        size_t field;
        uint32_t value;
        int width;  // bytes of the field
        // Tells only whether some bit is expected. The exact bits are left open, because they
        // follow from whatever the wrong geometry makes the check read.
        bool damaged;
    };
    const Case cases[] = {
        {"FAT16 without a FAT", FatBits::Fat16, Bpb::fatSize16, 0, 2, true},
        {"FAT16 clusters without sectors", FatBits::Fat16, Bpb::sectorsPerCluster, 0, 1, true},
        {"FAT16 root area of 65535 entries", FatBits::Fat16, Bpb::rootEntries, 0xFFFF, 2, false},
        {"FAT16 FATs larger than the volume", FatBits::Fat16, Bpb::fatSize16, 30000, 2, true},
        {"FAT12 FAT of one sector", FatBits::Fat12, Bpb::fatSize16, 1, 2, true},
        {"FAT32 without a FAT", FatBits::Fat32, Bpb::fatSize32, 0, 4, true},
        {"FAT32 clusters without sectors", FatBits::Fat32, Bpb::sectorsPerCluster, 0, 1, false},
        {"FAT32 root cluster past the volume", FatBits::Fat32, Bpb::rootCluster32, 0x0FFFFFF5, 4, false},
        {"FAT32 FAT of one sector", FatBits::Fat32, Bpb::fatSize32, 1, 4, true},
        {"FAT32 clusters of 255 sectors", FatBits::Fat32, Bpb::sectorsPerCluster, 255, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto disk = MakeFatDisk(c.bits);
        Populate(*disk);
        FatMachine m(*disk, test::KindOf(c.bits));
        // Only the record in memory is changed. The disk stays sound, so what is found comes from
        // reading it with the wrong geometry.
        uint8_t* field = m.drive.bootRecord + c.field;
        if (c.width == 1) {
            *field = static_cast<uint8_t>(c.value);
        } else if (c.width == 2) {
            StoreU16(field, 0, static_cast<uint16_t>(c.value));
        } else {
            StoreU32(field, 0, c.value);
        }
        const uint32_t fault = RunCheck(m);
        EXPECT_EQ(fault != 0, c.damaged) << std::hex << fault;
        // Even the largest FAT in the table can be loaded: 3 x 30000 sectors are 45000 KB, below
        // the limit of 65535 KB.
        EXPECT_NE(fault, FatNotLoadable);
        EXPECT_TRUE(m.Boxes().empty());
        EXPECT_EQ(m.t.machine.Xms()->HandleCount(), 2u);
    }
}

TEST(FatCheck, LinkMapsClaimEachClusterOnce) {
    auto disk = MakeFatDisk(FatBits::Fat16);
    FatMachine m(*disk, KindWin95);
    // 4 KB hold 1024 marks of four bytes or 2048 of two, enough for the clusters 7 and 300 used
    // below.
    const int32_t map = AllocateXMSMemory(m.ctx(), 4, "map");
    ASSERT_GT(map, 0);
    const auto handle = static_cast<XmsHandle>(map);
    EXPECT_EQ(ValidateFAT32XLinkFile(m.ctx(), handle, 0), 0);
    EXPECT_EQ(ValidateFAT32XLinkFile(m.ctx(), handle, 0), 0);  // cluster 0 is never marked
    // A claim stores the cluster's own number at its place in the map: cluster 7 goes to offset 7
    // x 4 = 28, or 1Ch. A second claim finds it there and is refused with -1.
    EXPECT_EQ(ValidateFAT32XLinkFile(m.ctx(), handle, 7), 0);
    EXPECT_EQ(std::string(TraceText()),
              "ValidateFAT32XLinkFile B:\nOffset <0x0000001C>\nSize <0x00000004>\nDestination XMS");
    EXPECT_EQ(LoadU32(m.Block(handle).data(), 28), 7u);
    EXPECT_EQ(ValidateFAT32XLinkFile(m.ctx(), handle, 7), -1);
    // After a refusal the trace still shows step A, so the call ended before the write of step B.
    EXPECT_EQ(std::string(TraceText()).rfind("ValidateFAT32XLinkFile A:\n", 0), 0u);
    // The FAT95 map has marks of two bytes, so cluster 300 lies at offset 600, clear of the mark
    // left at 28.
    EXPECT_EQ(ValidateFAT95XLinkFile(m.ctx(), handle, 300), 0);
    EXPECT_EQ(LoadU16(m.Block(handle).data(), 600), 300);
    EXPECT_EQ(ValidateFAT95XLinkFile(m.ctx(), handle, 300), -1);
    EXPECT_EQ(std::string(TraceText()).rfind("ValidateFAT95XLinkFile A:\n", 0), 0u);
    XmsHandle h = handle;
    FreeXMSMemory(m.ctx(), &h, "map");
}

}  // namespace
