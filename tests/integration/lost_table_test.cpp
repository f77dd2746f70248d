// Disks whose master boot record was zeroed while their FAT volumes stayed
// intact: tables of sfdisk, volumes of mkfs.fat filled by mtools, sector 0
// cleared.  The whole wizard runs with Enter to every question; afterwards
// every volume is reached through the new table (`sfdisk -d`) with all its
// files byte for byte, fsck.fat finds nothing on it, and no entry covers
// another volume's start.  Beside it testdisk searches a copy of the same
// disk and writes its own table: the wizard brings back every volume that
// testdisk brings back.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "tests/support/corpus.h"
#include "tests/support/files.h"
#include "tests/support/media.h"
#include "tests/support/outside_tools.h"
#include "tests/support/params.h"
#include "tests/support/wizard_driver.h"

namespace {

namespace fs = std::filesystem;
using test::Answers;

// The entries of a table as `sfdisk -d` lists them, but the extended
// partitions: the primary entries and the logical volumes.
struct Entry {
    uint64_t start = 0;
    uint64_t size = 0;
    unsigned type = 0;
};

std::vector<Entry> TableEntries(const fs::path& image) {
    std::vector<Entry> entries;
    std::string out;
    (void)test::RunCommand("sfdisk -d " + test::Quote(image) + " 2>/dev/null", out);
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const size_t start = line.find("start=");
        const size_t size = line.find("size=");
        const size_t type = line.find("type=");
        if (line.find(" : ") == std::string::npos || start == std::string::npos || size == std::string::npos ||
            type == std::string::npos) {
            continue;
        }
        const Entry e{std::strtoull(line.c_str() + start + 6, nullptr, 10),
                      std::strtoull(line.c_str() + size + 5, nullptr, 10),
                      static_cast<unsigned>(std::strtoul(line.c_str() + type + 5, nullptr, 16))};
        if (e.type != 0x05 && e.type != 0x0F) {
            entries.push_back(e);
        }
    }
    return entries;
}

void ZeroSectors(const fs::path& image, uint64_t first, uint64_t count) {
    ASSERT_TRUE(test::WriteBytesAt(image, first * 512, std::vector<uint8_t>(512 * count, 0)));
}

// A volume of a case: where mkfs.fat makes it, its options, and the type
// its new entry must get.
struct VolumeRecipe {
    uint64_t start;
    uint64_t sectors;
    const char* mkfs;
    unsigned type;
};

enum class Damage {
    Table,         // sector 0 cleared
    TableAndBoot,  // and the first sector of the first volume, a FAT32 whose backup is sound
};

struct LostCase {
    const char* name;
    uint64_t megabytes;
    const char* table;  // sfdisk's script of the table before it was lost
    std::vector<VolumeRecipe> volumes;
    Damage damage = Damage::Table;
    // A boot record left inside a later, larger volume: mkfs.fat made a
    // small volume here before the larger one was made over it.
    uint64_t staleStart = 0;
    // How many volumes the wizard brings back that testdisk leaves
    // unreachable.
    size_t onlyWizard = 0;
};

// The types a found volume's entry gets from its FAT kind, size and place.
constexpr unsigned Fat12 = 0x01, Fat16Small = 0x04, Fat32 = 0x0B, Fat32Lba = 0x0C;

