#include "volume/volume_scan.h"

#include <algorithm>
#include <cstring>

#include "disk/bios.h"
#include "mem/memory.h"
#include "platform/bytes.h"
#include "rebuild/tree.h"
#include "ui/window.h"
#include "volume/boot.h"
#include "volume/boot_layout.h"

namespace {

// Partitions of today's tools start on 1 MiB boundaries.
constexpr uint32_t AlignedStep = 2048;
// A FAT32 volume keeps its backup boot record this many sectors in.
constexpr uint32_t BackupOffset = BackupBootSector;
// Sectors read at each place: the boot sector and the backup's sector.
constexpr uint16_t PlaceSectors = BackupOffset + 1;
constexpr uint32_t ChsCylinders = 1024;
constexpr uint32_t FreeCluster = 0;
constexpr uint32_t BadCluster = 0x0FFFFFF7;
constexpr uint32_t Fat32EntryMask = 0x0FFFFFFF;

bool HasBootMark(const uint8_t* sector) { return LoadU16(sector, 0x1FE) == 0xAA55; }

// Faults of the root directory's first sector: entries in use that the
// entry validator refuses.
uint16_t RootFaults(const uint8_t* sector, bool fat32) {
    uint16_t faults = 0;
    for (uint32_t at = 0; at < SectorBytes; at += 32) {
        const uint8_t* entry = sector + at;
        if (entry[0] == 0) {
            break;
        }
        if (entry[0] == 0xE5 || !IsShortNameEntry(entry) || (entry[11] & 0x08) != 0) {
            continue;
        }
        uint32_t flags = 0;
        if (fat32) {
            ValidateDirEntry32(entry, &flags);
        } else {
            ValidateDirEntry95(entry, &flags);
        }
        faults = static_cast<uint16_t>(faults + (flags != 0 ? 1 : 0));
    }
    return faults;
}

void CopyLabel(const uint8_t* b, bool fat32, char* label) {
    const size_t signature = fat32 ? Bpb::extendedSignature32 : Bpb::extendedSignature16;
    const size_t field = fat32 ? Bpb::label32 : Bpb::label16;
    std::memset(label, 0, 12);
    if (b[signature] != 0x29) {
        return;
    }
    int length = 0;
    for (int i = 0; i < 11; ++i) {
        const auto c = static_cast<char>(b[field + i]);
        label[i] = c >= 0x20 && c < 0x7F ? c : '?';
        if (c != ' ') {
            length = i + 1;
        }
    }
    label[length] = '\0';
}

// The next place to look at after `at`: the next track start within the
// cylinder/head/sector reach, or the next 1 MiB boundary, whichever comes
// first.
uint32_t NextPlace(uint32_t at, uint32_t trackSize, uint32_t chsEnd) {
    uint32_t next = (at / AlignedStep + 1) * AlignedStep;
    if (trackSize != 0) {
        const uint32_t nextTrack = (at / trackSize + 1) * trackSize;
        if (nextTrack < chsEnd && nextTrack < next) {
            next = nextTrack;
        }
    }
    return next < at ? 0xFFFFFFFF : next;  // a sum past 32 bits ends the scan
}

// A jump at offset 0 as every boot sector begins: a near jump, or a short
// one followed by a NOP.
bool HasBootJump(const uint8_t* b) { return b[0] == 0xE9 || (b[0] == 0xEB && b[2] == 0x90); }

// The first sector of a root directory in use: entries up to the first free
// one, at least one of them a file, directory or label entry, and every
// short entry among them one that the entry validator takes.
bool ShowsRootDirectory(const uint8_t* sector, bool fat32) {
    bool named = false;
    for (uint32_t at = 0; at < SectorBytes; at += 32) {
        const uint8_t* entry = sector + at;
        if (entry[0] == 0) {
            break;
        }
        if (entry[0] == 0xE5 || !IsShortNameEntry(entry)) {
            continue;
        }
        if ((entry[11] & 0x08) == 0) {
            uint32_t flags = 0;
            if (fat32) {
                ValidateDirEntry32(entry, &flags);
            } else {
                ValidateDirEntry95(entry, &flags);
            }
            if (flags != 0) {
                return false;
            }
        }
        named = true;
    }
    return named;
}

// A boot record whose FAT copies are both lost (cleared or garbled) but
// whose volume is otherwise where it says: a boot jump, a hidden-sector
// count of 0 or of its own start, a FAT size its cluster count needs in the
// FAT type its size fields claim (a FAT32 record of fewer than 65525
// clusters says FAT32 by its own fields), and its root directory in use
// where it puts it.
bool ShownWithoutFats(const PhysicalDrive* drive, uint32_t start, const uint8_t* b, const BpbLayout& layout) {
    const uint32_t hidden = LoadU32(b, Bpb::hiddenSectors);
    const uint32_t clusters = layout.Clusters();
    const uint32_t bits = EntryBitsShownAt(drive, start, b);
    if (!HasBootJump(b) || (hidden != 0 && hidden != start) || layout.fat32 != (bits == 32) ||
        FatSizeFitOf(layout, bits) == FatSizeFit::None) {
        return false;
    }
    uint64_t root = uint64_t{start} + layout.reserved + uint64_t{layout.fatCount} * layout.fatSize;
    if (layout.fat32) {
        if (layout.rootCluster < 2 || layout.rootCluster >= clusters + 2) {
            return false;
        }
        root = uint64_t{start} + layout.DataStart() + uint64_t{layout.rootCluster - 2} * layout.sectorsPerCluster;
    }
    uint8_t* sector = nullptr;
    if (AllocateBlocks(Slot(sector, SectorBytes)) != 0) {
        return false;
    }
    const bool shown = ReadDiskSectors(drive, root, 1, sector) == 0 && ShowsRootDirectory(sector, layout.fat32);
    FreeBlocks({sector});
    return shown;
}

}  // namespace

