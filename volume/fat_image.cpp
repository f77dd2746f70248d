#include "volume/fat_image.h"

#include <cstdio>
#include <cstring>

#include "core/context.h"
#include "disk/bios.h"
#include "disk/drives.h"
#include "mem/memory.h"
#include "mem/report.h"
#include "mem/xms.h"
#include "platform/bytes.h"
#include "ui/message.h"
#include "ui/window.h"
#include "volume/boot.h"
#include "volume/kind.h"

namespace {

// How the entries of a volume are stored in the image.
enum class EntryWidth { Fat12, Fat16, Fat32 };

// Kinds 16 and 32 have the FAT12/FAT16 layout; every other kind is read as
// FAT 32, as the FAT checks treat it.
bool IsFat95Kind(const LogicalDrive* drive) { return drive->kind == KindStdDos || drive->kind == KindWin95; }

EntryWidth WidthOf(const LogicalDrive* drive) {
    if (!IsFat95Kind(drive)) {
        return EntryWidth::Fat32;
    }
    return IsFat12Volume(drive) ? EntryWidth::Fat12 : EntryWidth::Fat16;
}

// Entries one area can hold.
uint32_t EntryCapacity(const LogicalDrive* drive, EntryWidth width) {
    const uint32_t bytes = FatAreaBytes(drive);
    switch (width) {
        case EntryWidth::Fat12: return bytes / 3 * 2 + (bytes % 3 == 2 ? 1 : 0);
        case EntryWidth::Fat16: return bytes / 2;
        case EntryWidth::Fat32: break;
    }
    return bytes / 4;
}

uint32_t AreaBase(const LogicalDrive* drive, uint16_t which) {
    if (which == FatAreaSecond) {
        return FatAreaBytes(drive);
    }
    if (which == FatAreaWork) {
        return 2 * FatAreaBytes(drive);
    }
    return 0;
}

// A refused transfer is shown as the XMS manager shows a failed one: message
// 34 with the trace text that describes it.
void ReportRefusedTransfer() { ProcessGeneralMessages(MsgXmsFailure, BoxAcknowledge, nullptr, {TraceText()}); }

// The FAT copies are read in runs of at most this many sectors, none
// crossing a track, as BIOS reads are made.
constexpr uint32_t loadRunSectors = 64;

// Sectors of the next run of the load from load sector `i` (of `sectors`).
uint32_t LoadRunLength(const LogicalDrive* drive, uint32_t firstSector, uint32_t i, uint32_t sectors) {
    const uint64_t sector = uint64_t{firstSector} + i;
    DiskRequest request{};
    if (sector > 0xFFFFFFFFu || VolumeSectorToChs(drive, static_cast<uint32_t>(sector), &request) != 0 ||
        request.sector == 0 || request.sector > drive->geometry.sectorsPerTrack) {
        return 1;
    }
    uint32_t count = uint32_t{drive->geometry.sectorsPerTrack} - request.sector + 1;
    count = count < loadRunSectors ? count : loadRunSectors;
    return count < sectors - i ? count : sectors - i;
}

// Reads `count` FAT sectors from volume sector `sector`; false for sectors
// past the volume's end, which belong to whatever follows the volume on the
// disk and are never read, and for a failed read.
bool ReadFatSectors(const LogicalDrive* drive, uint64_t sector, uint32_t count, uint8_t* buffer) {
    return sector + count - 1 <= 0xFFFFFFFFu && SectorsInVolume(drive, static_cast<uint32_t>(sector), count) &&
           ReadVolumeSectors(drive, static_cast<uint32_t>(sector), static_cast<uint8_t>(count), buffer) == 0;
}

// The FAT copies of the disk, in runs of sectors, into a new image: both
// copies into areas 1 and 2, or the one copy of a one-FAT volume into both
// areas, so that every reader of the two areas reads the one copy; the
// sectors after it (the root directory, the data) are never read as a FAT.
int LoadFatImage(AppContext* ctx, LogicalDrive* drive, const char* freeOldLabel, const char* allocationLabel,
                 const char* moveLabel, const char* freeNewLabel) {
    if (drive->fatImageHandle != 0) {
        TraceHandle(freeOldLabel, drive->fatImageHandle);
        FreeXMSMemory(ctx, &drive->fatImageHandle, traceText);
    }

    const uint32_t fatSectors = FatImageSectors(drive);
    const uint32_t firstSector = IsFat95Kind(drive) ? FatCopyStart95(drive, 1) : FatCopyStart32(drive, 1);
    const uint64_t bytes = 3ull * fatSectors * SectorBytes;
    const int32_t allocated = AllocateTracedXMSBlock(ctx, bytes, allocationLabel);
    if (allocated < 0) {
        return -1;
    }
    XmsHandle handle = static_cast<XmsHandle>(allocated);

    uint8_t* buffer = nullptr;
    if (AllocateBlocks(Slot(buffer, static_cast<uint16_t>(SectorBytes))) != 0) {
        TraceHandle(freeNewLabel, handle);
        FreeXMSMemory(ctx, &handle, traceText);
        return -1;
    }

    (void)OpenProgress(FatLoadingProgress);
    const bool oneCopy = FatCopies(drive) == 1;
    const uint32_t sectors = (oneCopy ? 1 : 2) * fatSectors;
    uint8_t run[loadRunSectors * SectorBytes];
    // The run at image offset `at` in one move; should it fail, sector by
    // sector, so that the failure is met and named where it always was.
    const auto store = [&](uint32_t count, uint32_t at) {
        const bool moved = TryMoveXMSMemory(ctx, run, handle, count * SectorBytes, at, XmsToExtended);
        for (uint32_t k = moved ? count - 1 : 0; k < count; ++k) {
            const uint32_t offset = at + k * SectorBytes;
            TraceTransfer(moveLabel, offset, SectorBytes, XmsToExtended);
            if (!moved &&
                MoveXMSMemory(ctx, run + k * SectorBytes, handle, SectorBytes, offset, XmsToExtended, traceText) != 0) {
                return false;
            }
        }
        return true;
    };
    for (uint32_t i = 0; i < sectors;) {
        const uint32_t count = LoadRunLength(drive, firstSector, i, sectors);
        for (uint32_t k = 0; k < count; ++k) {
            UpdateProgress(FatLoadingProgress, i + k, sectors);
        }
        const uint64_t sector = uint64_t{firstSector} + i;
        if (count == 1 || !ReadFatSectors(drive, sector, count, run)) {
            // One sector at a time, so that only the sectors that cannot
            // be read are filled.
            for (uint32_t k = 0; k < count; ++k) {
                if (!ReadFatSectors(drive, sector + k, 1, buffer)) {
                    FillUnreadableFatSector(drive, ((i + k) % fatSectors) * SectorBytes, buffer);
                }
                std::memcpy(run + k * SectorBytes, buffer, SectorBytes);
            }
        }
        if (!store(count, i * SectorBytes) || (oneCopy && !store(count, (fatSectors + i) * SectorBytes))) {
            TraceHandle(freeNewLabel, handle);
            FreeXMSMemory(ctx, &handle, traceText);
            FreeBlocks({buffer});
            CloseProgress(FatLoadingProgress);
            return -1;
        }
        i += count;
    }
    CloseProgress(FatLoadingProgress);
    FreeBlocks({buffer});
    drive->fatImageHandle = handle;
    return 0;
}

// Byte offset of a FAT12 entry in its area: one and a half bytes per entry.
uint32_t Fat12Offset(uint32_t cluster) { return cluster + cluster / 2; }

// The F6h filler of unreadable sectors: the byte at area offset `o`.
uint8_t UnreadableByte(EntryWidth width, uint32_t o) {
    switch (width) {
        case EntryWidth::Fat12: {
            // Two entries FF6h FF6h packed into the bytes F6h 6Fh FFh.
            constexpr uint8_t packed[3] = {0xF6, 0x6F, 0xFF};
            return packed[o % 3];
        }
        case EntryWidth::Fat16: return o % 2 == 0 ? 0xF6 : 0xFF;
        case EntryWidth::Fat32: break;
    }
    return o % 4 == 0 ? 0xF6 : 0xFF;
}

}  // namespace

