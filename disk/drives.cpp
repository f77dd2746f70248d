#include "disk/drives.h"

#include <cstring>

#include "core/context.h"
#include "core/status_bits.h"
#include "disk/extended_sector.h"
#include "disk/left_alone.h"
#include "disk/media_volumes.h"
#include "disk/partition.h"
#include "platform/bytes.h"
#include "platform/seam.h"
#include "ui/message.h"

namespace {

// The weighted groups of the status words.  Every weight is positive, so a
// word is judged damaged exactly when it holds any listed bit.
using namespace BootFault;
constexpr StatusRow BootGroup0[] = {
    {readFailed, 80}, {sectorSignature, 80}, {ioName, 80},       {msdosName, 80},     {mark, 80},
    {fatSize16, 20},  {fsInfoSector, 20},    {backupSector, 20}, {leadSignature, 40}, {structureSignature, 40},
    {0, -1}};
constexpr StatusRow BootGroup1[] = {{jump, 20},        {bytesPerSector, 20},    {fatCount, 20},  {media, 20},
                                    {driveNumber, 20}, {extendedSignature, 20}, {typeField, 80}, {0, -1}};
constexpr StatusRow BootGroup2[] = {{reservedSectors, 20},
                                    {clusterSizeForVolume, 40},
                                    {clusterSizeValue, 40},
                                    {sectorsPerTrack, 20},
                                    {heads, 20},
                                    {unused10, 20},
                                    {backupDiffers, 20},
                                    {fat32EntryCount, 40},
                                    {0, -1}};
constexpr StatusRow FatGroup3[] = {
    {FatFaultTransfer, 80}, {FatFaultMedia1, 80},     {FatFaultMedia2, 20},     {FatFaultEnd1, 80},
    {FatFaultEnd2, 20},     {FatFaultFirstByte1, 80}, {FatFaultFirstByte2, 20}, {0, -1}};
constexpr StatusRow FatGroup4[] = {{FatFaultMirror, 80}, {0, -1}};
constexpr StatusRow FatGroup5[] = {{FatFaultFirstBytesDiffer, 80}, {FatFaultCopy2Start, 80}, {0, -1}};
constexpr StatusRow FatGroup6[] = {{FatFaultCrossLink1, 40},
                                   {FatFaultCrossLink2, 40},
                                   {FatFaultRange1, 40},
                                   {FatFaultRange2, 40},
                                   {FatFaultLength1, 40},
                                   {FatFaultLength2, 40},
                                   {0, -1}};

uint16_t EntryStartCylinder(const uint8_t* sector, int index) {
    uint16_t cylinder = 0, ignored = 0;
    UnpackChs(LoadU16(sector, EntryOffset(index) + EntryStartChs), &cylinder, &ignored);
    return cylinder;
}

// The sector's link to the next one of the chain: the index of its first
// extended entry (0 without one) and that entry's start cylinder.
uint16_t ChainLink(const uint8_t* buffer, int* extendedIndex) {
    int index = FindPartitionEntry(buffer, PartitionKindExtended);
    if (index < 0) {
        index = 0;
    }
    *extendedIndex = index;
    return EntryStartCylinder(buffer, index);
}

LogicalDrive* LastRecord(const AppContext* ctx) {
    ListNode* last = ctx->logicalDrives;
    while (last != nullptr && last->next != nullptr) {
        last = last->next;
    }
    return last != nullptr ? static_cast<LogicalDrive*>(last->data) : nullptr;
}

// The entry whose start decides whether a record is its disk's primary
// volume: the diagnostic partition, else the FAT volume, else entry 0.
int OrderingEntry(const uint8_t* sector) {
    int index = FindPartitionEntry(sector, PartitionKindDiagnostic);
    if (index < 0) {
        index = FindPartitionEntry(sector, PartitionKindFat);
    }
    return index < 0 ? 0 : index;
}

// Moves the record of `node` (at `position` of the old list) to the end of
// the new list.  The record itself changes hands: the node gives it up
// before it is removed, so nothing is copied and a failed append leaves it
// where it was.
bool MoveRecord(ListNode** oldList, ListNode* node, uint16_t position, ListNode** newList) {
    if (ListAppend(newList, node->data) != 0) {
        return false;
    }
    node->data = nullptr;
    ListRemoveAt(oldList, position);
    return true;
}

}  // namespace

const StatusGroup StatusGroups[7] = {BootGroup0, BootGroup1, BootGroup2, FatGroup3, FatGroup4, FatGroup5, FatGroup6};
const int BootStatusGroups[] = {0, 1, 2, -1};
const int FatStatusGroups[] = {3, 4, 5, 6, -1};

