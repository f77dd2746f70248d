#include "rebuild/fat_rebuild.h"

#include <cstring>

#include "core/context.h"
#include "disk/bios.h"
#include "disk/drives.h"
#include "mem/memory.h"
#include "mem/report.h"
#include "mem/xms.h"
#include "platform/bytes.h"
#include "rebuild/held_clusters.h"
#include "rebuild/orphans.h"
#include "rebuild/tree.h"
#include "ui/message.h"
#include "ui/picture.h"
#include "volume/boot.h"
#include "volume/fat_image.h"

namespace {

// How the chains of one volume are read and written: the entry width and
// the values of its FAT kind.
struct Chains {
    AppContext* ctx;
    const LogicalDrive* drive;
    bool fat32;
    uint32_t last;        // the highest cluster a link may name
    uint32_t rangeLimit;  // links lie below it
    uint32_t endOfChain;
    // The copy a link is taken from first (a sound copy before a garbled
    // one), and the other.
    uint16_t lead;
    uint16_t other;
};

Chains ChainsOf(AppContext* ctx, const LogicalDrive* drive, bool fat32) {
    const uint16_t lead = LeadingFatArea(ctx, drive);
    const uint16_t other = lead == FatAreaFirst ? FatAreaSecond : FatAreaFirst;
    if (fat32) {
        return Chains{ctx,  drive, true, LastFatCluster32(drive), Fat32Values.rangeLimit, Fat32Values.endOfChain,
                      lead, other};
    }
    const FatValues& values = Fat95Values(drive);
    return Chains{ctx, drive, false, LastFatCluster95(drive), values.rangeLimit, values.endOfChain, lead, other};
}

uint32_t ReadValue(const Chains& k, uint32_t cluster, uint16_t which) {
    if (k.fat32) {
        return ReadFAT32VAlue(k.ctx, k.drive, cluster, which);
    }
    return ReadFAT95Value(k.ctx, k.drive, static_cast<uint16_t>(cluster), which);
}

// Writes into area 3; a failed move is reported by the XMS manager and
// otherwise ignored.
void WriteValue(const Chains& k, uint32_t cluster, uint32_t value) {
    if (k.fat32) {
        (void)WriteFAT32Value(k.ctx, k.drive, cluster, value, FatAreaWork);
    } else {
        (void)WriteFAT95Value(k.ctx, k.drive, static_cast<uint16_t>(cluster), static_cast<uint16_t>(value),
                              FatAreaWork);
    }
}

// The first cluster after `after` that is free in area 3, or 0.
uint32_t NextFreeCluster(const Chains& k, uint32_t after) {
    if (k.fat32) {
        return FindNextFreeCluster32(k.ctx, k.drive, after, FatAreaWork);
    }
    return FindNextFreeCluster95(k.ctx, k.drive, static_cast<uint16_t>(after), FatAreaWork);
}

bool IsDataCluster(const Chains& k, uint32_t cluster) { return cluster >= 2 && cluster <= k.last; }

// A value that may be followed as the next cluster of a chain: at least 2,
// below the range limit (FAT 32: a signed comparison) and a cluster of the
// volume.
bool IsUsableLink(const Chains& k, uint32_t value) {
    if (k.fat32) {
        const auto v = static_cast<int32_t>(value);
        return v >= 2 && v < static_cast<int32_t>(k.rangeLimit) && value <= k.last;
    }
    return value >= 2 && value < k.rangeLimit && value <= k.last;
}

bool IsTaken(uint32_t value) { return value >= 2; }

// An end-of-chain value: FFF8h to FFFFh, FF8h to FFFh on FAT12, and on
// FAT 32 the same with its top four bits left out.
bool IsEndMark(const Chains& k, uint32_t value) {
    constexpr uint32_t endMarks = 8;  // the last eight values of an entry
    const uint32_t v = k.fat32 ? value & Fat32Values.endOfChain : value;
    return v >= k.endOfChain - (endMarks - 1) && v <= k.endOfChain;
}

// True when the chain in area 3 from `from` comes to `target`.  Area 3 holds
// no loop before the link being tested, so the walk ends by itself; it is
// bounded all the same.
bool ChainReaches(const Chains& k, uint32_t from, uint32_t target) {
    uint32_t c = from;
    for (uint32_t steps = 0; steps <= k.last; ++steps) {
        if (c == target) {
            return true;
        }
        const uint32_t value = ReadValue(k, c, FatAreaWork);
        if (!IsUsableLink(k, value)) {
            return false;
        }
        c = value;
    }
    return false;
}

// The file whose chain is laid: where its entry lies, so that it can be
// cut short, and the clusters the rebuild's chains took by guess.
struct ChainedFile {
    LogicalDrive* drive;
    EntryPlace place;
    DirectoryClaims guessed;  // map 0: no file is cut short
    bool mayEndBefore;        // false: the rules of the copies decide at a cluster another holds
};

// The chain of one file entry (see RebuildFAT32FileChain).
void LayFileChain(const Chains& k, const ChainedFile& file, uint32_t first, uint32_t size, uint32_t clusterBytes) {
    if (size == 0 || clusterBytes == 0 || !IsDataCluster(k, first)) {
        return;  // no chain, or a first cluster outside the volume
    }
    const uint32_t n = size / clusterBytes;
    uint32_t e = first;
    uint32_t p = first;
    // Whether the last step laid a link p -> e that area 3 did not hold.  A
    // new link into a cluster that is already taken may close a loop; it is
    // tested when the chain arrives there (the value of e is read then
    // anyway), and taken back when it does.
    bool newLink = false;
    // Whether the chain has gone on in a free cluster that neither copy
    // linked to.
    bool bridged = false;
    const auto closesLoop = [&](uint32_t valueOfE) { return newLink && IsTaken(valueOfE) && ChainReaches(k, e, p); };
    // A cluster that an earlier chain holds and did not take by guess (it
    // reached it through a link of the copies, or as its first cluster) is
    // that file's: this file ends before it, keeping the `kept` clusters
    // laid so far, and its entry is held with the size they hold.  Where
    // the entry cannot be held, or the earlier chain guessed the cluster,
    // the rules of the copies below decide.
    const auto endsBefore = [&](uint32_t valueOfE, uint32_t kept) {
        if (!file.mayEndBefore || !IsTaken(valueOfE) || ClaimState(k.ctx, &file.guessed, e) != 0 ||
            HoldShortenedEntry(k.ctx, file.drive, file.place, kept * clusterBytes) != 0) {
            return false;
        }
        if (kept > 0) {
            WriteValue(k, p, k.endOfChain);
        }
        return true;
    };

    for (uint32_t i = 0; i < n && i <= k.last; ++i) {
        const uint32_t o = ReadValue(k, e, FatAreaWork);
        if (closesLoop(o)) {
            WriteValue(k, p, k.endOfChain);
            return;
        }
        if (endsBefore(o, i)) {
            return;
        }
        uint32_t next = 0;
        const uint32_t f = ReadValue(k, e, k.lead);
        if (IsUsableLink(k, f)) {
            // A cluster taken by an earlier chain is passed through only
            // when both copies agree on its link.
            if (IsTaken(o) && ReadValue(k, e, k.other) != f) {
                return;
            }
            next = f;
        } else if (IsEndMark(k, f) && !bridged) {
            // The leading copy ends the file's chain here: no link is
            // missing, so no free cluster is taken for it (a size field
            // that says more would otherwise take every free cluster of the
            // volume, and a file that runs into another's end would lengthen
            // that one).  A cluster no chain holds yet gets the end mark.
            // Past a bridged link the copies' values are not the file's.
            if (!IsTaken(o)) {
                WriteValue(k, e, k.endOfChain);
            }
            return;
        } else {
            const uint32_t h = ReadValue(k, e, k.other);
            if (IsUsableLink(k, h)) {
                if (IsTaken(o)) {
                    return;
                }
                next = h;
            } else {
                // Neither copy has the link: the file is taken to go on in
                // the next free cluster.  With none left it ends here.
                next = NextFreeCluster(k, e);
                if (next == 0) {
                    WriteValue(k, e, k.endOfChain);
                    return;
                }
                bridged = true;
            }
        }
        WriteValue(k, e, next);
        newLink = o != next;
        p = e;
        e = next;
        if (bridged) {
            // Every cluster from a bridged link on is a guess.
            (void)ClaimCluster(k.ctx, &file.guessed, e);
        }
    }

    if (size % clusterBytes != 0) {
        // e is the file's last cluster; a taken one keeps its value.
        const uint32_t o = ReadValue(k, e, FatAreaWork);
        if (closesLoop(o)) {
            WriteValue(k, p, k.endOfChain);
            return;
        }
        if (endsBefore(o, n)) {
            return;
        }
        if (!IsTaken(o)) {
            WriteValue(k, e, k.endOfChain);
        }
    } else {
        // e lies one link past the last cluster, p.
        WriteValue(k, p, k.endOfChain);
    }
}

// ---- the directory walk ----

uint32_t NextDirectoryCluster(const Chains& k, uint32_t cluster, const DirectoryClaims* claims) {
    const uint32_t f = ReadValue(k, cluster, k.lead);
    if (IsUsableLink(k, f) && !IsClaimed(k.ctx, claims, f)) {
        return f;
    }
    // The leading copy ends the directory here.  A link the other copy
    // holds would lead the directory into clusters of the copy that does
    // not begin as a FAT (or, with both sound, that disagrees), which may
    // be any file's data; a directory has no size to tell.
    if (IsEndMark(k, f)) {
        return k.endOfChain;
    }
    const uint32_t h = ReadValue(k, cluster, k.other);
    if (IsUsableLink(k, h) && !IsClaimed(k.ctx, claims, h)) {
        return h;
    }
    return k.endOfChain;
}

struct DirectoryLink {
    uint32_t next;  // the cluster the directory goes on with, or the end
    uint32_t at;    // where the link was laid; 0 when nowhere
};

DirectoryLink LinkDirectoryCluster(const Chains& k, uint32_t cluster, const DirectoryClaims* claims) {
    DirectoryLink link{NextDirectoryCluster(k, cluster, claims), cluster};
    if (IsTaken(ReadValue(k, cluster, FatAreaWork))) {
        // Taken by an earlier chain: the cluster keeps its value and the
        // link goes into the first free cluster after it.
        link.at = NextFreeCluster(k, cluster);
        if (link.at == 0) {
            return link;  // nowhere to lay it
        }
    }
    if (IsUsableLink(k, link.next) && (link.next == link.at || (IsTaken(ReadValue(k, link.next, FatAreaWork)) &&
                                                                ChainReaches(k, link.next, link.at)))) {
        // The link would close a loop in area 3: the directory ends here.
        link.next = k.endOfChain;
    }
    WriteValue(k, link.at, link.next);
    return link;
}

uint32_t EntryFirstCluster(const Chains& k, const uint8_t* entry) {
    return k.fat32 ? GetEntryCluster(entry) : LoadU16(entry, EntryClusterLow);
}

bool IsDirectory(const uint8_t* entry) { return (entry[EntryAttributes] & AttrDirectory) != 0; }
bool IsVolumeLabel(const uint8_t* entry) { return (entry[EntryAttributes] & AttrVolumeLabel) != 0; }

uint16_t SectorsPerCluster(const LogicalDrive* drive) { return drive->bootRecord[Bpb::sectorsPerCluster]; }

bool ReadSectors(const LogicalDrive* drive, uint32_t sector, uint16_t count, uint8_t* buffer) {
    return ReadDirectorySectors(drive, sector, count, buffer);
}

int RebuildDirectory(AppContext* ctx, DirWalkCursor* parent, DirectoryClaims* claims, bool fat32);

// Lays the chain of a file entry of either kind, the entry at `place`.
//
// A file is cut short before another's cluster only where that file comes
// first in either order a check may walk the tree in: depth first, or each
// directory's files before its subdirectories.  They differ for a file
// listed after a subdirectory of its own directory, whose subtree the walk
// has laid before it: such a file keeps the rules of the copies.
void FileChain(const Chains& k, const uint8_t* entry, const DirWalkCursor* cursor, EntryPlace place,
               bool mayEndBefore) {
    const uint32_t first = EntryFirstCluster(k, entry);
    if (k.fat32 && static_cast<int32_t>(first) <= 1) {
        return;
    }
    const ChainedFile file{cursor->drive, place, DirectoryClaims{cursor->guessMap, k.last, 0}, mayEndBefore};
    LayFileChain(k, file, first, LoadU32(entry, EntrySize), uint32_t{cursor->sectorsPerCluster} * SectorBytes);
}

// The place of the cursor's current entry: `entryIndex` counts the entries
// from `clusterSector` on.
EntryPlace CursorPlace(const DirWalkCursor* cursor) {
    return EntryPlace{cursor->clusterSector + cursor->entryIndex / EntriesPerSector,
                      static_cast<uint16_t>(cursor->entryIndex % EntriesPerSector)};
}

// What one directory entry asks of the walk: false when the rest of the
// cluster is passed over (an end mark).
bool ExamineEntry(const Chains& k, DirWalkCursor* cursor, DirectoryClaims* claims) {
    const uint8_t* e = cursor->element;
    if (!IsShortNameEntry(e) || e[0] == EntryDeleted || IsVolumeLabel(e)) {
        return true;
    }
    if (e[0] == EntryEnd) {
        return false;
    }
    if (e[0] == EntryDot) {
        return true;
    }
    uint32_t flags = 0;
    if (k.fat32) {
        ValidateDirEntry32(e, &flags);
    } else {
        ValidateDirEntry95(e, &flags);
    }
    if (flags != 0) {
        return true;
    }
    if (IsDirectory(e)) {
        cursor->subdirectoryEntered = true;
        (void)RebuildDirectory(k.ctx, cursor, claims, k.fat32);
    } else {
        FileChain(k, e, cursor, CursorPlace(cursor), !cursor->subdirectoryEntered);
    }
    return true;
}

// Examines `count` entries now in the cursor's buffer; false at an end mark.
bool ExamineEntries(const Chains& k, DirWalkCursor* cursor, uint16_t count, DirectoryClaims* claims) {
    for (uint16_t i = 0; i < count; ++i, ++cursor->entryIndex) {
        cursor->entryPointer = cursor->clusterBuffer + i * EntryBytes;
        std::memset(cursor->element, 0, TreeElementSize);
        std::memcpy(cursor->element, cursor->entryPointer, EntryBytes);
        if (!ExamineEntry(k, cursor, claims)) {
            return false;
        }
    }
    return true;
}

uint32_t ClusterSector(const Chains& k, uint32_t cluster) {
    return k.fat32 ? ClusterToSector32(k.drive, cluster) : ClusterToSector95(k.drive, static_cast<uint16_t>(cluster));
}

int RebuildDirectory(AppContext* ctx, DirWalkCursor* parent, DirectoryClaims* claims, bool fat32) {
    LogicalDrive* drive = parent->drive;
    const Chains k = ChainsOf(ctx, drive, fat32);
    const uint32_t first = EntryFirstCluster(k, parent->element);
    const uint16_t perCluster = SectorsPerCluster(drive);
    if (perCluster == 0 || !IsDataCluster(k, first)) {
        return -1;  // no cluster of the volume to read
    }
    if (claims->map != 0 ? IsClaimed(ctx, claims, first) : claims->depth >= UnguardedDepthLimit) {
        return 0;  // walked already (a loop back to an ancestor, or a shared directory)
    }
    const uint16_t part = DirectoryReadPart(perCluster);
    DirWalkCursor* cursor = OpenDirWalkCursor(drive, part);
    if (cursor == nullptr) {
        return -1;
    }
    cursor->cluster = first;
    cursor->guessMap = parent->guessMap;
    ++claims->depth;

    int result = 0;
    for (uint32_t steps = 0;; ++steps) {
        (void)ClaimCluster(ctx, claims, cursor->cluster);
        cursor->clusterSector = ClusterSector(k, cursor->cluster);
        cursor->entryIndex = 0;
        DirectoryLink link{k.endOfChain, 0};
        bool readFailed = false;
        for (uint16_t done = 0; done < perCluster; done = static_cast<uint16_t>(done + part)) {
            const auto count = static_cast<uint16_t>(perCluster - done < part ? perCluster - done : part);
            if (!ReadSectors(drive, cursor->clusterSector + done, count, cursor->clusterBuffer)) {
                readFailed = true;
                break;
            }
            if (done == 0) {
                link = LinkDirectoryCluster(k, cursor->cluster, claims);
            }
            if (!ExamineEntries(k, cursor, static_cast<uint16_t>(count * EntriesPerSector), claims)) {
                break;
            }
        }
        if (readFailed) {
            // Nothing more of this directory is rebuilt.  A cluster that
            // could not be read at all still ends the chain that reached
            // it, so that no chain runs into a free cluster.
            if (link.at == 0 && !IsTaken(ReadValue(k, cursor->cluster, FatAreaWork))) {
                WriteValue(k, cursor->cluster, k.endOfChain);
            }
            result = -1;
            break;
        }
        if (!IsUsableLink(k, link.next)) {
            break;
        }
        if (IsClaimed(ctx, claims, link.next) || (claims->map == 0 && steps >= k.last)) {
            // A subdirectory walked meanwhile took the next cluster: this
            // directory ends here.  A link laid into a free cluster of its
            // own is taken back.
            if (link.at == cursor->cluster) {
                WriteValue(k, link.at, k.endOfChain);
            } else if (link.at != 0) {
                WriteValue(k, link.at, 0);
            }
            break;
        }
        cursor->cluster = link.next;
    }
    --claims->depth;
    CloseDirWalkCursor(cursor);
    return result;
}

// Area 3: (sectors per FAT) / 2 kilobytes from its start, rounded up.
void ClearWorkArea(AppContext* ctx, const LogicalDrive* drive) {
    const uint32_t sectors = FatImageSectors(drive);
    const uint32_t kilobytes = sectors / 2 + sectors % 2;
    (void)ClearXMSMemory(ctx, drive->fatImageHandle, 2 * FatAreaBytes(drive), static_cast<int16_t>(kilobytes));
}

// The box of message 10 goes when the rebuild ends, or on FAT 32 when the
// orphan scan begins.
void RemoveRebuildBox(AppContext* ctx) {
    if (ctx->openBoxImage != nullptr) {
        RestoreScreenArea(ctx->openBoxLeft, ctx->openBoxTop, ctx->openBoxImage);
        ctx->openBoxImage = nullptr;
    }
}

void Mirror(AppContext* ctx, const LogicalDrive* drive, const char* readLabel, const char* firstLabel,
            const char* secondLabel) {
    uint8_t* buffer = nullptr;
    if (AllocateBlocks(Slot(buffer, static_cast<uint16_t>(SectorBytes))) != 0) {
        return;
    }
    const uint32_t sectors = FatImageSectors(drive);
    const uint32_t area = FatAreaBytes(drive);
    for (uint32_t i = 0; i < sectors; ++i) {
        const uint32_t inArea = i * SectorBytes;
        TraceTransfer(readLabel, 2 * area + inArea, SectorBytes, XmsToConventional);
        if (MoveXMSMemory(ctx, buffer, drive->fatImageHandle, SectorBytes, 2 * area + inArea, XmsToConventional,
                          traceText) != 0) {
            break;
        }
        TraceTransfer(firstLabel, inArea, SectorBytes, XmsToExtended);
        if (MoveXMSMemory(ctx, buffer, drive->fatImageHandle, SectorBytes, inArea, XmsToExtended, traceText) != 0) {
            break;
        }
        TraceTransfer(secondLabel, area + inArea, SectorBytes, XmsToExtended);
        if (MoveXMSMemory(ctx, buffer, drive->fatImageHandle, SectorBytes, area + inArea, XmsToExtended, traceText) !=
            0) {
            break;
        }
    }
    FreeBlocks({buffer});
}

}  // namespace

