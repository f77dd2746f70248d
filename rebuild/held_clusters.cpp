/*
 * Lays a drive's pending directory changes over sectors as they are read, and later writes the
 * changed sectors back to the volume. The holding functions record only what is to change: the
 * root's cluster number, a bitmap of adopted clusters and a list of 12-byte entry records, with
 * their handles and ranges kept in the LogicalDrive. ReadDirectorySectors fills the caller's
 * buffer from the disk and applies all three to it. WriteHeldClusters writes back what that same
 * read returns, so the disk receives the bytes the run has been seeing. ReleaseHeldClusters gives
 * back the extended memory and clears the fields.
 */
#include "rebuild/held_clusters.h"

#include "core/context.h"
#include "mem/report.h"
#include "platform/bytes.h"
#include "rebuild/claims.h"
#include "ui/message.h"
#include "ui/message_numbers.h"

namespace {

constexpr const char* mapLabel = "HoldAdoptedCluster:";

// The bitmap of adopted clusters as the claim bitmap it is.
DirectoryClaims HeldMap(const LogicalDrive* drive) {
    // This is a temporary view that shares the drive's handle. Closing it does not clear the
    // drive's own fields, so ReleaseHeldClusters does that itself.
    DirectoryClaims map;
    map.map = drive->heldClusterMap;
    map.lastCluster = LastFatCluster32(drive);
    return map;
}

// Long-name entries carry attribute 0Fh, which includes the volume-label bit, so this is true for
// them as well.
bool IsVolumeLabel(const uint8_t* entry) { return (entry[EntryAttributes] & AttrVolumeLabel) != 0; }

// 1 when the cluster's adoption is held, 0 when not, -1 when the bitmap
// cannot be read (reported by the XMS manager).
int AdoptionHeld(const LogicalDrive* drive, uint32_t cluster) {
    // The range spares a bitmap read in extended memory for clusters that cannot be held. It must
    // therefore enclose every cluster whose bit is set.
    if (drive->heldClusterMap == 0 || cluster < drive->heldFirstCluster || cluster > drive->heldLastCluster) {
        return 0;
    }
    const DirectoryClaims map = HeldMap(drive);
    return ClaimState(appContext, &map, cluster);
}

// Visits all entries of the sector and does not stop at an end mark, since end marks are among the
// entries to be changed and those after them need the change too.
template <class Change>
void ChangeEntries(uint8_t* sector, Change change) {
    for (uint16_t i = 0; i < EntriesPerSector; ++i) {
        change(sector + i * EntryBytes);
    }
}

// A shortened entry's record: its sector, its index there and its size.
constexpr const char* entryListLabel = "HoldShortenedEntry:";
// The fields take bytes 0 to 9 and the last two stay zero. Record 5 starts at offset 5 * 12 = 60.
// An XMS move needs an even length, which 12 keeps.
constexpr uint32_t entryRecordBytes = 12;
constexpr size_t recordSector = 0;
constexpr size_t recordSize = 4;
constexpr size_t recordIndex = 8;

struct EntryRecord {
    EntryPlace place;
    uint32_t size;
};

// Reads the records in order through a window and hands each to
// `visit(number, record)`, which answers false to stop.  False when a
// record cannot be read (reported by the XMS manager) or `visit` stopped.
template <class Visit>
bool ForEachHeldEntry(AppContext* ctx, const LogicalDrive* drive, Visit visit) {
    XmsWindow window;
    window.handle = drive->heldEntryList;
    // With no records held the loop below does not run and the result is true, so
    // HoldShortenedEntry can search before the list's block exists.
    window.limit = uint32_t{drive->heldEntryCount} * entryRecordBytes;
    for (uint16_t i = 0; i < drive->heldEntryCount; ++i) {
        const uint32_t offset = uint32_t{i} * entryRecordBytes;
        uint8_t bytes[entryRecordBytes];
        const uint8_t* held = HoldXmsWindow(ctx, &window, offset, entryRecordBytes);
        // Without a window the record is moved alone into the local buffer; only when that move
        // fails too does the walk give up.
        if (held == nullptr) {
            TraceTransfer("HoldShortenedEntry A:", offset, entryRecordBytes, XmsToConventional);
            if (MoveXMSMemory(ctx, bytes, drive->heldEntryList, entryRecordBytes, offset, XmsToConventional,
                              traceText) != 0) {
                return false;
            }
            held = bytes;
        }
        const EntryRecord record{{LoadU32(held, recordSector), LoadU16(held, recordIndex)}, LoadU32(held, recordSize)};
        // A stop asked for by the visitor gives the same false as a failed read. A caller that
        // must tell them apart keeps a flag of its own, as HoldShortenedEntry does with found.
        if (!visit(i, record)) {
            return false;
        }
    }
    return true;
}

// The change itself, on the entry it names.
void ShortenEntry(const LogicalDrive* drive, uint8_t* entry, uint32_t size) {
    StoreU32(entry, EntrySize, size);
    // An empty file owns no cluster, so its entry must not go on pointing at one. The high half is
    // part of the cluster number on FAT 32 only, so other volumes keep those bytes.
    if (size == 0) {
        StoreU16(entry, EntryClusterLow, 0);
        if (drive->kind == KindFat32) {
            StoreU16(entry, EntryClusterHigh, 0);
        }
    }
}

// Applies the shortened entries that lie in the `count` sectors read from
// `sector`; false when a record cannot be read.
bool ApplyShortenedEntries(const LogicalDrive* drive, uint32_t sector, uint16_t count, uint8_t* buffer) {
    // Skips the record walk when the sectors read miss the range of held ones. With held sectors
    // 100 to 140, a read of 8 from 92 ends at 99 and is skipped, while one from 93 reaches 100 and
    // is not. The 64-bit sum cannot wrap.
    if (drive->heldEntryList == 0 || drive->heldEntryHighSector < sector ||
        drive->heldEntryLowSector >= uint64_t{sector} + count) {
        return true;
    }
    return ForEachHeldEntry(appContext, drive, [&](uint16_t, const EntryRecord& r) {
        // The first test keeps the unsigned subtraction from wrapping, and the other two keep the
        // change inside the buffer. For a read of 4 sectors from 100, a record at sector 102,
        // index 3 changes the entry at 2 * 512 + 3 * 32 = 1120.
        if (r.place.sector >= sector && r.place.sector - sector < count && r.place.index < EntriesPerSector) {
            ShortenEntry(drive, buffer + (r.place.sector - sector) * SectorBytes + r.place.index * EntryBytes, r.size);
        }
        return true;
    });
}

// True when the sector lies in the root's held first cluster or in an
// adopted cluster, which are written whole before the shortened entries.
bool InHeldCluster(const LogicalDrive* drive, uint32_t sector) {
    const uint16_t perCluster = drive->bootRecord[Bpb::sectorsPerCluster];
    const uint32_t dataStart = ClusterToSector32(drive, 2);
    if (drive->kind != KindFat32 || perCluster == 0 || sector < dataStart) {
        return false;
    }
    // Data clusters are numbered from 2. With 8 sectors a cluster and data from sector 1000,
    // sector 1019 gives 19 / 8 + 2 = cluster 4.
    const uint32_t cluster = (sector - dataStart) / perCluster + 2;
    return cluster == drive->heldRootCluster || AdoptionHeld(drive, cluster) == 1;
}

// Writes the sector of every shortened entry once, read with every change
// held for it; false at the first that fails.
bool WriteShortenedEntries(AppContext* ctx, LogicalDrive* drive) {
    uint8_t* sector = nullptr;
    if (drive->heldEntryList == 0 || AllocateBlocks(Slot(sector, static_cast<uint16_t>(SectorBytes))) != 0) {
        // Having no list counts as success, a failed buffer allocation as failure.
        return drive->heldEntryList == 0;
    }
    const bool written = ForEachHeldEntry(ctx, drive, [&](uint16_t i, const EntryRecord& r) {
        // An earlier record of the same sector wrote it already.
        bool earlier = false;
        (void)ForEachHeldEntry(ctx, drive, [&](uint16_t j, const EntryRecord& e) {
            // The inner walk covers only the records before number i and ends at the first match.
            // For records in sectors 70, 90 and 70, the third finds the first and is passed over.
            earlier = j < i && e.place.sector == r.place.sector;
            return j < i && !earlier;
        });
        if (earlier || InHeldCluster(drive, r.place.sector)) {
            return true;
        }
        // The read applies all records held for this sector, so one write covers them together.
        return ReadDirectorySectors(drive, r.place.sector, 1, sector) &&
               WriteVolumeSectors(drive, r.place.sector, 1, sector) == 0;
    });
    FreeBlocks({sector});
    return written;
}

}  // namespace