int BuildPhysicalDriveList(AppContext* ctx) {
    if (ctx->physicalDrives != nullptr) {
        ProcessGeneralMessages(MsgDriveListBuiltAlready, BoxAcknowledge, nullptr, {"PHYSICAL"});
        return 0;
    }
    const int count = CountBiosHardDisks();
    uint16_t physicalIndex = 0;
    for (int i = 0; i < count; ++i) {
        if (CreatePhysicalDrive(ctx, static_cast<uint8_t>(0x80 + i), &physicalIndex) != 0) {
            return -1;
        }
    }
    ProcessGeneralMessages(MsgDrivesDiscovered, BoxAcknowledge, nullptr, {"PHYSICAL"});
    return 0;
}

void WalkPartitionChain(AppContext* ctx, PhysicalDrive* drive, VolumeScanner scanner) {
    drive->extendedStartCylinder = 0;
    drive->chainCylinder = 0;
    drive->chainSector = 0;
    drive->extendedStartSector = 0;
    drive->extendedSectors = 0;
    uint8_t* buffer = nullptr;
    if (AllocateBlocks(Slot(buffer, 512)) != 0) {
        return;
    }
    // The sectors read so far: a link back to one of them is a loop,
    // and following it would only read the same sectors again.
    uint32_t visited[MaxChainSectors] = {};
    // The link entry that led to the sector being read.
    uint8_t arriving[PartitionEntrySize] = {};
    uint16_t cylinder = 0;
    for (int i = 0; i < MaxChainSectors; ++i) {
        visited[i] = drive->chainSector;
        std::memset(buffer, 0, 512);
        uint32_t status = 0;
        // A link to the start of a cylinder is read there, as DOS wrote
        // them; tools of today put extended partition sectors anywhere, and
        // such a sector is read where its link's LBA fields say.
        const bool onCylinder = drive->chainSector == cylinder * drive->sectorsPerCylinder;
        int read = 0;
        if (onCylinder) {
            read = ReadPartitionSector(drive, buffer, &status, cylinder);
        } else if ((read = ReadDiskSectors(drive, drive->chainSector, 1, buffer)) != 0) {
            status = PartReadFailed;
        }
        auto leftAlone = LeftAlone::No;
        if (read == 0 && i == 0) {
            leftAlone = DiskLeftAlone(drive, buffer);
            // A disk formatted whole and a GUID-partitioned disk give their
            // FAT volumes records of their own; one without any the disk
            // confirms is left alone, or walked, as its verdict says.
            if (AddWholeDiskVolumes(ctx, drive, buffer, leftAlone) > 0) {
                break;
            }
        }
        if (read == 0 && leftAlone == LeftAlone::No) {
            status = CheckPartitionSector(drive, buffer, CheckWithRelativeTest);
            // A lost master boot record: the volumes still on the disk say
            // what its table held.
            if (i == 0 && scanner != nullptr && (status & StatusDamaged) != 0 && PartitionTableLost(drive, buffer) &&
                AddFoundTableDrives(ctx, drive, buffer, status, scanner) != 0) {
                break;
            }
            if (i == 0 && IsEmptyDisk(drive, buffer)) {
                status &= ~StatusDamaged;
                leftAlone = LeftAlone::NoFatVolume;
            }
        }
        // The rebuild lays out whole cylinders from the one the sector lies
        // on, its volume from head 1.  A damaged extended partition sector
        // elsewhere, or whose volume does not lie there, is rebuilt from the
        // volume the disk shows behind it; where the disk confirms none, a
        // sector off a cylinder start is left as it is and one on a
        // cylinder start takes the cylinder rebuild.
        const bool fromVolumes = (status & StatusDamaged) != 0 && read == 0 && i > 0 &&
                                 (!onCylinder || !VolumeWhereCylinderLayoutPutsIt(drive));
        if ((status & StatusDamaged) != 0 && (fromVolumes || !onCylinder)) {
            status &= ~StatusDamaged;
            leftAlone = LeftAlone::SectorNotRebuilt;
        }
        int extendedIndex = 0;
        uint16_t next = AddLogicalDrive(ctx, drive, buffer, status, &extendedIndex, cylinder);
        LogicalDrive* record = LastRecord(ctx);
        const bool recordMade = record != nullptr && record->geometry.biosDriveNumber == drive->biosDriveNumber &&
                                record->geometry.chainSector == drive->chainSector;
        if (fromVolumes) {
            if (recordMade && RebuildExtendedSectorFromVolumes(ctx, drive, arriving, record)) {
                leftAlone = LeftAlone::No;
                std::memcpy(buffer, record->partitionSectorToWrite, 512);
            } else if (onCylinder) {
                leftAlone = LeftAlone::No;
                RebuildPartitionSector(drive, buffer, cylinder);
                if (recordMade) {
                    record->partitionStatus = status | StatusRebuilt;
                    std::memcpy(record->partitionSectorToWrite, buffer, 512);
                }
            } else if (recordMade) {
                TellExtendedSectorLeftAlone(drive, record);
            }
            next = ChainLink(buffer, &extendedIndex);
        }
        if (leftAlone != LeftAlone::No) {
            if (i == 0) {
                drive->extendedStartCylinder = next;
            }
            drive->chainCylinder = next;
            if (record != nullptr) {
                record->leftAlone = static_cast<uint16_t>(leftAlone);
            }
            break;  // nothing behind it is taken from its entries
        }
        cylinder = next;
        if (i == 0) {
            drive->extendedStartCylinder = cylinder;
        }
        drive->chainCylinder = cylinder;
        const uint8_t* link = buffer + EntryOffset(extendedIndex);
        if (!IsExtendedType(link[EntryType])) {
            break;
        }
        std::memcpy(arriving, link, PartitionEntrySize);
        drive->chainSector = LinkedChainSector(link, drive->extendedStartSector, drive->sectorsPerCylinder);
        if (i == 0) {
            drive->extendedStartSector = drive->chainSector;
            drive->extendedSectors = LoadU32(link, EntryTotalSectors);
        }
        bool seen = false;
        for (int j = 0; j <= i; ++j) {
            seen = seen || visited[j] == drive->chainSector;
        }
        if (seen) {
            break;
        }
    }
    FreeBlocks({buffer});
}