bool IsFat12Volume(const LogicalDrive* drive) {
    return IsFat95Kind(drive) && ClusterCount95(drive) < Fat12ClusterLimit;
}

const FatValues& Fat95Values(const LogicalDrive* drive) { return IsFat12Volume(drive) ? Fat12Values : Fat16Values; }

uint32_t FatEntry0(const LogicalDrive* drive, const FatValues& values) {
    return (values.media & ~uint32_t{0xFF}) | VolumeMediaByte(drive);
}

namespace {

// Entries 0 and 1 of an area as every FAT begins: the media byte with the
// other bits set, and an end mark (whose top flag bits a driver may clear).
bool AreaBeginsAsFat(AppContext* ctx, const LogicalDrive* drive, uint16_t which) {
    if (drive->fatImageHandle == 0 || EntryCapacity(drive, WidthOf(drive)) < 2) {
        return false;  // no image, or an area without the two entries
    }
    switch (WidthOf(drive)) {
        case EntryWidth::Fat32: {
            const uint32_t e0 = ReadFAT32VAlue(ctx, drive, 0, which);
            const uint32_t e1 = ReadFAT32VAlue(ctx, drive, 1, which);
            return (e0 & 0x0FFFFF00) == 0x0FFFFF00 && (e1 & 0x03FFFFFF) == 0x03FFFFFF;
        }
        case EntryWidth::Fat16: {
            const uint16_t e0 = ReadFAT95Value(ctx, drive, 0, which);
            const uint16_t e1 = ReadFAT95Value(ctx, drive, 1, which);
            return (e0 & 0xFF00) == 0xFF00 && (e1 & 0x3FFF) == 0x3FFF;
        }
        case EntryWidth::Fat12: break;
    }
    return (ReadFAT95Value(ctx, drive, 0, which) & 0xF00) == 0xF00 && ReadFAT95Value(ctx, drive, 1, which) == 0xFFF;
}

}  // namespace