void BuildFAT32(AppContext* ctx, LogicalDrive* drive) {
    DirWalkCursor* cursor = nullptr;
    uint8_t* element = nullptr;
    if (AllocateBlocks(Slot(cursor, sizeof(DirWalkCursor)), Slot(element, static_cast<uint16_t>(TreeElementSize))) !=
        0) {
        FreeBlocks({cursor, element});
        return;
    }
    cursor->element = element;
    cursor->drive = drive;
    cursor->sectorsPerCluster = SectorsPerCluster(drive);
    cursor->entriesPerCluster = static_cast<uint16_t>(cursor->sectorsPerCluster * EntriesPerSector);

    AllocateFAT32OrphanList(ctx, cursor);
    SetEntryCluster(element, RootCluster32(drive));
    (void)ProcessGeneralMessages(MsgFatRebuildRunning, BoxStayOpen, nullptr, {1});
    ClearWorkArea(ctx, drive);

    DirectoryClaims guessed = OpenClaims(ctx, LastFatCluster32(drive), "BuildFAT32 GUESS:");
    cursor->guessMap = guessed.map;
    DirectoryClaims claims = OpenClaims(ctx, LastFatCluster32(drive), "BuildFAT32 MAP:");
    (void)RebuildFAT32Directory(ctx, cursor, &claims);
    CloseClaims(ctx, &claims, "BuildFAT32 MAP:");

    // The scan comes after the walk, so that it reads only the clusters the
    // walk left free: those alone can be adopted.  Its progress window
    // takes the place of the box, which it would cover in the middle; what
    // follows it is short.
    if (cursor->orphanListHandle != 0) {
        RemoveRebuildBox(ctx);
        ScanForFAT32OrphanDirectories(ctx, drive, cursor);
    }
    LinkFAT32OrphanDriectories(ctx, cursor);
    CloseClaims(ctx, &guessed, "BuildFAT32 GUESS:");
    cursor->guessMap = 0;
    (void)WriteFAT32Value(ctx, drive, 0, FatEntry0(drive, Fat32Values), FatAreaWork);
    (void)WriteFAT32Value(ctx, drive, 1, Fat32Values.endOfChain, FatAreaWork);
    MirrorRebuiltFAT32ToFirstAndSecondFAT32(ctx, drive);
    RemoveRebuildBox(ctx);

    if (cursor->orphanListHandle != 0) {
        TraceHandle("BuildFAT32", cursor->orphanListHandle);
        FreeXMSMemory(ctx, &cursor->orphanListHandle, traceText);
    }
    FreeBlocks({element, cursor});
    drive->fatStatus = StatusRebuilt;
}

