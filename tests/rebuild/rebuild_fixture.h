// Volumes for the tests of the FAT rebuild, the orphan recovery and the
// writer: a partitioned disk with one FAT volume from the image builder,
// damaged as a test needs, then attached to a started test machine as BIOS
// disk 80h, with the volume's record and its FAT image loaded as STEP 1
// leaves them.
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
#include "platform/bytes.h"
#include "platform/disk.h"
#include "platform/machine.h"
#include "rebuild/fat_rebuild.h"
#include "rebuild/fat_write.h"
#include "rebuild/tree.h"
#include "tests/support/test_machine.h"
#include "tools/image/fat_files.h"
#include "tools/image/fat_volume.h"
#include "tools/image/image.h"
#include "volume/boot.h"
#include "volume/fat_image.h"
#include "volume/kind.h"

namespace rebuildtest {

using diskimage::FatBits;

constexpr uint16_t KeyAck = 0x1C0D;  // Enter closes an acknowledge box

// A disk with one primary FAT volume from head 1 of cylinder 0.
struct Disk {
    diskimage::DiskImage image;
    diskimage::Volume extent;
    diskimage::FatVolume fat;

    uint8_t* Sector(uint32_t relative) { return image.Sector(extent.firstSector + relative); }
    uint32_t Lba(uint32_t relative) const { return static_cast<uint32_t>(extent.firstSector + relative); }
    // The bytes of one FAT copy (1 or 2).
    std::vector<uint8_t> FatCopy(uint32_t copy) {
        const uint8_t* p = Sector(fat.layout.FatStart(copy));
        return std::vector<uint8_t>(p, p + fat.layout.fatSectors * 512);
    }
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
        return entry ? Sector(entry->sector) + entry->offset : nullptr;
    }
    std::vector<uint32_t> Chain(const std::string& path) const { return diskimage::ChainOf(fat, path); }
    uint32_t FirstCluster(const std::string& path) const {
        const auto entry = diskimage::FindEntry(fat, path);
        EXPECT_TRUE(entry.has_value()) << path;
        return entry ? entry->firstCluster : 0;
    }
};

// FAT12: about 1000 clusters of 8 sectors; FAT16: about 10000 clusters of
// one sector; FAT32: about 69000 clusters of one sector.  One-sector
// clusters make directories of several clusters cheap.
inline diskimage::VolumeOptions OptionsFor(FatBits bits) {
    diskimage::VolumeOptions o;
    o.fat = bits;
    o.style = bits == FatBits::Fat12   ? diskimage::BootStyle::Dos5
              : bits == FatBits::Fat16 ? diskimage::BootStyle::Win95
                                       : diskimage::BootStyle::Fat32;
    o.sectorsPerCluster = bits == FatBits::Fat12 ? 8 : 1;
    return o;
}

inline uint16_t CylindersFor(FatBits bits) { return bits == FatBits::Fat12 ? 8 : bits == FatBits::Fat16 ? 10 : 70; }

inline std::unique_ptr<Disk> MakeDisk(FatBits bits, std::optional<diskimage::VolumeOptions> options = {},
                                      uint16_t cylinders = 0) {
    if (cylinders == 0) {
        cylinders = CylindersFor(bits);
    }
    const diskimage::VolumeOptions o = options ? *options : OptionsFor(bits);
    diskimage::DiskImage image(diskimage::Geometry{cylinders, 16, 63});
    diskimage::DosLayout layout;
    layout.primary = diskimage::VolumeSpec{cylinders, 0};
    const diskimage::BuiltLayout built = diskimage::BuildDosPartitions(image, layout);
    auto disk = std::unique_ptr<Disk>(new Disk{std::move(image), built.volumes.at(0), {}});
    std::string error;
    auto volume = diskimage::FormatFatVolume(disk->image.bytes(), static_cast<uint32_t>(disk->extent.firstSector),
                                             disk->extent.sectors, o, error);
    EXPECT_TRUE(volume.has_value()) << error;
    if (volume) {
        disk->fat = *volume;
    }
    return disk;
}

inline uint16_t KindOf(FatBits bits) {
    return bits == FatBits::Fat32 ? KindFat32 : bits == FatBits::Fat16 ? KindWin95 : KindStdDos;
}