uint16_t LeadingFatArea(AppContext* ctx, const LogicalDrive* drive) {
    return !AreaBeginsAsFat(ctx, drive, FatAreaFirst) && AreaBeginsAsFat(ctx, drive, FatAreaSecond) ? FatAreaSecond
                                                                                                    : FatAreaFirst;
}

uint32_t FatImageSectors(const LogicalDrive* drive) { return IsFat95Kind(drive) ? FatSize95(drive) : FatSize32(drive); }

uint32_t FatAreaBytes(const LogicalDrive* drive) {
    // An image is one extended-memory block, which the XMS manager keeps
    // within the 32-bit offsets of its moves, so the product fits.
    return static_cast<uint32_t>(uint64_t{FatImageSectors(drive)} * SectorBytes);
}

uint32_t LastFatCluster32(const LogicalDrive* drive) {
    const uint64_t last = uint64_t{ClusterCount32(drive)} + 1;
    const uint32_t capacity = EntryCapacity(drive, EntryWidth::Fat32);
    return capacity == 0 ? 0 : static_cast<uint32_t>(last < capacity ? last : capacity - 1);
}

uint16_t LastFatCluster95(const LogicalDrive* drive) {
    const uint32_t last = uint32_t{ClusterCount95(drive)} + 1;
    const uint32_t capacity = EntryCapacity(drive, WidthOf(drive));
    const uint32_t limit = capacity == 0 ? 0 : (last < capacity ? last : capacity - 1);
    return static_cast<uint16_t>(limit > 0xFFFF ? 0xFFFF : limit);
}

int LoadCurrentFAT32(AppContext* ctx, LogicalDrive* drive) {
    return LoadFatImage(ctx, drive, "LoadCurrentFAT32 A:", "LoadCurrentFAT32",
                        "LoadCurrentFAT32:", "LoadCurrentFAT32 B:");
}

int LoadCurrentFAT95(AppContext* ctx, LogicalDrive* drive) {
    return LoadFatImage(ctx, drive, "LoadCurrentFAT95 A:", "LoadCurrentFAT95",
                        "LoadCurrentFAT95:", "LoadCurrentFAT95 B:");
}

