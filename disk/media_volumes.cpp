#include "disk/media_volumes.h"

#include <cstring>

#include "core/context.h"
#include "disk/bios.h"
#include "disk/drives.h"
#include "disk/found_table.h"
#include "disk/gpt.h"
#include "disk/partition.h"
#include "mem/memory.h"
#include "platform/bytes.h"
#include "ui/message.h"

namespace {

// The record's partition sector made in memory: one entry, for the
// volume found, and the mark.
void PutVolumeEntry(const PhysicalDrive* drive, LogicalDrive* volume, const FoundVolume& found) {
    uint8_t* sector = volume->partitionSectorToWrite;
    PutEntry(drive, sector, 0, FoundVolumeType(drive, found, found.sectors), 0, found.start, found.sectors, false);
    StoreU16(sector, PartitionSignatureOffset, 0xAA55);
}

// A record whose partition sector, made in memory, has one entry for the
// volume found; `firstSector` is the disk's sector 0 as read.  Null when
// its block cannot be had.
LogicalDrive* MakeVolumeRecord(const PhysicalDrive* drive, const uint8_t* firstSector, const FoundVolume& found) {
    LogicalDrive* volume = nullptr;
    if (AllocateBlocks(Slot(volume, sizeof(LogicalDrive))) != 0) {
        return nullptr;
    }
    std::memcpy(volume->partitionSectorRead, firstSector, SectorBytes);
    PutVolumeEntry(drive, volume, found);
    volume->partitionStatus = 0;  // no partition sector of its own
    volume->geometry = *drive;
    return volume;
}

bool AppendVolumeRecord(AppContext* ctx, LogicalDrive* volume) {
    if (volume == nullptr || ListAppend(&ctx->logicalDrives, volume) != 0) {
        FreeBlocks({volume});
        return false;
    }
    return true;
}

bool AddVolumeRecord(AppContext* ctx, const PhysicalDrive* drive, const uint8_t* firstSector,
                     const FoundVolume& found) {
    return AppendVolumeRecord(ctx, MakeVolumeRecord(drive, firstSector, found));
}

// A record for the volume whose boot sector is lost that `probe` finds in
// the `sectors` sectors from `start`, or null when it finds none, or when
// the record's block cannot be had (`noMemory`; message 23 said so).  The
// record covers those sectors alone while the probe reads them, so that it
// reads nothing outside.
LogicalDrive* RecordWithoutBootSector(const PhysicalDrive* drive, const uint8_t* firstSector, uint32_t start,
                                      uint32_t sectors, bool (*probe)(const LogicalDrive*, FoundVolume*),
                                      bool* noMemory) {
    if (probe == nullptr) {
        return nullptr;
    }
    FoundVolume place;
    place.start = start;
    place.sectors = sectors;
    place.fatBits = 32;
    LogicalDrive* volume = MakeVolumeRecord(drive, firstSector, place);
    if (volume == nullptr) {
        *noMemory = true;
        return nullptr;
    }
    FoundVolume found;
    if (probe(volume, &found)) {
        PutVolumeEntry(drive, volume, found);
        return volume;
    }
    FreeBlocks({volume});
    return nullptr;
}

// A disk formatted whole whose boot sector is lost or garbled: the volume
// its FAT32 backup boot record shows, as the disk confirms it, becomes the
// record, whose boot record STEP 1 rebuilds from that backup and STEP 4
// writes; the partition sector made for it in memory is never written.
// Without such a backup the disk keeps its verdict and, sector 0 being no
// table, goes on to the search for a lost one.
bool AddLostBootSectorVolume(AppContext* ctx, const PhysicalDrive* drive, const uint8_t* firstSector,
                             uint32_t diskEnd) {
    bool noMemory = false;
    LogicalDrive* volume =
        RecordWithoutBootSector(drive, firstSector, 0, diskEnd, ctx->volumeProbes.confirmBackupBootRecord, &noMemory);
    return volume != nullptr && AppendVolumeRecord(ctx, volume);
}

// The sectors read at the start of a GUID partition whose boot sector the
// disk does not confirm: enough for the superblocks of other systems
// (DiskSystemInWords).
constexpr uint16_t PartitionStartSectors = 3;

const char* GptTypeInWords(GptVolumeType type) {
    return type == GptVolumeType::EfiSystem ? "an EFI system partition" : "a basic data partition";
}

// A GUID partition of a FAT type whose boot sector the disk does not
// confirm: the volume it still shows without that sector (its FAT32
// backup, its FAT copies) becomes a record, as a partition of a FAT type in
// a DOS table does, whose boot record STEP 1 rebuilds and STEP 4 writes
// only where the disk confirms it.  Another system's file system there is
// left as it is, unsaid; anything else is told (message 53) and left.
bool AddLostBootRecordVolume(AppContext* ctx, const PhysicalDrive* drive, const uint8_t* firstSector,
                             const GptVolume& v, uint8_t* start) {
    if (ReadDiskSectors(drive, static_cast<uint32_t>(v.firstLba), PartitionStartSectors, start) == 0 &&
        DiskSystemInWords(start) != nullptr) {
        return false;
    }
    bool noMemory = false;
    LogicalDrive* volume = RecordWithoutBootSector(drive, firstSector, static_cast<uint32_t>(v.firstLba),
                                                   static_cast<uint32_t>(v.lastLba - v.firstLba + 1),
                                                   ctx->volumeProbes.confirmLostBootRecord, &noMemory);
    if (volume != nullptr) {
        return AppendVolumeRecord(ctx, volume);
    }
    if (noMemory || MetCylinderLimit(drive)) {
        return false;  // what could not be read there was named (message 52)
    }
    ProcessGeneralMessages(MsgGptPartitionWithoutVolume, BoxAcknowledge, nullptr,
                           {v.entryIndex + 1, drive->physicalIndex + 1, GptTypeInWords(v.type)});
    return false;
}

}  // namespace

