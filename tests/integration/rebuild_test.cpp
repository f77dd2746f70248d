// The FAT rebuild and its writer against outside tools: volumes made by
// mkfs.fat and by the project's builder, filled by mtools, lose both FAT
// copies or the first one; after the rebuild and STEP 5's write, fsck.fat
// accepts the volume and mtools reads every file byte for byte.  A FAT32
// directory of three clusters whose first link is lost gives its files back
// in the root directory; a whole run that rebuilds it and then quits leaves
// the disk as it was.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/rebuild/rebuild_fixture.h"
#include "tests/support/corpus.h"
#include "tests/support/files.h"
#include "tests/support/outside_tools.h"
#include "tests/support/params.h"

namespace {

namespace fs = std::filesystem;
using rebuildtest::FatBits;

using test::Pattern;
using test::Quote;
using test::ReadBytes;

// The tools every test here needs.
constexpr const char* kTools = "fsck.fat mkfs.fat mcopy mmd";

enum class Formatter { MkfsFat, Builder };
enum class Damage { BothCopiesZero, FirstCopyZero };

struct Case {
    const char* name;
    FatBits bits;
    Formatter formatter;
    Damage damage;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// A partitioned disk image in a file, its volume formatted and filled by
// the outside tools, and the files that went into it.
class FilledDisk {
public:
    FilledDisk(const test::ScratchDir& dir, FatBits bits, Formatter formatter)
        : bits_(bits), path_(dir / "disk.img"), host_(dir / "host") {
        test::PartitionedDisk disk = test::MakePartitionedDisk(test::CylindersFor(bits));
        extent_ = disk.extent;
        const auto options = test::OptionsFor(bits);
        std::string error;
        if (formatter == Formatter::Builder) {
            ok_ = diskimage::FormatFatVolume(disk.image, extent_, options, error).has_value();
            EXPECT_TRUE(ok_) << error;
        }
        ok_ = disk.image.Save(path_.string(), error);
        EXPECT_TRUE(ok_) << error;
        if (formatter == Formatter::MkfsFat) {
            std::string out;
            const std::string mkfs = "-a -f 2 -M 0xF8 -D 0x80 -g 16/63 -F " + std::to_string(static_cast<int>(bits)) +
                                     " -s " + std::to_string(options.sectorsPerCluster) +
                                     (bits == FatBits::Fat32 ? "" : " -R 1 -r 512");
            ok_ = test::MkfsFatAt(path_, extent_.firstSector, extent_.sectors, mkfs, out) == 0;
            EXPECT_TRUE(ok_) << mkfs << "\n" << out;
        }
        fs::create_directories(host_);
    }

    bool ok() const { return ok_; }
    uint32_t ClusterBytes() const { return uint32_t{test::OptionsFor(bits_).sectorsPerCluster} * 512; }
    const diskimage::Volume& extent() const { return extent_; }
    const fs::path& path() const { return path_; }
    const std::map<std::string, std::vector<uint8_t>>& files() const { return files_; }

    bool Mtools(const std::string& command) {
        std::string out;
        const bool done = test::Mtools(command, out) == 0;
        EXPECT_TRUE(done) << command << "\n" << out;
        return done;
    }
    bool MakeDirectory(const std::string& path) {
        return Mtools("mmd " + test::MtoolsImage(path_, extent_.firstSector) + " " + Quote("::/" + path));
    }
    // Host names are kept as they are, so a long one gets a long-name entry.
    bool Copy(const std::string& path, size_t size) {
        const std::vector<uint8_t> bytes = Pattern(size, static_cast<uint32_t>(files_.size() + 1));
        const fs::path host = host_ / std::to_string(files_.size());
        test::WriteBytes(host, bytes);
        files_[path] = bytes;
        return Mtools("mcopy " + test::MtoolsImage(path_, extent_.firstSector) + " " + Quote(host) + " " +
                      Quote("::/" + path));
    }
    bool Delete(const std::string& path) {
        files_.erase(path);
        return Mtools("mdel " + test::MtoolsImage(path_, extent_.firstSector) + " " + Quote("::/" + path));
    }

