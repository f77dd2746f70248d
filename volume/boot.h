// The boot record of a volume: its BPB fields, the validation that turns
// it into the fault bits of `bootStatus`, and the volume geometry that
// every part of the program derives from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/status_bits.h"
#include "disk/bios.h"
#include "disk/drives.h"

struct LogicalDrive;

// Bytes of the boot record: boot sector, FAT32 information sector, third
// sector.
constexpr size_t BootRecordBytes = 1536;

// BPB fields (offsets in the boot sector).
namespace Bpb {
constexpr size_t jump = 0x00;
constexpr size_t oemName = 0x03;
constexpr size_t bytesPerSector = 0x0B;
constexpr size_t sectorsPerCluster = 0x0D;
constexpr size_t reservedSectors = 0x0E;
constexpr size_t fatCount = 0x10;
constexpr size_t rootEntries = 0x11;
constexpr size_t totalSectors16 = 0x13;
constexpr size_t media = 0x15;
constexpr size_t fatSize16 = 0x16;
constexpr size_t sectorsPerTrack = 0x18;
constexpr size_t heads = 0x1A;
constexpr size_t hiddenSectors = 0x1C;
constexpr size_t totalSectors32 = 0x20;
// FAT12 and FAT16.
constexpr size_t driveNumber16 = 0x24;
constexpr size_t extendedSignature16 = 0x26;
constexpr size_t serial16 = 0x27;
constexpr size_t label16 = 0x2B;
constexpr size_t typeField16 = 0x36;
// FAT32.
constexpr size_t fatSize32 = 0x24;
constexpr size_t flags32 = 0x28;
constexpr size_t version32 = 0x2A;
constexpr size_t rootCluster32 = 0x2C;
constexpr size_t fsInfoSector32 = 0x30;
constexpr size_t backupSector32 = 0x32;
constexpr size_t driveNumber32 = 0x40;
constexpr size_t extendedSignature32 = 0x42;
constexpr size_t serial32 = 0x43;
constexpr size_t label32 = 0x47;
constexpr size_t typeField32 = 0x52;
}  // namespace Bpb

// The FAT32 information sector (offsets in the boot record).
namespace FsInfo {
constexpr size_t leadSignature = 0x200;
constexpr size_t structureSignature = 0x3E4;
constexpr size_t freeCount = 0x3E8;
constexpr size_t nextFree = 0x3EC;
constexpr uint32_t leadValue = 0x41615252;       // "RRaA"
constexpr uint32_t structureValue = 0x61417272;  // "rrAa"
constexpr uint32_t unknown = 0xFFFFFFFF;
}  // namespace FsInfo

// Where the FAT32 backup boot record starts (sectors 6 to 8).
constexpr uint32_t BackupBootSector = 6;

// The marks of the boot records: the jump at offset 0 and the three bytes
// at 1EEh tell the FAT 32 record and the two WIN 95 boot code variants
// apart (a STD DOS sector has the short jump to 3Eh and no mark); every
// sector of a record ends with 0, 0, 55h, AAh at 1FCh.  The rebuild writes
// them, the kind probes and the boot validation look for them.
namespace BootMark {
inline constexpr size_t markOffset = 0x1EE;
inline constexpr size_t signatureOffset = 0x1FC;
inline constexpr uint8_t fat32Jump[] = {0xEB, 0x58, 0x90};
inline constexpr uint8_t jumpTo3E[] = {0xEB, 0x3C, 0x90};  // STD DOS, WIN 95 variant A
inline constexpr uint8_t jumpTo40[] = {0xEB, 0x3E, 0x90};  // WIN 95 variant B
inline constexpr uint8_t fat32Mark[] = {0x7E, 0x01, 0x00};
inline constexpr uint8_t win95MarkA[] = {0x7F, 0x01, 0x00};
inline constexpr uint8_t win95MarkB[] = {0x80, 0x01, 0x00};
inline constexpr uint8_t sectorSignature[] = {0x00, 0x00, 0x55, 0xAA};
}  // namespace BootMark

// True when `record` holds exactly these bytes at `offset`.
template <size_t N>
[[nodiscard]] bool HasBytes(const uint8_t* record, size_t offset, const uint8_t (&bytes)[N]) {
    return std::memcmp(record + offset, bytes, N) == 0;
}

