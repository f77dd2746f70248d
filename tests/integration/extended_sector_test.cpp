// Disks partitioned by sfdisk and parted, whose logical partitions are
// aligned to 1 MiB, so that their extended partition sectors lie nowhere
// near the start of a cylinder.  One of those sectors is damaged (cleared,
// its 55AAh mark lost, its entries garbled) while the FAT volumes of
// mkfs.fat, filled by mtools, stay whole.  The whole wizard runs with Enter
// to every question: the volume behind the damaged sector is found by its
// boot record and FAT copies, STEP 3 writes that one sector back, and
// afterwards `sfdisk -d` lists every partition as it was made, fsck.fat
// finds nothing on any volume, and every file reads back byte for byte.
// A damaged sector whose volume the disk no longer confirms is named and
// the disk is left byte for byte as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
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

enum class Damage {
    Zeroed,    // all 512 bytes cleared
    MarkLost,  // the 55AAh mark cleared, the entries as they were
    Garbled,   // the four entries overwritten with bytes that look random
    // cleared, and the boot sector of its volume (FAT32, whose backup boot
    // record is sound) as well
    ZeroedWithBootSector,
};

enum class Tool { Sfdisk, Parted };

struct ExtendedCase {
    const char* name;
    Tool tool;
    int logicals;  // 2 or 3: FAT16, FAT32, then FAT16
    int damaged;   // which logical partition's sector: 0 for the first
    Damage damage;
};

void PrintTo(const ExtendedCase& c, std::ostream* os) { *os << c.name; }

const ExtendedCase extendedCases[] = {
    {"sfdisk_second_zeroed", Tool::Sfdisk, 3, 1, Damage::Zeroed},
    {"sfdisk_second_mark_lost", Tool::Sfdisk, 3, 1, Damage::MarkLost},
    {"sfdisk_second_garbled", Tool::Sfdisk, 3, 1, Damage::Garbled},
    {"sfdisk_first_zeroed", Tool::Sfdisk, 3, 0, Damage::Zeroed},
    {"sfdisk_first_garbled", Tool::Sfdisk, 2, 0, Damage::Garbled},
    {"sfdisk_second_zeroed_boot_sector_lost", Tool::Sfdisk, 3, 1, Damage::ZeroedWithBootSector},
    {"sfdisk_last_of_two_zeroed", Tool::Sfdisk, 2, 1, Damage::Zeroed},
    {"parted_second_zeroed", Tool::Parted, 3, 1, Damage::Zeroed},
    {"parted_first_mark_lost", Tool::Parted, 3, 0, Damage::MarkLost},
};

// A primary FAT16 partition, then the extended partition with the logical
// ones: 16 MiB FAT16, 36 MiB FAT32 (one-sector clusters keep it FAT32),
// 16 MiB FAT16.
constexpr uint64_t DiskMegabytes = 100;

bool MakePartitions(media::Media& m, const ExtendedCase& c) {
    if (!m.NewDisk(DiskMegabytes)) {
        return false;
    }
    if (c.tool == Tool::Sfdisk) {
        std::string script = ",16M,6\n,,5\n,16M,6\n,36M,c\n";
        if (c.logicals == 3) {
            script += ",16M,6\n";
        }
        return m.Sfdisk(0, script);
    }
    std::string commands =
        "mklabel msdos mkpart primary fat16 1MiB 17MiB mkpart extended 17MiB 100% "
        "mkpart logical fat16 18MiB 34MiB mkpart logical fat32 35MiB 71MiB";
    if (c.logicals == 3) {
        commands += " mkpart logical fat16 72MiB 88MiB";
    }
    return m.Parted(0, commands);
}

bool MakeVolumes(media::Media& m, const ExtendedCase& c) {
    // sfdisk -d lists the primary, the extended partition, then the logicals.
    const char* options[] = {"-F 16", "-F 16", "-F 32 -s 1", "-F 16"};
    const int numbers[] = {1, 3, 4, 5};
    for (int i = 0; i < 1 + c.logicals; ++i) {
        if (!m.Fat(0, numbers[i], options[i]) || !m.Fill()) {
            return false;
        }
    }
    return true;
}

