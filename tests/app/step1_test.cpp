// STEP 1's analysis of the volumes: a boot rebuild that finds no cluster
// size for its volume ends the whole program.
#include "app/step1.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "disk/drives.h"
#include "disk/partition.h"
#include "platform/bytes.h"
#include "platform/disk.h"
#include "tests/support/files.h"
#include "tests/support/volume_fixture.h"

namespace {

// A sparse disk of 262 cylinders of 255 heads and 63 sectors whose one FAT16
// partition (type 06h) fills it from head 1 of cylinder 0: 4208967 sectors,
// more than the 4194303 that a FAT16 rebuild's largest cluster can count.
// The volume's boot sector is filled with F6h, as a formatter of old left
// the sectors it did not write: no boot record is left there.
std::filesystem::path MakeLargeFat16Disk(const test::ScratchDir& scratch) {
    constexpr uint32_t cylinders = 262, heads = 255, sectors = 63;
    std::vector<uint8_t> mbr(512, 0);
    uint8_t* entry = mbr.data() + EntryOffset(0);
    entry[EntryStartHead] = 1;
    uint16_t word = 0;
    PackChs(&word, 0, 1);
    StoreU16(entry, EntryStartChs, word);
    entry[EntryType] = 0x06;
    entry[EntryEndHead] = heads - 1;
    PackChs(&word, cylinders - 1, sectors);
    StoreU16(entry, EntryEndChs, word);
    StoreU32(entry, EntryRelativeSector, sectors);
    StoreU32(entry, EntryTotalSectors, cylinders * heads * sectors - sectors);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    const std::filesystem::path path = scratch / "large.img";
    test::MakeSparseFile(path, uint64_t{cylinders} * heads * sectors * 512);
    EXPECT_TRUE(test::WriteBytesAt(path, 0, mbr));
    EXPECT_TRUE(test::WriteBytesAt(path, uint64_t{sectors} * 512, std::vector<uint8_t>(512, 0xF6)));
    return path;
}

TEST(DiscoverLogicalDrives, ABootRebuildWithoutAClusterSizeEndsTheProgramWithStatus4) {
    test::ScratchDir scratch("step1");
    std::string error;
    auto disk = pc::FixedDisk::Open(pc::DiskSpec{MakeLargeFat16Disk(scratch).string(), {}}, false, error);
    ASSERT_NE(disk, nullptr) << error;
    test::TestMachine t;
    t.machine.AttachDisk(std::move(disk));
    ASSERT_TRUE(t.StartProgram());
    t.Keys({test::KeyAck, KeyEnter, test::KeyAck});  // message 5, the kind dialog (FAT16), message 25
    int status = -1;
    try {
        ASSERT_EQ(BuildPhysicalDriveList(appContext), 0);
        DiscoverLogicalDrives(appContext);
    } catch (const pc::ProgramExit& e) {
        status = e.status;
    } catch (const pc::InputExhausted&) {
        ADD_FAILURE() << "waited for more input";
    }
    EXPECT_EQ(status, 4);
    EXPECT_EQ(test::BoxNumbers(t), (std::vector<int>{5, 25}));
    EXPECT_FALSE(t.machine.GraphicsMode());  // ExitApplication returned to text mode
    EXPECT_TRUE(t.Events("write").empty());
}

}  // namespace