int AddWholeDiskVolumes(AppContext* ctx, const PhysicalDrive* drive, const uint8_t* firstSector, LeftAlone leftAlone) {
    const auto confirm = ctx->volumeProbes.confirmVolumeAt;
    if (confirm == nullptr) {
        return 0;
    }
    const uint32_t diskEnd = FoundTableDiskSectors(drive);
    FoundVolume found;
    if (leftAlone == LeftAlone::Partitionless ||
        (leftAlone == LeftAlone::No && FitOfPartitionSector(drive, firstSector) != TableFit::Sound)) {
        const bool added = confirm(drive, diskEnd, 0, firstSector, &found)
                               ? AddVolumeRecord(ctx, drive, firstSector, found)
                               : AddLostBootSectorVolume(ctx, drive, firstSector, diskEnd);
        return added ? 1 : 0;
    }
    if (leftAlone != LeftAlone::Gpt) {
        return 0;
    }
    GptContents contents;
    uint8_t* start = nullptr;
    if (!ReadGpt(drive, DiskTotalSectors(drive), &contents) ||
        AllocateBlocks(Slot(start, PartitionStartSectors * SectorBytes)) != 0) {
        return 0;
    }
    int added = 0;
    for (uint16_t i = 0; i < contents.volumeCount; ++i) {
        const GptVolume& v = contents.volumes[i];
        if (v.lastLba >= diskEnd || v.firstLba > v.lastLba) {
            continue;  // past what the volume code counts
        }
        const auto first = static_cast<uint32_t>(v.firstLba);
        const auto end = static_cast<uint32_t>(v.lastLba + 1);
        if (end - first < PartitionStartSectors) {
            continue;  // too small for any FAT volume
        }
        if (ReadDiskSectors(drive, first, 1, start) == 0 && confirm(drive, end, first, start, &found)) {
            added += AddVolumeRecord(ctx, drive, firstSector, found) ? 1 : 0;
        } else {
            added += AddLostBootRecordVolume(ctx, drive, firstSector, v, start) ? 1 : 0;
        }
    }
    FreeBlocks({start});
    return added;
}

bool IsWholeDiskVolume(const LogicalDrive* volume) {
    uint32_t start = 0;
    return !volume->tableFound && VolumeStartSector(volume, &start) && start == 0;
}
