// Volumes for the tests of the FAT image, the directory tree and the FAT
// checks: a partitioned disk with one FAT volume made by the image builder,
// attached to a started test machine, and the LogicalDrive record of that
// volume with its boot record read as STEP 1 reads it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/context.h"
#include "disk/drives.h"
#include "platform/disk.h"
#include "platform/machine.h"
#include "tests/support/test_machine.h"
#include "tools/image/fat_files.h"
#include "tools/image/fat_volume.h"
#include "tools/image/image.h"
#include "volume/boot.h"
#include "volume/kind.h"

namespace fattest {

constexpr uint16_t KeyAck = 0x1C0D;  // Enter closes an acknowledge box
constexpr uint16_t Heads = 16;
constexpr uint16_t SectorsPerTrack = 63;

// A disk with one primary FAT volume from head 1 of cylinder 0.
struct FatDisk {
    diskimage::DiskImage image;
    diskimage::Volume extent;
    diskimage::FatVolume volume;

    uint8_t* VolumeSector(uint32_t relative) { return image.Sector(extent.firstSector + relative); }
    uint32_t Lba(uint32_t relative) const { return static_cast<uint32_t>(extent.firstSector + relative); }
};

// Sizes that give each FAT kind with the options below: FAT12 about 1000
// clusters of 8 sectors, FAT16 about 10000 clusters of 2 sectors, FAT32 about
// 69000 clusters of 1 sector.
inline uint16_t CylindersFor(diskimage::FatBits bits) {
    switch (bits) {
    case diskimage::FatBits::Fat12:
        return 8;
    case diskimage::FatBits::Fat16:
        return 10;
    case diskimage::FatBits::Fat32:
        break;
    }
    return 70;
}

inline diskimage::VolumeOptions OptionsFor(diskimage::FatBits bits) {
    diskimage::VolumeOptions o;
    o.fat = bits;
    switch (bits) {
    case diskimage::FatBits::Fat12:
        o.style = diskimage::BootStyle::Dos5;
        o.sectorsPerCluster = 8;
        break;
    case diskimage::FatBits::Fat16:
        o.style = diskimage::BootStyle::Win95;
        o.sectorsPerCluster = 1;
        break;
    case diskimage::FatBits::Fat32:
        o.style = diskimage::BootStyle::Fat32;
        o.sectorsPerCluster = 1;
        break;
    }
    return o;
}

inline std::unique_ptr<FatDisk> MakeFatDisk(diskimage::FatBits bits, std::optional<diskimage::VolumeOptions> options = {},
                                            uint16_t cylinders = 0) {
    if (cylinders == 0) {
        cylinders = CylindersFor(bits);
    }
    const diskimage::VolumeOptions o = options ? *options : OptionsFor(bits);
    diskimage::DiskImage disk(diskimage::Geometry{cylinders, Heads, SectorsPerTrack});
    diskimage::DosLayout layout;
    layout.primary = diskimage::VolumeSpec{cylinders, 0};
    const diskimage::BuiltLayout built = diskimage::BuildDosPartitions(disk, layout);
    auto result = std::unique_ptr<FatDisk>(new FatDisk{std::move(disk), built.volumes.at(0), {}});
    std::string error;
    auto volume = diskimage::FormatFatVolume(result->image.bytes(), static_cast<uint32_t>(result->extent.firstSector),
                                         result->extent.sectors, o, error);
    EXPECT_TRUE(volume.has_value()) << error;
    if (volume) {
        result->volume = *volume;
    }
    return result;
}

inline void AddFile(FatDisk& disk, const std::string& path, uint32_t bytes, uint8_t fill = 0x41) {
    std::string error;
    const std::vector<uint8_t> content(bytes, fill);
    ASSERT_TRUE(diskimage::AddFile(disk.volume, path, content, error)) << error;
}

inline void AddDirectory(FatDisk& disk, const std::string& path) {
    std::string error;
    ASSERT_TRUE(diskimage::AddDirectory(disk.volume, path, error)) << error;
}

inline uint16_t KindOf(diskimage::FatBits bits) { return bits == diskimage::FatBits::Fat32 ? KindFat32 : KindStdDos; }

// A started machine with the disk attached as BIOS disk 80h, and the
// volume's record.  Changes to the FatDisk after this do not reach the
// machine's disk.
struct FatMachine {
    test::TestMachine t;
    LogicalDrive drive{};

    FatMachine(const FatDisk& disk, uint16_t kind) : FatMachine(disk.image, kind) {}

    FatMachine(const diskimage::DiskImage& image, uint16_t kind) {
        const auto& g = image.geometry();
        t.machine.AttachDisk(pc::FixedDisk::FromImage(image.bytes(), pc::DiskGeometry{g.cylinders, g.heads, g.sectors}));
        started = t.StartProgram();
        progressSeen = t.Events("progress").size();
        std::memcpy(drive.partitionSectorRead, image.Sector(0), 512);
        std::memcpy(drive.partitionSectorToWrite, image.Sector(0), 512);
        drive.geometry.physicalIndex = 0;
        drive.geometry.biosDriveNumber = 0x80;
        drive.geometry.heads = g.heads;
        drive.geometry.sectorsPerTrack = g.sectors;
        drive.geometry.lastCylinder = static_cast<uint16_t>(g.cylinders - 1);
        drive.geometry.sectorsPerCylinder = uint32_t{g.heads} * g.sectors;
        drive.driveIndex = 2;
        drive.kind = kind;
        bootRead = ReadBootRecord(&drive) == 0;
    }

    AppContext* ctx() const { return appContext; }
    pc::FixedDisk& disk() { return *t.machine.Disks().at(0); }
    // The bytes of an extended-memory block.
    std::vector<uint8_t>& Block(XmsHandle handle) { return *t.machine.Xms()->Block(handle); }
    // Numbers of the message boxes shown so far.
    std::vector<int> Boxes() const {
        std::vector<int> numbers;
        for (const std::string& line : t.Events("box")) {
            const auto at = line.find("\"number\":");
            numbers.push_back(std::stoi(line.substr(at + 9)));
        }
        return numbers;
    }
    // Titles of the progress windows opened since the start-up.
    std::vector<std::string> ProgressTitles() const {
        std::vector<std::string> titles;
        const auto events = t.Events("progress");
        for (size_t i = progressSeen; i < events.size(); ++i) {
            const std::string& line = events[i];
            const auto at = line.find("\"title\":\"");
            titles.push_back(line.substr(at + 9, line.rfind('"') - at - 9));
        }
        return titles;
    }

    bool started = false;
    bool bootRead = false;
    size_t progressSeen = 0;
};

}  // namespace fattest