    // The disk as the rebuild tests use it, read back from the file.
    std::unique_ptr<rebuildtest::Disk> Load() {
        diskimage::DiskImage image(diskimage::Geometry{test::CylindersFor(bits_), test::Heads, test::SectorsPerTrack});
        const std::vector<uint8_t> bytes = ReadBytes(path_);
        EXPECT_EQ(bytes.size(), image.bytes().size());
        std::copy(bytes.begin(), bytes.begin() + static_cast<long>(std::min(bytes.size(), image.bytes().size())),
                  image.bytes().begin());
        auto disk = std::unique_ptr<rebuildtest::Disk>(new rebuildtest::Disk{{std::move(image), extent_}, {}});
        std::string error;
        auto fat = diskimage::OpenFatVolume(disk->image.bytes(), static_cast<uint32_t>(extent_.firstSector), error);
        EXPECT_TRUE(fat.has_value()) << error;
        if (fat)
            disk->fat = *fat;
        return disk;
    }

private:
    FatBits bits_;
    fs::path path_;
    fs::path host_;
    diskimage::Volume extent_;
    std::map<std::string, std::vector<uint8_t>> files_;
    bool ok_ = false;
};

// The cluster values of FAT copy 1, ends of chains made alike.
std::vector<uint32_t> Chains(const diskimage::FatVolume& v) {
    std::vector<uint32_t> values;
    for (uint32_t c = 2; c <= v.layout.clusterCount + 1; ++c) {
        const uint32_t value = diskimage::ReadFatEntry(v, c, 1);
        values.push_back(diskimage::IsEndOfChain(v.layout, value) ? 0xFFFFFFFF : value);
    }
    return values;
}

// Rebuilds and writes the FAT of the disk as STEP 2 and STEP 5 do; the
// volume as the program left it, alone in a file.
fs::path Repair(rebuildtest::Disk& disk, FatBits bits, const fs::path& out, std::vector<uint32_t>* chains) {
    rebuildtest::Machine m(disk, bits);
    EXPECT_TRUE(m.loaded);
    m.Rebuild();
    EXPECT_EQ(m.drive.fatStatus, StatusRebuilt);
    EXPECT_EQ(m.Write(), 0);
    auto back = m.Volume();
    if (chains != nullptr)
        *chains = Chains(back->fat);
    test::WriteBytes(out, diskimage::VolumeSectors(back->fat, 0, back->fat.layout.totalSectors));
    return out;
}

// fsck.fat accepts the volume and mtools reads the files as they were.
void ExpectReadable(const fs::path& volume, const std::map<std::string, std::vector<uint8_t>>& files,
                    const fs::path& copied) {
    std::string out;
    EXPECT_EQ(test::FsckFat(volume, out), 0) << out;
    fs::create_directories(copied);
    ASSERT_EQ(test::Mtools("mcopy -s -n " + test::MtoolsImage(volume) + " ::/ " + Quote(copied), out), 0) << out;
    for (const auto& [path, bytes] : files)
        EXPECT_EQ(ReadBytes(copied / path), bytes) << path;
}

class RebuildOracles : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        if (!test::HaveTools(kTools))
            GTEST_SKIP() << "fsck.fat, mkfs.fat or mtools missing";
    }
};

const Case kCases[] = {
    {"MkfsFat12BothZero", FatBits::Fat12, Formatter::MkfsFat, Damage::BothCopiesZero},
    {"MkfsFat16BothZero", FatBits::Fat16, Formatter::MkfsFat, Damage::BothCopiesZero},
    {"MkfsFat32BothZero", FatBits::Fat32, Formatter::MkfsFat, Damage::BothCopiesZero},
    {"BuilderFat12BothZero", FatBits::Fat12, Formatter::Builder, Damage::BothCopiesZero},
    {"BuilderFat16BothZero", FatBits::Fat16, Formatter::Builder, Damage::BothCopiesZero},
    {"BuilderFat32BothZero", FatBits::Fat32, Formatter::Builder, Damage::BothCopiesZero},
    {"MkfsFat12FirstZero", FatBits::Fat12, Formatter::MkfsFat, Damage::FirstCopyZero},
    {"MkfsFat16FirstZero", FatBits::Fat16, Formatter::MkfsFat, Damage::FirstCopyZero},
    {"MkfsFat32FirstZero", FatBits::Fat32, Formatter::MkfsFat, Damage::FirstCopyZero},
    {"BuilderFat12FirstZero", FatBits::Fat12, Formatter::Builder, Damage::FirstCopyZero},
    {"BuilderFat16FirstZero", FatBits::Fat16, Formatter::Builder, Damage::FirstCopyZero},
    {"BuilderFat32FirstZero", FatBits::Fat32, Formatter::Builder, Damage::FirstCopyZero},
};
INSTANTIATE_TEST_SUITE_P(Volumes, RebuildOracles, ::testing::ValuesIn(kCases), test::ParamName());

