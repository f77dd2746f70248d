#include "disk/partition.h"

#include <algorithm>
#include <cstring>

#include "core/context.h"
#include "data/mbr_code.h"
#include "disk/bios.h"
#include "disk/drives.h"
#include "disk/partition_type.h"
#include "mem/memory.h"
#include "platform/bytes.h"
#include "ui/message.h"
#include "ui/picture.h"

namespace {

constexpr uint8_t KnownTypes[] = {TypeFat12,    TypeFat16Small, TypeExtended,    TypeFat16,     TypeFat32,
                                  TypeFat32Lba, TypeFat16Lba,   TypeExtendedLba, TypeDiagnostic};

// How far the scan for a FAT boot sector behind a diagnostic partition
// looks.
constexpr uint16_t DiagnosticScanCylinders = 20;

bool IsKnownType(uint8_t type) {
    for (uint8_t known : KnownTypes) {
        if (type == known) {
            return true;
        }
    }
    return false;
}

uint16_t PackedChs(uint16_t cylinder, uint16_t sector) {
    uint16_t word = 0;
    PackChs(&word, cylinder, sector);
    return word;
}

void SetEntryNumbers(uint8_t* sector, int index, uint8_t type, uint32_t relative, uint32_t total) {
    uint8_t* entry = sector + EntryOffset(index);
    entry[EntryType] = type;
    StoreU32(entry, EntryRelativeSector, relative);
    StoreU32(entry, EntryTotalSectors, total);
}

// The box left on the screen by message 28 goes when its scan ends.
void RemoveScanBox() {
    if (appContext != nullptr && appContext->openBoxImage != nullptr) {
        RestoreScreenArea(appContext->openBoxLeft, appContext->openBoxTop, appContext->openBoxImage);
        appContext->openBoxImage = nullptr;
    }
}

uint16_t LastHead(const PhysicalDrive* drive) { return static_cast<uint16_t>(drive->heads - 1); }

// The form tools write for an address past cylinder 1023, which a
// cylinder/head/sector field cannot name: cylinder 1023, the last head (or
// head 254 or 255), the last sector.
bool IsSaturated(const PhysicalDrive* drive, ChsAddress a) {
    return a.cylinder == MaxBiosCylinder && (a.sector == 63 || a.sector == drive->sectorsPerTrack) &&
           (a.head == LastHead(drive) || a.head == 254 || a.head == 255);
}

// True when the address is the cylinder/head/sector form of absolute
// sector `lba`, or the saturated form of a sector past cylinder 1023.
bool AddressNames(const PhysicalDrive* drive, ChsAddress a, uint64_t lba) {
    if (drive->sectorsPerCylinder == 0) {
        return false;
    }
    if (lba / drive->sectorsPerCylinder >= MaxBiosCylinder && IsSaturated(drive, a)) {
        return true;
    }
    return a.sector >= 1 && a.sector <= drive->sectorsPerTrack && a.head < drive->heads &&
           ChsToSector(drive, a.head, a.sector, a.cylinder) == lba;
}

}  // namespace

TableFit FitOfPartitionSector(const PhysicalDrive* drive, const uint8_t* sector) {
    if (sector[PartitionSignatureOffset] != 0x55 || sector[PartitionSignatureOffset + 1] != 0xAA) {
        return TableFit::Inconsistent;
    }
    struct Extent {
        uint64_t first, end;  // absolute sectors, end exclusive
    };
    Extent extents[4] = {};
    int used = 0;
    bool outside = false;
    const uint64_t diskEnd = DiskSectorsAtMost(drive);
    for (int i = 0; i < 4; ++i) {
        const uint8_t* entry = sector + EntryOffset(i);
        if (IsFilledWith(entry, 0, PartitionEntrySize) == 0) {
            continue;
        }
        const uint32_t relative = LoadU32(entry, EntryRelativeSector);
        const uint32_t total = LoadU32(entry, EntryTotalSectors);
        // Links to the next extended sector count from the start of the
        // extended partition, every other entry from the sector holding it.
        const uint64_t base = entry[EntryType] == TypeExtended ? drive->extendedStartSector : drive->chainSector;
        const Extent e{base + relative, base + relative + total};
        if (total == 0 || e.first <= drive->chainSector || !AddressNames(drive, EntryStart(sector, i), e.first) ||
            !AddressNames(drive, EntryEnd(sector, i), e.end - 1)) {
            return TableFit::Inconsistent;
        }
        // Logical volumes and the next link lie inside the extended partition.
        if (drive->extendedSectors != 0 && (e.first < drive->extendedStartSector ||
                                            e.end > uint64_t{drive->extendedStartSector} + drive->extendedSectors)) {
            return TableFit::Inconsistent;
        }
        for (int j = 0; j < used; ++j) {
            if (e.first < extents[j].end && extents[j].first < e.end) {
                return TableFit::Inconsistent;
            }
        }
        outside = outside || e.end > diskEnd;
        extents[used++] = e;
    }
    if (used == 0) {
        return TableFit::Empty;
    }
    return outside ? TableFit::OutsideDisk : TableFit::Sound;
}