// Sizes stay small: 4 MB FAT12, 16 MB FAT16, 35 MB FAT32 (the least that
// keeps one-sector clusters FAT32).  A disk below 504 MB without a table
// gets 16 heads and 63 sectors a track: DOS puts its first volume at sector
// 63 and the next ones on cylinder boundaries, multiples of 1008 sectors.
const LostCase lostCases[] = {
    {"dos_fat16_fat32",
     51,
     "start=63, size=33201, type=6\nstart=33264, size=70560, type=b",
     {{63, 33201, "-F 16", Fat16Small}, {33264, 70560, "-F 32 -s 1", Fat32}}},
    {"aligned_fat16_fat32",
     56,
     "start=2048, size=32768, type=6\nstart=34816, size=71680, type=c",
     {{2048, 32768, "-F 16", Fat16Small}, {34816, 71680, "-F 32 -s 1", Fat32}}},
    // The last partition fills the disk, as partitioning tools make it by
    // default: its end lies in the part of a cylinder that the disk holds
    // past its last whole one.
    {"aligned_last_to_disk_end",
     56,
     "start=2048, size=32768, type=6\nstart=34816, type=c",
     {{2048, 32768, "-F 16", Fat16Small}, {34816, 79872, "-F 32 -s 1", Fat32}}},
    {"aligned_three",
     60,
     "start=2048, size=8192, type=1\nstart=10240, size=32768, type=6\nstart=43008, size=71680, type=c",
     {{2048, 8192, "-F 12", Fat12}, {10240, 32768, "-F 16", Fat16Small}, {43008, 71680, "-F 32 -s 1", Fat32}}},
    // Two primaries and two logical volumes: four volumes take the four
    // primary entries.
    {"two_primaries_two_logicals",
     48,
     "start=2048, size=8192, type=1\nstart=10240, size=32768, type=6\nstart=43008, size=47104, type=5\n"
     "start=45056, size=8192, type=1\nstart=55296, size=32768, type=6",
     {{2048, 8192, "-F 12", Fat12},
      {10240, 32768, "-F 16", Fat16Small},
      {45056, 8192, "-F 12", Fat12},
      {55296, 32768, "-F 16", Fat16Small}}},
    // Five volumes: three primary entries and an extended chain of two
    // logical volumes.
    {"three_primaries_two_logicals",
     68,
     "start=2048, size=8192, type=1\nstart=10240, size=8192, type=1\nstart=18432, size=32768, type=6\n"
     "start=51200, size=84992, type=5\nstart=53248, size=8192, type=1\nstart=63488, size=71680, type=b",
     {{2048, 8192, "-F 12", Fat12},
      {10240, 8192, "-F 12", Fat12},
      {18432, 32768, "-F 16", Fat16Small},
      {53248, 8192, "-F 12", Fat12},
      {63488, 71680, "-F 32 -s 1", Fat32}}},
    // The same as DOS lays it out: each partition sector on head 0 of its
    // cylinder, its volume from head 1.
    {"dos_three_primaries_two_logicals",
     63,
     "start=63, size=8001, type=1\nstart=8064, size=8064, type=1\nstart=16128, size=33264, type=6\n"
     "start=49392, size=78624, type=5\nstart=49455, size=8001, type=1\nstart=57519, size=70497, type=b",
     {{63, 8001, "-F 12", Fat12},
      {8064, 8064, "-F 12", Fat12},
      {16128, 33264, "-F 16", Fat16Small},
      {49455, 8001, "-F 12", Fat12},
      {57519, 70497, "-F 32 -s 1", Fat32}}},
    // A volume past cylinder 1023, reached through the disk extensions: its
    // entry takes the LBA type.
    {"fat32_past_cylinder_1023",
     9216,
     "start=2048, size=32768, type=6\nstart=17825792, size=71680, type=c",
     {{2048, 32768, "-F 16", Fat16Small}, {17825792, 71680, "-F 32 -s 1", Fat32Lba}}},
    // Five volumes, the last a logical one past cylinder 1023: its
    // extended partition sector lies right before it, not at the start of a
    // cylinder, and its entry's LBA fields count from that sector.
    {"logical_past_cylinder_1023",
     9216,
     "start=2048, size=8192, type=1\nstart=10240, size=8192, type=1\nstart=18432, size=32768, type=6\n"
     "start=51200, size=17846272, type=f\nstart=53248, size=8192, type=1\nstart=17825792, size=71680, type=c",
     {{2048, 8192, "-F 12", Fat12},
      {10240, 8192, "-F 12", Fat12},
      {18432, 32768, "-F 16", Fat16Small},
      {53248, 8192, "-F 12", Fat12},
      {17825792, 71680, "-F 32 -s 1", Fat32Lba}}},
    {"fat32_boot_lost_backup_sound",
     56,
     "start=2048, size=71680, type=c\nstart=73728, size=32768, type=6",
     {{2048, 71680, "-F 32 -s 1", Fat32}, {73728, 32768, "-F 16", Fat16Small}},
     Damage::TableAndBoot,
     0,
     1},
    {"stale_boot_inside_fat32",
     56,
     "start=2048, size=71680, type=c\nstart=73728, size=32768, type=6",
     {{2048, 71680, "-F 32 -s 1", Fat32}, {73728, 32768, "-F 16", Fat16Small}},
     Damage::Table,
     40960,
     1},
};

