// FAT12, FAT16 and FAT32 volumes built inside a disk image: the layout
// arithmetic, the boot record in the DOS 5, Windows 95 and FAT32 styles, the
// FAT copies, and the damage that tests and practice disks need.
//
// A volume lives in a disk image held as bytes (a vector in memory or a
// mapped file): `FatVolume` names the image, the volume's first sector and
// its layout, and every operation reads and writes the image directly, so
// the image is a finished volume after each call.  The image must not be
// resized while a `FatVolume` refers to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tools/image/image.h"

namespace diskimage {

enum class FatBits : uint8_t { Fat12 = 12, Fat16 = 16, Fat32 = 32 };

// The boot sector a volume gets, told apart by its jump, its OEM name and
// the marks near the end of the sector.
enum class BootStyle : uint8_t {
    Dos5,      // EB 3C 90, "MSDOS5.0", "IO      SYS" at 1E6h, "MSDOS   SYS" at 1F1h
    Win95,     // EB 3C 90, "MSWIN4.0", names at 1D8h and 1E3h, 7F 01 00 at 1EEh
    Win95Alt,  // EB 3E 90, "MSWIN4.0", names at 1D8h and 1E3h, 80 01 00 at 1EEh, "WINBOOT SYS"
    Fat32,     // EB 58 90, "MSWIN4.1", 7E 01 00 at 1EEh, FSInfo at sector 1, backup at 6
};

// A directory entry's time stamp; the fixed default keeps images alike
// from run to run.
struct DosTimestamp {
    uint16_t year = 1998;  // 1980 to 2107
    uint8_t month = 6;
    uint8_t day = 15;
    uint8_t hour = 12;
    uint8_t minute = 0;
    uint8_t second = 0;  // stored in steps of two
};
[[nodiscard]] uint16_t EncodeDosDate(const DosTimestamp& t);
[[nodiscard]] uint16_t EncodeDosTime(const DosTimestamp& t);

// How new chains are placed: in one run of free clusters, or with one free
// cluster left between neighbours, so that later chains interleave.
enum class Allocation : uint8_t { Contiguous, Fragmented };

// How the system areas are sized.  Dos: as the formatters of the boot
// record styles size them (the default sizes below).  Aligned: as today's
// formatters do (mkfs.fat's defaults): the volume cut to whole tracks, the
// reserved sectors, the fixed root directory and each FAT rounded up to whole
// clusters, so that the FATs and the data area start on cluster boundaries,
// and the FAT sized for the clusters that are left beside it.
enum class LayoutRule : uint8_t { Dos, Aligned };

struct VolumeOptions {
    FatBits fat = FatBits::Fat16;
    BootStyle style = BootStyle::Win95;
    uint8_t sectorsPerCluster = 0;  // 0: DefaultSectorsPerCluster
    uint16_t reservedSectors = 0;   // 0: 1 for FAT12/FAT16, 32 for FAT32
    uint16_t rootEntries = 512;     // FAT12/FAT16 only
    uint8_t fatCount = 2;
    uint32_t fatSectors = 0;  // 0: DefaultFatSectors
    uint8_t media = 0xF8;
    uint8_t driveNumber = 0x80;
    uint16_t heads = 16;  // the disk's geometry, as the BIOS reports it
    uint16_t sectorsPerTrack = 63;
    std::optional<uint32_t> hiddenSectors;  // default: the volume's first sector
    std::string label;                      // empty: "NO NAME" in the boot sector and no label entry
    DosTimestamp labelTime;                 // of the label entry in the root directory
    uint32_t serial = 0x19980615;
    Allocation allocation = Allocation::Contiguous;
    LayoutRule rule = LayoutRule::Dos;
};

// Where everything of a volume lies, in sectors from the volume's first.
struct FatLayout {
    FatBits fat = FatBits::Fat16;
    uint32_t totalSectors = 0;
    uint32_t sectorsPerCluster = 0;
    uint32_t reservedSectors = 0;
    uint32_t fatCount = 0;
    uint32_t fatSectors = 0;
    uint32_t rootEntries = 0;      // 0 on FAT32
    uint32_t rootSectors = 0;      // the fixed root area; 0 on FAT32
    uint32_t firstDataSector = 0;  // cluster 2
    uint32_t clusterCount = 0;     // clusters 2 .. clusterCount + 1
    uint32_t rootCluster = 0;      // FAT32 only

