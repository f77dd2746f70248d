// The practice disks of mkvolume past the DOS layouts, judged by the tools
// people use: disks past 8 GB with a FAT32 partition at 2048 or 8192,
// partitionless sticks and floppies, GUID-partitioned disks.  sfdisk and
// sgdisk read the tables (and write the entries they are compared with),
// mkfs.fat picks the cluster sizes and lays out the floppy they are
// compared with, fsck.fat finds nothing to change, mtools reads the files
// back and shows where they lie.  Every image is a sparse file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "tests/support/big_disk.h"
#include "tests/support/files.h"
#include "tests/support/media.h"
#include "tests/support/outside_tools.h"
#include "tests/support/params.h"
#include "tools/image/fat_files.h"

namespace {

namespace fs = std::filesystem;

using test::Quote;
using test::RunCommand;

constexpr uint64_t kSector = 512;
constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr const char* kTools = "sfdisk sgdisk mkfs.fat fsck.fat mcopy mtype mshowfat";
const fs::path kMkvolume = fs::path(TORVA_BUILD_DIR) / "tools/image/mkvolume";

struct Extent {
    uint64_t firstSector = 0;
    uint64_t sectors = 0;
    bool operator==(const Extent&) const = default;
};

enum class Table { Dos, None, Gpt };

struct PracticeDisk {
    const char* name;
    const char* options;  // mkvolume's, beside --out
    uint64_t diskBytes;
    Table table;
    std::vector<Extent> volumes;
    // The table as sfdisk dumps it, one partition a line without the
    // device and the partition GUIDs; for a DOS table also the script from
    // which sfdisk writes the entry the disk's is compared with.
    std::vector<std::string> partitions;
    const char* sfdiskScript = "";
    const char* mkfs = "";   // the mkfs.fat options of a volume laid out alike
    uint64_t filesPast = 0;  // byte of the volume past which the sample tree lies
};

const PracticeDisk kDisks[] = {
    {"Disk16GBWithItsFilesPast8GB",
     "--size 16G --fat 32 --sample --place-at 9G",
     16 * kGiB,
     Table::Dos,
     {{2048, 33552384}},
     {"1 : start=        2048, size=    33552384, type=c, bootable"},
     "start=2048, type=c, bootable",
     "-F 32",
     9 * kGiB},
    {"Disk64GBWith4KBClustersAt8192",
     "--size 64G --fat 32 --cluster 8 --start 8192 --sample --place-at 9G",
     64 * kGiB,
     Table::Dos,
     {{8192, 134209536}},
     {"1 : start=        8192, size=   134209536, type=c, bootable"},
     "start=8192, type=c, bootable",
     "-F 32 -s 8",
     9 * kGiB},
    {"Disk40GBAtItsDefaults",
     "--size 40G --fat 32 --sample",
     40 * kGiB,
     Table::Dos,
     {{2048, 83884032}},
     {"1 : start=        2048, size=    83884032, type=c, bootable"},
     "start=2048, type=c, bootable",
     "-F 32"},
    {"StickWithoutATable",
     "--size 2G --table none --fat 32 --sample",
     2 * kGiB,
     Table::None,
     {{0, 4194304}},
     {},
     "",
     "-F 32"},
    {"Fat16StickWith32KBClusters",
     "--size 1G --table none --fat 16 --cluster 64 --sample",
     kGiB,
     Table::None,
     {{0, 2097152}},
     {},
     "",
     "-F 16 -s 64"},
    {"GptWithAnEfiSystemAndABasicDataPartition",
     "--size 1G --table gpt --esp-size 100M --fat 32 --sample",
     kGiB,
     Table::Gpt,
     {{2048, 204800}, {206848, 1888256}},
     {"1 : start=        2048, size=      204800, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, "
      "name=\"EFI system partition\"",
      "2 : start=      206848, size=     1888256, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, "
      "name=\"Basic data partition\""},
     "",
     "-F 32"},
    {"GptDiskPast8GBAt8192",
     "--size 12G --table gpt --fat 32 --start 8192 --sample --place-at 10G",
     12 * kGiB,
     Table::Gpt,
     {{8192, 25155584}},
     {"1 : start=        8192, size=    25155584, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, "
      "name=\"EFI system partition\""},
     "",
     "-F 32",
     10 * kGiB},
};

void PrintTo(const PracticeDisk& d, std::ostream* os) { *os << d.name; }

using test::MakeSparseFile;
using test::ReadBytesAt;

uint64_t AllocatedBytes(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : ~uint64_t{0};
}

// The partition lines of `sfdisk -d`, without the device and the GUIDs
// that are each disk's own.
std::vector<std::string> PartitionLines(const fs::path& image) {
    std::vector<std::string> lines;
    std::istringstream dump(media::TableDump(image));
    for (std::string line; std::getline(dump, line);) {
        if (line.find("start=") == std::string::npos)
            continue;
        const size_t uuid = line.find(", uuid=");
        if (uuid != std::string::npos)
            line.erase(uuid, line.find(',', uuid + 2) - uuid);
        lines.push_back(line);
    }
    return lines;
}

std::string Mtools(const std::string& command, const fs::path& image, const Extent& v, const std::string& args) {
    std::string out;
    EXPECT_EQ(test::Mtools(command + " " + test::MtoolsImage(image, v.firstSector) + " " + args, out), 0) << out;
    return out;
}

// The volume for fsck.fat, copied out of the image hole by hole.
test::BigFatDisk VolumeOf(const fs::path& image, const Extent& v) {
    test::BigFatDisk big;
    big.image = image;
    big.firstSector = v.firstSector;
    big.sectors = v.sectors;
    return big;
}

// The first data cluster of a file as mshowfat shows it ("<1177603-1177608>").
uint64_t FirstCluster(const std::string& shown) {
    const size_t at = shown.find('<');
    return at == std::string::npos ? 0 : std::stoull(shown.substr(at + 1));
}

// The cases of one kind: each makes its disk with mkvolume in a scratch
// directory of its own.
template <class Case>
class Practice : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        if (!test::HaveTools(kTools) || !fs::exists(kMkvolume))
            GTEST_SKIP() << "mkvolume or the outside tools missing";
    }
    // The disk of these mkvolume options; the test fails when it is not made.
    fs::path Make(const std::string& options) {
        const fs::path image = dir / "disk.img";
        std::string out;
        EXPECT_EQ(RunCommand(Quote(kMkvolume) + " --out " + Quote(image) + " " + options, out), 0) << out;
        return image;
    }
    test::ScratchDir dir{"practice"};
};

