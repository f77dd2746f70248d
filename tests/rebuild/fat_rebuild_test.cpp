// The FAT rebuild: whole FATs made again from sound, zeroed and half-lost
// copies on every FAT kind (FAT12 packed), the rules and tie-breaks of a
// chain, and the guards against loops, a full volume and entries that point
// outside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "mem/memory.h"
#include "tests/rebuild/rebuild_fixture.h"
#include "tests/support/params.h"

namespace {

using rebuildtest::Disk;
using rebuildtest::FatBits;
using rebuildtest::Machine;
using rebuildtest::MakeDisk;

// Every chain of area 3 ends within the cluster count: no loop.
void ExpectNoLoops(Machine& m) {
    const uint32_t last = m.Fat32() ? LastFatCluster32(&m.drive) : LastFatCluster95(&m.drive);
    const uint32_t limit = m.Fat32() ? 0x0FFFFFF0 : Fat95Values(&m.drive).rangeLimit;
    std::vector<uint8_t> state(last + 1, 0);  // 0 unseen, 1 on the current path, 2 done
    for (uint32_t start = 2; start <= last; ++start) {
        std::vector<uint32_t> path;
        uint32_t c = start;
        while (c >= 2 && c <= last && state[c] == 0) {
            state[c] = 1;
            path.push_back(c);
            const uint32_t v = m.Value(3, c);
            c = v < limit ? v : 0;
        }
        ASSERT_FALSE(c >= 2 && c <= last && state[c] == 1) << "loop through cluster " << c;
        for (uint32_t p : path)
            state[p] = 2;
    }
}

struct KindCase {
    FatBits bits;
    const char* name;
};
void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }
const KindCase kinds[] = {{FatBits::Fat12, "Fat12"}, {FatBits::Fat16, "Fat16"}, {FatBits::Fat32, "Fat32"}};

class WholeFat : public ::testing::TestWithParam<KindCase> {};
INSTANTIATE_TEST_SUITE_P(Kinds, WholeFat, ::testing::ValuesIn(kinds), test::ParamName());

TEST_P(WholeFat, ASoundVolumeGetsItsOwnFatBackInAllThreeAreas) {
    auto disk = MakeDisk(GetParam().bits);
    std::string error;
    ASSERT_TRUE(diskimage::AddSampleTree(disk->fat, error)) << error;
    disk->AddFile("LAST.BIN", 3 * disk->fat.layout.ClusterBytes());
    const std::vector<uint8_t> original = disk->FatCopy(1);

    Machine m(*disk, GetParam().bits);
    ASSERT_TRUE(m.loaded);
    m.drive.fatStatus = StatusDamaged | 0x5;
    std::vector<uint8_t> screen;
    for (int y = 0; y < 480; y += 3)
        for (int x = 0; x < 640; x += 3)
            screen.push_back(m.t.Pixel(x, y));

    m.Rebuild();
    EXPECT_EQ(m.drive.fatStatus, StatusRebuilt);
    EXPECT_EQ(m.Area(3), original);
    EXPECT_EQ(m.Area(1), original);
    EXPECT_EQ(m.Area(2), original);
    EXPECT_EQ(m.Boxes(), std::vector<int>{10});
    EXPECT_NE(m.EventsSinceLoad("box").at(0).find("pass 1"), std::string::npos);
    // The box of message 10 and every progress window are gone again.
    std::vector<uint8_t> after;
    for (int y = 0; y < 480; y += 3)
        for (int x = 0; x < 640; x += 3)
            after.push_back(m.t.Pixel(x, y));
    EXPECT_EQ(after, screen);
    EXPECT_EQ(m.ctx()->openBoxImage, nullptr);
}

