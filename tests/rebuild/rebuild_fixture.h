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
#include "tests/support/volume_fixture.h"
#include "tools/image/fat_files.h"
#include "tools/image/fat_volume.h"
#include "tools/image/image.h"
#include "volume/boot.h"
#include "volume/fat_image.h"
#include "volume/kind.h"

namespace rebuildtest {

using diskimage::FatBits;

using test::CylindersFor;
using test::KeyAck;
using test::KindOf;
using test::OptionsFor;

// A disk with one primary FAT volume from head 1 of cylinder 0.
using Disk = test::FatDisk;

inline std::unique_ptr<Disk> MakeDisk(FatBits bits,
                                      const std::optional<diskimage::VolumeOptions>& options = std::nullopt,
                                      uint16_t cylinders = 0) {
    return test::MakeFatDisk(bits, options, cylinders);
}

// A started machine with a copy of the disk as BIOS disk 80h, the volume's
// record with its boot record read, and its FAT image loaded.  Changes to
// the Disk after this do not reach the machine.
struct Machine : test::VolumeMachine {
    explicit Machine(const Disk& disk, FatBits bits, pc::MachineConfig config = test::DefaultConfig())
        : VolumeMachine(disk.image, 2, std::move(config)),
          bits_(bits),
          startLba_(static_cast<uint32_t>(disk.extent.firstSector)) {
        drive.kind = KindOf(bits);
        loaded = started && ReadBootRecord(&drive) == 0 &&
                 (bits == FatBits::Fat32 ? LoadCurrentFAT32(ctx(), &drive) : LoadCurrentFAT95(ctx(), &drive)) == 0;
        logStart_ = t.Log().size();
    }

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
            case FatBits::Fat16: return LoadU16(a, cluster * 2);
            case FatBits::Fat32: break;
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
    // The numbers of the message boxes shown since the image was loaded.
    std::vector<int> Boxes() const { return test::BoxNumbers(EventsSinceLoad("box")); }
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

    bool loaded = false;

private:
    FatBits bits_;
    uint32_t startLba_;
    size_t logStart_ = 0;
};

}  // namespace rebuildtest
