// The FAT image of one volume in extended memory: one block with three equal
// areas (FAT copy 1 as read, FAT copy 2 as read, the work area of the FAT
// rebuild), single-entry reads and writes, and the scans over area entries.
//
// Entry widths: 32 bits on FAT 32 volumes (kind 48); on the other kinds 16
// bits, except on FAT12 volumes, whose entries are packed 12-bit values (two
// entries in three bytes) in the image exactly as on the disk.  A volume of
// kind 16 or 32 is FAT12 when it has fewer than 4085 data clusters: the FAT
// format decides the entry width by the cluster count alone, whatever the
// boot sector's type field says.
#pragma once

#include <cstdint>

#include "mem/xms.h"

struct AppContext;
struct LogicalDrive;

// Areas of the image (`which`); any other value addresses area 1.
constexpr uint16_t FatAreaFirst = 1;
constexpr uint16_t FatAreaSecond = 2;
constexpr uint16_t FatAreaWork = 3;

// The FAT format's limit: fewer data clusters than this make a FAT12 volume.
constexpr uint32_t Fat12ClusterLimit = 4085;

// Chain values per entry width.  FAT12 stands where FAT16 has its 16-bit
// values: FF8h for FFF8h (first end-of-chain value and entry 0), FFFh for
// FFFFh (entry 1, the end written) and FF0h for FFF0h (the range limit);
// FAT 32 has 0FFFFFF8h, 0FFFFFFFh and 0FFFFFF0h in its 28 bits.
struct FatValues {
    uint32_t media;       // entry 0 of a sound FAT: FFF8h / FF8h
    uint32_t endOfChain;  // entry 1 of a sound FAT and the end written: FFFFh / FFFh
    uint32_t rangeLimit;  // the highest value a chain walk accepts: FFF0h / FF0h
};
inline constexpr FatValues Fat16Values{0xFFF8, 0xFFFF, 0xFFF0};
inline constexpr FatValues Fat12Values{0xFF8, 0xFFF, 0xFF0};
inline constexpr FatValues Fat32Values{0x0FFFFFF8, 0x0FFFFFFF, 0x0FFFFFF0};

// Entry 0 of a sound FAT of the volume: `values.media` with the volume's
// media byte (VolumeMediaByte) in its low byte, FF0h on a 1.44 MB floppy.
[[nodiscard]] uint32_t FatEntry0(const LogicalDrive* drive, const FatValues& values);

// True for a volume of kind 16 or 32 with fewer than 4085 data clusters.
[[nodiscard]] bool IsFat12Volume(const LogicalDrive* drive);
// The FAT12 or FAT16 values of a kind 16 or 32 volume.
[[nodiscard]] const FatValues& Fat95Values(const LogicalDrive* drive);

// The copy whose chains the directory walk and the FAT rebuild follow
// first: area 2 when area 1 does not begin as a FAT begins (entry 0 the
// media byte, entry 1 an end mark: a copy garbled or cleared) and area 2
// does, else area 1.
[[nodiscard]] uint16_t LeadingFatArea(AppContext* ctx, const LogicalDrive* drive);

// FAT size in sectors: FatSize95 for kinds 16 and 32, FatSize32 for every
// other kind.
[[nodiscard]] uint32_t FatImageSectors(const LogicalDrive* drive);
// Bytes of one area: FAT size x 512 (sectors are 512 bytes in every FAT
// computation; the boot validation flags any other sector size).
[[nodiscard]] uint32_t FatAreaBytes(const LogicalDrive* drive);
// The highest cluster number a chain of the volume can name: the last data
// cluster (cluster count + 1), lowered when the FAT copy has no entry that
// far.  Chain walks treat any higher number as outside the volume.
[[nodiscard]] uint32_t LastFatCluster32(const LogicalDrive* drive);
[[nodiscard]] uint16_t LastFatCluster95(const LogicalDrive* drive);