TEST_P(WholeFat, BothCopiesZeroedAreRebuiltFromTheTreeAlone) {
    auto disk = MakeDisk(GetParam().bits);
    const uint32_t cb = disk->fat.layout.ClusterBytes();
    // One-cluster directories: a directory chain has no link to bridge.
    disk->AddFile("A.BIN", 3 * cb);
    disk->AddFile("DIR1/B.BIN", 2 * cb + cb / 2);
    disk->AddFile("DIR1/SUB/C.TXT", 100);
    disk->AddFile("EMPTY.DAT", 0);
    disk->AddFile("D.BIN", 1);
    disk->AddFile("DIR2/E.BIN", 5 * cb);
    const std::vector<uint8_t> original = disk->FatCopy(1);
    diskimage::ZeroFatCopy(disk->fat, 0);

    Machine m(*disk, GetParam().bits);
    ASSERT_TRUE(m.loaded);
    m.Rebuild();
    EXPECT_EQ(m.Area(3), original);
    EXPECT_EQ(m.Area(1), original);
}

TEST_P(WholeFat, Copy2GivesEveryLinkWhenCopy1IsGone) {
    auto options = rebuildtest::OptionsFor(GetParam().bits);
    options.allocation = diskimage::Allocation::Fragmented;
    auto disk = MakeDisk(GetParam().bits, options);
    std::string error;
    ASSERT_TRUE(diskimage::AddSampleTree(disk->fat, error)) << error;
    disk->AddFile("DOCS/LONG.BIN", 4 * disk->fat.layout.ClusterBytes() + 1);
    const std::vector<uint8_t> original = disk->FatCopy(1);
    diskimage::ZeroFatCopy(disk->fat, 1);

    Machine m(*disk, GetParam().bits);
    ASSERT_TRUE(m.loaded);
    m.Rebuild();
    EXPECT_EQ(m.Area(3), original);
}

TEST_P(WholeFat, ARepeatedRebuildStartsFromThePreviousResult) {
    auto disk = MakeDisk(GetParam().bits);
    disk->AddFile("A.BIN", 4 * disk->fat.layout.ClusterBytes());
    disk->AddFile("DIR/B.BIN", 2 * disk->fat.layout.ClusterBytes());
    const std::vector<uint8_t> original = disk->FatCopy(1);
    diskimage::ZeroFatCopy(disk->fat, 1);
    Machine m(*disk, GetParam().bits);
    ASSERT_TRUE(m.loaded);
    m.Rebuild();
    // The copies on the disk are no longer consulted: even with both gone
    // there, the second rebuild follows the links the first one made.
    for (uint32_t s = 0; s < 2 * disk->fat.layout.fatSectors; ++s) {
        const std::vector<uint8_t> zeros(512, 0);
        uint32_t done = 0;
        ASSERT_EQ(m.disk().Write(disk->Lba(disk->fat.layout.FatStart(1) + s), 1, zeros.data(), done), 0);
    }
    m.Rebuild();
    EXPECT_EQ(m.Area(3), original);
    EXPECT_EQ(m.Boxes(), (std::vector<int>{10, 10}));
}

// ---- the rules of one chain, on FAT16 ----

class ChainRules : public ::testing::Test {
protected:
    void SetUp() override {
        disk = MakeDisk(FatBits::Fat16);
        cb = disk->fat.layout.ClusterBytes();
    }
    // Both copies, or one of them.
    void SetLink(uint32_t cluster, uint32_t value, uint32_t copy = 0) {
        diskimage::WriteFatEntry(disk->fat, cluster, value, copy);
    }
    Machine& Rebuilt() {
        machine = std::make_unique<Machine>(*disk, FatBits::Fat16);
        EXPECT_TRUE(machine->loaded);
        machine->Rebuild();
        return *machine;
    }
    // The entries of root files as STEP 5 leaves them on the disk, written
    // with the rebuilt FAT: first cluster and size of each.
    std::vector<std::pair<uint32_t, uint32_t>> WrittenEntries(const std::vector<std::string>& paths) {
        EXPECT_EQ(machine->Write(), 0);
        const auto back = machine->Volume();
        std::vector<std::pair<uint32_t, uint32_t>> entries;
        for (const std::string& path : paths) {
            const auto entry = diskimage::FindEntry(back->fat, path);
            EXPECT_TRUE(entry.has_value()) << path;
            entries.emplace_back(entry ? entry->firstCluster : 0, entry ? entry->size : 0);
        }
        return entries;
    }
    std::unique_ptr<Disk> disk;
    std::unique_ptr<Machine> machine;
    uint32_t cb = 0;
};

