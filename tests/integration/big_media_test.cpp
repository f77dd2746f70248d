// Disks past cylinder 1023 made by sfdisk and mkfs.fat, with files and
// directories placed past 8 GB: the whole wizard repairs a lost first FAT
// copy through the BIOS disk extensions; fsck.fat accepts the result and
// mtools reads every file back.  Without the extensions the wizard names the
// limit and writes nothing.
#include <gtest/gtest.h>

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

constexpr uint64_t GiB = 1024ull * 1024 * 1024;
constexpr uint64_t chsSectors = 1024ull * 255 * 63;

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

struct Case {
    const char* name;
    uint64_t diskBytes;
    uint64_t firstSector;
    const char* mkfsOptions;
};

class LostFat : public BigMedia, public ::testing::WithParamInterface<Case> {};

TEST_P(LostFat, TheWizardRepairsTheFatPastTheLimit) {
    const Case& c = GetParam();
    test::ScratchDir dir("bigmedia");
    test::BigFatDisk disk;
    std::string error;
    ASSERT_TRUE(
        test::MakeBigFatDisk(dir / "disk.img", {c.diskBytes, c.firstSector, c.mkfsOptions, 9 * GiB}, disk, error))
        << error;
    {
        const auto files = corpus::ReadAllFiles(VolumeOf(disk));
        ASSERT_TRUE(files.has_value());
        ASSERT_EQ(*files, Expected(disk)) << "mtools does not read back what the volume was given";
    }
    ASSERT_TRUE(test::ZeroFirstFat(disk, error)) << error;
    const HostRun run = RunHost(disk, wizardKeys, dir / "session.log");
    ExpectRepaired(disk, run, dir.path());
}

INSTANTIATE_TEST_SUITE_P(Disks, LostFat, ::testing::Values(Case{"disk16g", 16 * GiB, 2048, ""}), test::ParamName());

TEST_F(BigMedia, WithoutTheDiskExtensionsTheLimitIsNamedAndNothingWritten) {
    test::ScratchDir dir("bigmedia");
    test::BigFatDisk disk;
    std::string error;
    ASSERT_TRUE(test::MakeBigFatDisk(dir / "disk.img", {16 * GiB, 2048, "", 9 * GiB}, disk, error)) << error;
    ASSERT_TRUE(test::ZeroFirstFat(disk, error)) << error;
    const HostRun run = RunHost(disk, wizardKeys, dir / "session.log", {"--no-lba"});
    EXPECT_TRUE(run.log.Showed(52)) << run.log.BoxTrail();
    EXPECT_FALSE(run.log.Completed(5)) << run.log.BoxTrail();
    EXPECT_EQ(run.log.writes, 0);
    EXPECT_EQ(run.log.failedWrites, 0);
}

}  // namespace
