// A FAT volume whose boot sector is lost, in a partition whose type says
// it holds one: what the rest of the disk still shows of it.
#pragma once

#include "disk/found_table.h"

struct LogicalDrive;

// True when the partition that `volume` covers alone (its partition entry)
// holds a FAT volume whose boot sector is lost or garbled, as the disk
// shows it without that sector: a FAT32 backup boot record at sector 6
// that the disk confirms (ConfirmVolumeAt: its FAT copies, or its root
// directory where both copies are lost); else a FAT copy beginning within
// the first 128 sectors, with on FAT32 the information sector at sector 1
// or its backup at sector 7, and on FAT12/FAT16 the second copy repeating
// its first sector a FAT size on (at most 256 sectors).  Fills `found`: the
// volume's start, its size (the backup's total, else the partition's) and
// its FAT width (a FAT12/FAT16 FAT of fewer than 16 sectors has 12-bit
// entries, since a FAT16 volume has at least 4085 clusters).  Reads only
// inside the partition.
[[nodiscard]] bool ConfirmLostBootRecord(const LogicalDrive* volume, FoundVolume* found);

// True when the disk shows the volume that `volume` covers alone (a disk
// formatted whole) by its FAT32 backup boot record at sector 6 alone, as
// the disk confirms it (ConfirmVolumeAt); fills `found` as
// ConfirmLostBootRecord does.  Its FAT copies alone are no evidence there:
// the FAT copies of a partition behind a lost master boot record begin
// within the disk's first sectors too.  Reads only inside the volume.
[[nodiscard]] bool ConfirmBackupBootRecord(const LogicalDrive* volume, FoundVolume* found);
