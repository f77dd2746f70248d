#include "volume/lost_boot_record.h"

#include "core/drives.h"
#include "disk/bios.h"
#include "disk/drives.h"
#include "mem/memory.h"
#include "platform/bytes.h"
#include "volume/boot.h"
#include "volume/boot_rebuild.h"
#include "volume/volume_scan.h"

namespace {

// Formatters put the first FAT at most one cluster of the largest size in.
constexpr uint32_t MostReservedSectors = 128;
// A FAT16 FAT of 65536 entries.
constexpr uint32_t LargestFat16Size = 256;
// The least FAT a FAT16 volume has: an entry for each of 4085 clusters and
// the two reserved entries, in 16 bits.
constexpr uint32_t LeastFat16Size = ((4085 + 2) * 2 + SectorBytes - 1) / SectorBytes;
// The information sector and its backup, as sectors of the volume.
constexpr uint32_t FsInfoSector = 1;
constexpr uint32_t BackupFsInfoSector = BackupBootSector + 1;

bool ReadInside(const LogicalDrive* volume, uint32_t sector, uint8_t* buffer) {
    return SectorsInVolume(volume, sector, 1) && ReadVolumeSectors(volume, sector, 1, buffer) == 0;
}

// The FAT32 backup boot record, taken where the disk confirms its layout.
bool ShownByBackup(const LogicalDrive* volume, uint32_t start, uint32_t end, uint8_t* sector, FoundVolume* found) {
    if (!ReadInside(volume, BackupBootSector, sector) || !LayoutOf(sector).fat32 ||
        !ConfirmVolumeAt(&volume->geometry, end, start, sector, found)) {
        return false;
    }
    found->fromBackup = true;
    return true;
}

// The FAT copies at the start of the partition.
bool ShownByFats(const LogicalDrive* volume, uint32_t start, uint32_t sectors, uint8_t* sector, FoundVolume* found) {
    uint32_t first = 0;
    for (uint32_t at = 1; at <= MostReservedSectors && first == 0; ++at) {
        if (!SectorsInVolume(volume, at, 1)) {
            return false;
        }
        if (ReadVolumeSectors(volume, at, 1, sector) == 0 && BeginsFat(sector, 12)) {
            first = at;
        }
    }
    if (first == 0) {
        return false;
    }
    uint32_t bits = 0;
    if (BeginsFat(sector, 32)) {
        const bool fsInfo = (ReadInside(volume, FsInfoSector, sector) && FsInfoSigned(sector)) ||
                            (ReadInside(volume, BackupFsInfoSector, sector) && FsInfoSigned(sector));
        bits = fsInfo ? 32 : 0;
    } else {
        const uint32_t fatSize = FatSizeOnDisk(volume, first, LargestFat16Size);
        bits = fatSize == 0 ? 0 : fatSize < LeastFat16Size ? 12 : 16;
    }
    if (bits == 0) {
        return false;
    }
    *found = FoundVolume{};
    found->start = start;
    found->sectors = sectors;
    found->fatBits = static_cast<uint8_t>(bits);
    return true;
}

// The volume shown by its backup boot record, or where `byFats` by its FAT
// copies at its start too.
bool ShownWithoutBootSector(const LogicalDrive* volume, FoundVolume* found, bool byFats) {
    uint32_t start = 0;
    const uint32_t sectors = VolumeSectorCount(volume);
    if (!VolumeStartSector(volume, &start) || sectors == 0 || uint64_t{start} + sectors > 0xFFFFFFFFu) {
        return false;
    }
    uint8_t* sector = nullptr;
    if (AllocateBlocks(Slot(sector, SectorBytes)) != 0) {
        return false;
    }
    const bool shown = ShownByBackup(volume, start, start + sectors, sector, found) ||
                       (byFats && ShownByFats(volume, start, sectors, sector, found));
    FreeBlocks({sector});
    return shown;
}

}  // namespace

bool ConfirmLostBootRecord(const LogicalDrive* volume, FoundVolume* found) {
    return ShownWithoutBootSector(volume, found, true);
}

bool ConfirmBackupBootRecord(const LogicalDrive* volume, FoundVolume* found) {
    return ShownWithoutBootSector(volume, found, false);
}
