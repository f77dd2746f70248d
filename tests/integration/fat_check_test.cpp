// The FAT checks on volumes no one here wrote: mkfs.fat formats a FAT12, a
// FAT16 and a FAT32 volume inside a partitioned disk, mtools fills them,
// and the test damages them by writing FAT bytes.  A sound volume's status
// word evaluates to bit 29; each damage gives its fault bits and bit 30,
// and fsck.fat agrees that the damaged volume is damaged.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "disk/drives.h"
#include "platform/bytes.h"
#include "tests/support/files.h"
#include "tests/support/outside_tools.h"
#include "tests/support/params.h"
#include "tests/volume/fat_fixture.h"
#include "tools/image/fat_files.h"
#include "tools/image/fat_volume.h"
#include "tools/image/image.h"
#include "volume/fat_check.h"

namespace {

namespace fs = std::filesystem;
using diskimage::FatBits;
using fattest::Bits;
using test::Quote;

struct Kind {
    FatBits bits;
    uint16_t cylinders;
    const char* format;  // mkfs.fat options
};
void PrintTo(const Kind& k, std::ostream* os) { *os << test::FatBitsName(k.bits); }

// Cluster counts well inside each kind's range: about 990 clusters of 8
// sectors, 9900 of 1 sector, 69000 of 1 sector.
const Kind kinds[] = {
    {FatBits::Fat12, 8, "-F 12 -s 8 -R 1 -r 512"},
    {FatBits::Fat16, 10, "-F 16 -s 1 -R 1 -r 512"},
    {FatBits::Fat32, 70, "-F 32 -s 1 -R 32"},
};

// A partitioned disk whose one volume mkfs.fat made and mtools filled.
struct ToolVolume {
    diskimage::DiskImage disk;
    uint32_t start;
    diskimage::FatVolume volume;
};

ToolVolume MakeToolVolume(const Kind& kind, const test::ScratchDir& scratch) {
    test::PartitionedDisk disk = test::MakePartitionedDisk(kind.cylinders);
    const auto start = static_cast<uint32_t>(disk.extent.firstSector);
    const fs::path file = scratch / "disk.img";
    std::string error;
    EXPECT_TRUE(disk.image.Save(file.string(), error)) << error;

    std::string out;
    const std::string options = std::string(kind.format) + " -f 2 -M 0xF8 -a --invariant -g 16/63";
    EXPECT_EQ(test::MkfsFatAt(file, start, disk.extent.sectors, options, out), 0) << options << "\n" << out;

    // Files: two of three clusters in the root, one of five two levels down.
    const uint32_t cluster = kind.bits == FatBits::Fat12 ? 4096 : 512;
    const struct {
        const char* name;
        uint32_t bytes;
    } files[] = {{"ONE.TXT", 3 * cluster}, {"TWO.TXT", 3 * cluster - 7}, {"DEEP.BIN", 5 * cluster}};
    for (const auto& f : files) {
        test::WriteBytes(scratch / f.name, std::vector<uint8_t>(f.bytes, 'x'));
    }
    const std::string shortNames = "MTOOLS_NO_VFAT=1 ";
    const std::string image = " " + test::MtoolsImage(file, start) + " ";
    for (const std::string& command :
         {shortNames + "mmd" + image + "::/DIR ::/DIR/SUB",
          shortNames + "mcopy" + image + Quote(scratch / "ONE.TXT") + " ::/ONE.TXT",
          shortNames + "mcopy" + image + Quote(scratch / "TWO.TXT") + " ::/TWO.TXT",
          shortNames + "mcopy" + image + Quote(scratch / "DEEP.BIN") + " ::/DIR/SUB/DEEP.BIN"}) {
        EXPECT_EQ(test::Mtools(command, out), 0) << command << "\n" << out;
    }

    disk.image.bytes() = test::ReadBytes(file);
    auto volume = diskimage::OpenFatVolume(disk.image.bytes(), start, error);
    EXPECT_TRUE(volume.has_value()) << error;
    EXPECT_EQ(volume->layout.fat, kind.bits);
    return ToolVolume{std::move(disk.image), start, *volume};
}

// fsck.fat's verdict on the volume: true when it finds nothing to fix.
bool FsckAccepts(const ToolVolume& v, const test::ScratchDir& scratch) {
    std::string out;
    return test::FsckFatPartition(v.disk.bytes(), v.start, v.volume.layout.totalSectors, scratch / "volume.img", out) ==
           0;
}

struct Damage {
    const char* what;
    std::function<void(diskimage::FatVolume&)> apply;
    uint32_t faults;
};

const Damage damages[] = {
    {"sound", [](diskimage::FatVolume&) {}, 0},
    // TWO.TXT's next-to-last cluster links to ONE.TXT's last cluster; its own
    // last cluster is freed.  The walk stopped at the shared cluster counts
    // it as a chain that goes on, hence 14 and 15 beside 10 and 11.
    {"two files sharing their last cluster",
     [](diskimage::FatVolume& v) {
         const auto one = diskimage::ChainOf(v, "ONE.TXT");
         const auto two = diskimage::ChainOf(v, "TWO.TXT");
         diskimage::WriteFatEntry(v, two[1], one[2]);
         diskimage::WriteFatEntry(v, two[2], 0);
     },
     Bits({10, 11, 14, 15})},
    {"copy 2 beginning with F0h",
     [](diskimage::FatVolume& v) { v.disk[(uint64_t{v.startLba} + v.layout.FatStart(2)) * 512] = 0xF0; },
     Bits({2, 6, 7, 9})},
    {"a chain one cluster longer than the size",
     [](diskimage::FatVolume& v) {
         const auto chain = diskimage::ChainOf(v, "DIR/SUB/DEEP.BIN");
         uint32_t spare = chain.back() + 1;
         while (diskimage::ReadFatEntry(v, spare) != 0) {
             ++spare;
         }
         diskimage::WriteFatEntry(v, chain.back(), spare);
         diskimage::WriteFatEntry(v, spare, v.layout.EndOfChain());
     },
     Bits({14, 15})},
};

class ToolVolumes : public ::testing::TestWithParam<Kind> {};

TEST_P(ToolVolumes, StatusWordsOfSoundAndDamagedVolumes) {
    if (!test::HaveTools("mkfs.fat fsck.fat mcopy mmd")) {
        GTEST_SKIP() << "mkfs.fat, fsck.fat or mtools missing";
    }
    const Kind kind = GetParam();
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.what);
        test::ScratchDir scratch;
        ToolVolume v = MakeToolVolume(kind, scratch);
        damage.apply(v.volume);
        EXPECT_EQ(FsckAccepts(v, scratch), damage.faults == 0);

        fattest::FatMachine m(v.disk, test::KindOf(kind.bits));
        ASSERT_TRUE(m.started && m.bootRead);
        uint32_t status = kind.bits == FatBits::Fat32 ? CheckFAT32(&m.drive) : CheckFAT95(&m.drive);
        EXPECT_EQ(status, damage.faults) << std::hex << status;
        EvaluateStatus(FatStatusGroups, &status);
        EXPECT_EQ(status, damage.faults | (damage.faults == 0 ? StatusSound : StatusDamaged)) << std::hex << status;
        EXPECT_TRUE(m.Boxes().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ToolVolumes, ::testing::ValuesIn(kinds),
                         [](const ::testing::TestParamInfo<Kind>& p) { return test::FatBitsName(p.param.bits); });

}  // namespace
