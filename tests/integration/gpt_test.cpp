// GUID partition tables made by sgdisk, read as the program reads them:
// both copies checked by their CRC32, the FAT-capable entries listed, a
// damaged copy passed over for the other.
#include "disk/gpt.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/context.h"
#include "disk/bios.h"
#include "mem/memory.h"
#include "platform/disk.h"
#include "tests/support/files.h"
#include "tests/support/outside_tools.h"
#include "tests/support/test_machine.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t diskSectors = 128 * 2048;  // 128 MiB

// A sparse disk image whose GPT sgdisk made: an EFI system partition, a
// Linux partition, a basic data partition.
struct GptDisk {
    GptDisk() {
        { std::ofstream file(path()); }
        fs::resize_file(path(), diskSectors * 512);
        std::string out;
        ok = test::RunCommand(
                 "sgdisk -n 1:2048:+32M -t 1:ef00 -n 2:0:+16M -t 2:8300 -n 3:0:0 -t 3:0700 " + test::Quote(path()),
                 out) == 0;
        EXPECT_TRUE(ok) << out;
    }
    fs::path path() const { return dir / "gpt.img"; }
    void Flip(uint64_t lba, size_t offset) {
        std::fstream file(path(), std::ios::binary | std::ios::in | std::ios::out);
        file.seekg(static_cast<std::streamoff>(lba * 512 + offset));
        char c = 0;
        file.read(&c, 1);
        c = static_cast<char>(c ^ 0x20);
        file.seekp(static_cast<std::streamoff>(lba * 512 + offset));
        file.write(&c, 1);
    }
    // The table as the program reads it from BIOS disk 80h.
    bool Read(GptContents& contents) {
        test::TestMachine t;
        pc::DiskOptions options;
        options.disks = {pc::DiskSpec{path().string(), {}}};
        EXPECT_EQ(pc::AttachDisks(t.machine, options), "");
        AppContext ctx{};
        uint16_t index = 0;
        EXPECT_EQ(CreatePhysicalDrive(&ctx, 0x80, &index), 0);
        const auto* drive = static_cast<const PhysicalDrive*>(ctx.physicalDrives->data);
        EXPECT_EQ(DiskTotalSectors(drive), diskSectors);
        const bool read = ReadGpt(drive, DiskTotalSectors(drive), &contents);
        ListFreeAll(ctx.physicalDrives);
        EXPECT_TRUE(t.Events("write").empty());
        return read;
    }

    test::ScratchDir dir;
    bool ok = false;
};

class Gpt : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::HaveTools("sgdisk")) {
            GTEST_SKIP() << "needs sgdisk";
        }
    }
};

void ExpectTheFatEntries(const GptContents& c) {
    ASSERT_EQ(c.volumeCount, 2);
    EXPECT_EQ(c.volumes[0].firstLba, 2048u);
    EXPECT_EQ(c.volumes[0].lastLba, 2048u + 32 * 2048 - 1);
    EXPECT_EQ(c.volumes[0].type, GptVolumeType::EfiSystem);
    EXPECT_EQ(c.volumes[0].entryIndex, 0);
    EXPECT_EQ(c.volumes[1].firstLba, 2048u + 48 * 2048);
    EXPECT_EQ(c.volumes[1].type, GptVolumeType::BasicData);
    EXPECT_EQ(c.volumes[1].entryIndex, 2);
}

TEST_F(Gpt, BothCopiesAreCheckedAndTheFatCapableEntriesListed) {
    GptDisk disk;
    ASSERT_TRUE(disk.ok);
    GptContents c;
    ASSERT_TRUE(disk.Read(c));
    EXPECT_TRUE(c.primarySound);
    EXPECT_TRUE(c.backupSound);
    ExpectTheFatEntries(c);
}

TEST_F(Gpt, ADamagedCopyIsPassedOverForTheOther) {
    struct Case {
        const char* what;
        uint64_t lba;
        size_t offset;
        bool primary, backup;
    } cases[] = {
        {"primary header", 1, 40, false, true},
        {"primary entries", 2, 32, false, true},
        {"backup header", diskSectors - 1, 40, true, false},
        {"backup entries", diskSectors - 33, 32, true, false},
    };
    for (const Case& k : cases) {
        GptDisk disk;
        ASSERT_TRUE(disk.ok);
        disk.Flip(k.lba, k.offset);
        GptContents c;
        ASSERT_TRUE(disk.Read(c)) << k.what;
        EXPECT_EQ(c.primarySound, k.primary) << k.what;
        EXPECT_EQ(c.backupSound, k.backup) << k.what;
        ExpectTheFatEntries(c);
    }
    GptDisk both;
    ASSERT_TRUE(both.ok);
    both.Flip(1, 40);
    both.Flip(diskSectors - 1, 40);
    GptContents c;
    EXPECT_FALSE(both.Read(c));
    EXPECT_EQ(c.volumeCount, 0);
}

TEST(Crc32, MatchesTheCheckValueOfTheStandard) {
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(Crc32(digits, sizeof digits), 0xCBF43926u);
    EXPECT_EQ(Crc32(digits, 0), 0u);
}

}  // namespace