// The extended partition sectors of the disk in chain order, read from the
// image as the tools wrote them.
std::vector<uint64_t> ChainSectors(const fs::path& image) {
    std::vector<uint64_t> chain;
    const std::vector<uint8_t> mbr = test::ReadBytesAt(image, 0, 512);
    uint64_t extended = 0;
    for (int i = 0; i < 4; ++i) {
        const uint8_t type = mbr[0x1BE + 16 * i + 4];
        if (type == 0x05 || type == 0x0F) {
            extended = LoadU32(mbr.data(), 0x1BE + 16 * i + 8);
        }
    }
    for (uint64_t at = extended; at != 0 && chain.size() < 8;) {
        chain.push_back(at);
        const std::vector<uint8_t> sector = test::ReadBytesAt(image, at * 512, 512);
        const uint32_t link = LoadU32(sector.data(), 0x1CE + 8);
        at = sector[0x1CE + 4] == 0x05 ? extended + link : 0;
    }
    return chain;
}

void ApplyDamage(const fs::path& image, uint64_t sector, Damage damage) {
    std::vector<uint8_t> bytes = test::ReadBytesAt(image, sector * 512, 512);
    switch (damage) {
        case Damage::Zeroed:
        case Damage::ZeroedWithBootSector: bytes.assign(512, 0); break;
        case Damage::MarkLost:
            bytes[0x1FE] = 0;
            bytes[0x1FF] = 0;
            break;
        case Damage::Garbled: {
            const std::vector<uint8_t> noise = test::Pattern(64, 0x5EC7);
            std::copy(noise.begin(), noise.end(), bytes.begin() + 0x1BE);
            break;
        }
    }
    ASSERT_TRUE(test::WriteBytesAt(image, sector * 512, bytes));
}

// The start and size of every partition that `sfdisk -d` lists.
std::vector<std::pair<uint64_t, uint64_t>> Places(const std::string& dump) {
    std::vector<std::pair<uint64_t, uint64_t>> places;
    for (size_t at = dump.find("start="); at != std::string::npos; at = dump.find("start=", at + 1)) {
        const size_t size = dump.find("size=", at);
        places.emplace_back(std::strtoull(dump.c_str() + at + 6, nullptr, 10),
                            size == std::string::npos ? 0 : std::strtoull(dump.c_str() + size + 5, nullptr, 10));
    }
    return places;
}

// The disk of a case: made, filled, copied as it was, then damaged.
class ExtendedSectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::HaveTools("mkfs.fat fsck.fat mcopy mmd sfdisk parted")) {
            GTEST_SKIP() << "needs mkfs.fat, fsck.fat, mtools, sfdisk and parted";
        }
    }

    void Make(const ExtendedCase& c) {
        ASSERT_TRUE(MakePartitions(media, c) && MakeVolumes(media, c)) << media.error;
        ASSERT_TRUE(media::CopySparse(Image(), Made()));
        chain = ChainSectors(Image());
        ASSERT_EQ(chain.size(), static_cast<size_t>(c.logicals)) << media::TableDump(Image());
        damagedSector = chain[static_cast<size_t>(c.damaged)];
        ApplyDamage(Image(), damagedSector, c.damage);
        if (c.damage == Damage::ZeroedWithBootSector) {
            const uint64_t boot = media.Volumes()[static_cast<size_t>(1 + c.damaged)].firstSector;
            ASSERT_TRUE(test::WriteBytesAt(Image(), boot * 512, std::vector<uint8_t>(512, 0)));
            // STEP 4 writes the boot record back from its backup: the boot
            // sector, the information sector and the third sector.
            mended = {boot, boot + 1, boot + 2};
        }
        mended.push_back(damagedSector);
    }

    fs::path Image() const { return media.Disk(0); }
    fs::path Made() const { return scratch / "made.img"; }

    // True when the two images differ nowhere but in the sectors `mended`.
    bool SameButMended(const fs::path& a, const fs::path& b) const {
        const std::vector<uint8_t> x = test::ReadBytes(a);
        const std::vector<uint8_t> y = test::ReadBytes(b);
        if (x.size() != y.size()) {
            return false;
        }
        for (size_t i = 0; i < x.size(); ++i) {
            if (x[i] != y[i] && std::find(mended.begin(), mended.end(), i / 512) == mended.end()) {
                return false;
            }
        }
        return true;
    }

    test::ScratchDir scratch{"extended"};
    media::Media media{scratch.path()};
    std::vector<uint64_t> chain;
    uint64_t damagedSector = 0;
    // The sectors the damage reached, which the repair writes.
    std::vector<uint64_t> mended;
};

