// The directory changes of the orphan recovery and the file entries the
// FAT rebuild cuts short are held in memory: STEP 2
// writes nothing, the run reads the recovered directories as they will be
// written, quitting leaves the disk as it was, and STEP 5 writes them before
// any FAT sector, its step failing at the first that fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "app/main.h"
#include "rebuild/held_clusters.h"
#include "tests/rebuild/rebuild_fixture.h"
#include "tests/support/params.h"

namespace {

using rebuildtest::FatBits;
using rebuildtest::Machine;

constexpr uint16_t keyEnter = 0x1C0D, keyEsc = 0x011B, keyR = 0x1372;

// A labelled FAT32 volume (so that its root is no candidate) with a
// directory of three clusters whose first link is lost in both FAT copies,
// and a subdirectory listed in its second cluster.
class HeldClusters : public ::testing::Test {
protected:
    void SetUp() override {
        auto options = rebuildtest::OptionsFor(FatBits::Fat32);
        options.sectorsPerCluster = 1;
        options.label = "HELD";
        disk = rebuildtest::MakeDisk(FatBits::Fat32, options, 70);
        for (uint32_t i = 1; i <= 20; ++i) {
            char name[24];
            std::snprintf(name, sizeof name, "DOCS/N%02u.TXT", i);
            disk->AddFile(name, 700 + i, static_cast<uint8_t>(i));
        }
        disk->AddDirectory("DOCS/INNER");
        docs = disk->Chain("DOCS");
        ASSERT_EQ(docs.size(), 2u);
        std::string error;
        ASSERT_TRUE(diskimage::CutChainLink(disk->fat, "DOCS", 0, error)) << error;
        m = std::make_unique<Machine>(*disk, FatBits::Fat32);
        ASSERT_TRUE(m->loaded);
        m->ctx()->selectedDrive = &m->drive;
        before = m->Volume()->bytes;
        root = RootCluster32(&m->drive);
    }
    // The sector of a cluster, absolute.
    uint32_t Lba(uint32_t cluster) const { return disk->Lba(ClusterToSector32(&m->drive, cluster)); }
    // STEP 2: BUILD, then leave with the verdict BAD.
    void BuildAndLeave() {
        m->ctx()->currentStep = 1;
        m->t.Keys({keyR, keyEsc});
        ASSERT_EQ(RunStep(m->ctx(), 1), 0);
        ASSERT_EQ(m->Value(3, root), docs[1]) << "the lost cluster is adopted into the root";
    }
    // The entry that ended the root's first cluster as the disk holds it.
    size_t RootEnd() const {
        const auto sector = m->t.machine.Disks().at(0)->SectorSeen(Lba(root));
        for (size_t i = 0; i < 16; ++i) {
            if (sector[i * 32] == 0)
                return i;
        }
        return 16;
    }

