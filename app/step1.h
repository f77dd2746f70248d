// STEP 1: builds the drive lists, analyses every volume and selects the
// first one that needs repair.
#pragma once

#include "core/drives.h"
// The boot faults a kept record may carry, BootFaultsKeptWhereTheDiskShowsTheLayout.
#include "volume/boot_layout.h"

struct AppContext;

// Builds, orders, numbers and analyses `logicalDrives`.  A boot rebuild
// that finds no cluster size for its volume ends the program here; -1
// when a volume's kind could not be asked for (message 23 said so).
int DiscoverLogicalDrives(AppContext* ctx);
// True when the volume has damage to its partition entry, its boot
// record's layout or its FAT, or a boot record sector to mend.
bool NeedsRepair(const LogicalDrive* drive);
// The work drive: the first volume that needs repair.  A volume whose only
// faults move nothing is never chosen, so it is never rewritten for them.
LogicalDrive* FindFirstDriveNeedingWork(AppContext* ctx);
// 0 when a volume that needs work was chosen and its FAT loaded;
// Step1NothingToRepair when every volume is sound (or there is none); -1
// after a failure that was shown.
constexpr int Step1NothingToRepair = 1;
int RunStep1(AppContext* ctx);
// The probes of the volume analysis that the partition rebuild asks.
VolumeProbes VolumeAnalysisProbes();
