// Disks without a partition table, formatted whole by mkfs.fat and filled
// by mtools: the BIOS takes their geometry from the boot record's BPB; the
// whole wizard leaves a sound one byte for byte as it was, under Enter or Yes
// to every question, and repairs one whose FAT copies are both lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/disk.h"
#include "tests/support/corpus.h"
#include "tests/support/files.h"
#include "tests/support/media.h"
#include "tests/support/outside_tools.h"
#include "tests/support/wizard_driver.h"

namespace {

namespace fs = std::filesystem;
using test::Answers;

TEST(PartitionlessDisks, TheBiosGeometryIsTheBootRecordsOne) {
    if (!test::HaveTools("mkfs.fat")) {
        GTEST_SKIP() << "needs mkfs.fat";
    }
    struct Case {
        const char* what;
        const char* options;
        uint64_t kilobytes;
        pc::DiskGeometry expected;  // heads and sectors from the BPB mkfs.fat wrote
    } cases[] = {
        {"1.44 MB floppy", "", 1440, {80, 2, 18}},
        {"2 GB stick", "-F 32", 2 * 1024 * 1024, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        test::ScratchDir dir;
        const auto image = dir / "disk.img";
        std::string out;
        ASSERT_EQ(test::RunCommand("mkfs.fat -C " + std::string(c.options) + " " + test::Quote(image) + " " +
                                       std::to_string(c.kilobytes),
                                   out),
                  0)
            << out;
        const std::vector<uint8_t> boot = [&] {
            auto bytes = test::ReadBytes(image);
            bytes.resize(512);
            return bytes;
        }();
        std::string error;
        auto disk = pc::FixedDisk::Open(pc::DiskSpec{image.string(), {}}, true, error);
        ASSERT_NE(disk, nullptr) << error;
        const pc::DiskGeometry& g = disk->Geometry();
        EXPECT_EQ(g.heads, LoadU16(boot.data(), 26)) << c.what;
        EXPECT_EQ(g.sectors, LoadU16(boot.data(), 24)) << c.what;
        const uint64_t perCylinder = uint64_t{g.heads} * g.sectors;
        EXPECT_EQ(g.cylinders, std::min<uint64_t>(c.kilobytes * 2 / perCylinder, 1024)) << c.what;
        if (c.expected.heads != 0) {
            EXPECT_EQ(g.cylinders, c.expected.cylinders) << c.what;
            EXPECT_EQ(g.heads, c.expected.heads) << c.what;
            EXPECT_EQ(g.sectors, c.expected.sectors) << c.what;
        }
    }
}

// A volume formatted whole by mkfs.fat -C, with files by mtools in the root
// and in a subdirectory two levels deep; the image is a sparse file.
struct WholeVolume {
    const char* what;
    const char* options;  // for mkfs.fat
    uint64_t kilobytes;
};

constexpr WholeVolume floppy{"floppy", "", 1440};
constexpr WholeVolume fat16{"fat16", "-F 16", 64 * 1024};
constexpr WholeVolume stick{"fat32", "-F 32", 2 * 1024 * 1024};

struct Made {
    test::ScratchDir dir{"whole"};
    fs::path image = dir / "disk.img";
    corpus::FileSet files;  // what mtools wrote, by path
    bool ok = false;
    std::string error;

    explicit Made(const WholeVolume& v) {
        ok = test::RunCommand(
                 "mkfs.fat -C " + std::string(v.options) + " " + test::Quote(image) + " " + std::to_string(v.kilobytes),
                 error) == 0 &&
             Put("::/DIR", {}) && Put("::/DIR/SUB", {}) && Put("README.TXT", test::Pattern(700, 1)) &&
             Put("DIR/DATA.BIN", test::Pattern(23000, 2)) && Put("DIR/SUB/DEEP.BIN", test::Pattern(9000, 3)) &&
             Put("DIR/SUB/EMPTY.TXT", {});
    }
    // A directory ("::/...") or a file with these bytes.
    bool Put(const std::string& path, const std::vector<uint8_t>& bytes) {
        if (path.rfind("::/", 0) != 0) {
            files[path] = bytes;
        }
        return test::MtoolsPut(image, 0, path, bytes, dir / "put.bin", error) == 0;
    }
    corpus::VolumeFile Volume() const { return {image, 0, static_cast<uint32_t>(fs::file_size(image) / 512)}; }
    // Both FAT copies cleared, where the boot record puts them.
    void ZeroBothFats() const {
        const std::vector<uint8_t> boot = Sector(0);
        const uint16_t reserved = LoadU16(boot.data(), 14);
        const uint32_t fatSize = LoadU16(boot.data(), 22) != 0 ? LoadU16(boot.data(), 22) : LoadU32(boot.data(), 36);
        EXPECT_TRUE(
            test::WriteBytesAt(image, uint64_t{reserved} * 512, std::vector<uint8_t>(size_t{fatSize} * 2 * 512, 0)));
    }
    std::vector<uint8_t> Sector(uint64_t lba) const { return test::ReadBytesAt(image, lba * 512, 512); }
};

struct Case {
    WholeVolume volume;
    Answers answers;
};
std::string CaseName(const testing::TestParamInfo<Case>& info) {
    return std::string(info.param.volume.what) + "_" + test::AnswersName(info.param.answers);
}
void PrintTo(const Case& c, std::ostream* os) { *os << c.volume.what << "_" << test::AnswersName(c.answers); }
std::vector<Case> Cases(std::initializer_list<WholeVolume> volumes) {
    std::vector<Case> all;
    for (const WholeVolume& v : volumes) {
        for (const Answers a : {Answers::Enter, Answers::Yes}) {
            all.push_back({v, a});
        }
    }
    return all;
}

class SoundWholeVolume : public testing::TestWithParam<Case> {};

// The volume is the disk's one drive, from sector 0, examined and found in
// order: nothing is written and the image is byte for byte as it was.
TEST_P(SoundWholeVolume, IsExaminedAndComesOutUnchanged) {
    if (!test::HaveTools("mkfs.fat mcopy mmd cmp")) {
        GTEST_SKIP() << "needs mkfs.fat and mtools";
    }
    const Made made(GetParam().volume);
    ASSERT_TRUE(made.ok) << made.error;
    const fs::path before = made.dir / "before.img";
    ASSERT_TRUE(media::CopySparse(made.image, before));
    const test::DrivenRun run = test::DriveWizard({made.image}, GetParam().answers);
    EXPECT_EQ(run.attachError, "");
    EXPECT_NE(run.status, 3) << run.log.BoxTrail();
    EXPECT_TRUE(run.log.Showed(9)) << run.log.BoxTrail();  // nothing to repair
    EXPECT_EQ(run.log.writes, 0);
    ASSERT_FALSE(run.log.drives.empty());
    EXPECT_NE(run.log.drives.back().find("\"start\":0,\"kind\":"), std::string::npos) << run.log.drives.back();
    EXPECT_EQ(run.log.drives.back().find("\"kind\":0"), std::string::npos) << run.log.drives.back();
    EXPECT_TRUE(media::SameBytes(made.image, before));
}

INSTANTIATE_TEST_SUITE_P(Whole, SoundWholeVolume, testing::ValuesIn(Cases({floppy, fat16, stick})), CaseName);

class WholeVolumeWithoutFats : public testing::TestWithParam<Case> {};

// Both FAT copies lost: the volume is still told by its boot record, the
// FAT rebuilt from its directories; fsck.fat finds nothing to change and
// every file reads back.  There is no partition sector: STEP 3 says it had
// nothing to write, and the boot record stays as it was.  The rebuilt FAT
// begins with the BPB's media byte.
TEST_P(WholeVolumeWithoutFats, IsRepaired) {
    if (!test::HaveTools("mkfs.fat mcopy mmd fsck.fat")) {
        GTEST_SKIP() << "needs mkfs.fat, fsck.fat and mtools";
    }
    const Made made(GetParam().volume);
    ASSERT_TRUE(made.ok) << made.error;
    made.ZeroBothFats();
    const std::vector<uint8_t> boot = made.Sector(0);
    const test::DrivenRun run = test::DriveWizard({made.image}, GetParam().answers);
    EXPECT_EQ(run.attachError, "");
    EXPECT_TRUE(run.log.Completed(5)) << run.log.BoxTrail();
    EXPECT_EQ(run.log.failedWrites, 0);
    const auto step3 = std::find_if(run.log.boxes.begin(), run.log.boxes.end(), [](const corpus::BoxEvent& b) {
        return b.text.rfind("STEP 3 had nothing to write", 0) == 0;
    });
    EXPECT_NE(step3, run.log.boxes.end()) << run.log.BoxTrail();
    if (step3 != run.log.boxes.end()) {
        EXPECT_EQ(step3->number, 45);
    }
    EXPECT_EQ(made.Sector(0), boot);

    std::string report;
    EXPECT_TRUE(corpus::FsckClean(made.Volume(), made.dir.path(), report)) << report;
    const auto files = corpus::ReadAllFiles(made.Volume());
    ASSERT_TRUE(files.has_value());
    EXPECT_EQ(*files, made.files);
    const uint16_t reserved = LoadU16(boot.data(), 14);
    const std::vector<uint8_t> fat = made.Sector(reserved);
    EXPECT_EQ(fat[0], boot[21]) << "the media byte";
    EXPECT_EQ(fat[1], 0xFF);
    EXPECT_EQ(fat[2], 0xFF);
}

INSTANTIATE_TEST_SUITE_P(Whole, WholeVolumeWithoutFats, testing::ValuesIn(Cases({floppy, stick})), CaseName);

}  // namespace
