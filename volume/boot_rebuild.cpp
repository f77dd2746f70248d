#include "volume/boot_rebuild.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/context.h"
#include "data/boot_code.h"
#include "disk/bios.h"
#include "disk/drives.h"
#include "disk/partition.h"
#include "mem/memory.h"
#include "platform/bytes.h"
#include "ui/message.h"
#include "volume/boot.h"
#include "volume/boot_layout.h"
#include "volume/fat_image.h"
#include "volume/kind.h"

namespace {

constexpr uint8_t fatMediaByte = 0xF8;
constexpr uint8_t extendedBootSignature = 0x29;
constexpr uint8_t firstHardDisk = 0x80;
constexpr uint16_t rootEntries = 512;
constexpr uint8_t driveC = 2;
// One reserved sector and 32 root-directory sectors.
constexpr uint32_t fat16Overhead = 33;
constexpr uint32_t fat32RootCluster = 2;
constexpr uint32_t backupNextFree = 2;
// The FAT 32 information sector, where a record keeps it.
constexpr uint16_t fsInfoSector = 1;
constexpr const char* bootSectorName = "DOS BOOT SECTOR";

constexpr size_t ioNameOffset = 0x1D8;
constexpr size_t msdosNameOffset = 0x1E3;
constexpr size_t thirdNameOffset = 0x1F1;
constexpr size_t dosIoNameOffset = 0x1E6;
constexpr size_t dosMsdosNameOffset = 0x1F1;
constexpr size_t fat32CodeOffset = 0x5A;
constexpr size_t fat16CodeOffset = 0x3E;
constexpr size_t thirdSectorCodeOffset = 0x400;

constexpr uint8_t win95ClusterSizes[] = {4, 8, 16, 32, 64};
constexpr uint8_t fat12ClusterSizes[] = {8, 16, 32, 64};
constexpr uint32_t fat12ClusterLimit = 4087;
constexpr uint32_t fat16ClusterLimit = 65535;

template <size_t N>
void PutBytes(uint8_t* record, size_t offset, const uint8_t (&bytes)[N]) {
    std::memcpy(record + offset, bytes, N);
}
template <size_t N>
void PutBytes(uint8_t* record, size_t offset, const std::array<uint8_t, N>& bytes) {
    std::memcpy(record + offset, bytes.data(), N);
}
// A text field, without its terminating zero.
template <size_t N>
void PutText(uint8_t* record, size_t offset, const char (&text)[N]) {
    std::memcpy(record + offset, text, N - 1);
}

uint32_t CeilDiv(uint32_t value, uint32_t divisor) { return value / divisor + (value % divisor != 0 ? 1 : 0); }

// The partition start and size of the volume's entry.
struct PartitionPlace {
    uint32_t start = 0;
    uint32_t sectors = 0;
};
PartitionPlace PlaceOf(const uint8_t* entry) {
    if (entry == nullptr) {
        return {};
    }
    return {LoadU32(entry, EntryRelativeSector), LoadU32(entry, EntryTotalSectors)};
}

// The BPB fields that the FAT12/FAT16 rebuilds share.
void PutFat16Bpb(LogicalDrive* drive, PartitionPlace place) {
    uint8_t* b = drive->bootRecord;
    PutText(b, Bpb::label16, "TORVA_RBILT");
    StoreU16(b, Bpb::bytesPerSector, SectorBytes);
    StoreU16(b, Bpb::reservedSectors, 1);
    b[Bpb::fatCount] = 2;
    StoreU16(b, Bpb::rootEntries, rootEntries);
    b[Bpb::media] = fatMediaByte;
    b[Bpb::driveNumber16] = firstHardDisk;
    b[Bpb::extendedSignature16] = extendedBootSignature;
    StoreU32(b, Bpb::serial16, 0);
    PutBytes(b, BootMark::signatureOffset, BootMark::sectorSignature);
    StoreU16(b, Bpb::sectorsPerTrack, drive->geometry.sectorsPerTrack);
    StoreU16(b, Bpb::heads, drive->geometry.heads);
    StoreU32(b, Bpb::hiddenSectors, place.start);
    if (place.sectors <= 0xFFFF) {
        StoreU16(b, Bpb::totalSectors16, static_cast<uint16_t>(place.sectors));
    } else {
        StoreU32(b, Bpb::totalSectors32, place.sectors);
    }
}

// The first candidate whose cluster count stays within the limit, or 0.
template <size_t N>
uint8_t FormulaClusterSize(uint32_t sectors, const uint8_t (&candidates)[N], uint32_t limit) {
    for (uint8_t size : candidates) {
        if (sectors / size <= limit) {
            return size;
        }
    }
    return 0;
}

// The first candidate whose cluster count stays within the limit; 0 after
// message 25 when none does.
template <size_t N>
uint8_t ChooseClusterSize(uint32_t sectors, const uint8_t (&candidates)[N], uint32_t limit) {
    const uint8_t size = FormulaClusterSize(sectors, candidates, limit);
    if (size != 0) {
        return size;
    }
    ProcessGeneralMessages(MsgNoClusterSize, BoxAcknowledge, nullptr);
    return 0;
}

// How far the search for the second FAT copy goes on a volume of
// `dataSectors` sectors after the reserved area: twice the FAT that one
// entry of `entryBits` bits for every cluster the sectors could hold needs
// (as if the FATs took no room), so that a formatter's padding is covered
// and a volume whose second copy cannot be found costs a bounded scan.
uint32_t LargestFatSize(uint32_t dataSectors, uint8_t sectorsPerCluster, uint32_t entryBits) {
    const uint64_t entries = uint64_t{CeilDiv(dataSectors, sectorsPerCluster)} + 2;
    return 2 * static_cast<uint32_t>((entries * entryBits + SectorBytes * 8 - 1) / (SectorBytes * 8)) +
           sectorsPerCluster;
}

// The least FAT size the search for a second copy accepts on such a volume:
// nine tenths of the FAT that one entry for every cluster the sectors could
// hold needs.  A volume's own FAT is never that much smaller (only its FATs
// and root directory hold no clusters), while a search that starts in the
// wrong place (a formatter's reserved sectors before the first copy) would
// meet the first copy after a few sectors.
uint32_t LeastFatSize(uint32_t dataSectors, uint8_t sectorsPerCluster, uint32_t entryBits) {
    const uint64_t entries = uint64_t{CeilDiv(dataSectors, sectorsPerCluster)} + 2;
    const auto full = static_cast<uint32_t>((entries * entryBits + SectorBytes * 8 - 1) / (SectorBytes * 8));
    return full * 9 / 10 > 0 ? full * 9 / 10 : 1;
}

// The remainder of the FAT16 size formula, from clusters on.
uint16_t Fat16SizeForClusters(uint32_t clusters, uint8_t sectorsPerCluster) {
    const uint32_t f = clusters / 256;
    clusters -= (2 * f) / sectorsPerCluster;
    return static_cast<uint16_t>(CeilDiv(clusters, 256));
}

void ReportBootSectorWriteFailed() {
    ProcessGeneralMessages(MsgSectorWriteFailed, BoxAcknowledge, nullptr, {bootSectorName});
}
// A boot record whose layout contradicts the volume on the disk is not
// written at all, and the box says so rather than blaming the disk.
void ReportBootSectorWriteRefused() {
    ProcessGeneralMessages(MsgWriteRefused, BoxAcknowledge, nullptr, {bootSectorName});
}

// How a boot record to be written stands to one on the disk.
enum class Agreement {
    Agrees,     // the same layout, or none on the disk
    FatPlace,   // only the reserved-sector count or the FAT size differ: the FATs on the disk can tell
    Different,  // clusters or the root directory lie elsewhere, or the FAT kind changes
};

Agreement Compare(const BpbLayout& written, const BpbLayout& onDisk) {
    if (!onDisk.present) {
        return Agreement::Agrees;
    }
    if (!written.present || written.fat32 != onDisk.fat32 || written.fatCount != onDisk.fatCount ||
        written.rootEntries != onDisk.rootEntries || written.sectorsPerCluster != onDisk.sectorsPerCluster ||
        written.rootCluster != onDisk.rootCluster) {
        return Agreement::Different;
    }
    // Another total (the partition's where a formatter left a few sectors
    // unused) moves nothing, as long as the FAT kind stays and the FAT has
    // an entry for every cluster.
    const uint32_t bits = EntryBitsFor(written.Clusters());
    if (written.totalSectors != onDisk.totalSectors &&
        (bits != EntryBitsFor(onDisk.Clusters()) ||
         (uint64_t{written.Clusters()} + 2) * bits > uint64_t{written.fatSize} * SectorBytes * 8)) {
        return Agreement::Different;
    }
    return written.reserved == onDisk.reserved && written.fatSize == onDisk.fatSize ? Agreement::Agrees
                                                                                    : Agreement::FatPlace;
}

// True when the disk shows FATs where the layout puts them: its second copy
// begins as a FAT begins, and its first copy does too or was cleared.
bool FatsBeginAt(const LogicalDrive* drive, const BpbLayout& layout, uint8_t* sector) {
    const uint32_t bits = EntryBitsFor(layout.Clusters());
    const uint32_t second = layout.reserved + layout.fatSize;
    if (layout.fatCount != 2 || !SectorsInVolume(drive, second, 1) ||
        ReadVolumeSectors(drive, second, 1, sector) != 0 || !BeginsFat(sector, bits) ||
        !SectorsInVolume(drive, layout.reserved, 1) || ReadVolumeSectors(drive, layout.reserved, 1, sector) != 0) {
        return false;
    }
    return BeginsFat(sector, bits) || std::all_of(sector, sector + SectorBytes, [](uint8_t b) { return b == 0; });
}

// The largest logical sector a FAT formatter makes (mkfs.fat -S).
constexpr uint32_t largestLogicalSector = 4096;

// The layout of a boot sector whose BPB counts logical sectors of 1024 to
// 4096 bytes, in 512-byte sectors; not present for a 512-byte BPB or one no
// formatter could have written.  Every count of such a BPB means more
// bytes than the same count in a 512-byte record.
BpbLayout LayoutInLargerSectors(const uint8_t* bootSector) {
    const uint32_t bytes = LoadU16(bootSector, Bpb::bytesPerSector);
    if (bytes <= SectorBytes || bytes > largestLogicalSector || (bytes & (bytes - 1)) != 0) {
        return BpbLayout{};
    }
    uint8_t asIf512[SectorBytes];
    std::memcpy(asIf512, bootSector, SectorBytes);
    StoreU16(asIf512, Bpb::bytesPerSector, static_cast<uint16_t>(SectorBytes));
    BpbLayout layout = LayoutOf(asIf512);
    const uint32_t units = bytes / SectorBytes;
    if (layout.totalSectors > UINT32_MAX / units) {
        return BpbLayout{};
    }
    layout.reserved *= units;
    layout.fatSize *= units;
    layout.sectorsPerCluster *= units;
    layout.totalSectors *= units;
    return layout;
}

}  // namespace

