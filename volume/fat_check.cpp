#include "volume/fat_check.h"

#include <cstring>

#include "core/context.h"
#include "disk/bios.h"
#include "disk/drives.h"
#include "mem/memory.h"
#include "mem/report.h"
#include "mem/xms.h"
#include "platform/bytes.h"
#include "rebuild/tree.h"
#include "ui/window.h"
#include "volume/boot.h"
#include "volume/fat_image.h"

namespace {

constexpr uint32_t fat32Entry1Floor = 0x00FFFFFF;

constexpr const char* primaryTitle = "SCANNING LOGICAL DRIVE FOR\nPRIMARY RELATIONAL FILE DATA";
constexpr const char* secondaryTitle = "SCANNING LOGICAL DRIVE FOR\nSECONDARY RELATIONAL FILE DATA";

// The labels of one kind's checks.
struct CheckLabels {
    const char* staticA;
    const char* staticB;
    const char* mirrorA;
    const char* mirrorB;
    const char* mirrorC;
};
constexpr CheckLabels labels32{"CheckFAT32XStaticData A:", "CheckFAT32XStaticData B:", "CheckFAT32XMirrorAndSize A:",
                               "CheckFAT32XMirrorAndSize B:", "CheckFAT32XMirrorAndSize C:"};
constexpr CheckLabels labels95{"CheckFAT95StaticData A:", "CheckFAT95StaticData B:", "CheckFAT95MirrorAndSize A:",
                               "CheckFAT95MirrorAndSize B:", "CheckFAT95MirrorAndSize C:"};

// The labels of a claim's two moves.
struct LinkLabels {
    const char* read;
    const char* write;
};
constexpr LinkLabels labels32Link{"ValidateFAT32XLinkFile A:", "ValidateFAT32XLinkFile B:"};
constexpr LinkLabels labels95Link{"ValidateFAT95XLinkFile A:", "ValidateFAT95XLinkFile B:"};

// One 512-byte read from the image, traced with `label`.
bool ReadImage(AppContext* ctx, const LogicalDrive* drive, uint8_t* buffer, uint32_t offset, const char* label) {
    TraceTransfer(label, offset, SectorBytes, XmsToConventional);
    return MoveXMSMemory(ctx, buffer, drive->fatImageHandle, SectorBytes, offset, XmsToConventional, traceText) == 0;
}

// The same read of a sector of the area `window` holds (image offset
// `offset`), through the window.
bool ReadImageThrough(AppContext* ctx, const LogicalDrive* drive, XmsWindow* window, uint8_t* buffer, uint32_t offset,
                      const char* label) {
    const uint8_t* held = offset - window->base + SectorBytes <= window->limit
                              ? HoldXmsWindow(ctx, window, offset - window->base, SectorBytes)
                              : nullptr;
    if (held == nullptr) {
        return ReadImage(ctx, drive, buffer, offset, label);
    }
    std::memcpy(buffer, held, SectorBytes);
    return true;
}

// Entries 0 and 1 at the start of a FAT12 or FAT16 copy.
uint32_t Entry0(const uint8_t* sector, bool fat12) {
    return fat12 ? (LoadU16(sector, 0) & 0x0FFF) : LoadU16(sector, 0);
}
uint32_t Entry1(const uint8_t* sector, bool fat12) { return fat12 ? (LoadU16(sector, 1) >> 4) : LoadU16(sector, 2); }

void CheckStaticData(LogicalDrive* drive, uint32_t* fault, bool fat32, const CheckLabels& l) {
    AppContext* ctx = appContext;
    uint8_t* first = nullptr;
    uint8_t* second = nullptr;
    if (AllocateBlocks(Slot(first, static_cast<uint16_t>(SectorBytes)),
                       Slot(second, static_cast<uint16_t>(SectorBytes))) != 0) {
        FreeBlocks({first, second});
        *fault |= FatFaultTransfer;
        return;
    }
    const bool fat12 = !fat32 && IsFat12Volume(drive);
    const FatValues& values = fat12 ? Fat12Values : Fat16Values;
    const uint8_t mediaByte = VolumeMediaByte(drive);

    if (!ReadImage(ctx, drive, first, 0, l.staticA)) {
        *fault |= FatFaultTransfer;
    } else {
        if (!fat32) {
            if (Entry0(first, fat12) != FatEntry0(drive, values)) {
                *fault |= FatFaultMedia1;
            }
            if (Entry1(first, fat12) != values.endOfChain) {
                *fault |= FatFaultEnd1;
            }
        }
        if (first[0] != mediaByte) {
            *fault |= FatFaultFirstByte1;
        }
    }

    if (!ReadImage(ctx, drive, second, FatAreaBytes(drive), l.staticB)) {
        *fault |= FatFaultTransfer;
    } else {
        if (fat32) {
            if (LoadU32(second, 0) != FatEntry0(drive, Fat32Values)) {
                *fault |= FatFaultMedia2;
            }
            if (LoadU32(second, 4) <= fat32Entry1Floor) {
                *fault |= FatFaultEnd2;
            }
        } else {
            if (Entry0(second, fat12) != FatEntry0(drive, values)) {
                *fault |= FatFaultMedia2;
            }
            if (Entry1(second, fat12) != values.endOfChain) {
                *fault |= FatFaultEnd2;
            }
        }
        if (second[0] != mediaByte) {
            *fault |= FatFaultFirstByte2;
        }
    }

    if ((*fault & FatFaultTransfer) == 0 && first[0] != second[0]) {
        *fault |= FatFaultFirstBytesDiffer;
    }
    FreeBlocks({first, second});
}

void CheckMirrorAndSize(LogicalDrive* drive, uint32_t* fault, const CheckLabels& l) {
    AppContext* ctx = appContext;
    uint8_t* a = nullptr;
    uint8_t* b = nullptr;
    if (AllocateBlocks(Slot(a, static_cast<uint16_t>(SectorBytes)), Slot(b, static_cast<uint16_t>(SectorBytes))) != 0) {
        FreeBlocks({a, b});
        *fault |= FatFaultTransfer;
        return;
    }
    const uint32_t fatSectors = FatImageSectors(drive);
    // A one-FAT volume has no second copy to compare (the image holds its
    // one copy twice): its sectors are only looked at for sectors the load
    // could not read.
    const bool oneCopy = FatCopies(drive) == 1;
    (void)OpenProgress(FatMirrorScanProgress);
    uint32_t s = 0;
    uint32_t o1 = 0;
    uint32_t o2 = FatAreaBytes(drive);
    // After the first difference the comparison is over, but the remaining
    // sectors are still looked at for sectors the load could not read.
    bool differ = false;
    XmsWindow first = FatAreaWindow(drive, FatAreaFirst);
    XmsWindow second = FatAreaWindow(drive, FatAreaSecond);
    for (; s < fatSectors; ++s, o1 += SectorBytes, o2 += SectorBytes) {
        if (s % 50 != 0) {
            UpdateProgress(FatMirrorScanProgress, s, fatSectors);
        }
        const bool readA = ReadImageThrough(ctx, drive, &first, a, o1, l.mirrorA);
        const bool readB = oneCopy || ReadImageThrough(ctx, drive, &second, b, o2, l.mirrorB);
        if (!readA || !readB) {
            *fault |= FatFaultTransfer;
        }
        if ((readA && IsUnreadableFatSector(drive, o1, a)) ||
            (!oneCopy && readB && IsUnreadableFatSector(drive, o1, b))) {
            *fault |= FatFaultTransfer;
        }
        if (!oneCopy && !differ && readA && readB && std::memcmp(a, b, SectorBytes) != 0) {
            *fault |= FatFaultMirror;
            differ = true;
        }
    }
    if (!differ && !oneCopy) {
        // o1 is now the start of area 2.
        if (!ReadImage(ctx, drive, a, o1, l.mirrorC)) {
            *fault |= FatFaultTransfer;
        } else if (a[0] != VolumeMediaByte(drive)) {
            *fault |= FatFaultCopy2Start;
        }
    }
    CloseProgress(FatMirrorScanProgress);
    FreeBlocks({a, b});
}

// What one link pass needs to know of its kind.
struct LinkRules {
    bool fat32;
    uint32_t rangeLimit;
    uint32_t lastCluster;
};

// Out of range: below 2, above the range limit (FAT 32: signed, so values
// with bit 31 are below 2), or past the volume's last cluster.
bool OutOfRange(const LinkRules& r, uint32_t c) {
    if (r.fat32) {
        const auto v = static_cast<int32_t>(c);
        return v < 2 || v > static_cast<int32_t>(r.rangeLimit) || c > r.lastCluster;
    }
    return c < 2 || c > r.rangeLimit || c > r.lastCluster;
}

// The chain goes on: 2 up to below the range limit (FAT 32: signed).
bool ChainGoesOn(const LinkRules& r, uint32_t c) {
    if (r.fat32) {
        const auto v = static_cast<int32_t>(c);
        return v >= 2 && v < static_cast<int32_t>(r.rangeLimit);
    }
    return c >= 2 && c < r.rangeLimit;
}

int ValidateLinkThrough(AppContext* ctx, XmsWindow* map, uint32_t cluster, uint32_t slotBytes,
                        const LinkLabels& labels);

uint32_t CheckFileLinks(AppContext* ctx, LogicalDrive* drive, DirectoryTree* tree, uint16_t which, const char* title,
                        const LinkRules& rules, uint32_t mapBytes, const char* mapLabel, const char* freeEarlyLabel,
                        const char* freeLabel) {
    const bool primary = which == PrimaryLinkPass;
    const uint32_t crossBit = primary ? FatFaultCrossLink1 : FatFaultCrossLink2;
    const uint32_t rangeBit = primary ? FatFaultRange1 : FatFaultRange2;
    const uint32_t lengthBit = primary ? FatFaultLength1 : FatFaultLength2;
    const uint32_t passBits = crossBit | rangeBit | lengthBit;

    const int32_t allocated = AllocateTracedXMSBlock(ctx, mapBytes, mapLabel);
    if (allocated < 0) {
        return 0;
    }
    XmsHandle map = static_cast<XmsHandle>(allocated);
    uint8_t* element = nullptr;
    if (AllocateBlocks(Slot(element, static_cast<uint16_t>(TreeElementSize))) != 0) {
        TraceHandle(freeLabel, map);
        FreeXMSMemory(ctx, &map, traceText);
        return 0;
    }
    GeneralProgressCaption.text = title;
    (void)OpenProgress(GeneralProgress);

    const uint32_t clusterBytes = uint32_t{drive->bootRecord[Bpb::sectorsPerCluster]} * SectorBytes;
    uint32_t bits = 0;
    // The elements, the FAT copy and the map are each read through a
    // window; the map's window is changed in place and goes with the map.
    XmsWindow elements;
    elements.handle = tree->fleHandle;
    elements.limit = tree->fileTotal * TreeElementSize;
    XmsWindow fat = FatAreaWindow(drive, which);
    XmsWindow claims;
    claims.handle = map;
    claims.limit = (mapBytes / 1024 + 1) * 1024;  // the block as allocated
    for (uint32_t i = 0; i < tree->fileTotal; ++i) {
        UpdateProgress(GeneralProgress, i, tree->fileTotal);
        const uint8_t* held = HoldXmsWindow(ctx, &elements, i * TreeElementSize, TreeElementSize);
        if (held != nullptr) {
            std::memcpy(element, held, TreeElementSize);
        } else if (GetXMSFE(ctx, element, tree->fleHandle, i * TreeElementSize) != 0) {
            TraceHandle(freeEarlyLabel, map);
            FreeXMSMemory(ctx, &map, traceText);
            FreeBlocks({element});
            CloseProgress(GeneralProgress);
            return bits;
        }
        const uint32_t size = LoadU32(element, EntrySize);
        const uint32_t needed = clusterBytes == 0 ? 0 : size / clusterBytes + (size % clusterBytes != 0 ? 1 : 0);
        uint32_t c = rules.fat32 ? GetEntryCluster(element) : LoadU16(element, EntryClusterLow);
        bool outOfRange = false;
        for (uint32_t n = 0; n < needed; ++n) {
            if (OutOfRange(rules, c)) {
                bits |= rangeBit;
                outOfRange = true;
                break;
            }
            const int claimed = rules.fat32 ? ValidateLinkThrough(ctx, &claims, c, 4, labels32Link)
                                            : ValidateLinkThrough(ctx, &claims, c, 2, labels95Link);
            if (claimed == -1) {
                bits |= crossBit;
                break;
            }
            c = rules.fat32 ? ReadFAT32ValueThrough(ctx, drive, &fat, c, which)
                            : ReadFAT95ValueThrough(ctx, drive, &fat, static_cast<uint16_t>(c), which);
        }
        // Whether the walk stopped early or not, except that a number the
        // walk stopped on as past the volume's last cluster is no chain
        // going on.
        if (!outOfRange && ChainGoesOn(rules, c)) {
            bits |= lengthBit;
        }
        if (bits == passBits) {
            break;  // nothing left for this pass to find
        }
    }
    TraceHandle(freeLabel, map);
    FreeXMSMemory(ctx, &map, traceText);
    FreeBlocks({element});
    CloseProgress(GeneralProgress);
    return bits;
}

template <class Build, class Pass>
void CheckFileLinksWith(LogicalDrive* drive, uint32_t* fault, Build build, Pass pass) {
    AppContext* ctx = appContext;
    DirectoryTree* tree = nullptr;
    if (AllocateBlocks(Slot(tree, sizeof(DirectoryTree))) != 0) {
        return;
    }
    if (build(ctx, drive, tree) != 0) {
        // Blocks the builder got before it failed are given back too.
        ClearTreeXMSMemory(ctx, tree);
        FreeBlocks({tree});
        return;
    }
    *fault |= pass(ctx, drive, tree, PrimaryLinkPass, primaryTitle);
    // A one-FAT volume's chains are walked once, through its one copy.
    if (FatCopies(drive) != 1) {
        *fault |= pass(ctx, drive, tree, SecondaryLinkPass, secondaryTitle);
    }
    // Two directory entries that lead into one directory share its
    // clusters: a cross-link of the directory tree.
    if (tree->directoryEnteredTwice) {
        *fault |= FatFaultCrossLink1;
    }
    ClearTreeXMSMemory(ctx, tree);
    FreeBlocks({tree});
}

// Claims a cluster's slot of the link map: -1 when another link claimed
// it already, else the cluster is written into it.
int ClaimSlot(uint8_t* slot, uint32_t cluster, uint32_t slotBytes) {
    const uint32_t owner = slotBytes == 4 ? LoadU32(slot, 0) : LoadU16(slot, 0);
    if (owner != 0) {
        return -1;
    }
    if (slotBytes == 4) {
        StoreU32(slot, 0, cluster);
    } else {
        StoreU16(slot, 0, static_cast<uint16_t>(cluster));
    }
    return 0;
}

int ValidateLink(AppContext* ctx, XmsHandle map, uint32_t cluster, uint32_t slotBytes, const char* readLabel,
                 const char* writeLabel) {
    const uint32_t offset = cluster * slotBytes;
    uint8_t slot[4] = {};
    TraceTransfer(readLabel, offset, slotBytes, XmsToConventional);
    if (MoveXMSMemory(ctx, slot, map, slotBytes, offset, XmsToConventional, traceText) != 0) {
        return -1;
    }
    if (cluster == 0) {
        return 0;
    }
    if (ClaimSlot(slot, cluster, slotBytes) != 0) {
        return -1;
    }
    TraceTransfer(writeLabel, offset, slotBytes, XmsToExtended);
    return MoveXMSMemory(ctx, slot, map, slotBytes, offset, XmsToExtended, traceText) != 0 ? -1 : 0;
}

// The same claim through a window of the map.  A window that cannot be
// had leaves the claim to the slot's own moves, which report any failure.
int ValidateLinkThrough(AppContext* ctx, XmsWindow* map, uint32_t cluster, uint32_t slotBytes,
                        const LinkLabels& labels) {
    uint8_t* slot = HoldXmsWindow(ctx, map, cluster * slotBytes, slotBytes);
    if (slot == nullptr) {
        return ValidateLink(ctx, map->handle, cluster, slotBytes, labels.read, labels.write);
    }
    if (cluster == 0) {
        return 0;
    }
    if (ClaimSlot(slot, cluster, slotBytes) != 0) {
        return -1;
    }
    map->dirty = true;
    return 0;
}

}  // namespace