class DamagedExtendedSector : public ExtendedSectorTest, public ::testing::WithParamInterface<ExtendedCase> {};

TEST_P(DamagedExtendedSector, IsRebuiltFromItsVolumeAndEveryPartitionComesBackAsItWasMade) {
    const ExtendedCase& c = GetParam();
    Make(c);
    const test::DrivenRun run = test::DriveWizard({Image()}, Answers::Enter, false, test::Step2::KeepFat);
    std::printf("[ extended ] %s: status %d, %d sectors written, keys %s; boxes %s\n", c.name, run.status,
                run.log.writes, run.keys.c_str(), run.log.BoxTrail().c_str());
    EXPECT_EQ(run.log.failedWrites, 0);
    ASSERT_TRUE(run.log.Showed(57)) << run.log.BoxTrail();
    EXPECT_FALSE(run.log.Showed(58)) << run.log.BoxTrail();
    ASSERT_TRUE(run.log.Completed(3)) << run.log.BoxTrail();
    // STEP 3 wrote the damaged sector (and STEP 4 a lost boot record),
    // nothing else.
    EXPECT_EQ(run.log.writes, static_cast<int>(mended.size()));
    EXPECT_TRUE(SameButMended(Image(), Made()));
    if (c.damage == Damage::MarkLost) {
        // Its entries were sound: only the mark came back.
        EXPECT_TRUE(media::SameBytes(Image(), Made()));
    }

    // Every partition where it was made, of the size it was made (the
    // type of a rebuilt entry follows from its volume).
    const std::string before = media::TableDump(Made());
    const std::string after = media::TableDump(Image());
    EXPECT_EQ(Places(after), Places(before)) << after << "\nmade as\n" << before;
    for (const media::FatVolume& v : media.Volumes()) {
        std::string report;
        EXPECT_TRUE(corpus::FsckClean(corpus::VolumeFile{Image(), v.firstSector, static_cast<uint32_t>(v.sectors)},
                                      scratch.path(), report))
            << "the volume at " << v.firstSector << ":\n"
            << report;
        const auto files = media::ReadFiles(Image(), v.firstSector, scratch.path());
        ASSERT_TRUE(files.has_value()) << "the volume at " << v.firstSector;
        EXPECT_EQ(media::Intact(v.files, *files).size(), v.files.size()) << "the volume at " << v.firstSector;
    }
}

// The volumes that the disk's table reaches: an entry starts at the
// volume's first sector and mtools reads every one of its files back.
size_t ReachedVolumes(const std::vector<media::FatVolume>& volumes, const fs::path& image, const fs::path& scratch) {
    const std::vector<std::pair<uint64_t, uint64_t>> places = Places(media::TableDump(image));
    size_t reached = 0;
    for (const media::FatVolume& v : volumes) {
        const bool listed =
            std::any_of(places.begin(), places.end(), [&](const auto& p) { return p.first == v.firstSector; });
        const auto files = listed ? media::ReadFiles(image, v.firstSector, scratch) : std::nullopt;
        reached += files && media::Intact(v.files, *files).size() == v.files.size() ? 1 : 0;
    }
    return reached;
}