class PracticeDiskTest : public Practice<PracticeDisk> {};

TEST_P(PracticeDiskTest, IsASparseDiskThatTheOutsideToolsFindSound) {
    const PracticeDisk& d = GetParam();
    const fs::path image = Make(d.options);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(fs::file_size(image), d.diskBytes);
    EXPECT_LT(AllocatedBytes(image), uint64_t{8} << 20);

    if (d.table != Table::None) {
        EXPECT_EQ(PartitionLines(image), d.partitions);
    }
    std::string out;
    if (d.table == Table::Dos) {
        // The entry as sfdisk writes it for the same partition: LBA fields,
        // CHS fields saturated past cylinder 1023.
        const fs::path reference = dir / "sfdisk.img";
        MakeSparseFile(reference, d.diskBytes);
        ASSERT_EQ(
            RunCommand("printf 'label: dos\\n" + std::string(d.sfdiskScript) + "\\n' | sfdisk -q " + Quote(reference),
                       out),
            0)
            << out;
        EXPECT_EQ(ReadBytesAt(image, 0x1BE, 66), ReadBytesAt(reference, 0x1BE, 66));
    }
    if (d.table == Table::Gpt) {
        ASSERT_EQ(RunCommand("sgdisk -v " + Quote(image), out), 0) << out;
        EXPECT_NE(out.find("No problems found."), std::string::npos) << out;
        EXPECT_EQ(out.find("Caution"), std::string::npos) << out;
        // The protective entry as sgdisk writes it on a disk of that size.
        const fs::path reference = dir / "sgdisk.img";
        MakeSparseFile(reference, d.diskBytes);
        ASSERT_EQ(RunCommand("sgdisk -o " + Quote(reference), out), 0) << out;
        EXPECT_EQ(ReadBytesAt(image, 0x1BE, 66), ReadBytesAt(reference, 0x1BE, 66));
    }

    for (const Extent& v : d.volumes) {
        SCOPED_TRACE("volume at sector " + std::to_string(v.firstSector));
        const std::vector<uint8_t> boot = ReadBytesAt(image, v.firstSector * kSector, kSector);
        EXPECT_EQ(LoadU32(boot.data(), 0x1C), v.firstSector) << "hidden sectors";

        // Laid out as mkfs.fat lays out a volume of that size and geometry.
        const fs::path reference = dir / "mkfs.img";
        MakeSparseFile(reference, v.sectors * kSector);
        ASSERT_EQ(RunCommand("mkfs.fat -g 255/63 " + std::string(d.mkfs) + " " + Quote(reference), out), 0) << out;
        EXPECT_EQ(media::BootLayout(image, v.firstSector), media::BootLayout(reference, 0));
        fs::remove(reference);

        EXPECT_TRUE(test::FsckBigDisk(VolumeOf(image, v), dir.path(), out)) << out;
        EXPECT_EQ(Mtools("mtype", image, v, "::DATA/SUB/DEEP.TXT"), "Two levels down.\r\n");
        const fs::path copy = dir / "big.bin";
        Mtools("mcopy -n", image, v, "::DATA/BIG.BIN " + Quote(copy));
        EXPECT_EQ(test::ReadBytes(copy), diskimage::SampleBigFile(boot[0x0D] * 512u));

        if (d.filesPast != 0) {
            // Where the first cluster of each placed file and directory lies.
            const uint64_t firstData = LoadU16(boot.data(), 0x0E) + uint64_t{boot[0x10]} * LoadU32(boot.data(), 0x24);
            for (const char* path : {"::DATA", "::DATA/SUB/DEEP.TXT", "::DATA/BIG.BIN", "::DOCS"}) {
                const uint64_t cluster = FirstCluster(Mtools("mshowfat", image, v, path));
                EXPECT_GE((firstData + (cluster - 2) * boot[0x0D]) * kSector, d.filesPast) << path;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Mkvolume, PracticeDiskTest, ::testing::ValuesIn(kDisks), test::ParamName());

// The floppy is laid out as mkfs.fat lays out a 1.44 MB floppy, with the
// floppy's media byte and geometry in its BPB, and no table in front.
TEST(PracticeFloppy, IsLaidOutAsMkfsFatLaysOutA144MBFloppy) {
    if (!test::HaveTools(kTools) || !fs::exists(kMkvolume))
        GTEST_SKIP() << "mkvolume or the outside tools missing";
    test::ScratchDir dir("practice");
    const fs::path image = dir / "floppy.img";
    const fs::path reference = dir / "mkfs.img";
    std::string out;
    ASSERT_EQ(RunCommand(Quote(kMkvolume) + " --out " + Quote(image) + " --floppy --sample", out), 0) << out;
    ASSERT_EQ(RunCommand("mkfs.fat -C " + Quote(reference) + " 1440", out), 0) << out;
    EXPECT_EQ(fs::file_size(image), 1474560u);
    EXPECT_EQ(media::BootLayout(image, 0), media::BootLayout(reference, 0));
    // Sectors per track, heads, hidden sectors; the media byte in the FAT.
    EXPECT_EQ(ReadBytesAt(image, 0x18, 8), ReadBytesAt(reference, 0x18, 8));
    EXPECT_EQ(ReadBytesAt(image, 0x15, 1), std::vector<uint8_t>{0xF0});
    EXPECT_EQ(ReadBytesAt(image, 512, 3), ReadBytesAt(reference, 512, 3));
    EXPECT_EQ(test::FsckFat(image, out), 0) << out;
    EXPECT_EQ(Mtools("mtype", image, {0, 2880}, "::DATA/SUB/DEEP.TXT"), "Two levels down.\r\n");
}

// The damage options reach the volumes of the new disks, which stay sparse.
struct DamageCase {
    const char* name;
    const char* options;
    Extent volume;
    const char* finding;  // what fsck.fat says of the damaged volume
};

const DamageCase kDamage[] = {
    {"BothFatsOfA16GBDisk",
     "--size 16G --fat 32 --sample --place-at 9G --damage zero-fats",
     {2048, 33552384},
     "Both FATs appear to be corrupt"},
    {"TheFirstFatOfAStick", "--size 2G --table none --fat 32 --sample --damage zero-fat1", {0, 4194304}, "FATs differ"},
    {"TheBootSectorOfAnEfiSystemPartition",
     "--size 1G --table gpt --fat 32 --sample --damage boot",
     {2048, 2093056},
     "Logical sector size is zero"},
    {"AChainOnAFloppy", "--floppy --sample --damage cut-chain", {0, 2880}, "Contains a free cluster"},
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class PracticeDamageTest : public Practice<DamageCase> {};

TEST_P(PracticeDamageTest, IsWhatFsckFatFinds) {
    const DamageCase& c = GetParam();
    const fs::path image = Make(c.options);
    ASSERT_FALSE(HasFailure());
    std::string out;
    EXPECT_LT(AllocatedBytes(image), uint64_t{8} << 20);
    EXPECT_FALSE(test::FsckBigDisk(VolumeOf(image, c.volume), dir.path(), out));
    EXPECT_NE(out.find(c.finding), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Mkvolume, PracticeDamageTest, ::testing::ValuesIn(kDamage), test::ParamName());

// A lost table takes the master boot record (the protective one of a GPT
// disk) and leaves the volume where it was.
struct LostTableCase {
    const char* name;
    const char* options;
    Extent volume;
    const char* check;    // a table tool run on the disk afterwards
    const char* finding;  // what it says
};

void PrintTo(const LostTableCase& c, std::ostream* os) { *os << c.name; }

const LostTableCase kLostTables[] = {
    {"OfA16GBDisk",
     "--size 16G --fat 32 --sample --place-at 9G --lost-table",
     {2048, 33552384},
     "sfdisk -d",
     "does not contain a recognized partition table"},
    {"OfAGptDisk",
     "--size 1G --table gpt --fat 32 --sample --lost-table",
     {2048, 2093056},
     "sgdisk -v",
     "Found valid GPT with corrupt MBR"},
};

class PracticeLostTableTest : public Practice<LostTableCase> {};

TEST_P(PracticeLostTableTest, LeavesTheVolumeWhereItWas) {
    const LostTableCase& c = GetParam();
    const fs::path image = Make(c.options);
    ASSERT_FALSE(HasFailure());
    std::string out;
    EXPECT_EQ(ReadBytesAt(image, 0, kSector), std::vector<uint8_t>(kSector, 0));
    (void)RunCommand(std::string(c.check) + " " + Quote(image), out);
    EXPECT_NE(out.find(c.finding), std::string::npos) << out;
    EXPECT_TRUE(test::FsckBigDisk(VolumeOf(image, c.volume), dir.path(), out)) << out;
    EXPECT_EQ(Mtools("mtype", image, c.volume, "::DATA/SUB/DEEP.TXT"), "Two levels down.\r\n");
}

INSTANTIATE_TEST_SUITE_P(Mkvolume, PracticeLostTableTest, ::testing::ValuesIn(kLostTables), test::ParamName());

// --help explains every option of the usage line, each on a line of its own.
TEST(MkvolumeHelp, ExplainsEveryOptionOfTheUsageLine) {
    if (!fs::exists(kMkvolume))
        GTEST_SKIP() << "mkvolume missing";
    std::string out;
    ASSERT_EQ(RunCommand(Quote(kMkvolume) + " --help", out), 0) << out;
    const size_t help = out.find("\n\n");
    ASSERT_NE(help, std::string::npos) << out;
    const std::string usage = out.substr(0, out.find("damage:"));
    std::vector<std::string> options;
    for (size_t at = usage.find("--"); at != std::string::npos; at = usage.find("--", at + 2))
        options.push_back(usage.substr(at, usage.find_first_of(" ]|", at) - at));
    EXPECT_GE(options.size(), 20u);
    for (const std::string& option : options)
        EXPECT_NE(out.find("\n  " + option, help), std::string::npos) << option;
}

}  // namespace