void SetEntryStart(uint8_t* sector, int index, ChsAddress address) {
    uint8_t* entry = sector + EntryOffset(index);
    entry[EntryStartHead] = static_cast<uint8_t>(address.head);
    StoreU16(entry, EntryStartChs, PackedChs(address.cylinder, address.sector));
}

void SetEntryEnd(uint8_t* sector, int index, ChsAddress address) {
    uint8_t* entry = sector + EntryOffset(index);
    entry[EntryEndHead] = static_cast<uint8_t>(address.head);
    StoreU16(entry, EntryEndChs, PackedChs(address.cylinder, address.sector));
}

ChsAddress EntryStart(const uint8_t* sector, int index) {
    const uint8_t* entry = sector + EntryOffset(index);
    ChsAddress address{0, entry[EntryStartHead], 0};
    UnpackChs(LoadU16(entry, EntryStartChs), &address.cylinder, &address.sector);
    return address;
}

ChsAddress EntryEnd(const uint8_t* sector, int index) {
    const uint8_t* entry = sector + EntryOffset(index);
    ChsAddress address{0, entry[EntryEndHead], 0};
    UnpackChs(LoadU16(entry, EntryEndChs), &address.cylinder, &address.sector);
    return address;
}

uint32_t CheckPartitionSector(const PhysicalDrive* drive, const uint8_t* sector, uint16_t options) {
    // Geometry comparisons are signed 16-bit, as the fields are held.
    const auto heads = static_cast<int16_t>(drive->heads);
    const auto perTrack = static_cast<int16_t>(drive->sectorsPerTrack);
    const auto lastCylinder = static_cast<int16_t>(drive->lastCylinder);
    const bool relativeTest = (options & CheckWithoutRelativeTest) == 0;
    uint32_t faults = 0;
    int empty = 0;
    for (int i = 0; i < 4; ++i) {
        const uint8_t* entry = sector + EntryOffset(i);
        if (IsFilledWith(entry, 0, PartitionEntrySize) == 0) {
            ++empty;
            continue;
        }
        const uint8_t type = entry[EntryType];
        if (!IsKnownType(type)) {
            faults |= PartUnknownType;
        }
        const ChsAddress s = EntryStart(sector, i);
        const ChsAddress e = EntryEnd(sector, i);
        const uint32_t start = ChsToSector(drive, s.head, s.sector, s.cylinder);
        const uint32_t end = ChsEndToSector(drive, e.head, e.sector, e.cylinder);
        const uint32_t extent = end - start;
        // Data entries count from the sector that holds them, links to the
        // next extended sector from the start of the extended partition.
        const uint16_t base = IsExtendedType(type) ? drive->extendedStartCylinder : drive->chainCylinder;
        const uint32_t expected = start - base * drive->sectorsPerCylinder;

        const auto startSector = static_cast<int16_t>(s.sector);
        const auto endSector = static_cast<int16_t>(e.sector);
        if (startSector != 1)
            faults |= PartStartSectorNotOne;
        if (startSector == 0)
            faults |= PartStartSectorZero;
        if (startSector > perTrack)
            faults |= PartStartSectorAboveTrack;
        if (static_cast<int16_t>(s.head) > heads - 1)
            faults |= PartStartHeadAboveLast;
        if (static_cast<int16_t>(s.cylinder) > lastCylinder)
            faults |= PartStartCylinderAboveLast;
        if (static_cast<int16_t>(e.head) > heads - 1)
            faults |= PartEndHeadAboveLast;
        if (endSector == 0)
            faults |= PartEndSectorZero;
        if (endSector > perTrack)
            faults |= PartEndSectorAboveTrack;
        if (static_cast<int16_t>(e.cylinder) > lastCylinder)
            faults |= PartEndCylinderAboveLast;
        if (endSector != perTrack)
            faults |= PartEndSectorNotLast;
        if (relativeTest && LoadU32(entry, EntryRelativeSector) != expected)
            faults |= PartRelativeSectorWrong;
        if (LoadU32(entry, EntryTotalSectors) != extent)
            faults |= PartTotalSectorsWrong;
    }
    // A sector whose entries name consistent places on the disk is sound
    // whatever its alignment: the fault bits still say what the check saw,
    // but nothing marks it for a rebuild.  (The scan for a following
    // partition sector judges without the chain's places, by the bits.)
    const bool sound = relativeTest && FitOfPartitionSector(drive, sector) == TableFit::Sound;
    if ((faults != 0 || empty == 4) && !sound) {
        faults |= StatusDamaged;
    }
    return faults;
}

