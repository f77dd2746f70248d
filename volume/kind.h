// The file-system kind of a volume: decided from its partition type, from
// signatures in its boot record, its backup boot record and its first FAT
// sector, and as the last resort by the user.
#pragma once

#include <cstdint>

#include "core/drives.h"

// Rows of (sector limit, sectors per cluster), ended by a row whose limit
// is 0; the end row's value answers for every larger volume.
struct ClusterSizeRow {
    uint32_t limit;
    uint8_t sectorsPerCluster;
};
using ClusterSizeTable = const ClusterSizeRow*;
extern const ClusterSizeRow Fat16ClusterSizeTable[];
extern const ClusterSizeRow Fat32ClusterSizeTable[];

// The value of the first row whose limit is strictly greater than
// `totalSectors`, or the end row's value.
[[nodiscard]] uint8_t LookUpSectorsPerCluster(uint32_t totalSectors, ClusterSizeTable table);

// The last resort is the user's choice; 0 when the dialog could not be
// shown (message 23 said so).  `bootRecord` holds the last boot record read,
// or zeros after the dialog.
[[nodiscard]] FileSystemKind DetectFileSystemKind(LogicalDrive* drive);
// The dialog: 16, 32 or 48, or 0 when it could not be shown.
[[nodiscard]] FileSystemKind ChooseFileSystemKind(uint8_t driveIndex);

// Probes of `bootRecord` (three sectors): 0 when it matches, -1 otherwise.
[[nodiscard]] int IsFat32BootRecord(const LogicalDrive* drive);
[[nodiscard]] int IsWin95BootSector(const LogicalDrive* drive);
[[nodiscard]] int IsStdDosBootSector(const LogicalDrive* drive);
[[nodiscard]] int CheckFat1216Bpb(const uint8_t* bootSector);
// Every test runs; each failure ORs its bit (18 to 22) into `status`.
[[nodiscard]] int CheckFat32Extension(const uint8_t* bootRecord, uint32_t* status);

// The probes of the detection in their order, on a volume whose boot record
// is read here: sectors 0-2 (FAT 32, WIN 95, STD DOS), sectors 6-8 (FAT 32),
// then the first FAT sector (FAT 32 when its first entry is 0FFFFFF8h).
// The kind found, or 0 when none decides; `bootRecord` holds the last boot
// record read.
[[nodiscard]] FileSystemKind ProbeBootRecords(LogicalDrive* drive);
