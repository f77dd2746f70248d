#include "rebuild/fat_write.h"

#include <cstdint>

#include "core/context.h"
#include "disk/bios.h"
#include "disk/drives.h"
#include "mem/memory.h"
#include "mem/report.h"
#include "mem/xms.h"
#include "platform/bytes.h"
#include "rebuild/held_clusters.h"
#include "ui/message.h"
#include "ui/window.h"
#include "volume/boot.h"
#include "volume/boot_rebuild.h"
#include "volume/fat_image.h"
#include "volume/kind.h"

namespace {

constexpr const char* writeTitle = "WRITING FAT DATA TO CURRENT\nLOGICAL DRIVE";

void ReportNotWritten() { (void)ProcessGeneralMessages(MsgFatNotWritten, BoxAcknowledge, nullptr, {"has NOT"}); }
// A FAT that does not fit the volume on the disk is not written at all.
void ReportRefused() { (void)ProcessGeneralMessages(MsgWriteRefused, BoxAcknowledge, nullptr, {"REBUILT FAT"}); }

// The root directory size that the cluster addresses of FAT12/FAT16
// volumes take for granted.
constexpr uint16_t fat95RootEntries = 512;

// True when the FAT copies the image holds can go back to the disk from
// `firstSector` without touching anything but the volume's FAT area: the
// boot record gives exactly the volume's FAT copies (FatCopies: two, or the
// one the disk showed) starting there, the area lies inside the volume, and
// an image is loaded.  The FAT was rebuilt from the
// directory tree as the boot record in memory places it, so that record
// must also be the volume's: a FAT12/FAT16 volume whose root directory is
// not of 512 entries had its clusters read at the wrong sectors, and a
// record whose layout contradicts the one on the disk describes another
// volume.
bool FatAreaIsWritable(const LogicalDrive* drive, uint32_t firstSector, uint32_t copies) {
    const uint8_t* b = drive->bootRecord;
    const uint32_t sectors = FatImageSectors(drive);
    return drive->fatImageHandle != 0 && b[Bpb::fatCount] == copies && firstSector != 0 &&
           LoadU16(b, Bpb::reservedSectors) == firstSector && sectors != 0 &&
           uint64_t{firstSector} + uint64_t{copies} * sectors <= 0xFFFFFFFFull &&
           SectorsInVolume(drive, firstSector, copies * sectors) &&
           (drive->kind == KindFat32 || drive->bootLayoutConfirmed || RootEntries95(drive) == fat95RootEntries) &&
           BootRecordFitsVolume(drive);
}

// True when no sector of the area about to be written begins as a FAT
// begins, but the first of each copy: a copy that begins elsewhere on the
// disk says that the FAT size of the boot record is not the volume's, and
// the write would run past the volume's FATs into its root directory.  On a
// one-FAT volume the sector after its copy must not begin so either: a
// second copy there would be left as it was, disagreeing with the first.
bool FatsBeginOnlyWhereWritten(const LogicalDrive* drive, uint32_t firstSector, uint32_t copies) {
    uint8_t* sector = nullptr;
    if (AllocateBlocks(Slot(sector, static_cast<uint16_t>(SectorBytes))) != 0) {
        return false;
    }
    const uint32_t fatSectors = FatImageSectors(drive);
    const uint32_t bits = drive->kind == KindFat32 ? 32 : IsFat12Volume(drive) ? 12 : 16;
    const bool oneCopy = copies == 1;
    const uint32_t end = oneCopy ? fatSectors + 1 : 2 * fatSectors;
    bool only = true;
    for (uint32_t i = 1; only && i < end; ++i) {
        if ((i != fatSectors || oneCopy) && ReadVolumeSectors(drive, firstSector + i, 1, sector) == 0) {
            only = !BeginsFat(sector, bits);
        }
    }
    FreeBlocks({sector});
    return only;
}

int WriteRebuiltFat(AppContext* ctx, LogicalDrive* drive, uint32_t firstSector, const char* label) {
    // The copies are counted once, before anything is written: the
    // directory clusters written first may change what the disk shows.
    const uint32_t copies = FatCopies(drive);
    if (!FatAreaIsWritable(drive, firstSector, copies) || !FatsBeginOnlyWhereWritten(drive, firstSector, copies)) {
        ReportRefused();
        return -1;
    }
    const bool fat32 = drive->kind == KindFat32;
    uint8_t* buffer = nullptr;
    uint8_t* infoSector = nullptr;  // FAT 32 only
    if (AllocateBlocks(Slot(buffer, static_cast<uint16_t>(SectorBytes))) != 0 ||
        (fat32 && AllocateBlocks(Slot(infoSector, static_cast<uint16_t>(SectorBytes))) != 0)) {
        FreeBlocks({buffer});
        return -1;
    }
    // The directory clusters the orphan recovery changed go first: the FAT
    // chains them, so no FAT sector is written unless they all are.
    if (WriteHeldClusters(ctx, drive) != 0) {
        FreeBlocks({buffer, infoSector});
        return -1;
    }
    // A FAT 32 information sector counts the free clusters of the FAT as it
    // was; counted again from the FAT about to be written, it follows that
    // FAT once the whole of it is on the disk.
    const bool infoStale = fat32 && FsInfoCountersStale(ctx, drive, infoSector);
    const uint32_t perCopy = FatImageSectors(drive);
    const uint32_t n = copies * perCopy;
    GeneralProgressCaption.text = writeTitle;
    (void)OpenProgress(GeneralProgress);

    // The copies are written one after the other, each whole before the next
    // begins; every sector is verified as it is written.  A failure stops
    // there, so the copies after it keep their old contents whole.
    int result = 0;
    for (uint32_t copy = 0; copy < copies && result == 0; ++copy) {
        for (uint32_t k = 0; k < perCopy; ++k) {
            const uint32_t i = copy * perCopy + k;
            if (i % 50 != 0) {
                UpdateProgress(GeneralProgress, i, n);
            }
            const uint32_t offset = i * SectorBytes;
            TraceTransfer(label, offset, SectorBytes, XmsToConventional);
            // A failed move (shown by the XMS manager) leaves the FAT on the
            // disk incomplete, which is a failed write like any other.
            if (MoveXMSMemory(ctx, buffer, drive->fatImageHandle, SectorBytes, offset, XmsToConventional, traceText) !=
                    0 ||
                WriteVolumeSectors(drive, firstSector + i, 1, buffer) != 0) {
                ReportNotWritten();
                result = -1;
                break;
            }
        }
    }
    CloseProgress(GeneralProgress);
    if (result == 0 && infoStale) {
        result = WriteFsInfoSector(drive, infoSector);
    }
    FreeBlocks({buffer, infoSector});
    return result;
}

}  // namespace

int WriteRebuiltFAT32(AppContext* ctx, LogicalDrive* drive) {
    return WriteRebuiltFat(ctx, drive, LoadU16(drive->bootRecord, Bpb::reservedSectors), "WriteRebuiltFAT32:");
}

int WriteRebuiltFAT95(AppContext* ctx, LogicalDrive* drive) {
    // The FAT12/FAT16 FATs follow the one reserved sector, or the BPB's
    // reserved sectors where the disk confirmed them.
    return WriteRebuiltFat(ctx, drive, FatCopyStart95(drive, 1), "WriteRebuiltFAT95");
}
