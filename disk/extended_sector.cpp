#include "disk/extended_sector.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/context.h"
#include "disk/bios.h"
#include "disk/drives.h"
#include "disk/found_table.h"
#include "disk/left_alone.h"
#include "disk/partition.h"
#include "mem/memory.h"
#include "platform/bytes.h"
#include "ui/message.h"

namespace {

// Sectors read at once while a partition sector of the chain is looked for.
constexpr uint16_t SearchRun = 64;

const char* DamageInWords(const uint8_t* sector) {
    if (IsFilledWith(sector, 0, 512) == 0) {
        return "all its 512 bytes are zero";
    }
    if (LoadU16(sector, PartitionSignatureOffset) != 0xAA55) {
        return "its 55AAh mark is lost";
    }
    return "its entries do not fit the extended partition";
}

// The absolute start and end (exclusive) of entry `index` of a partition
// sector at `at`; links count from the start of the extended partition.
void EntryPlace(const PhysicalDrive* drive, uint32_t at, const uint8_t* sector, int index, uint64_t* start,
                uint64_t* end) {
    const uint8_t* entry = sector + EntryOffset(index);
    const uint64_t base = IsExtendedType(entry[EntryType]) ? drive->extendedStartSector : at;
    *start = base + LoadU32(entry, EntryRelativeSector);
    *end = *start + LoadU32(entry, EntryTotalSectors);
}

// True when the sector as read, with its 55AAh mark put back, names the
// same places as the disk confirms: its FAT entry at the volume, covering
// it and ending by `limit`, and its link at `next` (none when `next` is 0).
// Such a sector lost only its mark and is kept as it was.
bool NamesTheSamePlaces(const PhysicalDrive* drive, const uint8_t* marked, const FoundVolume& volume, uint32_t limit,
                        uint32_t next) {
    if (FitOfPartitionSector(drive, marked) != TableFit::Sound) {
        return false;
    }
    const int fat = FindPartitionEntry(marked, PartitionKindFat);
    if (fat < 0) {
        return false;
    }
    uint64_t start = 0, end = 0;
    EntryPlace(drive, drive->chainSector, marked, fat, &start, &end);
    if (start != volume.start || end < uint64_t{volume.start} + volume.sectors || end > limit) {
        return false;
    }
    const int link = FindPartitionEntry(marked, PartitionKindExtended);
    if (link < 0) {
        return next == 0;
    }
    EntryPlace(drive, drive->chainSector, marked, link, &start, &end);
    return next != 0 && start == next;
}

}  // namespace

bool FindChainSectorBefore(const PhysicalDrive* drive, uint32_t from, uint32_t volumeStart, uint32_t* found,
                           uint32_t* volumeEnd) {
    if (volumeStart <= from) {
        return false;
    }
    const uint32_t first =
        std::max(from, volumeStart > ChainSectorSearchWindow ? volumeStart - ChainSectorSearchWindow : 0u);
    uint8_t* run = nullptr;
    if (AllocateBlocks(Slot(run, SearchRun * 512)) != 0) {
        return false;
    }
    bool hit = false;
    PhysicalDrive probe = *drive;
    // From the volume backwards: the sector nearest before it is the one
    // that describes it.
    for (uint32_t end = volumeStart; end > first && !hit;) {
        const auto count = static_cast<uint16_t>(std::min<uint32_t>(SearchRun, end - first));
        const uint32_t runStart = end - count;
        if (ReadDiskSectors(drive, runStart, count, run) == 0) {
            for (uint32_t k = count; k-- > 0 && !hit;) {
                const uint8_t* sector = run + 512 * k;
                probe.chainSector = runStart + k;
                const int fat = FindPartitionEntry(sector, PartitionKindFat);
                if (fat < 0 || FitOfPartitionSector(&probe, sector) != TableFit::Sound) {
                    continue;
                }
                uint64_t start = 0, stop = 0;
                EntryPlace(&probe, probe.chainSector, sector, fat, &start, &stop);
                if (start == volumeStart) {
                    *found = probe.chainSector;
                    *volumeEnd = static_cast<uint32_t>(stop);
                    hit = true;
                }
            }
        }
        end = runStart;
    }
    FreeBlocks({run});
    return hit;
}

