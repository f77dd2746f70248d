#include "volume/boot_layout.h"

#include <cstring>

#include "disk/bios.h"
#include "disk/drives.h"
#include "mem/memory.h"
#include "platform/bytes.h"
#include "volume/fat_image.h"
#include "volume/kind.h"

namespace {

constexpr size_t signatureOffset = 0x1FE;
constexpr size_t entryBytes = 32;
constexpr size_t entryAttributes = 11;
constexpr uint8_t longNameAttributes = 0x0F;
constexpr uint8_t deletedEntry = 0xE5;

bool SectorSigned(const uint8_t* sector) {
    return sector[signatureOffset] == 0x55 && sector[signatureOffset + 1] == 0xAA;
}

// A directory entry as a formatter or a driver leaves it: a long-name part,
// or a short name of printable characters (a deleted entry's first byte
// aside) with attribute bits of the FAT format only.
bool LooksLikeDirectoryEntry(const uint8_t* entry) {
    const uint8_t attributes = entry[entryAttributes];
    if (attributes == longNameAttributes) {
        return true;
    }
    if ((attributes & 0xC0) != 0 || entry[0] == 0 || entry[0] == ' ') {
        return false;
    }
    for (size_t i = 0; i < 11; ++i) {
        const uint8_t c = entry[i];
        if ((i != 0 || c != deletedEntry) && (c < 0x20 || c == '"' || c == '*' || c == '/' || c == ':' || c == '<' ||
                                              c == '>' || c == '?' || c == '\\' || c == '|')) {
            return false;
        }
    }
    return true;
}

// A sector of a directory: every entry free (its first byte 0) or a
// directory entry.
bool HoldsOnlyDirectoryEntries(const uint8_t* sector) {
    for (size_t at = 0; at < SectorBytes; at += entryBytes) {
        if (sector[at] != 0 && !LooksLikeDirectoryEntry(sector + at)) {
            return false;
        }
    }
    return true;
}

bool ReadSector(const LogicalDrive* drive, uint64_t at, uint8_t* sector) {
    return at <= 0xFFFFFFFFu && SectorsInVolume(drive, static_cast<uint32_t>(at), 1) &&
           ReadVolumeSectors(drive, static_cast<uint32_t>(at), 1, sector) == 0;
}

// The first sector of the root directory: the fixed area after the FATs,
// or the root cluster of a FAT32 volume.
uint64_t RootSectorOf(const BpbLayout& l) {
    const uint64_t afterFats = uint64_t{l.reserved} + uint64_t{l.fatCount} * l.fatSize;
    if (!l.fat32) {
        return afterFats;
    }
    return l.rootCluster < 2 ? 0xFFFFFFFFFFull : afterFats + uint64_t{l.sectorsPerCluster} * (l.rootCluster - 2);
}

// The first sector of a directory: its first entry a directory entry, its
// second one too or free.
bool ShowsDirectory(const uint8_t* sector) {
    return LooksLikeDirectoryEntry(sector) && (sector[entryBytes] == 0 || LooksLikeDirectoryEntry(sector + entryBytes));
}

// A FAT32 record's information sector, sector 1 of the record.
bool HasFsInfo(const uint8_t* b) {
    return LoadU16(b, Bpb::fsInfoSector32) == 1 && LoadU32(b, FsInfo::leadSignature) == FsInfo::leadValue &&
           LoadU32(b, FsInfo::structureSignature) == FsInfo::structureValue;
}

// True when the FAT32 copy at `copyStart` gives the root cluster a 28-bit
// entry that ends its chain or links it to a cluster of the volume, and the
// cluster holds a directory (an empty one where the chain ends there).  A
// copy cleared but for its first entries leaves the root cluster's entry
// free: then the record's own fields must say FAT32 (ShowsFat32Record) and
// the cluster must hold a directory.
bool RootClusterShown(const LogicalDrive* drive, const BpbLayout& l, uint64_t copyStart, uint8_t* sector) {
    const uint32_t clusters = l.Clusters();
    if (l.rootCluster < 2 || l.rootCluster >= uint64_t{clusters} + 2 ||
        !ReadSector(drive, copyStart + uint64_t{l.rootCluster} * 4 / SectorBytes, sector)) {
        return false;
    }
    const uint32_t entry = LoadU32(sector, uint64_t{l.rootCluster} * 4 % SectorBytes);
    const bool ends = entry >= Fat32Values.media && entry <= Fat32Values.endOfChain;
    const bool cleared = entry == 0 && ShowsFat32Record(drive->bootRecord);
    if (!ends && !cleared && (entry < 2 || entry >= uint64_t{clusters} + 2)) {
        return false;
    }
    return ReadSector(drive, RootSectorOf(l), sector) && (ShowsDirectory(sector) || (ends && sector[0] == 0));
}

bool Agrees(const LogicalDrive* drive, uint8_t* sector) {
    const uint8_t* b = drive->bootRecord;
    const BpbLayout l = LayoutOf(b);
    if (!l.present || !SectorSigned(b) || l.totalSectors > VolumeSectorCount(drive) ||
        (drive->kind == KindFat32) != l.fat32) {
        return false;
    }
    const uint32_t bits = EntryBitsOf(l);
    if (l.fat32 != (bits == 32) || FatSizeFitOf(l, bits) == FatSizeFit::None) {
        return false;
    }
    // A FAT32 record over fewer clusters than the FAT format gives FAT32:
    // only its FAT copies and root cluster say that the volume is FAT32.
    const bool smallFat32 = l.fat32 && EntryBitsFor(l.Clusters()) != 32;
    if (smallFat32 && !HasFsInfo(b)) {
        return false;
    }
    const uint8_t media = b[Bpb::media];
    const uint64_t copies[2] = {l.reserved, uint64_t{l.reserved} + l.fatSize};
    bool begins[2] = {false, false};
    for (uint32_t k = 0; k < l.fatCount; ++k) {
        begins[k] = ReadSector(drive, copies[k], sector) && BeginsFatWithMedia(sector, bits, media);
    }
    if (begins[0] && (begins[1] || l.fatCount == 1)) {
        return !smallFat32 || RootClusterShown(drive, l, copies[0], sector);
    }
    // One copy lost, or both: no other sector of the FAT area may begin as a
    // FAT, which it would where the record's reserved count or FAT size is
    // not the volume's.
    const uint64_t end = uint64_t{l.reserved} + uint64_t{l.fatCount} * l.fatSize;
    for (uint64_t at = 1; at < end; ++at) {
        if (at != copies[0] && (l.fatCount < 2 || at != copies[1]) && ReadSector(drive, at, sector) &&
            BeginsFatWithMedia(sector, bits, media)) {
            return false;
        }
    }
    if (begins[0] || begins[1]) {
        return !smallFat32 || RootClusterShown(drive, l, copies[begins[0] ? 0 : 1], sector);
    }
    // Both copies lost: the root directory must be where the record says,
    // and the FAT type the one the cluster count gives, or FAT32 by the
    // record's own fields.
    return (!smallFat32 || ShowsFat32Record(b)) && ReadSector(drive, RootSectorOf(l), sector) && ShowsDirectory(sector);
}

}  // namespace

