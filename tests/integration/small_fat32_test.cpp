// FAT32 volumes of fewer than 65525 clusters, as mkfs.fat makes them on
// small partitions (with a warning): the FAT format's count would make them
// FAT16, but their boot record, FAT copies and root cluster are FAT32's, and
// the disk confirms their layout only with that evidence.  The whole wizard
// on such volumes formatted whole and on a disk whose table is lost: a
// sound one comes out unchanged, one whose FATs are both lost is repaired
// and never worse than fsck.fat and testdisk on the same damage.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/context.h"
#include "platform/bytes.h"
#include "tests/support/corpus.h"
#include "tests/support/files.h"
#include "tests/support/media.h"
#include "tests/support/outside_tools.h"
#include "tests/support/params.h"
#include "tests/support/wizard_driver.h"
#include "tests/volume/boot_fixture.h"
#include "volume/boot.h"
#include "volume/boot_layout.h"

namespace {

using boottest::BootDisk;
using boottest::BootMachine;

// mkfs.fat formats the partition of `disk` as FAT32; on 65 cylinders, about
// 64400 one-sector clusters.
bool MakeSmallFat32(BootDisk& disk, std::string& output) {
    test::ScratchDir dir{"small-fat32"};
    const auto file = dir / "disk.img";
    test::WriteBytes(file, disk.image.bytes());
    if (test::MkfsFatAt(file, disk.extent.firstSector, disk.extent.sectors, "-F 32 -n SMALL32 --invariant", output) !=
        0) {
        return false;
    }
    disk.image.bytes() = test::ReadBytes(file);
    return true;
}

uint32_t FatStart(BootDisk& d, int copy) {
    const uint8_t* b = d.VolumeSector(0);
    return LoadU16(b, Bpb::reservedSectors) + static_cast<uint32_t>(copy) * LoadU32(b, Bpb::fatSize32);
}

void Sound(BootDisk&) {}
void GarbleFirstCopy(BootDisk& d) {
    for (uint32_t i = 0; i < LoadU32(d.VolumeSector(0), Bpb::fatSize32); ++i) {
        diskimage::GarbageSector(d.image, d.Lba(FatStart(d, 0) + i), 0xF00D + i);
    }
}
void ClearFsInfo(BootDisk& d) { std::fill_n(d.VolumeSector(1), 512, uint8_t{0}); }
// Entry 2, the root cluster's, free in both copies.
void FreeRootEntry(BootDisk& d) {
    StoreU32(d.VolumeSector(FatStart(d, 0)), 8, 0);
    StoreU32(d.VolumeSector(FatStart(d, 1)), 8, 0);
}
void ClearBothCopies(BootDisk& d) {
    for (int copy = 0; copy < 2; ++copy) {
        for (uint32_t i = 0; i < LoadU32(d.VolumeSector(0), Bpb::fatSize32); ++i) {
            diskimage::FillSector(d.image, d.Lba(FatStart(d, copy) + i), 0);
        }
    }
}
void ClearBothCopiesAndFsInfo(BootDisk& d) {
    ClearBothCopies(d);
    ClearFsInfo(d);
}
void ClearBothCopiesAndTypeField(BootDisk& d) {
    ClearBothCopies(d);
    std::fill_n(d.VolumeSector(0) + Bpb::typeField32, 8, uint8_t{' '});
}

// The record's own fields say FAT32 without its FATs: the BPB in FAT32
// form, the root cluster, the information sector and the type field; each
// of them lost, they do not.
TEST(SmallFat32, TheRecordsOwnFieldsSayFat32) {
    if (!test::HaveTools("mkfs.fat")) {
        GTEST_SKIP() << "mkfs.fat missing";
    }
    BootDisk disk = boottest::MakeDisk(65);
    std::string output;
    ASSERT_TRUE(MakeSmallFat32(disk, output)) << output;
    std::vector<uint8_t> made(disk.VolumeSector(0), disk.VolumeSector(0) + 1024);
    const struct Case {
        const char* what;
        size_t offset;
        uint32_t value;  // stored in `width` bytes
        size_t width;
        bool fat32;
    } cases[] = {
        {"as mkfs.fat made it", 0, made[0], 1, true},
        {"root directory entries", Bpb::rootEntries, 512, 2, false},
        {"a 16-bit FAT size", Bpb::fatSize16, 200, 2, false},
        {"root cluster 0", Bpb::rootCluster32, 0, 4, false},
        {"root cluster past the clusters", Bpb::rootCluster32, 70000, 4, false},
        {"information sector at 2", Bpb::fsInfoSector32, 2, 2, false},
        {"lead signature lost", FsInfo::leadSignature, 0, 4, false},
        {"structure signature lost", FsInfo::structureSignature, 0, 4, false},
        {"type field FAT16", Bpb::typeField32 + 3, '6', 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> record = made;
        for (size_t i = 0; i < c.width; ++i) {
            record[c.offset + i] = static_cast<uint8_t>(c.value >> (8 * i));
        }
        EXPECT_EQ(ShowsFat32Record(record.data()), c.fat32);
    }
}

TEST(SmallFat32, TheFatCopiesTheRootClusterAndTheInformationSectorConfirmIt) {
    if (!test::HaveTools("mkfs.fat")) {
        GTEST_SKIP() << "mkfs.fat missing";
    }
    const struct Case {
        const char* what;
        void (*damage)(BootDisk&);
        bool agrees;
    } cases[] = {
        {"sound", Sound, true},
        {"first copy garbled", GarbleFirstCopy, true},
        {"information sector cleared", ClearFsInfo, false},
        // The FATs cleared but for their first entries, or wholly: the
        // record's own FAT32 fields and the root directory confirm it.
        {"root cluster free in both copies", FreeRootEntry, true},
        {"both copies cleared", ClearBothCopies, true},
        {"both copies and the information sector cleared", ClearBothCopiesAndFsInfo, false},
        {"both copies cleared, no FAT32 type", ClearBothCopiesAndTypeField, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BootDisk disk = boottest::MakeDisk(65);
        std::string output;
        ASSERT_TRUE(MakeSmallFat32(disk, output)) << output;
        const BpbLayout layout = LayoutOf(disk.VolumeSector(0));
        ASSERT_TRUE(layout.fat32);
        ASSERT_LT(layout.Clusters(), 65525u);
        c.damage(disk);
        BootMachine m(disk, 2);
        ASSERT_TRUE(m.started);
        m.drive.kind = KindFat32;
        ASSERT_EQ(ReadBootRecord(&m.drive), 0u);
        EXPECT_EQ(BootLayoutAgreesWithDisk(&m.drive), c.agrees);
        EXPECT_EQ(m.Writes(), 0u);
    }
}

// ------------------------------------------------ the whole wizard on such volumes

namespace fs = std::filesystem;
using test::Answers;

// mtools 4.0 takes a FAT's width from the cluster count alone, so that it
// reads a FAT32 volume of fewer than 65525 clusters as FAT16 without a root
// directory.  While a view lives, the volume's boot sector counts the
// sectors of 65525 clusters (its FATs hold entries for them) and the image
// file reaches that far, so that mtools takes the volume for the FAT32 one
// it is: every other byte is the volume's own.  The count and the file's
// length are put back at the end.
class Fat32CountView {
public:
    Fat32CountView(fs::path image, uint64_t firstSector) : image_(std::move(image)), at_(firstSector * 512) {
        size_ = fs::file_size(image_);
        std::vector<uint8_t> boot = test::ReadBytesAt(image_, at_, 512);
        total_ = LoadU32(boot.data(), Bpb::totalSectors32);
        const uint32_t fatSize = LoadU32(boot.data(), Bpb::fatSize32);
        const uint64_t dataStart = LoadU16(boot.data(), Bpb::reservedSectors) + uint64_t{boot[Bpb::fatCount]} * fatSize;
        const uint64_t total = dataStart + uint64_t{countedClusters} * boot[Bpb::sectorsPerCluster];
        if (total <= total_) {
            ok = true;  // mtools takes it for FAT32 as it is
            return;
        }
        if (uint64_t{fatSize} * 128 < countedClusters + 2) {
            return;  // no room in the FATs for FAT32's least count
        }
        StoreU32(boot.data(), Bpb::totalSectors32, static_cast<uint32_t>(total));
        if (!test::WriteBytesAt(image_, at_, boot)) {
            return;
        }
        if (at_ + total * 512 > size_) {
            fs::resize_file(image_, at_ + total * 512);
        }
        ok = true;
        raised_ = true;
    }
    ~Fat32CountView() {
        if (!raised_) {
            return;
        }
        std::vector<uint8_t> boot = test::ReadBytesAt(image_, at_, 512);
        StoreU32(boot.data(), Bpb::totalSectors32, total_);
        (void)test::WriteBytesAt(image_, at_, boot);
        fs::resize_file(image_, size_);
    }
    Fat32CountView(const Fat32CountView&) = delete;
    Fat32CountView& operator=(const Fat32CountView&) = delete;

    bool ok = false;

private:
    static constexpr uint32_t countedClusters = 65525;

    fs::path image_;
    uint64_t at_;
    uint32_t total_ = 0;
    uintmax_t size_ = 0;
    bool raised_ = false;
};

// Every file of the volume as mtools reads it through the view.
std::optional<media::Files> ReadBack(const fs::path& image, uint64_t firstSector, const fs::path& scratch) {
    const Fat32CountView view(image, firstSector);
    if (!view.ok) {
        return std::nullopt;
    }
    return media::ReadFiles(image, firstSector, scratch);
}

// A small FAT32 volume as mkfs.fat makes it: on a 256 MB stick with 4 KB
// clusters (65404 clusters), or on 32.5 MB with 512-byte clusters (65504);
// both get FATs of 512 sectors, room for the view's count.
struct SmallVolume {
    const char* what;
    const char* options;  // for mkfs.fat
    uint64_t sectors;
};
constexpr SmallVolume stick4k{"stick_4k_clusters", "-F 32 -s 8", 524288};
constexpr SmallVolume card512{"card_512_byte_clusters", "-F 32 -s 1", 66560};
// For comparison, a FAT32 volume of 600,000 clusters, which the count makes
// FAT32 as well.
constexpr SmallVolume larger{"larger_fat32", "-F 32 -s 1", 614400};

// Where the volume lies: formatted whole (sector 0 its boot record), or in
// the one partition of an sfdisk table at 2048.
enum class Place { Whole, Partition };
constexpr uint64_t partitionStart = 2048;

struct SmallDisk {
    test::ScratchDir dir{"small-fat32"};
    media::Media media{dir.path()};
    fs::path Image() const { return media.Disk(0); }
    const media::FatVolume& Volume() const { return media.Volumes().front(); }
    corpus::VolumeFile VolumeFile() const {
        return {Image(), Volume().firstSector, static_cast<uint32_t>(Volume().sectors)};
    }
};

// Files in the root and in a directory two levels deep, each directory of
// one cluster: with both FATs lost the tree tells every file's clusters.
struct TreeFile {
    const char* path;
    size_t size;
};
constexpr TreeFile treeFiles[] = {
    {"README.TXT", 700}, {"DIR/DATA.BIN", 23000}, {"DIR/SUB/DEEP.BIN", 9000}, {"DIR/SUB/EMPTY.TXT", 0}};

// Makes the volume and has mtools write the tree into it through the view;
// fsck.fat finds nothing on it.
bool MakeSmallDisk(const SmallVolume& v, Place place, SmallDisk& d) {
    media::Media& m = d.media;
    const uint64_t megabytes = (v.sectors / 2048) + 4;
    if (place == Place::Whole) {
        if (!m.NewDisk(0) || !m.Shell("truncate -s " + std::to_string(v.sectors * 512) + " \"$DISK0\"") ||
            !m.Fat(0, 0, v.options)) {
            return false;
        }
    } else if (!m.NewDisk(megabytes) ||
               !m.Sfdisk(
                   0, "start=" + std::to_string(partitionStart) + ", size=" + std::to_string(v.sectors) + ", type=c") ||
               !m.Fat(0, 1, v.options)) {
        return false;
    }
    {
        const Fat32CountView view(d.Image(), d.Volume().firstSector);
        if (!view.ok) {
            m.error = "no room in the FATs for the view";
            return false;
        }
        std::string out;
        const uint64_t first = d.Volume().firstSector;
        const fs::path staging = d.dir / "put.bin";
        if (test::MtoolsPut(d.Image(), first, "::/DIR", {}, staging, out) != 0 ||
            test::MtoolsPut(d.Image(), first, "::/DIR/SUB", {}, staging, out) != 0) {
            m.error = out;
            return false;
        }
        uint32_t seed = 1;
        for (const TreeFile& f : treeFiles) {
            const std::vector<uint8_t> bytes = test::Pattern(f.size, seed++);
            if (test::MtoolsPut(d.Image(), first, f.path, bytes, staging, out) != 0) {
                m.error = out;
                return false;
            }
            m.Volumes().front().files[f.path] = bytes;
        }
    }
    std::string report;
    if (!corpus::FsckClean(d.VolumeFile(), d.dir.path(), report)) {
        m.error = "fsck.fat on the volume made: " + report;
        return false;
    }
    return true;
}

// The FAT copies cleared where the boot record puts them; with
// `keepFirstEntries`, entries 0 and 1 of each copy (the media byte and the
// end mark) left as they were.
bool ClearFats(const SmallDisk& d, bool keepFirstEntries) {
    const uint64_t at = d.Volume().firstSector * 512;
    const std::vector<uint8_t> boot = test::ReadBytesAt(d.Image(), at, 512);
    const uint32_t fatSize = LoadU32(boot.data(), Bpb::fatSize32);
    const size_t keep = keepFirstEntries ? 8 : 0;
    const std::vector<uint8_t> zeros(size_t{fatSize} * 512 - keep, 0);
    for (uint32_t copy = 0; copy < boot[Bpb::fatCount]; ++copy) {
        const uint64_t fat = at + (LoadU16(boot.data(), Bpb::reservedSectors) + uint64_t{copy} * fatSize) * 512;
        if (!test::WriteBytesAt(d.Image(), fat + keep, zeros)) {
            return false;
        }
    }
    return true;
}

std::vector<uint8_t> SectorOf(const fs::path& image, uint64_t lba) { return test::ReadBytesAt(image, lba * 512, 512); }

bool HaveWizardTools() { return test::HaveTools("mkfs.fat fsck.fat mcopy mmd sfdisk cmp"); }

struct SoundCase {
    SmallVolume volume;
    Place place;
    Answers answers;
};
void PrintTo(const SoundCase& c, std::ostream* os) {
    *os << c.volume.what << (c.place == Place::Whole ? "_whole_" : "_partition_") << test::AnswersName(c.answers);
}
std::vector<SoundCase> SoundCases() {
    std::vector<SoundCase> all;
    for (const SmallVolume& v : {stick4k, card512}) {
        for (const Place p : {Place::Whole, Place::Partition}) {
            for (const Answers a : {Answers::Enter, Answers::Yes}) {
                all.push_back({v, p, a});
            }
        }
    }
    return all;
}

class SoundSmallFat32 : public testing::TestWithParam<SoundCase> {};

// Nothing to repair: no write, the disk byte for byte as it was.
TEST_P(SoundSmallFat32, ComesOutUnchanged) {
    if (!HaveWizardTools()) {
        GTEST_SKIP() << "needs mkfs.fat, fsck.fat, mtools and sfdisk";
    }
    const SoundCase& c = GetParam();
    SmallDisk disk;
    ASSERT_TRUE(MakeSmallDisk(c.volume, c.place, disk)) << disk.media.error;
    const fs::path before = disk.dir / "before.img";
    ASSERT_TRUE(media::CopySparse(disk.Image(), before));
    const test::DrivenRun run = test::DriveWizard({disk.Image()}, c.answers);
    ASSERT_EQ(run.attachError, "");
    EXPECT_NE(run.status, 3) << run.log.BoxTrail();
    EXPECT_TRUE(run.log.Showed(9)) << run.log.BoxTrail();  // nothing to repair
    EXPECT_EQ(run.log.writes, 0);
    ASSERT_FALSE(run.log.drives.empty());
    const std::string start = "\"start\":" + std::to_string(disk.Volume().firstSector) + ",\"kind\":48";
    EXPECT_NE(run.log.drives.back().find(start), std::string::npos) << run.log.drives.back();
    EXPECT_TRUE(media::SameBytes(disk.Image(), before));
}

INSTANTIATE_TEST_SUITE_P(SmallFat32, SoundSmallFat32, testing::ValuesIn(SoundCases()), test::PrintedParamName());

// Both FAT copies lost on a volume formatted whole, on the partition of a
// table (type 0Ch), or on the partition of a table that is lost as well
// (sector 0 cleared); a larger FAT32 volume on such a disk is repaired the
// same way.
struct LostCase {
    SmallVolume volume;
    Place place;
    bool keepFirstEntries;
    bool tableLost = false;
};
void PrintTo(const LostCase& c, std::ostream* os) {
    *os << c.volume.what
        << (c.place == Place::Whole ? "_whole"
            : c.tableLost           ? "_lost_table"
                                    : "_partition")
        << (c.keepFirstEntries ? "_fats_cleared_but_entries_0_and_1" : "_fats_cleared");
}
std::vector<LostCase> LostCases() {
    std::vector<LostCase> all;
    for (const SmallVolume& v : {stick4k, card512}) {
        for (const bool keep : {true, false}) {
            all.push_back({v, Place::Whole, keep});
            all.push_back({v, Place::Partition, keep});
            all.push_back({v, Place::Partition, keep, true});
        }
    }
    for (const bool keep : {true, false}) {
        all.push_back({larger, Place::Partition, keep, true});
    }
    return all;
}

bool MakeLostDisk(const LostCase& c, SmallDisk& d) {
    if (!MakeSmallDisk(c.volume, c.place, d)) {
        return false;
    }
    return ClearFats(d, c.keepFirstEntries) &&
           (!c.tableLost || test::WriteBytesAt(d.Image(), 0, std::vector<uint8_t>(512, 0)));
}

class SmallFat32WithoutFats : public testing::TestWithParam<LostCase> {};

// The volume is told by its boot record's FAT32 fields and its root
// directory; the FAT is rebuilt from its directories, a lost table from the
// volume found.  The boot record stays as it was, fsck.fat finds nothing to
// change and every file reads back.
TEST_P(SmallFat32WithoutFats, IsRepaired) {
    if (!HaveWizardTools()) {
        GTEST_SKIP() << "needs mkfs.fat, fsck.fat, mtools and sfdisk";
    }
    const LostCase& c = GetParam();
    SmallDisk disk;
    ASSERT_TRUE(MakeLostDisk(c, disk)) << disk.media.error;
    const uint64_t first = disk.Volume().firstSector;
    const std::vector<uint8_t> boot = SectorOf(disk.Image(), first);
    const std::vector<uint8_t> sector0 = SectorOf(disk.Image(), 0);
    const size_t all = disk.Volume().files.size();

    // fsck.fat -a on a copy of the volume, testdisk's search and table on a
    // copy of a disk whose table is lost: how many files each leaves
    // readable.
    std::string fsckReport;
    const fs::path byFsck = disk.dir / "fsck.img";
    const int fsckStatus = corpus::FsckRepair(disk.VolumeFile(), byFsck, fsckReport);
    const auto fsckFiles = ReadBack(byFsck, 0, disk.dir.path());
    const size_t fsckIntact = fsckFiles ? media::Intact(disk.Volume().files, *fsckFiles).size() : 0;
    size_t testdiskIntact = 0;
    const bool withTestdisk = c.tableLost && test::HaveTools("testdisk");
    if (withTestdisk) {
        const fs::path copy = disk.dir / "testdisk.img";
        ASSERT_TRUE(media::CopySparse(disk.Image(), copy));
        std::string out;
        ASSERT_EQ(test::RunCommand("cd " + test::Quote(disk.dir.path()) + " && testdisk /cmd " + test::Quote(copy) +
                                       " partition_i386,analyze,search,noconfirm,write </dev/null",
                                   out),
                  0)
            << out;
        const std::string dump = media::TableDump(copy);
        if (dump.find("start=" + std::string(12 - std::to_string(first).size(), ' ') + std::to_string(first) + ",") !=
            std::string::npos) {
            const auto files = ReadBack(copy, first, disk.dir.path());
            testdiskIntact = files ? media::Intact(disk.Volume().files, *files).size() : 0;
        }
    }

    const test::DrivenRun run = test::DriveWizard({disk.Image()}, Answers::Enter);
    ASSERT_EQ(run.attachError, "");
    std::printf("[ small fat32 ] %s: status %d, %d sectors written; boxes %s\n", testing::PrintToString(c).c_str(),
                run.status, run.log.writes, run.log.BoxTrail().c_str());
    EXPECT_TRUE(run.log.Completed(5)) << run.log.BoxTrail();
    EXPECT_EQ(run.log.failedWrites, 0);
    EXPECT_EQ(SectorOf(disk.Image(), first), boot);
    if (c.tableLost) {
        EXPECT_TRUE(run.log.Showed(56)) << run.log.BoxTrail();
        // One entry, at the volume and of its size, of the FAT32 type.
        const std::vector<media::Partition> entries = disk.media.Partitions(0);
        ASSERT_EQ(entries.size(), 1u) << media::TableDump(disk.Image());
        EXPECT_EQ(entries[0].start, first);
        EXPECT_EQ(entries[0].size, LoadU32(boot.data(), Bpb::totalSectors32));
        EXPECT_EQ(SectorOf(disk.Image(), 0)[0x1BE + 4], 0x0B);
    } else {
        EXPECT_EQ(SectorOf(disk.Image(), 0), sector0);  // the table or the boot record as it was
    }

    std::string report;
    EXPECT_TRUE(corpus::FsckClean(disk.VolumeFile(), disk.dir.path(), report)) << report;
    const auto files = ReadBack(disk.Image(), first, disk.dir.path());
    ASSERT_TRUE(files.has_value());
    const size_t intact = media::Intact(disk.Volume().files, *files).size();
    EXPECT_EQ(intact, all);

    std::printf("[ small fat32 ] %s: the wizard %zu, fsck.fat -a %zu (exit %d), testdisk %s of %zu files\n",
                testing::PrintToString(c).c_str(), intact, fsckIntact, fsckStatus,
                withTestdisk ? std::to_string(testdiskIntact).c_str() : "-", all);
    EXPECT_GE(intact, fsckIntact) << fsckReport;
    EXPECT_GE(intact, testdiskIntact);
}

INSTANTIATE_TEST_SUITE_P(SmallFat32, SmallFat32WithoutFats, testing::ValuesIn(LostCases()), test::PrintedParamName());

}  // namespace