uint32_t CheckFAT32(LogicalDrive* drive) {
    if (LoadCurrentFAT32(appContext, drive) != 0) {
        return FatNotLoadable;
    }
    uint32_t fault = 0;
    CheckFAT32XStaticData(drive, &fault);
    CheckFAT32XMirrorAndSize(drive, &fault);
    CheckFileLinks32(drive, &fault);
    UnLoadCurrentFAT(appContext, drive);
    return fault;
}

uint32_t CheckFAT95(LogicalDrive* drive) {
    if (LoadCurrentFAT95(appContext, drive) != 0) {
        return FatNotLoadable;
    }
    uint32_t fault = 0;
    CheckFAT95StaticData(drive, &fault);
    CheckFAT95MirrorAndSize(drive, &fault);
    CheckFileLinks95(drive, &fault);
    UnLoadCurrentFAT(appContext, drive);
    return fault;
}

void CheckFAT32XStaticData(LogicalDrive* drive, uint32_t* fault) { CheckStaticData(drive, fault, true, labels32); }
void CheckFAT95StaticData(LogicalDrive* drive, uint32_t* fault) { CheckStaticData(drive, fault, false, labels95); }
void CheckFAT32XMirrorAndSize(LogicalDrive* drive, uint32_t* fault) { CheckMirrorAndSize(drive, fault, labels32); }
void CheckFAT95MirrorAndSize(LogicalDrive* drive, uint32_t* fault) { CheckMirrorAndSize(drive, fault, labels95); }

