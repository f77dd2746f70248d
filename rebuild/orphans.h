// The recovery of lost FAT 32 directory clusters around the FAT rebuild.
//
// A directory that has grown past one cluster reaches its further clusters
// through its FAT chain only.  When that chain is broken the rebuild never
// walks them, and the files listed there would lose their chains.  So,
// after the walk, the first sector of every data cluster the walk left free
// in the new FAT is read and each that looks like a further cluster of some
// directory is listed; then every listed cluster that is still free is
// appended to the root directory's chain and adopted there: its
// subdirectory entries are deleted and its files get their chains.  (A
// cluster the walk reached, as a directory's or a file's, has its entry in
// the new FAT, and the linking never frees an entry: so no cluster the scan
// passes over could have been adopted.)
//
// The changes to the root directory's first cluster (its end marks become
// deleted entries, so that a listing goes on into the appended clusters)
// and to every adopted cluster are held in memory (rebuild/held_clusters.h)
// and written by STEP 5 before the FAT: STEP 2 writes nothing.
#pragma once

#include <cstdint>

struct AppContext;
struct LogicalDrive;
struct DirWalkCursor;

// The list: 32-bit cluster numbers in a block of 500 KB.
constexpr uint32_t OrphanListBytes = 512000;
constexpr uint16_t OrphanListKilobytes = 500;
constexpr uint32_t OrphanListCapacity = OrphanListBytes / 4;  // 128,000 clusters

// Allocates the list into the cursor's `orphanListHandle`, empty.  Without
// it (its allocation failed, reported already) the handle and `orphanCount`
// stay 0 and there is no recovery.  The FAT rebuild allocates the list
// before its walk and scans after it.
void AllocateFAT32OrphanList(AppContext* ctx, DirWalkCursor* cursor);
// Fills the list and `orphanCount`, clusters in ascending order, from the
// clusters whose entry in area 3 is free (0 or unreadable); the others are
// not read.  A failed read ends the scan.  When the list is full the scan
// stops listing and says so (message 34); it never writes past the list's
// end.
void ScanForFAT32OrphanDirectories(AppContext* ctx, LogicalDrive* drive, DirWalkCursor* cursor);
// Appends and adopts every listed cluster that is free in area 3.
void LinkFAT32OrphanDriectories(AppContext* ctx, DirWalkCursor* cursor);

// 0 when the 11 bytes of name and extension are all A-Z, 0-9 or one of
// "~_- !", else -1.
[[nodiscard]] int IsOrphanNameClean(const uint8_t* entry);
// 0 when the live entries of the 16-entry sector from `index` on are sound
// (up to an end mark), else -1.
[[nodiscard]] int CheckOrphanSectorRest(const uint8_t* sector, uint16_t index);

// The steps of the linking.  OpenRootForOrphans holds the end marks of the
// root's first cluster as deleted entries; it runs with the first cluster
// adopted, so that nothing is held when nothing is adopted.
void OpenRootForOrphans(AppContext* ctx, DirWalkCursor* cursor);
// Appends `cluster` after the last cluster of the root's chain in area 3,
// then adopts it; a cluster that does not read whole, or whose changes
// cannot be held, is not appended.  `tail` carries the root chain's last cluster from one
// call to the next (0 at first), so that the chain is followed from the
// root only when the remembered end has moved.  -1 when no end was found
// within cluster-count steps, or the cluster was not appended.
int AppendOrphanToRoot(AppContext* ctx, DirWalkCursor* cursor, uint32_t cluster, uint32_t* tail);
// Lays the chains of the file entries of a cluster whose changes are held
// (its subdirectory entries and end marks deleted).
void AdoptOrphanCluster(AppContext* ctx, DirWalkCursor* cursor, uint32_t cluster);
