#include "disk/left_alone.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/context.h"
#include "app/step1.h"
#include "disk/drives.h"
#include "disk/partition.h"
#include "platform/bytes.h"
#include "tests/support/volume_fixture.h"
#include "tools/image/fat_volume.h"
#include "tools/image/image.h"

namespace {

using diskimage::DiskImage;
using diskimage::DosLayout;
using diskimage::Geometry;
using diskimage::PartitionEntry;
using diskimage::VolumeSpec;
using test::KeyAck;

// A disk of 40 cylinders of 16 heads and 63 sectors with one primary FAT16
// volume of 20 cylinders, formatted.
DiskImage FatDisk() {
    DiskImage image(Geometry{40, 16, 63});
    DosLayout layout;
    layout.primary = VolumeSpec{20};
    const auto built = diskimage::BuildDosPartitions(image, layout);
    std::string error;
    EXPECT_TRUE(diskimage::FormatFatVolume(image, built.volumes.at(0), diskimage::VolumeOptions{}, error)) << error;
    return image;
}

// Each disk the program leaves alone: STEP 1 shows the message of its
// reason, examines none of its records, asks nothing else and writes
// nothing.
TEST(DisksLeftAlone, EachReasonIsToldAndNothingOnTheDiskIsExamined) {
    struct Case {
        const char* what;
        void (*make)(DiskImage&);
        LeftAlone reason;
        const char* words;  // message 36: what the disk holds
    };
    const Case cases[] = {
        {"a FAT volume without a partition table larger than its disk",
         [](DiskImage& image) {
             std::string error;
             ASSERT_TRUE(diskimage::FormatFatVolume(image.bytes(), 0, 40 * 1008, diskimage::VolumeOptions{}, error))
                 << error;
             StoreU16(image.Sector(0), 0x13, 0);
             StoreU32(image.Sector(0), 0x20, 80 * 1008);
         },
         LeftAlone::Partitionless, nullptr},
        {"a protective GPT entry",
         [](DiskImage& image) {
             image = FatDisk();
             diskimage::StoreEntry(image.Sector(0), 0, PartitionEntry{0, {0, 0, 2}, 0xEE, {39, 15, 63}, 1, 40319});
         },
         LeftAlone::Gpt, nullptr},
        {"a table larger than the disk",
         [](DiskImage& image) {
             image = FatDisk();
             diskimage::StoreEntry(image.Sector(0), 0, PartitionEntry{0x80, {0, 1, 1}, 0x06, {79, 15, 63}, 63, 80577});
         },
         LeftAlone::SmallerThanTable, nullptr},
        {"a Linux partition only",
         [](DiskImage& image) {
             image = FatDisk();
             image.Sector(0)[EntryOffset(0) + EntryType] = 0x83;
             std::fill(image.Sector(63), image.Sector(63) + 512, uint8_t{0});
         },
         LeftAlone::NoFatVolume, "Linux"},
        {"an empty table",
         [](DiskImage& image) {
             image.Sector(0)[510] = 0x55;
             image.Sector(0)[511] = 0xAA;
         },
         LeftAlone::NoFatVolume, "no partition"},
    };
    for (const Case& c : cases) {
        DiskImage image(Geometry{40, 16, 63});
        c.make(image);
        test::TestMachine m;
        ASSERT_NO_FATAL_FAILURE(test::DiscoverDrives(m, image, {KeyAck, KeyAck}));
        EXPECT_EQ(m.InputLeft(), 0u) << c.what;
        const auto boxes = m.Events("box");
        ASSERT_EQ(test::BoxNumbers(boxes), (std::vector<int>{5, static_cast<int>(c.reason)})) << c.what;
        if (c.words != nullptr) {
            EXPECT_NE(boxes[1].find(std::string("it holds: ") + c.words + "."), std::string::npos) << boxes[1];
        }
        for (ListNode* node = appContext->logicalDrives; node != nullptr; node = node->next) {
            const auto* record = static_cast<const LogicalDrive*>(node->data);
            EXPECT_EQ(record->leftAlone, static_cast<uint16_t>(c.reason)) << c.what;
            EXPECT_FALSE(HasFatVolume(record)) << c.what;
            EXPECT_EQ(record->partitionStatus & (StatusDamaged | StatusRebuilt), 0u) << c.what;
        }
        EXPECT_TRUE(m.Events("write").empty()) << c.what;
    }
}

}  // namespace

namespace {

// A FAT volume whose first 64 sectors are zero (its boot sector lost in a
// reserved area as large as an aligning formatter makes it) still shows
// itself further on, here by a FAT's first bytes: it is examined, not left
// alone as an empty partition.
TEST(DisksLeftAlone, AVolumeWhoseFirstSectorsWereLostIsStillExamined) {
    DiskImage image = FatDisk();
    std::fill(image.Sector(63), image.Sector(63 + 100), uint8_t{0});
    const uint8_t fatStart[] = {0xF8, 0xFF, 0xFF, 0xFF};
    std::copy(std::begin(fatStart), std::end(fatStart), image.Sector(63 + 100));
    test::TestMachine m;
    ASSERT_NO_FATAL_FAILURE(test::DiscoverDrives(m, image, {KeyAck, KeyAck, KeyAck, KeyAck}));
    const auto* record = static_cast<const LogicalDrive*>(appContext->logicalDrives->data);
    EXPECT_EQ(record->leftAlone, 0);
    EXPECT_TRUE(HasFatVolume(record));
    const std::vector<int> boxes = test::BoxNumbers(m);
    EXPECT_EQ(std::count(boxes.begin(), boxes.end(), static_cast<int>(LeftAlone::NoFatVolume)), 0);
}

}  // namespace
