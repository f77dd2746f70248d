// Drive discovery of STEP 1: the physical-drive list, the walk of every
// disk's chain of partition sectors, the logical-drive list in DOS letter
// order, and the evaluation of status words.
#pragma once

#include <cstdint>
#include <string>

#include "core/drives.h"
#include "disk/bios.h"
#include "disk/found_table.h"
#include "mem/memory.h"
#include "mem/xms.h"

struct AppContext;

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

// 0, or -1 when a disk's record could not be made: the records made so far
// stay in the list for the caller to release.
[[nodiscard]] int BuildPhysicalDriveList(AppContext* ctx);
// Reads the disk's chain of partition sectors into records.  With a
// scanner, a disk whose master boot record is lost gets a table made of
// the FAT volumes the scan finds on it (see disk/found_table.h).
void WalkPartitionChain(AppContext* ctx, PhysicalDrive* drive, VolumeScanner scanner = nullptr);
// Where the partition sector that the extended entry `link` points to
// lies, as an absolute sector: at the start of the link's cylinder when the
// link starts there (DOS's links), else where its LBA fields say, counted
// from the extended partition's first sector (0 in the master boot record).
[[nodiscard]] uint32_t LinkedChainSector(const uint8_t* link, uint32_t extendedStartSector,
                                         uint32_t sectorsPerCylinder);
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

// The volume's partition entry: the first entry of a FAT type in
// `partitionSectorToWrite`, or null when there is none.
[[nodiscard]] const uint8_t* VolumePartitionEntry(const LogicalDrive* drive);
// The sector count of that entry (0 without an entry).
[[nodiscard]] uint32_t VolumeSectorCount(const LogicalDrive* drive);

// The drive list as the session log's `drives` event gives it: one row
// per record with its letter, BIOS drive, the absolute sector of its
// volume's sector 0 (null without a volume), kind and status words.
std::string DriveListJson(const AppContext* ctx);
void LogDriveList(const AppContext* ctx);