TEST_F(ChainRules, NoSizeOrNoFirstClusterGivesNoChain) {
    disk->AddFile("SIZED.BIN", 2 * cb);
    disk->AddFile("ONE.BIN", 2 * cb);
    const auto sized = disk->Chain("SIZED.BIN");
    const auto one = disk->Chain("ONE.BIN");
    StoreU32(disk->Entry("SIZED.BIN"), EntrySize, 0);
    StoreU16(disk->Entry("ONE.BIN"), EntryClusterLow, 1);
    Machine& m = Rebuilt();
    for (uint32_t c : sized)
        EXPECT_EQ(m.Value(3, c), 0u) << c;
    for (uint32_t c : one)
        EXPECT_EQ(m.Value(3, c), 0u) << c;
    EXPECT_EQ(m.Value(3, 1), 0xFFFFu);
}

TEST_F(ChainRules, WholeClustersEndOnTheLastAndLeaveTheNextAlone) {
    disk->AddFile("THREE.BIN", 3 * cb);
    const auto chain = disk->Chain("THREE.BIN");
    SetLink(chain[2], chain[2] + 1);  // both copies run on past the size
    Machine& m = Rebuilt();
    EXPECT_EQ(m.Value(3, chain[0]), chain[1]);
    EXPECT_EQ(m.Value(3, chain[1]), chain[2]);
    EXPECT_EQ(m.Value(3, chain[2]), 0xFFFFu);
    EXPECT_EQ(m.Value(3, chain[2] + 1), 0u);
}

TEST_F(ChainRules, APartClusterEndsTheChainUnlessItIsTaken) {
    disk->AddFile("Y.BIN", 2 * cb);  // walked first
    disk->AddFile("X.BIN", 2 * cb + cb / 2);
    disk->AddFile("Z.BIN", 2 * cb + cb / 2);
    const auto y = disk->Chain("Y.BIN");
    const auto x = disk->Chain("X.BIN");
    const auto z = disk->Chain("Z.BIN");
    SetLink(x[1], y[0]);  // X's third cluster is Y's first
    Machine& m = Rebuilt();
    EXPECT_EQ(m.Value(3, x[1]), 0xFFFFu) << "X ends before Y's cluster";
    EXPECT_EQ(m.Value(3, y[0]), y[1]) << "Y keeps its cluster";
    EXPECT_EQ(m.Value(3, z[2]), 0xFFFFu);
    const auto entries = WrittenEntries({"X.BIN", "Y.BIN", "Z.BIN"});
    EXPECT_EQ(entries[0], std::make_pair(x[0], 2 * cb)) << "X keeps its two whole clusters";
    EXPECT_EQ(entries[1], std::make_pair(y[0], 2 * cb));
    EXPECT_EQ(entries[2], std::make_pair(z[0], 2 * cb + cb / 2));
}

TEST_F(ChainRules, Copy2GivesTheLinkCopy1Lacks) {
    disk->AddFile("A.BIN", 3 * cb);
    const auto a = disk->Chain("A.BIN");
    StoreU32(disk->Entry("A.BIN"), EntrySize, 2 * cb);
    SetLink(a[0], 0, 1);
    SetLink(a[0], a[2], 2);  // copy 2 differs from the builder's chain
    SetLink(a[2], 0xFFFF, 2);
    Machine& m = Rebuilt();
    EXPECT_EQ(m.Value(3, a[0]), a[2]);
    EXPECT_EQ(m.Value(3, a[2]), 0xFFFFu) << "two whole clusters: the end goes on the second";
}