int RebuildPartitionSector(const PhysicalDrive* drive, uint8_t* sector, uint16_t cylinder) {
    std::memset(sector, 0, 512);
    // A diagnostic partition sits at the start of the disk, so only a
    // master boot record can reserve one; an extended partition sector
    // rebuilt that way would describe partitions overlapping the ones
    // before it.
    const bool masterBootRecord = cylinder == 0;
    if (masterBootRecord &&
        ProcessGeneralMessages(MsgDiagnosticLayoutQuestion, BoxQuestion, DiagnosticLayoutAnswers) == 0) {
        if (BuildDiagnosticLayout(drive, sector, cylinder) != 0) {
            ProcessGeneralMessages(MsgDiagnosticLayoutGivenUp, BoxAcknowledge, nullptr);
            std::memset(sector, 0, 512);
            BuildSinglePartitionLayout(drive, sector, cylinder);
        }
    } else {
        BuildSinglePartitionLayout(drive, sector, cylinder);
    }
    sector[PartitionSignatureOffset] = 0x55;
    sector[PartitionSignatureOffset + 1] = 0xAA;
    if (cylinder == 0 && drive->physicalIndex == 0) {
        sector[EntryOffset(0) + EntryBootFlag] = ActiveFlag;
        std::memcpy(sector, MbrBootCode, MbrBootCodeSize);
    } else {
        sector[EntryOffset(0) + EntryBootFlag] = 0;
    }
    return 0;
}

int CheckDiagnosticBootSector(const PhysicalDrive* drive, const uint8_t* b, uint16_t test) {
    int faults = 0;
    if (LoadU16(b, 0x0B) != 512)
        ++faults;
    if (LoadU16(b, 0x0E) != 1)
        ++faults;
    if (b[0x10] != 2)
        ++faults;
    if (b[0x15] != 0xF8)
        ++faults;
    if (b[0x26] != 0x29)
        ++faults;
    if (b[0x1FC] != 0 || b[0x1FD] != 0 || b[0x1FE] != 0x55 || b[0x1FF] != 0xAA)
        ++faults;
    if (LoadU16(b, 0x18) != drive->sectorsPerTrack)
        ++faults;
    if (LoadU16(b, 0x1A) != drive->heads)
        ++faults;
    if ((b[0x24] & 0x80) == 0)
        ++faults;
    if (test == BootTestFat12 && std::memcmp(b + 0x36, "FAT12", 5) != 0)
        ++faults;
    return faults == 0 ? 0 : -1;
}

