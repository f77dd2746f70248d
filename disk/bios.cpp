#include "disk/bios.h"

#include <cstddef>

#include "core/context.h"
#include "disk/drives.h"
#include "disk/partition.h"
#include "mem/memory.h"
#include "platform/bytes.h"
#include "platform/seam.h"
#include "ui/message.h"

namespace {
constexpr uint8_t DiskInterrupt = 0x13;
constexpr uint8_t BiosVerify = 4;
constexpr uint8_t BiosDriveParameters = 8;
constexpr uint8_t HardDiskBit = 0x80;
// The disk extensions: the installation check, the transfers by absolute
// sector and their disk address packet.
constexpr uint8_t BiosExtensionsCheck = 0x41;
constexpr uint16_t ExtensionsAsk = 0x55AA;
constexpr uint16_t ExtensionsAnswer = 0xAA55;
constexpr uint16_t ExtensionsDiskAccess = 1;
constexpr uint8_t BiosExtendedRead = 0x42;
constexpr uint8_t BiosExtendedWrite = 0x43;
constexpr uint8_t ExtendedWriteVerify = 2;
constexpr uint16_t PacketSize = 16;
constexpr size_t PacketCount = 2;
constexpr size_t PacketBuffer = 4;
constexpr size_t PacketLba = 8;
constexpr uint16_t MaxExtendedCount = 127;
constexpr uint8_t BiosExtendedParameters = 0x48;
constexpr uint16_t ParametersSize = 26;
constexpr size_t ParametersSectors = 16;

bool HasDiskExtensions(uint8_t biosDrive) {
    pc::Regs regs;
    regs.setAh(BiosExtensionsCheck);
    regs.bx = ExtensionsAsk;
    regs.setDl(static_cast<uint8_t>(biosDrive | HardDiskBit));
    pc::Int86(DiskInterrupt, regs);
    return !regs.carry && regs.bx == ExtensionsAnswer && (regs.cx & ExtensionsDiskAccess) != 0;
}
}  // namespace

int CountBiosHardDisks() {
    pc::Regs regs;
    regs.setAh(BiosDriveParameters);
    regs.setDl(HardDiskBit);
    pc::Int86(DiskInterrupt, regs);
    return regs.carry ? 0 : regs.dl();
}

int CreatePhysicalDrive(AppContext* ctx, uint8_t biosDrive, uint16_t* physicalIndex) {
    // The drive was just counted by the BIOS, so its answer is taken as it
    // comes.
    pc::Regs regs;
    regs.setAh(BiosDriveParameters);
    regs.setDl(static_cast<uint8_t>(biosDrive | HardDiskBit));
    pc::Int86(DiskInterrupt, regs);

    PhysicalDrive* drive = nullptr;
    if (AllocateBlocks(Slot(drive, sizeof(PhysicalDrive))) != 0) {
        return -1;
    }
    drive->biosDriveNumber = biosDrive;
    drive->physicalIndex = (*physicalIndex)++;
    drive->heads = static_cast<uint16_t>(regs.dh() + 1);
    UnpackChs(regs.cx, &drive->lastCylinder, &drive->sectorsPerTrack);
    drive->sectorsPerCylinder = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(drive->heads)) *
                                                      static_cast<int16_t>(drive->sectorsPerTrack));
    drive->diskExtensions = HasDiskExtensions(biosDrive) ? 1 : 0;
    if (ListAppend(&ctx->physicalDrives, drive) != 0) {
        FreeBlocks({drive});
        return -1;
    }
    return 0;
}

int BiosSectorIo(uint8_t function, const DiskRequest* request, void* buffer) {
    pc::Regs regs;
    regs.setAh(function);
    regs.setAl(static_cast<uint8_t>(request->count));
    regs.setCh(static_cast<uint8_t>(request->cylinder & 0xFF));
    regs.setCl(static_cast<uint8_t>((request->sector & 0x3F) | ((request->cylinder >> 2) & 0xC0)));
    regs.setDh(static_cast<uint8_t>(request->head));
    regs.setDl(static_cast<uint8_t>(request->drive | HardDiskBit));
    regs.ptr = buffer;
    const pc::Regs issued = regs;
    pc::Int86(DiskInterrupt, regs);
    // A write is judged by reading the same sectors back with the verify
    // function.  A write the BIOS already refused is a failure as it
    // stands: the verify of sectors that were never written would only
    // report that the old contents are still readable.
    if (function == BiosWrite && !regs.carry) {
        regs = issued;
        regs.setAh(BiosVerify);
        pc::Int86(DiskInterrupt, regs);
    }
    return regs.carry ? -1 : regs.ah();
}

