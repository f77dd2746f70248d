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

namespace {

// A record whose partition sector, made in memory, has one entry for the
// volume found; `firstSector` is the disk's sector 0 as read.
bool AddVolumeRecord(AppContext* ctx, const PhysicalDrive* drive, const uint8_t* firstSector,
                     const FoundVolume& found) {
    LogicalDrive* volume = nullptr;
    if (AllocateBlocks(Slot(volume, sizeof(LogicalDrive))) != 0) {
        return false;
    }
    std::memcpy(volume->partitionSectorRead, firstSector, SectorBytes);
    uint8_t* sector = volume->partitionSectorToWrite;
    PutEntry(drive, sector, 0, FoundVolumeType(drive, found, found.sectors), 0, found.start, found.sectors, false);
    StoreU16(sector, PartitionSignatureOffset, 0xAA55);
    volume->partitionStatus = 0;  // no partition sector of its own
    volume->geometry = *drive;
    if (ListAppend(&ctx->logicalDrives, volume) != 0) {
        FreeBlocks({volume});
        return false;
    }
    return true;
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
        const bool added =
            confirm(drive, diskEnd, 0, firstSector, &found) && AddVolumeRecord(ctx, drive, firstSector, found);
        return added ? 1 : 0;
    }
    if (leftAlone != LeftAlone::Gpt) {
        return 0;
    }
    GptContents contents;
    uint8_t* boot = nullptr;
    if (!ReadGpt(drive, DiskTotalSectors(drive), &contents) || AllocateBlocks(Slot(boot, SectorBytes)) != 0) {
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
        if (ReadDiskSectors(drive, first, 1, boot) == 0 && confirm(drive, end, first, boot, &found) &&
            AddVolumeRecord(ctx, drive, firstSector, found)) {
            ++added;
        }
    }
    FreeBlocks({boot});
    return added;
}

bool IsWholeDiskVolume(const LogicalDrive* volume) {
    uint32_t start = 0;
    return !volume->tableFound && VolumeStartSector(volume, &start) && start == 0;
}
