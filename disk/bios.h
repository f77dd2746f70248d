// BIOS disk access: the hard disks the BIOS counts, their geometry, raw
// cylinder/head/sector requests, and sector access relative to a volume.
#pragma once

#include <cstdint>

#include "core/drives.h"

struct AppContext;

// A raw sector request, filled by the caller for each access.
struct DiskRequest {
    uint8_t drive;      // BIOS drive number; 80h is OR-ed in when issued
    uint16_t count;     // sectors, the low byte used
    uint16_t cylinder;  // 0 to 1023
    uint16_t sector;    // 1 to 63
    uint16_t head;      // the low byte used
};

// The BIOS functions of BiosSectorIo.
// The bytes of every sector of every disk: the BIOS transfers and every FAT,
// cluster and directory computation count in sectors of this size.
constexpr uint32_t SectorBytes = 512;

// The last cylinder a cylinder/head/sector request can name.
constexpr uint16_t MaxBiosCylinder = 1023;

constexpr uint8_t BiosRead = 2;
constexpr uint8_t BiosWrite = 3;

[[nodiscard]] int CountBiosHardDisks();
[[nodiscard]] int CreatePhysicalDrive(AppContext* ctx, uint8_t biosDrive, uint16_t* physicalIndex);
[[nodiscard]] int BiosSectorIo(uint8_t function, const DiskRequest* request, void* buffer);

void UnpackChs(uint16_t word, uint16_t* cylinder, uint16_t* sector);
void PackChs(uint16_t* word, uint16_t cylinder, uint16_t sector);
uint32_t ChsToSector(const PhysicalDrive* drive, uint16_t head, uint16_t sector, uint16_t cylinder);
uint32_t ChsEndToSector(const PhysicalDrive* drive, uint16_t head, uint16_t sector, uint16_t cylinder);

// The sectors of the disk that a cylinder/head/sector request reaches:
// every cylinder the BIOS reports.
[[nodiscard]] uint32_t DiskSectorCount(const PhysicalDrive* drive);
// The most sectors the disk can hold: a BIOS reports whole cylinders, so a
// disk may hold up to one cylinder more than it reaches; no bound when it
// reports the last cylinder a request can name.
[[nodiscard]] uint64_t DiskSectorsAtMost(const PhysicalDrive* drive);
// Reads `count` sectors from absolute sector `lba` of the disk; a request
// that crosses a track is split at the track's end.  Past the cylinders the
// BIOS reports the disk extensions read them, where the BIOS has them; on a
// disk past cylinder 1023 without them, message 52 names the limit, as for
// a volume's sectors.  -1 when a read fails or a sector lies beyond what the
// disk's requests can reach.
[[nodiscard]] int ReadDiskSectors(const PhysicalDrive* drive, uint64_t lba, uint16_t count, void* buffer);
// The same for a write, each part verified.
[[nodiscard]] int WriteDiskSectors(const PhysicalDrive* drive, uint64_t lba, uint16_t count, const void* buffer);
// The disk's sectors as the BIOS disk extensions count them; without them,
// the sectors its cylinders hold.
[[nodiscard]] uint64_t DiskTotalSectors(const PhysicalDrive* drive);

// Reads or writes sectors by their absolute number through the BIOS disk
// extensions, for sectors past cylinder 1023.  Without the extensions,
// nothing is transferred, and message 52 names the limit the first time a
// request of the run meets it.  0, or -1.
[[nodiscard]] int ExtendedSectorIo(uint8_t function, const PhysicalDrive* drive, uint64_t lba, uint16_t count,
                                   void* buffer);
// True when a request of this run met cylinder 1023 on the disk without
// the disk extensions: the disk was not read whole, and every write to it
// is refused.
[[nodiscard]] bool MetCylinderLimit(const PhysicalDrive* drive);
// The absolute sector of a volume's sector 0: its entry's start address,
// or for an entry past cylinder 1023 its LBA fields.  False without an
// entry of a FAT type or a start address on the geometry.
bool VolumeStartSector(const LogicalDrive* volume, uint32_t* lba);

// Where a volume lies on its disk: the start address of its partition
// entry, the absolute sector of its sector 0 and its size, found once for
// a run of requests that reads many sectors of the volume.
struct VolumePlace {
    const uint8_t* entry;  // the volume's partition entry
    uint16_t cylinder;
    uint16_t sector;
    uint32_t head;
    uint32_t startSector;
    uint32_t sectors;  // as VolumeSectorCount
};
// False without an entry of a FAT type or a start address on the geometry,
// as VolumeStartSector.
[[nodiscard]] bool FindVolumePlace(const LogicalDrive* volume, VolumePlace* place);

[[nodiscard]] int ReadVolumeSectors(const LogicalDrive* volume, uint32_t sector, uint8_t count, void* buffer);
// ReadVolumeSectors through a place found before, which holds while the
// volume's partition entry and geometry stay as they were.
[[nodiscard]] int ReadPlacedVolumeSectors(const LogicalDrive* volume, const VolumePlace& place, uint32_t sector,
                                          uint8_t count, void* buffer);
[[nodiscard]] int WriteVolumeSectors(const LogicalDrive* volume, uint32_t sector, uint8_t count, const void* buffer);
// Fills cylinder, sector and head of the request; -1 when the volume has
// no entry of a FAT type to count from or the address lies above cylinder
// 1023, where the request's form cannot reach.
[[nodiscard]] int VolumeSectorToChs(const LogicalDrive* volume, uint32_t sector, DiskRequest* request);