uint32_t FatSizeOnDisk(const LogicalDrive* drive, uint32_t firstFatSector, uint32_t largestSize) {
    uint8_t* first = nullptr;
    uint8_t* other = nullptr;
    if (AllocateBlocks(Slot(first, SectorBytes), Slot(other, SectorBytes)) != 0) {
        FreeBlocks({first, other});
        return 0;
    }
    uint32_t size = 0;
    if (SectorsInVolume(drive, firstFatSector, 1) && ReadVolumeSectors(drive, firstFatSector, 1, first) == 0 &&
        first[0] == fatMediaByte) {
        for (uint32_t distance = 1; distance <= largestSize && SectorsInVolume(drive, firstFatSector + distance, 1);
             ++distance) {
            if (ReadVolumeSectors(drive, firstFatSector + distance, 1, other) == 0 &&
                std::memcmp(first, other, SectorBytes) == 0) {
                size = distance;
                break;
            }
        }
    }
    FreeBlocks({first, other});
    return size;
}

namespace {

// The FAT size when the first copy lost its first sector (a cleared copy,
// say): the distance to the first later sector that begins as every FAT
// begins (BeginsFat), which is where the second copy starts.  0 when the first sector is still
// a FAT's first sector (FatSizeOnDisk decides then) or when no such sector
// lies from `leastSize` to `largestSize` sectors on.
uint32_t FatSizeFromSecondCopy(const LogicalDrive* drive, uint32_t firstFatSector, uint32_t entryBits,
                               uint32_t leastSize, uint32_t largestSize) {
    uint8_t* sector = nullptr;
    if (AllocateBlocks(Slot(sector, SectorBytes)) != 0) {
        return 0;
    }
    uint32_t size = 0;
    if (SectorsInVolume(drive, firstFatSector, 1) && ReadVolumeSectors(drive, firstFatSector, 1, sector) == 0 &&
        sector[0] != fatMediaByte) {
        for (uint32_t distance = leastSize;
             distance <= largestSize && SectorsInVolume(drive, firstFatSector + distance, 1); ++distance) {
            if (ReadVolumeSectors(drive, firstFatSector + distance, 1, sector) == 0 && BeginsFat(sector, entryBits)) {
                size = distance;
                break;
            }
        }
    }
    FreeBlocks({sector});
    return size;
}

// The FAT size the disk shows, from either copy, on a volume of
// `dataSectors` sectors after the first FAT sector.
uint32_t FatSizeShown(const LogicalDrive* drive, uint32_t firstFatSector, uint32_t dataSectors,
                      uint8_t sectorsPerCluster, uint32_t entryBits) {
    const uint32_t largest = LargestFatSize(dataSectors, sectorsPerCluster, entryBits);
    const uint32_t size = FatSizeOnDisk(drive, firstFatSector, largest);
    return size != 0 ? size
                     : FatSizeFromSecondCopy(drive, firstFatSector, entryBits,
                                             LeastFatSize(dataSectors, sectorsPerCluster, entryBits), largest);
}

// A FAT12/FAT16 layout that the disk shows without its boot sector.
struct Fat95Evidence {
    bool found = false;
    uint16_t reserved = 0;
    uint16_t fatSize = 0;
    uint8_t sectorsPerCluster = 0;
};

// Formatters that align the data area put the first FAT at most one
// cluster of the largest size after sector 0.
constexpr uint32_t mostReservedSectors = 128;
// A FAT16 FAT of 65536 entries.
constexpr uint32_t largestFat16Size = 256;

// The largest root directory looked for: 4096 entries.
constexpr uint32_t mostRootSectors = 256;

// The first sector after the FATs that begins a subdirectory (its "." and
// ".." entries) and the cluster its "." entry names; both 0 when none lies
// within a root directory and a few of the largest clusters after them.
struct SubdirectoryShown {
    uint32_t sector = 0;
    uint32_t cluster = 0;
};
SubdirectoryShown FirstSubdirectory(const LogicalDrive* drive, uint32_t rootStart) {
    SubdirectoryShown shown;
    uint8_t* sector = nullptr;
    if (AllocateBlocks(Slot(sector, SectorBytes)) != 0) {
        return shown;
    }
    const uint32_t end = rootStart + mostRootSectors + 4 * 128;
    for (uint32_t at = rootStart; at < end && SectorsInVolume(drive, at, 1); ++at) {
        if (ReadVolumeSectors(drive, at, 1, sector) == 0 && std::memcmp(sector, ".          ", 11) == 0 &&
            std::memcmp(sector + 32, "..         ", 11) == 0 && (sector[11] & 0x10) != 0) {
            shown = {at, LoadU16(sector, 0x1A)};
            break;
        }
    }
    FreeBlocks({sector});
    return shown;
}

// The root directory's sectors that a cluster size gives where the disk
// shows a subdirectory: from the root's start to cluster 2, which lies
// (cluster - 2) clusters before the subdirectory.  0 when that is no root
// directory (none, or larger than the largest looked for), or when the disk
// shows no subdirectory.
uint32_t RootSectorsFor(const SubdirectoryShown& sub, uint32_t rootStart, uint32_t perCluster) {
    if (sub.cluster < 2 || sub.sector < rootStart) {
        return 0;
    }
    const uint64_t before = uint64_t{sub.cluster - 2} * perCluster;
    const uint64_t room = sub.sector - rootStart;
    return before < room && room - before <= mostRootSectors ? static_cast<uint32_t>(room - before) : 0;
}

// The first copy is the first sector after sector 0 that begins as a FAT
// and repeats a whole FAT size on (the second copy); the cluster size is one
// whose FAT that size is (FatSizeFitOf) on a volume of `total` sectors with
// a root directory of 512 entries (what formatters give fixed disks):
// `preferred` (the formula's) where its FAT is close to that size, else the
// smallest whose FAT is, else the largest whose FAT is padded to it.
// Nothing is found when the first such sector is not repeated (a lost first
// copy) or no cluster size fits.
Fat95Evidence Fat95LayoutOnDisk(const LogicalDrive* drive, uint32_t total, uint8_t preferred) {
    Fat95Evidence shown;
    uint8_t* sector = nullptr;
    if (AllocateBlocks(Slot(sector, SectorBytes)) != 0) {
        return shown;
    }
    uint32_t first = 0;
    for (uint32_t at = 1; at <= mostReservedSectors && SectorsInVolume(drive, at, 1); ++at) {
        if (ReadVolumeSectors(drive, at, 1, sector) == 0 && BeginsFat(sector, 12)) {
            first = at;
            break;
        }
    }
    FreeBlocks({sector});
    const uint32_t fatSize = first == 0 ? 0 : FatSizeOnDisk(drive, first, largestFat16Size);
    if (fatSize == 0) {
        return shown;
    }
    const auto fit = [&](uint32_t perCluster) {
        BpbLayout l;
        l.present = true;
        l.reserved = first;
        l.fatCount = 2;
        l.fatSize = fatSize;
        l.rootEntries = rootEntries;
        l.sectorsPerCluster = perCluster;
        l.totalSectors = total;
        const uint32_t bits = EntryBitsFor(l.Clusters());
        return perCluster == 0 || bits == 32 || l.Clusters() == 0 ? FatSizeFit::None : FatSizeFitOf(l, bits);
    };
    // The cluster sizes in the order they are taken: the formula's where
    // its FAT is close to the size, the others whose FAT is close from the
    // smallest, those whose FAT is padded to it from the largest.
    uint32_t candidates[17] = {};
    size_t count = 0;
    if (fit(preferred) == FatSizeFit::Close) {
        candidates[count++] = preferred;
    }
    for (uint32_t size = 1; size <= 128; size *= 2) {
        if (size != preferred && fit(size) == FatSizeFit::Close) {
            candidates[count++] = size;
        }
    }
    for (uint32_t size = 128; size >= 1; size /= 2) {
        if (fit(size) == FatSizeFit::Padded) {
            candidates[count++] = size;
        }
    }
    // A subdirectory after cluster 2 tells apart the sizes that the FAT size
    // alone does not (on the smallest volumes): the one that puts cluster 2
    // a root directory of 512 entries after the FATs, else one that puts it
    // after a root directory of any size, is the volume's.
    const uint32_t rootStart = first + 2 * fatSize;
    const SubdirectoryShown sub = FirstSubdirectory(drive, rootStart);
    uint32_t perCluster = 0;
    if (sub.cluster > 2) {
        for (size_t i = 0; i < count && perCluster == 0; ++i) {
            perCluster = RootSectorsFor(sub, rootStart, candidates[i]) * 16 == rootEntries ? candidates[i] : 0;
        }
        for (size_t i = 0; i < count && perCluster == 0; ++i) {
            perCluster = RootSectorsFor(sub, rootStart, candidates[i]) != 0 ? candidates[i] : 0;
        }
    } else if (count != 0) {
        perCluster = candidates[0];
    }
    if (perCluster != 0) {
        shown = {true, static_cast<uint16_t>(first), static_cast<uint16_t>(fatSize), static_cast<uint8_t>(perCluster)};
    }
    return shown;
}

// The reserved count, cluster size, FAT size and root directory of a
// FAT12/FAT16 rebuild from the disk, with its type field; false when the
// disk shows no FATs.
// The root directory's entries as the disk shows them: where the first
// subdirectory puts cluster 2 (RootSectorsFor); `rootEntries` where the disk
// does not tell.
uint16_t RootEntriesShown(const LogicalDrive* drive, uint32_t rootStart, uint32_t perCluster) {
    const uint32_t sectors = RootSectorsFor(FirstSubdirectory(drive, rootStart), rootStart, perCluster);
    return sectors == 0 ? rootEntries : static_cast<uint16_t>(sectors * 16);
}

bool PutFat95LayoutShown(LogicalDrive* drive, uint32_t total, uint8_t preferred) {
    const Fat95Evidence shown = Fat95LayoutOnDisk(drive, total, preferred);
    if (!shown.found) {
        return false;
    }
    uint8_t* b = drive->bootRecord;
    StoreU16(b, Bpb::reservedSectors, shown.reserved);
    b[Bpb::sectorsPerCluster] = shown.sectorsPerCluster;
    StoreU16(b, Bpb::fatSize16, shown.fatSize);
    StoreU16(b, Bpb::rootEntries,
             RootEntriesShown(drive, uint32_t{shown.reserved} + 2u * shown.fatSize, shown.sectorsPerCluster));
    if (EntryBitsFor(LayoutOf(b).Clusters()) == 12) {
        PutText(b, Bpb::typeField16, "FAT12   ");
    } else {
        PutText(b, Bpb::typeField16, "FAT16   ");
    }
    return true;
}

}  // namespace

