// The search of a disk whose master boot record is lost for the FAT
// volumes still on it: boot records at the places partitions start, each
// taken only when the disk confirms its layout.
#pragma once

#include <cstdint>

#include "disk/found_table.h"

struct PhysicalDrive;

// Checks a boot record read at (or, for a FAT32 backup, six sectors after)
// absolute sector `start` against the disk: a BPB a formatter could have
// written, the 55AAh mark, a volume that fits the disk's `diskSectors`, a
// FAT type that its cluster count gives it, FAT copies that begin where it
// says with its media byte, and on FAT32 a root cluster chained in the FAT.
// Fills `found` and returns true when the disk confirms it.
[[nodiscard]] bool ConfirmFoundVolume(const PhysicalDrive* drive, uint32_t diskSectors, uint32_t start,
                                      const uint8_t* bootSector, bool fromBackup, FoundVolume* found);

// The volume whose boot record is `bootSector`, read at absolute sector
// `start`, where no partition entry places it (a disk formatted whole, a
// volume of a GUID partition table, a place of the scan of a disk whose
// table is lost), ending by sector `end`: the volume
// ConfirmFoundVolume confirms, or one whose FAT copies are both lost where
// the rest of what the disk shows confirms it (a boot jump, a hidden-sector
// count of 0 or of its start, the FAT size its cluster count needs, its
// root directory in use where it puts it).  Fills `found`.
[[nodiscard]] bool ConfirmVolumeAt(const PhysicalDrive* drive, uint32_t end, uint32_t start, const uint8_t* bootSector,
                                   FoundVolume* found);

// Scans the disk: the first sector of every track within the reach of
// cylinder/head/sector requests, every 2048-sector boundary, and six
// sectors after each of them for FAT32 backup records.  Shows the progress
// window.  Volumes the disk confirms (ConfirmVolumeAt: by their FAT copies,
// or where both are lost by the rest of their layout) go into `list`
// (overlaps settled); 1 without a
// scan when sector 0 is itself a confirmed FAT boot record (the disk has no
// partition table); -1 when a buffer could not be had (reported already).
[[nodiscard]] int ScanDiskForFatVolumes(const PhysicalDrive* drive, FoundVolumeList* list);

// The same search of the places from absolute sector `first` (at least 1)
// up to `end`, for volumes that end by `end` (a part of an extended
// partition whose partition sector is damaged).  0, or -1 when a buffer
// could not be had.
[[nodiscard]] int ScanRangeForFatVolumes(const PhysicalDrive* drive, uint32_t first, uint32_t end,
                                         FoundVolumeList* list);
