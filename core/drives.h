// The drive records of the run: one per BIOS hard disk and one per
// partition sector of every disk's chain, with the status words that STEP 1
// fills and the later steps read.
#pragma once

#include <cstdint>

#include "core/xms_handle.h"

struct FoundVolume;
struct FoundVolumeList;

// One BIOS hard disk, with the geometry the BIOS reports for it.
struct PhysicalDrive {
    uint16_t extendedStartCylinder;  // where the extended partition begins
    uint16_t chainCylinder;          // the partition sector being examined
    uint16_t physicalIndex;          // 0 for the first BIOS hard disk
    uint16_t biosDriveNumber;        // 80h, 81h, ... (low byte used)
    uint16_t heads;
    uint16_t sectorsPerTrack;
    uint16_t lastCylinder;
    uint32_t sectorsPerCylinder;
    uint16_t diskExtensions;  // 1 when the BIOS reaches the disk by INT 13h 42h/43h
    // The same places of the walk as absolute sectors: tools of today put
    // extended partition sectors anywhere, not only at the start of a
    // cylinder.
    uint32_t chainSector;          // the partition sector being examined
    uint32_t extendedStartSector;  // where the extended partition begins
    uint32_t extendedSectors;      // its size; 0 while the walk is in the master boot record
};

// The file-system kind of a volume (LogicalDrive::kind); also the ids of
// the kind dialog's regions.
using FileSystemKind = uint16_t;
constexpr FileSystemKind KindStdDos = 16;  // FAT12 or FAT16, DOS 5 style boot sector
constexpr FileSystemKind KindWin95 = 32;   // FAT16, Windows 95 style boot sector
constexpr FileSystemKind KindFat32 = 48;

// One record per partition sector read, and one per FAT volume of a disk
// without a DOS partition table (a disk formatted whole, a GUID partition
// table) over a partition sector made in memory for it.  Its volume is
// described by the first entry of a FAT type in `partitionSectorToWrite`.
struct LogicalDrive {
    uint8_t driveIndex;        // 2 = C
    FileSystemKind kind;       // 16, 32 or 48
    XmsHandle fatImageHandle;  // 0 while no FAT image is loaded
    uint32_t partitionStatus;
    uint32_t bootStatus;
    uint32_t fatStatus;
    uint8_t partitionSectorRead[512];
    uint8_t partitionSectorToWrite[512];
    uint8_t savedBootRecord[1536];
    uint8_t bootRecord[1536];
    PhysicalDrive geometry;  // copied while the walk read this sector
    // A record of a table rebuilt from the volumes a scan found (the
    // master boot record was lost): its sector goes back to this absolute
    // sector, with the rest of that table.
    bool tableFound;
    uint32_t tableSectorLba;
    // Why the program leaves this record's volume alone (a LeftAlone
    // reason, the number of the message that says so); 0 when it examines it.
    uint16_t leftAlone;
    // True when the disk shows the layout that `bootRecord` describes (its
    // FAT copies, cluster size and root directory where it puts them); the
    // FAT12/FAT16 geometry then follows the BPB.  Set in STEP 1.
    bool bootLayoutConfirmed;
    // The directory changes of the orphan recovery, held until STEP 5
    // writes them (rebuild/held_clusters.h).
    uint32_t heldRootCluster;   // the root's first cluster, its end marks held deleted; 0: none
    XmsHandle heldClusterMap;   // one bit per adopted cluster; 0: none
    uint32_t heldFirstCluster;  // the lowest and the highest adopted cluster
    uint32_t heldLastCluster;
    // The file entries the FAT rebuild cut short at a cluster another file
    // holds, held the same way (rebuild/held_clusters.h).
    XmsHandle heldEntryList;  // one record an entry; 0: none
    uint16_t heldEntryCount;
    uint32_t heldEntryLowSector;  // the lowest and the highest sector they lie in
    uint32_t heldEntryHighSector;
};

// Verdict bits of the three status words.
constexpr uint32_t StatusSound = 1u << 29;
constexpr uint32_t StatusDamaged = 1u << 30;
constexpr uint32_t StatusRebuilt = 1u << 31;

// The probes of the volume analysis that the partition code asks: the
// partition rebuild, to tell a FAT 32 partition from a FAT16 one (the kind
// the boot records show, or 0 when none decides), and the walk, to tell a
// volume without a table.  The program sets them at start-up, so that the
// partition code needs nothing of the volume code.
struct VolumeProbes {
    FileSystemKind (*probeBootRecords)(LogicalDrive* drive) = nullptr;
    // True when the sector read from absolute sector `lba` is a FAT boot
    // record whose first FAT copy begins where it says (the disks left alone).
    bool (*isFatBootRecordAt)(const PhysicalDrive* drive, uint32_t lba, const uint8_t* sector) = nullptr;
    // True when the sector read from absolute sector `start` is the boot
    // record of a FAT volume that ends by sector `end` and that the disk
    // confirms, by its FAT copies or, where both are lost, by everything
    // else it shows (a disk formatted whole, a volume of a GUID partition
    // table); fills `found` (disk/found_table.h).
    bool (*confirmVolumeAt)(const PhysicalDrive* drive, uint32_t end, uint32_t start, const uint8_t* sector,
                            FoundVolume* found) = nullptr;
    // True when the partition that `volume` covers alone, of a type that
    // holds FAT volumes, still shows a FAT volume whose boot sector is lost:
    // by its FAT32 backup boot record, or by the FAT copies and the FAT32
    // information sector at its start; fills `found` with its place, size
    // and FAT width (a GUID partition table's volumes).
    bool (*confirmLostBootRecord)(const LogicalDrive* volume, FoundVolume* found) = nullptr;
    // The same by the FAT32 backup boot record alone (a disk formatted
    // whole, whose sector 0 is lost).
    bool (*confirmBackupBootRecord)(const LogicalDrive* volume, FoundVolume* found) = nullptr;
    // The search for the FAT volumes the disk confirms at the places from
    // absolute sector `first` up to `end` (volumes that end by `end`), into
    // `list` (disk/found_table.h): 0, or -1 when it could not run.
    int (*scanForVolumes)(const PhysicalDrive* drive, uint32_t first, uint32_t end, FoundVolumeList* list) = nullptr;
};