bool ConfirmVolumeAt(const PhysicalDrive* drive, uint32_t end, uint32_t start, const uint8_t* b, FoundVolume* found) {
    if (ConfirmFoundVolume(drive, end, start, b, false, found)) {
        return true;
    }
    const BpbLayout layout = LayoutOf(b);
    if (!layout.present || !HasBootMark(b) || !IsMediaByte(b[Bpb::media]) ||
        uint64_t{start} + layout.totalSectors > end || !ShownWithoutFats(drive, start, b, layout)) {
        return false;
    }
    *found = FoundVolume{};
    found->start = start;
    found->sectors = layout.totalSectors;
    found->fatBits = static_cast<uint8_t>(layout.fat32 ? 32 : EntryBitsFor(layout.Clusters()));
    found->faults = static_cast<uint16_t>(layout.fatCount);  // every copy lost, as ConfirmFoundVolume counts them
    CopyLabel(b, layout.fat32, found->label);
    return true;
}

bool ConfirmFoundVolume(const PhysicalDrive* drive, uint32_t diskSectors, uint32_t start, const uint8_t* b,
                        bool fromBackup, FoundVolume* found) {
    const BpbLayout layout = LayoutOf(b);
    const uint8_t media = b[Bpb::media];
    if (!layout.present || !HasBootMark(b) || !IsMediaByte(media) ||
        uint64_t{start} + layout.totalSectors > diskSectors) {
        return false;
    }
    const uint32_t clusters = layout.Clusters();
    const uint32_t countBits = EntryBitsFor(clusters);
    // The FAT type follows from the cluster count; a FAT32 record (no
    // 16-bit FAT size) is taken at its word, as formatters may make small
    // FAT32 volumes.
    if (clusters == 0 || (!layout.fat32 && countBits == 32)) {
        return false;
    }
    const uint32_t bits = layout.fat32 ? 32 : countBits;
    // The FAT's entries must cover every cluster.
    if ((uint64_t{clusters} + 2) * bits > uint64_t{layout.fatSize} * SectorBytes * 8) {
        return false;
    }
    uint8_t* fat = nullptr;
    uint8_t* other = nullptr;
    if (AllocateBlocks(Slot(fat, SectorBytes), Slot(other, SectorBytes)) != 0) {
        return false;
    }
    const uint32_t firstFat = start + layout.reserved;
    const bool first = ReadDiskSectors(drive, firstFat, 1, fat) == 0 && BeginsFatWithMedia(fat, bits, media);
    bool second = false;
    bool copiesDiffer = false;
    if (layout.fatCount == 2 && ReadDiskSectors(drive, firstFat + layout.fatSize, 1, other) == 0) {
        second = BeginsFatWithMedia(other, bits, media);
        copiesDiffer = std::memcmp(fat, other, SectorBytes) != 0;
    }
    bool confirmed = first || second;
    uint16_t faults = static_cast<uint16_t>((first ? 0 : 1) + (layout.fatCount == 2 && !second ? 1 : 0) +
                                            (copiesDiffer ? 1 : 0) + (fromBackup ? 1 : 0));
    uint32_t rootSector = firstFat + layout.fatCount * layout.fatSize;
    if (confirmed && layout.fat32) {
        // The root directory's cluster must be chained in the FAT: in use
        // and not marked bad.
        const uint32_t root = layout.rootCluster;
        const uint32_t copyStart = first ? firstFat : firstFat + layout.fatSize;
        confirmed = root >= 2 && root < clusters + 2 &&
                    ReadDiskSectors(drive, copyStart + root * 4 / SectorBytes, 1, other) == 0;
        if (confirmed) {
            const uint32_t value = LoadU32(other, root * 4 % SectorBytes) & Fat32EntryMask;
            confirmed = value != FreeCluster && value != BadCluster && value != 1;
        }
        rootSector = start + layout.DataStart() + (root - 2) * layout.sectorsPerCluster;
    }
    if (confirmed && ReadDiskSectors(drive, rootSector, 1, other) == 0) {
        faults = static_cast<uint16_t>(faults + RootFaults(other, layout.fat32));
    }
    FreeBlocks({other, fat});
    if (!confirmed) {
        return false;
    }
    found->start = start;
    found->sectors = layout.totalSectors;
    found->fatBits = static_cast<uint8_t>(bits);
    found->fromBackup = fromBackup;
    found->faults = faults;
    CopyLabel(b, layout.fat32, found->label);
    return true;
}