TEST_F(ChainRules, NeitherCopyBridgesToTheNextFreeClusterEvenFromATakenOne) {
    disk->AddFile("FIRST.BIN", 2 * cb);
    disk->AddFile("GAP.BIN", cb);
    disk->AddFile("SECOND.BIN", 3 * cb);
    const auto first = disk->Chain("FIRST.BIN");
    const auto gap = disk->Chain("GAP.BIN");
    const auto second = disk->Chain("SECOND.BIN");
    // SECOND starts in FIRST's last cluster and neither copy has its links,
    // nor FIRST's: FIRST takes its last cluster by guess, which leaves the
    // copies to decide for SECOND.
    StoreU16(disk->Entry("SECOND.BIN"), EntryClusterLow, static_cast<uint16_t>(first[1]));
    StoreU32(disk->Entry("GAP.BIN"), EntrySize, 0);  // GAP's cluster is free for the new FAT
    SetLink(first[0], 0);
    SetLink(first[1], 0);
    Machine& m = Rebuilt();
    // FIRST: first[0] -> first[1] -> end; then SECOND bridges from first[1]
    // to the next free cluster after it (GAP's), and on.
    EXPECT_EQ(m.Value(3, first[0]), first[1]);
    EXPECT_EQ(m.Value(3, first[1]), gap[0]);
    EXPECT_EQ(m.Value(3, gap[0]), second[0]);
    EXPECT_EQ(m.Value(3, second[0]), 0xFFFFu);
}

// An end mark in the copies ends a chain where the size says more: no free
// cluster is taken for a link that is not missing.  A size field of 3 GB
// keeps its file to its one cluster, not to every free cluster of the
// volume, and a file that runs into another's first cluster leaves that one
// as long as it was.
TEST_F(ChainRules, AnEndMarkEndsTheChainWhereTheSizeSaysMore) {
    disk->AddFile("HUGE.BIN", cb);
    disk->AddFile("FIRST.BIN", 2 * cb);
    disk->AddFile("LATER.BIN", 4 * cb);
    const auto huge = disk->Chain("HUGE.BIN");
    const auto first = disk->Chain("FIRST.BIN");
    const auto later = disk->Chain("LATER.BIN");
    StoreU32(disk->Entry("HUGE.BIN"), EntrySize, 0xC0000000u);
    SetLink(later[0], first[0]);
    Machine& m = Rebuilt();
    EXPECT_EQ(m.Value(3, huge[0]), 0xFFFFu);
    EXPECT_EQ(m.Value(3, first[0]), first[1]);
    EXPECT_EQ(m.Value(3, first[1]), 0xFFFFu) << "FIRST keeps its length";
    EXPECT_EQ(m.Value(3, later[0]), 0xFFFFu) << "LATER ends before FIRST's cluster";
    for (uint32_t c = later[1]; c <= later.back() + 1; ++c)
        EXPECT_EQ(m.Value(3, c), 0u) << c;
}

// A file whose chain reaches a cluster that a file walked before holds ends
// before it, whatever the copies say of the cluster's link, and its entry
// keeps the size of what it keeps; one that starts there keeps nothing.
TEST_F(ChainRules, ACrossLinkedFileEndsBeforeTheClusterAnEarlierFileHolds) {
    disk->AddFile("FIRST.BIN", 3 * cb);
    disk->AddFile("AGREE.BIN", 3 * cb);
    disk->AddFile("DIFFER.BIN", 3 * cb);
    disk->AddFile("INSIDE.BIN", 2 * cb);
    const auto first = disk->Chain("FIRST.BIN");
    const auto agree = disk->Chain("AGREE.BIN");
    const auto differ = disk->Chain("DIFFER.BIN");
    const auto inside = disk->Chain("INSIDE.BIN");
    // Both later files run into FIRST's second cluster, on whose link the
    // copies disagree; INSIDE starts there.
    SetLink(agree[0], first[1]);
    SetLink(differ[0], first[1]);
    SetLink(first[1], first[2], 1);
    SetLink(first[1], differ[2], 2);
    StoreU16(disk->Entry("INSIDE.BIN"), EntryClusterLow, static_cast<uint16_t>(first[1]));
    Machine& m = Rebuilt();
    EXPECT_EQ(m.Value(3, first[0]), first[1]);
    EXPECT_EQ(m.Value(3, first[1]), first[2]) << "the file walked first keeps the cluster";
    EXPECT_EQ(m.Value(3, first[2]), 0xFFFFu);
    EXPECT_EQ(m.Value(3, agree[0]), 0xFFFFu);
    EXPECT_EQ(m.Value(3, differ[0]), 0xFFFFu);
    for (const auto* chain : {&agree, &differ, &inside})
        for (size_t i = chain == &inside ? 0 : 1; i < chain->size(); ++i)
            EXPECT_EQ(m.Value(3, (*chain)[i]), 0u) << (*chain)[i];
    const auto entries = WrittenEntries({"FIRST.BIN", "AGREE.BIN", "DIFFER.BIN", "INSIDE.BIN"});
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {
        {first[0], 3 * cb}, {agree[0], cb}, {differ[0], cb}, {0, 0}};
    EXPECT_EQ(entries, expected);
}