uint32_t LinkedChainSector(const uint8_t* link, uint32_t extendedStartSector, uint32_t sectorsPerCylinder) {
    // At its cylinder when the link starts there (DOS's links), else where
    // its LBA fields say.
    uint16_t cylinder = 0, ignored = 0;
    UnpackChs(LoadU16(link, EntryStartChs), &cylinder, &ignored);
    const bool onCylinder = link[EntryStartHead] == 0 && (LoadU16(link, EntryStartChs) & 0x3F) == 1;
    return onCylinder ? cylinder * sectorsPerCylinder : extendedStartSector + LoadU32(link, EntryRelativeSector);
}

int ReadPartitionSector(const PhysicalDrive* drive, uint8_t* buffer, uint32_t* status, uint16_t cylinder) {
    *status = 0;
    DiskRequest request{};
    request.drive = static_cast<uint8_t>(drive->biosDriveNumber);
    request.count = 1;
    request.cylinder = cylinder;
    request.sector = 1;
    request.head = 0;
    if (BiosSectorIo(BiosRead, &request, buffer) != 0) {
        *status |= PartReadFailed;
        return -1;
    }
    return 0;
}

uint16_t AddLogicalDrive(AppContext* ctx, const PhysicalDrive* drive, uint8_t* buffer, uint32_t status,
                         int* extendedIndex, uint16_t cylinder) {
    LogicalDrive* volume = nullptr;
    if (AllocateBlocks(Slot(volume, sizeof(LogicalDrive))) == 0) {
        std::memcpy(volume->partitionSectorRead, buffer, 512);
        if ((status & StatusDamaged) != 0) {
            RebuildPartitionSector(drive, buffer, cylinder);
            status = (status & ~StatusDamaged) | StatusRebuilt;
        }
        volume->partitionStatus = status;
        volume->geometry = *drive;
        std::memcpy(volume->partitionSectorToWrite, buffer, 512);
        if (ListAppend(&ctx->logicalDrives, volume) != 0) {
            FreeBlocks({volume});
        }
    }
    return ChainLink(buffer, extendedIndex);
}

int FindPartitionEntry(const uint8_t* sector, int kind) {
    for (int i = 0; i < 4; ++i) {
        const uint8_t type = sector[EntryOffset(i) + EntryType];
        const bool match = (kind == PartitionKindFat && IsFatType(type)) ||
                           (kind == PartitionKindExtended && IsExtendedType(type)) ||
                           (kind == PartitionKindDiagnostic && type == TypeDiagnostic);
        if (match) {
            return i;
        }
    }
    return -1;
}

