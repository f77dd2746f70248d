/*
 * Settles which of three file systems a volume holds, or gives 0 when that stays open.
 * DetectFileSystemKind takes the partition type first, then ProbeBootRecords, and asks the user
 * last. The probe reads sectors into drive->bootRecord, which the record checks then examine, so a
 * check means something only after that read. The checks answer 0 for a match and -1 otherwise,
 * while the functions that return a kind use 0 for none.
 */
#include "volume/kind.h"

#include <cstring>

#include "core/context.h"
#include "disk/bios.h"
#include "disk/drives.h"
#include "disk/partition.h"
#include "mem/memory.h"
#include "platform/bytes.h"
#include "ui/text.h"
#include "ui/video.h"
#include "ui/window.h"
#include "volume/boot.h"

// Each limit is exclusive and the rows must ascend, since the first limit above the sector count
// wins: 262143 sectors give 4, 262144 give 8. The row with limit 0 ends the table and serves every
// larger volume.
const ClusterSizeRow Fat16ClusterSizeTable[] = {
    {262144, 4}, {524288, 8}, {1048576, 16}, {2097152, 32}, {4194304, 64}, {0, 64},
};
const ClusterSizeRow Fat32ClusterSizeTable[] = {
    {532480, 1}, {16777216, 8}, {33554432, 16}, {67108864, 32}, {0, 64},
};

namespace {

// Eleven characters, the name padded to eight and then the extension without a dot, as a FAT
// directory entry stores it.
constexpr char ioSystemName[] = "IO      SYS";
constexpr size_t stdDosNameOffset = 0x1E6;
// Entry 0 of a FAT 32 FAT: the media byte F8h in 32 bits, 0FFFFFF8h.
constexpr uint8_t fat32MediaEntry[] = {0xF8, 0xFF, 0xFF, 0x0F};

// The check boxes of the choice dialog, ids the kinds.
const HitRegion choiceRegions[] = {
    {nullptr, 465, 220, 485, 235, KindStdDos},
    {nullptr, 465, 240, 485, 255, KindWin95},
    {nullptr, 465, 260, 485, 275, KindFat32},
    {nullptr, 0, 0, 0, 0, -1},
};
// Offset of the mark from the corner of its box: the box at 465, 220 gets its mark at 472, 233.
constexpr int16_t markDx = 7, markDy = 13;
constexpr int16_t markWidth = 10;

// Callers pass a blank to wipe the old mark and an X to set the new one. A kind without a box
// draws nothing.
void DrawChoiceMark(FileSystemKind kind, const char* text) {
    for (const HitRegion* row = choiceRegions; row->id != -1; ++row) {
        if (row->id == kind) {
            DrawFormattedText(static_cast<int16_t>(row->x1 + markDx), static_cast<int16_t>(row->y1 + markDy),
                              SystemFont, 0, markWidth, TextFixedWidth, text);
        }
    }
}

}  // namespace

// With the FAT16 table, 600000 sectors pass the limits 262144 and 524288 and stop at 1048576,
// which gives 16.
uint8_t LookUpSectorsPerCluster(uint32_t totalSectors, ClusterSizeTable table) {
    const ClusterSizeRow* row = table;
    for (; row->limit != 0; ++row) {
        if (row->limit > totalSectors) {
            return row->sectorsPerCluster;
        }
    }
    return row->sectorsPerCluster;
}