// A file listed after a subdirectory of its own directory may run into a
// file of that subtree, which the walk reached first but a check that reads
// a directory's files before its subdirectories meets second: it keeps the
// rules of the copies, and passes through where they agree.
TEST_F(ChainRules, AFileListedAfterASubdirectoryKeepsTheRulesOfTheCopies) {
    disk->AddFile("SUB/FIRST.BIN", 3 * cb);
    disk->AddFile("LATER.BIN", 3 * cb);
    const auto first = disk->Chain("SUB/FIRST.BIN");
    const auto later = disk->Chain("LATER.BIN");
    SetLink(later[0], first[1]);
    Machine& m = Rebuilt();
    EXPECT_EQ(m.Value(3, later[0]), first[1]);
    EXPECT_EQ(m.Value(3, first[1]), first[2]);
    EXPECT_EQ(m.Value(3, first[2]), 0xFFFFu);
    const auto entries = WrittenEntries({"LATER.BIN"});
    EXPECT_EQ(entries[0], std::make_pair(later[0], 3 * cb)) << "the entry is left as it is";
}

// Where the earlier file took the cluster by guess (past a link neither
// copy has), the later file's own links decide: it passes through while
// both copies agree, and keeps its size.
TEST_F(ChainRules, ALaterFileFollowsThroughAGuessedClusterWhoseCopiesAgree) {
    disk->AddFile("FIRST.BIN", cb);
    disk->AddFile("LATER.BIN", 3 * cb);
    const auto first = disk->Chain("FIRST.BIN");
    const auto later = disk->Chain("LATER.BIN");
    ASSERT_EQ(later[0], first[0] + 1);
    // FIRST says three clusters and has no link: it is taken to go on in
    // the next free clusters, LATER's.
    StoreU32(disk->Entry("FIRST.BIN"), EntrySize, 3 * cb);
    SetLink(first[0], 0);
    Machine& m = Rebuilt();
    EXPECT_EQ(m.Value(3, first[0]), later[0]);
    EXPECT_EQ(m.Value(3, later[0]), later[1]);
    EXPECT_EQ(m.Value(3, later[1]), later[2]);
    EXPECT_EQ(m.Value(3, later[2]), 0xFFFFu);
    const auto entries = WrittenEntries({"FIRST.BIN", "LATER.BIN"});
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {{first[0], 3 * cb}, {later[0], 3 * cb}};
    EXPECT_EQ(entries, expected);
}

TEST_F(ChainRules, AnEntryThatFailsValidationKeepsItsSubtreeFree) {
    disk->AddFile("GOOD/A.BIN", 2 * cb);
    disk->AddFile("BAD/SUB/B.BIN", 2 * cb);
    disk->AddFile("GOOD/MONTH13.BIN", 2 * cb);
    const auto bad = disk->Chain("BAD");
    const auto sub = disk->Chain("BAD/SUB");
    const auto b = disk->Chain("BAD/SUB/B.BIN");
    const auto month13 = disk->Chain("GOOD/MONTH13.BIN");
    // Subdirectory entries are validated: month 13 in SUB's entry below BAD,
    // and in a file entry of GOOD.
    for (const char* path : {"BAD/SUB", "GOOD/MONTH13.BIN"}) {
        uint8_t* e = disk->Entry(path);
        StoreU16(e, EntryDate, static_cast<uint16_t>((LoadU16(e, EntryDate) & ~0x01E0u) | (13u << 5)));
    }
    Machine& m = Rebuilt();
    EXPECT_EQ(m.Value(3, bad[0]), 0xFFFFu) << "root entries are not validated";
    for (uint32_t c : sub)
        EXPECT_EQ(m.Value(3, c), 0u);
    for (uint32_t c : b)
        EXPECT_EQ(m.Value(3, c), 0u);
    for (uint32_t c : month13)
        EXPECT_EQ(m.Value(3, c), 0u);
    EXPECT_NE(m.Value(3, disk->Chain("GOOD/A.BIN")[0]), 0u);
}