uint32_t Fat32FatSize(const LogicalDrive* drive) {
    const uint8_t* b = drive->bootRecord;
    const uint32_t total = LoadU32(b, Bpb::totalSectors32);
    const uint32_t reserved = LoadU16(b, Bpb::reservedSectors);
    const uint8_t perCluster = b[Bpb::sectorsPerCluster];
    if (perCluster == 0) {
        return 0;
    }
    const uint32_t data = total > reserved ? total - reserved : 0;
    uint32_t clusters = CeilDiv(data, perCluster);
    const uint32_t f = clusters / 128;
    if (ProcessGeneralMessages(MsgCorrectedFatSizeQuestion, BoxQuestion, DiagnosticLayoutAnswers) != 0) {
        return f;
    }
    clusters -= f / perCluster;
    return CeilDiv(clusters, 128);
}

uint16_t Win95FatSize(const LogicalDrive* drive) {
    const uint8_t* b = drive->bootRecord;
    const uint32_t total32 = LoadU32(b, Bpb::totalSectors32);
    const uint32_t total = total32 != 0 ? total32 : LoadU16(b, Bpb::totalSectors16);
    const uint8_t perCluster = b[Bpb::sectorsPerCluster];
    if (perCluster == 0) {
        return 0;
    }
    const uint32_t clusters = CeilDiv(total > fat16Overhead ? total - fat16Overhead : 0, perCluster);
    return Fat16SizeForClusters(clusters, perCluster);
}

