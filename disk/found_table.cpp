#include "disk/found_table.h"

#include <cstring>
#include <string>

#include "core/context.h"
#include "data/mbr_code.h"
#include "disk/bios.h"
#include "disk/drives.h"
#include "disk/partition.h"
#include "mem/memory.h"
#include "platform/bytes.h"
#include "ui/message.h"

namespace {

// Cylinder/head/sector fields reach cylinder 1023 at most.
constexpr uint32_t ChsCylinders = 1024;
// The largest FAT16 volume that the small-FAT16 type 04h describes.
constexpr uint32_t SmallFat16Sectors = 65536;

uint32_t End(const FoundVolume& v) { return v.start + v.sectors; }

bool BeyondChs(const PhysicalDrive* drive, uint32_t lastSector) {
    return lastSector >= ChsCylinders * drive->sectorsPerCylinder;
}

void RemoveKept(FoundVolumeList* list, int index) {
    for (int i = index; i + 1 < list->keptCount; ++i) {
        list->kept[i] = list->kept[i + 1];
    }
    --list->keptCount;
}

void LeaveOut(FoundVolumeList* list, const FoundVolume& volume, LeftOutReason reason, uint32_t otherStart) {
    if (list->leftOutCount < MaxLeftOutVolumes) {
        list->leftOut[list->leftOutCount++] = {volume, reason, otherStart};
    }
}

}  // namespace

void PutEntry(const PhysicalDrive* drive, uint8_t* sector, int index, uint8_t type, uint32_t base, uint32_t start,
              uint32_t sectors, bool active) {
    uint8_t* entry = sector + EntryOffset(index);
    entry[EntryBootFlag] = active ? ActiveFlag : 0;
    const ChsOfSector first = ChsForSector(drive, start);
    const ChsOfSector last = ChsForSector(drive, start + sectors - 1);
    SetEntryStart(sector, index, {first.cylinder, first.head, first.sector});
    SetEntryEnd(sector, index, {last.cylinder, last.head, last.sector});
    entry[EntryType] = type;
    StoreU32(entry, EntryRelativeSector, start - base);
    StoreU32(entry, EntryTotalSectors, sectors);
}

ChsOfSector ChsForSector(const PhysicalDrive* drive, uint32_t lba) {
    if (drive->sectorsPerCylinder == 0 || drive->sectorsPerTrack == 0 || BeyondChs(drive, lba)) {
        return {ChsCylinders - 1, static_cast<uint16_t>(drive->heads - 1), drive->sectorsPerTrack};
    }
    const uint32_t rest = lba % drive->sectorsPerCylinder;
    return {static_cast<uint16_t>(lba / drive->sectorsPerCylinder),
            static_cast<uint16_t>(rest / drive->sectorsPerTrack),
            static_cast<uint16_t>(rest % drive->sectorsPerTrack + 1)};
}

void AddFoundVolume(FoundVolumeList* list, const FoundVolume& volume) {
    // Settle every overlap with the volumes kept so far.
    for (int i = 0; i < list->keptCount; ++i) {
        const FoundVolume& other = list->kept[i];
        const bool overlaps = volume.start < End(other) && other.start < End(volume);
        if (!overlaps) {
            continue;
        }
        const bool newWins =
            volume.faults < other.faults || (volume.faults == other.faults && volume.start < other.start);
        if (!newWins) {
            LeaveOut(list, volume, LeftOutReason::Overlaps, other.start);
            return;
        }
        LeaveOut(list, other, LeftOutReason::Overlaps, volume.start);
        RemoveKept(list, i);
        --i;
    }
    if (list->keptCount == MaxFoundVolumes) {
        LeaveOut(list, volume, LeftOutReason::ChainTooLong, 0);
        return;
    }
    int at = list->keptCount;
    while (at > 0 && list->kept[at - 1].start > volume.start) {
        list->kept[at] = list->kept[at - 1];
        --at;
    }
    list->kept[at] = volume;
    ++list->keptCount;
}

