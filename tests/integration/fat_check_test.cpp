// The FAT checks on volumes no one here wrote: mkfs.fat formats a FAT12, a
// FAT16 and a FAT32 volume inside a partitioned disk, mtools fills them,
// and the test damages them by writing FAT bytes.  A sound volume's status
// word evaluates to bit 29; each damage gives its fault bits and bit 30,
// and fsck.fat agrees that the damaged volume is damaged.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "disk/drives.h"
#include "platform/bytes.h"
#include "tests/volume/fat_fixture.h"
#include "tools/image/fat_files.h"
#include "tools/image/fat_volume.h"
#include "tools/image/image.h"
#include "volume/fat_check.h"

namespace {

namespace fs = std::filesystem;
using diskimage::FatBits;

int Run(const std::string& command, std::string& output) {
    output.clear();
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return -1;
    }
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool HaveTools() {
    std::string out;
    return Run("command -v mkfs.fat && command -v fsck.fat && command -v mcopy && command -v mmd", out) == 0;
}

std::string Quote(const fs::path& p) { return "'" + p.string() + "'"; }

class Scratch {
public:
    Scratch() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "-" + info->name();
        for (char& c : name) {
            if (c == '/') {
                c = '-';
            }
        }
        path_ = fs::temp_directory_path() / ("torva-fatcheck-" + std::to_string(::getpid()) + "-" + name);
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~Scratch() { fs::remove_all(path_); }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

std::vector<uint8_t> ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const fs::path& path, const uint8_t* p, size_t n) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(p), static_cast<std::streamsize>(n));
}

struct Kind {
    FatBits bits;
    uint16_t cylinders;
    const char* format;  // mkfs.fat options
};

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

ToolVolume MakeToolVolume(const Kind& kind, const Scratch& scratch) {
    diskimage::DiskImage disk(diskimage::Geometry{kind.cylinders, fattest::Heads, fattest::SectorsPerTrack});
    diskimage::DosLayout layout;
    layout.primary = diskimage::VolumeSpec{kind.cylinders, 0};
    const auto built = diskimage::BuildDosPartitions(disk, layout);
    const auto start = static_cast<uint32_t>(built.volumes.at(0).firstSector);
    const uint32_t sectors = built.volumes.at(0).sectors;
    const fs::path file = scratch / "disk.img";
    std::string error;
    EXPECT_TRUE(disk.Save(file.string(), error)) << error;

    std::string out;
    const std::string mkfs = "mkfs.fat " + std::string(kind.format) + " -f 2 -M 0xF8 -a --invariant -g 16/63 -h " +
                             std::to_string(start) + " --offset=" + std::to_string(start) + " " + Quote(file) + " " +
                             std::to_string(sectors / 2);
    EXPECT_EQ(Run(mkfs, out), 0) << mkfs << "\n" << out;

    // Files: two of three clusters in the root, one of five two levels down.
    const uint32_t cluster = kind.bits == FatBits::Fat12 ? 4096 : 512;
    const struct {
        const char* name;
        uint32_t bytes;
    } files[] = {{"ONE.TXT", 3 * cluster}, {"TWO.TXT", 3 * cluster - 7}, {"DEEP.BIN", 5 * cluster}};
    for (const auto& f : files) {
        const std::vector<uint8_t> content(f.bytes, 'x');
        WriteBytes(scratch / f.name, content.data(), content.size());
    }
    const std::string image = "MTOOLS_SKIP_CHECK=1 MTOOLS_NO_VFAT=1 ";
    const std::string at = " -i " + Quote(file.string() + "@@" + std::to_string(uint64_t{start} * 512)) + " ";
    for (const std::string& command :
         {image + "mmd" + at + "::/DIR ::/DIR/SUB", image + "mcopy" + at + Quote(scratch / "ONE.TXT") + " ::/ONE.TXT",
          image + "mcopy" + at + Quote(scratch / "TWO.TXT") + " ::/TWO.TXT",
          image + "mcopy" + at + Quote(scratch / "DEEP.BIN") + " ::/DIR/SUB/DEEP.BIN"}) {
        EXPECT_EQ(Run(command, out), 0) << command << "\n" << out;
    }

    disk.bytes() = ReadBytes(file);
    auto volume = diskimage::OpenFatVolume(disk.bytes(), start, error);
    EXPECT_TRUE(volume.has_value()) << error;
    EXPECT_EQ(volume->layout.fat, kind.bits);
    return ToolVolume{std::move(disk), start, *volume};
}

// fsck.fat's verdict on the volume: true when it finds nothing to fix.
bool FsckAccepts(const ToolVolume& v, const Scratch& scratch) {
    const fs::path part = scratch / "volume.img";
    const auto& layout = v.volume.layout;
    WriteBytes(part, v.disk.bytes().data() + uint64_t{v.start} * 512, uint64_t{layout.totalSectors} * 512);
    std::string out;
    return Run("fsck.fat -n " + Quote(part), out) == 0;
}

struct Damage {
    const char* what;
    std::function<void(diskimage::FatVolume&)> apply;
    uint32_t faults;
};

uint32_t Bits(std::initializer_list<int> bits) {
    uint32_t word = 0;
    for (int b : bits) {
        word |= 1u << b;
    }
    return word;
}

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
     [](diskimage::FatVolume& v) {
         v.disk[(uint64_t{v.startLba} + v.layout.FatStart(2)) * 512] = 0xF0;
     },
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
    if (!HaveTools()) {
        GTEST_SKIP() << "mkfs.fat, fsck.fat or mtools missing";
    }
    const Kind kind = GetParam();
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.what);
        Scratch scratch;
        ToolVolume v = MakeToolVolume(kind, scratch);
        damage.apply(v.volume);
        EXPECT_EQ(FsckAccepts(v, scratch), damage.faults == 0);

        fattest::FatMachine m(v.disk, fattest::KindOf(kind.bits));
        ASSERT_TRUE(m.started && m.bootRead);
        uint32_t status = kind.bits == FatBits::Fat32 ? CheckFAT32(&m.drive) : CheckFAT95(&m.drive);
        EXPECT_EQ(status, damage.faults) << std::hex << status;
        EvaluateStatus(FatStatusGroups, &status);
        EXPECT_EQ(status, damage.faults | (damage.faults == 0 ? StatusSound : StatusDamaged)) << std::hex << status;
        EXPECT_TRUE(m.Boxes().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ToolVolumes, ::testing::ValuesIn(kinds),
                         [](const ::testing::TestParamInfo<Kind>& p) {
                             return "Fat" + std::to_string(static_cast<int>(p.param.bits));
                         });

}  // namespace