bool RebuildExtendedSectorFromVolumes(const AppContext* ctx, const PhysicalDrive* drive, const uint8_t* arriving,
                                      LogicalDrive* record) {
    const uint32_t at = drive->chainSector;
    const uint64_t extendedEnd =
        std::min<uint64_t>(uint64_t{drive->extendedStartSector} + drive->extendedSectors, DiskSectorsAtMost(drive));
    const std::string atText = std::to_string(at);
    const int diskNumber = drive->physicalIndex + 1;
    const char* damage = DamageInWords(record->partitionSectorRead);
    FoundVolumeList* list = nullptr;
    uint8_t* rebuilt = nullptr;
    if (AllocateBlocks(Slot(list, sizeof(FoundVolumeList)), Slot(rebuilt, 512)) != 0) {
        return false;
    }
    *list = FoundVolumeList{};
    const auto scan = ctx->volumeProbes.scanForVolumes;
    bool confirmed = scan != nullptr && extendedEnd > at + 1 &&
                     scan(drive, at + 1, static_cast<uint32_t>(extendedEnd), list) == 0 && list->keptCount > 0;
    uint32_t ignored = 0, ignoredEnd = 0;
    // A sound sector of the chain right before the first volume describes
    // it: the damaged sector's own volume is not on the disk any more.
    if (confirmed && FindChainSectorBefore(drive, at + 1, list->kept[0].start, &ignored, &ignoredEnd)) {
        confirmed = false;
    }
    std::string text;
    if (confirmed) {
        const FoundVolume& volume = list->kept[0];
        const uint32_t volumeEnd = volume.start + volume.sectors;
        // The next volume found and the sound sector of the chain that
        // describes it: the rebuilt sector links on to that sector.
        uint32_t next = 0, nextEnd = 0;
        if (list->keptCount > 1 && !FindChainSectorBefore(drive, volumeEnd, list->kept[1].start, &next, &nextEnd)) {
            next = 0;
        }
        const uint32_t limit = next != 0 ? next : static_cast<uint32_t>(extendedEnd);
        // The entry covers the volume as its boot record counts it; the
        // link that led here ends where the partition ended, when it is
        // not the extended partition's entry and agrees with the volume.
        uint32_t size = volume.sectors;
        if (at != drive->extendedStartSector) {
            const uint64_t linkEnd = uint64_t{at} + LoadU32(arriving, EntryTotalSectors);
            if (linkEnd >= volumeEnd && linkEnd <= limit) {
                size = static_cast<uint32_t>(linkEnd - volume.start);
            }
        }
        std::memcpy(rebuilt, record->partitionSectorRead, 512);
        StoreU16(rebuilt, PartitionSignatureOffset, 0xAA55);
        if (!NamesTheSamePlaces(drive, rebuilt, volume, limit, next)) {
            std::memset(rebuilt, 0, 512);
            PutEntry(drive, rebuilt, 0, FoundVolumeType(drive, volume, size), at, volume.start, size, false);
            // Links inside the chain are of type 05h whatever the master
            // boot record's entry is, as the tools write them.
            if (next != 0) {
                PutEntry(drive, rebuilt, 1, TypeExtended, drive->extendedStartSector, next, nextEnd - next, false);
            }
            StoreU16(rebuilt, PartitionSignatureOffset, 0xAA55);
        }
        confirmed = FitOfPartitionSector(drive, rebuilt) == TableFit::Sound;
        text = FoundVolumeLine(volume);
        for (int i = 1; next == 0 && i < list->keptCount; ++i) {
            text += "\nnot reached, no partition sector of its own is left: " + FoundVolumeLine(list->kept[i]);
        }
        const std::string link = next != 0
                                     ? "and a link to the next partition sector, at sector " + std::to_string(next)
                                     : "and no link: it is the last of the chain";
        if (confirmed) {
            ProcessListMessage(MsgExtendedSectorRebuilt,
                               {atText.c_str(), diskNumber, damage, text.c_str(), link.c_str()});
            std::memcpy(record->partitionSectorToWrite, rebuilt, 512);
            record->partitionStatus = (record->partitionStatus & ~StatusDamaged) | StatusRebuilt;
            record->tableFound = true;
            record->tableSectorLba = at;
        }
    }
    FreeBlocks({rebuilt, list});
    return confirmed;
}

void TellExtendedSectorLeftAlone(const PhysicalDrive* drive, const LogicalDrive* record) {
    const std::string atText = std::to_string(drive->chainSector);
    ProcessGeneralMessages(MsgExtendedSectorLeftAlone, BoxAcknowledge, nullptr,
                           {atText.c_str(), drive->physicalIndex + 1, DamageInWords(record->partitionSectorRead)});
}

bool VolumeWhereCylinderLayoutPutsIt(const PhysicalDrive* drive) {
    uint8_t* sector = nullptr;
    if (AllocateBlocks(Slot(sector, 512)) != 0) {
        return false;
    }
    const uint32_t at = drive->chainSector + drive->sectorsPerTrack;
    const bool there = ReadDiskSectors(drive, at, 1, sector) == 0 && IsFatBootRecordAt(drive, at, sector);
    FreeBlocks({sector});
    return there;
}
