#include "disk/left_alone.h"

#include <algorithm>
#include <cstring>

#include "core/context.h"
#include "disk/bios.h"
#include "disk/drives.h"
#include "disk/gpt.h"
#include "disk/partition.h"
#include "mem/memory.h"
#include "platform/bytes.h"
#include "ui/message.h"

namespace {

constexpr uint8_t TypeNtfsOrExfat = 0x07;
constexpr uint8_t TypeLinuxSwap = 0x82;
constexpr uint8_t TypeLinux = 0x83;

// A partition whose first sectors are all zero holds no file system at
// all: there is nothing of a FAT volume to repair, only a new one to make.
// They are read in parts of 64 sectors, as far as a formatter's reserved
// sectors and aligned FATs reach (a cluster of 64 sectors and more).
constexpr uint8_t EvidenceSectors = 64;
constexpr uint32_t EvidenceParts = 16;

bool HasMark(const uint8_t* sector) {
    return sector[PartitionSignatureOffset] == 0x55 && sector[PartitionSignatureOffset + 1] == 0xAA;
}

bool HasEntryOfType(const uint8_t* sector, uint8_t type) {
    for (int i = 0; i < 4; ++i) {
        if (sector[EntryOffset(i) + EntryType] == type) {
            return true;
        }
    }
    return false;
}

struct Reading {
    uint8_t* bytes = nullptr;
    ~Reading() { FreeBlocks({bytes}); }
};

// The absolute sector where entry `i` of a record's partition sector
// begins.
uint32_t EntryStartSector(const LogicalDrive* record, int i) {
    const uint8_t* entry = record->partitionSectorRead + EntryOffset(i);
    const PhysicalDrive& g = record->geometry;
    const uint32_t base = entry[EntryType] == TypeExtended ? g.extendedStartSector : g.chainSector;
    return base + LoadU32(entry, EntryRelativeSector);
}

// What the record's FAT entry points at, when it is no FAT volume: another
// system's file system, or nothing at all.  Null when it may be a FAT
// volume (or cannot be read), which is then examined as every volume is.
const char* NotAFatVolume(const LogicalDrive* record) {
    Reading r;
    if (AllocateBlocks(Slot(r.bytes, EvidenceSectors * SectorBytes)) != 0 ||
        ReadVolumeSectors(record, 0, EvidenceSectors, r.bytes) != 0) {
        return nullptr;
    }
    if (const char* other = DiskSystemInWords(r.bytes)) {
        return other;
    }
    const uint32_t parts = std::min<uint32_t>(EvidenceParts, VolumeSectorCount(record) / EvidenceSectors);
    for (uint32_t part = 0; part < parts; ++part) {
        if ((part != 0 && ReadVolumeSectors(record, part * EvidenceSectors, EvidenceSectors, r.bytes) != 0) ||
            IsFilledWith(r.bytes, 0, EvidenceSectors * SectorBytes) != 0) {
            return nullptr;
        }
    }
    return parts != 0 ? "an empty partition" : nullptr;
}

const char* EntryInWords(const LogicalDrive* record, int i) {
    const uint8_t type = record->partitionSectorRead[EntryOffset(i) + EntryType];
    Reading r;
    if (AllocateBlocks(Slot(r.bytes, 3 * SectorBytes)) == 0 &&
        ReadDiskSectors(&record->geometry, EntryStartSector(record, i), 3, r.bytes) == 0) {
        if (const char* other = DiskSystemInWords(r.bytes)) {
            return other;
        }
        if (IsFilledWith(r.bytes, 0, 3 * SectorBytes) == 0) {
            return "an empty partition";
        }
    }
    switch (type) {
        case TypeLinux: return "Linux";
        case TypeLinuxSwap: return "Linux swap";
        case TypeNtfsOrExfat: return "NTFS or exFAT";
        case TypeGptProtective: return "GPT";
        default: return "another system's partition";
    }
}

bool OnDisk(const LogicalDrive* record, const PhysicalDrive* drive) {
    return record->geometry.biosDriveNumber == drive->biosDriveNumber;
}

uint16_t Megabytes(uint64_t sectors) {
    const uint64_t mb = sectors / 2048;
    return static_cast<uint16_t>(mb > 0xFFFF ? 0xFFFF : mb);
}

void Tell(const AppContext* ctx, const PhysicalDrive* drive, LeftAlone reason, const LogicalDrive* first) {
    const int disk = drive->physicalIndex + 1;
    const auto number = static_cast<uint16_t>(reason);
    switch (reason) {
        case LeftAlone::NoFatVolume: {
            const std::string words = DiskContentsInWords(ctx, drive);
            ProcessGeneralMessages(number, BoxAcknowledge, nullptr, {disk, words.c_str()});
            break;
        }
        case LeftAlone::SmallerThanTable: {
            uint64_t tableEnd = 0;
            for (int i = 0; i < 4; ++i) {
                const uint8_t* entry = first->partitionSectorRead + EntryOffset(i);
                if (entry[EntryType] != 0) {
                    const uint64_t end =
                        uint64_t{LoadU32(entry, EntryRelativeSector)} + LoadU32(entry, EntryTotalSectors);
                    tableEnd = end > tableEnd ? end : tableEnd;
                }
            }
            ProcessGeneralMessages(number, BoxAcknowledge, nullptr, {disk, static_cast<int>(Megabytes(tableEnd))});
            break;
        }
        default: ProcessGeneralMessages(number, BoxAcknowledge, nullptr, {disk}); break;
    }
}

}  // namespace

