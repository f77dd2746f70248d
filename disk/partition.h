// Partition sectors (the master boot record and the extended partition
// sectors): their layout, the check of every entry against the geometry
// the BIOS reports, the rebuild in memory after asking the user, and the
// write of STEP 3.
#pragma once

#include <cstddef>
#include <cstdint>

#include "disk/bios.h"

struct LogicalDrive;
struct PhysicalDrive;

// The layout of a partition sector: boot code, four 16-byte entries and
// the signature.
constexpr size_t PartitionTableOffset = 0x1BE;
constexpr size_t PartitionEntrySize = 16;
constexpr size_t PartitionSignatureOffset = 0x1FE;
constexpr size_t MbrBootCodeSize = 446;
constexpr size_t EntryOffset(int index) {
    return PartitionTableOffset + PartitionEntrySize * static_cast<size_t>(index);
}
// Fields of an entry.
constexpr size_t EntryBootFlag = 0;
constexpr size_t EntryStartHead = 1;
constexpr size_t EntryStartChs = 2;  // sector/cylinder word
constexpr size_t EntryType = 4;
constexpr size_t EntryEndHead = 5;
constexpr size_t EntryEndChs = 6;
constexpr size_t EntryRelativeSector = 8;
constexpr size_t EntryTotalSectors = 12;

// Partition types.
constexpr uint8_t TypeFat12 = 0x01;
constexpr uint8_t TypeFat16Small = 0x04;
constexpr uint8_t TypeExtended = 0x05;
constexpr uint8_t TypeFat16 = 0x06;
constexpr uint8_t TypeFat32 = 0x0B;
constexpr uint8_t TypeFat32Lba = 0x0C;
constexpr uint8_t TypeFat16Lba = 0x0E;
constexpr uint8_t TypeExtendedLba = 0x0F;
constexpr uint8_t TypeDiagnostic = 0x12;
constexpr uint8_t ActiveFlag = 0x80;

// An extended partition in either form: the chain of partition sectors is
// followed through both.
constexpr bool IsExtendedType(uint8_t type) { return type == TypeExtended || type == TypeExtendedLba; }
// The types whose partitions the walk takes for FAT volumes.
constexpr bool IsFatType(uint8_t type) {
    return type == TypeFat12 || type == TypeFat16Small || type == TypeFat16 || type == TypeFat32 ||
           type == TypeFat32Lba || type == TypeFat16Lba;
}
// The same types hidden (10h added), as boot managers mark the FAT
// partitions they keep from DOS: never taken for volumes.
constexpr uint8_t HiddenTypeBit = 0x10;
constexpr bool IsHiddenFatType(uint8_t type) {
    return (type & HiddenTypeBit) != 0 && IsFatType(static_cast<uint8_t>(type & ~HiddenTypeBit));
}

// Fault bits of CheckPartitionSector.
constexpr uint32_t PartReadFailed = 1u << 0;
constexpr uint32_t PartStartSectorNotOne = 1u << 1;
constexpr uint32_t PartStartSectorZero = 1u << 2;
constexpr uint32_t PartStartSectorAboveTrack = 1u << 3;
constexpr uint32_t PartStartHeadAboveLast = 1u << 4;
constexpr uint32_t PartStartCylinderAboveLast = 1u << 5;
constexpr uint32_t PartEndHeadAboveLast = 1u << 6;
constexpr uint32_t PartEndSectorZero = 1u << 7;
constexpr uint32_t PartEndSectorAboveTrack = 1u << 8;
constexpr uint32_t PartEndCylinderAboveLast = 1u << 9;
constexpr uint32_t PartEndSectorNotLast = 1u << 10;
constexpr uint32_t PartUnknownType = 1u << 11;
constexpr uint32_t PartRelativeSectorWrong = 1u << 12;
constexpr uint32_t PartTotalSectorsWrong = 1u << 13;

// Options of CheckPartitionSector: bit 0 turns the relative test off.
constexpr uint16_t CheckWithRelativeTest = 0;
constexpr uint16_t CheckWithoutRelativeTest = 1;

// The FAT boot sector test of the diagnostic layout's scans.
constexpr uint16_t BootTestPlain = 0;
constexpr uint16_t BootTestFat12 = 1;

// How the entries of a partition sector lie on the disk, judged against
// the places of the walk (`chainSector`, `extendedStartSector`,
// `extendedSectors`): Sound when the sector has the 55AAh mark and every
// non-empty entry is consistent (its relative-sector and total fields inside
// the disk, and inside the extended partition for the entries of an
// extended partition sector; no two entries overlapping; its addresses the
// cylinder/head/sector form of its LBA fields, or the saturated form past
// cylinder 1023); OutsideDisk when that holds but an entry ends beyond what
// the disk can hold; Empty for a marked sector without entries.
enum class TableFit { Sound, OutsideDisk, Empty, Inconsistent };
TableFit FitOfPartitionSector(const PhysicalDrive* drive, const uint8_t* sector);

uint32_t CheckPartitionSector(const PhysicalDrive* drive, const uint8_t* sector, uint16_t options);
int RebuildPartitionSector(const PhysicalDrive* drive, uint8_t* sector, uint16_t cylinder);
int WritePartitionSector(const LogicalDrive* volume);
uint32_t DiagnosticCylinders(const PhysicalDrive* drive, uint32_t megabytes);
int IsFilledWith(const uint8_t* bytes, int value, uint32_t count);

// The layouts and scans of the rebuild.
[[nodiscard]] int BuildDiagnosticLayout(const PhysicalDrive* drive, uint8_t* sector, uint16_t cylinder);
void LayoutWithDiagnosticCylinders(const PhysicalDrive* drive, uint8_t* sector, uint16_t cylinders);
void LayoutFromDiagnosticBootSector(const PhysicalDrive* drive, uint8_t* sector, uint16_t cylinder,
                                    uint32_t diagnosticSectors);
void BuildSinglePartitionLayout(const PhysicalDrive* drive, uint8_t* sector, uint16_t cylinder);
// Entry 0's end, size and type and the optional link of entry 1, for a FAT
// partition from sector 1 of `startHead` on `firstCylinder`.
void CompleteFatPartition(const PhysicalDrive* drive, uint8_t* sector, uint16_t firstCylinder, uint16_t startHead);
uint16_t FindNextPartitionSector(const PhysicalDrive* drive, uint16_t firstCylinder);
// 0 when the boot sector passes, -1 otherwise.
int CheckDiagnosticBootSector(const PhysicalDrive* drive, const uint8_t* bootSector, uint16_t test);

// Field access of an entry.
struct ChsAddress {
    uint16_t cylinder;
    uint16_t head;
    uint16_t sector;
};
void SetEntryStart(uint8_t* sector, int index, ChsAddress address);
void SetEntryEnd(uint8_t* sector, int index, ChsAddress address);
ChsAddress EntryStart(const uint8_t* sector, int index);
ChsAddress EntryEnd(const uint8_t* sector, int index);