// A second pass changes nothing, because a deleted mark is no longer an end mark. Sectors already
// written can therefore be read through the held changes again.
void OpenRootEntry(uint8_t* entry) {
    if (IsShortNameEntry(entry) && !IsVolumeLabel(entry) && entry[0] == EntryEnd) {
        entry[0] = EntryDeleted;
    }
}

void AdoptEntry(uint8_t* entry) {
    // The directory test comes first and looks at the attribute alone, so a subdirectory entry is
    // deleted whatever its first byte is. File entries in use, volume labels and long-name entries
    // are left as they are.
    if ((entry[EntryAttributes] & AttrDirectory) != 0) {
        // Subdirectory entries, dot entries included, are deleted; the
        // subtrees below them are not walked.
        entry[0] = EntryDeleted;
    } else if (entry[0] == EntryEnd && !IsVolumeLabel(entry) && IsShortNameEntry(entry)) {
        entry[0] = EntryDeleted;
    }
}

bool HoldsDirectoryChanges(const LogicalDrive* drive) {
    return drive->heldRootCluster != 0 || drive->heldClusterMap != 0 || drive->heldEntryList != 0;
}

bool ReadDirectorySectors(const LogicalDrive* drive, uint32_t sector, uint16_t count, uint8_t* buffer) {
    VolumePlace place{};
    return FindVolumePlace(drive, &place) && ReadDirectorySectors(drive, place, sector, count, buffer);
}