int BuildDiagnosticLayout(const PhysicalDrive* drive, uint8_t* sector, uint16_t cylinder) {
    uint8_t* buffer = nullptr;
    if (AllocateBlocks(Slot(buffer, 1536)) != 0) {
        return -1;
    }
    // 1. A FAT boot sector at the start of a cylinder near the start of the
    // disk is the FAT partition behind a diagnostic partition of that many
    // cylinders.  Cylinder 0 holds the master boot record itself and would
    // leave no room for a diagnostic partition.
    ProcessGeneralMessages(MsgDiskScanRunning, BoxStayOpen, nullptr);
    uint16_t found = 0;
    for (uint16_t k = 1; k < DiagnosticScanCylinders && k <= drive->lastCylinder && found == 0; ++k) {
        DiskRequest request{static_cast<uint8_t>(drive->biosDriveNumber), 3, k, 1, 0};
        if (BiosSectorIo(BiosRead, &request, buffer) == 0 &&
            CheckDiagnosticBootSector(drive, buffer, BootTestPlain) == 0) {
            found = k;
        }
    }
    RemoveScanBox();
    if (found != 0) {
        FreeBlocks({buffer});
        LayoutWithDiagnosticCylinders(drive, sector, found);
        return 0;
    }

    // 2. The boot sector a diagnostic partition would have, right after the
    // master boot record's track.
    DiskRequest request{static_cast<uint8_t>(drive->biosDriveNumber), 1, 0, 1, 1};
    if (BiosSectorIo(BiosRead, &request, buffer) == 0 && CheckDiagnosticBootSector(drive, buffer, BootTestFat12) == 0) {
        uint32_t total = LoadU16(buffer, 0x13);
        if (total == 0) {
            total = LoadU32(buffer, 0x20);
        }
        // Its size must leave the FAT partition at least one cylinder.
        const uint32_t cylinders = (total + drive->sectorsPerTrack) / drive->sectorsPerCylinder;
        if (total != 0 && cylinders >= 1 && cylinders <= drive->lastCylinder) {
            FreeBlocks({buffer});
            LayoutFromDiagnosticBootSector(drive, sector, cylinder, total);
            return 0;
        }
    }
    FreeBlocks({buffer});

    // 3. The size from the command line, when the user wants it.
    if (ProcessGeneralMessages(MsgDiagnosticSizeQuestion, BoxQuestion, DiagnosticLayoutAnswers) != 0) {
        return -1;
    }
    // A size of 0 or below, or one that leaves no cylinder for the FAT
    // partition, is refused: the single-partition layout follows.
    if (diagnosticPartitionMegabytes <= 0) {
        return -1;
    }
    const uint32_t cylinders = DiagnosticCylinders(drive, static_cast<uint32_t>(diagnosticPartitionMegabytes));
    if (cylinders == 0 || cylinders > drive->lastCylinder) {
        return -1;
    }
    LayoutWithDiagnosticCylinders(drive, sector, static_cast<uint16_t>(cylinders));
    return 0;
}

void LayoutWithDiagnosticCylinders(const PhysicalDrive* drive, uint8_t* sector, uint16_t cylinders) {
    const uint16_t spt = drive->sectorsPerTrack;
    SetEntryStart(sector, 2, {0, 1, 1});
    SetEntryEnd(sector, 2, {static_cast<uint16_t>(cylinders - 1), LastHead(drive), spt});
    SetEntryNumbers(sector, 2, TypeDiagnostic, spt, cylinders * drive->sectorsPerCylinder - spt);
    sector[EntryOffset(2) + EntryBootFlag] = 0;

    SetEntryStart(sector, 0, {cylinders, 0, 1});
    StoreU32(sector + EntryOffset(0), EntryRelativeSector, cylinders * drive->sectorsPerCylinder);
    sector[EntryOffset(0) + EntryEndHead] = static_cast<uint8_t>(LastHead(drive));
    CompleteFatPartition(drive, sector, cylinders, 0);
}

void LayoutFromDiagnosticBootSector(const PhysicalDrive* drive, uint8_t* sector, uint16_t cylinder,
                                    uint32_t diagnosticSectors) {
    const uint16_t spt = drive->sectorsPerTrack;
    const auto cylinders = static_cast<uint16_t>((diagnosticSectors + spt) / drive->sectorsPerCylinder);
    SetEntryStart(sector, 2, {cylinder, 1, 1});
    SetEntryEnd(sector, 2, {static_cast<uint16_t>(cylinders - 1), LastHead(drive), spt});
    SetEntryNumbers(sector, 2, TypeDiagnostic, spt, diagnosticSectors);

    SetEntryStart(sector, 0, {cylinders, 0, 1});
    StoreU32(sector + EntryOffset(0), EntryRelativeSector, diagnosticSectors + spt);
    sector[EntryOffset(0) + EntryEndHead] = static_cast<uint8_t>(LastHead(drive));
    CompleteFatPartition(drive, sector, cylinders, 0);
}

void BuildSinglePartitionLayout(const PhysicalDrive* drive, uint8_t* sector, uint16_t cylinder) {
    SetEntryStart(sector, 0, {cylinder, 1, 1});
    sector[EntryOffset(0) + EntryEndHead] = static_cast<uint8_t>(LastHead(drive));
    StoreU32(sector + EntryOffset(0), EntryRelativeSector, drive->sectorsPerTrack);
    CompleteFatPartition(drive, sector, cylinder, 1);
}