void BuildFAT95(AppContext* ctx, LogicalDrive* drive) {
    const auto rootSectors = static_cast<uint16_t>(RootEntries95(drive) / EntriesPerSector);
    DirWalkCursor* cursor = OpenDirWalkCursor(drive, DirectoryReadPart(rootSectors));
    if (cursor == nullptr) {
        return;
    }
    (void)ProcessGeneralMessages(MsgFatRebuildRunning, BoxStayOpen, nullptr, {1});
    ClearWorkArea(ctx, drive);

    DirectoryClaims guessed = OpenClaims(ctx, LastFatCluster95(drive), "BuildFAT95 GUESS:");
    cursor->guessMap = guessed.map;
    DirectoryClaims claims = OpenClaims(ctx, LastFatCluster95(drive), "BuildFAT95 MAP:");
    (void)RebuildFAT95Root(ctx, cursor, &claims);
    CloseClaims(ctx, &claims, "BuildFAT95 MAP:");
    CloseClaims(ctx, &guessed, "BuildFAT95 GUESS:");
    cursor->guessMap = 0;

    const FatValues& values = Fat95Values(drive);
    (void)WriteFAT95Value(ctx, drive, 0, static_cast<uint16_t>(FatEntry0(drive, values)), FatAreaWork);
    (void)WriteFAT95Value(ctx, drive, 1, static_cast<uint16_t>(values.endOfChain), FatAreaWork);
    MirrorRebuiltFAT95ToFirstAndSecondFAT95(ctx, drive);
    RemoveRebuildBox(ctx);

    CloseDirWalkCursor(cursor);
    drive->fatStatus = StatusRebuilt;
}

