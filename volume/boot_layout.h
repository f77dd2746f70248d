// Whether a boot record's layout is the one its disk shows, and which of
// the boot faults move that layout.  A record whose layout the disk shows
// is sound for writing: its other faults (boot code, names, geometry
// fields) are reported but never rewritten.
#pragma once

#include <cstdint>

#include "volume/boot.h"

struct LogicalDrive;

// Faults that change nothing of where the FATs, the root directory and the
// clusters lie: the jump, the geometry fields, the drive number, the
// extended signature, the type field and the boot-code marks and names.
constexpr uint32_t BootFaultsBesideLayout =
    BootFault::jump | BootFault::sectorsPerTrack | BootFault::heads | BootFault::driveNumber |
    BootFault::extendedSignature | BootFault::typeField | BootFault::ioName | BootFault::msdosName | BootFault::mark;
// Faults that compare a field with a rule (one reserved sector, the cluster
// size of a table, a sector signature beyond sector 0, a FAT32 FAT of at
// least 65526 entries) rather than with the disk: where the disk shows the
// layout, they move nothing either.
constexpr uint32_t BootFaultsTheDiskDecides = BootFault::reservedSectors | BootFault::clusterSizeForVolume |
                                              BootFault::clusterSizeValue | BootFault::sectorSignature |
                                              BootFault::fat32EntryCount;
// Every fault STEP 1 leaves on a record whose layout the disk shows,
// rebuilding and writing nothing for it: a record with no other fault is
// sound, and the closing report says so.
constexpr uint32_t BootFaultsKeptWhereTheDiskShowsTheLayout = BootFaultsBesideLayout | BootFaultsTheDiskDecides;
// FAT 32: the information sector and the backup boot record, each mended
// by rewriting that sector alone from the primary record.
constexpr uint32_t BootFaultsFsInfo =
    BootFault::fsInfoSector | BootFault::leadSignature | BootFault::structureSignature;
constexpr uint32_t BootFaultsBackup = BootFault::backupDiffers;

// How the layout's FAT size stands to the one its cluster size needs (an
// entry, `bits` wide, for every cluster): Close when it is that size or at
// most a sixteenth and one sector more (a formatter's estimate); Padded when
// it is larger by less than one cluster and a whole number of clusters (a
// formatter that aligns its areas to the cluster size); else None.  Half
// the cluster size would need twice the FAT, twice the size half of it, so
// the FAT size against the total tells the cluster size (but on the
// smallest volumes, and between two sizes a padded FAT may fit).
enum class FatSizeFit { None, Close, Padded };
[[nodiscard]] FatSizeFit FatSizeFitOf(const BpbLayout& layout, uint32_t bits);

// True when the disk shows the layout of `bootRecord`: its BPB is one a
// formatter could have written, sector 0 carries the boot signature, the
// volume fits its partition, the FAT type (EntryBitsOf) is the one the FAT
// size fields claim (and the kind), the FAT size fits the cluster size
// (FatSizeFitOf); and a FAT copy begins where
// the record puts it, with its media byte and end mark, while no other
// sector of the FAT area begins so.  Where neither copy begins as a FAT
// (both lost), the root directory must hold a directory entry where the
// record puts it.  A FAT32 record over fewer clusters than FAT32 usually
// has (as mkfs.fat makes on small partitions) needs more: its information
// sector, a copy that begins as a FAT32 copy whose entry of the root
// cluster ends or links its chain, and the root directory in that cluster;
// where both copies are lost, or cleared but for their first entries, the
// record's own FAT32 fields (ShowsFat32Record) and the root directory in
// its cluster.  Reads the disk.
[[nodiscard]] bool BootLayoutAgreesWithDisk(const LogicalDrive* drive);

// True when the disk shows the volume to have the one FAT copy its boot
// record gives (mkfs.fat -f 1 makes such volumes): the record gives one
// FAT, the disk shows its layout (BootLayoutAgreesWithDisk), the sector
// after that copy, where a second one would begin, does not begin as a FAT,
// and the root directory where the record puts it (FAT12/FAT16: its whole
// area; FAT32: the first sector of its cluster) holds directory entries or
// nothing.  A count of one over two copies on the disk is a damaged count.
// Reads the disk.
[[nodiscard]] bool DiskShowsOneFat(const LogicalDrive* drive);

// True when the volume's boot record has faults that may move its layout: a
// record rebuilt in memory in STEP 1 (its sector 0 is no longer the one
// read); any fault bit of `bootStatus` where the disk did not confirm the
// record as read (bootLayoutConfirmed); where it did, fault bits outside
// BootFaultsBesideLayout, BootFaultsTheDiskDecides and the FSInfo and backup
// bits.  A volume without such faults is never given a new boot record.
[[nodiscard]] bool HasBootLayoutFaults(const LogicalDrive* drive);