    std::unique_ptr<rebuildtest::Disk> disk;
    std::vector<uint32_t> docs;
    std::unique_ptr<Machine> m;
    std::vector<uint8_t> before;
    uint32_t root = 0;
};

TEST_F(HeldClusters, Step2WritesNothingAndQuittingLeavesTheDiskAsItWas) {
    BuildAndLeave();
    EXPECT_EQ(m->ctx()->currentStep, 1);
    EXPECT_TRUE(HoldsDirectoryChanges(&m->drive));
    EXPECT_TRUE(m->WrittenSectors().empty());
    EXPECT_EQ(ExitApplication(), 0);
    EXPECT_TRUE(m->WrittenSectors().empty());
    EXPECT_TRUE(m->Volume()->bytes == before) << "the disk is byte for byte as it was";
}

TEST_F(HeldClusters, TheRunReadsTheChangesTheDiskDoesNotHoldYet) {
    BuildAndLeave();
    const size_t end = RootEnd();
    ASSERT_LT(end, 16u);
    std::vector<uint8_t> sector(512);
    ASSERT_TRUE(ReadDirectorySectors(&m->drive, ClusterToSector32(&m->drive, root), 1, sector.data()));
    EXPECT_EQ(sector[end * 32], 0xE5) << "the root's end mark is deleted for the run";
    const uint32_t innerAt = [&] {
        const auto adopted = m->t.machine.Disks().at(0)->SectorSeen(Lba(docs[1]));
        for (uint32_t i = 0; i < 16; ++i) {
            if (std::equal(adopted.begin() + i * 32, adopted.begin() + i * 32 + 5, "INNER"))
                return i;
        }
        return 16u;
    }();
    ASSERT_LT(innerAt, 16u) << "the subdirectory is listed in the lost cluster";
    ASSERT_TRUE(ReadDirectorySectors(&m->drive, ClusterToSector32(&m->drive, docs[1]), 1, sector.data()));
    EXPECT_EQ(sector[innerAt * 32], 0xE5) << "the adopted cluster's subdirectory is deleted for the run";
    EXPECT_TRUE(m->Volume()->bytes == before);

    // A second BUILD reads the same and adopts the same cluster.
    m->t.Keys({keyR, keyEsc});
    ASSERT_EQ(RunStep(m->ctx(), 1), 0);
    EXPECT_EQ(m->Value(3, root), docs[1]);
    EXPECT_TRUE(m->WrittenSectors().empty());
}

TEST_F(HeldClusters, Step5WritesThemBeforeTheFat) {
    BuildAndLeave();
    m->ctx()->currentStep = 4;
    m->t.Key(keyEnter);
    ASSERT_EQ(RunStep(m->ctx(), 4), 0);
    EXPECT_EQ(m->ctx()->currentStep, 5);
    const std::vector<uint32_t> written = m->WrittenSectors();
    ASSERT_GE(written.size(), 2u);
    EXPECT_EQ(written[0], Lba(root));
    EXPECT_EQ(written[1], Lba(docs[1]));
    EXPECT_EQ(written[2], disk->Lba(disk->fat.layout.FatStart(1)));
    EXPECT_FALSE(HoldsDirectoryChanges(&m->drive)) << "written, so no longer held";
    EXPECT_EQ(RootEnd(), 16u) << "the root's end marks are deleted on the disk";
}

struct HeldFailure {
    const char* name;
    bool badSector;  // else a failed verify
    bool atRoot;     // else at the adopted cluster
};
void PrintTo(const HeldFailure& c, std::ostream* os) { *os << c.name; }

class HeldFailureTest : public HeldClusters, public ::testing::WithParamInterface<HeldFailure> {};
INSTANTIATE_TEST_SUITE_P(Faults, HeldFailureTest,
                         ::testing::Values(HeldFailure{"BadSectorAtTheRoot", true, true},
                                           HeldFailure{"FailedVerifyAtTheRoot", false, true},
                                           HeldFailure{"BadSectorAtTheAdoptedCluster", true, false},
                                           HeldFailure{"FailedVerifyAtTheAdoptedCluster", false, false}),
                         test::ParamName());

TEST_P(HeldFailureTest, FailsStep5BeforeAnyFatSectorIsWritten) {
    const HeldFailure& c = GetParam();
    BuildAndLeave();
    const uint32_t at = Lba(c.atRoot ? root : docs[1]);
    auto& d = *m->t.machine.Disks().at(0);
    if (c.badSector) {
        d.AddBadSectors(at, at);
    } else {
        d.AddFailVerify(at, at);
    }
    m->ctx()->currentStep = 4;
    m->t.Keys({keyEnter});
    ASSERT_EQ(RunStep(m->ctx(), 4), 0);
    EXPECT_EQ(m->ctx()->currentStep, 4) << "STEP 5 is not passed";
    const std::vector<int> boxes = m->Boxes();
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes.back(), 46);
    EXPECT_EQ(std::count(boxes.begin(), boxes.end(), 20), 0);
    const std::vector<uint32_t> written = m->WrittenSectors();
    if (c.badSector) {
        // A bad sector cannot be read either, so it is not written at all.
        EXPECT_EQ(std::count(written.begin(), written.end(), at), 0);
    } else {
        ASSERT_FALSE(written.empty());
        EXPECT_EQ(written.back(), at) << "the held writes stop at the one that failed";
    }
    const uint32_t fatFirst = disk->Lba(disk->fat.layout.FatStart(1));
    const uint32_t fatEnd = fatFirst + 2 * disk->fat.layout.fatSectors;
    EXPECT_TRUE(std::none_of(written.begin(), written.end(), [&](uint32_t s) { return s >= fatFirst && s < fatEnd; }))
        << "no FAT sector written";
    EXPECT_TRUE(HoldsDirectoryChanges(&m->drive)) << "still held, to be tried again";
    EXPECT_EQ(m->EventsSinceLoad("step").back(), R"({"event":"step","step":5,"result":-1,"outcome":"failed"})");
}

}  // namespace