// True when sectors first to first + count - 1 lie inside the volume as its
// partition entry sizes it.  Reads at sector numbers taken from a boot
// record are checked with it, so that a damaged field never sends a read
// past the volume's end.
[[nodiscard]] bool SectorsInVolume(const LogicalDrive* drive, uint32_t first, uint32_t count);

// The 32-bit fault word of the volume's boot record (0 when every test of
// its kind passed).  Reads the disk; overwrites `bootRecord` and
// `savedBootRecord`.
[[nodiscard]] uint32_t ValidateBootRecord(LogicalDrive* drive);
// Reads the three sectors at the start address of the volume's partition
// entry (past cylinder 1023: at its start sector) into `bootRecord` and
// copies them to `savedBootRecord`: 0, or 1 (bit 0) when the read failed.
[[nodiscard]] uint32_t ReadBootRecord(LogicalDrive* drive);
// FAT 32: the first of the sectors 0 to sectors-per-track whose first byte
// is F8h, else 32.
[[nodiscard]] uint16_t ExpectedReservedSectors(const LogicalDrive* drive);
// FAT 32: 0 when the backup boot record agrees with `bootRecord` (or is
// switched off or unreadable), -1 otherwise.
[[nodiscard]] int CompareBackupBootRecord(const LogicalDrive* drive);

// The single tests, each 0 (pass) or -1 (fail).  Boot-code marks: 1 the
// jump, 2 the bytes at 1EEh, 3 the IO file name, 4 the MSDOS file name.
[[nodiscard]] int CheckBootCodeMark(const LogicalDrive* drive, int mark);
[[nodiscard]] int CheckFatTypeField(const LogicalDrive* drive);
[[nodiscard]] int CheckClusterSizeForVolume(const LogicalDrive* drive);
[[nodiscard]] int CheckClusterSizeValue(const LogicalDrive* drive);
[[nodiscard]] int CheckFat32EntryCount(const LogicalDrive* drive);

// Volume geometry from the BPB of `bootRecord`, sector numbers relative to
// the volume's first sector; the only place these values are computed.
//
// The FAT copies of the volume on the disk: 1 where its boot record in
// memory gives one, STEP 1 confirmed its layout, and the disk shows the one
// copy (DiskShowsOneFat), else 2, the copies every other volume is taken to
// have.  Reads the disk for a record of one FAT: a caller that writes asks
// once, before it writes anything.
[[nodiscard]] uint32_t FatCopies(const LogicalDrive* drive);
// FAT 32 (kind 48): the FATs follow the reserved sectors.
[[nodiscard]] uint32_t FatSize32(const LogicalDrive* drive);
[[nodiscard]] uint32_t FatCopyStart32(const LogicalDrive* drive, unsigned copy);  // copy 1 or 2
[[nodiscard]] uint32_t ClusterCount32(const LogicalDrive* drive);
[[nodiscard]] uint32_t ClusterToSector32(const LogicalDrive* drive, uint32_t cluster);
[[nodiscard]] uint32_t RootCluster32(const LogicalDrive* drive);
// STD DOS and WIN 95 (kinds 16 and 32): one reserved sector, the FATs from
// sector 1, a root directory of 32 sectors (512 entries) for cluster
// addresses; where the disk confirmed the layout (bootLayoutConfirmed), the
// BPB's reserved count, number of FATs and root entries instead.
[[nodiscard]] uint16_t FatSize95(const LogicalDrive* drive);
[[nodiscard]] uint32_t FatCopyStart95(const LogicalDrive* drive, unsigned copy);  // copy 1 or 2
[[nodiscard]] uint16_t ClusterCount95(const LogicalDrive* drive);
[[nodiscard]] uint32_t ClusterToSector95(const LogicalDrive* drive, uint16_t cluster);
// The root directory area: 1 + 2 x FAT size, or after the BPB's FATs.
[[nodiscard]] uint32_t Fat95RootSector(const LogicalDrive* drive);
[[nodiscard]] uint16_t RootEntries95(const LogicalDrive* drive);
// The total of a BPB: the 16-bit count when not 0, else the 32-bit count
// (a FAT32 BPB leaves the 16-bit count 0); of the boot sector given, or of
// `bootRecord` for a FAT12/FAT16 volume.
[[nodiscard]] uint32_t BpbTotalSectors(const uint8_t* bootSector);
[[nodiscard]] uint32_t TotalSectors95(const LogicalDrive* drive);

