// The rebuild of a damaged boot record in memory (STEP 1) and its write to
// the disk (STEP 4).
#pragma once

#include <cstdint>

struct AppContext;
struct LogicalDrive;

// STEP 1, after the validation and the status evaluation: records whether
// the disk shows the layout of the record as read (bootLayoutConfirmed),
// and mends a damaged record in memory.  A record without layout faults
// (HasBootLayoutFaults) is kept as read; on FAT 32 only a damaged
// information sector is made again in memory, and a backup that disagrees
// is marked for STEP 4, which then writes that sector alone (bit 31).  A
// record with layout faults is replaced: on FAT 32 by the backup boot
// record as it stands when the disk shows its layout, else by the rebuild
// of the volume's kind (bit 31).
// 0, or -1 after message 25 when a FAT12/FAT16 rebuild finds no cluster
// size for the volume: the program then ends (the caller ends it).
int RebuildDamagedBootRecord(AppContext* ctx, LogicalDrive* drive);

// Overwrite `bootRecord` with a fresh boot record of the volume's kind,
// made from the built-in boot code, the volume's partition entry and the
// drive geometry.  The two FAT12/FAT16 rebuilds return 0, or -1 after
// message 25 when no cluster size fits the volume: the program then ends
// (the caller ends it, with exit status 4).
void RebuildFat32BootRecord(AppContext* ctx, LogicalDrive* drive);
int RebuildWin95BootSector(LogicalDrive* drive);
int RebuildStdDosBootSector(LogicalDrive* drive);

// FAT sizes from the BPB values already placed in `bootRecord`.
// Fat32FatSize asks message 35: Yes takes the corrected size.
[[nodiscard]] uint32_t Fat32FatSize(const LogicalDrive* drive);
[[nodiscard]] uint16_t Win95FatSize(const LogicalDrive* drive);
[[nodiscard]] uint16_t StdDosFatSize(uint32_t sectorCount, uint8_t sectorsPerCluster, uint8_t partitionType);

// The FAT size the disk shows: the distance from the first FAT sector (it
// must begin with the media byte F8h) to the first later sector that
// repeats it, which is where the second FAT copy begins; at most
// `largestSize` sectors are searched.  0 when the disk does not show it.
[[nodiscard]] uint32_t FatSizeOnDisk(const LogicalDrive* drive, uint32_t firstFatSector, uint32_t largestSize);

// Copies the volume serial number of the backup boot record (sectors 6 to
// 8) into `bootRecord`: 0, or -1 when the backup cannot be read.
[[nodiscard]] int CopySerialFromBackup(LogicalDrive* drive);
// Stores in `infoSector` (an information sector, the record's second
// sector) the two FSInfo counters of the FAT image's area 1, which is
// loaded: the free count and, as the next-free hint, the last allocated
// cluster.
void CountFsInfo(AppContext* ctx, const LogicalDrive* drive, uint8_t* infoSector);
// Fills the two FSInfo counters from the FAT the rebuilt BPB describes:
// the free count and, as the next-free hint, the last allocated cluster.
// Both are FFFFFFFFh (unknown) when the FAT cannot be loaded.
void ComputeFsInfo(AppContext* ctx, LogicalDrive* drive);

// True when a 512-byte sector begins as the first sector of every FAT with
// entries of `entryBits` bits begins: entry 0 with the media byte F8h and
// entry 1 with its end mark.
[[nodiscard]] bool BeginsFat(const uint8_t* sector, uint32_t entryBits);

// True unless a boot record on the disk places the volume's FATs, root
// directory or clusters elsewhere than `bootRecord` does: sector 0 and, when
// it holds a FAT32 record, the backup at sector 6 are compared field by
// field (reserved sectors, number of FATs, FAT size, root entries, sectors
// per cluster, root cluster, and a total that keeps the FAT kind and fits
// the FAT).  A sector that holds no such layout (cleared, garbage,
// unreadable) contradicts nothing; a record that counts logical sectors of
// 1024 to 4096 bytes (mkfs.fat -S), its FAT copies where it puts them,
// contradicts every record in 512-byte sectors.  Where only the reserved-sector count or
// the FAT size differ, the FATs decide: `bootRecord` fits when the disk's
// copies begin where it puts them (BeginsFat; a cleared first copy counts)
// and not where the record on the disk puts them.  Every write made with the geometry of
// `bootRecord` (the boot record itself, the rebuilt FAT, the adopted
// directory clusters) asks first, so that a rebuilt record whose guesses
// do not fit a volume still described on the disk never moves its data.
[[nodiscard]] bool BootRecordFitsVolume(const LogicalDrive* drive);

// STEP 4.  FAT 32: nothing when `bootStatus` has no bit 31.  A record whose
// boot sector is the one read (only its side sectors mended): the
// information sector when it was made again, and the three sectors to 6-8
// when the backup disagreed.  Else the three sectors to 0-2, then, unless
// sectors 6-8 already hold them (a record restored from its backup), to 6-8 with the FSInfo counters unknown (free count
// FFFFFFFFh, next free 2) while `bootRecord` keeps the computed ones.  When
// STEP 2 has rebuilt the FAT (`fatStatus` bit 31), the counters are first
// counted again from the rebuilt FAT in the image.
// FAT12/FAT16: the boot sector to sector 0.  0, or -1 after message 18
// when a write fails; a record that does not fit the volume
// (BootRecordFitsVolume), or whose sectors do not lie inside it, is not
// written at all: -1 after message 44.
[[nodiscard]] int WriteFat32BootRecord(LogicalDrive* drive);
[[nodiscard]] int WriteFat16BootSector(const LogicalDrive* drive);

// STEP 5 of a FAT 32 volume whose FAT was rebuilt (`fatStatus` bit 31, the
// image loaded), before the FAT is written: reads the information sector
// into `infoSector` (512 bytes) and counts its two counters again from the
// rebuilt FAT in the image.  True when the sector is to be written after
// the FAT: the record names sector 1 as its information sector among its
// reserved sectors, the sector read carries both signatures (FsInfoSigned),
// and its free count or next-free hint differed from the FAT's.  False, and
// nothing to write, otherwise.
[[nodiscard]] bool FsInfoCountersStale(AppContext* ctx, const LogicalDrive* drive, uint8_t* infoSector);
// Writes `infoSector` to sector 1 of the volume: 0, or -1 after message 18.
[[nodiscard]] int WriteFsInfoSector(const LogicalDrive* drive, const uint8_t* infoSector);
