// The FAT volume builder against outside tools: fsck.fat accepts every
// volume it makes, mtools reads back every file byte for byte from the
// partitioned disk image, and volumes made by mkfs.fat are read, written
// and laid out alike.  fsck.fat also confirms that each kind of damage is
// real damage.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/outside_tools.h"
#include "tests/support/params.h"
#include "tools/image/fat_files.h"
#include "tools/image/fat_volume.h"

namespace diskimage {
namespace {

namespace fs = std::filesystem;

using test::Pattern;
using test::Quote;
using test::ReadBytes;
using test::RunCommand;

// The tools every test here needs.
constexpr const char* kTools = "fsck.fat mkfs.fat mcopy mtype";

// The volume alone in a file of its own (fsck.fat takes no offset).
fs::path SaveVolume(const FatVolume& v, const fs::path& path) {
    // The sectors are counted from the volume's own start, so this copies the volume alone,
    // without the partition table or anything else on the disk.
    test::WriteBytes(path, VolumeSectors(v, 0, v.layout.totalSectors));
    return path;
}

// Files around the cluster size, in nested directories.
std::map<std::string, std::vector<uint8_t>> TestFiles(uint32_t clusterBytes) {
    std::map<std::string, std::vector<uint8_t>> files;
    // With clusters of 4096 bytes the sizes are 0, 1, 4095, 4096, 4097 and 20483, which need 0, 1,
    // 1, 1, 2 and 6 clusters: both sides of a cluster boundary, and one long chain.
    const size_t sizes[] = {0, 1, clusterBytes - 1u, clusterBytes, clusterBytes + 1u, clusterBytes * 5u + 3u};
    uint32_t seed = 1;
    for (size_t size : sizes) {
        // The running number gives both the file name and its contents, so the order of the sizes
        // matters: the damage cases further down name S5.BIN and S6.BIN, the files of two and six
        // clusters.
        files["SIZES/S" + std::to_string(seed) + ".BIN"] = Pattern(size, seed);
        ++seed;
    }
    // One and a half clusters, so the chain has two links and a partly filled end. No directory is
    // made beforehand; adding the file has to create all three levels.
    files["ONE/TWO/THREE/DEEP.DAT"] = Pattern(3 * clusterBytes / 2, seed++);
    files["TOP.TXT"] = Pattern(700, seed++);
    return files;
}

// One partitioned disk with one volume. The geometry is that of the whole disk and the cylinders
// are the partition's share, which in every row is smaller than the disk.
struct Case {
    const char* name;
    Geometry geometry;
    uint16_t cylinders;
    VolumeOptions options;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case;
// otherwise a failing test prints the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Zero is no cluster size a FAT volume can have; rows that must match mkfs.fat pass the number
// given to its -s option instead.
VolumeOptions Style(FatBits fat, BootStyle style, uint8_t spc = 0, Allocation allocation = Allocation::Contiguous) {
    VolumeOptions o;
    o.fat = fat;
    o.style = style;
    o.sectorsPerCluster = spc;
    o.allocation = allocation;
    // A FAT label holds at most 11 characters. The listing check at the end of the FatOracles test
    // looks for this same text, so the two must change together.
    o.label = "TORVA TEST";
    return o;
}

// The partition sizes set the FAT kinds apart: 30 cylinders of 16 x 63 sectors are 30240 sectors,
// 300 are 302400. The fragmented rows repeat a contiguous one with only the allocation changed, so
// a failure in one of the pair points to the chains.
const Case kCases[] = {
    {"Fat12Dos5", {40, 16, 63}, 30, Style(FatBits::Fat12, BootStyle::Dos5)},
    {"Fat12Dos5Fragmented", {40, 16, 63}, 30, Style(FatBits::Fat12, BootStyle::Dos5, 0, Allocation::Fragmented)},
    {"Fat16Dos5", {320, 16, 63}, 300, Style(FatBits::Fat16, BootStyle::Dos5)},
    {"Fat16Win95", {320, 16, 63}, 300, Style(FatBits::Fat16, BootStyle::Win95)},
    {"Fat16Win95Fragmented", {320, 16, 63}, 300, Style(FatBits::Fat16, BootStyle::Win95, 0, Allocation::Fragmented)},
    {"Fat16Win95AltLarge", {80, 255, 63}, 70, Style(FatBits::Fat16, BootStyle::Win95Alt)},
    {"Fat16SmallClusters", {50, 16, 63}, 40, Style(FatBits::Fat16, BootStyle::Win95)},
    {"Fat32", {150, 16, 63}, 140, Style(FatBits::Fat32, BootStyle::Fat32)},
    {"Fat32Fragmented", {150, 16, 63}, 140, Style(FatBits::Fat32, BootStyle::Fat32, 0, Allocation::Fragmented)},
    {"Fat32EightSectorClusters", {1024, 16, 63}, 1000, Style(FatBits::Fat32, BootStyle::Fat32)},
};

class FatOracles : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        // A skip during SetUp keeps the test body from running, so the body can use the tools
        // without asking again.
        if (!test::HaveTools(kTools))
            GTEST_SKIP() << "fsck.fat, mkfs.fat or mtools missing";
    }
};

// The volume is built in memory and judged twice: fsck.fat gets the volume alone, mtools the whole
// disk image at the partition's offset. The second also shows that the volume lies where the
// partition layout says.
TEST_P(FatOracles, FsckAcceptsAndMtoolsReadsEveryFile) {
    const Case& c = GetParam();
    test::ScratchDir dir;
    DiskImage image(c.geometry);
    // 446 bytes is the room before the partition table in a master boot record; those not listed
    // here are zero.
    static const uint8_t kLoader[446] = {0xFA, 0xF4};
    DosLayout layout;
    layout.bootCode = kLoader;
    // Only the FAT32 rows get type 0Bh; FAT12 and FAT16 rows both get 06h.
    layout.primary = VolumeSpec{c.cylinders, static_cast<uint8_t>(c.options.fat == FatBits::Fat32 ? 0x0B : 0x06)};
    const BuiltLayout built = BuildDosPartitions(image, layout);
    std::string error;
    std::optional<FatVolume> v = FormatFatVolume(image, built.volumes[0], c.options, error);
    ASSERT_TRUE(v) << error;

    // The sizes depend on the cluster size, so the list can be made only once the volume is
    // formatted. The map then serves as the record of what mtools must give back.
    std::map<std::string, std::vector<uint8_t>> files = TestFiles(v->layout.ClusterBytes());
    for (const auto& [path, bytes] : files)
        ASSERT_TRUE(AddFile(*v, path, bytes, error)) << path << ": " << error;
    ASSERT_TRUE(AddSampleTree(*v, error)) << error;
    // The sample tree is added by its own function, so its big file has to be entered here to be
    // compared byte for byte with the others.
    files["DATA/BIG.BIN"] = SampleBigFile(v->layout.ClusterBytes());
    // A directory of a single cluster would not show whether the outside tools can follow a
    // directory's chain.
    ASSERT_GE(ChainOf(*v, "DOCS").size(), 2u);

    std::string out;
    EXPECT_EQ(test::FsckFat(SaveVolume(*v, dir / "volume.img"), out), 0) << out;

    const fs::path disk = dir / "disk.img";
    // Files added through the volume went into the image's own bytes, so saving the image now
    // includes them. It must come after the last AddFile.
    ASSERT_TRUE(image.Save(disk.string(), error)) << error;
    const std::string target = test::MtoolsImage(disk, built.volumes[0].firstSector);
    const fs::path copied = dir / "out";
    fs::create_directories(copied);
    ASSERT_EQ(test::Mtools("mcopy -s -n " + target + " ::/ " + Quote(copied), out), 0) << out;
    for (const auto& [path, bytes] : files) {
        EXPECT_EQ(ReadBytes(copied / path), bytes) << path;
    }
    // Comparing the listed files would not notice one that came out in excess; counting does. The
    // map holds nine by now: eight from TestFiles and BIG.BIN.
    size_t count = 0;
    for (const auto& item : fs::recursive_directory_iterator(copied))
        count += item.is_regular_file() ? 1 : 0;
    EXPECT_EQ(count, files.size() + ListDirectory(*v, "DOCS")->size() + 3);  // README, EMPTY.DAT, DEEP.TXT

    ASSERT_EQ(test::Mtools("mtype " + target + " ::README.TXT", out), 0) << out;
    EXPECT_NE(out.find("This disk was made for practice."), std::string::npos) << out;
    // mdir heads its listing with the volume label, which is how the label is checked from
    // outside.
    ASSERT_EQ(test::Mtools("mdir " + target + " ::", out), 0) << out;
    EXPECT_NE(out.find("TORVA TEST"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Volumes, FatOracles, ::testing::ValuesIn(kCases), test::ParamName());

// mkfs.fat as the other formatter: the same layout for the same choices,
// files that mtools wrote read here, files written here that fsck.fat and
// mtools accept on its volumes.
struct MkfsCase {
    const char* name;
    uint32_t sectors;
    VolumeOptions options;
    const char* mkfsArguments;
};
void PrintTo(const MkfsCase& c, std::ostream* os) { *os << c.name; }

// The sizes are those of partitions above less one track of 63 sectors: 30 x 1008 - 63 = 30177,
// 300 x 1008 - 63 = 302337, 140 x 1008 - 63 = 141057. The options and the mkfs.fat arguments of a
// row must state the same choices, or the comparison means nothing.
const MkfsCase kMkfsCases[] = {
    {"Fat12", 30177, Style(FatBits::Fat12, BootStyle::Dos5, 8), "-F 12 -s 8 -R 1 -r 512 -f 2"},
    {"Fat16", 302337, Style(FatBits::Fat16, BootStyle::Win95, 8), "-F 16 -s 8 -R 1 -r 512 -f 2"},
    {"Fat32", 141057, Style(FatBits::Fat32, BootStyle::Fat32, 1), "-F 32 -s 1 -R 32 -f 2 -b 6"},
};

class MkfsComparison : public ::testing::TestWithParam<MkfsCase> {
protected:
    void SetUp() override {
        if (!test::HaveTools(kTools))
            GTEST_SKIP() << "fsck.fat, mkfs.fat or mtools missing";
    }
};

TEST_P(MkfsComparison, LayoutFilesAndChecksAgree) {
    const MkfsCase& c = GetParam();
    test::ScratchDir dir;
    const fs::path made = dir / "mkfs.img";
    std::string out;
    // The last argument counts blocks of 1024 bytes, so an odd sector count loses one: 30177 / 2 =
    // 15088 blocks, or 30176 sectors. The -a option stops mkfs.fat from aligning its structures to
    // clusters, which could shift the layout away from ours.
    ASSERT_EQ(RunCommand("mkfs.fat -C -a -S 512 -h 0 -g 16/63 " + std::string(c.mkfsArguments) + " " + Quote(made) +
                             " " + std::to_string(c.sectors / 2),
                         out),
              0)
        << out;
    std::vector<uint8_t> theirs = ReadBytes(made);
    std::string error;
    std::optional<FatVolume> them = OpenFatVolume(theirs, 0, error);
    ASSERT_TRUE(them) << error;

    std::vector<uint8_t> ours(theirs.size());
    // The size comes from the volume mkfs.fat made, not from the row, because of that lost sector.
    std::optional<FatVolume> us = FormatFatVolume(ours, 0, them->layout.totalSectors, c.options, error);
    ASSERT_TRUE(us) << error;
    const FatLayout& a = us->layout;
    // This refers into the optional itself, so after the volume is opened again below it shows the
    // new layout.
    const FatLayout& b = them->layout;
    EXPECT_EQ(a.fat, b.fat);
    EXPECT_EQ(a.totalSectors, b.totalSectors);
    EXPECT_EQ(a.sectorsPerCluster, b.sectorsPerCluster);
    EXPECT_EQ(a.reservedSectors, b.reservedSectors);
    EXPECT_EQ(a.rootSectors, b.rootSectors);
    EXPECT_EQ(a.rootCluster, b.rootCluster);
    // mkfs.fat sizes the FAT by its own rule, a little tighter on FAT32;
    // both leave room for every cluster.
    const uint32_t fatDifference = std::max(a.fatSectors, b.fatSectors) - std::min(a.fatSectors, b.fatSectors);
    // Two sectors or one percent, whichever is more: a FAT of 148 sectors may differ by 2, one of
    // 1085 by 10.
    EXPECT_LE(fatDifference, std::max(2u, a.fatSectors / 100));
    // There are two FAT copies, so each sector of difference moves two sectors to or from the
    // clusters, rounded up to whole clusters. A difference of 2 allows (4 + 7) / 8 = 1 cluster of
    // 8 sectors, or 4 clusters of one sector. The counts are unsigned, hence the larger minus the
    // smaller.
    EXPECT_LE(std::max(a.clusterCount, b.clusterCount) - std::min(a.clusterCount, b.clusterCount),
              (2 * fatDifference + a.sectorsPerCluster - 1) / a.sectorsPerCluster);

    // Files written by mtools, read here.
    const std::vector<uint8_t> fromMtools = Pattern(3 * b.sectorsPerCluster * SectorSize + 77, 5);
    // Three clusters and 77 bytes, so reading it back takes a chain of four and a cut at the file
    // size.
    test::WriteBytes(dir / "host.bin", fromMtools);
    ASSERT_EQ(test::Mtools("mmd " + test::MtoolsImage(made) + " ::SUB", out), 0) << out;
    ASSERT_EQ(test::Mtools("mcopy " + test::MtoolsImage(made) + " " + Quote(dir / "host.bin") + " ::SUB/HOST.BIN", out),
              0)
        << out;
    // mtools changed the file on disk, not this buffer. Reading it replaces the buffer the opened
    // volume works on, so the volume has to be opened anew before use.
    theirs = ReadBytes(made);
    them = OpenFatVolume(theirs, 0, error);
    ASSERT_TRUE(them) << error;
    EXPECT_EQ(ReadFile(*them, "SUB/HOST.BIN"), fromMtools);

    // Files written here, on the mkfs.fat volume, checked by both tools.
    them->allocation = Allocation::Fragmented;
    // Five clusters, the last holding 5 bytes; allocated in fragments, they can be read back only
    // by following the FAT.
    const std::vector<uint8_t> fromUs = Pattern(4 * b.sectorsPerCluster * SectorSize + 5, 6);
    ASSERT_TRUE(AddFile(*them, "SUB/OURS.BIN", fromUs, error)) << error;
    ASSERT_TRUE(AddFile(*them, "NEW/DIR/OURS.TXT", Pattern(100, 7), error)) << error;
    // The files were added to the buffer alone; the outside tools see them only after this write.
    test::WriteBytes(made, theirs);
    EXPECT_EQ(test::FsckFat(made, out), 0) << out;
    ASSERT_EQ(test::Mtools("mcopy -n " + test::MtoolsImage(made) + " ::SUB/OURS.BIN " + Quote(dir / "back.bin"), out),
              0)
        << out;
    EXPECT_EQ(ReadBytes(dir / "back.bin"), fromUs);
}

INSTANTIATE_TEST_SUITE_P(Formatters, MkfsComparison, ::testing::ValuesIn(kMkfsCases), test::ParamName());

// Each damage leaves a volume that fsck.fat finds fault with, where the
// same volume without it is clean.
struct DamageCase {
    const char* name;
    FatBits fat;
    // Returns false and fills the string when the volume has nothing the damage can be done to;
    // the rows whose damage needs no particular file return true.
    std::function<bool(FatVolume&, std::string&)> damage;
};
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

const DamageCase kDamage[] = {
    {"ZeroFatCopy1", FatBits::Fat16,
     [](FatVolume& v, std::string&) {
         ZeroFatCopy(v, 1);
         return true;
     }},
    {"ZeroBothFats", FatBits::Fat32,
     [](FatVolume& v, std::string&) {
         ZeroFatCopy(v, 0);
         return true;
     }},
    {"Fat2FirstByte", FatBits::Fat16,
     [](FatVolume& v, std::string&) {
         // Copy 2 then begins differently from copy 1, while the chains in both stay as they were.
         SetFatFirstByte(v, 2, 0xF0);
         return true;
     }},
    {"CrossLink", FatBits::Fat16,
     [](FatVolume& v, std::string& e) { return CrossLinkLastClusters(v, "DATA/BIG.BIN", "SIZES/S6.BIN", e); }},
    {"CrossLink32", FatBits::Fat32,
     [](FatVolume& v, std::string& e) { return CrossLinkLastClusters(v, "SIZES/S5.BIN", "DATA/BIG.BIN", e); }},
    {"CutDirectory32", FatBits::Fat32, [](FatVolume& v, std::string& e) { return CutChainLink(v, "DOCS", 0, e); }},
    {"CutFile", FatBits::Fat12, [](FatVolume& v, std::string& e) { return CutChainLink(v, "DATA/BIG.BIN", 2, e); }},
    {"Lengthen", FatBits::Fat16, [](FatVolume& v, std::string& e) { return LengthenChain(v, "TOP.TXT", e); }},
    {"Shorten", FatBits::Fat32, [](FatVolume& v, std::string& e) { return ShortenChain(v, "DATA/BIG.BIN", e); }},
    {"PrimaryBoot", FatBits::Fat16,
     [](FatVolume& v, std::string&) {
         DamagePrimaryBootSector(v);
         return true;
     }},
};

class FatDamageOracle : public ::testing::TestWithParam<DamageCase> {
protected:
    void SetUp() override {
        if (!test::HaveTools(kTools))
            GTEST_SKIP() << "fsck.fat, mkfs.fat or mtools missing";
    }
};

TEST_P(FatDamageOracle, FsckFindsTheDamage) {
    const DamageCase& c = GetParam();
    test::ScratchDir dir;
    // The FAT kind follows from the number of clusters. At 8 sectors each, 30000 sectors give
    // about 3750, below the FAT12 limit of 4085, and 300000 give about 37500, within FAT16; 140000
    // sectors in clusters of one are well beyond the 65525 where FAT32 begins.
    const uint32_t sectors = c.fat == FatBits::Fat12 ? 30000 : c.fat == FatBits::Fat16 ? 300000 : 140000;
    std::vector<uint8_t> disk(size_t{sectors} * SectorSize);
    VolumeOptions o;
    o.fat = c.fat;
    o.style = c.fat == FatBits::Fat32 ? BootStyle::Fat32 : BootStyle::Win95;
    std::string error;
    std::optional<FatVolume> v = FormatFatVolume(disk, 0, sectors, o, error);
    ASSERT_TRUE(v) << error;
    for (const auto& [path, bytes] : TestFiles(v->layout.ClusterBytes()))
        ASSERT_TRUE(AddFile(*v, path, bytes, error));
    ASSERT_TRUE(AddSampleTree(*v, error)) << error;
    std::string out;
    // This has to pass before the damage is done: a nonzero result afterwards then comes from the
    // damage and not from the builder or from fsck.fat failing to run.
    ASSERT_EQ(test::FsckFat(SaveVolume(*v, dir / "sound.img"), out), 0) << out;
    ASSERT_TRUE(c.damage(*v, error)) << error;
    EXPECT_NE(test::FsckFat(SaveVolume(*v, dir / "damaged.img"), out), 0) << out;
}

INSTANTIATE_TEST_SUITE_P(Damage, FatDamageOracle, ::testing::ValuesIn(kDamage), test::ParamName());

// The practice-disk tool: a logical FAT32 volume with the sample tree and
// a host directory, damaged as asked.
TEST(Mkvolume, MakesAPracticeDisk) {
    const fs::path tool = fs::path(TORVA_BUILD_DIR) / "tools/image/mkvolume";
    if (!test::HaveTools(kTools) || !fs::exists(tool))
        GTEST_SKIP() << "mkvolume or the outside tools missing";
    test::ScratchDir dir;
    fs::create_directories(dir / "host/sub");
    const std::vector<uint8_t> bytes = Pattern(10000, 3);
    // Paths on the volume start below the host directory and are in upper case, so this file is
    // looked up later as SUB/DATA.BIN.
    test::WriteBytes(dir / "host/sub/data.bin", bytes);
    const fs::path disk = dir / "disk.img";
    std::string out;
    ASSERT_EQ(RunCommand(Quote(tool) + " --out " + Quote(disk) + " --size-mb 48 --fat 32 --logical --sample --files " +
                             Quote(dir / "host"),
                         out),
              0)
        << out;
    std::vector<uint8_t> image = ReadBytes(disk);
    // 48 MiB are 98304 sectors; at 16 x 63 = 1008 sectors to a cylinder that is 97.5, cut down to
    // 97 whole cylinders.
    ASSERT_EQ(image.size(), 97u * 16 * 63 * SectorSize);
    // The master boot record links to the extended partition; its first
    // sector holds the entry of the logical volume.
    const PartitionEntry extended = LoadEntry(image.data(), 1);
    ASSERT_EQ(extended.type, 0x05);
    const PartitionEntry logical = LoadEntry(image.data() + size_t{extended.relativeSector} * SectorSize, 0);
    ASSERT_EQ(logical.type, 0x0B);
    // The logical volume's entry counts from the sector that holds it, here the first of the
    // extended partition, so the two are added: 63 and 63, for example, would give sector 126.
    const uint32_t start = extended.relativeSector + logical.relativeSector;
    std::string error;
    std::optional<FatVolume> v = OpenFatVolume(image, start, error);
    ASSERT_TRUE(v) << error;
    EXPECT_EQ(ReadFile(*v, "SUB/DATA.BIN"), bytes);
    EXPECT_EQ(test::FsckFat(SaveVolume(*v, dir / "volume.img"), out), 0) << out;
    ASSERT_EQ(
        test::Mtools("mcopy -n " + test::MtoolsImage(disk, start) + " ::SUB/DATA.BIN " + Quote(dir / "back.bin"), out),
        0)
        << out;
    EXPECT_EQ(ReadBytes(dir / "back.bin"), bytes);

    ASSERT_EQ(
        RunCommand(Quote(tool) + " --out " + Quote(disk) + " --size-mb 48 --fat 32 --sample --damage cut-chain", out),
        0)
        << out;
    // The tool picks the directory itself and reports it; the sample tree provides DOCS, which is
    // long enough to be cut.
    EXPECT_NE(out.find("damage: cut-chain DOCS"), std::string::npos) << out;
    EXPECT_NE(RunCommand(Quote(tool) + " --out " + Quote(disk) + " --fat 32 --damage cut-chain", out), 0)
        << "an empty volume has no directory of two clusters";
    // An unknown damage name must give exactly 2, where the damage that could not be done only has
    // to give something other than 0.
    EXPECT_EQ(RunCommand(Quote(tool) + " --out " + Quote(disk) + " --damage no-such-thing", out), 2);
}

}  // namespace
}  // namespace diskimage