uint8_t FoundVolumeType(const PhysicalDrive* drive, const FoundVolume& volume, uint32_t sectors) {
    const bool lba = BeyondChs(drive, volume.start + sectors - 1);
    switch (volume.fatBits) {
        case 12: return TypeFat12;
        case 16:
            if (lba) {
                return TypeFat16Lba;
            }
            return sectors < SmallFat16Sectors ? TypeFat16Small : TypeFat16;
        default: return lba ? TypeFat32Lba : TypeFat32;
    }
}

uint32_t FoundTableDiskSectors(const PhysicalDrive* drive) {
    const uint64_t sectors = DiskTotalSectors(drive);
    return sectors > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sectors);
}

int BuildFoundVolumeTable(const PhysicalDrive* drive, FoundVolumeList* list, TableSector* sectors) {
    const uint32_t diskEnd = FoundTableDiskSectors(drive);
    // Up to four volumes take the primary entries; with more, the fourth
    // entry is the extended partition and every further volume a logical
    // one, preceded by its extended partition sector.  A logical volume
    // needs a free sector right before it for that sector.
    if (list->keptCount > 4) {
        FoundVolume lacking[MaxFoundVolumes];
        int lackingCount = 0;
        for (int i = 3; i < list->keptCount;) {
            // Volumes never overlap here, so only a gap of at least one
            // sector before a volume leaves room for its extended partition
            // sector.
            if (list->kept[i].start - 1 < End(list->kept[i - 1])) {
                lacking[lackingCount++] = list->kept[i];
                RemoveKept(list, i);
                continue;
            }
            ++i;
        }
        // With four volumes or fewer left, those that lacked the sector can
        // still be primary entries.
        int next = 0;
        while (list->keptCount < 4 && next < lackingCount) {
            AddFoundVolume(list, lacking[next++]);
        }
        for (; next < lackingCount; ++next) {
            LeaveOut(list, lacking[next], LeftOutReason::NoSectorBefore, 0);
        }
    }
    const bool chain = list->keptCount > 4;
    const int primaries = chain ? 3 : list->keptCount;
    // The size of volume i's entry: its total, cut at the disk's end (kept
    // volumes never overlap, and every logical one has a free sector before
    // it, so no entry reaches the next volume's start).
    auto entrySize = [&](int i) {
        const uint32_t end = End(list->kept[i]);
        return (end < diskEnd ? end : diskEnd) - list->kept[i].start;
    };

    TableSector& mbr = sectors[0];
    std::memset(mbr.bytes, 0, sizeof mbr.bytes);
    mbr.lba = 0;
    if (drive->physicalIndex == 0) {
        std::memcpy(mbr.bytes, MbrBootCode, MbrBootCodeSize);
    }
    for (int i = 0; i < primaries; ++i) {
        const FoundVolume& v = list->kept[i];
        const uint32_t size = entrySize(i);
        PutEntry(drive, mbr.bytes, i, FoundVolumeType(drive, v, size), 0, v.start, size, i == 0);
    }
    StoreU16(mbr.bytes, PartitionSignatureOffset, 0xAA55);
    int count = 1;
    if (!chain || list->keptCount <= primaries) {
        return count;
    }
    const uint32_t extendedStart = list->kept[primaries].start - 1;
    const uint32_t lastEnd = list->kept[list->keptCount - 1].start + entrySize(list->keptCount - 1);
    const uint8_t extendedType = BeyondChs(drive, lastEnd - 1) ? TypeExtendedLba : TypeExtended;
    PutEntry(drive, mbr.bytes, 3, extendedType, 0, extendedStart, lastEnd - extendedStart, false);
    for (int i = primaries; i < list->keptCount; ++i) {
        const FoundVolume& v = list->kept[i];
        TableSector& ebr = sectors[count++];
        std::memset(ebr.bytes, 0, sizeof ebr.bytes);
        ebr.lba = v.start - 1;
        const uint32_t size = entrySize(i);
        PutEntry(drive, ebr.bytes, 0, FoundVolumeType(drive, v, size), ebr.lba, v.start, size, false);
        if (i + 1 < list->keptCount) {
            // The link: the next extended partition sector and its volume,
            // counted from the start of the extended partition.
            const uint32_t nextSector = list->kept[i + 1].start - 1;
            const uint32_t nextEnd = list->kept[i + 1].start + entrySize(i + 1);
            PutEntry(drive, ebr.bytes, 1, extendedType, extendedStart, nextSector, nextEnd - nextSector, false);
        }
        StoreU16(ebr.bytes, PartitionSignatureOffset, 0xAA55);
    }
    return count;
}