void CheckFileLinks32(LogicalDrive* drive, uint32_t* fault) {
    CheckFileLinksWith(drive, fault, CreateFAT32FileTree, CheckFAT32FileLinks);
}

void CheckFileLinks95(LogicalDrive* drive, uint32_t* fault) {
    CheckFileLinksWith(drive, fault, Create95FileTree, CheckFAT95FileLinks);
}

uint32_t CheckFAT32FileLinks(AppContext* ctx, LogicalDrive* drive, DirectoryTree* tree, uint16_t which,
                             const char* title) {
    const LinkRules rules{true, Fat32Values.rangeLimit, LastFatCluster32(drive)};
    return CheckFileLinks(ctx, drive, tree, which, title, rules, FatAreaBytes(drive), "CheckFAT32FileLinks",
                          "CheckFAT32FileLinks A:", "CheckFAT32FileLinks B:");
}

uint32_t CheckFAT95FileLinks(AppContext* ctx, LogicalDrive* drive, DirectoryTree* tree, uint16_t which,
                             const char* title) {
    const LinkRules rules{false, Fat95Values(drive).rangeLimit, LastFatCluster95(drive)};
    // A slot per FAT entry at 2 bytes a slot: the size of a FAT16 copy, but
    // more than a FAT12 copy, whose entries take a byte and a half.
    uint32_t mapBytes = FatAreaBytes(drive);
    const uint32_t slotBytes = (rules.lastCluster + 1) * 2;
    if (mapBytes < slotBytes) {
        mapBytes = slotBytes;
    }
    return CheckFileLinks(ctx, drive, tree, which, title, rules, mapBytes, "LoadCurrentFAT95FileLinks",
                          "CheckFAT95FileLinks A:", "CheckFAT95FileLinks B:");
}

int ValidateFAT32XLinkFile(AppContext* ctx, XmsHandle map, uint32_t cluster) {
    return ValidateLink(ctx, map, cluster, 4, labels32Link.read, labels32Link.write);
}

int ValidateFAT95XLinkFile(AppContext* ctx, XmsHandle map, uint16_t cluster) {
    return ValidateLink(ctx, map, cluster, 2, labels95Link.read, labels95Link.write);
}