int ScanDiskForFatVolumes(const PhysicalDrive* drive, FoundVolumeList* list) {
    uint8_t* buffer = nullptr;
    if (AllocateBlocks(Slot(buffer, SectorBytes)) != 0) {
        return -1;
    }
    const uint32_t diskEnd = FoundTableDiskSectors(drive);
    // A disk whose sector 0 is itself a FAT boot record has no table to lose.
    FoundVolume found;
    const bool formattedWhole =
        ReadDiskSectors(drive, 0, 1, buffer) == 0 && ConfirmFoundVolume(drive, diskEnd, 0, buffer, false, &found);
    FreeBlocks({buffer});
    if (formattedWhole) {
        return 1;
    }
    // Sector 0 holds the lost table itself; the first place is the next one.
    return ScanRangeForFatVolumes(drive, 1, diskEnd, list);
}

int ScanRangeForFatVolumes(const PhysicalDrive* drive, uint32_t first, uint32_t end, FoundVolumeList* list) {
    const uint32_t diskEnd = FoundTableDiskSectors(drive);
    end = std::min(end, diskEnd);
    if (first == 0 || first >= end) {
        return 0;
    }
    uint8_t* buffer = nullptr;
    if (AllocateBlocks(Slot(buffer, PlaceSectors * SectorBytes)) != 0) {
        return -1;
    }
    FoundVolume found;
    const uint32_t chsEnd = std::min<uint32_t>(diskEnd, ChsCylinders * drive->sectorsPerCylinder);
    GeneralProgressCaption.text = "SEARCHING THE DISK FOR FAT VOLUMES\nPLEASE BE PATIENT......";
    const bool progress = OpenProgress(GeneralProgress) == 0;
    // The progress counts from the sector before the first place.
    const uint32_t base = first - 1;
    const uint32_t span = end - base;
    uint32_t lastShown = 0;
    for (uint32_t at = NextPlace(first - 1, drive->sectorsPerTrack, chsEnd); at < end;
         at = NextPlace(at, drive->sectorsPerTrack, chsEnd)) {
        if (progress && at - base - lastShown >= span / 128) {
            UpdateProgress(GeneralProgress, at - base, span);
            lastShown = at - base;
        }
        const uint16_t count = static_cast<uint16_t>(std::min<uint32_t>(PlaceSectors, end - at));
        if (ReadDiskSectors(drive, at, count, buffer) != 0) {
            continue;  // an unreadable place holds nothing to find
        }
        if (ConfirmVolumeAt(drive, end, at, buffer, &found)) {
            AddFoundVolume(list, found);
        } else if (count == PlaceSectors) {
            const uint8_t* backup = buffer + BackupOffset * SectorBytes;
            if (LayoutOf(backup).fat32 && ConfirmFoundVolume(drive, end, at, backup, true, &found)) {
                AddFoundVolume(list, found);
            }
        }
    }
    if (progress) {
        UpdateProgress(GeneralProgress, span, span);
        (void)CloseProgress(GeneralProgress);
    }
    FreeBlocks({buffer});
    return 0;
}
