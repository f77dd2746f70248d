// A new partition table for a disk whose master boot record is lost, made
// from the FAT volumes that a scan of the disk found by their boot records:
// one entry for each volume, primary entries for the first ones and an
// extended chain for the rest, no entry ever over another volume's start.
#pragma once

#include <cstdint>
#include <string>

struct AppContext;
struct LogicalDrive;
struct PhysicalDrive;

// A FAT volume found on the disk by its boot record.
struct FoundVolume {
    uint32_t start = 0;       // absolute sector of its boot sector
    uint32_t sectors = 0;     // its boot record's total sectors
    uint8_t fatBits = 0;      // 12, 16 or 32
    bool fromBackup = false;  // found by its FAT32 backup record only
    uint16_t faults = 0;      // what the scan's checks of its FATs and root found; fewer is better
    char label[12] = {};      // the volume label of its boot record, blanks cut
};

// A found volume in one line of the boxes that list them: its start,
// size, FAT kind and label ("at sector 2048, 20.0 MB, FAT16, no label").
[[nodiscard]] std::string FoundVolumeLine(const FoundVolume& volume);

// Why a found volume gets no entry.
enum class LeftOutReason : uint8_t {
    Overlaps,        // it overlaps a volume that passed the checks with fewer faults
    NoSectorBefore,  // a logical volume needs the sector before it for its extended partition sector
    ChainTooLong,    // the partition walk would not follow an extended chain that long
};

struct LeftOutVolume {
    FoundVolume volume;
    LeftOutReason reason = LeftOutReason::Overlaps;
    uint32_t otherStart = 0;  // Overlaps: the start of the volume kept instead
};

// The most volumes one scan keeps: three primary entries and a logical
// volume in each extended partition sector the walk follows.
constexpr int MaxFoundVolumes = 28;
// The most volumes one scan lists as left out.
constexpr int MaxLeftOutVolumes = 16;

struct FoundVolumeList {
    FoundVolume kept[MaxFoundVolumes];
    int keptCount = 0;
    LeftOutVolume leftOut[MaxLeftOutVolumes];
    int leftOutCount = 0;
};

// One sector of the new table: where it goes and its bytes.
struct TableSector {
    uint32_t lba = 0;
    uint8_t bytes[512] = {};
};

// At most the master boot record and one extended partition sector per
// logical volume.
constexpr int MaxTableSectors = MaxFoundVolumes;

// Adds a found volume to the list, sorted by start; candidates that overlap
// are settled at once: the one with fewer faults stays (on a tie the one
// that starts first), the other is listed as left out.
void AddFoundVolume(FoundVolumeList* list, const FoundVolume& volume);

// The partition type of a volume at this place: 01h, 04h, 06h or 0Eh for
// FAT12 and FAT16, 0Bh or 0Ch for FAT32, the LBA forms where the volume
// reaches past what cylinder/head/sector fields can address.
[[nodiscard]] uint8_t FoundVolumeType(const PhysicalDrive* drive, const FoundVolume& volume, uint32_t sectors);

// Entry `index` of a partition sector for the `sectors` sectors from
// absolute sector `start`: its boot flag, both addresses under the disk's
// geometry, type, relative sector (counted from `base`) and size.
void PutEntry(const PhysicalDrive* drive, uint8_t* sector, int index, uint8_t type, uint32_t base, uint32_t start,
              uint32_t sectors, bool active);

// Builds the new table into `sectors` (the master boot record first, then
// each extended partition sector in chain order) and returns how many it
// made.  Volumes that cannot be given an entry move from `kept` to
// `leftOut` with the reason.  The first disk's master boot record carries
// the loader.
[[nodiscard]] int BuildFoundVolumeTable(const PhysicalDrive* drive, FoundVolumeList* list, TableSector* sectors);

// The sectors of the disk that the scan searches and the new table may
// describe: all that the BIOS reaches, through the disk extensions where it
// has them (the part of a cylinder past the last whole one, and the disk
// past cylinder 1023), at most the 2^32 - 1 that entries count.
[[nodiscard]] uint32_t FoundTableDiskSectors(const PhysicalDrive* drive);

// Cylinder/head/sector of an absolute sector under the disk's geometry;
// past cylinder 1023 the saturated form that tools write there.
struct ChsOfSector {
    uint16_t cylinder;
    uint16_t head;
    uint16_t sector;
};
[[nodiscard]] ChsOfSector ChsForSector(const PhysicalDrive* drive, uint32_t lba);

// The search of a disk for its FAT volumes, given to the partition walk by
// the volume analysis: 0 with the volumes found in the list, 1 when sector
// 0 is itself a FAT boot record (a volume without a partition table), -1
// when it could not run.
using VolumeScanner = int (*)(const PhysicalDrive* drive, FoundVolumeList* list);

// True when the master boot record as read holds no table to go by: no
// 55AAh mark, or no entry whose numbers lie inside the disk.
[[nodiscard]] bool PartitionTableLost(const PhysicalDrive* drive, const uint8_t* sector);

// The walk's step for a lost master boot record: scans the disk and, when
// it finds more than one FAT volume or one that does not start where the
// single-partition layout would put it, shows the volumes found and adds
// one record for each sector of the new table.  1 when it did, 0 when the
// usual rebuild is to run instead.
[[nodiscard]] int AddFoundTableDrives(AppContext* ctx, const PhysicalDrive* drive, const uint8_t* sectorRead,
                                      uint32_t status, VolumeScanner scanner);

// STEP 3 for a table made from found volumes: writes every sector of the
// table of `volume`'s disk, the extended partition sectors first and the
// master boot record last, so that the table never points at a sector not
// yet written.  0, or -1 after message 18.
[[nodiscard]] int WriteFoundTable(const AppContext* ctx, const LogicalDrive* volume);
