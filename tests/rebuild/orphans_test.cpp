// The recovery of lost FAT32 directory clusters: the name and sector tests,
// the scan and its list, striking by the walk, and the linking into the
// root directory, read back through the disk after STEP 5's write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "mem/memory.h"
#include "mem/report.h"
#include "rebuild/held_clusters.h"
#include "rebuild/orphans.h"
#include "tests/rebuild/rebuild_fixture.h"

namespace {

using rebuildtest::Disk;
using rebuildtest::FatBits;
using rebuildtest::Machine;
using rebuildtest::MakeDisk;

// A sound short-name entry (a file dated 15 June 1998, noon).
std::vector<uint8_t> Entry(const char* name11, uint8_t attributes = 0x20, uint32_t cluster = 0, uint32_t size = 0) {
    std::vector<uint8_t> e(32, 0);
    std::memcpy(e.data(), name11, 11);
    e[EntryAttributes] = attributes;
    StoreU16(e.data(), EntryTime, 12 << 11);
    // The date packs the year since 1980, the month and the day: 18 gives 1998, then 6 and 15. It
    // must be a real date, or the sector test rejects the entry, as month 13 shows below.
    StoreU16(e.data(), EntryDate, static_cast<uint16_t>((18 << 9) | (6 << 5) | 15));
    SetEntryCluster(e.data(), cluster);
    StoreU32(e.data(), EntrySize, size);
    return e;
}

std::vector<uint8_t> Sector(const std::vector<std::vector<uint8_t>>& entries) {
    // Entries not supplied stay zero, and a zero first byte is the end mark, so a short list ends
    // itself. There is room for 16 entries of 32 bytes; a longer list would be copied past the
    // buffer.
    std::vector<uint8_t> s(512, 0);
    for (size_t i = 0; i < entries.size(); ++i)
        std::memcpy(s.data() + i * 32, entries[i].data(), 32);
    return s;
}

TEST(OrphanTests, TheNameAlphabetIsLettersDigitsAndFiveMarks) {
    // Each name must be 11 bytes, since Entry copies that many. Two literals are split after a hex
    // escape because the escape takes in all hex digits that follow: \x05EADME unsplit would
    // swallow E, A and D.
    const struct {
        const char* name;
        int result;
    } cases[] = {
        {"README  TXT", 0},
        {"A~B_C- !123", 0},
        {"readme  TXT", -1},
        {"READ$ME TXT", -1},
        {"READ.ME TXT", -1},
        {"\x05"
         "EADME  TXT",
         -1},
        {"R\xE5"
         "ADME  TXT",
         -1},
        {"README  TX\x01", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsOrphanNameClean(Entry(c.name).data()), c.result) << c.name;
}

TEST(OrphanTests, TheRestOfASectorMustBeSoundUpToItsEnd) {
    const auto good = Entry("GOOD    TXT");
    // The lower-case letters and zero bytes of this long-name part would fail the name test, so
    // the first case passes only if entries with attribute 0x0F skip it. The deleted entry, also
    // in lower case, shows the same for 0xE5.
    auto longName = Entry(
        "\x41"
        "l\0o\0n\0g\0\0\0",
        0x0F);
    StoreU16(longName.data(), EntryClusterLow, 0);
    auto deleted = Entry(
        "\xE5"
        "ad     TXT");
    const auto label = Entry("MY LABEL   ", 0x08);
    const auto lower = Entry("lower   TXT");
    const auto dollar = Entry("DOL$AR  TXT");
    const auto dot = Entry(".          ", 0x10);
    auto month13 = Entry("MONTH   TXT");
    // Month 13 fits the field's four bits, so it can be stored, and the name is clean, so the date
    // alone causes the -1.
    StoreU16(month13.data(), EntryDate, static_cast<uint16_t>((18 << 9) | (13 << 5) | 1));
    const std::vector<uint8_t> end(32, 0);
    const struct {
        std::vector<std::vector<uint8_t>> entries;
        uint16_t index;
        int result;
    } cases[] = {
        {{good, good, longName, deleted, label, good}, 1, 0},
        {{good, lower}, 1, -1},
        {{good, dollar}, 1, -1},
        {{good, dot}, 1, -1},
        {{good, month13}, 1, -1},
        {{good, good, end, lower}, 1, 0},  // the end mark ends the test
        {{good, lower}, 2, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CheckOrphanSectorRest(Sector(c.entries).data(), c.index), c.result);
    // All 16 entries are unsound, so a result of 0 at index 16, one past the last, shows that no
    // entry is tested and that a full sector without an end mark is no failure.
    std::vector<uint8_t> full(512, 0);
    for (int i = 0; i < 16; ++i)
        std::memcpy(full.data() + i * 32, lower.data(), 32);
    EXPECT_EQ(CheckOrphanSectorRest(full.data(), 16), 0);
}

// A FAT32 volume labelled first, so that its root is no candidate, with a
// directory of three clusters.
class Orphans : public ::testing::Test {
protected:
    // One-sector clusters hold 16 entries and two-sector clusters 32. With the two dot entries, 40
    // notes make 42 entries (16, 16 and 10) and 70 notes make 72 (32, 32 and 8), so DOCS has three
    // clusters each time; change cluster size and notes together.
    void Build(uint8_t sectorsPerCluster, uint16_t cylinders, uint32_t notes) {
        auto options = rebuildtest::OptionsFor(FatBits::Fat32);
        options.sectorsPerCluster = sectorsPerCluster;
        options.label = "ORPHANS";
        disk = MakeDisk(FatBits::Fat32, options, cylinders);
        for (uint32_t i = 1; i <= notes; ++i) {
            char name[24];
            std::snprintf(name, sizeof name, "DOCS/N%02u.TXT", i);
            disk->AddFile(name, 700 + i, static_cast<uint8_t>(i));
        }
    }
    std::unique_ptr<Machine> Start() {
        auto m = std::make_unique<Machine>(*disk, FatBits::Fat32);
        EXPECT_TRUE(m->loaded);
        return m;
    }
    // The list as a scan of the machine's disk makes it.
    std::vector<uint32_t> Scan(Machine& m) {
        DirWalkCursor cursor{};
        cursor.drive = &m.drive;
        AllocateFAT32OrphanList(m.ctx(), &cursor);
        // Only the scan runs here, without the walk that strikes clusters reached through intact
        // directories, so the result also holds clusters that are not lost.
        if (cursor.orphanListHandle != 0)
            ScanForFAT32OrphanDirectories(m.ctx(), &m.drive, &cursor);
        std::vector<uint32_t> list;
        if (cursor.orphanListHandle != 0) {
            const auto& block = *m.t.machine.Xms()->Block(cursor.orphanListHandle);
            // 500 KB at four bytes a cluster number gives room for 128,000 of them, the limit that
            // the full-list test reaches.
            EXPECT_EQ(block.size(), 500u * 1024);
            for (uint32_t n = 0; n < cursor.orphanCount; ++n)
                list.push_back(LoadU32(block.data(), n * 4));
            FreeXMSMemory(m.ctx(), &cursor.orphanListHandle, "test");
        }
        return list;
    }
    std::unique_ptr<Disk> disk;
};

TEST_F(Orphans, TheScanListsFurtherDirectoryClustersAndLookalikesOnly) {
    Build(1, 70, 40);
    const auto docs = disk->Chain("DOCS");
    ASSERT_EQ(docs.size(), 3u);
    const uint32_t cb = disk->fat.layout.ClusterBytes();
    auto fileOf = [&](const std::vector<std::vector<uint8_t>>& entries) {
        std::vector<uint8_t> bytes = Sector(entries);
        bytes.resize(cb);
        return bytes;
    };
    std::string error;
    const auto good = Entry("GOOD    TXT", 0x20, 3, 10);
    ASSERT_TRUE(diskimage::AddFile(disk->fat, "LOOK.DAT", fileOf({good, good}), error));
    ASSERT_TRUE(diskimage::AddFile(disk->fat, "LOWER.DAT", fileOf({good, Entry("lower   TXT")}), error));
    ASSERT_TRUE(diskimage::AddFile(disk->fat, "DOLLAR.DAT", fileOf({good, Entry("DOL$AR  TXT")}), error));
    // Name and date are sound, so only the cluster number, far beyond this volume's last cluster,
    // can keep FAR.DAT off the list.
    ASSERT_TRUE(diskimage::AddFile(disk->fat, "FAR.DAT", fileOf({Entry("FAR     TXT", 0x20, 0x7FFFFFF, 10)}), error));
    auto m = Start();
    const auto list = Scan(*m);
    // DOCS's first cluster begins with a dot entry and is not listed. LOOK.DAT is an ordinary file
    // that passes the tests, so the scan alone cannot tell it from a directory. The comparison
    // depends on the order too.
    EXPECT_EQ(list, (std::vector<uint32_t>{docs[1], docs[2], disk->FirstCluster("LOOK.DAT")}));
    const auto progress = m->EventsSinceLoad("progress");
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_NE(progress[0].find("SCANNING LOGICAL DRIVE FOR\\nRELATIONAL DIRECTORY DATA"), std::string::npos);
}

TEST_F(Orphans, IntactDirectoriesAreStruckAndTheDiskIsNotWritten) {
    Build(1, 70, 40);
    const std::vector<uint8_t> original = disk->FatCopy(1);
    auto m = Start();
    m->Rebuild();
    // The scan lists DOCS's second and third clusters here too. Were they not struck when the walk
    // reaches them through DOCS, they would be linked to the root's chain and area 3 would differ
    // from the intact FAT.
    EXPECT_EQ(m->Area(3), original);
    EXPECT_TRUE(m->WrittenSectors().empty());
}

TEST_F(Orphans, ARootBeginningWithAFileIsListedButNothingIsAdoptedSoNothingChanges) {
    disk = MakeDisk(FatBits::Fat32);  // no label: README.TXT comes first
    disk->AddFile("README.TXT", 100);
    disk->AddFile("MORE.TXT", 100);
    const std::vector<uint8_t> original = disk->FatCopy(1);
    auto m = Start();
    m->Rebuild();
    EXPECT_EQ(m->Area(3), original);
    EXPECT_TRUE(m->WrittenSectors().empty());
    EXPECT_FALSE(HoldsDirectoryChanges(&m->drive)) << "the root is not opened for nothing";
    const uint32_t rootSector = ClusterToSector32(&m->drive, RootCluster32(&m->drive));
    std::vector<uint8_t> root(512);
    ASSERT_TRUE(ReadDirectorySectors(&m->drive, rootSector, 1, root.data()));
    // Opening the root for adoption would turn this mark into 0xE5. ReadDirectorySectors also
    // returns held changes, so that would show here without a disk write.
    EXPECT_EQ(root[2 * 32], 0x00) << "the end mark after the two files";
    EXPECT_EQ(root[0], 'R');
}

TEST_F(Orphans, ADirectoryWhoseFirstLinkIsLostReappearsInTheRoot) {
    // Two sectors per cluster: the adopted clusters' second sectors were
    // never examined by the scan, and their files come back all the same.
    Build(2, 134, 70);
    // After two dot entries and 70 notes, INNER is entry 72 counted from 0, the ninth of DOCS's
    // third cluster, so it lies in a cluster that will be adopted.
    disk->AddDirectory("DOCS/INNER");
    disk->AddFile("DOCS/INNER/DEEP.TXT", 10);
    const auto docs = disk->Chain("DOCS");
    ASSERT_EQ(docs.size(), 3u);
    const uint32_t inner = disk->FirstCluster("DOCS/INNER");
    std::vector<std::vector<uint8_t>> contents;
    for (uint32_t i = 1; i <= 70; ++i) {
        char name[24];
        std::snprintf(name, sizeof name, "DOCS/N%02u.TXT", i);
        contents.push_back(*diskimage::ReadFile(disk->fat, name));
    }
    std::string error;
    ASSERT_TRUE(diskimage::CutChainLink(disk->fat, "DOCS", 0, error)) << error;

    auto m = Start();
    m->Rebuild();
    const uint32_t root = RootCluster32(&m->drive);
    EXPECT_EQ(m->Value(3, root), docs[1]);
    EXPECT_EQ(m->Value(3, docs[1]), docs[2]);
    EXPECT_EQ(m->Value(3, docs[2]), 0x0FFFFFFFu);
    EXPECT_EQ(m->Value(3, docs[0]), 0x0FFFFFFFu);
    EXPECT_EQ(m->Value(3, inner), 0u) << "the subdirectory in an adopted cluster is deleted";
    ASSERT_EQ(m->Write(), 0);

    auto back = m->Volume();
    const auto listing = diskimage::ListDirectory(back->fat, "");
    ASSERT_TRUE(listing.has_value());
    std::vector<std::string> names;
    for (const auto& e : *listing)
        names.push_back(diskimage::ShortNameText(e.name));
    // N01 to N30 stay in DOCS's first cluster (32 entries with the dots).
    for (uint32_t i = 1; i <= 70; ++i) {
        char name[24];
        std::snprintf(name, sizeof name, "N%02u.TXT", i);
        const bool inRoot = std::find(names.begin(), names.end(), name) != names.end();
        EXPECT_EQ(inRoot, i > 30) << name;
        const std::string path = inRoot ? std::string(name) : std::string("DOCS/") + name;
        EXPECT_EQ(diskimage::ReadFile(back->fat, path), contents[i - 1]) << path;
    }
    EXPECT_EQ(std::count(names.begin(), names.end(), "INNER"), 0);
}

TEST_F(Orphans, AFullListStopsTheScanAndSaysSo) {
    disk = MakeDisk(FatBits::Fat32, rebuildtest::OptionsFor(FatBits::Fat32), 131);
    const auto& l = disk->fat.layout;
    ASSERT_GT(l.clusterCount, OrphanListCapacity + 1000);
    // Every cluster but the root looks like a further directory cluster.
    const auto entry = Entry("LOST    TXT");
    // Clusters are numbered from 2, so the last is clusterCount + 1, and starting at 3 leaves out
    // the root. The entry has cluster 0 and size 0, so the file it names claims no cluster of its
    // own.
    for (uint32_t c = 3; c <= l.clusterCount + 1; ++c)
        std::memcpy(disk->VolumeSector(l.ClusterSector(c)), entry.data(), 32);
    auto m = Start();
    m->t.Key(rebuildtest::KeyAck);  // message 34
    m->Rebuild();
    ASSERT_EQ(m->Boxes(), (std::vector<int>{10, 34}));
    EXPECT_NE(m->EventsSinceLoad("box")[1].find("Orphan list full <128000>"), std::string::npos);
    // The first 128,000 are adopted into the root, in ascending order.
    uint32_t c = RootCluster32(&m->drive);
    uint32_t length = 1;
    // The bound on length stops the loop if the end mark never comes, and an overlong chain then
    // fails the length check below.
    while (m->Value(3, c) != 0x0FFFFFFF && length <= OrphanListCapacity + 1) {
        ASSERT_EQ(m->Value(3, c), length == 1 ? 3 : c + 1);
        c = m->Value(3, c);
        ++length;
    }
    // The 128,000 clusters from 3 on end at 128,002, and with the root the chain has 128,001.
    EXPECT_EQ(length, OrphanListCapacity + 1);
    EXPECT_EQ(c, OrphanListCapacity + 2);
}

TEST_F(Orphans, AppendingNeedsAnEndOfTheRootChain) {
    Build(1, 70, 1);
    auto m = Start();
    DirWalkCursor cursor{};
    cursor.drive = &m->drive;
    cursor.sectorsPerCluster = 1;
    uint32_t tail = 0;
    // Area 3 is still all free: the root chain has no end.
    EXPECT_EQ(AppendOrphanToRoot(m->ctx(), &cursor, 100, &tail), -1);
    // A refused append must leave cluster 100 free; marking it first would leave a used cluster
    // that nothing links to.
    EXPECT_EQ(m->Value(3, 100), 0u);
    EXPECT_TRUE(m->WrittenSectors().empty());
}

}  // namespace