void CompleteFatPartition(const PhysicalDrive* drive, uint8_t* sector, uint16_t firstCylinder, uint16_t startHead) {
    const uint16_t last = drive->lastCylinder;
    const uint16_t spt = drive->sectorsPerTrack;
    const uint16_t next =
        ProcessGeneralMessages(MsgRunToLastCylinderQuestion, BoxQuestion, RunToLastCylinderAnswers) == 0
            ? last
            : FindNextPartitionSector(drive, static_cast<uint16_t>(firstCylinder + 1));
    const uint16_t endCylinder = next != last ? static_cast<uint16_t>(next - 1) : next;
    SetEntryEnd(sector, 0, {endCylinder, LastHead(drive), spt});
    const uint32_t start = ChsToSector(drive, startHead, 1, firstCylinder);
    uint32_t total = ChsEndToSector(drive, LastHead(drive), spt, endCylinder) - start;
    // On a disk past cylinder 1023 the cylinder/head/sector fields stay at
    // the last address they can name, and the LBA fields carry the
    // partition to the disk's end; the types say so.
    const uint64_t diskSectors = DiskTotalSectors(drive);
    const bool pastLimit = last == MaxBiosCylinder && diskSectors > DiskSectorCount(drive);
    if (pastLimit && next == last) {
        total = static_cast<uint32_t>(std::min<uint64_t>(diskSectors, UINT32_MAX) - start);
    }
    StoreU32(sector + EntryOffset(0), EntryTotalSectors, total);
    uint8_t type = ChoosePartitionType(drive, startHead, firstCylinder, total);
    if (pastLimit) {
        type = type == TypeFat32 ? TypeFat32Lba : type == TypeFat16 ? TypeFat16Lba : type;
    }
    sector[EntryOffset(0) + EntryType] = type;

    if (next != last) {
        // The accepted partition sector becomes the next link of the chain.
        SetEntryStart(sector, 1, {next, 0, 1});
        SetEntryEnd(sector, 1, {last, LastHead(drive), spt});
        const uint32_t linkStart = ChsToSector(drive, 0, 1, next);
        const uint32_t linkEnd = pastLimit ? static_cast<uint32_t>(std::min<uint64_t>(diskSectors, UINT32_MAX))
                                           : ChsEndToSector(drive, LastHead(drive), spt, last);
        SetEntryNumbers(sector, 1, pastLimit ? TypeExtendedLba : TypeExtended,
                        linkStart - drive->extendedStartCylinder * drive->sectorsPerCylinder, linkEnd - linkStart);
        sector[EntryOffset(1) + EntryBootFlag] = 0;
    }
}

uint16_t FindNextPartitionSector(const PhysicalDrive* drive, uint16_t firstCylinder) {
    ProcessGeneralMessages(MsgDiskScanRunning, BoxStayOpen, nullptr);
    uint16_t accepted = drive->lastCylinder;  // nothing accepted
    uint8_t* buffer = nullptr;
    if (AllocateBlocks(Slot(buffer, 512)) == 0) {
        for (uint16_t k = firstCylinder; k < drive->lastCylinder; ++k) {
            uint32_t status = 0;
            if (ReadPartitionSector(drive, buffer, &status, k) != 0 ||
                CheckPartitionSector(drive, buffer, CheckWithoutRelativeTest) != 0) {
                continue;  // unreadable, or not a sound partition sector
            }
            const int32_t megabytes = static_cast<int32_t>((k - firstCylinder) * drive->sectorsPerCylinder) / 2048;
            if (ProcessGeneralMessages(MsgEndScanQuestion, BoxQuestion, EndScanAnswers,
                                       {static_cast<int>(static_cast<int16_t>(megabytes))}) == 0) {
                accepted = k;
                break;
            }
        }
        FreeBlocks({buffer});
    }
    RemoveScanBox();
    return accepted;
}

int WritePartitionSector(const LogicalDrive* volume) {
    // Back where the walk read it: head 0, sector 1 of its cylinder.
    DiskRequest request{static_cast<uint8_t>(volume->geometry.biosDriveNumber), 1, volume->geometry.chainCylinder, 1,
                        0};
    if (BiosSectorIo(BiosWrite, &request, const_cast<uint8_t*>(volume->partitionSectorToWrite)) != 0) {
        ProcessGeneralMessages(MsgSectorWriteFailed, BoxAcknowledge, nullptr, {"PARTITION SECTOR"});
        return -1;
    }
    return 0;
}

uint32_t DiagnosticCylinders(const PhysicalDrive* drive, uint32_t megabytes) {
    return drive->sectorsPerCylinder == 0 ? 0 : (megabytes * 2048) / drive->sectorsPerCylinder;
}

int IsFilledWith(const uint8_t* bytes, int value, uint32_t count) {
    const auto byte = static_cast<uint8_t>(value);
    for (uint32_t i = 0; i < count; ++i) {
        if (bytes[i] != byte) {
            return -1;
        }
    }
    return 0;
}
