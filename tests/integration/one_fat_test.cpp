// Volumes of one FAT copy, as mkfs.fat -f 1 makes them (small media, some
// cameras): a floppy formatted whole (FAT12), FAT16 and FAT32 on sfdisk
// partitions, filled by mtools.  Each case runs the whole wizard twice, with
// Enter and with Yes to every question (tests/support/wizard_driver.h).
//
//   - A sound volume is judged sound: STEP 1 finds nothing to repair
//     (message 9) and the disk comes out byte for byte unchanged.
//   - A volume whose one FAT is damaged (a link out of range, a file's
//     chain run into another file's clusters) is repaired: STEP 5 writes
//     the one copy and no other sector of the disk changes (nothing over the
//     root directory or the data where a second copy would lie), fsck.fat -n
//     finds nothing, and every file reads back by mtools.
//   - A volume of two copies whose FAT count says one is not taken for a
//     one-FAT volume: STEP 1 finds work, and its second copy is never
//     written over.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/media.h"
#include "tests/support/outside_tools.h"
#include "tests/support/params.h"
#include "tests/support/wizard_driver.h"
#include "tools/image/fat_files.h"
#include "tools/image/fat_volume.h"

namespace {

using media::Media;
using test::Answers;

constexpr const char* sfdiskTools = "sfdisk mkfs.fat mcopy mmd fsck.fat";
constexpr const char* wholeTools = "mkfs.fat mcopy mmd fsck.fat";

bool Floppy(Media& m) {
    return m.NewDisk(2) && m.Shell("truncate -s 1440K $DISK0") && m.Fat(0, 0, "-F 12 -f 1") && m.Fill();
}
bool Fat16(Media& m) {
    return m.NewDisk(64) && m.Sfdisk(0, "start=2048, type=6") && m.Fat(0, 1, "-F 16 -f 1") && m.Fill();
}
bool Fat32(Media& m) {
    return m.NewDisk(64) && m.Sfdisk(0, "start=2048, type=c") && m.Fat(0, 1, "-F 32 -s 1 -f 1") && m.Fill();
}
// Two copies, as mkfs.fat makes them by default.
bool TwoFat16(Media& m) {
    return m.NewDisk(64) && m.Sfdisk(0, "start=2048, type=6") && m.Fat(0, 1, "-F 16") && m.Fill();
}

enum class Damage {
    None,
    LinkOutOfRange,  // DATA/BIG.BIN's second link names a cluster past the volume's last
    ChainIntoOther,  // DATA/F001.TXT (one cluster) goes on into DATA/BIG.BIN's second cluster
    CountOfOne,      // the FAT count of a volume of two copies says 1
};

struct Case {
    const char* name;
    const char* tools;
    bool (*make)(Media&);
    Damage damage;
};

const Case cases[] = {
    {"floppy_fat12_sound", wholeTools, Floppy, Damage::None},
    {"floppy_fat12_link_out_of_range", wholeTools, Floppy, Damage::LinkOutOfRange},
    {"floppy_fat12_chain_into_another", wholeTools, Floppy, Damage::ChainIntoOther},
    {"sfdisk_fat16_sound", sfdiskTools, Fat16, Damage::None},
    {"sfdisk_fat16_link_out_of_range", sfdiskTools, Fat16, Damage::LinkOutOfRange},
    {"sfdisk_fat16_chain_into_another", sfdiskTools, Fat16, Damage::ChainIntoOther},
    {"sfdisk_fat32_sound", sfdiskTools, Fat32, Damage::None},
    {"sfdisk_fat32_link_out_of_range", sfdiskTools, Fat32, Damage::LinkOutOfRange},
    {"sfdisk_fat32_chain_into_another", sfdiskTools, Fat32, Damage::ChainIntoOther},
    {"sfdisk_fat16_two_copies_count_of_one", sfdiskTools, TwoFat16, Damage::CountOfOne},
};

struct Param {
    const Case* c;
    Answers answers;
    std::string name;
};
void PrintTo(const Param& p, std::ostream* os) { *os << p.name; }

std::vector<Param> Params() {
    std::vector<Param> all;
    for (const Case& c : cases) {
        for (const Answers a : {Answers::Enter, Answers::Yes}) {
            all.push_back(Param{&c, a, std::string(c.name) + "_" + test::AnswersName(a)});
        }
    }
    return all;
}

// The damage, made in the disk's bytes through the image builder's reading
// of the volume; the layout of the volume as its boot record gives it.
bool Apply(Damage d, std::vector<uint8_t>& disk, uint64_t firstSector, diskimage::FatLayout& layout,
           std::string& error) {
    auto v = diskimage::OpenFatVolume(disk, static_cast<uint32_t>(firstSector), error);
    if (!v) {
        return false;
    }
    layout = v->layout;
    const std::vector<uint32_t> big = diskimage::ChainOf(*v, "DATA/BIG.BIN");
    const std::vector<uint32_t> small = diskimage::ChainOf(*v, "DATA/F001.TXT");
    if (big.size() < 3 || small.size() != 1) {
        error = "the files do not have the chains the damage needs";
        return false;
    }
    switch (d) {
        case Damage::None: return true;
        case Damage::LinkOutOfRange: diskimage::WriteFatEntry(*v, big[1], layout.clusterCount + 10); return true;
        case Damage::ChainIntoOther: diskimage::WriteFatEntry(*v, small[0], big[1]); return true;
        case Damage::CountOfOne: disk[firstSector * 512 + 0x10] = 1; return true;
    }
    return false;
}

class OneFat : public testing::TestWithParam<Param> {};

TEST_P(OneFat, IsJudgedAndRepairedByItsOneCopy) {
    const Case& c = *GetParam().c;
    if (!test::HaveTools(c.tools)) {
        GTEST_SKIP() << "needs " << c.tools;
    }
    test::ScratchDir scratch("onefat");
    Media m(scratch.path());
    ASSERT_TRUE(c.make(m)) << m.error;
    const media::FatVolume& v = m.Volumes().at(0);
    const std::filesystem::path image = m.Disk(0);

    std::vector<uint8_t> before = test::ReadBytes(image);
    diskimage::FatLayout layout;
    std::string error;
    ASSERT_TRUE(Apply(c.damage, before, v.firstSector, layout, error)) << error;
    test::WriteBytes(image, before);
    const bool sound = c.damage == Damage::None;
    std::string report;
    if (c.damage != Damage::CountOfOne) {
        ASSERT_EQ(media::FsckKinds(image, v.firstSector, v.sectors, scratch.path(), report).empty(), sound) << report;
    }

    const test::DrivenRun run = test::DriveWizard(m.Disks(), GetParam().answers);
    ASSERT_EQ(run.attachError, "");
    std::printf("[ onefat ] %s: status %d, %d sectors written; boxes %s\n", GetParam().name.c_str(), run.status,
                run.log.writes, run.log.BoxTrail().c_str());
    EXPECT_NE(run.status, 3) << "the run waited for something the driver does not answer";
    EXPECT_EQ(run.log.failedWrites, 0);
    const std::vector<uint8_t> after = test::ReadBytes(image);
    ASSERT_EQ(after.size(), before.size());

    const uint64_t copy1 = v.firstSector + layout.FatStart(1);
    const uint64_t copy2 = copy1 + layout.fatSectors;
    if (c.damage == Damage::CountOfOne) {
        EXPECT_FALSE(run.log.Showed(9)) << run.log.BoxTrail();
        EXPECT_TRUE(std::equal(after.begin() + static_cast<std::ptrdiff_t>(copy2 * 512),
                               after.begin() + static_cast<std::ptrdiff_t>((copy2 + layout.fatSectors) * 512),
                               before.begin() + static_cast<std::ptrdiff_t>(copy2 * 512)))
            << "the second copy was written over";
        return;
    }
    if (sound) {
        EXPECT_TRUE(run.log.Showed(9)) << run.log.BoxTrail();
        EXPECT_TRUE(after == before) << "the disk changed";
        return;
    }
    EXPECT_TRUE(run.log.Completed(5)) << run.log.BoxTrail();
    std::vector<uint64_t> outside;
    for (uint64_t s = 0; s < after.size() / 512; ++s) {
        if ((s < copy1 || s >= copy2) && !std::equal(after.begin() + static_cast<std::ptrdiff_t>(s * 512),
                                                     after.begin() + static_cast<std::ptrdiff_t>((s + 1) * 512),
                                                     before.begin() + static_cast<std::ptrdiff_t>(s * 512))) {
            outside.push_back(s);
        }
    }
    EXPECT_TRUE(outside.empty()) << outside.size() << " sectors outside the FAT copy changed, the first "
                                 << outside.front();
    EXPECT_TRUE(media::FsckKinds(image, v.firstSector, v.sectors, scratch.path(), report).empty()) << report;
    const auto files = media::ReadFiles(image, v.firstSector, scratch.path());
    ASSERT_TRUE(files.has_value());
    EXPECT_EQ(media::Intact(v.files, *files).size(), v.files.size()) << "not every file reads back";
}

INSTANTIATE_TEST_SUITE_P(Media, OneFat, testing::ValuesIn(Params()), test::ParamName());

}  // namespace