void MirrorRebuiltFAT32ToFirstAndSecondFAT32(AppContext* ctx, LogicalDrive* drive) {
    Mirror(ctx, drive, "MirrorRebuiltFAT32ToFirstAndSecondFAT32 A:", "MirrorRebuiltFAT32ToFirstAndSecondFAT32 B:",
           "MirrorRebuiltFAT32ToFirstAndSecondFAT32 C:");
}

void MirrorRebuiltFAT95ToFirstAndSecondFAT95(AppContext* ctx, LogicalDrive* drive) {
    Mirror(ctx, drive, "MirrorRebuiltFAT95ToFirstAndSecondFAT95 A:", "MirrorRebuiltFAT95ToFirstAndSecondFAT95 B:",
           "MirrorRebuiltFAT95ToFirstAndSecondFAT95 C:");
}

int RebuildFAT32Directory(AppContext* ctx, DirWalkCursor* parent, DirectoryClaims* claims) {
    return RebuildDirectory(ctx, parent, claims, true);
}

int RebuildFAT95Directory(AppContext* ctx, DirWalkCursor* parent, DirectoryClaims* claims) {
    return RebuildDirectory(ctx, parent, claims, false);
}

int RebuildFAT95Root(AppContext* ctx, DirWalkCursor* cursor, DirectoryClaims* claims) {
    const LogicalDrive* drive = cursor->drive;
    const Chains k = ChainsOf(ctx, drive, false);
    const uint32_t start = Fat95RootSector(drive);
    const auto sectors = static_cast<uint16_t>(RootEntries95(drive) / EntriesPerSector);
    cursor->clusterSector = start;  // the entries are counted from the root's first sector
    cursor->entryIndex = 0;
    for (uint16_t done = 0; done < sectors; done = static_cast<uint16_t>(done + LargestDirectoryRead)) {
        const auto count = DirectoryReadPart(sectors - done);
        if (!ReadSectors(drive, start + done, count, cursor->clusterBuffer)) {
            return -1;
        }
        for (uint16_t i = 0; i < count * EntriesPerSector; ++i, ++cursor->entryIndex) {
            cursor->entryPointer = cursor->clusterBuffer + i * EntryBytes;
            std::memset(cursor->element, 0, TreeElementSize);
            std::memcpy(cursor->element, cursor->entryPointer, EntryBytes);
            const uint8_t* e = cursor->element;
            // Root entries are taken as they stand: no validation, no dot
            // entries to pass over.
            if (e[0] == EntryEnd) {
                return 0;
            }
            if (!IsShortNameEntry(e) || IsVolumeLabel(e) || e[0] == EntryDeleted) {
                continue;
            }
            if (IsDirectory(e)) {
                cursor->subdirectoryEntered = true;
                (void)RebuildFAT95Directory(ctx, cursor, claims);
            } else {
                FileChain(k, e, cursor, CursorPlace(cursor), !cursor->subdirectoryEntered);
            }
        }
    }
    return 0;
}