// Where a boot sector puts the volume's structures.
struct BpbLayout {
    bool present = false;  // the sector describes a FAT volume at all
    bool fat32 = false;    // the 16-bit FAT size is 0
    uint32_t reserved = 0;
    uint32_t fatCount = 0;
    uint32_t fatSize = 0;
    uint32_t rootEntries = 0;
    uint32_t sectorsPerCluster = 0;
    uint32_t totalSectors = 0;
    uint32_t rootCluster = 0;  // FAT32 only

    [[nodiscard]] uint32_t DataStart() const {
        return reserved + fatCount * fatSize + (rootEntries * 32 + SectorBytes - 1) / SectorBytes;
    }
    [[nodiscard]] uint32_t Clusters() const {
        return totalSectors > DataStart() ? (totalSectors - DataStart()) / sectorsPerCluster : 0;
    }
};

// The layout of a boot sector, when its BPB is one a formatter could have
// written: 512-byte sectors, a power of two sectors per cluster, at least
// one reserved sector, one or two FATs of some size, a root directory of
// whole sectors, and structures that fit the total.
[[nodiscard]] BpbLayout LayoutOf(const uint8_t* bootSector);

// Entry width by cluster count, as the FAT format decides the kind.
[[nodiscard]] constexpr uint32_t EntryBitsFor(uint32_t clusters) {
    return clusters < 4085 ? 12 : clusters < 65525 ? 16 : 32;
}
// Entry width of the FATs a boot sector describes: 32 bits for a record in
// FAT32 form (no 16-bit FAT size) whatever its cluster count, as formatters
// make small FAT32 volumes; else the width its cluster count gives.
[[nodiscard]] constexpr uint32_t EntryBitsOf(const BpbLayout& layout) {
    return layout.fat32 ? 32 : EntryBitsFor(layout.Clusters());
}

// True when `infoSector`, a FAT32 information sector (a record's second
// sector), holds both its signatures.
[[nodiscard]] bool FsInfoSigned(const uint8_t* infoSector);

// True when the first two sectors of a boot record (`record`: the boot
// sector, then the FAT32 information sector) show a FAT32 volume by the
// record's own fields, whatever its cluster count: a BPB in FAT32 form (no
// root directory entries, no 16-bit FAT size but a 32-bit one), a root
// cluster among its clusters, the information sector at sector 1 with both
// its signatures, and the type "FAT32   ".  Formatters make FAT32 volumes
// of fewer than 65525 clusters on small media (mkfs.fat does), which the
// cluster count alone would take for FAT16.
[[nodiscard]] bool ShowsFat32Record(const uint8_t* record);

// The entry width of the FATs of the boot record read from absolute sector
// `lba` of the disk (`bootSector`, its first sector), as the record shows
// it without its FATs: 32 for a record in FAT32 form over fewer than 65525
// clusters whose own fields say FAT32 (ShowsFat32Record; its information
// sector is read), else the width its cluster count gives.
[[nodiscard]] uint32_t EntryBitsShownAt(const PhysicalDrive* drive, uint32_t lba, const uint8_t* bootSector);

// The media byte of the volume's BPB and of its FATs' entry 0: F8h, a
// fixed disk's, on a partition; on a disk formatted whole (a floppy, a
// stick) the one its BPB holds where that is a media byte at all (F0h or
// F8h to FFh: F0h on a 1.44 MB floppy).
[[nodiscard]] uint8_t VolumeMediaByte(const LogicalDrive* drive);
// True for a media byte of the FAT format: F0h, or F8h to FFh.
[[nodiscard]] constexpr bool IsMediaByte(uint8_t media) { return media == 0xF0 || media >= 0xF8; }

// True when the sector begins a FAT of entries that wide: entry 0 holds the
// media byte, entry 1 the end mark.
[[nodiscard]] bool BeginsFatWithMedia(const uint8_t* sector, uint32_t entryBits, uint8_t media);

// True when the sector at absolute sector `lba` of the disk is a FAT boot
// record: a BPB a formatter could have written, the 55AAh mark, and the
// first FAT copy beginning where it says with its media byte, its entries
// as wide as the record shows them (EntryBitsShownAt).
[[nodiscard]] bool FatBootRecordAt(const PhysicalDrive* drive, uint32_t lba, const uint8_t* sector);