bool ReadDirectorySectors(const LogicalDrive* drive, const VolumePlace& place, uint32_t sector, uint16_t count,
                          uint8_t* buffer) {
    // The count is narrowed to a byte for the disk read, so callers must ask for at most 255
    // sectors; ForEachClusterPart stays within 64.
    if (uint64_t{sector} + count > place.sectors ||
        ReadPlacedVolumeSectors(drive, place, sector, static_cast<uint8_t>(count), buffer) != 0) {
        return false;
    }
    // This comes before the FAT 32 cluster arithmetic because shortened entries are held for
    // FAT12/FAT16 volumes too. It touches only size and first cluster, while the changes below set
    // only the first byte, so neither disturbs the other.
    if (!ApplyShortenedEntries(drive, sector, count, buffer)) {
        return false;
    }
    const uint16_t perCluster = drive->bootRecord[Bpb::sectorsPerCluster];
    if ((drive->heldRootCluster == 0 && drive->heldClusterMap == 0) || perCluster == 0) {
        return true;
    }
    const uint32_t dataStart = ClusterToSector32(drive, 2);
    for (uint16_t i = 0; i < count; ++i) {
        // Sectors ahead of the data area belong to no cluster, and the subtraction below would
        // wrap for them.
        if (sector + i < dataStart) {
            continue;
        }
        const uint32_t cluster = (sector + i - dataStart) / perCluster + 2;
        uint8_t* part = buffer + i * SectorBytes;
        if (cluster == drive->heldRootCluster) {
            ChangeEntries(part, OpenRootEntry);
        }
        const int adopted = AdoptionHeld(drive, cluster);
        // An unreadable bitmap fails the whole read, since the caller would otherwise take an
        // adopted cluster for an unchanged one.
        if (adopted == -1) {
            return false;
        }
        if (adopted == 1) {
            ChangeEntries(part, AdoptEntry);
        }
    }
    return true;
}

void HoldRootOpening(LogicalDrive* drive) {
    const uint32_t root = RootCluster32(drive);
    // The callback accepts every part, so the walk serves purely as a test that the cluster can be
    // read. A root already held is not read again.
    if (drive->heldRootCluster == 0 &&
        ForEachClusterPart(drive, root, [](uint8_t*, uint32_t, uint16_t) { return true; })) {
        drive->heldRootCluster = root;
    }
}

int HoldAdoptedCluster(AppContext* ctx, LogicalDrive* drive, uint32_t cluster) {
    if (drive->heldClusterMap == 0) {
        DirectoryClaims map = OpenClaims(ctx, LastFatCluster32(drive), mapLabel);
        if (map.map == 0) {
            return -1;
        }
        // The drive now owns the block. The range starts as this one cluster, because a lower
        // bound left at 0 would never move up.
        drive->heldClusterMap = map.map;
        drive->heldFirstCluster = cluster;
        drive->heldLastCluster = cluster;
    }
    const DirectoryClaims map = HeldMap(drive);
    if (ClaimState(ctx, &map, cluster) == 0 && !ClaimCluster(ctx, &map, cluster)) {
        return -1;
    }
    // Adopting 50, 30 and then 70 gives the ranges 50 to 50, 30 to 50 and 30 to 70. AdoptionHeld
    // and the loop in WriteHeldClusters look nowhere else.
    drive->heldFirstCluster = cluster < drive->heldFirstCluster ? cluster : drive->heldFirstCluster;
    drive->heldLastCluster = cluster > drive->heldLastCluster ? cluster : drive->heldLastCluster;
    return 0;
}