uint16_t StdDosFatSize(uint32_t sectorCount, uint8_t sectorsPerCluster, uint8_t partitionType) {
    if (sectorsPerCluster == 0) {
        return 0;
    }
    const uint32_t clusters = CeilDiv(sectorCount > fat16Overhead ? sectorCount - fat16Overhead : 0, sectorsPerCluster);
    if (partitionType == TypeFat12) {
        return static_cast<uint16_t>(CeilDiv(clusters, 341));
    }
    return Fat16SizeForClusters(clusters, sectorsPerCluster);
}

int CopySerialFromBackup(LogicalDrive* drive) {
    uint8_t* backup = nullptr;
    if (AllocateBlocks(Slot(backup, static_cast<uint16_t>(BootRecordBytes))) != 0) {
        return -1;
    }
    int result = -1;
    if (ReadVolumeSectors(drive, BackupBootSector, 3, backup) == 0) {
        StoreU32(drive->bootRecord, Bpb::serial32, LoadU32(backup, Bpb::serial32));
        result = 0;
    }
    FreeBlocks({backup});
    return result;
}

void CountFsInfo(AppContext* ctx, const LogicalDrive* drive, uint8_t* infoSector) {
    StoreU32(infoSector, FsInfo::freeCount - SectorBytes, CountFreeClusters32(drive));
    StoreU32(infoSector, FsInfo::nextFree - SectorBytes, FindLastUsedCluster32(ctx, drive));
}