void PrintTo(const LostCase& c, std::ostream* os) { *os << c.name; }

// The disk of a case, made, filled and damaged in `dir`.
struct LostDisk {
    explicit LostDisk(const fs::path& dir) : media(dir) {}
    media::Media media;
    fs::path Image() const { return media.Disk(0); }
};

// The total sectors of the boot record at `firstSector`.
uint64_t BootTotalSectors(const fs::path& image, uint64_t firstSector) {
    const std::vector<uint8_t> b = test::ReadBytesAt(image, firstSector * 512, 512);
    const uint16_t small = LoadU16(b.data(), 0x13);
    return small != 0 ? small : LoadU32(b.data(), 0x20);
}

bool MakeLostDisk(const LostCase& c, LostDisk& d) {
    media::Media& m = d.media;
    if (!m.NewDisk(c.megabytes) || !m.Sfdisk(0, c.table)) {
        return false;
    }
    std::string out;
    if (c.staleStart != 0 && test::MkfsFatAt(d.Image(), c.staleStart, 8192, "-F 12 --invariant", out) != 0) {
        m.error = out;
        return false;
    }
    for (const VolumeRecipe& v : c.volumes) {
        if (test::MkfsFatAt(d.Image(), v.start, v.sectors, std::string(v.mkfs) + " --invariant", out) != 0) {
            m.error = out;
            return false;
        }
        // The volume is what its boot record says (mkfs.fat may round its
        // size down to its own geometry).
        m.Volumes().push_back(media::FatVolume{0, v.start, BootTotalSectors(d.Image(), v.start), {}});
        if (!m.Fill()) {
            return false;
        }
    }
    ZeroSectors(d.Image(), 0, 1);
    if (c.damage == Damage::TableAndBoot) {
        ZeroSectors(d.Image(), m.Volumes().front().firstSector, 1);
    }
    return true;
}

// The volumes that the disk's table reaches: an entry starts at the
// volume's first sector and mtools reads every one of its files back
// byte for byte through it.
std::set<uint64_t> ReachedVolumes(const media::Media& m, const fs::path& image, const fs::path& scratch) {
    std::set<uint64_t> starts;
    for (const Entry& e : TableEntries(image)) {
        starts.insert(e.start);
    }
    std::set<uint64_t> reached;
    for (const media::FatVolume& v : m.Volumes()) {
        if (starts.count(v.firstSector) == 0) {
            continue;
        }
        const auto files = media::ReadFiles(image, v.firstSector, scratch);
        if (files && media::Intact(v.files, *files).size() == v.files.size()) {
            reached.insert(v.firstSector);
        }
    }
    return reached;
}

std::string BoxText(const corpus::SessionLog& log, int number) {
    for (const corpus::BoxEvent& b : log.boxes) {
        if (b.number == number) {
            return b.text;
        }
    }
    return "";
}

// What fsck.fat -n finds on the volume, but the one remark every rebuilt
// boot record draws: its label "TORVA_RBILT" is not the root directory's.
std::vector<std::string> FsckFindings(const fs::path& image, const media::FatVolume& v, const fs::path& scratch,
                                      std::string& report) {
    std::vector<std::string> findings;
    if (corpus::FsckClean(corpus::VolumeFile{image, v.firstSector, static_cast<uint32_t>(v.sectors)}, scratch,
                          report)) {
        return findings;
    }
    bool tolerated = false;
    for (const std::string& f : corpus::FsckFindings(report)) {
        if (f.find("'TORVA_RBILT'") == std::string::npos) {
            findings.push_back(f);
        } else {
            tolerated = true;
        }
    }
    if (findings.empty() && !tolerated) {
        findings.push_back("fsck.fat exits non-zero");
    }
    return findings;
}

// The scratch folder and the disk of one test, which is skipped without
// the tools that make the disk and read it back.
class LostDiskTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::HaveTools("mkfs.fat fsck.fat mcopy mmd sfdisk")) {
            GTEST_SKIP() << "needs mkfs.fat, fsck.fat, mtools and sfdisk";
        }
    }

    test::ScratchDir scratch{"lost"};
    LostDisk disk{scratch.path()};
};

