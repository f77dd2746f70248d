// STEP 5 against the volume on the disk: a FAT rebuilt with a geometry
// that is not the volume's is not written.  A FAT12/FAT16 root directory of
// other than 512 entries puts the clusters elsewhere than the program
// addresses them; a boot record whose FAT size is not the one of the copies
// on the disk would write past the FATs; a boot record in memory whose
// layout contradicts the one on the disk describes another volume.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "platform/bytes.h"
#include "tests/rebuild/rebuild_fixture.h"
#include "tests/support/params.h"
#include "volume/boot.h"

namespace {

using rebuildtest::FatBits;
using rebuildtest::Machine;
using rebuildtest::MakeDisk;

struct Refusal {
    const char* name;
    FatBits bits;
    uint16_t rootEntries;                         // of the volume the builder makes
    std::function<void(uint8_t*)> onDisk;         // damage to the boot sector on the disk
    std::function<void(LogicalDrive&)> inMemory;  // damage to the record in memory
};
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

void OneMoreFatSector(uint8_t* boot) {
    StoreU16(boot, Bpb::fatSize16, static_cast<uint16_t>(LoadU16(boot, Bpb::fatSize16) + 1));
}

class LayoutRefusal : public ::testing::TestWithParam<Refusal> {};
INSTANTIATE_TEST_SUITE_P(
    Volumes, LayoutRefusal,
    ::testing::Values(Refusal{"RootOf1024Entries", FatBits::Fat16, 1024, nullptr, nullptr},
                      // The disk's boot sector and the record agree, the FAT copies do not.
                      Refusal{"FatSizeOneTooLarge", FatBits::Fat16, 512, OneMoreFatSector, nullptr},
                      Refusal{"Fat32SizeOneTooLarge", FatBits::Fat32, 512,
                              [](uint8_t* boot) { StoreU32(boot, Bpb::fatSize32, LoadU32(boot, Bpb::fatSize32) + 1); },
                              nullptr},
                      Refusal{"ClusterSizeOtherThanTheDisks", FatBits::Fat16, 512, nullptr,
                              [](LogicalDrive& d) { d.bootRecord[Bpb::sectorsPerCluster] = 8; }}),
    test::ParamName());

TEST_P(LayoutRefusal, NothingIsWritten) {
    auto options = rebuildtest::OptionsFor(GetParam().bits);
    options.rootEntries = GetParam().rootEntries;
    auto disk = MakeDisk(GetParam().bits, options);
    disk->AddFile("DIR/A.BIN", 5000);
    if (GetParam().onDisk) {
        GetParam().onDisk(disk->VolumeSector(0));
    }
    Machine m(*disk, GetParam().bits);
    ASSERT_TRUE(m.loaded);
    if (GetParam().inMemory) {
        GetParam().inMemory(m.drive);
    }
    m.t.Key(rebuildtest::KeyAck);
    EXPECT_EQ(m.Write(), -1);
    EXPECT_EQ(m.Boxes(), std::vector<int>{44});
    EXPECT_TRUE(m.WrittenSectors().empty());
}

// The same volume with its own boot record is written.
TEST(FatWriteLayout, TheVolumesOwnLayoutIsWritten) {
    for (FatBits bits : {FatBits::Fat12, FatBits::Fat16, FatBits::Fat32}) {
        auto disk = MakeDisk(bits);
        disk->AddFile("DIR/A.BIN", 5000);
        Machine m(*disk, bits);
        ASSERT_TRUE(m.loaded);
        EXPECT_EQ(m.Write(), 0) << static_cast<int>(bits);
        EXPECT_FALSE(m.WrittenSectors().empty());
    }
}

}  // namespace