void UnpackChs(uint16_t word, uint16_t* cylinder, uint16_t* sector) {
    *sector = word & 0x3F;
    *cylinder = static_cast<uint16_t>((word >> 8) | ((word << 2) & 0x300));
}

void PackChs(uint16_t* word, uint16_t cylinder, uint16_t sector) {
    *word = static_cast<uint16_t>((cylinder << 8) | ((cylinder & 0x300) >> 2) | (sector & 0xFF));
}

uint32_t ChsToSector(const PhysicalDrive* drive, uint16_t head, uint16_t sector, uint16_t cylinder) {
    return cylinder * drive->sectorsPerCylinder + uint32_t{head} * drive->sectorsPerTrack + (uint32_t{sector} - 1);
}

uint32_t ChsEndToSector(const PhysicalDrive* drive, uint16_t head, uint16_t sector, uint16_t cylinder) {
    return cylinder * drive->sectorsPerCylinder + uint32_t{head} * drive->sectorsPerTrack + sector;
}

namespace {
// False without an entry of a FAT type, or when its start address is not
// on the geometry: counting through the geometry only works from there.
bool FindVolumeStart(const LogicalDrive* volume, VolumePlace* start) {
    start->entry = VolumePartitionEntry(volume);
    if (start->entry == nullptr) {
        return false;
    }
    const PhysicalDrive& g = volume->geometry;
    UnpackChs(LoadU16(start->entry, EntryStartChs), &start->cylinder, &start->sector);
    start->head = start->entry[EntryStartHead];
    return g.sectorsPerCylinder != 0 && g.sectorsPerTrack != 0 && start->sector != 0 &&
           start->sector <= g.sectorsPerTrack && start->head < g.heads;
}

// The absolute sector of the volume's sector 0.
uint32_t StartSectorOf(const LogicalDrive* volume, const VolumePlace& start) {
    const PhysicalDrive& g = volume->geometry;
    const uint32_t lba = ChsToSector(&g, static_cast<uint16_t>(start.head), start.sector, start.cylinder);
    // An entry past the last cylinder a request can name carries that
    // cylinder in its start address; its LBA fields say where it starts,
    // counted from the partition sector that holds it.
    // A partition sector past it is known by its sector number alone.
    const uint64_t chainStart = g.chainSector >= DiskSectorCount(&g) ? uint64_t{g.chainSector}
                                                                      : uint64_t{g.chainCylinder} * g.sectorsPerCylinder;
    const uint64_t byFields = chainStart + LoadU32(start.entry, EntryRelativeSector);
    if (start.cylinder == MaxBiosCylinder && byFields > lba && byFields <= UINT32_MAX) {
        return static_cast<uint32_t>(byFields);
    }
    return lba;
}

// Volume sector `sector` as cylinder, sector and head, counted from the
// start address; -1 above cylinder 1023.
int ChsFromStart(const LogicalDrive* volume, const VolumePlace& start, uint32_t sector, DiskRequest* request) {
    const PhysicalDrive& g = volume->geometry;
    uint32_t c = sector / g.sectorsPerCylinder;
    const uint32_t rest = sector % g.sectorsPerCylinder;
    uint32_t t = rest / g.sectorsPerTrack;
    const uint32_t s = rest % g.sectorsPerTrack;

    uint32_t newSector = start.sector + s;
    if (newSector > g.sectorsPerTrack) {
        newSector -= g.sectorsPerTrack;
        ++t;
    }
    // Heads are counted in full width: on a 255-head disk the sum can pass
    // 255, and a byte would wrap to a wrong head.
    uint32_t head = start.head + t;
    if (head >= g.heads) {
        head -= g.heads;
        ++c;
    }
    const uint32_t cylinder = start.cylinder + c;
    if (cylinder > MaxBiosCylinder) {
        return -1;  // beyond what a cylinder/head/sector request can reach
    }
    request->cylinder = static_cast<uint16_t>(cylinder);
    request->sector = static_cast<uint16_t>(newSector);
    request->head = static_cast<uint16_t>(head);
    return 0;
}
}  // namespace