int UnLoadCurrentFAT(AppContext* ctx, LogicalDrive* drive) {
    if (drive->fatImageHandle != 0) {
        TraceHandle("UnLoadCurrentFAT:", drive->fatImageHandle);
        FreeXMSMemory(ctx, &drive->fatImageHandle, traceText);
    }
    return 0;
}

FatEntryRead ReadFat32Entry(AppContext* ctx, const LogicalDrive* drive, uint32_t cluster, uint16_t which) {
    const uint64_t inArea = uint64_t{cluster} * 4;
    const uint32_t offset = static_cast<uint32_t>(inArea) + AreaBase(drive, which);
    TraceTransfer("ReadFAT32VAlue:", offset, 4, XmsToConventional);
    if (inArea + 4 > FatAreaBytes(drive)) {
        ReportRefusedTransfer();
        return FatEntryRead{false, 0};
    }
    uint8_t entry[4] = {};
    if (MoveXMSMemory(ctx, entry, drive->fatImageHandle, 4, offset, XmsToConventional, traceText) != 0) {
        return FatEntryRead{false, 0};
    }
    return FatEntryRead{true, LoadU32(entry, 0)};
}

uint32_t ReadFAT32VAlue(AppContext* ctx, const LogicalDrive* drive, uint32_t cluster, uint16_t which) {
    const FatEntryRead entry = ReadFat32Entry(ctx, drive, cluster, which);
    return entry.read ? entry.value : 0;
}

XmsWindow FatAreaWindow(const LogicalDrive* drive, uint16_t which) {
    XmsWindow w;
    w.handle = drive->fatImageHandle;
    w.base = AreaBase(drive, which);
    w.limit = FatAreaBytes(drive);
    return w;
}

namespace {
// An entry through the window.  Outside the area, or a window that could
// not be read: the entry read refuses or reports it as it always does.
FatEntryRead ReadFat32EntryThrough(AppContext* ctx, const LogicalDrive* drive, XmsWindow* window, uint32_t cluster,
                                   uint16_t which) {
    const uint64_t inArea = uint64_t{cluster} * 4;
    const uint8_t* entry =
        inArea + 4 > window->limit ? nullptr : HoldXmsWindow(ctx, window, static_cast<uint32_t>(inArea), 4);
    return entry != nullptr ? FatEntryRead{true, LoadU32(entry, 0)} : ReadFat32Entry(ctx, drive, cluster, which);
}

FatEntryRead ReadFat95EntryThrough(AppContext* ctx, const LogicalDrive* drive, XmsWindow* window, uint16_t cluster,
                                   uint16_t which) {
    const bool fat12 = IsFat12Volume(drive);
    const uint32_t inArea = fat12 ? Fat12Offset(cluster) : uint32_t{cluster} * 2;
    const uint8_t* entry = inArea + 2 > window->limit ? nullptr : HoldXmsWindow(ctx, window, inArea, 2);
    if (entry == nullptr) {
        return ReadFat95Entry(ctx, drive, cluster, which);
    }
    const uint16_t word = LoadU16(entry, 0);
    if (!fat12) {
        return FatEntryRead{true, word};
    }
    return FatEntryRead{true, static_cast<uint16_t>(cluster % 2 == 0 ? (word & 0x0FFF) : (word >> 4))};
}
}  // namespace

uint32_t ReadFAT32ValueThrough(AppContext* ctx, const LogicalDrive* drive, XmsWindow* window, uint32_t cluster,
                               uint16_t which) {
    const FatEntryRead entry = ReadFat32EntryThrough(ctx, drive, window, cluster, which);
    return entry.read ? entry.value : 0;
}

uint16_t ReadFAT95ValueThrough(AppContext* ctx, const LogicalDrive* drive, XmsWindow* window, uint16_t cluster,
                               uint16_t which) {
    const FatEntryRead entry = ReadFat95EntryThrough(ctx, drive, window, cluster, which);
    return entry.read ? static_cast<uint16_t>(entry.value) : 0;
}

