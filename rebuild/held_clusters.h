// The directory changes of the FAT 32 orphan recovery and of the FAT
// rebuild, held in memory until STEP 5 writes them.
//
// The recovery changes two kinds of directory cluster: the root directory's
// first cluster, whose end marks become deleted entries (so that a listing
// goes on into the clusters appended after it), and every cluster it
// adopts, whose subdirectory entries and end marks become deleted entries.
// Each change sets the first byte of an entry to E5h, chosen by the entry's
// own bytes, so what is held is which clusters they apply to: the root's
// first cluster, and one bit per adopted cluster in a block of extended
// memory, both owned by the volume's record.  Every directory read of the
// run goes through ReadDirectorySectors, which applies them, so the run
// sees the recovered directories as STEP 5 will write them; nothing reaches
// the disk before STEP 5, and leaving STEP 2 or the program writes nothing.
//
// The rebuild changes file entries: a file whose chain runs into a cluster
// that another file holds ends before it, so its size becomes what its
// chain keeps (and a file that keeps no cluster loses its first cluster).
// Each such entry is held as a record of its sector, its place there and
// its new size, in a block of extended memory owned by the volume's record.
#pragma once

#include <cstdint>

#include "disk/bios.h"
#include "disk/drives.h"
#include "mem/memory.h"
#include "rebuild/tree.h"
#include "volume/boot.h"
#include "volume/fat_image.h"

struct AppContext;

// Reads directory sectors of the volume as the run sees them: as on the
// disk, with the held changes applied.  False when the sectors do not lie
// inside the volume or cannot be read.
[[nodiscard]] bool ReadDirectorySectors(const LogicalDrive* drive, uint32_t sector, uint16_t count, uint8_t* buffer);
// The same through the volume's place found before (a scan of every
// cluster finds it once).
[[nodiscard]] bool ReadDirectorySectors(const LogicalDrive* drive, const VolumePlace& place, uint32_t sector,
                                        uint16_t count, uint8_t* buffer);

// Reads the cluster in parts of at most 64 sectors through
// ReadDirectorySectors and hands each part to `part(buffer, first sector,
// sectors)`, which answers false to stop.  False when the cluster is no
// data cluster, a part cannot be read or `part` stopped.
template <class Part>
bool ForEachClusterPart(const LogicalDrive* drive, uint32_t cluster, Part part) {
    const uint16_t perCluster = drive->bootRecord[Bpb::sectorsPerCluster];
    if (perCluster == 0 || cluster < 2 || cluster > LastFatCluster32(drive)) {
        return false;
    }
    const uint16_t size = DirectoryReadPart(perCluster);
    uint8_t* buffer = nullptr;
    if (AllocateBlocks(Slot(buffer, static_cast<uint16_t>(size * SectorBytes))) != 0) {
        return false;
    }
    const uint32_t first = ClusterToSector32(drive, cluster);
    bool whole = true;
    for (uint16_t done = 0; whole && done < perCluster; done = static_cast<uint16_t>(done + size)) {
        const auto count = static_cast<uint16_t>(perCluster - done < size ? perCluster - done : size);
        whole = ReadDirectorySectors(drive, first + done, count, buffer) && part(buffer, first + done, count);
    }
    FreeBlocks({buffer});
    return whole;
}

// Holds the end marks of the root's first cluster deleted, once the first
// cluster is adopted; the cluster must read whole, else nothing is held.
void HoldRootOpening(LogicalDrive* drive);
// Holds the changes of an adopted cluster.  -1 when the bitmap cannot be
// had or written (reported by the XMS manager): the cluster is then not to
// be adopted.
[[nodiscard]] int HoldAdoptedCluster(AppContext* ctx, LogicalDrive* drive, uint32_t cluster);
[[nodiscard]] bool HoldsDirectoryChanges(const LogicalDrive* drive);

// The most file entries the rebuild holds changed; past them a file is not
// cut short.
constexpr uint16_t HeldEntryCapacity = 1024;
// Where a directory entry lies: the volume's sector and the entry's index
// in it.
struct EntryPlace {
    uint32_t sector;
    uint16_t index;
};
// Holds the entry at `place` changed to `size` bytes, its first cluster
// cleared when `size` is 0.  -1 when it cannot be held (the list is full,
// or its block cannot be had or written, reported by the XMS manager): the
// entry is then not to be changed.  An entry held before takes the new
// size.
[[nodiscard]] int HoldShortenedEntry(AppContext* ctx, LogicalDrive* drive, EntryPlace place, uint32_t size);

// STEP 5, before the FAT: the root's first cluster, every adopted cluster
// and every sector of a shortened entry, each read with its changes and
// written back, every write verified.  0 when all are written (the held changes are then given up:
// the disk holds them) or nothing is held; -1 after message 46 at the first
// that fails, the rest unwritten and still held.
[[nodiscard]] int WriteHeldClusters(AppContext* ctx, LogicalDrive* drive);
// Gives the held changes back unwritten.
void ReleaseHeldClusters(AppContext* ctx, LogicalDrive* drive);

// The changes themselves, on one entry.
void OpenRootEntry(uint8_t* entry);
void AdoptEntry(uint8_t* entry);