bool FindVolumePlace(const LogicalDrive* volume, VolumePlace* place) {
    if (!FindVolumeStart(volume, place)) {
        return false;
    }
    place->startSector = StartSectorOf(volume, *place);
    place->sectors = LoadU32(place->entry, EntryTotalSectors);
    return true;
}

int VolumeSectorToChs(const LogicalDrive* volume, uint32_t sector, DiskRequest* request) {
    VolumePlace start{};
    return FindVolumeStart(volume, &start) ? ChsFromStart(volume, start, sector, request) : -1;
}

uint32_t DiskSectorCount(const PhysicalDrive* drive) {
    return (uint32_t{drive->lastCylinder} + 1) * drive->sectorsPerCylinder;
}

uint64_t DiskSectorsAtMost(const PhysicalDrive* drive) {
    if (drive->lastCylinder >= MaxBiosCylinder) {
        return UINT64_MAX;
    }
    return (uint64_t{drive->lastCylinder} + 2) * drive->sectorsPerCylinder;
}

namespace {
uint32_t CylinderLimitBit(const PhysicalDrive* drive) { return 1u << (drive->physicalIndex % 32u); }
}  // namespace

bool MetCylinderLimit(const PhysicalDrive* drive) {
    return appContext != nullptr && (appContext->cylinderLimitDisks & CylinderLimitBit(drive)) != 0;
}

namespace {
int DiskSectorIo(uint8_t function, const PhysicalDrive* drive, uint64_t lba, uint16_t count, void* buffer) {
    if (drive->sectorsPerTrack == 0 || drive->sectorsPerCylinder == 0 ||
        (function == BiosWrite && MetCylinderLimit(drive))) {
        return -1;
    }
    auto* bytes = static_cast<uint8_t*>(buffer);
    while (count > 0) {
        DiskRequest request{};
        // Past the cylinders the BIOS reports (past cylinder 1023, or in
        // the part of a cylinder a disk may hold at its end) only the
        // extensions reach.
        if (lba >= DiskSectorCount(drive)) {
            // Without them a disk past cylinder 1023 meets its limit here
            // (message 52); the rest of a smaller disk's last cylinder is
            // simply not there for the BIOS.
            if (drive->diskExtensions == 0 && drive->lastCylinder < MaxBiosCylinder) {
                return -1;
            }
            request.count = count < MaxExtendedCount ? count : MaxExtendedCount;
            if (ExtendedSectorIo(function, drive, lba, request.count, bytes) != 0) {
                return -1;
            }
        } else {
            const auto chsLba = static_cast<uint32_t>(lba);
            const uint32_t rest = chsLba % drive->sectorsPerCylinder;
            request.drive = static_cast<uint8_t>(drive->biosDriveNumber);
            request.cylinder = static_cast<uint16_t>(chsLba / drive->sectorsPerCylinder);
            request.head = static_cast<uint16_t>(rest / drive->sectorsPerTrack);
            request.sector = static_cast<uint16_t>(rest % drive->sectorsPerTrack + 1);
            const uint32_t leftInTrack = drive->sectorsPerTrack - (request.sector - 1u);
            request.count = static_cast<uint16_t>(count < leftInTrack ? count : leftInTrack);
            if (BiosSectorIo(function, &request, bytes) != 0) {
                return -1;
            }
        }
        lba += request.count;
        bytes += size_t{request.count} * SectorBytes;
        count = static_cast<uint16_t>(count - request.count);
    }
    return 0;
}
}  // namespace

int ReadDiskSectors(const PhysicalDrive* drive, uint64_t lba, uint16_t count, void* buffer) {
    return DiskSectorIo(BiosRead, drive, lba, count, buffer);
}

int WriteDiskSectors(const PhysicalDrive* drive, uint64_t lba, uint16_t count, const void* buffer) {
    return DiskSectorIo(BiosWrite, drive, lba, count, const_cast<void*>(buffer));
}

uint64_t DiskTotalSectors(const PhysicalDrive* drive) {
    if (drive->diskExtensions != 0) {
        uint8_t* record = nullptr;
        if (AllocateBlocks(Slot(record, ParametersSize)) == 0) {
            StoreU16(record, 0, ParametersSize);
            pc::Regs regs;
            regs.setAh(BiosExtendedParameters);
            regs.setDl(static_cast<uint8_t>(drive->biosDriveNumber | HardDiskBit));
            regs.ptr = record;
            pc::Int86(DiskInterrupt, regs);
            const uint64_t sectors =
                LoadU32(record, ParametersSectors) | (uint64_t{LoadU32(record, ParametersSectors + 4)} << 32);
            FreeBlocks({record});
            if (!regs.carry) {
                return sectors;
            }
        }
    }
    return DiskSectorCount(drive);
}