// Loads both FAT copies into a new image (the old one is freed first); a
// one-FAT volume (FatCopies) has its one copy loaded into areas 1 and 2,
// and no sector after it is read.  0, or
// -1 when the block cannot be allocated, the image would need more than
// 65535 KB (refused with message 34 and the size), or a transfer fails.  The
// FAT32 load starts at the reserved-sector count, the FAT95 load at sector 1.
// A FAT sector that cannot be read, or that lies past the volume's end, is
// stored as an unreadable sector (see IsUnreadableFatSector).
[[nodiscard]] int LoadCurrentFAT32(AppContext* ctx, LogicalDrive* drive);
[[nodiscard]] int LoadCurrentFAT95(AppContext* ctx, LogicalDrive* drive);
// Frees the image; always 0.
int UnLoadCurrentFAT(AppContext* ctx, LogicalDrive* drive);

// One entry as read, or the failure of its read: a failed read can never be
// taken for the value 0 of a free cluster.
struct FatEntryRead {
    bool read;       // false: the transfer failed or was refused (message 34 shown)
    uint32_t value;  // the entry when read
};
[[nodiscard]] FatEntryRead ReadFat32Entry(AppContext* ctx, const LogicalDrive* drive, uint32_t cluster, uint16_t which);
[[nodiscard]] FatEntryRead ReadFat95Entry(AppContext* ctx, const LogicalDrive* drive, uint16_t cluster, uint16_t which);

// Single entries.  A read gives 0 when the transfer fails; a write 0 or -1.
// FAT 32 values are read and written whole, the upper four bits unmasked.
// An entry that lies outside its area is refused like a failed transfer.
uint32_t ReadFAT32VAlue(AppContext* ctx, const LogicalDrive* drive, uint32_t cluster, uint16_t which);
// Entries read through a window of the area `which` (see XmsWindow), for
// loops that read many entries while nothing writes the area: the same
// values, and the same refusals and reports, as the entry reads above.
[[nodiscard]] XmsWindow FatAreaWindow(const LogicalDrive* drive, uint16_t which);
uint32_t ReadFAT32ValueThrough(AppContext* ctx, const LogicalDrive* drive, XmsWindow* window, uint32_t cluster,
                               uint16_t which);
uint16_t ReadFAT95ValueThrough(AppContext* ctx, const LogicalDrive* drive, XmsWindow* window, uint16_t cluster,
                               uint16_t which);
[[nodiscard]] int WriteFAT32Value(AppContext* ctx, const LogicalDrive* drive, uint32_t cluster, uint32_t value,
                                  uint16_t which);
uint16_t ReadFAT95Value(AppContext* ctx, const LogicalDrive* drive, uint16_t cluster, uint16_t which);
[[nodiscard]] int WriteFAT95Value(AppContext* ctx, const LogicalDrive* drive, uint16_t cluster, uint16_t value,
                                  uint16_t which);

// FAT 32 scans of area 1 for the FSInfo counters.  The free count starts at
// 2 and does not examine clusters count and count + 1.
uint32_t CountFreeClusters32(const LogicalDrive* drive);
// The highest cluster with a non-zero entry in area 1, or 1.
uint32_t FindLastUsedCluster32(AppContext* ctx, const LogicalDrive* drive);
// The first cluster after `start` (and below the cluster count) whose entry
// in area `which` is 0; 0 when there is none, or when the entry of a
// cluster on the way cannot be read (that cluster is not known to be free).
uint32_t FindNextFreeCluster32(AppContext* ctx, const LogicalDrive* drive, uint32_t start, uint16_t which);
uint16_t FindNextFreeCluster95(AppContext* ctx, const LogicalDrive* drive, uint16_t start, uint16_t which);

// An unreadable FAT sector is stored in the image filled with the reserved
// entry value F6h at the top of the entry range (FFFFFFF6h, FFF6h or FF6h,
// packed on FAT12).  No FAT driver writes that value, a chain that reaches
// it is out of range, and a whole sector of it is how the FAT checks tell an
// unreadable sector from a damaged one.  `areaOffset` is the sector's byte
// offset in its area (FAT12 entries straddle sectors).
void FillUnreadableFatSector(const LogicalDrive* drive, uint32_t areaOffset, uint8_t* sector);
[[nodiscard]] bool IsUnreadableFatSector(const LogicalDrive* drive, uint32_t areaOffset, const uint8_t* sector);
