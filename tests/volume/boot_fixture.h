// Disks for the tests of the file-system kind, the boot validation and the
// boot rebuild: one primary partition from head 1 of cylinder 0, formatted
// by the image builder or left as the test writes it, attached to a started
// test machine, and the LogicalDrive record of its volume as drive
// discovery makes it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "app/context.h"
#include "disk/drives.h"
#include "disk/partition.h"
#include "platform/bytes.h"
#include "platform/disk.h"
#include "platform/machine.h"
#include "tests/support/test_machine.h"
#include "tools/image/fat_volume.h"
#include "tools/image/image.h"

namespace boottest {

constexpr uint16_t Heads = 16;
constexpr uint16_t SectorsPerTrack = 63;
constexpr uint16_t KeyYes = 0x1559;  // 'Y'
constexpr uint16_t KeyNo = 0x314E;   // 'N'
constexpr uint16_t KeyAck = 0x1C0D;  // Enter

struct BootDisk {
    diskimage::DiskImage image;
    diskimage::Volume extent;
    std::optional<diskimage::FatVolume> volume;

    uint8_t* VolumeSector(uint32_t relative) { return image.Sector(extent.firstSector + relative); }
    uint8_t* Entry() { return image.Sector(0) + EntryOffset(0); }
};

// A disk of `cylinders` cylinders whose primary partition fills it; with
// options, its volume is formatted by the image builder.
inline BootDisk MakeDisk(uint16_t cylinders, std::optional<diskimage::VolumeOptions> options = {}) {
    diskimage::DiskImage image(diskimage::Geometry{cylinders, Heads, SectorsPerTrack});
    diskimage::DosLayout layout;
    layout.primary = diskimage::VolumeSpec{cylinders, 0};
    const diskimage::BuiltLayout built = diskimage::BuildDosPartitions(image, layout);
    BootDisk disk{std::move(image), built.volumes.at(0), std::nullopt};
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

// A started machine with the disk as BIOS disk 80h and the record of its
// volume.  The machine has its own copy of the disk.
struct BootMachine {
    explicit BootMachine(const BootDisk& disk, uint8_t driveIndex = 2) {
        const auto& g = disk.image.geometry();
        t.machine.AttachDisk(
            pc::FixedDisk::FromImage(disk.image.bytes(), pc::DiskGeometry{g.cylinders, g.heads, g.sectors}));
        started = t.StartProgram();
        std::memcpy(drive.partitionSectorRead, disk.image.Sector(0), 512);
        std::memcpy(drive.partitionSectorToWrite, disk.image.Sector(0), 512);
        drive.geometry.biosDriveNumber = 0x80;
        drive.geometry.heads = g.heads;
        drive.geometry.sectorsPerTrack = g.sectors;
        drive.geometry.lastCylinder = static_cast<uint16_t>(g.cylinders - 1);
        drive.geometry.sectorsPerCylinder = uint32_t{g.heads} * g.sectors;
        drive.driveIndex = driveIndex;
        firstSector = static_cast<uint32_t>(disk.extent.firstSector);
    }

    AppContext* ctx() const { return appContext; }
    pc::FixedDisk& disk() { return *t.machine.Disks().at(0); }
    std::vector<uint8_t> VolumeSector(uint32_t relative) { return disk().SectorSeen(firstSector + relative); }
    // The numbers of the message boxes shown so far.
    std::vector<int> Boxes() const {
        std::vector<int> numbers;
        for (const std::string& line : t.Events("box")) {
            numbers.push_back(std::stoi(line.substr(line.find("\"number\":") + 9)));
        }
        return numbers;
    }
    // Sectors written so far (the host logs every write).
    size_t Writes() const { return t.Events("write").size(); }

    test::TestMachine t;
    LogicalDrive drive{};
    uint32_t firstSector = 0;
    bool started = false;
};

}  // namespace boottest