    uint32_t FatStart(uint32_t copy) const { return reservedSectors + (copy - 1) * fatSectors; }
    uint32_t RootStart() const { return reservedSectors + fatCount * fatSectors; }
    uint32_t ClusterSector(uint32_t cluster) const { return firstDataSector + (cluster - 2) * sectorsPerCluster; }
    uint32_t ClusterBytes() const { return sectorsPerCluster * SectorSize; }
    uint32_t EndOfChain() const;  // the value a formatter writes at the end of a chain
    bool IsCluster(uint32_t value) const { return value >= 2 && value <= clusterCount + 1; }
};

// Sectors per cluster for a volume of `totalSectors` sectors: for FAT16 and
// FAT32 the size-class tables by which these volumes are judged, for FAT12
// 8 sectors (the only size a FAT12 boot sector is accepted with) or, on a
// volume too large for that, the smallest size that keeps FAT12.
[[nodiscard]] uint8_t DefaultSectorsPerCluster(FatBits fat, uint32_t totalSectors);

// The FAT size a formatter of the volume's style chooses, grown when it
// would not hold an entry for every cluster.
[[nodiscard]] uint32_t DefaultFatSectors(FatBits fat, uint32_t totalSectors, uint32_t sectorsPerCluster,
                                         uint32_t reservedSectors, uint32_t rootSectors, uint32_t fatCount);

// The layout for a volume of `totalSectors` sectors with the given options;
// nothing when the options do not give a sound volume (error says why).
[[nodiscard]] std::optional<FatLayout> ComputeFatLayout(uint32_t totalSectors, const VolumeOptions& options,
                                                        std::string& error);

struct FatVolume {
    std::span<uint8_t> disk;  // the whole disk image
    uint32_t startLba = 0;    // the volume's first sector in the image
    FatLayout layout;
    Allocation allocation = Allocation::Contiguous;
    uint32_t searchFrom = 2;    // where the next allocation starts looking
    uint32_t freeClusters = 0;  // entries of copy 1 that are 0
    uint32_t lastUsed = 0;      // the highest cluster ever taken (FAT32 next-free hint)
};

// Formats `sectors` sectors of the image from `startLba` on: boot record
// (with FSInfo and backup on FAT32), FAT copies and an empty root directory.
[[nodiscard]] std::optional<FatVolume> FormatFatVolume(std::span<uint8_t> disk, uint32_t startLba, uint32_t sectors,
                                                       const VolumeOptions& options, std::string& error);

// Formats a volume that BuildDosPartitions laid out: heads and sectors per
// track from the disk's geometry, hidden sectors from the partition entry
// (the sectors between the volume and its partition sector) unless the
// options give them.
[[nodiscard]] std::optional<FatVolume> FormatFatVolume(DiskImage& image, const Volume& volume, VolumeOptions options,
                                                       std::string& error);

// A volume already in the image (made here or by another formatter), read
// from its boot sector; the FAT kind follows from the cluster count.
[[nodiscard]] std::optional<FatVolume> OpenFatVolume(std::span<uint8_t> disk, uint32_t startLba, std::string& error);

// Sectors of the volume (relative numbers); empty when they lie outside it.
[[nodiscard]] std::span<uint8_t> VolumeSectors(const FatVolume& volume, uint32_t first, uint32_t count = 1);

// FAT entries.  Copies are numbered from 1; copy 0 means every copy.
[[nodiscard]] uint32_t ReadFatEntry(const FatVolume& volume, uint32_t cluster, uint32_t copy = 1);
void WriteFatEntry(FatVolume& volume, uint32_t cluster, uint32_t value, uint32_t copy = 0);
// The chain from `first` along a copy, at most cluster-count steps; stops
// at the first value that is no cluster of the volume.
[[nodiscard]] std::vector<uint32_t> ClusterChain(const FatVolume& volume, uint32_t first, uint32_t copy = 1);
[[nodiscard]] bool IsEndOfChain(const FatLayout& layout, uint32_t value);

// Takes `count` free clusters, chains them in every copy and clears their
// sectors; nothing is taken when there are not enough.
[[nodiscard]] std::optional<std::vector<uint32_t>> AllocateChain(FatVolume& volume, uint32_t count);

// Makes the next allocations look for free clusters from the one that holds
// byte `offset` of the volume (counted from its first sector), so that the
// files and directories made next lie there and beyond; false with a reason
// when the offset lies past the last cluster.
[[nodiscard]] bool AllocateFrom(FatVolume& volume, uint64_t offset, std::string& error);

// Whole-structure damage.  It goes last: the volume's free count and
// FSInfo then no longer describe the FATs.
void ZeroFatCopy(FatVolume& volume, uint32_t copy);  // copy 0: every copy
void SetFatFirstByte(FatVolume& volume, uint32_t copy, uint8_t value);
// Clears sector 0 of the volume; a FAT32 backup boot record stays.
void DamagePrimaryBootSector(FatVolume& volume);

}  // namespace diskimage