FatSizeFit FatSizeFitOf(const BpbLayout& l, uint32_t bits) {
    const uint64_t needed = ((uint64_t{l.Clusters()} + 2) * bits + SectorBytes * 8 - 1) / (SectorBytes * 8);
    if (needed > l.fatSize) {
        return FatSizeFit::None;
    }
    if (l.fatSize <= needed + needed / 16 + 1) {
        return FatSizeFit::Close;
    }
    return l.fatSize % l.sectorsPerCluster == 0 && l.fatSize - needed < l.sectorsPerCluster ? FatSizeFit::Padded
                                                                                            : FatSizeFit::None;
}

bool BootLayoutAgreesWithDisk(const LogicalDrive* drive) {
    uint8_t* sector = nullptr;
    if (AllocateBlocks(Slot(sector, SectorBytes)) != 0) {
        return false;
    }
    const bool agrees = Agrees(drive, sector);
    FreeBlocks({sector});
    return agrees;
}

bool DiskShowsOneFat(const LogicalDrive* drive) {
    const uint8_t* b = drive->bootRecord;
    const BpbLayout l = LayoutOf(b);
    if (!l.present || l.fatCount != 1) {
        return false;
    }
    uint8_t* sector = nullptr;
    if (AllocateBlocks(Slot(sector, SectorBytes)) != 0) {
        return false;
    }
    bool one = Agrees(drive, sector) && !(ReadSector(drive, uint64_t{l.reserved} + l.fatSize, sector) &&
                                          BeginsFatWithMedia(sector, EntryBitsOf(l), b[Bpb::media]));
    // The root directory where the record puts it (FAT12/FAT16: its whole
    // area; FAT32: the first sector of its cluster) holds directory entries
    // or nothing; a second copy whose first sector was lost holds chains.
    const uint64_t root = RootSectorOf(l);
    const uint64_t rootSectors = l.fat32 ? 1 : (uint64_t{l.rootEntries} * entryBytes + SectorBytes - 1) / SectorBytes;
    for (uint64_t k = 0; one && k < rootSectors; ++k) {
        one = ReadSector(drive, root + k, sector) && HoldsOnlyDirectoryEntries(sector);
    }
    FreeBlocks({sector});
    return one;
}

bool HasBootLayoutFaults(const LogicalDrive* drive) {
    if ((drive->bootStatus & StatusRebuilt) != 0 &&
        std::memcmp(drive->bootRecord, drive->savedBootRecord, SectorBytes) != 0) {
        return true;
    }
    constexpr uint32_t faultBits = (1u << 29) - 1;
    const uint32_t faults = drive->bootStatus & faultBits;
    // A record whose layout the disk does not show is judged by the rules
    // alone: any fault may be one of its layout.
    if (!drive->bootLayoutConfirmed) {
        return faults != 0;
    }
    return (faults & ~(BootFaultsKeptWhereTheDiskShowsTheLayout | BootFaultsFsInfo | BootFaultsBackup)) != 0;
}
