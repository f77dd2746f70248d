// The directory tree of one volume, flattened into two blocks of extended
// memory: the DIR block (one element per directory) and the FLE block (one
// element per file), and the directory-entry routines that every directory
// walk shares.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mem/xms.h"

struct AppContext;
struct LogicalDrive;

// Bytes of one tree element.
constexpr uint32_t TreeElementSize = 64;

// Fields of a 32-byte short-name directory entry.
constexpr size_t EntryBytes = 32;
constexpr size_t EntryAttributes = 11;
constexpr size_t EntryClusterHigh = 20;
constexpr size_t EntryTime = 22;
constexpr size_t EntryDate = 24;
constexpr size_t EntryClusterLow = 26;
constexpr size_t EntrySize = 28;

constexpr uint8_t EntryEnd = 0x00;      // first byte: no entry from here on
constexpr uint8_t EntryDeleted = 0xE5;  // first byte: a deleted entry
constexpr uint8_t EntryDot = 0x2E;      // first byte: "." and ".."
constexpr uint8_t AttrVolumeLabel = 0x08;
constexpr uint8_t AttrDirectory = 0x10;
constexpr uint8_t AttrLongName = 0x0F;

// Directory entries in one sector.
constexpr uint16_t EntriesPerSector = 16;
// Directories are read in parts of at most this many sectors: a cluster of
// up to 64 sectors whole, a larger one (or a larger FAT12/FAT16 root area)
// in parts, so that a buffer stays within the 16-bit sizes of conventional
// blocks whatever size the boot record gives.
constexpr uint16_t LargestDirectoryRead = 64;
// The sectors of the next read when `sectors` are left to read.
[[nodiscard]] constexpr uint16_t DirectoryReadPart(uint32_t sectors) {
    return sectors < LargestDirectoryRead ? static_cast<uint16_t>(sectors) : LargestDirectoryRead;
}

// Fields of a TreeElement after its copy of the entry.
constexpr size_t ElementFileGroupOffset = 32;
constexpr size_t ElementReserved48 = 48;
constexpr size_t ElementDepth = 52;
constexpr size_t ElementFileGroupCount = 54;

struct DirectoryTree {
    uint32_t dirBlockOffset = 0;   // where the next directory element goes
    uint32_t fileBlockOffset = 0;  // where the next file element goes
    uint32_t fileTotal = 0;
    uint32_t dirTotal = 0;
    XmsHandle lfnHandle = 0;
    XmsHandle fleHandle = 0;
    XmsHandle dirHandle = 0;
    XmsHandle dstHandle = 0;
    // A directory entry led into a directory the walk had entered already
    // (two entries share its clusters): it is walked once.
    bool directoryEnteredTwice = false;
};

// The state of a walk through one directory level; a zero-filled block of
// conventional memory, freed when the level is done.
struct DirWalkCursor {
    uint8_t* clusterBuffer;  // entries of the sectors being examined
    uint8_t* entryPointer;   // the current entry in clusterBuffer
    uint16_t sectorsPerCluster;
    XmsHandle orphanListHandle;  // FAT32 rebuild only
    uint16_t entryIndex;         // index of the current entry in the cluster
    uint16_t entriesPerCluster;  // sectorsPerCluster x 16
    uint32_t clusterSector;      // relative sector of the current cluster
    uint32_t cluster;
    uint32_t orphanCount;  // FAT32 rebuild only
    uint8_t* element;      // 64 bytes: each entry is copied here before it is examined
    LogicalDrive* drive;
    DirectoryTree* tree;
    XmsHandle guessMap;        // FAT rebuild only: one bit per cluster a chain took by guess; 0: none
    bool subdirectoryEntered;  // FAT rebuild only: a subdirectory listed here was walked
};

// A cursor for one directory level of a walk over the drive's volume, with
// a buffer of `bufferSectors` sectors (at least one) for the entries being
// examined and the element each is copied to; its cluster size is the boot
// record's.  Null when the blocks cannot be had (reported already).
[[nodiscard]] DirWalkCursor* OpenDirWalkCursor(LogicalDrive* drive, uint16_t bufferSectors);
// Gives the cursor and its blocks back; nothing for null.
void CloseDirWalkCursor(DirWalkCursor* cursor);