int ExtendedSectorIo(uint8_t function, const PhysicalDrive* drive, uint64_t lba, uint16_t count, void* buffer) {
    if (drive->diskExtensions == 0) {
        if (!MetCylinderLimit(drive)) {
            if (appContext != nullptr) {
                appContext->cylinderLimitDisks |= CylinderLimitBit(drive);
            }
            ProcessGeneralMessages(MsgCylinderLimit, BoxAcknowledge, nullptr,
                                   {static_cast<int16_t>(drive->physicalIndex + 1)});
        }
        return -1;
    }
    uint8_t* packet = nullptr;
    if (AllocateBlocks(Slot(packet, PacketSize)) != 0) {
        return -1;
    }
    packet[0] = static_cast<uint8_t>(PacketSize);
    StoreU16(packet, PacketCount, count);
    StoreU32(packet, PacketBuffer, pc::RealAddress(buffer, uint32_t{count} * SectorBytes));
    StoreU32(packet, PacketLba, static_cast<uint32_t>(lba));
    StoreU32(packet, PacketLba + 4, static_cast<uint32_t>(lba >> 32));
    pc::Regs regs;
    regs.setAh(function == BiosWrite ? BiosExtendedWrite : BiosExtendedRead);
    regs.setAl(function == BiosWrite ? ExtendedWriteVerify : 0);
    regs.setDl(static_cast<uint8_t>(drive->biosDriveNumber | HardDiskBit));
    regs.ptr = packet;
    pc::Int86(DiskInterrupt, regs);
    FreeBlocks({packet});
    return regs.carry ? -1 : 0;
}

bool VolumeStartSector(const LogicalDrive* volume, uint32_t* lba) {
    VolumePlace place{};
    if (!FindVolumePlace(volume, &place)) {
        return false;
    }
    *lba = place.startSector;
    return true;
}

namespace {
// Every sector of the volume is reached through this, the orphan scan's
// one read a cluster included: the place is found once for a request, or
// by the caller once for a run of them.
int PlacedSectorIo(uint8_t function, const LogicalDrive* volume, const VolumePlace& place, uint32_t sector,
                   uint8_t count, void* buffer) {
    const PhysicalDrive& g = volume->geometry;
    // What was read of a disk that could not be read whole is not the
    // evidence for a write.
    if (function == BiosWrite && MetCylinderLimit(&g)) {
        return -1;
    }
    // Past the last cylinder a request can name, the sectors are reached by
    // their absolute numbers; every other request goes as it always went.
    const uint64_t first = uint64_t{place.startSector} + sector;
    if (g.lastCylinder == MaxBiosCylinder && first + count > DiskSectorCount(&g)) {
        return ExtendedSectorIo(function, &g, first, count, buffer);
    }
    DiskRequest request{};
    request.drive = static_cast<uint8_t>(g.biosDriveNumber);
    request.count = count;
    if (ChsFromStart(volume, place, sector, &request) != 0) {
        return -1;
    }
    return BiosSectorIo(function, &request, buffer) != 0 ? -1 : 0;
}

int VolumeSectorIo(uint8_t function, const LogicalDrive* volume, uint32_t sector, uint8_t count, void* buffer) {
    VolumePlace place{};
    return FindVolumePlace(volume, &place) ? PlacedSectorIo(function, volume, place, sector, count, buffer) : -1;
}
}  // namespace

int ReadVolumeSectors(const LogicalDrive* volume, uint32_t sector, uint8_t count, void* buffer) {
    return VolumeSectorIo(BiosRead, volume, sector, count, buffer);
}

int ReadPlacedVolumeSectors(const LogicalDrive* volume, const VolumePlace& place, uint32_t sector, uint8_t count,
                            void* buffer) {
    return PlacedSectorIo(BiosRead, volume, place, sector, count, buffer);
}

int WriteVolumeSectors(const LogicalDrive* volume, uint32_t sector, uint8_t count, const void* buffer) {
    return VolumeSectorIo(BiosWrite, volume, sector, count, const_cast<void*>(buffer));
}
