// The FAT partition entries of the partition sectors a disk's walk reads,
// for a reader outside the program: the closing report names those no
// drive was made of, so that a disk with a second FAT partition is not
// taken for one checked whole.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

// One entry of a FAT type, or of such a type hidden, of one partition sector.
struct FatPartitionEntry {
    // As Linux and the partitioning tools number them: 1 to 4 for the
    // master boot record's entries, then 5, 6, ... for every entry of the
    // extended partition sectors that is neither empty nor a link.
    int partition = 0;
    int sector = 0;  // 0: the master boot record; 1, 2, ...: the extended partition sectors in chain order
    uint8_t type = 0;
    int fatBits = 0;      // 12, 16 or 32, as the type says
    bool hidden = false;  // a hidden type, which the walk never takes for a volume
    // The first entry of a FAT type of its sector: the one the walk takes
    // for the volume of that sector's drive.
    bool firstFat = false;
    uint32_t start = 0;  // absolute sector
    uint32_t sectors = 0;
};

// Reads one sector by its absolute number into 512 bytes; false when it
// cannot be read, as the program's own read would fail.
using PartitionSectorReader = std::function<bool(uint32_t lba, uint8_t* sector)>;

// Follows the disk's chain of partition sectors as STEP 1's walk does
// (the master boot record, then each sector its first extended entry links
// to, never one twice), reading at most `sectorCount` sectors, and gives
// every FAT entry of them in chain order.  Nothing for a disk with a GUID
// partition table, whose volumes do not come from these entries.
[[nodiscard]] std::vector<FatPartitionEntry> ReadFatPartitionEntries(const PartitionSectorReader& read,
                                                                     uint32_t sectorsPerCylinder, int sectorCount);

// True when a drive's partition status says its partition sector could not
// be read: nothing of what lies behind it is known.
[[nodiscard]] bool PartitionSectorUnread(uint32_t partitionStatus);