// EntryFlags: the faults ValidateDirEntry32 / ValidateDirEntry95 find in an
// entry; a sound entry gives 0.
constexpr uint32_t EntryFlagNoCluster = 0x1;     // size without a first cluster (no volume label)
constexpr uint32_t EntryFlagSizedNonFile = 0x2;  // volume label or directory with a size
constexpr uint32_t EntryFlagHugeSize = 0x4;      // size bit 31
constexpr uint32_t EntryFlagBadName = 0x8;       // bad character, blank first character, embedded blank
constexpr uint32_t EntryFlagLowerCase = 0x10;    // a-z in name or extension
constexpr uint32_t EntryFlagDayZero = 0x20;
constexpr uint32_t EntryFlagMonthZero = 0x40;
constexpr uint32_t EntryFlagMonthHigh = 0x80;     // month above 12
constexpr uint32_t EntryFlagDayHigh = 0x100;      // day past the month's end (29 February always accepted)
constexpr uint32_t EntryFlagYearHigh = 0x200;     // year after LatestEntryYear
constexpr uint32_t EntryFlagSecondsHigh = 0x400;  // seconds / 2 above 30
constexpr uint32_t EntryFlagMinutesHigh = 0x800;  // minutes 60 or more
constexpr uint32_t EntryFlagHoursHigh = 0x1000;   // hours above 23

// The latest year an entry may carry.  An entry that fails validation loses
// its chain in the rebuilt FAT, so every year the 7-bit date field can hold
// (1980 + 127) is accepted.
constexpr uint16_t LatestEntryYear = 2107;

// An entry decoded for the checks.
struct EntryStamp {
    char name[9];
    char extension[4];
    uint16_t hours;
    uint16_t minutes;
    uint16_t seconds2;  // seconds / 2
    uint16_t day;
    uint16_t month;
    uint16_t year;  // full year
};

// Characters no short name holds, ended by FFh.
extern const uint8_t IllegalNameChars[];
extern const uint8_t ThirtyDayMonths[4];

// Builds the tree of the drive into `tree` (allocated zeroed by the caller);
// the drive's FAT image must be loaded.  0 also when a read error cut the
// walk short; -1 when an allocation failed (reported already).
//
// Walks are guarded: while a pass runs, every directory cluster it walks is
// claimed in a bitmap of extended memory (one bit per cluster), and before a
// directory is walked its whole chain is claimed.  The claim stops at the
// first cluster that is already claimed, lies outside the volume or is no
// chain value, and the directory is walked over the claimed clusters only.
// So a chain that loops ends where it comes back, a subdirectory whose
// entry leads back to an ancestor (or into any directory already walked) is
// kept as an element but not entered, and no pass reads a cluster twice.
[[nodiscard]] int CreateFAT32FileTree(AppContext* ctx, LogicalDrive* drive, DirectoryTree* tree);
[[nodiscard]] int Create95FileTree(AppContext* ctx, LogicalDrive* drive, DirectoryTree* tree);
// Frees every block of the tree record and clears its handles.
void ClearTreeXMSMemory(AppContext* ctx, DirectoryTree* tree);
// Moves one element to extended memory: a directory's to the directory
// block at `dirBlockOffset`, any other to the file block at
// `fileBlockOffset`.  0, or -1 after message 34.
[[nodiscard]] int LoadXMSFE(AppContext* ctx, const uint8_t* element, DirectoryTree* tree);
// Reads the element at `offset` of the block `handle` into `buffer`.
[[nodiscard]] int GetXMSFE(AppContext* ctx, uint8_t* buffer, XmsHandle handle, uint32_t offset);

// False for a long-name entry: attribute exactly 0Fh and a first-cluster
// low word of 0, whatever its first byte.
[[nodiscard]] bool IsShortNameEntry(const uint8_t* entry);
[[nodiscard]] uint32_t GetEntryCluster(const uint8_t* entry);
void SetEntryCluster(uint8_t* entry, uint32_t cluster);
void ResetTreeElement(uint8_t* element, uint16_t depth);

// OR the EntryFlags of the entry into *flags (callers clear it first).  The
// FAT 32 form takes the first cluster from both words (a signed test), the
// other the low word alone.
void ValidateDirEntry32(const uint8_t* entry, uint32_t* flags);
void ValidateDirEntry95(const uint8_t* entry, uint32_t* flags);

// The single steps of the validators.
void DecodeEntryStamp(const uint8_t* entry, EntryStamp* stamp);
void CheckEntryName(const EntryStamp* stamp, uint32_t* flags);
void CheckEntryBlanks(const EntryStamp* stamp, uint32_t* flags);
void CheckEntryDate(const EntryStamp* stamp, uint32_t* flags);
void CheckEntryTime(const EntryStamp* stamp, uint32_t* flags);