TEST_P(RebuildOracles, FsckAcceptsTheRepairAndMtoolsReadsEveryFile) {
    const Case& c = GetParam();
    test::ScratchDir dir;
    FilledDisk filled(dir, c.bits, c.formatter);
    ASSERT_TRUE(filled.ok());
    const uint32_t cb = filled.ClusterBytes();
    // Files and directories in the order a walk of the tree meets them, so
    // that even with both copies lost each chain lies where the walk looks.
    ASSERT_TRUE(filled.Copy("A.BIN", 3 * cb));
    ASSERT_TRUE(filled.Copy("EMPTY.DAT", 0));
    ASSERT_TRUE(filled.Copy("ONE.TXT", 1));
    ASSERT_TRUE(filled.Copy("a long file name.txt", 2 * cb + cb / 2));
    ASSERT_TRUE(filled.MakeDirectory("DIR1"));
    ASSERT_TRUE(filled.Copy("DIR1/B.BIN", 10 * cb + 17));
    ASSERT_TRUE(filled.MakeDirectory("DIR1/SUB"));
    ASSERT_TRUE(filled.Copy("DIR1/SUB/C.TXT", 100));
    ASSERT_TRUE(filled.MakeDirectory("DIR1/SUB/DEEP"));
    ASSERT_TRUE(filled.Copy("DIR1/SUB/DEEP/D.BIN", 2 * cb));
    ASSERT_TRUE(filled.MakeDirectory("DIR2"));
    ASSERT_TRUE(filled.Copy("DIR2/E.BIN", 4 * cb));
    if (c.damage == Damage::FirstCopyZero) {
        // Copy 2 has every link: directories of several clusters and
        // chains broken up by a deleted file come back too.
        ASSERT_TRUE(filled.Copy("DIR2/GAP.BIN", 3 * cb));
        ASSERT_TRUE(filled.Copy("DIR2/AFTER.BIN", cb));
        ASSERT_TRUE(filled.Delete("DIR2/GAP.BIN"));
        ASSERT_TRUE(filled.Copy("DIR2/SPLIT.BIN", 6 * cb + 5));
        ASSERT_TRUE(filled.MakeDirectory("DOCS"));
        for (int i = 1; i <= 40; ++i)
            ASSERT_TRUE(filled.Copy("DOCS/N" + std::to_string(i) + ".TXT", 300));
    }

    auto disk = filled.Load();
    const std::vector<uint32_t> original = Chains(disk->fat);
    diskimage::ZeroFatCopy(disk->fat, c.damage == Damage::BothCopiesZero ? 0 : 1);
    std::vector<uint32_t> rebuilt;
    const fs::path volume = Repair(*disk, c.bits, dir / "volume.img", &rebuilt);
    EXPECT_EQ(rebuilt, original);
    ExpectReadable(volume, filled.files(), dir / "out");
}

TEST(RebuildOracle, AFat32DirectoryWhoseFirstLinkIsLostGivesItsFilesBackInTheRoot) {
    if (!test::HaveTools(kTools))
        GTEST_SKIP() << "fsck.fat, mkfs.fat or mtools missing";
    for (Formatter formatter : {Formatter::MkfsFat, Formatter::Builder}) {
        test::ScratchDir dir;
        FilledDisk filled(dir, FatBits::Fat32, formatter);
        ASSERT_TRUE(filled.ok());
        ASSERT_TRUE(filled.Copy("README.TXT", 600));
        ASSERT_TRUE(filled.MakeDirectory("DOCS"));
        // 40 files and the two dot entries: three clusters of 16 entries.
        for (int i = 1; i <= 40; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "DOCS/N%02d.TXT", i);
            ASSERT_TRUE(filled.Copy(name, 200 + static_cast<size_t>(i) * 40));
        }
        auto disk = filled.Load();
        ASSERT_EQ(disk->Chain("DOCS").size(), 3u);
        std::string error;
        const std::vector<uint8_t> information(disk->VolumeSector(1), disk->VolumeSector(1) + 512);
        ASSERT_TRUE(diskimage::CutChainLink(disk->fat, "DOCS", 0, error)) << error;
        // Lost links leave the information sector's counts as they were.
        std::copy(information.begin(), information.end(), disk->VolumeSector(1));

        const fs::path volume = Repair(*disk, FatBits::Fat32, dir / "volume.img", nullptr);
        // The first cluster keeps the dots and N01 to N14; the files of the
        // two lost clusters are now listed in the root.
        std::map<std::string, std::vector<uint8_t>> expected;
        for (const auto& [path, bytes] : filled.files()) {
            const int n = path.rfind("DOCS/N", 0) == 0 ? std::stoi(path.substr(6, 2)) : 0;
            expected[n > 14 ? path.substr(5) : path] = bytes;
        }
        ExpectReadable(volume, expected, dir / "out");
        std::string out;
        ASSERT_EQ(test::Mtools("mdir -b " + test::MtoolsImage(volume) + " ::/", out), 0) << out;
        EXPECT_NE(out.find("N15.TXT"), std::string::npos) << out;
        EXPECT_NE(out.find("N40.TXT"), std::string::npos) << out;
    }
}