// A started machine with a copy of the disk as BIOS disk 80h, the volume's
// record with its boot record read, and its FAT image loaded.  Changes to
// the Disk after this do not reach the machine.
struct Machine {
    explicit Machine(const Disk& disk, FatBits bits, pc::MachineConfig config = test::DefaultConfig())
        : t(std::move(config)), bits_(bits), startLba_(static_cast<uint32_t>(disk.extent.firstSector)) {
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
        drive.driveIndex = 2;
        drive.kind = KindOf(bits);
        loaded = started && ReadBootRecord(&drive) == 0 &&
                 (bits == FatBits::Fat32 ? LoadCurrentFAT32(ctx(), &drive) : LoadCurrentFAT95(ctx(), &drive)) == 0;
        logStart_ = t.Log().size();
    }

    AppContext* ctx() const { return appContext; }
    pc::FixedDisk& disk() { return *t.machine.Disks().at(0); }
    bool Fat32() const { return bits_ == FatBits::Fat32; }

    void Rebuild() {
        if (Fat32()) {
            BuildFAT32(ctx(), &drive);
        } else {
            BuildFAT95(ctx(), &drive);
        }
    }
    int Write() { return Fat32() ? WriteRebuiltFAT32(ctx(), &drive) : WriteRebuiltFAT95(ctx(), &drive); }

    // Area 1, 2 or 3 of the FAT image.
    std::vector<uint8_t> Area(uint32_t area) {
        const uint32_t bytes = FatAreaBytes(&drive);
        const auto& block = *t.machine.Xms()->Block(drive.fatImageHandle);
        return std::vector<uint8_t>(block.begin() + (area - 1) * bytes, block.begin() + area * bytes);
    }
    // One entry of an area, decoded for the volume's entry width.
    uint32_t Value(uint32_t area, uint32_t cluster) {
        const auto& block = *t.machine.Xms()->Block(drive.fatImageHandle);
        const uint8_t* a = block.data() + (area - 1) * FatAreaBytes(&drive);
        switch (bits_) {
        case FatBits::Fat12: {
            const uint16_t pair = LoadU16(a, cluster + cluster / 2);
            return cluster % 2 != 0 ? pair >> 4 : pair & 0x0FFFu;
        }
        case FatBits::Fat16:
            return LoadU16(a, cluster * 2);
        case FatBits::Fat32:
            break;
        }
        return LoadU32(a, cluster * 4);
    }
    uint32_t End() const { return bits_ == FatBits::Fat32 ? 0x0FFFFFFF : bits_ == FatBits::Fat16 ? 0xFFFF : 0xFFF; }

    // The disk as the program left it, and the volume in it.
    struct ReadBack {
        std::vector<uint8_t> bytes;
        diskimage::FatVolume fat;
    };
    std::unique_ptr<ReadBack> Volume() {
        auto back = std::make_unique<ReadBack>();
        const uint64_t sectors = disk().Sectors();
        back->bytes.resize(sectors * 512);
        for (uint32_t lba = 0; lba < sectors; ++lba) {
            const std::vector<uint8_t> s = disk().SectorSeen(lba);
            std::memcpy(back->bytes.data() + uint64_t{lba} * 512, s.data(), 512);
        }
        std::string error;
        auto fat = diskimage::OpenFatVolume(back->bytes, startLba_, error);
        EXPECT_TRUE(fat.has_value()) << error;
        if (fat) {
            back->fat = *fat;
        }
        return back;
    }

    // What the program logged since the image was loaded.
    std::vector<std::string> EventsSinceLoad(const std::string& event) const {
        std::vector<std::string> rows;
        const std::string prefix = "{\"event\":\"" + event + "\"";
        for (size_t i = logStart_; i < t.Log().size(); ++i) {
            if (t.Log()[i].rfind(prefix, 0) == 0) {
                rows.push_back(t.Log()[i]);
            }
        }
        return rows;
    }
    std::vector<int> Boxes() const {
        std::vector<int> numbers;
        for (const std::string& line : EventsSinceLoad("box")) {
            numbers.push_back(std::stoi(line.substr(line.find("\"number\":") + 9)));
        }
        return numbers;
    }
    // LBAs of the sectors written since the image was loaded.
    std::vector<uint32_t> WrittenSectors() const {
        std::vector<uint32_t> lbas;
        for (const std::string& line : EventsSinceLoad("write")) {
            const uint32_t lba = static_cast<uint32_t>(std::stoul(line.substr(line.find("\"lba\":") + 6)));
            const uint32_t count = static_cast<uint32_t>(std::stoul(line.substr(line.find("\"count\":") + 8)));
            for (uint32_t i = 0; i < count; ++i) {
                lbas.push_back(lba + i);
            }
        }
        return lbas;
    }

    test::TestMachine t;
    LogicalDrive drive{};
    bool started = false;
    bool loaded = false;

private:
    FatBits bits_;
    uint32_t startLba_;
    size_t logStart_ = 0;
};

}  // namespace rebuildtest
