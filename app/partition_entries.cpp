/*
 * Lists a disk's FAT entries by following its partition sectors through a read function the caller
 * supplies. Each round collects from the four entries of one sector, then takes that sector's link
 * to the next. A failed read, a missing link or a sector already seen ends the walk, and the
 * entries found so far are still returned.
 */
#include "app/partition_entries.h"

#include <algorithm>

#include "disk/drives.h"
#include "disk/gpt.h"
#include "disk/partition.h"
#include "platform/bytes.h"

namespace {

int FatBits(uint8_t type) {
    switch (static_cast<uint8_t>(type & ~HiddenTypeBit)) {
        case TypeFat12: return 12;
        case TypeFat32:
        case TypeFat32Lba: return 32;
        default: return 16;
    }
}

}  // namespace

std::vector<FatPartitionEntry> ReadFatPartitionEntries(const PartitionSectorReader& read, uint32_t sectorsPerCylinder,
                                                       int sectorCount) {
    std::vector<FatPartitionEntry> entries;
    uint8_t sector[512] = {};
    std::vector<uint32_t> visited;
    uint32_t lba = 0, extendedStart = 0;
    int nextLogical = 5;
    for (int s = 0; s < std::min(sectorCount, MaxChainSectors) && read(lba, sector); ++s) {
        visited.push_back(lba);
        bool firstFatSeen = false;
        for (int i = 0; i < 4; ++i) {
            const uint8_t* entry = sector + EntryOffset(i);
            const uint8_t type = entry[EntryType];
            if (s == 0 && type == TypeGptProtective) {
                return {};
            }
            int partition = i + 1;
            if (s > 0) {
                // Empty entries and links use up no number, but a logical partition that is not
                // FAT does: followed by a FAT one, the two take 5 and 6 and only 6 is listed.
                if (type == 0 || IsExtendedType(type)) {
                    continue;
                }
                partition = nextLogical++;
            }
            if (!IsFatType(type) && !IsHiddenFatType(type)) {
                continue;
            }
            // A hidden entry never counts as first, so a visible FAT entry after it still does.
            const bool first = IsFatType(type) && !firstFatSeen;
            firstFatSeen = firstFatSeen || first;
            entries.push_back(FatPartitionEntry{partition, s, type, FatBits(type), IsHiddenFatType(type), first,
                                                lba + LoadU32(entry, EntryRelativeSector),
                                                LoadU32(entry, EntryTotalSectors)});
        }
        const int link = FindPartitionEntry(sector, PartitionKindExtended);
        if (link < 0) {
            break;
        }
        // extendedStart is 0 for the master boot record's link and from then on stays at the first
        // extended sector.
        lba = LinkedChainSector(sector + EntryOffset(link), extendedStart, sectorsPerCylinder);
        if (s == 0) {
            extendedStart = lba;
        }
        // A chain that loops back would otherwise list the same entries again under new numbers.
        if (std::find(visited.begin(), visited.end(), lba) != visited.end()) {
            break;
        }
    }
    return entries;
}

bool PartitionSectorUnread(uint32_t partitionStatus) { return (partitionStatus & PartReadFailed) != 0; }