TEST(RebuildOracle, AFat32RunThatBuildsJudgesBadAndQuitsLeavesTheDiskAsItWasOneThatGoesOnIsClean) {
    if (!test::HaveTools(kTools))
        GTEST_SKIP() << "fsck.fat, mkfs.fat or mtools missing";
    // The builder's volume, filled by mtools: a boot sector that STEP 1 takes
    // as sound, so that STEP 4 has nothing to write and fsck.fat judges the
    // FAT and the directories alone.
    test::ScratchDir dir;
    FilledDisk filled(dir, FatBits::Fat32, Formatter::Builder);
    ASSERT_TRUE(filled.ok());
    ASSERT_TRUE(filled.MakeDirectory("DOCS"));
    for (int i = 1; i <= 40; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "DOCS/N%02d.TXT", i);
        ASSERT_TRUE(filled.Copy(name, 300));
    }
    auto disk = filled.Load();
    std::string error;
    const std::vector<uint8_t> information(disk->VolumeSector(1), disk->VolumeSector(1) + 512);
    ASSERT_TRUE(diskimage::CutChainLink(disk->fat, "DOCS", 0, error)) << error;
    // Lost links leave the information sector's counts as they were.
    std::copy(information.begin(), information.end(), disk->VolumeSector(1));
    // The first copy lost as well, so that STEP 1 finds the FAT damaged.
    diskimage::ZeroFatCopy(disk->fat, 0);
    const std::vector<uint8_t> damaged = disk->image.bytes();
    const fs::path image = dir / "damaged.img";

    // STEP 1, then STEP 2 with BUILD, left with the verdict BAD; quit.
    test::WriteBytes(image, damaged);
    const std::string step1 = "1,enter,enter";
    const corpus::WizardRun quit = corpus::RunWizard(image, step1 + ",2,r,esc,esc,y", dir / "quit.log");
    EXPECT_EQ(quit.status, 0) << quit.err;
    EXPECT_TRUE(quit.log.Showed(10)) << quit.log.BoxTrail() << ": the rebuild ran";
    EXPECT_EQ(quit.log.writes, 0);
    EXPECT_TRUE(ReadBytes(image) == damaged) << "the disk is byte for byte as it was";

    // The same through STEP 5: the held directory clusters and the FAT are
    // written, and fsck.fat finds nothing to change.
    test::WriteBytes(image, damaged);
    const corpus::WizardRun repair =
        corpus::RunWizard(image, step1 + ",2,r,g,enter,esc,enter,3,enter,4,enter,5,enter,e,enter", dir / "repair.log");
    EXPECT_TRUE(repair.log.restart) << repair.log.BoxTrail() << "\n" << repair.err;
    EXPECT_TRUE(repair.log.Completed(5)) << repair.log.BoxTrail();
    EXPECT_EQ(repair.log.failedWrites, 0);
    std::string out;
    EXPECT_EQ(test::FsckFatPartition(ReadBytes(image), filled.extent().firstSector, filled.extent().sectors,
                                     dir / "volume.img", out),
              0)
        << out;
    ASSERT_EQ(test::Mtools("mdir -b " + test::MtoolsImage(image, filled.extent().firstSector) + " ::/", out), 0) << out;
    EXPECT_NE(out.find("N40.TXT"), std::string::npos) << out << ": the files of the lost clusters are in the root";
}

}  // namespace
