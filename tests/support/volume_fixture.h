// Disks for the tests of the disk and volume code: images from the image
// builder with one primary partition (a FAT volume in it when asked), an
// in-memory copy attached to a test machine as a BIOS hard disk, the
// records drive discovery makes for them, and the keys that answer the
// message boxes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/context.h"
#include "app/step1.h"
#include "disk/drives.h"
#include "platform/disk.h"
#include "platform/machine.h"
#include "tests/support/test_machine.h"
#include "tools/image/fat_files.h"
#include "tools/image/fat_volume.h"
#include "tools/image/image.h"
#include "ui/video.h"
#include "volume/kind.h"

namespace test {

constexpr uint16_t KeyYes = 0x1579;    // y
constexpr uint16_t KeyNo = 0x316E;     // n
constexpr uint16_t KeyAck = KeyEnter;  // closes an acknowledge box

// The geometry of the disks below.
constexpr uint16_t Heads = 16;
constexpr uint16_t SectorsPerTrack = 63;

inline pc::DiskGeometry GeometryOf(const diskimage::DiskImage& image) {
    const auto& g = image.geometry();
    return pc::DiskGeometry{g.cylinders, g.heads, g.sectors};
}

// Attaches an in-memory copy of the image as the next BIOS hard disk.
inline pc::FixedDisk& Attach(TestMachine& t, const diskimage::DiskImage& image) {
    t.machine.AttachDisk(pc::FixedDisk::FromImage(image.bytes(), GeometryOf(image)));
    return *t.machine.Disks().back();
}

// A PhysicalDrive record as CreatePhysicalDrive makes it for that geometry.
inline PhysicalDrive Drive(uint16_t cylinders, uint16_t heads, uint16_t sectors, uint16_t index = 0) {
    PhysicalDrive d{};
    d.physicalIndex = index;
    d.biosDriveNumber = static_cast<uint16_t>(0x80 + index);
    d.heads = heads;
    d.sectorsPerTrack = sectors;
    d.lastCylinder = static_cast<uint16_t>(cylinders - 1);
    d.sectorsPerCylinder = uint32_t{heads} * sectors;
    return d;
}

// Drive discovery as STEP 1 makes it on a started machine with an
// in-memory copy of the image as BIOS disk 80h: the physical drive list,
// then the logical drives, with `keys` to answer the boxes on the way.
inline void DiscoverDrives(TestMachine& t, const diskimage::DiskImage& image, std::initializer_list<uint16_t> keys) {
    ASSERT_TRUE(t.StartProgram());
    Attach(t, image);
    t.Keys(keys);
    ASSERT_EQ(BuildPhysicalDriveList(appContext), 0);
    DiscoverLogicalDrives(appContext);
}

// The numbers of the boxes of these `box` log lines, in order.
inline std::vector<int> BoxNumbers(const std::vector<std::string>& boxEvents) {
    std::vector<int> numbers;
    for (const std::string& line : boxEvents) {
        numbers.push_back(std::stoi(line.substr(line.find("\"number\":") + 9)));
    }
    return numbers;
}
// The numbers of the boxes the program showed, in order.
inline std::vector<int> BoxNumbers(const TestMachine& t) { return BoxNumbers(t.Events("box")); }

// A disk of 16 heads and 63 sectors a track whose one primary partition
// fills it from head 1 of cylinder 0.
struct PartitionedDisk {
    diskimage::DiskImage image;
    diskimage::Volume extent;  // the primary partition

    uint8_t* VolumeSector(uint32_t relative) { return image.Sector(extent.firstSector + relative); }
    uint32_t Lba(uint32_t relative) const { return static_cast<uint32_t>(extent.firstSector + relative); }
};

// Partition type 0 lets the builder choose one for the size; the boot code
// goes in front of the table.
inline PartitionedDisk MakePartitionedDisk(uint16_t cylinders, uint8_t type = 0,
                                           std::span<const uint8_t> bootCode = {}) {
    diskimage::DiskImage image(diskimage::Geometry{cylinders, Heads, SectorsPerTrack});
    diskimage::DosLayout layout;
    layout.primary = diskimage::VolumeSpec{cylinders, type};
    layout.bootCode = bootCode;
    const diskimage::BuiltLayout built = diskimage::BuildDosPartitions(image, layout);
    return PartitionedDisk{std::move(image), built.volumes.at(0)};
}

// Volumes of each FAT kind for these tests: FAT12 about 1000 clusters of 8
// sectors, FAT16 about 10000 clusters of one sector, FAT32 about 69000
// clusters of one sector.  One-sector clusters make directories of several
// clusters cheap.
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

inline uint16_t CylindersFor(diskimage::FatBits bits) {
    switch (bits) {
        case diskimage::FatBits::Fat12: return 8;
        case diskimage::FatBits::Fat16: return 10;
        case diskimage::FatBits::Fat32: break;
    }
    return 70;
}

// The file-system kind STEP 1 gives a volume of OptionsFor(bits).
inline uint16_t KindOf(diskimage::FatBits bits) {
    switch (bits) {
        case diskimage::FatBits::Fat12: return KindStdDos;
        case diskimage::FatBits::Fat16: return KindWin95;
        case diskimage::FatBits::Fat32: break;
    }
    return KindFat32;
}

// A partitioned disk with a FAT volume in its partition.
struct FatDisk : PartitionedDisk {
    diskimage::FatVolume fat;

