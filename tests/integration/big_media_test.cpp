// Disks past cylinder 1023 made by sfdisk and mkfs.fat, with files and
// directories placed past 8 GB: the whole wizard repairs a lost first FAT
// copy, or both, through the BIOS disk extensions; fsck.fat accepts the
// result and mtools reads every file back.  A FAT image past 64 MB comes
// from the XMS 3.0 blocks, and a capacity too small for it is named with
// the size it needed.  Without the extensions the wizard names the limit
// once and writes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "host/run.h"
#include "tests/support/big_disk.h"
#include "tests/support/corpus.h"
#include "tests/support/files.h"
#include "tests/support/outside_tools.h"
#include "tests/support/params.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t MiB = 1024ull * 1024;
constexpr uint64_t GiB = 1024 * MiB;

// STEP 1 (message 5), then STEP 2 to STEP 5 and the restart as the corpus
// runs them.
const std::string wizardKeys = "1,enter,enter,2,r,g,enter,esc,enter,3,enter,4,enter,5,enter,e,enter,esc,y";

class BigMedia : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::HaveTools("sfdisk mkfs.fat fsck.fat mcopy mmd")) {
            GTEST_SKIP() << "needs sfdisk, mkfs.fat, fsck.fat and mtools";
        }
    }
};

corpus::VolumeFile VolumeOf(const test::BigFatDisk& disk) {
    return corpus::VolumeFile{disk.image, disk.firstSector, static_cast<uint32_t>(disk.sectors)};
}

corpus::FileSet Expected(const test::BigFatDisk& disk) { return corpus::FileSet(disk.files.begin(), disk.files.end()); }

struct HostRun {
    int status = -1;
    std::string err;
    corpus::SessionLog log;
};