namespace {

// Volumes listed one line each; the rest are counted.
constexpr int ListedVolumes = 8;

const char* KindName(uint8_t bits) { return bits == 12 ? "FAT12" : bits == 16 ? "FAT16" : "FAT32"; }

std::string MegabytesText(uint32_t sectors) {
    const uint32_t tenths = static_cast<uint32_t>((uint64_t{sectors} * 10 + 1024) / 2048);
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MB";
}

// The lines of the box: the volumes kept, then those left out and why.
std::string FoundVolumesText(const FoundVolumeList& list) {
    std::string text;
    int shown = 0;
    const int all = list.keptCount + list.leftOutCount;
    for (int i = 0; i < list.keptCount && shown < ListedVolumes; ++i, ++shown) {
        text += (text.empty() ? "" : "\n") + FoundVolumeLine(list.kept[i]);
    }
    for (int i = 0; i < list.leftOutCount && shown < ListedVolumes; ++i, ++shown) {
        const LeftOutVolume& out = list.leftOut[i];
        std::string why;
        switch (out.reason) {
            case LeftOutReason::Overlaps:
                why = "overlaps the volume at sector " + std::to_string(out.otherStart);
                break;
            case LeftOutReason::NoSectorBefore: why = "no free sector before it for its table sector"; break;
            case LeftOutReason::ChainTooLong: why = "more volumes than one table can hold"; break;
        }
        text += "\nleft out: " + FoundVolumeLine(out.volume) + ":\n  " + why;
    }
    if (all > shown) {
        text += "\nand " + std::to_string(all - shown) + " more";
    }
    return text;
}

bool EntryInsideDisk(const uint8_t* entry, uint32_t diskSectors) {
    const uint32_t relative = LoadU32(entry, EntryRelativeSector);
    const uint32_t total = LoadU32(entry, EntryTotalSectors);
    return entry[EntryType] != 0 && relative != 0 && total != 0 && uint64_t{relative} + total <= diskSectors;
}

}  // namespace

std::string FoundVolumeLine(const FoundVolume& v) {
    std::string line = "at sector " + std::to_string(v.start) + ", " + MegabytesText(v.sectors) + ", " +
                       KindName(v.fatBits) + ", " + (v.label[0] != '\0' ? std::string("label ") + v.label : "no label");
    if (v.fromBackup) {
        line += " (by its backup boot record)";
    }
    return line;
}

bool PartitionTableLost(const PhysicalDrive* drive, const uint8_t* sector) {
    if (LoadU16(sector, PartitionSignatureOffset) != 0xAA55) {
        return true;
    }
    const uint32_t diskSectors = FoundTableDiskSectors(drive);
    for (int i = 0; i < 4; ++i) {
        if (EntryInsideDisk(sector + EntryOffset(i), diskSectors)) {
            return false;
        }
    }
    return true;
}