TEST_F(ChainRules, EntryZeroIsTheFixedDiskValueAndBadMarksAreNotCarriedOver) {
    auto options = rebuildtest::OptionsFor(FatBits::Fat16);
    options.media = 0xF0;
    disk = MakeDisk(FatBits::Fat16, options);
    disk->AddFile("A.BIN", cb);
    const uint32_t bad = disk->Chain("A.BIN")[0] + 10;
    SetLink(bad, 0xFFF7);
    Machine& m = Rebuilt();
    EXPECT_EQ(m.Value(3, 0), 0xFFF8u);
    EXPECT_EQ(m.Value(3, 1), 0xFFFFu);
    EXPECT_EQ(m.Value(3, bad), 0u);
}

TEST(FatRebuild, Fat12EntriesArePackedWithFat12Values) {
    auto disk = MakeDisk(FatBits::Fat12);
    const uint32_t cb = disk->fat.layout.ClusterBytes();
    for (int i = 0; i < 5; ++i)
        disk->AddFile("F" + std::to_string(i) + ".BIN", static_cast<uint32_t>(i + 1) * cb - 7);
    const std::vector<uint8_t> original = disk->FatCopy(1);
    diskimage::ZeroFatCopy(disk->fat, 0);
    Machine m(*disk, FatBits::Fat12);
    ASSERT_TRUE(m.loaded);
    ASSERT_TRUE(IsFat12Volume(&m.drive));
    m.Rebuild();
    const std::vector<uint8_t> area = m.Area(3);
    EXPECT_EQ(area, original);
    EXPECT_EQ(std::vector<uint8_t>(area.begin(), area.begin() + 3), (std::vector<uint8_t>{0xF8, 0xFF, 0xFF}));
}

TEST(FatRebuild, AFat32DirectoryWithAnEndMarkInItsFirstClusterIsWalkedOn) {
    auto disk = MakeDisk(FatBits::Fat32);
    for (int i = 1; i <= 20; ++i) {
        char name[24];
        std::snprintf(name, sizeof name, "DOCS/N%02d.TXT", i);
        disk->AddFile(name, 10);
    }
    const auto docs = disk->Chain("DOCS");
    ASSERT_EQ(docs.size(), 2u);
    const uint32_t n15 = disk->FirstCluster("DOCS/N15.TXT");  // in the second cluster
    const uint32_t n12 = disk->FirstCluster("DOCS/N12.TXT");
    disk->Entry("DOCS/N10.TXT")[0] = 0x00;  // an end mark in the first cluster
    Machine m(*disk, FatBits::Fat32);
    ASSERT_TRUE(m.loaded);
    m.Rebuild();
    EXPECT_EQ(m.Value(3, docs[0]), docs[1]);
    EXPECT_EQ(m.Value(3, docs[1]), 0x0FFFFFFFu);
    EXPECT_EQ(m.Value(3, n15), 0x0FFFFFFFu);
    EXPECT_EQ(m.Value(3, n12), 0u) << "the rest of the first cluster is passed over";
}

TEST(FatRebuild, TheMirrorsStopAtTheirFirstFailedMoveAndNameIt) {
    const struct {
        FatBits bits;
        void (*mirror)(AppContext*, LogicalDrive*);
        const char* label;
    } cases[] = {
        {FatBits::Fat16, MirrorRebuiltFAT95ToFirstAndSecondFAT95, "MirrorRebuiltFAT95ToFirstAndSecondFAT95 A:"},
        {FatBits::Fat32, MirrorRebuiltFAT32ToFirstAndSecondFAT32, "MirrorRebuiltFAT32ToFirstAndSecondFAT32 A:"},
    };
    for (const auto& c : cases) {
        auto disk = MakeDisk(c.bits);
        Machine m(*disk, c.bits);
        ASSERT_TRUE(m.loaded);
        const XmsHandle image = m.drive.fatImageHandle;
        m.drive.fatImageHandle = 0x7777;  // no such block: the first move fails
        m.t.Key(rebuildtest::KeyAck);
        c.mirror(m.ctx(), &m.drive);
        m.drive.fatImageHandle = image;
        ASSERT_EQ(m.Boxes(), std::vector<int>{34}) << "one failure, one box";
        EXPECT_NE(m.EventsSinceLoad("box")[0].find(c.label), std::string::npos) << m.EventsSinceLoad("box")[0];
    }
}