HostRun RunHost(const test::BigFatDisk& disk, const std::string& keys, const fs::path& logFile,
                std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments = {"--headless", "--disk", disk.image.string(), "--keys",
                                          keys,         "--log",  logFile.string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    std::ostringstream out, err;
    HostRun run;
    run.status = host::RunHost(arguments, out, err);
    run.err = err.str();
    run.log = corpus::ReadSessionLog(logFile);
    return run;
}

void ExpectRepaired(const test::BigFatDisk& disk, const HostRun& run, const fs::path& scratch) {
    EXPECT_TRUE(run.log.Completed(5)) << run.log.BoxTrail() << "\n" << run.err;
    EXPECT_GT(run.log.writes, 0);
    EXPECT_EQ(run.log.failedWrites, 0);
    // fsck.fat finds nothing to change but the label of the rebuilt boot
    // record, which the wizard always writes as TORVA_RBILT.
    std::string report;
    EXPECT_TRUE(test::FsckBigDisk(disk, scratch, report) || test::OnlyTheRebuiltLabel(report)) << report;
    const auto files = corpus::ReadAllFiles(VolumeOf(disk));
    ASSERT_TRUE(files.has_value());
    EXPECT_EQ(*files, Expected(disk));
}

int BoxesShown(const corpus::SessionLog& log, int number) {
    return static_cast<int>(
        std::count_if(log.boxes.begin(), log.boxes.end(), [number](const auto& box) { return box.number == number; }));
}

// The FAT image in extended memory: three areas of one FAT copy each.
uint64_t FatImageBytes(const test::BigFatDisk& disk) { return 3 * disk.fatBytes; }

// The 64 GB disk with 4 KB clusters: its 64 MB FAT makes an image of 192 MB.
const test::BigFatDiskSpec disk64g = {64 * GiB, 8192, "-s 8", 9 * GiB};

struct Case {
    const char* name;
    test::BigFatDiskSpec spec;
    uint32_t fatsLost;  // the first FAT copy, or both
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class LostFat : public BigMedia, public ::testing::WithParamInterface<Case> {};

TEST_P(LostFat, TheWizardRepairsTheFatPastTheLimit) {
    const Case& c = GetParam();
    test::ScratchDir dir("bigmedia");
    test::BigFatDisk disk;
    std::string error;
    ASSERT_TRUE(test::MakeBigFatDisk(dir / "disk.img", c.spec, disk, error)) << error;
    {
        const auto files = corpus::ReadAllFiles(VolumeOf(disk));
        ASSERT_TRUE(files.has_value());
        ASSERT_EQ(*files, Expected(disk)) << "mtools does not read back what the volume was given";
    }
    ASSERT_TRUE(test::ZeroFats(disk, c.fatsLost, error)) << error;
    // The capacity the volume needs: its FAT image, the map of the link
    // checks beside it (one FAT copy's worth) and 16 MB for the rest
    // (messages, pictures, the directory tree).
    const uint64_t xmsKb = (FatImageBytes(disk) + disk.fatBytes) / 1024 + 16 * 1024;
    const HostRun run = RunHost(disk, wizardKeys, dir / "session.log", {"--xms-kb", std::to_string(xmsKb)});
    ExpectRepaired(disk, run, dir.path());
}

INSTANTIATE_TEST_SUITE_P(Disks, LostFat,
                         ::testing::Values(Case{"disk16g", {16 * GiB, 2048, "", 9 * GiB}, 1},
                                           Case{"disk16gBothFats", {16 * GiB, 2048, "", 9 * GiB}, 2},
                                           Case{"disk64gBothFats", disk64g, 2},
                                           // The whole volume past cylinder 1023, its
                                           // boot record too.
                                           Case{"disk24gAt10gBothFats", {24 * GiB, 10 * GiB / 512, "", 9 * GiB}, 2},
                                           Case{"disk24gLogicalAt10gBothFats",
                                                {24 * GiB, 10 * GiB / 512, "", 9 * GiB, "c", true},
                                                2}),
                         test::ParamName());

TEST_F(BigMedia, AFatImagePast64MbNeedsTheXms3BlocksAndATooSmallCapacityIsNamedWithItsSize) {
    test::ScratchDir dir("bigmedia");
    test::BigFatDisk disk;
    std::string error;
    ASSERT_TRUE(test::MakeBigFatDisk(dir / "disk.img", disk64g, disk, error)) << error;
    ASSERT_TRUE(test::ZeroFats(disk, 2, error)) << error;
    // Past what a 16-bit count of kilobytes can allocate: only the XMS 3.0
    // functions give the repair of the table above its image.
    ASSERT_GT(FatImageBytes(disk), 64 * MiB);
    const HostRun run = RunHost(disk, wizardKeys, dir / "session.log", {"--xms-kb", std::to_string(64 * 1024)});
    const auto box =
        std::find_if(run.log.boxes.begin(), run.log.boxes.end(), [](const auto& b) { return b.number == 34; });
    ASSERT_NE(box, run.log.boxes.end()) << run.log.BoxTrail();
    EXPECT_NE(box->text.find("Size <" + std::to_string(FatImageBytes(disk)) + ">"), std::string::npos) << box->text;
    EXPECT_FALSE(run.log.Completed(1)) << run.log.BoxTrail();
    EXPECT_EQ(run.log.writes, 0);
}

// Named once, however many reads meet the limit; STEP 1 then ends the run,
// since what it could not read may be what the repair needs.
void ExpectTheLimitNamedOnceAndNothingWritten(const HostRun& run) {
    EXPECT_EQ(BoxesShown(run.log, 52), 1) << run.log.BoxTrail();
    EXPECT_TRUE(run.log.Refused(1)) << run.log.BoxTrail();
    EXPECT_FALSE(run.log.Completed(5)) << run.log.BoxTrail();
    EXPECT_EQ(run.log.writes, 0);
    EXPECT_EQ(run.log.failedWrites, 0);
}

TEST_F(BigMedia, WithoutTheDiskExtensionsTheLimitIsNamedAndNothingWritten) {
    test::ScratchDir dir("bigmedia");
    test::BigFatDisk disk;
    std::string error;
    ASSERT_TRUE(test::MakeBigFatDisk(dir / "disk.img", {16 * GiB, 2048, "", 9 * GiB}, disk, error)) << error;
    ASSERT_TRUE(test::ZeroFats(disk, 1, error)) << error;
    ExpectTheLimitNamedOnceAndNothingWritten(RunHost(disk, wizardKeys, dir / "session.log", {"--no-lba"}));
}

// The partition sector of the logical volume lies past the limit: the walk
// meets it there, and the volume is not taken for missing.
TEST_F(BigMedia, WithoutTheDiskExtensionsALogicalVolumePastTheLimitIsNamedAndNothingWritten) {
    test::ScratchDir dir("bigmedia");
    test::BigFatDisk disk;
    std::string error;
    ASSERT_TRUE(
        test::MakeBigFatDisk(dir / "disk.img", {24 * GiB, 10 * GiB / 512, "", 9 * GiB, "c", true}, disk, error))
        << error;
    ASSERT_TRUE(test::ZeroFats(disk, 2, error)) << error;
    ExpectTheLimitNamedOnceAndNothingWritten(RunHost(disk, wizardKeys, dir / "session.log", {"--no-lba"}));
}

// What the run could not read is not told as examined: a volume whose
// sectors reach past the limit is named not read whole, whether STEP 1 met
// the limit in its directories, its boot record or the partition sector
// before it.
TEST_F(BigMedia, WithoutTheDiskExtensionsTheReportTellsAVolumePastTheLimitNotReadWhole) {
    const struct PastLimit {
        const char* name;
        test::BigFatDiskSpec spec;
        uint32_t fatsLost;
        bool bootLost;     // its boot sector zeroed
        const char* line;  // the volume's line of the closing report
    } cases[] = {
        {"sound primary volume at 10 GB",
         {24 * GiB, 10 * GiB / 512, "", 9 * GiB},
         0,
         false,
         "  C: not read whole, from sector 20971520: its disk could not be read past cylinder 1023 (about 8.4 GB), "
         "as this PC's BIOS has no disk extensions\n"},
        {"volume across the limit, first FAT lost",
         {16 * GiB, 2048, "", 9 * GiB},
         1,
         false,
         "  C: not read whole, from sector 2048: its disk could not be read past cylinder 1023 (about 8.4 GB), as "
         "this PC's BIOS has no disk extensions\n"},
        {"logical volume at 10 GB, both FATs lost",
         {24 * GiB, 10 * GiB / 512, "", 9 * GiB, "c", true},
         2,
         false,
         "  C: not read whole: its disk could not be read past cylinder 1023 (about 8.4 GB), as this PC's BIOS has "
         "no disk extensions\n"},
        // The disk shows no layout for it: it reaches as far as the disk.
        {"volume across the limit, boot sector lost",
         {16 * GiB, 2048, "", 9 * GiB},
         0,
         true,
         "  C: not read whole, from sector 2048: its disk could not be read past cylinder 1023 (about 8.4 GB), as "
         "this PC's BIOS has no disk extensions\n"},
    };
    for (const PastLimit& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScratchDir dir("bigmedia");
        test::BigFatDisk disk;
        std::string error;
        ASSERT_TRUE(test::MakeBigFatDisk(dir / "disk.img", c.spec, disk, error)) << error;
        if (c.fatsLost != 0) {
            ASSERT_TRUE(test::ZeroFats(disk, c.fatsLost, error)) << error;
        }
        if (c.bootLost) {
            ASSERT_TRUE(test::WriteBytesAt(disk.image, disk.firstSector * 512, std::vector<uint8_t>(512, 0)));
        }
        const HostRun run = RunHost(disk, wizardKeys, dir / "session.log", {"--no-lba"});
        ExpectTheLimitNamedOnceAndNothingWritten(run);
        EXPECT_NE(run.err.find(c.line), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("rebuilt"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("damaged"), std::string::npos) << run.err;
        EXPECT_TRUE(run.err.ends_with("\nnothing was written\n")) << run.err;
    }
}

 }  // namespace
