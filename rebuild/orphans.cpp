#include "rebuild/orphans.h"

#include <cstdio>
#include <cstring>

#include "core/context.h"
#include "disk/bios.h"
#include "disk/drives.h"
#include "mem/memory.h"
#include "mem/report.h"
#include "mem/xms.h"
#include "platform/bytes.h"
#include "rebuild/fat_rebuild.h"
#include "rebuild/held_clusters.h"
#include "rebuild/tree.h"
#include "ui/message.h"
#include "ui/window.h"
#include "volume/boot.h"
#include "volume/boot_rebuild.h"
#include "volume/fat_image.h"

namespace {

constexpr const char* scanTitle = "SCANNING LOGICAL DRIVE FOR\nRELATIONAL DIRECTORY DATA";
constexpr const char* scanLabel = "ScanForFAT32OrphanDirectories:";

// The list is read in runs of this many entries (one 512-byte move), rather
// than one move per entry.
constexpr uint32_t listRun = SectorBytes / 4;

bool IsVolumeLabel(const uint8_t* entry) { return (entry[EntryAttributes] & AttrVolumeLabel) != 0; }
bool IsDirectory(const uint8_t* entry) { return (entry[EntryAttributes] & AttrDirectory) != 0; }

// Entries the scan and the sector test pass over.
bool IsPassedOver(const uint8_t* entry) { return !IsShortNameEntry(entry) || entry[0] == EntryDeleted; }

bool IsSoundEntry(const uint8_t* entry) {
    uint32_t flags = 0;
    ValidateDirEntry32(entry, &flags);
    return flags == 0 && IsOrphanNameClean(entry) == 0;
}

bool IsDataCluster(const LogicalDrive* drive, uint32_t cluster) {
    return cluster >= 2 && cluster <= LastFatCluster32(drive);
}

// True when the first live entry of the sector makes its cluster a further
// cluster of some directory.
bool LooksLikeFurtherCluster(const LogicalDrive* drive, const uint8_t* sector, uint8_t* element) {
    for (uint16_t i = 0; i < EntriesPerSector; ++i) {
        std::memset(element, 0, TreeElementSize);
        std::memcpy(element, sector + i * EntryBytes, EntryBytes);
        if (IsPassedOver(element)) {
            continue;
        }
        // The first other entry decides.
        if (element[0] == EntryEnd || IsVolumeLabel(element) || element[0] == EntryDot) {
            return false;
        }
        uint32_t flags = 0;
        ValidateDirEntry32(element, &flags);
        return flags == 0 && GetEntryCluster(element) <= uint64_t{ClusterCount32(drive)} + 1 &&
               IsOrphanNameClean(element) == 0 && CheckOrphanSectorRest(sector, static_cast<uint16_t>(i + 1)) == 0;
    }
    return false;
}

// Reads `count` list entries from entry `first` into `run`; false when the
// move failed (reported by the XMS manager).
bool ReadListRun(AppContext* ctx, XmsHandle list, const char* label, uint32_t first, uint32_t count, uint8_t* run) {
    TraceTransfer(label, first * 4, count * 4, XmsToConventional);
    return MoveXMSMemory(ctx, run, list, count * 4, first * 4, XmsToConventional, traceText) == 0;
}

}  // namespace