void OrderLogicalDrives(AppContext* ctx) {
    ListNode* ordered = nullptr;
    // First the primary volume of each disk: its first record whose entry
    // starts on cylinder 0.
    for (ListNode* p = ctx->physicalDrives; p != nullptr; p = p->next) {
        const auto* disk = static_cast<const PhysicalDrive*>(p->data);
        uint16_t position = 0;
        for (ListNode* node = ctx->logicalDrives; node != nullptr; node = node->next, ++position) {
            const auto* volume = static_cast<const LogicalDrive*>(node->data);
            if (volume->geometry.biosDriveNumber != disk->biosDriveNumber) {
                continue;
            }
            const uint8_t* sector = volume->partitionSectorToWrite;
            if (EntryStartCylinder(sector, OrderingEntry(sector)) == 0) {
                MoveRecord(&ctx->logicalDrives, node, position, &ordered);
                break;
            }
        }
    }
    // Then every other volume, disk by disk, in chain order.
    for (ListNode* p = ctx->physicalDrives; p != nullptr; p = p->next) {
        const auto* disk = static_cast<const PhysicalDrive*>(p->data);
        uint16_t position = 0;
        ListNode* node = ctx->logicalDrives;
        while (node != nullptr) {
            ListNode* next = node->next;
            const auto* volume = static_cast<const LogicalDrive*>(node->data);
            if (volume->geometry.biosDriveNumber == disk->biosDriveNumber &&
                MoveRecord(&ctx->logicalDrives, node, position, &ordered)) {
                // The node is gone; the next one now has this position.
            } else {
                ++position;
            }
            node = next;
        }
    }
    ListFreeAll(ctx->logicalDrives);
    ctx->logicalDrives = ordered;
}

void AssignDriveIndexes(ListNode* head) {
    uint8_t index = 2;
    for (ListNode* node = head; node != nullptr; node = node->next) {
        static_cast<LogicalDrive*>(node->data)->driveIndex = index++;
    }
}

void EvaluateStatus(const int* groups, uint32_t* status) {
    int32_t sum = 0;
    for (const int* g = groups; *g != -1; ++g) {
        for (const StatusRow* row = StatusGroups[*g]; row->weight != -1; ++row) {
            if ((*status & row->mask) != 0) {
                sum += row->weight;
            }
        }
    }
    *status &= ~StatusSound;
    *status |= sum != 0 ? StatusDamaged : StatusSound;
}

LogicalDrive* MakeProbeVolume(const PhysicalDrive* drive, const DiskRequest* start) {
    LogicalDrive* volume = nullptr;
    if (AllocateBlocks(Slot(volume, sizeof(LogicalDrive))) != 0) {
        return nullptr;
    }
    volume->geometry = *drive;
    uint8_t* entry = volume->partitionSectorToWrite + EntryOffset(0);
    entry[EntryStartHead] = static_cast<uint8_t>(start->head);
    uint16_t word = 0;
    PackChs(&word, start->cylinder, start->sector);
    StoreU16(entry, EntryStartChs, word);
    entry[EntryType] = TypeFat12;
    return volume;
}

const uint8_t* VolumePartitionEntry(const LogicalDrive* drive) {
    const int index = FindPartitionEntry(drive->partitionSectorToWrite, PartitionKindFat);
    return index < 0 ? nullptr : drive->partitionSectorToWrite + EntryOffset(index);
}

uint32_t VolumeSectorCount(const LogicalDrive* drive) {
    const uint8_t* entry = VolumePartitionEntry(drive);
    return entry == nullptr ? 0 : LoadU32(entry, EntryTotalSectors);
}

bool HasFatVolume(const LogicalDrive* volume) {
    return volume->leftAlone == 0 && FindPartitionEntry(volume->partitionSectorToWrite, PartitionKindFat) >= 0;
}

std::string DriveListJson(const AppContext* ctx) {
    std::string rows = "[";
    for (ListNode* node = ctx->logicalDrives; node != nullptr; node = node->next) {
        const auto* volume = static_cast<const LogicalDrive*>(node->data);
        uint32_t start = 0;
        const std::string startText = VolumeStartSector(volume, &start) ? std::to_string(start) : "null";
        const char letter[2] = {static_cast<char>('A' + volume->driveIndex), '\0'};
        if (rows.size() > 1) {
            rows += ",";
        }
        rows += "{\"letter\":" + pc::LogRecord::Quote(letter) +
                ",\"bios\":" + std::to_string(volume->geometry.biosDriveNumber & 0xFF) + ",\"start\":" + startText +
                ",\"kind\":" + std::to_string(volume->kind) +
                ",\"partitionStatus\":" + std::to_string(volume->partitionStatus) +
                ",\"bootStatus\":" + std::to_string(volume->bootStatus) +
                ",\"fatStatus\":" + std::to_string(volume->fatStatus) + "}";
    }
    return rows + "]";
}

void LogDriveList(const AppContext* ctx) { pc::LogEvent(pc::LogRecord("drives").Raw("drives", DriveListJson(ctx))); }