int AddFoundTableDrives(AppContext* ctx, const PhysicalDrive* drive, const uint8_t* sectorRead, uint32_t status,
                        VolumeScanner scanner) {
    FoundVolumeList* list = nullptr;
    TableSector* sectors = nullptr;
    if (AllocateBlocks(Slot(list, sizeof(FoundVolumeList)), Slot(sectors, sizeof(TableSector) * MaxTableSectors)) !=
        0) {
        return 0;
    }
    *list = FoundVolumeList{};
    int made = 0;
    // A lone volume where the single-partition layout puts it (head 1,
    // sector 1 of cylinder 0) is left to that rebuild and its questions.
    if (scanner(drive, list) == 0 && list->keptCount > 0 &&
        !(list->keptCount == 1 && list->kept[0].start == drive->sectorsPerTrack)) {
        const int count = BuildFoundVolumeTable(drive, list, sectors);
        const std::string text = FoundVolumesText(*list);
        ProcessListMessage(MsgVolumesFound, {static_cast<int>(drive->physicalIndex + 1), text.c_str()});
        for (int k = 0; k < count; ++k) {
            LogicalDrive* volume = nullptr;
            if (AllocateBlocks(Slot(volume, sizeof(LogicalDrive))) != 0) {
                break;
            }
            const TableSector& table = sectors[k];
            if (k == 0) {
                std::memcpy(volume->partitionSectorRead, sectorRead, 512);
            } else if (ReadDiskSectors(drive, table.lba, 1, volume->partitionSectorRead) != 0) {
                std::memset(volume->partitionSectorRead, 0, 512);
            }
            // An extended partition sector that survived with the same
            // entries is kept as it is and needs no write.
            const bool survived = k > 0 && LoadU16(volume->partitionSectorRead, PartitionSignatureOffset) == 0xAA55 &&
                                  std::memcmp(volume->partitionSectorRead + PartitionTableOffset,
                                              table.bytes + PartitionTableOffset, 4 * PartitionEntrySize) == 0;
            if (survived) {
                std::memcpy(volume->partitionSectorToWrite, volume->partitionSectorRead, 512);
                volume->partitionStatus = StatusSound;
            } else {
                std::memcpy(volume->partitionSectorToWrite, table.bytes, 512);
                volume->partitionStatus = k == 0 ? (status & ~StatusDamaged) | StatusRebuilt : StatusRebuilt;
            }
            volume->geometry = *drive;
            volume->geometry.chainCylinder =
                static_cast<uint16_t>(drive->sectorsPerCylinder == 0 ? 0 : table.lba / drive->sectorsPerCylinder);
            // The entries' LBA fields count from the table sector itself, which
            // lies right before its volume, not at the start of a cylinder: a
            // volume past cylinder 1023 is found from this sector.
            volume->geometry.chainSector = table.lba;
            volume->tableFound = true;
            volume->tableSectorLba = table.lba;
            if (ListAppend(&ctx->logicalDrives, volume) != 0) {
                FreeBlocks({volume});
                break;
            }
        }
        made = 1;
    }
    FreeBlocks({sectors, list});
    return made;
}

int WriteFoundTable(const AppContext* ctx, const LogicalDrive* volume) {
    const uint16_t disk = volume->geometry.biosDriveNumber;
    // Two rounds: the extended partition sectors, then the master boot
    // record that points at them.
    for (const bool masterRound : {false, true}) {
        for (ListNode* node = ctx->logicalDrives; node != nullptr; node = node->next) {
            const auto* record = static_cast<const LogicalDrive*>(node->data);
            if (record->geometry.biosDriveNumber != disk || !record->tableFound ||
                (record->partitionStatus & StatusRebuilt) == 0 || (record->tableSectorLba == 0) != masterRound) {
                continue;
            }
            if (WriteDiskSectors(&record->geometry, record->tableSectorLba, 1, record->partitionSectorToWrite) != 0) {
                ProcessGeneralMessages(MsgSectorWriteFailed, BoxAcknowledge, nullptr, {"PARTITION SECTOR"});
                return -1;
            }
        }
    }
    return 0;
}
