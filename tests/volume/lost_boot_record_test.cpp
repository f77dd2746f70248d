#include "volume/lost_boot_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/support/params.h"
#include "tests/support/volume_fixture.h"

namespace {

using diskimage::FatBits;

// What the probe made of a volume, as one record to compare whole.
struct Shown {
    bool found = false;
    uint32_t start = 0;
    uint32_t sectors = 0;
    uint32_t fatBits = 0;
    bool fromBackup = false;
    bool operator==(const Shown&) const = default;
};
void PrintTo(const Shown& s, std::ostream* os) {
    *os << (s.found ? "found" : "not found") << " start " << s.start << " sectors " << s.sectors << " FAT" << s.fatBits
        << (s.fromBackup ? " by its backup" : "");
}

enum class Expect { ByFats, ByBackup, Nothing };

struct Case {
    const char* name;
    FatBits bits;
    std::vector<uint32_t> cleared;  // sectors of the volume cleared; the FAT copies below too
    uint32_t clearedFatCopy;        // 0: none, 1 or 2
    Expect expect;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class LostBootRecord : public testing::TestWithParam<Case> {};

// The volume of the partition with its boot sector cleared, as the disk
// still shows it: by its FAT32 backup boot record (the volume's own size),
// else by its FAT copies (the partition's size; FAT32 also by its
// information sector); nothing where those are gone too.  Nothing is
// written.
TEST_P(LostBootRecord, TheVolumeIsShownByWhatTheDiskKeeps) {
    const Case& c = GetParam();
    auto disk = test::MakeFatDisk(c.bits);
    diskimage::FatVolume& v = disk->fat;
    for (const uint32_t sector : c.cleared) {
        std::fill(disk->VolumeSector(sector), disk->VolumeSector(sector) + 512, uint8_t{0});
    }
    if (c.clearedFatCopy != 0) {
        diskimage::ZeroFatCopy(v, c.clearedFatCopy);
    }
    test::VolumeMachine m(disk->image);
    ASSERT_TRUE(m.started);

    FoundVolume found;
    Shown shown;
    shown.found = ConfirmLostBootRecord(&m.drive, &found);
    if (shown.found) {
        shown = {true, found.start, found.sectors, found.fatBits, found.fromBackup};
    }
    Shown expected;
    if (c.expect != Expect::Nothing) {
        const bool backup = c.expect == Expect::ByBackup;
        expected = {true, disk->Lba(0), backup ? v.layout.totalSectors : static_cast<uint32_t>(disk->extent.sectors),
                    static_cast<uint32_t>(c.bits), backup};
    }
    EXPECT_EQ(shown, expected);
    EXPECT_TRUE(m.t.Events("write").empty());
}

const Case cases[] = {
    {"fat12_boot_sector_cleared", FatBits::Fat12, {0}, 0, Expect::ByFats},
    {"fat16_boot_sector_cleared", FatBits::Fat16, {0}, 0, Expect::ByFats},
    {"fat32_boot_sector_cleared", FatBits::Fat32, {0}, 0, Expect::ByBackup},
    {"fat32_boot_sector_and_backup_cleared", FatBits::Fat32, {0, 6}, 0, Expect::ByFats},
    {"fat32_boot_records_cleared_information_backup_kept", FatBits::Fat32, {0, 1, 6}, 0, Expect::ByFats},
    // Without a backup or an information sector a FAT32 FAT is not told
    // from the start of a FAT of another width.
    {"fat32_boot_records_and_information_sectors_cleared", FatBits::Fat32, {0, 1, 6, 7}, 0, Expect::Nothing},
    // The first copy alone does not say where the second begins.
    {"fat16_boot_sector_and_second_copy_cleared", FatBits::Fat16, {0}, 2, Expect::Nothing},
    {"fat16_boot_sector_and_first_copy_cleared", FatBits::Fat16, {0}, 1, Expect::Nothing},
};
INSTANTIATE_TEST_SUITE_P(Cases, LostBootRecord, testing::ValuesIn(cases), test::ParamName());

}  // namespace