// The disk of the case, made before the test.
class LostTable : public LostDiskTest, public ::testing::WithParamInterface<LostCase> {
protected:
    void SetUp() override {
        LostDiskTest::SetUp();
        if (!IsSkipped()) {
            ASSERT_TRUE(MakeLostDisk(GetParam(), disk)) << disk.media.error;
        }
    }
};

TEST_P(LostTable, EveryVolumeIsReachedThroughTheNewTableWithAllItsFiles) {
    const LostCase& c = GetParam();
    const test::DrivenRun run = test::DriveWizard({disk.Image()}, Answers::Enter);
    std::printf("[ lost ] %s: status %d, %d sectors written, keys %s; boxes %s\n", c.name, run.status, run.log.writes,
                run.keys.c_str(), run.log.BoxTrail().c_str());
    EXPECT_NE(run.status, 3) << "the run waited for something the driver does not answer";
    EXPECT_EQ(run.log.failedWrites, 0);
    ASSERT_TRUE(run.log.Showed(56)) << run.log.BoxTrail();
    EXPECT_FALSE(run.log.Showed(30)) << run.log.BoxTrail();
    EXPECT_FALSE(run.log.Showed(26)) << run.log.BoxTrail();
    ASSERT_TRUE(run.log.Completed(3)) << run.log.BoxTrail();

    // The box lists every volume by its first sector.
    const std::string listed = BoxText(run.log, 56);
    for (const media::FatVolume& v : disk.media.Volumes()) {
        EXPECT_NE(listed.find("at sector " + std::to_string(v.firstSector) + ","), std::string::npos) << listed;
    }
    // With more than four volumes each logical one has its own partition
    // sector, and the drive list STEP 1 made places the volume there.
    for (size_t i = 3; c.volumes.size() > 4 && i < disk.media.Volumes().size(); ++i) {
        const std::string start = "\"start\":" + std::to_string(disk.media.Volumes()[i].firstSector) + ",";
        EXPECT_TRUE(std::any_of(run.log.drives.begin(), run.log.drives.end(),
                                [&](const std::string& d) { return d.find(start) != std::string::npos; }))
            << start << " in " << (run.log.drives.empty() ? std::string() : run.log.drives.back());
    }
    if (c.staleStart != 0) {
        EXPECT_NE(listed.find("left out: at sector " + std::to_string(c.staleStart) + ","), std::string::npos)
            << listed;
    }

    // One entry for each volume: at its boot record, its boot record's
    // size, the type its kind and size give, and none over another
    // volume's start.
    const std::vector<Entry> entries = TableEntries(disk.Image());
    ASSERT_EQ(entries.size(), c.volumes.size()) << media::TableDump(disk.Image());
    for (size_t i = 0; i < entries.size(); ++i) {
        const media::FatVolume& v = disk.media.Volumes()[i];
        EXPECT_EQ(entries[i].start, v.firstSector) << "entry " << i;
        EXPECT_EQ(entries[i].size, v.sectors) << "entry " << i;
        EXPECT_EQ(entries[i].type, c.volumes[i].type) << "entry " << i;
        for (const media::FatVolume& other : disk.media.Volumes()) {
            if (other.firstSector != entries[i].start) {
                EXPECT_FALSE(other.firstSector >= entries[i].start &&
                             other.firstSector < entries[i].start + entries[i].size)
                    << "entry " << i << " covers the volume at " << other.firstSector;
            }
        }
    }

    // More than four volumes: three primary entries and an extended
    // partition whose chain holds the rest (of the LBA type past cylinder
    // 1023).
    const std::string dump = media::TableDump(disk.Image());
    const bool extended = dump.find("type=5") != std::string::npos || dump.find("type=f") != std::string::npos;
    EXPECT_EQ(extended, c.volumes.size() > 4) << dump;

    EXPECT_EQ(ReachedVolumes(disk.media, disk.Image(), scratch.path()).size(), disk.media.Volumes().size());
    for (const media::FatVolume& v : disk.media.Volumes()) {
        std::string report;
        EXPECT_TRUE(FsckFindings(disk.Image(), v, scratch.path(), report).empty())
            << "the volume at " << v.firstSector << ":\n"
            << report;
    }
}