// ---- the guards ----

class Guards : public ::testing::TestWithParam<KindCase> {};
INSTANTIATE_TEST_SUITE_P(Kinds, Guards, ::testing::Values(kinds[1], kinds[2]), test::ParamName());

TEST_P(Guards, ADirectoryChainThatLoopsIsWalkedOnceAndEnds) {
    auto disk = MakeDisk(GetParam().bits);
    for (int i = 1; i <= 20; ++i)
        disk->AddFile("DOCS/N" + std::to_string(i) + ".TXT", 10);
    const auto docs = disk->Chain("DOCS");
    ASSERT_EQ(docs.size(), 2u);
    diskimage::WriteFatEntry(disk->fat, docs[1], docs[0], 0);  // back to the first
    Machine m(*disk, GetParam().bits);
    ASSERT_TRUE(m.loaded);
    m.Rebuild();
    EXPECT_EQ(m.Value(3, docs[0]), docs[1]);
    EXPECT_EQ(m.Value(3, docs[1]), m.End());
    EXPECT_EQ(m.Value(3, disk->FirstCluster("DOCS/N20.TXT")), m.End());
    ExpectNoLoops(m);
}

TEST_P(Guards, AnEntryLeadingBackToAnAncestorIsNotEnteredAgain) {
    auto disk = MakeDisk(GetParam().bits);
    disk->AddFile("DATA/SUB/DEEP.TXT", 10);
    disk->AddFile("DATA/SUB/BACK", 0);
    const uint32_t data = disk->FirstCluster("DATA");
    uint8_t* back = disk->Entry("DATA/SUB/BACK");
    back[EntryAttributes] = AttrDirectory;
    StoreU16(back, EntryClusterLow, static_cast<uint16_t>(data));
    const std::vector<uint8_t> original = disk->FatCopy(1);
    Machine m(*disk, GetParam().bits);
    ASSERT_TRUE(m.loaded);
    m.Rebuild();
    EXPECT_EQ(m.Area(3), original);
}

TEST_P(Guards, AFileChainThatLoopsEndsWithAnEndMark) {
    auto disk = MakeDisk(GetParam().bits);
    disk->AddFile("LOOP.BIN", 5 * disk->fat.layout.ClusterBytes());
    const auto chain = disk->Chain("LOOP.BIN");
    diskimage::WriteFatEntry(disk->fat, chain[2], chain[0], 0);
    Machine m(*disk, GetParam().bits);
    ASSERT_TRUE(m.loaded);
    m.Rebuild();
    EXPECT_EQ(m.Value(3, chain[0]), chain[1]);
    EXPECT_EQ(m.Value(3, chain[1]), chain[2]);
    EXPECT_EQ(m.Value(3, chain[2]), m.End());
    ExpectNoLoops(m);
}

TEST_P(Guards, WithNoFreeClusterLeftTheChainEndsWithAnEndMark) {
    auto disk = MakeDisk(GetParam().bits);
    const auto& l = disk->fat.layout;
    // A file whose entry asks for more clusters than are left, its last
    // links lost: the bridge runs out of free clusters at the volume's end.
    disk->AddFile("FILL.BIN", (l.clusterCount - 6) * l.ClusterBytes());
    disk->AddFile("TAIL.BIN", 2 * l.ClusterBytes());
    const uint32_t tail = disk->FirstCluster("TAIL.BIN");
    StoreU32(disk->Entry("TAIL.BIN"), EntrySize, 6 * l.ClusterBytes());
    diskimage::ZeroFatCopy(disk->fat, 0);
    Machine m(*disk, GetParam().bits);
    ASSERT_TRUE(m.loaded);
    m.Rebuild();
    // The chain takes what is left below the cluster count and ends there.
    std::vector<uint32_t> chain{tail};
    while (chain.size() < 10 && m.Value(3, chain.back()) != m.End()) {
        ASSERT_NE(m.Value(3, chain.back()), 0u) << "a link 0 after cluster " << chain.back();
        chain.push_back(m.Value(3, chain.back()));
    }
    EXPECT_GE(chain.size(), 3u);
    EXPECT_LT(chain.size(), 6u);
    EXPECT_EQ(chain.back(), l.clusterCount - 1);
    EXPECT_EQ(m.Value(3, 0), m.Fat32() ? 0x0FFFFFF8u : 0xFFF8u);
    EXPECT_EQ(m.Boxes(), std::vector<int>{10});
    ExpectNoLoops(m);
}