int WriteHeldClusters(AppContext* ctx, LogicalDrive* drive) {
    if (!HoldsDirectoryChanges(drive)) {
        return 0;
    }
    const auto writeBack = [&](uint8_t* buffer, uint32_t sector, uint16_t count) {
        return WriteVolumeSectors(drive, sector, static_cast<uint8_t>(count), buffer) == 0;
    };
    // Whole clusters go before single entries: WriteShortenedEntries skips sectors in these
    // clusters, relying on their having been written here with the shortened sizes already
    // applied.
    bool written = drive->heldRootCluster == 0 || ForEachClusterPart(drive, drive->heldRootCluster, writeBack);
    // The bitmap is read a window at a time rather than a word a cluster.
    const DirectoryClaims map = HeldMap(drive);
    XmsWindow window = ClaimsWindow(&map);
    for (uint32_t c = drive->heldFirstCluster; written && drive->heldClusterMap != 0 && c <= drive->heldLastCluster;
         ++c) {
        const int adopted = ClaimStateThrough(ctx, &map, &window, c);
        // A bitmap state of -1 makes this false and ends the loop as a failed write does.
        written = adopted == 0 || (adopted == 1 && ForEachClusterPart(drive, c, writeBack));
    }
    written = written && WriteShortenedEntries(ctx, drive);
    if (!written) {
        (void)ProcessGeneralMessages(MsgHeldWriteFailed, BoxAcknowledge, nullptr);
        return -1;
    }
    // Reached only when everything was written. After a failure the changes stay held, and a later
    // call starts again from the root cluster.
    ReleaseHeldClusters(ctx, drive);
    return 0;
}

int HoldShortenedEntry(AppContext* ctx, LogicalDrive* drive, EntryPlace place, uint32_t size) {
    if (place.index >= EntriesPerSector) {
        return -1;
    }
    // An entry held before is changed in its record.
    uint16_t number = drive->heldEntryCount;
    bool found = false;
    const bool read = ForEachHeldEntry(ctx, drive, [&](uint16_t i, const EntryRecord& r) {
        found = r.place.sector == place.sector && r.place.index == place.index;
        number = found ? i : number;
        return !found;
    });
    // A walk stopped by a match also gives false, so only a false without a match is a read error.
    if (!read && !found) {
        return -1;  // a record could not be read
    }
    // Reached only by a new entry on a full list; an entry already held has a number below the
    // capacity and can still take a new size.
    if (number == HeldEntryCapacity) {
        return -1;
    }
    // The block is made once at full size, 1024 * 12 = 12288 bytes, and never grows. Both sector
    // bounds start at the first entry's sector so that the comparisons below have a real value to
    // widen from.
    if (drive->heldEntryList == 0) {
        const int32_t handle =
            AllocateTracedXMSBlock(ctx, uint64_t{HeldEntryCapacity} * entryRecordBytes, entryListLabel);
        if (handle <= 0) {
            return -1;
        }
        drive->heldEntryList = static_cast<XmsHandle>(handle);
        drive->heldEntryLowSector = place.sector;
        drive->heldEntryHighSector = place.sector;
    }
    uint8_t bytes[entryRecordBytes] = {};
    StoreU32(bytes, recordSector, place.sector);
    StoreU32(bytes, recordSize, size);
    StoreU16(bytes, recordIndex, place.index);
    const uint32_t offset = uint32_t{number} * entryRecordBytes;
    TraceTransfer("HoldShortenedEntry B:", offset, entryRecordBytes, XmsToExtended);
    if (MoveXMSMemory(ctx, bytes, drive->heldEntryList, entryRecordBytes, offset, XmsToExtended, traceText) != 0) {
        return -1;
    }
    // The count rises only after the record has been moved, so a failed move leaves no unfilled
    // record within the list.
    if (number == drive->heldEntryCount) {
        ++drive->heldEntryCount;
    }
    drive->heldEntryLowSector = place.sector < drive->heldEntryLowSector ? place.sector : drive->heldEntryLowSector;
    drive->heldEntryHighSector = place.sector > drive->heldEntryHighSector ? place.sector : drive->heldEntryHighSector;
    return 0;
}

void ReleaseHeldClusters(AppContext* ctx, LogicalDrive* drive) {
    DirectoryClaims map = HeldMap(drive);
    CloseClaims(ctx, &map, mapLabel);
    if (drive->heldEntryList != 0) {
        TraceHandle(entryListLabel, drive->heldEntryList);
        FreeXMSMemory(ctx, &drive->heldEntryList, traceText);
    }
    // Zero handles are what HoldsDirectoryChanges and the read path take as nothing held, and they
    // make the next holding call allocate a new block.
    drive->heldEntryList = 0;
    drive->heldEntryCount = 0;
    drive->heldEntryLowSector = 0;
    drive->heldEntryHighSector = 0;
    drive->heldClusterMap = 0;
    drive->heldRootCluster = 0;
    drive->heldFirstCluster = 0;
    drive->heldLastCluster = 0;
}