// The file entries the rebuild cuts short are held the same way: on a
// FAT16 volume, two files of the root's first sector and one of a
// directory run into FIRST.BIN's second cluster, each keeping its first.
class ShortenedEntries : public ::testing::Test {
protected:
    void SetUp() override {
        disk = rebuildtest::MakeDisk(FatBits::Fat16);
        cb = disk->fat.layout.ClusterBytes();
        disk->AddFile("FIRST.BIN", 3 * cb);
        for (const char* path : {"ONE.BIN", "TWO.BIN", "DOCS/THREE.BIN"}) {
            disk->AddFile(path, 3 * cb);
            diskimage::WriteFatEntry(disk->fat, disk->Chain(path)[0], disk->Chain("FIRST.BIN")[1]);
        }
        ASSERT_EQ(Sector("ONE.BIN"), Sector("TWO.BIN"));
        m = std::make_unique<Machine>(*disk, FatBits::Fat16);
        ASSERT_TRUE(m->loaded);
        before = m->Volume()->bytes;
    }
    // The relative sector of a file's entry.
    uint32_t Sector(const std::string& path) const { return diskimage::FindEntry(disk->fat, path)->sector; }
    // The size of a file's entry: as the run reads it, or as the disk holds it.
    uint32_t SizeRead(const std::string& path) {
        const auto entry = diskimage::FindEntry(disk->fat, path);
        std::vector<uint8_t> sector(512);
        EXPECT_TRUE(ReadDirectorySectors(&m->drive, entry->sector, 1, sector.data()));
        return LoadU32(sector.data(), entry->offset + EntrySize);
    }
    uint32_t SizeOnDisk(const std::string& path) {
        const auto entry = diskimage::FindEntry(m->Volume()->fat, path);
        return entry ? entry->size : 0;
    }
    bool FatSectorWritten() const {
        const uint32_t fatFirst = disk->Lba(disk->fat.layout.FatStart(1));
        const uint32_t fatEnd = fatFirst + 2 * disk->fat.layout.fatSectors;
        const std::vector<uint32_t> written = m->WrittenSectors();
        return std::any_of(written.begin(), written.end(), [&](uint32_t s) { return s >= fatFirst && s < fatEnd; });
    }

    std::unique_ptr<rebuildtest::Disk> disk;
    std::unique_ptr<Machine> m;
    std::vector<uint8_t> before;
    uint32_t cb = 0;
};

TEST_F(ShortenedEntries, TheRunReadsTheNewSizesAndASecondBuildKeepsThem) {
    m->Rebuild();
    const std::vector<uint8_t> rebuilt = m->Area(3);
    EXPECT_TRUE(m->WrittenSectors().empty());
    EXPECT_TRUE(m->Volume()->bytes == before) << "nothing reaches the disk before STEP 5";
    for (const char* path : {"ONE.BIN", "TWO.BIN", "DOCS/THREE.BIN"}) {
        EXPECT_EQ(SizeRead(path), cb) << path;
    }
    EXPECT_EQ(SizeRead("FIRST.BIN"), 3 * cb);
    EXPECT_EQ(m->drive.heldEntryCount, 3u);

    m->Rebuild();
    EXPECT_EQ(m->Area(3), rebuilt);
    EXPECT_EQ(m->drive.heldEntryCount, 3u) << "each entry is held once";
    EXPECT_EQ(SizeRead("TWO.BIN"), cb);
}

TEST_F(ShortenedEntries, Step5WritesEachOfTheirSectorsOnceBeforeTheFat) {
    m->Rebuild();
    ASSERT_EQ(m->Write(), 0);
    const std::vector<uint32_t> written = m->WrittenSectors();
    ASSERT_GE(written.size(), 3u);
    EXPECT_EQ(written[0], disk->Lba(Sector("ONE.BIN")));
    EXPECT_EQ(written[1], disk->Lba(Sector("DOCS/THREE.BIN")));
    EXPECT_EQ(written[2], disk->Lba(disk->fat.layout.FatStart(1)));
    for (const char* path : {"ONE.BIN", "TWO.BIN", "DOCS/THREE.BIN"}) {
        EXPECT_EQ(SizeOnDisk(path), cb) << path;
    }
    EXPECT_EQ(SizeOnDisk("FIRST.BIN"), 3 * cb);
    EXPECT_FALSE(HoldsDirectoryChanges(&m->drive)) << "written, so no longer held";
}

TEST_F(ShortenedEntries, AnEntrySectorThatCannotBeWrittenStopsStep5BeforeTheFat) {
    m->Rebuild();
    const uint32_t at = disk->Lba(Sector("DOCS/THREE.BIN"));
    m->t.machine.Disks().at(0)->AddFailVerify(at, at);
    m->t.Keys({keyEnter});  // acknowledges message 46
    EXPECT_EQ(m->Write(), -1);
    EXPECT_EQ(m->Boxes().back(), 46);
    EXPECT_EQ(m->WrittenSectors().back(), at) << "the held writes stop at the one that failed";
    EXPECT_FALSE(FatSectorWritten());
    EXPECT_TRUE(HoldsDirectoryChanges(&m->drive)) << "still held, to be tried again";
}