TEST_P(Guards, EntriesOutsideTheVolumeOrOfTwoGigabytesEndInAReadableFat) {
    auto disk = MakeDisk(GetParam().bits);
    disk->AddFile("PAST.BIN", 100);
    disk->AddFile("PASTDIR/X.TXT", 100);
    disk->AddFile("OK.BIN", 100);
    disk->AddFile("HUGE.BIN", 100);  // the root of FAT12/FAT16 is not validated
    const uint32_t past = disk->fat.layout.clusterCount + 2;
    SetEntryCluster(disk->Entry("PAST.BIN"), past);
    SetEntryCluster(disk->Entry("PASTDIR"), past);
    StoreU32(disk->Entry("HUGE.BIN"), EntrySize, 0xFFFFFF00u);
    diskimage::ZeroFatCopy(disk->fat, 0);
    Machine m(*disk, GetParam().bits);
    ASSERT_TRUE(m.loaded);
    m.Rebuild();
    EXPECT_EQ(m.Boxes(), std::vector<int>{10}) << "no refused transfer";
    EXPECT_EQ(m.Value(3, disk->FirstCluster("OK.BIN")), m.End());
    ExpectNoLoops(m);
}

TEST_P(Guards, AnUnreadableDirectoryEndsOnlyThatDirectory) {
    auto disk = MakeDisk(GetParam().bits);
    disk->AddFile("DATA/SUB/DEEP.TXT", 10);
    disk->AddFile("DATA/AFTER.TXT", 10);
    disk->AddFile("LAST.TXT", 10);
    const uint32_t sub = disk->FirstCluster("DATA/SUB");
    const uint32_t deep = disk->FirstCluster("DATA/SUB/DEEP.TXT");
    Machine m(*disk, GetParam().bits);
    ASSERT_TRUE(m.loaded);
    const uint32_t sector =
        m.Fat32() ? ClusterToSector32(&m.drive, sub) : ClusterToSector95(&m.drive, static_cast<uint16_t>(sub));
    m.disk().AddBadSectors(disk->Lba(sector), disk->Lba(sector));
    m.Rebuild();
    EXPECT_EQ(m.Value(3, sub), m.End()) << "the unreadable cluster still ends its chain";
    EXPECT_EQ(m.Value(3, deep), 0u);
    EXPECT_EQ(m.Value(3, disk->FirstCluster("DATA/AFTER.TXT")), m.End());
    EXPECT_EQ(m.Value(3, disk->FirstCluster("LAST.TXT")), m.End());
}

TEST(FatRebuild, WithoutMemoryForTheWalkNothingChanges) {
    auto disk = MakeDisk(FatBits::Fat16);
    disk->AddFile("A.BIN", 100);
    Machine m(*disk, FatBits::Fat16);
    ASSERT_TRUE(m.loaded);
    m.drive.fatStatus = StatusDamaged;
    const std::vector<uint8_t> before = m.Area(3);
    // Take all conventional memory that is left.
    std::vector<void*> taken;
    for (uint32_t size = 65536; size >= 16; size /= 2) {
        while (void* p = m.t.machine.LowMemory().Allocate(size))
            taken.push_back(p);
    }
    m.t.Key(rebuildtest::KeyAck);  // message 23, if its box finds room
    BuildFAT95(m.ctx(), &m.drive);
    for (void* p : taken)
        m.t.machine.LowMemory().Free(p);
    EXPECT_EQ(m.drive.fatStatus, StatusDamaged);
    EXPECT_EQ(m.Area(3), before);
    for (int box : m.Boxes())
        EXPECT_EQ(box, 23);
}

}  // namespace