int WriteFAT32Value(AppContext* ctx, const LogicalDrive* drive, uint32_t cluster, uint32_t value, uint16_t which) {
    const uint64_t inArea = uint64_t{cluster} * 4;
    const uint32_t offset = static_cast<uint32_t>(inArea) + AreaBase(drive, which);
    TraceTransfer("WriteFAT32Value:", offset, 4, XmsToExtended);
    if (inArea + 4 > FatAreaBytes(drive)) {
        ReportRefusedTransfer();
        return -1;
    }
    uint8_t entry[4];
    StoreU32(entry, 0, value);
    return MoveXMSMemory(ctx, entry, drive->fatImageHandle, 4, offset, XmsToExtended, traceText) != 0 ? -1 : 0;
}

FatEntryRead ReadFat95Entry(AppContext* ctx, const LogicalDrive* drive, uint16_t cluster, uint16_t which) {
    const bool fat12 = IsFat12Volume(drive);
    // A FAT12 entry is read as the two bytes that hold its 12 bits.
    const uint32_t inArea = fat12 ? Fat12Offset(cluster) : uint32_t{cluster} * 2;
    const uint32_t offset = inArea + AreaBase(drive, which);
    TraceTransfer("ReadFAT95Value", offset, 2, XmsToConventional);
    if (inArea + 2 > FatAreaBytes(drive)) {
        ReportRefusedTransfer();
        return FatEntryRead{false, 0};
    }
    uint8_t entry[2] = {};
    if (MoveXMSMemory(ctx, entry, drive->fatImageHandle, 2, offset, XmsToConventional, traceText) != 0) {
        return FatEntryRead{false, 0};
    }
    const uint16_t word = LoadU16(entry, 0);
    if (!fat12) {
        return FatEntryRead{true, word};
    }
    return FatEntryRead{true, static_cast<uint16_t>(cluster % 2 == 0 ? (word & 0x0FFF) : (word >> 4))};
}

uint16_t ReadFAT95Value(AppContext* ctx, const LogicalDrive* drive, uint16_t cluster, uint16_t which) {
    const FatEntryRead entry = ReadFat95Entry(ctx, drive, cluster, which);
    return entry.read ? static_cast<uint16_t>(entry.value) : 0;
}

int WriteFAT95Value(AppContext* ctx, const LogicalDrive* drive, uint16_t cluster, uint16_t value, uint16_t which) {
    const bool fat12 = IsFat12Volume(drive);
    const uint32_t inArea = fat12 ? Fat12Offset(cluster) : uint32_t{cluster} * 2;
    const uint32_t offset = inArea + AreaBase(drive, which);
    uint8_t entry[2] = {};
    if (fat12) {
        // The entry shares a byte with its neighbour: read both bytes, put
        // the 12 bits in, write both back.
        TraceTransfer("WriteFAT95Value", offset, 2, XmsToConventional);
        if (inArea + 2 > FatAreaBytes(drive)) {
            ReportRefusedTransfer();
            return -1;
        }
        if (MoveXMSMemory(ctx, entry, drive->fatImageHandle, 2, offset, XmsToConventional, traceText) != 0) {
            return -1;
        }
        const uint16_t word = LoadU16(entry, 0);
        const uint16_t bits = static_cast<uint16_t>(value & 0x0FFF);
        StoreU16(entry, 0,
                 static_cast<uint16_t>(cluster % 2 == 0 ? ((word & 0xF000) | bits) : ((word & 0x000F) | (bits << 4))));
    } else {
        StoreU16(entry, 0, value);
    }
    TraceTransfer("WriteFAT95Value", offset, 2, XmsToExtended);
    if (inArea + 2 > FatAreaBytes(drive)) {
        ReportRefusedTransfer();
        return -1;
    }
    return MoveXMSMemory(ctx, entry, drive->fatImageHandle, 2, offset, XmsToExtended, traceText) != 0 ? -1 : 0;
}