namespace {

// The two counters as the FAT32 convention says "unknown".
void MarkFsInfoUnknown(uint8_t* infoSector) {
    StoreU32(infoSector, FsInfo::freeCount - SectorBytes, FsInfo::unknown);
    StoreU32(infoSector, FsInfo::nextFree - SectorBytes, FsInfo::unknown);
}

}  // namespace

void ComputeFsInfo(AppContext* ctx, LogicalDrive* drive) {
    // Without the image the scans have nothing to read; the counters then
    // say "unknown" as the FAT32 convention has it.
    if (LoadCurrentFAT32(ctx, drive) == 0) {
        CountFsInfo(ctx, drive, drive->bootRecord + SectorBytes);
        UnLoadCurrentFAT(ctx, drive);
        return;
    }
    MarkFsInfoUnknown(drive->bootRecord + SectorBytes);
}

void RebuildFat32BootRecord(AppContext* ctx, LogicalDrive* drive) {
    // Taken before the record is cleared: when the scan gets no buffer,
    // the count of the record as it stands is kept.
    const uint16_t reserved = ExpectedReservedSectors(drive);

    uint8_t* b = drive->bootRecord;
    std::memset(b, 0, BootRecordBytes);
    PutBytes(b, Bpb::jump, BootMark::fat32Jump);
    PutText(b, Bpb::oemName, "MSWIN4.1");
    StoreU16(b, Bpb::bytesPerSector, SectorBytes);
    b[Bpb::fatCount] = 2;
    b[Bpb::media] = fatMediaByte;
    StoreU16(b, Bpb::fatSize16, 0);
    StoreU16(b, Bpb::flags32, 0);
    StoreU16(b, Bpb::version32, 0);
    StoreU32(b, Bpb::rootCluster32, fat32RootCluster);
    StoreU16(b, Bpb::fsInfoSector32, 1);
    StoreU16(b, Bpb::backupSector32, BackupBootSector);
    b[Bpb::driveNumber32] = firstHardDisk;
    b[Bpb::extendedSignature32] = extendedBootSignature;
    PutText(b, Bpb::label32, "TORVA_RBILT");
    PutText(b, Bpb::typeField32, "FAT32   ");
    PutBytes(b, fat32CodeOffset, Fat32BootCode);
    PutText(b, ioNameOffset, "IO      SYS");
    PutText(b, msdosNameOffset, "MSDOS   SYS");
    PutBytes(b, BootMark::markOffset, BootMark::fat32Mark);
    PutText(b, thirdNameOffset, "WINBOOT SYS");
    PutBytes(b, BootMark::signatureOffset, BootMark::sectorSignature);
    StoreU32(b, FsInfo::leadSignature, FsInfo::leadValue);
    StoreU32(b, FsInfo::structureSignature, FsInfo::structureValue);
    PutBytes(b, SectorBytes + BootMark::signatureOffset, BootMark::sectorSignature);
    PutBytes(b, thirdSectorCodeOffset, Fat32ThirdSectorCode);
    PutBytes(b, 2 * SectorBytes + BootMark::signatureOffset, BootMark::sectorSignature);

    const PartitionPlace place = PlaceOf(VolumePartitionEntry(drive));
    StoreU32(b, Bpb::hiddenSectors, place.start);
    StoreU32(b, Bpb::totalSectors32, place.sectors);
    StoreU16(b, Bpb::sectorsPerTrack, drive->geometry.sectorsPerTrack);
    StoreU16(b, Bpb::heads, drive->geometry.heads);

    StoreU16(b, Bpb::reservedSectors, reserved);
    const uint8_t perCluster = LookUpSectorsPerCluster(place.sectors, Fat32ClusterSizeTable);
    b[Bpb::sectorsPerCluster] = perCluster;

    // The FATs already on the disk say how large they are; the formula
    // (and the user) decide only when they do not, since a size other than
    // the volume's own would put the second FAT and every cluster in the
    // wrong place.
    const uint32_t data = place.sectors > reserved ? place.sectors - reserved : 0;
    uint32_t fatSize = FatSizeShown(drive, reserved, data, perCluster, 32);
    if (fatSize == 0) {
        fatSize = Fat32FatSize(drive);
    }
    StoreU32(b, Bpb::fatSize32, fatSize);

    (void)CopySerialFromBackup(drive);
    ComputeFsInfo(ctx, drive);
}