    // The bytes of one FAT copy (1 or 2).
    std::vector<uint8_t> FatCopy(uint32_t copy) {
        const uint8_t* p = VolumeSector(fat.layout.FatStart(copy));
        return std::vector<uint8_t>(p, p + fat.layout.fatSectors * 512);
    }
    // A file of `bytes` bytes that differ from file to file by `seed`.
    void AddFile(const std::string& path, uint32_t bytes, uint8_t seed = 1) {
        std::vector<uint8_t> content(bytes);
        for (uint32_t i = 0; i < bytes; ++i) {
            content[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
        }
        std::string error;
        ASSERT_TRUE(diskimage::AddFile(fat, path, content, error)) << error;
    }
    void AddDirectory(const std::string& path) {
        std::string error;
        ASSERT_TRUE(diskimage::AddDirectory(fat, path, error)) << error;
    }
    // The directory entry of a path, in the image.
    uint8_t* Entry(const std::string& path) {
        const auto entry = diskimage::FindEntry(fat, path);
        EXPECT_TRUE(entry.has_value()) << path;
        return entry ? VolumeSector(entry->sector) + entry->offset : nullptr;
    }
    std::vector<uint32_t> Chain(const std::string& path) const { return diskimage::ChainOf(fat, path); }
    uint32_t FirstCluster(const std::string& path) const {
        const auto entry = diskimage::FindEntry(fat, path);
        EXPECT_TRUE(entry.has_value()) << path;
        return entry ? entry->firstCluster : 0;
    }
};

// The disk of CylindersFor(bits) cylinders (unless told), its volume
// formatted with OptionsFor(bits) (unless told).
inline std::unique_ptr<FatDisk> MakeFatDisk(diskimage::FatBits bits,
                                            const std::optional<diskimage::VolumeOptions>& options = std::nullopt,
                                            uint16_t cylinders = 0) {
    auto disk =
        std::unique_ptr<FatDisk>(new FatDisk{MakePartitionedDisk(cylinders != 0 ? cylinders : CylindersFor(bits)), {}});
    std::string error;
    auto volume = diskimage::FormatFatVolume(disk->image.bytes(), static_cast<uint32_t>(disk->extent.firstSector),
                                             disk->extent.sectors, options ? *options : OptionsFor(bits), error);
    EXPECT_TRUE(volume.has_value()) << error;
    if (volume) {
        disk->fat = *volume;
    }
    return disk;
}

// A started machine with an in-memory copy of the image as BIOS disk 80h,
// and the LogicalDrive record of the volume of its master boot record as
// drive discovery makes it.  Changes to the image after this do not reach
// the machine.
struct VolumeMachine {
    explicit VolumeMachine(const diskimage::DiskImage& image, uint8_t driveIndex = 2,
                           pc::MachineConfig config = DefaultConfig())
        : t(std::move(config)) {
        Attach(t, image);
        started = t.StartProgram();
        std::memcpy(drive.partitionSectorRead, image.Sector(0), 512);
        std::memcpy(drive.partitionSectorToWrite, image.Sector(0), 512);
        const auto& g = image.geometry();
        drive.geometry = Drive(g.cylinders, g.heads, g.sectors);
        drive.driveIndex = driveIndex;
    }

    AppContext* ctx() const { return appContext; }
    pc::FixedDisk& disk() { return *t.machine.Disks().at(0); }
    // The numbers of the message boxes shown so far.
    std::vector<int> Boxes() const { return BoxNumbers(t); }

    TestMachine t;
    LogicalDrive drive{};
    bool started = false;
};

}  // namespace test
