// The FAT rebuild of STEP 2: a new FAT made from the directory tree on the
// disk in the work area (area 3) of the FAT image, then mirrored over the
// two copies (areas 1 and 2), so that STEP 5 can write it.
//
// Every directory and every sound file entry gets the chain its first
// cluster and its size call for.  Each next link comes from copy 1 when it
// is usable, else from copy 2, else the file is taken to go on in the next
// free cluster.  The first chain to reach a cluster claims it.  A later
// file that reaches a claimed cluster ends before it, as a file that shares
// another's clusters is cut short: its chain ends at the cluster before
// (with no cluster left, it loses its first cluster) and its entry's size
// becomes what the chain keeps, a change of its directory sector held for
// STEP 5 (rebuild/held_clusters.h).  Where the earlier chain took the
// cluster by guess (past a bridged link), where the later file is listed
// after a subdirectory of its own directory or in a cluster adopted into
// the root (a check that reads a directory's files before its
// subdirectories meets it first), or where the entry cannot be held, the
// later chain passes through the claimed cluster only when both copies
// agree on its link.  Clusters that no chain reaches are free in the new
// FAT.
//
// Since the copies are overwritten by the mirror, a second rebuild takes its
// links from the result of the first.
//
// Guards the rules alone do not give:
// - Every directory cluster a rebuild walks is claimed in a bitmap of
//   extended memory, so a directory chain that loops, or an entry that leads
//   back to an ancestor or into any directory already walked, is walked once:
//   the chain ends at the cluster before the repeat (end-of-chain mark), and
//   such a subdirectory is not entered again.
// - No link is laid that would close a loop in the new FAT: the chain being
//   laid ends there with an end-of-chain mark.
// - When no free cluster is left to bridge a missing link, the chain being
//   laid ends with an end-of-chain mark, never with a link 0.
// - First clusters and links outside the volume's clusters are never
//   followed; a directory cluster that cannot be read keeps an end mark.
#pragma once

#include <cstdint>

#include "mem/xms.h"
#include "rebuild/claims.h"

struct AppContext;
struct LogicalDrive;
struct DirWalkCursor;

// The deepest a rebuild's walk goes without its claim bitmap: the deepest
// path DOS can name (64 characters, at least two per level).
constexpr uint16_t UnguardedDepthLimit = 32;

// The rebuild button of STEP 2, for FAT 32 (kind 48) and for FAT12/FAT16
// (kinds 16 and 32) volumes.  The drive's FAT image must be loaded.  On
// return `fatStatus` is 80000000h, unless the walk's first buffers could not
// be allocated (reported already); then nothing changed.
void BuildFAT32(AppContext* ctx, LogicalDrive* drive);
void BuildFAT95(AppContext* ctx, LogicalDrive* drive);

// Copy area 3 over areas 1 and 2, 512 bytes at a time; the first failed
// move ends the copy.
void MirrorRebuiltFAT32ToFirstAndSecondFAT32(AppContext* ctx, LogicalDrive* drive);
void MirrorRebuiltFAT95ToFirstAndSecondFAT95(AppContext* ctx, LogicalDrive* drive);

// The directory whose entry is in the parent cursor's element, and every
// directory below it; 0, or -1 when a buffer could not be allocated or the
// directory's first cluster could not be read.  A FAT12/FAT16 cursor holds
// 16-bit clusters.
[[nodiscard]] int RebuildFAT32Directory(AppContext* ctx, DirWalkCursor* parent, DirectoryClaims* claims);
[[nodiscard]] int RebuildFAT95Directory(AppContext* ctx, DirWalkCursor* parent, DirectoryClaims* claims);
// The fixed root area of a FAT12/FAT16 volume, read into the cursor's
// buffer; -1 when it cannot be read.
[[nodiscard]] int RebuildFAT95Root(AppContext* ctx, DirWalkCursor* cursor, DirectoryClaims* claims);

// The next cluster of the directory at the cursor's cluster: the link of
// copy 1 when usable, else the link of copy 2 when usable, else the end of
// chain (0FFFFFFFh / FFFFh, FFFh on FAT12).  A link to a directory cluster
// already walked (claims) counts as unusable.
[[nodiscard]] uint32_t NextFAT32DirectoryCluster(AppContext* ctx, const DirWalkCursor* cursor,
                                                 const DirectoryClaims* claims);
[[nodiscard]] uint16_t NextFAT95DirectoryCluster(AppContext* ctx, const DirWalkCursor* cursor,
                                                 const DirectoryClaims* claims);
// Lays the link of the cursor's cluster in area 3: into the cluster itself
// when it is free there, else into the first free cluster after it.  Gives
// the next cluster it linked (the end of chain included).
uint32_t LinkFAT32DirectoryCluster(AppContext* ctx, const DirWalkCursor* cursor, const DirectoryClaims* claims);
uint16_t LinkFAT95DirectoryCluster(AppContext* ctx, const DirWalkCursor* cursor, const DirectoryClaims* claims);

// Lays the chain of one file entry in area 3 (see the rules above); the
// cursor supplies the drive and the cluster size.
void RebuildFAT32FileChain(AppContext* ctx, const uint8_t* entry, const DirWalkCursor* cursor);
void RebuildFAT95FileChain(AppContext* ctx, const uint8_t* entry, const DirWalkCursor* cursor);
// The same for each of `count` entries that `isFile` accepts, on a FAT 32
// volume, with the copy a link is taken from first looked up once for all;
// the entries were read from the volume's sector `firstSector` on.
void RebuildFAT32FileChains(AppContext* ctx, const uint8_t* entries, uint16_t count, uint32_t firstSector,
                            const DirWalkCursor* cursor, bool (*isFile)(const uint8_t* entry));
