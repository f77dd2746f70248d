// Disk images for tests and demonstrations: a disk of a chosen geometry in
// memory, partition chains laid out the way DOS lays them out, and chosen
// damage.  Volumes are described by their extents, so that file systems can
// be put into them afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace diskimage {

constexpr uint32_t SectorSize = 512;

struct Geometry {
    uint16_t cylinders = 0;
    uint16_t heads = 0;
    uint16_t sectors = 0;  // per track

    uint32_t SectorsPerCylinder() const { return uint32_t{heads} * sectors; }
    uint64_t TotalSectors() const { return uint64_t{cylinders} * SectorsPerCylinder(); }
};

struct Chs {
    uint16_t cylinder = 0;
    uint16_t head = 0;
    uint16_t sector = 1;
};

// One entry of a partition sector, as its fields hold it.
struct PartitionEntry {
    uint8_t bootFlag = 0;
    Chs start;
    uint8_t type = 0;
    Chs end;
    uint32_t relativeSector = 0;
    uint32_t totalSectors = 0;
};

void StoreEntry(uint8_t* sector, int index, const PartitionEntry& entry);
PartitionEntry LoadEntry(const uint8_t* sector, int index);

// The CHS address of a sector on a disk of `heads` heads and `sectors`
// sectors per track; past cylinder 1023, where CHS cannot reach, the
// saturated 1023/heads-1/sectors that partitioning tools write.
[[nodiscard]] Chs SaturatedChs(uint64_t lba, uint16_t heads, uint16_t sectors);

// A partition entry that says where its partition is by its LBA fields.
struct LbaEntry {
    uint8_t type = 0;
    uint64_t firstSector = 0;
    uint64_t sectors = 0;
    bool active = false;
};
// Stores the entry with saturated CHS fields and signs the sector.  Throws
// std::invalid_argument when the partition reaches past 2^32 sectors.
void StoreLbaEntry(uint8_t* sector, int index, const LbaEntry& entry, uint16_t heads, uint16_t sectors);

class DiskImage {
public:
    // A zero-filled disk of the geometry's size (at most 1024 cylinders,
    // 255 heads, 63 sectors per track).
    explicit DiskImage(Geometry geometry);

    const Geometry& geometry() const { return geometry_; }
    std::vector<uint8_t>& bytes() { return bytes_; }
    const std::vector<uint8_t>& bytes() const { return bytes_; }
    uint8_t* Sector(uint64_t lba);
    const uint8_t* Sector(uint64_t lba) const;
    uint64_t Lba(Chs address) const;
    Chs ChsOf(uint64_t lba) const;

    // Writes the image to a file, sparse; false with an error text.
    [[nodiscard]] bool Save(const std::string& path, std::string& error) const;

private:
    Geometry geometry_;
    std::vector<uint8_t> bytes_;
};

// The partition type DOS gives a FAT partition of that many sectors.
uint8_t FatTypeForSize(uint32_t sectors);

struct VolumeSpec {
    uint16_t cylinders = 1;
    uint8_t type = 0;  // 0: by size
};

// A DOS-style layout: every partition sector on head 0, sector 1 of a
// cylinder and every volume from head 1 of its cylinder, whole cylinders
// throughout.  The disk holds, in this order, an optional diagnostic
// partition (type 12h) from head 1 of cylinder 0, the primary FAT
// partition, and an extended partition whose chain holds the logical
// volumes (from cylinder 1 when nothing comes before it).
struct DosLayout {
    uint16_t diagnosticCylinders = 0;
    std::optional<VolumeSpec> primary;
    std::vector<VolumeSpec> logical;
    bool active = true;                 // the primary's boot flag
    std::span<const uint8_t> bootCode;  // copied to offset 0 of the master boot record
};

struct Volume {
    uint64_t firstSector = 0;  // absolute sector of the volume's sector 0
    uint32_t sectors = 0;
    Chs start;
    uint8_t type = 0;
    uint64_t partitionSector = 0;  // where its entry is
    int entry = 0;
};

struct BuiltLayout {
    std::vector<uint64_t> partitionSectors;  // the chain in order, the master boot record first
    std::vector<Volume> volumes;             // primary first, then the logical volumes in chain order
    std::optional<Volume> diagnostic;
};

// Writes the partition sectors of the layout.  Throws std::invalid_argument
// when it does not fit the disk.
BuiltLayout BuildDosPartitions(DiskImage& image, const DosLayout& layout);

// Damage.
void FillSector(DiskImage& image, uint64_t lba, uint8_t value);
void GarbageSector(DiskImage& image, uint64_t lba, uint32_t seed);
// Clears the four entries; code and signature stay.
void ClearEntries(DiskImage& image, uint64_t lba);
// Makes the last extended partition sector of the chain link back to the
// first one, so that the chain never ends by itself.
void MakeChainLoop(DiskImage& image, const BuiltLayout& layout);

}  // namespace diskimage