int RebuildWin95BootSector(LogicalDrive* drive) {
    uint8_t* b = drive->bootRecord;
    const PartitionPlace place = PlaceOf(VolumePartitionEntry(drive));
    std::memset(b, 0, BootRecordBytes);
    PutText(b, Bpb::oemName, "MSWIN4.0");
    PutText(b, ioNameOffset, "IO      SYS");
    PutText(b, msdosNameOffset, "MSDOS   SYS");
    PutFat16Bpb(drive, place);
    PutText(b, Bpb::typeField16, "FAT16   ");

    // The FATs on the disk say where they are and how large, and so the
    // cluster size; the formulas decide only where they do not.
    if (!PutFat95LayoutShown(drive, place.sectors,
                             FormulaClusterSize(place.sectors, win95ClusterSizes, fat16ClusterLimit))) {
        const uint8_t perCluster = ChooseClusterSize(place.sectors, win95ClusterSizes, fat16ClusterLimit);
        if (perCluster == 0) {
            return -1;
        }
        b[Bpb::sectorsPerCluster] = perCluster;
        const uint32_t data = place.sectors > 1 ? place.sectors - 1 : 0;
        uint32_t fatSize = FatSizeShown(drive, 1, data, perCluster, 16);
        if (fatSize == 0 || fatSize > 0xFFFF) {
            fatSize = Win95FatSize(drive);
        }
        StoreU16(b, Bpb::fatSize16, static_cast<uint16_t>(fatSize));
    }

    // Drive C chooses its boot code; any other volume gets variant B, the
    // one that names all three system files.
    const bool variantA = drive->driveIndex == driveC &&
                          ProcessGeneralMessages(MsgBootCodeVariantQuestion, BoxQuestion, DiagnosticLayoutAnswers) == 0;
    if (variantA) {
        PutBytes(b, Bpb::jump, BootMark::jumpTo3E);
        PutBytes(b, BootMark::markOffset, BootMark::win95MarkA);
        PutBytes(b, fat16CodeOffset, Win95BootCodeA);
        PutBytes(b, thirdNameOffset, Win95BootTailA);
    } else {
        PutBytes(b, Bpb::jump, BootMark::jumpTo40);
        PutBytes(b, BootMark::markOffset, BootMark::win95MarkB);
        PutBytes(b, fat16CodeOffset, Win95BootCodeB);
        PutText(b, thirdNameOffset, "WINBOOT SYS");
    }
    return 0;
}

int RebuildStdDosBootSector(LogicalDrive* drive) {
    uint8_t* b = drive->bootRecord;
    const uint8_t* entry = VolumePartitionEntry(drive);
    if (entry == nullptr) {
        entry = drive->partitionSectorToWrite + EntryOffset(0);
    }
    const PartitionPlace place = PlaceOf(entry);
    const uint8_t type = entry[EntryType];
    std::memset(b, 0, BootRecordBytes);
    PutBytes(b, Bpb::jump, BootMark::jumpTo3E);
    PutText(b, Bpb::oemName, "MSDOS5.0");
    PutBytes(b, fat16CodeOffset, Dos5BootCode);
    PutText(b, dosIoNameOffset, "IO      SYS");
    PutText(b, dosMsdosNameOffset, "MSDOS   SYS");
    PutFat16Bpb(drive, place);

    const bool fat12 = type == TypeFat12;
    if (PutFat95LayoutShown(drive, place.sectors,
                            fat12 ? FormulaClusterSize(place.sectors, fat12ClusterSizes, fat12ClusterLimit)
                                  : FormulaClusterSize(place.sectors, win95ClusterSizes, fat16ClusterLimit))) {
        return 0;
    }
    uint8_t perCluster = 0;
    if (fat12) {
        PutText(b, Bpb::typeField16, "FAT12   ");
        perCluster = ChooseClusterSize(place.sectors, fat12ClusterSizes, fat12ClusterLimit);
    } else {
        PutText(b, Bpb::typeField16, "FAT16   ");
        perCluster = ChooseClusterSize(place.sectors, win95ClusterSizes, fat16ClusterLimit);
    }
    if (perCluster == 0) {
        return -1;
    }
    b[Bpb::sectorsPerCluster] = perCluster;
    const uint32_t data = place.sectors > 1 ? place.sectors - 1 : 0;
    uint32_t fatSize = FatSizeShown(drive, 1, data, perCluster, fat12 ? 12 : 16);
    if (fatSize == 0 || fatSize > 0xFFFF) {
        fatSize = StdDosFatSize(place.sectors, perCluster, type);
    }
    StoreU16(b, Bpb::fatSize16, static_cast<uint16_t>(fatSize));
    return 0;
}

bool BeginsFat(const uint8_t* sector, uint32_t entryBits) {
    return BeginsFatWithMedia(sector, entryBits, fatMediaByte);
}

