#include "disk/media_volumes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "app/context.h"
#include "app/step1.h"
#include "disk/drives.h"
#include "disk/partition.h"
#include "tests/support/volume_fixture.h"
#include "tools/image/fat_volume.h"
#include "tools/image/image.h"

namespace {

using diskimage::DiskImage;
using diskimage::Geometry;

constexpr uint32_t diskSectors = 40 * 16 * 63;

// A FAT16 volume with a label entry in its root directory, formatted over
// the whole disk (from sector 0) or in a partition of a DOS table.
diskimage::FatVolume Format(DiskImage& image, uint32_t start) {
    diskimage::VolumeOptions options;
    options.label = "WHOLE DISK";
    options.hiddenSectors = start;
    std::string error;
    auto volume = diskimage::FormatFatVolume(image.bytes(), start, diskSectors - start, options, error);
    EXPECT_TRUE(volume.has_value()) << error;
    return *volume;
}

// Sector 0 as the walk meets it: a volume formatted whole is its disk's one
// drive from sector 0, whether its FAT copies are sound or both lost; a
// master boot record or a boot sector that belongs to a volume further on
// is never taken for one.
TEST(WholeDiskVolumes, AVolumeFormattedWholeIsADriveFromSectorZeroAndNothingElseIs) {
    struct Case {
        const char* what;
        void (*make)(DiskImage&);
        bool whole;
    };
    const Case cases[] = {
        {"a volume formatted whole", [](DiskImage& image) { (void)Format(image, 0); }, true},
        {"a volume formatted whole, both FAT copies cleared",
         [](DiskImage& image) {
             diskimage::FatVolume v = Format(image, 0);
             diskimage::ZeroFatCopy(v, 0);
         },
         true},
        {"a volume at sector 63 whose FATs are cleared, its boot sector copied over sector 0",
         [](DiskImage& image) {
             diskimage::FatVolume v = Format(image, 63);
             diskimage::ZeroFatCopy(v, 0);
             std::copy(image.Sector(63), image.Sector(64), image.Sector(0));
         },
         false},
        {"a master boot record whose entries were cleared, before a volume whose FATs are cleared",
         [](DiskImage& image) {
             diskimage::DosLayout layout;
             layout.primary = diskimage::VolumeSpec{20};
             const auto built = diskimage::BuildDosPartitions(image, layout);
             std::string error;
             auto v = diskimage::FormatFatVolume(image, built.volumes.at(0), diskimage::VolumeOptions{}, error);
             ASSERT_TRUE(v.has_value()) << error;
             diskimage::ZeroFatCopy(*v, 0);
             std::fill(image.Sector(0) + PartitionTableOffset, image.Sector(0) + PartitionSignatureOffset, uint8_t{0});
         },
         false},
    };
    for (const Case& c : cases) {
        DiskImage image(Geometry{40, 16, 63});
        c.make(image);
        test::TestMachine m;
        ASSERT_NO_FATAL_FAILURE(test::DiscoverDrives(
            m, image, {test::KeyAck, test::KeyAck, test::KeyAck, test::KeyAck, test::KeyAck, test::KeyAck}));
        int fromSectorZero = 0, records = 0;
        for (ListNode* node = appContext->logicalDrives; node != nullptr; node = node->next) {
            const auto* record = static_cast<const LogicalDrive*>(node->data);
            ++records;
            if (IsWholeDiskVolume(record)) {
                ++fromSectorZero;
                EXPECT_TRUE(HasFatVolume(record)) << c.what;
                EXPECT_EQ(record->partitionStatus, 0u) << c.what;
                EXPECT_EQ(VolumeSectorCount(record), diskSectors) << c.what;
            }
        }
        EXPECT_EQ(fromSectorZero, c.whole ? 1 : 0) << c.what;
        if (c.whole) {
            EXPECT_EQ(records, 1) << c.what;
        }
        EXPECT_TRUE(m.Events("write").empty()) << c.what;
    }
}

}  // namespace