TEST_P(LostTable, TheWizardBringsBackEveryVolumeTestdiskBringsBack) {
    if (!test::HaveTools("testdisk")) {
        GTEST_SKIP() << "needs testdisk";
    }
    const LostCase& c = GetParam();
    const fs::path copy = scratch / "testdisk.img";
    ASSERT_TRUE(media::CopySparse(disk.Image(), copy));

    // testdisk's scripted search and write: every partition it finds goes
    // into the table as its search lists it.
    std::string out;
    ASSERT_EQ(test::RunCommand("cd " + test::Quote(scratch.path()) + " && testdisk /cmd " + test::Quote(copy) +
                                   " partition_i386,analyze,search,noconfirm,write </dev/null",
                               out),
              0)
        << out;
    const std::set<uint64_t> byTestdisk = ReachedVolumes(disk.media, copy, scratch.path());

    const test::DrivenRun run = test::DriveWizard({disk.Image()}, Answers::Enter);
    ASSERT_TRUE(run.log.Completed(3)) << run.log.BoxTrail();
    const std::set<uint64_t> byWizard = ReachedVolumes(disk.media, disk.Image(), scratch.path());
    std::printf("[ lost ] %s: testdisk brings back %zu of %zu volumes, the wizard %zu\n", c.name, byTestdisk.size(),
                disk.media.Volumes().size(), byWizard.size());
    for (const media::FatVolume& v : disk.media.Volumes()) {
        if (byTestdisk.count(v.firstSector) == 0) {
            std::printf("[ lost ] %s: testdisk does not bring back the volume at %llu:\n%s", c.name,
                        static_cast<unsigned long long>(v.firstSector), media::TableDump(copy).c_str());
        }
    }
    for (const uint64_t start : byTestdisk) {
        EXPECT_EQ(byWizard.count(start), 1u) << "testdisk brings back the volume at " << start << ", the wizard not";
    }
    EXPECT_EQ(byWizard.size(), byTestdisk.size() + c.onlyWizard);
}

INSTANTIATE_TEST_SUITE_P(Disks, LostTable, ::testing::ValuesIn(lostCases), test::ParamName());

// The dry run shows the same list of volumes and leaves the disk as it was.
class LostTableDryRun : public LostDiskTest {};

TEST_F(LostTableDryRun, ShowsTheSameListAndWritesNothing) {
    ASSERT_TRUE(MakeLostDisk(lostCases[2], disk)) << disk.media.error;
    const fs::path before = scratch / "before.img";
    ASSERT_TRUE(media::CopySparse(disk.Image(), before));

    const test::DrivenRun dry = test::DriveWizard({disk.Image()}, Answers::Enter, true);
    ASSERT_TRUE(dry.log.Showed(56)) << dry.log.BoxTrail();
    EXPECT_TRUE(dry.log.Completed(3)) << dry.log.BoxTrail();
    EXPECT_TRUE(media::SameBytes(disk.Image(), before));

    const test::DrivenRun real = test::DriveWizard({disk.Image()}, Answers::Enter);
    EXPECT_EQ(BoxText(dry.log, 56), BoxText(real.log, 56));
    EXPECT_FALSE(media::SameBytes(disk.Image(), before));
}

// A DOS-style disk with one FAT volume at sector 63 keeps the rebuild of
// the single partition and its questions: no list of volumes, messages 30
// and 26, and a table of one entry from sector 63.
class LostTableSingleVolume : public LostDiskTest {};

TEST_F(LostTableSingleVolume, AVolumeAtSector63KeepsTheSinglePartitionRebuild) {
    media::Media& m = disk.media;
    ASSERT_TRUE(m.NewDisk(20) && m.Sfdisk(0, "start=63, size=40257, type=4") &&
                m.Fat(0, 1, "-F 16 -s 4 -R 1 -r 512 -a") && m.Fill())
        << m.error;
    ZeroSectors(disk.Image(), 0, 1);

    const test::DrivenRun run = test::DriveWizard({disk.Image()}, Answers::Enter);
    std::printf("[ lost ] single volume at 63: status %d, keys %s; boxes %s\n", run.status, run.keys.c_str(),
                run.log.BoxTrail().c_str());
    EXPECT_FALSE(run.log.Showed(56)) << run.log.BoxTrail();
    EXPECT_TRUE(run.log.Showed(30)) << run.log.BoxTrail();
    EXPECT_TRUE(run.log.Showed(26)) << run.log.BoxTrail();
    ASSERT_TRUE(run.log.Completed(3)) << run.log.BoxTrail();
    const std::vector<Entry> entries = TableEntries(disk.Image());
    ASSERT_FALSE(entries.empty()) << media::TableDump(disk.Image());
    EXPECT_EQ(entries[0].start, 63u);
    EXPECT_EQ(ReachedVolumes(m, disk.Image(), scratch.path()).size(), 1u);
}