bool BootRecordFitsVolume(const LogicalDrive* drive) {
    // Whether a boot record on the disk took part in the check.
    bool compared = false;
    uint8_t* sector = nullptr;
    if (AllocateBlocks(Slot(sector, SectorBytes)) != 0) {
        return false;
    }
    const BpbLayout written = LayoutOf(drive->bootRecord);
    bool fits = true;
    for (const uint32_t at : {uint32_t{0}, BackupBootSector}) {
        if (!fits || !SectorsInVolume(drive, at, 1) || ReadVolumeSectors(drive, at, 1, sector) != 0) {
            continue;
        }
        // A record in larger logical sectors whose FAT copies begin where
        // it puts them: a volume whose every count the record to be
        // written, in 512-byte sectors, reads otherwise.
        if (const BpbLayout larger = LayoutInLargerSectors(sector);
            larger.present && FatsBeginAt(drive, larger, sector)) {
            compared = true;
            fits = false;
            continue;
        }
        const BpbLayout onDisk = LayoutOf(sector);
        // Only a FAT32 volume keeps a boot record at sector 6; on the others
        // that sector belongs to the FATs.
        if (at != 0 && !onDisk.fat32) {
            continue;
        }
        compared = compared || onDisk.present;
        switch (Compare(written, onDisk)) {
            case Agreement::Agrees: break;
            case Agreement::Different: fits = false; break;
            // A damaged count of reserved sectors or FAT size on the disk: the
            // record may put it right only where the FATs on the disk begin as
            // it says and not as the damaged field says.
            case Agreement::FatPlace:
                fits = FatsBeginAt(drive, written, sector) && !FatsBeginAt(drive, onDisk, sector);
                break;
        }
    }
    // No boot record on the disk to compare with (unreadable or no BPB at
    // all): the rebuilt layout is a guess, and it is written only where the
    // FAT copies on the disk begin where it says they do, and where its FAT
    // type is the one its cluster count makes it (the FAT format decides the
    // type by the count, so a FAT32 record over a FAT16 volume's FATs is
    // not taken for a fit).
    if (fits && !compared) {
        fits = written.fat32 == (EntryBitsFor(written.Clusters()) == 32) && FatsBeginAt(drive, written, sector);
    }
    FreeBlocks({sector});
    return fits;
}

namespace {

// The information sector made again from the confirmed primary: both
// signatures, the sector's end mark and counters taken from the FAT.  Only
// where the record names sector 1 as its information sector.
bool MendFsInfoSector(AppContext* ctx, LogicalDrive* drive) {
    uint8_t* b = drive->bootRecord;
    const bool damaged = !FsInfoSigned(b + SectorBytes) ||
                         std::memcmp(b + SectorBytes + BootMark::signatureOffset, BootMark::sectorSignature, 4) != 0;
    if (!damaged || LoadU16(b, Bpb::fsInfoSector32) != 1) {
        return false;
    }
    std::memset(b + SectorBytes, 0, SectorBytes);
    StoreU32(b, FsInfo::leadSignature, FsInfo::leadValue);
    StoreU32(b, FsInfo::structureSignature, FsInfo::structureValue);
    PutBytes(b, SectorBytes + BootMark::signatureOffset, BootMark::sectorSignature);
    ComputeFsInfo(ctx, drive);
    return true;
}

// The backup boot record (sectors 6 to 8) in place of the record read, when
// the disk shows the backup's layout.  `bootRecord` is as read otherwise.
bool RestoreFromBackup(LogicalDrive* drive) {
    if (!SectorsInVolume(drive, BackupBootSector, 3) ||
        ReadVolumeSectors(drive, BackupBootSector, 3, drive->bootRecord) != 0 || !BootLayoutAgreesWithDisk(drive)) {
        std::memcpy(drive->bootRecord, drive->savedBootRecord, BootRecordBytes);
        return false;
    }
    return true;
}

// True when sectors 6 to 8 of the volume hold the three sectors of the
// record already.  The information sector's free count and next free
// cluster are hints that a driver counts again, and a backup's are seldom
// current: they make no other record.
bool BackupHolds(const LogicalDrive* drive, const uint8_t* record) {
    uint8_t* backup = nullptr;
    if (AllocateBlocks(Slot(backup, static_cast<uint16_t>(BootRecordBytes))) != 0) {
        return false;
    }
    bool holds =
        SectorsInVolume(drive, BackupBootSector, 3) && ReadVolumeSectors(drive, BackupBootSector, 3, backup) == 0;
    if (holds) {
        StoreU32(backup, FsInfo::freeCount, LoadU32(record, FsInfo::freeCount));
        StoreU32(backup, FsInfo::nextFree, LoadU32(record, FsInfo::nextFree));
        holds = std::memcmp(backup, record, BootRecordBytes) == 0;
    }
    FreeBlocks({backup});
    return holds;
}

// The three sectors to 6-8, with the FSInfo counters a driver recomputes;
// the record in memory keeps the computed ones.
bool WriteBackupBootRecord(LogicalDrive* drive) {
    uint8_t* b = drive->bootRecord;
    const uint32_t freeCount = LoadU32(b, FsInfo::freeCount);
    const uint32_t nextFree = LoadU32(b, FsInfo::nextFree);
    StoreU32(b, FsInfo::freeCount, FsInfo::unknown);
    StoreU32(b, FsInfo::nextFree, backupNextFree);
    const bool written =
        SectorsInVolume(drive, BackupBootSector, 3) && WriteVolumeSectors(drive, BackupBootSector, 3, b) == 0;
    StoreU32(b, FsInfo::freeCount, freeCount);
    StoreU32(b, FsInfo::nextFree, nextFree);
    return written;
}

// The backup's information sector counts the FAT as it stood when the
// backup was last written, often when the volume was formatted.  Restored
// to sector 1, its two counters are those of the FAT the volume keeps (the
// one loaded in STEP 1, which STEP 5 leaves as it is), or unknown when
// that FAT is not loaded; the rest of the sector stays as the backup has it.
void CountRestoredFsInfo(LogicalDrive* drive) {
    uint8_t* info = drive->bootRecord + SectorBytes;
    if (LoadU16(drive->bootRecord, Bpb::fsInfoSector32) != fsInfoSector || !FsInfoSigned(info)) {
        return;
    }
    if (drive->fatImageHandle != 0) {
        CountFsInfo(appContext, drive, info);
        return;
    }
    MarkFsInfoUnknown(info);
}

}  // namespace