// Goes through all the tests instead of stopping at the first fault, so the caller gets the full
// set of bits. They are added to those already in `status`, but the result depends only on the
// faults found here.
int CheckFat32Extension(const uint8_t* bootRecord, uint32_t* status) {
    uint32_t faults = 0;
    if (LoadU16(bootRecord, Bpb::fatSize16) != 0) {
        faults |= BootFault::fatSize16;
    }
    if (LoadU16(bootRecord, Bpb::fsInfoSector32) != 1) {
        faults |= BootFault::fsInfoSector;
    }
    if (LoadU16(bootRecord, Bpb::backupSector32) != BackupBootSector) {
        faults |= BootFault::backupSector;
    }
    if (LoadU32(bootRecord, FsInfo::leadSignature) != FsInfo::leadValue) {
        faults |= BootFault::leadSignature;
    }
    if (LoadU32(bootRecord, FsInfo::structureSignature) != FsInfo::structureValue) {
        faults |= BootFault::structureSignature;
    }
    *status |= faults;
    return faults == 0 ? 0 : -1;
}

// Needs three sectors in drive->bootRecord, because the closing signature is checked in each of
// them.
int IsFat32BootRecord(const LogicalDrive* drive) {
    const uint8_t* record = drive->bootRecord;
    if (!HasBytes(record, BootMark::markOffset, BootMark::fat32Mark) ||
        !HasBytes(record, Bpb::jump, BootMark::fat32Jump)) {
        return -1;
    }
    for (size_t sector = 0; sector < 3; ++sector) {
        if (!HasBytes(record, sector * SectorBytes + BootMark::signatureOffset, BootMark::sectorSignature)) {
            return -1;
        }
    }
    // Only a yes or no is wanted here, so the fault bits are dropped.
    uint32_t scratch = 0;
    return CheckFat32Extension(record, &scratch);
}

// The type text alone is not enough: the cluster size must also be the one expected for it. A
// FAT16 sector with 400000 total sectors passes only with 8 sectors per cluster, and a FAT12 one
// needs 8 at any size.
int CheckFat1216Bpb(const uint8_t* bootSector) {
    const uint8_t* type = bootSector + Bpb::typeField16;
    const bool fat16 = std::memcmp(type, "FAT16", 5) == 0;
    if (!fat16 && std::memcmp(type, "FAT12", 5) != 0) {
        return -1;
    }
    const uint8_t expected = fat16 ? LookUpSectorsPerCluster(BpbTotalSectors(bootSector), Fat16ClusterSizeTable) : 8;
    return bootSector[Bpb::sectorsPerCluster] == expected ? 0 : -1;
}

int IsWin95BootSector(const LogicalDrive* drive) {
    const uint8_t* record = drive->bootRecord;
    using namespace BootMark;
    // A mark counts only with its own jump; the mark of one variant with the jump of the other is
    // no match.
    const bool variantA = HasBytes(record, markOffset, win95MarkA) && HasBytes(record, Bpb::jump, jumpTo3E);
    const bool variantB = HasBytes(record, markOffset, win95MarkB) && HasBytes(record, Bpb::jump, jumpTo40);
    return (variantA || variantB) && CheckFat1216Bpb(record) == 0 ? 0 : -1;
}

int IsStdDosBootSector(const LogicalDrive* drive) {
    const uint8_t* record = drive->bootRecord;
    return std::memcmp(record + stdDosNameOffset, ioSystemName, 11) == 0 && CheckFat1216Bpb(record) == 0 ? 0 : -1;
}