// Another system's boot sector or superblock at the start of a partition:
// its words for message 36, or null.  `first` holds the partition's first
// three sectors.
const char* DiskSystemInWords(const uint8_t* first) {
    if (std::memcmp(first + 3, "EXFAT   ", 8) == 0) {
        return "exFAT";
    }
    if (std::memcmp(first + 3, "NTFS    ", 8) == 0) {
        return "NTFS";
    }
    // The ext2/3/4 superblock lies 1024 bytes in; its magic at 38h.
    if (LoadU16(first, 1024 + 0x38) == 0xEF53) {
        return "Linux";
    }
    return nullptr;
}

bool IsFatBootRecordAt(const PhysicalDrive* drive, uint32_t lba, const uint8_t* sector) {
    const AppContext* ctx = appContext;
    const auto probe = ctx != nullptr ? ctx->volumeProbes.isFatBootRecordAt : nullptr;
    return probe != nullptr && probe(drive, lba, sector);
}

LeftAlone DiskLeftAlone(const PhysicalDrive* drive, const uint8_t* firstSector) {
    // Boot code of a volume without a table may hold anything where a
    // table's entries would be: the boot record decides first.
    if (IsFatBootRecordAt(drive, 0, firstSector)) {
        return LeftAlone::Partitionless;
    }
    if (HasMark(firstSector) && HasEntryOfType(firstSector, TypeGptProtective)) {
        return LeftAlone::Gpt;
    }
    return FitOfPartitionSector(drive, firstSector) == TableFit::OutsideDisk ? LeftAlone::SmallerThanTable
                                                                             : LeftAlone::No;
}

bool IsEmptyDisk(const PhysicalDrive* drive, const uint8_t* firstSector) {
    if (FitOfPartitionSector(drive, firstSector) != TableFit::Empty) {
        return false;
    }
    // Lost entries in front of a FAT volume where a rebuilt table would
    // put it are a damaged table, which the rebuild brings back.
    Reading r;
    return AllocateBlocks(Slot(r.bytes, SectorBytes)) != 0 ||
           ReadDiskSectors(drive, drive->sectorsPerTrack, 1, r.bytes) != 0 ||
           !IsFatBootRecordAt(drive, drive->sectorsPerTrack, r.bytes);
}

void TellDisksLeftAlone(AppContext* ctx) {
    for (ListNode* p = ctx->physicalDrives; p != nullptr; p = p->next) {
        const auto* drive = static_cast<const PhysicalDrive*>(p->data);
        LogicalDrive* first = nullptr;
        LeftAlone reason = LeftAlone::No;
        bool anyFat = false;
        for (ListNode* node = ctx->logicalDrives; node != nullptr; node = node->next) {
            auto* record = static_cast<LogicalDrive*>(node->data);
            if (!OnDisk(record, drive)) {
                continue;
            }
            first = first == nullptr ? record : first;
            const auto own = static_cast<LeftAlone>(record->leftAlone);
            if (own != LeftAlone::No && own != LeftAlone::SectorNotRebuilt) {
                reason = own;
            }
            // A FAT entry of a table as read that points at another
            // system's file system or at nothing: no volume to examine.
            if (HasFatVolume(record) && (record->partitionStatus & StatusRebuilt) == 0 && NotAFatVolume(record)) {
                record->leftAlone = static_cast<uint16_t>(LeftAlone::NoFatVolume);
            }
            anyFat = anyFat || HasFatVolume(record);
        }
        if (first == nullptr) {
            continue;
        }
        if (reason == LeftAlone::No && !anyFat) {
            reason = LeftAlone::NoFatVolume;
        }
        if (reason == LeftAlone::No) {
            continue;
        }
        for (ListNode* node = ctx->logicalDrives; node != nullptr; node = node->next) {
            auto* record = static_cast<LogicalDrive*>(node->data);
            if (OnDisk(record, drive) && record->leftAlone == 0) {
                record->leftAlone = static_cast<uint16_t>(reason);
            }
        }
        Tell(ctx, drive, reason, first);
    }
}

std::string DiskContentsInWords(const AppContext* ctx, const PhysicalDrive* drive) {
    std::string words;
    for (ListNode* node = ctx->logicalDrives; node != nullptr; node = node->next) {
        const auto* record = static_cast<const LogicalDrive*>(node->data);
        if (!OnDisk(record, drive) || !HasMark(record->partitionSectorRead)) {
            continue;
        }
        for (int i = 0; i < 4; ++i) {
            const uint8_t type = record->partitionSectorRead[EntryOffset(i) + EntryType];
            if (type == 0 || type == TypeExtended) {
                continue;
            }
            const std::string word = EntryInWords(record, i);
            const std::string more = (words.empty() ? "" : ", ") + word;
            if (words.find(word) != std::string::npos) {
                continue;
            }
            if (words.size() + more.size() + 3 > ContentsInWordsLength) {
                return words + "...";
            }
            words += more;
        }
    }
    return words.empty() ? "no partition" : words;
}
