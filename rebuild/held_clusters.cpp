#include "rebuild/held_clusters.h"

#include "core/context.h"
#include "rebuild/claims.h"
#include "ui/message.h"
#include "ui/message_numbers.h"

namespace {

constexpr const char* mapLabel = "HoldAdoptedCluster:";

// The bitmap of adopted clusters as the claim bitmap it is.
DirectoryClaims HeldMap(const LogicalDrive* drive) {
    DirectoryClaims map;
    map.map = drive->heldClusterMap;
    map.lastCluster = LastFatCluster32(drive);
    return map;
}

bool IsVolumeLabel(const uint8_t* entry) { return (entry[EntryAttributes] & AttrVolumeLabel) != 0; }

// 1 when the cluster's adoption is held, 0 when not, -1 when the bitmap
// cannot be read (reported by the XMS manager).
int AdoptionHeld(const LogicalDrive* drive, uint32_t cluster) {
    if (drive->heldClusterMap == 0 || cluster < drive->heldFirstCluster || cluster > drive->heldLastCluster) {
        return 0;
    }
    const DirectoryClaims map = HeldMap(drive);
    return ClaimState(appContext, &map, cluster);
}

template <class Change>
void ChangeEntries(uint8_t* sector, Change change) {
    for (uint16_t i = 0; i < EntriesPerSector; ++i) {
        change(sector + i * EntryBytes);
    }
}

}  // namespace

void OpenRootEntry(uint8_t* entry) {
    if (IsShortNameEntry(entry) && !IsVolumeLabel(entry) && entry[0] == EntryEnd) {
        entry[0] = EntryDeleted;
    }
}

void AdoptEntry(uint8_t* entry) {
    if ((entry[EntryAttributes] & AttrDirectory) != 0) {
        // Subdirectory entries, dot entries included, are deleted; the
        // subtrees below them are not walked.
        entry[0] = EntryDeleted;
    } else if (entry[0] == EntryEnd && !IsVolumeLabel(entry) && IsShortNameEntry(entry)) {
        entry[0] = EntryDeleted;
    }
}

bool HoldsDirectoryChanges(const LogicalDrive* drive) {
    return drive->heldRootCluster != 0 || drive->heldClusterMap != 0;
}

bool ReadDirectorySectors(const LogicalDrive* drive, uint32_t sector, uint16_t count, uint8_t* buffer) {
    VolumePlace place{};
    return FindVolumePlace(drive, &place) && ReadDirectorySectors(drive, place, sector, count, buffer);
}

bool ReadDirectorySectors(const LogicalDrive* drive, const VolumePlace& place, uint32_t sector, uint16_t count,
                          uint8_t* buffer) {
    if (uint64_t{sector} + count > place.sectors ||
        ReadPlacedVolumeSectors(drive, place, sector, static_cast<uint8_t>(count), buffer) != 0) {
        return false;
    }
    const uint16_t perCluster = drive->bootRecord[Bpb::sectorsPerCluster];
    if (!HoldsDirectoryChanges(drive) || perCluster == 0) {
        return true;
    }
    const uint32_t dataStart = ClusterToSector32(drive, 2);
    for (uint16_t i = 0; i < count; ++i) {
        if (sector + i < dataStart) {
            continue;
        }
        const uint32_t cluster = (sector + i - dataStart) / perCluster + 2;
        uint8_t* part = buffer + i * SectorBytes;
        if (cluster == drive->heldRootCluster) {
            ChangeEntries(part, OpenRootEntry);
        }
        const int adopted = AdoptionHeld(drive, cluster);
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
        drive->heldClusterMap = map.map;
        drive->heldFirstCluster = cluster;
        drive->heldLastCluster = cluster;
    }
    const DirectoryClaims map = HeldMap(drive);
    if (ClaimState(ctx, &map, cluster) == 0 && !ClaimCluster(ctx, &map, cluster)) {
        return -1;
    }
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
    bool written = drive->heldRootCluster == 0 || ForEachClusterPart(drive, drive->heldRootCluster, writeBack);
    // The bitmap is read a window at a time rather than a word a cluster.
    const DirectoryClaims map = HeldMap(drive);
    XmsWindow window = ClaimsWindow(&map);
    for (uint32_t c = drive->heldFirstCluster; written && drive->heldClusterMap != 0 && c <= drive->heldLastCluster;
         ++c) {
        const int adopted = ClaimStateThrough(ctx, &map, &window, c);
        written = adopted == 0 || (adopted == 1 && ForEachClusterPart(drive, c, writeBack));
    }
    if (!written) {
        (void)ProcessGeneralMessages(MsgHeldWriteFailed, BoxAcknowledge, nullptr);
        return -1;
    }
    ReleaseHeldClusters(ctx, drive);
    return 0;
}

void ReleaseHeldClusters(AppContext* ctx, LogicalDrive* drive) {
    DirectoryClaims map = HeldMap(drive);
    CloseClaims(ctx, &map, mapLabel);
    drive->heldClusterMap = 0;
    drive->heldRootCluster = 0;
    drive->heldFirstCluster = 0;
    drive->heldLastCluster = 0;
}