// When a record check succeeds, the matching record, primary or backup, stays in drive->bootRecord
// for the caller.
FileSystemKind ProbeBootRecords(LogicalDrive* drive) {
    if (ReadVolumeSectors(drive, 0, 3, drive->bootRecord) == 0) {
        if (IsFat32BootRecord(drive) == 0) {
            return KindFat32;
        }
        if (IsWin95BootSector(drive) == 0) {
            return KindWin95;
        }
        if (IsStdDosBootSector(drive) == 0) {
            return KindStdDos;
        }
        // A FAT 32 volume whose primary boot record is damaged still has
        // its backup.
        if (ReadVolumeSectors(drive, BackupBootSector, 3, drive->bootRecord) == 0 && IsFat32BootRecord(drive) == 0) {
            return KindFat32;
        }
    }

    // The first FAT sector, at the reserved-sector count of whichever boot
    // record was read last.  Every FAT begins with the media byte F8h, so
    // the byte alone would take a FAT16 volume for FAT 32 (and a rebuilt
    // FAT 32 record would then be written over it); FAT 32 is taken only
    // when the whole first entry is the 32-bit form 0FFFFFF8h.
    FileSystemKind kind = 0;
    uint8_t* sector = nullptr;
    if (AllocateBlocks(Slot(sector, 512)) == 0) {
        const uint16_t firstFatSector = LoadU16(drive->bootRecord, Bpb::reservedSectors);
        // The reserved count may come from a damaged record, so it is checked against the volume
        // before the read. The entry is compared only after a successful read.
        if (SectorsInVolume(drive, firstFatSector, 1) && ReadVolumeSectors(drive, firstFatSector, 1, sector) == 0 &&
            HasBytes(sector, 0, fat32MediaEntry)) {
            kind = KindFat32;
        }
        FreeBlocks({sector});
    }
    return kind;
}

FileSystemKind DetectFileSystemKind(LogicalDrive* drive) {
    const uint8_t* entry = VolumePartitionEntry(drive);
    // A FAT 32 type decides without reading the boot record, so drive->bootRecord is not filled on
    // this path. Other types, or no entry at all, lead to the probe.
    if (entry != nullptr && (entry[EntryType] == TypeFat32 || entry[EntryType] == TypeFat32Lba)) {
        return KindFat32;
    }
    const FileSystemKind probed = ProbeBootRecords(drive);
    if (probed != 0) {
        return probed;
    }
    // The probe may have left a record that matched nothing; it is cleared so that its bytes do
    // not accompany the kind the user picks.
    std::memset(drive->bootRecord, 0, BootRecordBytes);
    return ChooseFileSystemKind(drive->driveIndex);
}

// Enter, Esc and the right button all return the marked kind; 0 comes back only when the dialog
// cannot open.
FileSystemKind ChooseFileSystemKind(uint8_t driveIndex) {
    FileSystemKind selection = KindWin95;
    // Without its saved background the dialog cannot be shown (message 23
    // said so): no kind is chosen, and none is taken for the user.
    if (OpenWindowGroup(FileSystemChoiceDialog) != 0) {
        return 0;
    }
    DrawFormattedText(465, 187, SystemFont, 0, markWidth, TextFixedWidth, "%c", {'A' + driveIndex});
    DrawChoiceMark(selection, "X");

    AppContext* ctx = appContext;
    while (true) {
        const uint16_t event = WaitEvent(ctx);
        if (event == EventLeftButton) {
            // The region ids are the kinds themselves, so a hit converts directly; -1 is a click
            // outside the boxes.
            const int16_t hit = HitTest(ctx, choiceRegions);
            if (hit != -1) {
                DrawChoiceMark(selection, " ");
                DrawChoiceMark(static_cast<FileSystemKind>(hit), "X");
                MouseWaitRelease(ctx);
                selection = static_cast<FileSystemKind>(hit);
            }
        } else if (event == KeyUp) {
            DrawChoiceMark(selection, " ");
            // The kinds lie 16 apart in the order of the boxes, so a step is 16 and the ends wrap:
            // up from 32 gives 16, and up from 16 gives 48.
            selection = selection == KindStdDos ? KindFat32 : static_cast<FileSystemKind>(selection - 16);
            DrawChoiceMark(selection, "X");
        } else if (event == KeyDown) {
            DrawChoiceMark(selection, " ");
            selection = selection == KindFat32 ? KindStdDos : static_cast<FileSystemKind>(selection + 16);
            DrawChoiceMark(selection, "X");
        } else if (event == KeyEnter || event == KeyEsc || event == EventRightButton) {
            CloseWindowGroup(FileSystemChoiceDialog);
            // The press that closed the dialog must not reach the next box.
            if (event == EventRightButton) {
                MouseWaitRelease(ctx);
            }
            return selection;
        }
    }
}