// The scans stop at the last entry the FAT copy holds: a count that runs
// past it (a FAT too small for the volume) has no entries to read there.
uint32_t CountFreeClusters32(const LogicalDrive* drive) {
    AppContext* ctx = appContext;
    const uint32_t count = ClusterCount32(drive);
    const uint32_t last = LastFatCluster32(drive);
    uint32_t free = 2;
    XmsWindow window = FatAreaWindow(drive, FatAreaFirst);
    (void)OpenProgress(UnallocatedScanProgress);
    for (uint32_t c = 2; c < count && c <= last; ++c) {
        if (c % 50 == 0) {
            UpdateProgress(UnallocatedScanProgress, c, count);
        }
        if (ReadFAT32ValueThrough(ctx, drive, &window, c, FatAreaFirst) == 0) {
            ++free;
        }
    }
    CloseProgress(UnallocatedScanProgress);
    return free;
}

uint32_t FindLastUsedCluster32(AppContext* ctx, const LogicalDrive* drive) {
    const uint32_t count = ClusterCount32(drive);
    const uint32_t last = LastFatCluster32(drive);
    uint32_t c = count < last ? count : last;
    uint32_t k = 0;
    XmsWindow window = FatAreaWindow(drive, FatAreaFirst);
    (void)OpenProgress(LastClusterScanProgress);
    while (c >= 2) {
        if (k % 50 == 0) {
            UpdateProgress(LastClusterScanProgress, k, count);
        }
        if (ReadFAT32ValueThrough(ctx, drive, &window, c, FatAreaFirst) != 0) {
            break;
        }
        --c;
        ++k;
    }
    CloseProgress(LastClusterScanProgress);
    return c < 2 ? 1 : c;
}

uint32_t FindNextFreeCluster32(AppContext* ctx, const LogicalDrive* drive, uint32_t start, uint16_t which) {
    const uint32_t n = ClusterCount32(drive);
    const uint32_t last = LastFatCluster32(drive);
    // The next cluster is most often free: it is read alone, and only a
    // search that goes on reads through a window.  A cluster whose entry
    // cannot be read is never given out as free: the search ends there
    // without one.
    XmsWindow window = FatAreaWindow(drive, which);
    for (uint64_t c = uint64_t{start} + 1; c < n && c <= last; ++c) {
        const auto cluster = static_cast<uint32_t>(c);
        const FatEntryRead entry = c == uint64_t{start} + 1
                                       ? ReadFat32Entry(ctx, drive, cluster, which)
                                       : ReadFat32EntryThrough(ctx, drive, &window, cluster, which);
        if (!entry.read) {
            return 0;
        }
        if (entry.value == 0) {
            return cluster;
        }
    }
    return 0;
}

uint16_t FindNextFreeCluster95(AppContext* ctx, const LogicalDrive* drive, uint16_t start, uint16_t which) {
    const uint32_t n = ClusterCount95(drive);
    const uint32_t last = LastFatCluster95(drive);
    XmsWindow window = FatAreaWindow(drive, which);
    for (uint32_t c = uint32_t{start} + 1; c < n && c <= last; ++c) {
        const auto cluster = static_cast<uint16_t>(c);
        const FatEntryRead entry = c == uint32_t{start} + 1
                                       ? ReadFat95Entry(ctx, drive, cluster, which)
                                       : ReadFat95EntryThrough(ctx, drive, &window, cluster, which);
        if (!entry.read) {
            return 0;
        }
        if (entry.value == 0) {
            return cluster;
        }
    }
    return 0;
}

void FillUnreadableFatSector(const LogicalDrive* drive, uint32_t areaOffset, uint8_t* sector) {
    const EntryWidth width = WidthOf(drive);
    for (uint32_t i = 0; i < SectorBytes; ++i) {
        sector[i] = UnreadableByte(width, areaOffset + i);
    }
}

bool IsUnreadableFatSector(const LogicalDrive* drive, uint32_t areaOffset, const uint8_t* sector) {
    const EntryWidth width = WidthOf(drive);
    for (uint32_t i = 0; i < SectorBytes; ++i) {
        if (sector[i] != UnreadableByte(width, areaOffset + i)) {
            return false;
        }
    }
    return true;
}
