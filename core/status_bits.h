// The fault bits of two of a volume's status words: `bootStatus` (the boot
// validation) and `fatStatus` (the FAT checks).  The status evaluation
// weighs them, the checks set them.
#pragma once

#include <cstdint>

// Fault bits of `bootStatus` (bit 10 is defined but no test sets it).
namespace BootFault {
constexpr uint32_t readFailed = 1u << 0;
constexpr uint32_t jump = 1u << 1;
constexpr uint32_t bytesPerSector = 1u << 2;
constexpr uint32_t reservedSectors = 1u << 3;
constexpr uint32_t clusterSizeForVolume = 1u << 4;
constexpr uint32_t clusterSizeValue = 1u << 5;
constexpr uint32_t fatCount = 1u << 6;
constexpr uint32_t media = 1u << 7;
constexpr uint32_t sectorsPerTrack = 1u << 8;
constexpr uint32_t heads = 1u << 9;
constexpr uint32_t unused10 = 1u << 10;
constexpr uint32_t driveNumber = 1u << 11;
constexpr uint32_t extendedSignature = 1u << 12;
constexpr uint32_t typeField = 1u << 13;
constexpr uint32_t sectorSignature = 1u << 14;
constexpr uint32_t ioName = 1u << 15;
constexpr uint32_t msdosName = 1u << 16;
constexpr uint32_t mark = 1u << 17;
constexpr uint32_t fatSize16 = 1u << 18;
constexpr uint32_t fsInfoSector = 1u << 19;
constexpr uint32_t backupSector = 1u << 20;
constexpr uint32_t leadSignature = 1u << 21;
constexpr uint32_t structureSignature = 1u << 22;
constexpr uint32_t backupDiffers = 1u << 23;
constexpr uint32_t fat32EntryCount = 1u << 24;
}  // namespace BootFault

// Fault bits of fatStatus.
constexpr uint32_t FatFaultTransfer = 1u << 0;    // a transfer from the image failed, or a FAT sector was unreadable
constexpr uint32_t FatFaultMedia1 = 1u << 1;      // FAT16/FAT12: entry 0 of copy 1
constexpr uint32_t FatFaultMedia2 = 1u << 2;      // entry 0 of copy 2
constexpr uint32_t FatFaultEnd1 = 1u << 3;        // FAT16/FAT12: entry 1 of copy 1
constexpr uint32_t FatFaultEnd2 = 1u << 4;        // entry 1 of copy 2
constexpr uint32_t FatFaultFirstByte1 = 1u << 5;  // first byte of copy 1 not the media byte (F8h)
constexpr uint32_t FatFaultFirstByte2 = 1u << 6;  // first byte of copy 2 not the media byte (F8h)
constexpr uint32_t FatFaultFirstBytesDiffer = 1u << 7;
constexpr uint32_t FatFaultCopy2Start = 1u << 8;  // copies equal, but copy 2 does not begin with the media byte
constexpr uint32_t FatFaultMirror = 1u << 9;      // a sector of copy 1 differs from copy 2
constexpr uint32_t FatFaultCrossLink1 = 1u << 10;
constexpr uint32_t FatFaultCrossLink2 = 1u << 11;
constexpr uint32_t FatFaultRange1 = 1u << 12;
constexpr uint32_t FatFaultRange2 = 1u << 13;
constexpr uint32_t FatFaultLength1 = 1u << 14;
constexpr uint32_t FatFaultLength2 = 1u << 15;
