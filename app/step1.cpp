// STEP 1: the drive lists, the two analysis passes over every volume (the
// file-system kind and the boot record, then the FAT checks), and the
// choice of the volume the later steps repair.
#include "app/step1.h"

#include "volume/boot_layout.h"

#include "app/main.h"
#include "core/context.h"
#include "disk/bios.h"
#include "disk/drives.h"
#include "disk/left_alone.h"
#include "platform/crt.h"
#include "ui/window.h"
#include "volume/boot.h"
#include "volume/boot_rebuild.h"
#include "volume/fat_check.h"
#include "volume/fat_image.h"
#include "volume/kind.h"
#include "volume/lost_boot_record.h"
#include "volume/volume_scan.h"

namespace {
// The program's exit status when a boot rebuild finds no cluster size.
constexpr int exitNoClusterSize = 4;
}  // namespace

int DiscoverLogicalDrives(AppContext* ctx) {
    for (ListNode* node = ctx->physicalDrives; node != nullptr; node = node->next) {
        WalkPartitionChain(ctx, static_cast<PhysicalDrive*>(node->data), ScanDiskForFatVolumes);
    }
    TellDisksLeftAlone(ctx);
    OrderLogicalDrives(ctx);
    AssignDriveIndexes(ctx->logicalDrives);
    // First analysis pass: the file-system kind and the boot record, which is
    // rebuilt in memory when it is damaged.
    for (ListNode* node = ctx->logicalDrives; node != nullptr; node = node->next) {
        auto* drive = static_cast<LogicalDrive*>(node->data);
        if (!HasFatVolume(drive)) {
            continue;
        }
        drive->kind = DetectFileSystemKind(drive);
        if (drive->kind == 0) {
            return -1;  // the kind dialog could not be shown (message 23 said so)
        }
        drive->bootStatus = ValidateBootRecord(drive);
        EvaluateStatus(BootStatusGroups, &drive->bootStatus);
        if (RebuildDamagedBootRecord(ctx, drive) != 0) {
            // No cluster size fits the volume (message 25 said so).
            ExitApplication();
            crt::Exit(exitNoClusterSize);
        }
    }
    // Second analysis pass: the FAT checks, their counters shown in the
    // directory-tree status window.
    const bool statusWindow = OpenWindowGroup(DirectoryTreeStatusWindow) == 0;
    for (ListNode* node = ctx->logicalDrives; node != nullptr; node = node->next) {
        auto* drive = static_cast<LogicalDrive*>(node->data);
        if (!HasFatVolume(drive)) {
            continue;
        }
        drive->fatStatus =
            drive->kind == KindStdDos || drive->kind == KindWin95 ? CheckFAT95(drive) : CheckFAT32(drive);
        EvaluateStatus(FatStatusGroups, &drive->fatStatus);
    }
    if (statusWindow) {
        CloseWindowGroup(DirectoryTreeStatusWindow);
    }
    LogDriveList(ctx);
    return 0;
}

bool NeedsRepair(const LogicalDrive* drive) {
    const uint32_t mask = StatusDamaged | StatusRebuilt;
    // A boot record is work when STEP 4 has something to write (a rebuilt
    // record, or a FAT32 information sector or backup made again), or when
    // its faults may move the layout; faults that move nothing (boot code,
    // names, geometry fields, labels) are reported, never a reason to write.
    const bool boot = (drive->bootStatus & StatusRebuilt) != 0 ||
                      ((drive->bootStatus & StatusDamaged) != 0 && HasBootLayoutFaults(drive));
    return (drive->partitionStatus & mask) != 0 || boot || (drive->fatStatus & mask) != 0;
}

LogicalDrive* FindFirstDriveNeedingWork(AppContext* ctx) {
    for (ListNode* node = ctx->logicalDrives; node != nullptr; node = node->next) {
        auto* drive = static_cast<LogicalDrive*>(node->data);
        if (!HasFatVolume(drive)) {
            continue;  // no FAT volume to repair behind this partition sector
        }
        if (NeedsRepair(drive)) {
            return drive;
        }
    }
    return nullptr;
}

int RunStep1(AppContext* ctx) {
    if (BuildPhysicalDriveList(ctx) == -1) {
        ReleaseDriveLists(ctx);
        return -1;
    }
    if (DiscoverLogicalDrives(ctx) == -1) {
        ReleaseDriveLists(ctx);
        return -1;
    }
    ctx->selectedDrive = FindFirstDriveNeedingWork(ctx);
    LogDriveList(ctx);
    if (ctx->selectedDrive == nullptr) {
        // Where part of a disk could not be read (message 52 said so), what
        // was not read may need the repair.
        return ctx->cylinderLimitDisks != 0 ? -1 : Step1NothingToRepair;
    }
    LogicalDrive* drive = ctx->selectedDrive;
    if (MetCylinderLimit(&drive->geometry)) {
        // Part of its disk could not be read (message 52 said so): nothing
        // found on it is evidence enough for a repair.
        return -1;
    }
    const int loaded = drive->kind == KindFat32 ? LoadCurrentFAT32(ctx, drive) : LoadCurrentFAT95(ctx, drive);
    return loaded == -1 ? -1 : 0;
}

VolumeProbes VolumeAnalysisProbes() {
    VolumeProbes probes;
    probes.probeBootRecords = ProbeBootRecords;
    probes.isFatBootRecordAt = FatBootRecordAt;
    probes.confirmVolumeAt = ConfirmVolumeAt;
    probes.confirmLostBootRecord = ConfirmLostBootRecord;
    probes.confirmBackupBootRecord = ConfirmBackupBootRecord;
    probes.scanForVolumes = ScanRangeForFatVolumes;
    return probes;
}
