// Drive discovery of STEP 1: the physical-drive list, the walk of every
// disk's chain of partition sectors, the logical-drive list in DOS letter
// order, and the evaluation of status words.
#pragma once

#include <cstdint>
#include <string>

#include "disk/bios.h"
#include "mem/memory.h"
#include "disk/found_table.h"
#include "mem/xms.h"

struct AppContext;

// One record per partition sector read.  Its volume is described by the
// first entry of a FAT type in `partitionSectorToWrite`.
struct LogicalDrive {
    uint8_t driveIndex;        // 2 = C
    uint16_t kind;             // the file-system kind: 16, 32 or 48
    XmsHandle fatImageHandle;  // 0 while no FAT image is loaded
    uint32_t partitionStatus;
    uint32_t bootStatus;
    uint32_t fatStatus;
    uint8_t partitionSectorRead[512];
    uint8_t partitionSectorToWrite[512];
    uint8_t savedBootRecord[1536];
    uint8_t bootRecord[1536];
    PhysicalDrive geometry;  // copied while the walk read this sector
    // A record of a table rebuilt from the volumes a scan found (the
    // master boot record was lost): its sector goes back to this absolute
    // sector, with the rest of that table.
    bool tableFound;
    uint32_t tableSectorLba;
    // Why the program leaves this record's volume alone (a LeftAlone
    // reason, the number of the message that says so); 0 when it examines it.
    uint16_t leftAlone;
    // True when the disk shows the layout that `bootRecord` describes (its
    // FAT copies, cluster size and root directory where it puts them); the
    // FAT12/FAT16 geometry then follows the BPB.  Set in STEP 1.
    bool bootLayoutConfirmed;
    // The directory changes of the orphan recovery, held until STEP 5
    // writes them (rebuild/held_clusters.h).
    uint32_t heldRootCluster;   // the root's first cluster, its end marks held deleted; 0: none
    XmsHandle heldClusterMap;   // one bit per adopted cluster; 0: none
    uint32_t heldFirstCluster;  // the lowest and the highest adopted cluster
    uint32_t heldLastCluster;
};

// Verdict bits of the three status words.
constexpr uint32_t StatusSound = 1u << 29;
constexpr uint32_t StatusDamaged = 1u << 30;
constexpr uint32_t StatusRebuilt = 1u << 31;

// Partition-entry kinds of FindPartitionEntry.
constexpr int PartitionKindFat = 1;
constexpr int PartitionKindExtended = 2;
constexpr int PartitionKindDiagnostic = 4;

// The partition walk reads at most this many sectors of one disk.
constexpr int MaxChainSectors = 26;

// One row of a status group: when a status word shares a bit with the
// mask, the weight counts.  A group's rows end at the row of weight -1.
struct StatusRow {
    uint32_t mask;
    int32_t weight;
};
using StatusGroup = const StatusRow*;
extern const StatusGroup StatusGroups[7];
// Group lists of EvaluateStatus, each ended by -1.
extern const int BootStatusGroups[];
extern const int FatStatusGroups[];

[[nodiscard]] int BuildPhysicalDriveList(AppContext* ctx);
void DiscoverLogicalDrives(AppContext* ctx);
// Reads the disk's chain of partition sectors into records.  With a
// scanner, a disk whose master boot record is lost gets a table made of
// the FAT volumes the scan finds on it (see disk/found_table.h).
void WalkPartitionChain(AppContext* ctx, PhysicalDrive* drive, VolumeScanner scanner = nullptr);
int ReadPartitionSector(const PhysicalDrive* drive, uint8_t* buffer, uint32_t* status, uint16_t cylinder);
uint16_t AddLogicalDrive(AppContext* ctx, const PhysicalDrive* drive, uint8_t* buffer, uint32_t status,
                         int* extendedIndex, uint16_t cylinder);
int FindPartitionEntry(const uint8_t* sector, int kind);
void OrderLogicalDrives(AppContext* ctx);
void AssignDriveIndexes(ListNode* head);
void EvaluateStatus(const int* groups, uint32_t* status);
LogicalDrive* MakeProbeVolume(const PhysicalDrive* drive, const DiskRequest* start);

// True when the record's partition sector holds an entry of a FAT type
// and the program does not leave the record alone: only such records take
// part in the volume analysis and can be chosen for repair.  The others
// stay in the list for their letters.
bool HasFatVolume(const LogicalDrive* volume);

// The drive list as the session log's `drives` event gives it: one row
// per record with its letter, BIOS drive, the absolute sector of its
// volume's sector 0 (null without a volume), kind and status words.
std::string DriveListJson(const AppContext* ctx);
void LogDriveList(const AppContext* ctx);
