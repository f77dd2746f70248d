// FAT volumes on disks without a DOS partition table: a disk formatted
// whole (sector 0 is the volume's boot record: a floppy, a stick) and the
// FAT volumes among the entries of a GUID partition table (EFI system
// partitions, basic data partitions).  Each becomes a record of the drive
// list like a partition's, over a partition sector made in memory for it
// alone.  Such a disk has no partition sector of the program's to write:
// the record's partition status holds no rebuilt copy, so STEP 3 has
// nothing to write, and the GUID partition table, its protective master
// boot record and the other partitions are never written.
#pragma once

#include <cstdint>

#include "disk/left_alone.h"

struct AppContext;
struct PhysicalDrive;

// Adds a record for every FAT volume that the disk whose first sector is
// `firstSector` holds without a DOS partition table, each taken only when
// the disk confirms it (VolumeProbes::confirmVolumeAt); returns how many.
// A GUID partition of a FAT type (EFI system, basic data) whose boot sector
// the disk does not confirm is taken where the disk still shows its volume
// without that sector (VolumeProbes::confirmLostBootRecord), its boot
// record then rebuilt in STEP 1 as a DOS partition's is; where it shows none
// and holds no other system's file system, message 53 names the partition,
// which is left as it is.  A disk formatted whole whose sector 0 is lost
// or garbled is taken the same way, by its FAT32 backup boot record alone
// (VolumeProbes::confirmBackupBootRecord), and never given a partition
// sector; without one it goes on to the search for a lost table.
// `leftAlone` is the disk's verdict on that sector (DiskLeftAlone): Gpt
// for a GUID-partitioned disk, Partitionless for a boot record whose FAT
// copies say so; No where the sector's entries are no consistent table,
// since a volume formatted whole whose FAT copies are lost is told by the
// rest of its layout.  Nothing is added for any other verdict, and never
// for a sector whose entries are a sound table.
[[nodiscard]] int AddWholeDiskVolumes(AppContext* ctx, const PhysicalDrive* drive, const uint8_t* firstSector,
                                      LeftAlone leftAlone);

// True when the volume's boot record is its disk's sector 0: a disk
// formatted whole, with no partition sector in front of the volume.
[[nodiscard]] bool IsWholeDiskVolume(const LogicalDrive* volume);
