// Disks for the tests of the file-system kind, the boot validation and the
// boot rebuild: one primary partition from head 1 of cylinder 0, formatted
// by the image builder or left as the test writes it, attached to a started
// test machine, and the LogicalDrive record of its volume as drive
// discovery makes it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "disk/partition.h"
#include "platform/bytes.h"
#include "tests/support/volume_fixture.h"
#include "tools/image/fat_volume.h"
#include "tools/image/image.h"

namespace boottest {

using test::Heads;
using test::KeyAck;
using test::KeyNo;
using test::KeyYes;
using test::SectorsPerTrack;

// A partitioned disk whose volume the image builder formatted, or not.
struct BootDisk : test::PartitionedDisk {
    std::optional<diskimage::FatVolume> volume;

    uint8_t* Entry() { return image.Sector(0) + EntryOffset(0); }
};

// A disk of `cylinders` cylinders whose primary partition fills it; with
// options, its volume is formatted by the image builder.
inline BootDisk MakeDisk(uint16_t cylinders, std::optional<diskimage::VolumeOptions> options = {}) {
    BootDisk disk{test::MakePartitionedDisk(cylinders), std::nullopt};
    if (options) {
        std::string error;
        disk.volume = diskimage::FormatFatVolume(disk.image, disk.extent, *options, error);
        EXPECT_TRUE(disk.volume.has_value()) << error;
    }
    return disk;
}

inline diskimage::VolumeOptions Style(diskimage::FatBits fat, diskimage::BootStyle style, uint8_t perCluster = 0) {
    diskimage::VolumeOptions o;
    o.fat = fat;
    o.style = style;
    o.sectorsPerCluster = perCluster;
    return o;
}

// The numbers of the bits set in a status word, each followed by a blank:
// "14 15 16 ".
inline std::string Bits(uint32_t word) {
    std::string text;
    for (int bit = 0; bit < 32; ++bit) {
        if ((word >> bit) & 1) {
            text += std::to_string(bit) + " ";
        }
    }
    return text;
}

// A started machine with the disk as BIOS disk 80h and the record of its
// volume.  The machine has its own copy of the disk.
struct BootMachine : test::VolumeMachine {
    explicit BootMachine(const BootDisk& disk, uint8_t driveIndex = 2)
        : VolumeMachine(disk.image, driveIndex), firstSector(static_cast<uint32_t>(disk.extent.firstSector)) {}

    std::vector<uint8_t> VolumeSector(uint32_t relative) { return disk().SectorSeen(firstSector + relative); }
    // Sectors written so far (the host logs every write).
    size_t Writes() const { return t.Events("write").size(); }

    uint32_t firstSector = 0;
};

}  // namespace boottest