uint32_t NextFAT32DirectoryCluster(AppContext* ctx, const DirWalkCursor* cursor, const DirectoryClaims* claims) {
    return NextDirectoryCluster(ChainsOf(ctx, cursor->drive, true), cursor->cluster, claims);
}

uint16_t NextFAT95DirectoryCluster(AppContext* ctx, const DirWalkCursor* cursor, const DirectoryClaims* claims) {
    return static_cast<uint16_t>(NextDirectoryCluster(ChainsOf(ctx, cursor->drive, false), cursor->cluster, claims));
}

uint32_t LinkFAT32DirectoryCluster(AppContext* ctx, const DirWalkCursor* cursor, const DirectoryClaims* claims) {
    return LinkDirectoryCluster(ChainsOf(ctx, cursor->drive, true), cursor->cluster, claims).next;
}

uint16_t LinkFAT95DirectoryCluster(AppContext* ctx, const DirWalkCursor* cursor, const DirectoryClaims* claims) {
    return static_cast<uint16_t>(
        LinkDirectoryCluster(ChainsOf(ctx, cursor->drive, false), cursor->cluster, claims).next);
}

void RebuildFAT32FileChain(AppContext* ctx, const uint8_t* entry, const DirWalkCursor* cursor) {
    FileChain(ChainsOf(ctx, cursor->drive, true), entry, cursor, CursorPlace(cursor), !cursor->subdirectoryEntered);
}

void RebuildFAT95FileChain(AppContext* ctx, const uint8_t* entry, const DirWalkCursor* cursor) {
    FileChain(ChainsOf(ctx, cursor->drive, false), entry, cursor, CursorPlace(cursor), !cursor->subdirectoryEntered);
}

void RebuildFAT32FileChains(AppContext* ctx, const uint8_t* entries, uint16_t count, uint32_t firstSector,
                            const DirWalkCursor* cursor, bool (*isFile)(const uint8_t* entry)) {
    const Chains k = ChainsOf(ctx, cursor->drive, true);
    for (uint16_t i = 0; i < count; ++i) {
        const uint8_t* entry = entries + i * EntryBytes;
        if (isFile(entry)) {
            // The adopted clusters follow the root's own: a check reads
            // their files among the root's, before any subdirectory, so
            // they keep the rules of the copies.
            const EntryPlace place{firstSector + i / EntriesPerSector, static_cast<uint16_t>(i % EntriesPerSector)};
            FileChain(k, entry, cursor, place, false);
        }
    }
}