TEST_P(DamagedExtendedSector, TheWizardBringsBackEveryVolumeTestdiskBringsBack) {
    if (!test::HaveTools("testdisk")) {
        GTEST_SKIP() << "needs testdisk";
    }
    const ExtendedCase& c = GetParam();
    Make(c);
    const fs::path copy = scratch / "testdisk.img";
    ASSERT_TRUE(media::CopySparse(Image(), copy));
    // testdisk's scripted search and write: every partition it finds goes
    // into the table as its search lists it.
    std::string out;
    ASSERT_EQ(test::RunCommand("cd " + test::Quote(scratch.path()) + " && testdisk /cmd " + test::Quote(copy) +
                                   " partition_i386,analyze,search,noconfirm,write </dev/null",
                               out),
              0)
        << out;
    const size_t byTestdisk = ReachedVolumes(media.Volumes(), copy, scratch.path());
    const test::DrivenRun run = test::DriveWizard({Image()}, Answers::Enter, false, test::Step2::KeepFat);
    ASSERT_TRUE(run.log.Completed(3)) << run.log.BoxTrail();
    const size_t byWizard = ReachedVolumes(media.Volumes(), Image(), scratch.path());
    std::printf("[ extended ] %s: testdisk brings back %zu of %zu volumes, the wizard %zu\n", c.name, byTestdisk,
                media.Volumes().size(), byWizard);
    EXPECT_GE(byWizard, byTestdisk);
    EXPECT_EQ(byWizard, media.Volumes().size());
}

INSTANTIATE_TEST_SUITE_P(Disks, DamagedExtendedSector, ::testing::ValuesIn(extendedCases), test::ParamName());

// A damaged sector whose own volume is gone as well (its first 2048 sectors
// cleared: boot record, FAT32 backup, both FATs): the disk shows nothing
// that sector described, so it is named and the disk left as it was.
struct UnconfirmedCase {
    const char* name;
    int logicals;
    int damaged;
};

void PrintTo(const UnconfirmedCase& c, std::ostream* os) { *os << c.name; }

const UnconfirmedCase unconfirmedCases[] = {
    // The next logical volume and its sound sector follow: that volume is
    // not the damaged sector's.
    {"volume_lost_before_another", 3, 1},
    // Nothing follows it.
    {"last_volume_lost", 2, 1},
};

class UnconfirmedExtendedSector : public ExtendedSectorTest, public ::testing::WithParamInterface<UnconfirmedCase> {};

TEST_P(UnconfirmedExtendedSector, IsNamedAndTheDiskIsLeftByteForByte) {
    const UnconfirmedCase& u = GetParam();
    Make({u.name, Tool::Sfdisk, u.logicals, u.damaged, Damage::Zeroed});
    const media::FatVolume& lost = media.Volumes()[static_cast<size_t>(1 + u.damaged)];
    ASSERT_TRUE(test::WriteBytesAt(Image(), lost.firstSector * 512, std::vector<uint8_t>(2048 * 512, 0)));
    const fs::path damaged = scratch / "damaged.img";
    ASSERT_TRUE(media::CopySparse(Image(), damaged));

    const test::DrivenRun run = test::DriveWizard({Image()}, Answers::Enter, false, test::Step2::KeepFat);
    std::printf("[ extended ] %s: status %d, boxes %s\n", u.name, run.status, run.log.BoxTrail().c_str());
    ASSERT_TRUE(run.log.Showed(58)) << run.log.BoxTrail();
    EXPECT_FALSE(run.log.Showed(57)) << run.log.BoxTrail();
    const std::string text = [&] {
        for (const corpus::BoxEvent& b : run.log.boxes) {
            if (b.number == 58) {
                return b.text;
            }
        }
        return std::string();
    }();
    EXPECT_NE(text.find("at sector " + std::to_string(damagedSector) + " "), std::string::npos) << text;
    EXPECT_NE(text.find("all its 512 bytes are zero"), std::string::npos) << text;
    EXPECT_EQ(run.log.writes, 0);
    EXPECT_TRUE(media::SameBytes(Image(), damaged));
}

INSTANTIATE_TEST_SUITE_P(Disks, UnconfirmedExtendedSector, ::testing::ValuesIn(unconfirmedCases), test::ParamName());

}  // namespace