int RebuildDamagedBootRecord(AppContext* ctx, LogicalDrive* drive) {
    drive->bootLayoutConfirmed = (drive->bootStatus & BootFault::readFailed) == 0 && BootLayoutAgreesWithDisk(drive);
    if ((drive->bootStatus & StatusDamaged) == 0) {
        return 0;
    }
    if (!HasBootLayoutFaults(drive)) {
        // Sound for writing: boot code, names and geometry fields are
        // reported, never rewritten.  FAT 32 may still need its information
        // sector or its backup again.
        if (drive->kind != KindFat32) {
            return 0;
        }
        const bool fsInfo = MendFsInfoSector(ctx, drive);
        const bool backup = (drive->bootStatus & BootFaultsBackup) != 0 &&
                            LoadU16(drive->bootRecord, Bpb::backupSector32) == BackupBootSector;
        if (fsInfo || backup) {
            drive->bootStatus = (drive->bootStatus & ~StatusDamaged) | StatusRebuilt;
        }
        return 0;
    }
    int rebuilt = 0;
    switch (drive->kind) {
        case KindStdDos: rebuilt = RebuildStdDosBootSector(drive); break;
        case KindFat32:
            if (!RestoreFromBackup(drive)) {
                RebuildFat32BootRecord(ctx, drive);
            }
            break;
        default:
            drive->kind = KindWin95;
            rebuilt = RebuildWin95BootSector(drive);
            break;
    }
    if (rebuilt != 0) {
        return -1;  // no cluster size fits the volume (message 25 said so)
    }
    drive->bootStatus = (drive->bootStatus & ~StatusDamaged) | StatusRebuilt;
    drive->bootLayoutConfirmed = BootLayoutAgreesWithDisk(drive);
    return 0;
}

int WriteFat32BootRecord(LogicalDrive* drive) {
    if ((drive->bootStatus & StatusRebuilt) == 0) {
        return 0;
    }
    uint8_t* b = drive->bootRecord;
    const bool bootSectorAsRead = std::memcmp(b, drive->savedBootRecord, SectorBytes) == 0;
    // A boot sector as read is written beside only where the disk showed its
    // layout (a backup that disagrees with it is the one mended); any other
    // record only where no record on the disk contradicts it.
    if (!(bootSectorAsRead ? drive->bootLayoutConfirmed : BootRecordFitsVolume(drive))) {
        ReportBootSectorWriteRefused();
        return -1;
    }
    const bool fsInfoMade = std::memcmp(b + SectorBytes, drive->savedBootRecord + SectorBytes, SectorBytes) != 0;
    // Counters computed in STEP 1 describe the FAT as it was; when STEP 2 has
    // rebuilt it (the image now holds the FAT that STEP 5 writes), they are
    // counted again from the image.
    if ((!bootSectorAsRead || fsInfoMade) && (drive->fatStatus & StatusRebuilt) != 0 && drive->fatImageHandle != 0) {
        CountFsInfo(appContext, drive, b + SectorBytes);
    }
    if (bootSectorAsRead) {
        // The boot sector stands; only the sectors beside it are mended.
        if (fsInfoMade && (!SectorsInVolume(drive, 1, 1) || WriteVolumeSectors(drive, 1, 1, b + SectorBytes) != 0)) {
            ReportBootSectorWriteFailed();
            return -1;
        }
        if ((drive->bootStatus & BootFaultsBackup) != 0 && !WriteBackupBootRecord(drive)) {
            ReportBootSectorWriteFailed();
            return -1;
        }
        return 0;
    }
    // A record restored from its backup leaves the backup as it is.
    const bool backupHolds = BackupHolds(drive, b);
    if (backupHolds && (drive->fatStatus & StatusRebuilt) == 0) {
        CountRestoredFsInfo(drive);
    }
    if (!SectorsInVolume(drive, 0, 3) || WriteVolumeSectors(drive, 0, 3, b) != 0) {
        ReportBootSectorWriteFailed();
        return -1;
    }
    if (!backupHolds && !WriteBackupBootRecord(drive)) {
        ReportBootSectorWriteFailed();
        return -1;
    }
    return 0;
}

bool FsInfoCountersStale(AppContext* ctx, const LogicalDrive* drive, uint8_t* infoSector) {
    const uint8_t* b = drive->bootRecord;
    // Sector 1 is the information sector only where the record says so and
    // keeps it among its reserved sectors, ahead of the first FAT.
    if ((drive->fatStatus & StatusRebuilt) == 0 || drive->fatImageHandle == 0 ||
        LoadU16(b, Bpb::fsInfoSector32) != fsInfoSector || LoadU16(b, Bpb::reservedSectors) <= fsInfoSector ||
        !SectorsInVolume(drive, fsInfoSector, 1) || ReadVolumeSectors(drive, fsInfoSector, 1, infoSector) != 0 ||
        !FsInfoSigned(infoSector)) {
        return false;
    }
    const uint32_t freeCount = LoadU32(infoSector, FsInfo::freeCount - SectorBytes);
    const uint32_t nextFree = LoadU32(infoSector, FsInfo::nextFree - SectorBytes);
    CountFsInfo(ctx, drive, infoSector);
    return LoadU32(infoSector, FsInfo::freeCount - SectorBytes) != freeCount ||
           LoadU32(infoSector, FsInfo::nextFree - SectorBytes) != nextFree;
}

int WriteFsInfoSector(const LogicalDrive* drive, const uint8_t* infoSector) {
    if (WriteVolumeSectors(drive, fsInfoSector, 1, infoSector) != 0) {
        ReportBootSectorWriteFailed();
        return -1;
    }
    return 0;
}

int WriteFat16BootSector(const LogicalDrive* drive) {
    if (!BootRecordFitsVolume(drive) || !SectorsInVolume(drive, 0, 1)) {
        ReportBootSectorWriteRefused();
        return -1;
    }
    if (WriteVolumeSectors(drive, 0, 1, drive->bootRecord) != 0) {
        ReportBootSectorWriteFailed();
        return -1;
    }
    return 0;
}