int IsOrphanNameClean(const uint8_t* entry) {
    static constexpr char extra[] = "~_- !";
    for (int i = 0; i < 11; ++i) {
        const uint8_t c = entry[i];
        const bool clean =
            (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || (c != 0 && std::strchr(extra, c) != nullptr);
        if (!clean) {
            return -1;
        }
    }
    return 0;
}

int CheckOrphanSectorRest(const uint8_t* sector, uint16_t index) {
    for (uint16_t i = index; i < EntriesPerSector; ++i) {
        const uint8_t* entry = sector + i * EntryBytes;
        if (IsPassedOver(entry)) {
            continue;
        }
        if (entry[0] == EntryEnd) {
            return 0;
        }
        if (!IsSoundEntry(entry)) {
            return -1;
        }
    }
    return 0;
}

void AllocateFAT32OrphanList(AppContext* ctx, DirWalkCursor* cursor) {
    cursor->orphanListHandle = 0;
    cursor->orphanCount = 0;
    TraceAllocation("MarkFAT32OrphanDirectories:", OrphanListBytes, OrphanListKilobytes);
    const int32_t handle = AllocateXMSMemory(ctx, OrphanListKilobytes, traceText);
    if (handle > 0) {
        cursor->orphanListHandle = static_cast<XmsHandle>(handle);
    }
}

void ScanForFAT32OrphanDirectories(AppContext* ctx, LogicalDrive* drive, DirWalkCursor* cursor) {
    cursor->orphanCount = 0;
    uint8_t* sector = nullptr;
    uint8_t* element = nullptr;
    if (AllocateBlocks(Slot(sector, static_cast<uint16_t>(SectorBytes)),
                       Slot(element, static_cast<uint16_t>(TreeElementSize))) != 0) {
        FreeBlocks({sector, element});
        return;
    }
    GeneralProgressCaption.text = scanTitle;
    (void)OpenProgress(GeneralProgress);

    const uint32_t count = ClusterCount32(drive);
    // Clusters past the end of the FAT copies have no entry to be free in.
    // A volume whose place is not found reads no cluster.
    VolumePlace place{};
    const uint32_t last = FindVolumePlace(drive, &place) ? LastFatCluster32(drive) : 1;
    // Only a cluster still free in area 3 can be adopted: one the walk has
    // taken (a file's, a directory's) is passed over unread.  Area 3 is
    // read through a window, a run of entries a move; nothing writes it
    // while the scan runs.  An entry that cannot be read counts as free
    // here: the linking reads it again and leaves the cluster alone.
    XmsWindow work = FatAreaWindow(drive, FatAreaWork);
    for (uint32_t c = 2; c <= last; ++c) {
        const uint32_t scanned = c - 2;
        if (scanned % 100 != 0) {
            UpdateProgress(GeneralProgress, scanned, count);
        }
        if (ReadFAT32ValueThrough(ctx, drive, &work, c, FatAreaWork) != 0) {
            continue;
        }
        // One sector a cluster, in ascending order: a forward scan, whose
        // stretches of free clusters the disk's read-ahead serves from large
        // transfers.  Reading whole runs of clusters instead would only copy
        // the sectors that are not looked at.
        if (!ReadDirectorySectors(drive, place, ClusterToSector32(drive, c), 1, sector)) {
            break;
        }
        if (!LooksLikeFurtherCluster(drive, sector, element)) {
            continue;
        }
        if (cursor->orphanCount >= OrphanListCapacity) {
            // The list is full: the clusters listed so far are used, no
            // entry is written past its end.
            ClearTrace();
            std::snprintf(traceText, sizeof traceText, "%s\nOrphan list full <%lu> clusters", scanLabel,
                          static_cast<unsigned long>(OrphanListCapacity));
            (void)ProcessGeneralMessages(MsgXmsFailure, BoxAcknowledge, nullptr, {traceText});
            break;
        }
        uint8_t value[4];
        StoreU32(value, 0, c);
        TraceTransfer(scanLabel, cursor->orphanCount * 4, 4, XmsToExtended);
        (void)MoveXMSMemory(ctx, value, cursor->orphanListHandle, 4, cursor->orphanCount * 4, XmsToExtended, traceText);
        ++cursor->orphanCount;
    }
    CloseProgress(GeneralProgress);
    FreeBlocks({sector, element});
}

void LinkFAT32OrphanDriectories(AppContext* ctx, DirWalkCursor* cursor) {
    const LogicalDrive* drive = cursor->drive;
    // The linking changes the root's first cluster and every adopted cluster
    // (held until STEP 5), at the sectors the boot record in memory gives them: under
    // every record that STEP 4 and STEP 5 write (one that fits the volume),
    // so that the clusters of the directories found are not freed by the
    // FAT STEP 5 writes; under no other, whose sectors may hold something
    // else.
    if (cursor->orphanListHandle == 0 || !BootRecordFitsVolume(drive)) {
        return;
    }
    uint32_t tail = 0;
    uint8_t run[SectorBytes];
    for (uint32_t first = 0; first < cursor->orphanCount; first += listRun) {
        const uint32_t count = cursor->orphanCount - first < listRun ? cursor->orphanCount - first : listRun;
        if (!ReadListRun(ctx, cursor->orphanListHandle, "LinkFAT32OrphanDriectories:", first, count, run)) {
            return;
        }
        for (uint32_t j = 0; j < count; ++j) {
            const uint32_t cluster = LoadU32(run, j * 4);
            // A cluster the new FAT has taken (the data of a file that looks
            // like directory entries, say), or whose entry cannot be read, is
            // left alone.
            if (!IsDataCluster(drive, cluster)) {
                continue;
            }
            const FatEntryRead entry = ReadFat32Entry(ctx, drive, cluster, FatAreaWork);
            if (entry.read && entry.value == 0) {
                (void)AppendOrphanToRoot(ctx, cursor, cluster, &tail);
            }
        }
    }
}

void OpenRootForOrphans(AppContext* ctx, DirWalkCursor* cursor) {
    (void)ctx;
    HoldRootOpening(cursor->drive);
}

int AppendOrphanToRoot(AppContext* ctx, DirWalkCursor* cursor, uint32_t cluster, uint32_t* tail) {
    const LogicalDrive* drive = cursor->drive;
    const auto isEnd = [](uint32_t value) {
        return static_cast<int32_t>(value) >= static_cast<int32_t>(Fat32Values.rangeLimit);
    };
    uint32_t end = 0;
    if (*tail != 0 && isEnd(ReadFAT32VAlue(ctx, drive, *tail, FatAreaWork))) {
        end = *tail;
    } else {
        const uint32_t count = ClusterCount32(drive);
        uint32_t c = RootCluster32(drive);
        for (uint32_t steps = 0; steps < count && IsDataCluster(drive, c); ++steps) {
            const uint32_t value = ReadFAT32VAlue(ctx, drive, c, FatAreaWork);
            if (isEnd(value)) {
                end = c;
                break;
            }
            c = value;
        }
    }
    // A cluster is adopted only when it reads whole, so that STEP 5 can
    // write what is held for it; the root is opened with the first one.
    const auto readable = [](uint8_t*, uint32_t, uint16_t) { return true; };
    if (end == 0 || !ForEachClusterPart(drive, cluster, readable)) {
        return -1;
    }
    OpenRootForOrphans(ctx, cursor);
    if (HoldAdoptedCluster(ctx, cursor->drive, cluster) != 0) {
        return -1;
    }
    (void)WriteFAT32Value(ctx, drive, end, cluster, FatAreaWork);
    (void)WriteFAT32Value(ctx, drive, cluster, Fat32Values.endOfChain, FatAreaWork);
    *tail = cluster;
    AdoptOrphanCluster(ctx, cursor, cluster);
    return 0;
}

void AdoptOrphanCluster(AppContext* ctx, DirWalkCursor* cursor, uint32_t cluster) {
    // The cluster is read as held (AdoptEntry has deleted its subdirectory
    // entries and end marks); every file entry left gets its chain.  The
    // adoption writes area 3 alone, so the copy that leads stays the same
    // for all of them.
    const auto isFile = [](const uint8_t* entry) {
        return entry[0] != EntryDeleted && !IsDirectory(entry) && !IsVolumeLabel(entry) && IsShortNameEntry(entry);
    };
    (void)ForEachClusterPart(cursor->drive, cluster, [&](uint8_t* buffer, uint32_t sector, uint16_t count) {
        RebuildFAT32FileChains(ctx, buffer, static_cast<uint16_t>(count * EntriesPerSector), sector, cursor, isFile);
        return true;
    });
}