// The practice disks of mkvolume: several volumes and a lost table, the
// first volume a FAT32 whose boot sector is lost as well.  The wizard lists
// every volume and its table reaches each with the files it held before the
// table was lost (the same disk made without the damage).
struct PracticeCase {
    const char* name;
    const char* options;
    const char* damage;  // beside the lost table
    size_t volumes;
};

void PrintTo(const PracticeCase& c, std::ostream* os) { *os << c.name; }

const PracticeCase practiceCases[] = {
    {"three_fat16", "--size-mb 60 --fat 16 --volumes 3", "", 3},
    {"two_fat32_boot_lost", "--size-mb 80 --fat 32 --volumes 2", "--damage boot", 2},
};

// The first sectors of the volumes that mkvolume reports.
std::vector<uint64_t> PracticeVolumeStarts(const std::string& report) {
    std::vector<uint64_t> starts;
    for (size_t at = report.find("volume at sector "); at != std::string::npos;
         at = report.find("volume at sector ", at + 1)) {
        starts.push_back(std::strtoull(report.c_str() + at + 17, nullptr, 10));
    }
    return starts;
}

// The disks of mkvolume, made in the scratch folder.
class PracticeDisk : public LostDiskTest, public ::testing::WithParamInterface<PracticeCase> {};

TEST_P(PracticeDisk, EveryVolumeComesBackThroughTheNewTable) {
    const PracticeCase& c = GetParam();
    const std::string mkvolume = TORVA_BUILD_DIR "/tools/image/mkvolume --sample " + std::string(c.options);
    const fs::path image = scratch / "practice.img";
    const fs::path reference = scratch / "reference.img";
    std::string report, out;
    ASSERT_EQ(test::RunCommand(mkvolume + " " + c.damage + " --lost-table --out " + test::Quote(image), report), 0)
        << report;
    ASSERT_EQ(test::RunCommand(mkvolume + " --out " + test::Quote(reference), out), 0) << out;
    const std::vector<uint64_t> starts = PracticeVolumeStarts(report);
    ASSERT_EQ(starts.size(), c.volumes) << report;
    EXPECT_TRUE(TableEntries(image).empty()) << "the table is not lost";

    const test::DrivenRun run = test::DriveWizard({image}, Answers::Enter);
    ASSERT_TRUE(run.log.Showed(56)) << run.log.BoxTrail();
    ASSERT_TRUE(run.log.Completed(3)) << run.log.BoxTrail();
    const std::vector<Entry> entries = TableEntries(image);
    const std::vector<Entry> before = TableEntries(reference);
    ASSERT_EQ(entries.size(), c.volumes) << media::TableDump(image);
    for (size_t i = 0; i < c.volumes; ++i) {
        EXPECT_EQ(entries[i].start, starts[i]);
        EXPECT_EQ(entries[i].size, before[i].size);
        EXPECT_EQ(entries[i].type, before[i].type);
        const auto now = media::ReadFiles(image, starts[i], scratch.path());
        const auto held = media::ReadFiles(reference, starts[i], scratch.path());
        ASSERT_TRUE(now && held) << "volume " << i;
        EXPECT_FALSE(held->empty());
        EXPECT_EQ(media::Intact(*held, *now).size(), held->size()) << "volume " << i;
        std::string fsck;
        const media::FatVolume v{0, starts[i], entries[i].size, {}};
        EXPECT_TRUE(FsckFindings(image, v, scratch.path(), fsck).empty()) << "volume " << i << ":\n" << fsck;
    }
}

INSTANTIATE_TEST_SUITE_P(LostTable, PracticeDisk, ::testing::ValuesIn(practiceCases), test::ParamName());

}  // namespace
