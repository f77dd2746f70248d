/*
 * Reads a volume's boot record, tests it field by field into a mask of fault bits, and works out
 * from the same bytes where the FATs, the root directory and the clusters lie. ReadBootRecord
 * fills the drive's bootRecord buffer; the tests and the address functions then work on that
 * buffer, so it must be filled and the drive's kind set beforehand. For the FAT12/FAT16 areas
 * bootLayoutConfirmed chooses between the BPB's figures and a fixed DOS layout. The functions at
 * the end take raw sectors instead of a drive and judge whether bytes found at a disk position are
 * a FAT boot record.
 */
#include "volume/boot.h"

#include <cstring>

#include "disk/bios.h"
#include "disk/drives.h"
#include "disk/media_volumes.h"
#include "disk/partition.h"
#include "mem/memory.h"
#include "platform/bytes.h"
#include "volume/boot_layout.h"
#include "volume/kind.h"

namespace {

constexpr uint8_t fatMediaByte = 0xF8;
constexpr uint8_t extendedBootSignature = 0x29;
// The BIOS numbers hard disks from 0x80 upwards, so this bit tells them from floppy drives.
constexpr uint8_t hardDiskBit = 0x80;
constexpr uint16_t defaultFat32Reserved = 32;
// A backup sector field with this value means that the volume keeps no backup boot record.
constexpr uint16_t backupSwitchedOff = 0xFFFF;
// A FAT 32 FAT must hold at least this many entries.
constexpr uint64_t smallestFat32Entries = 0xFFF6;
// FAT12/FAT16 cluster addresses take the root directory as 32 sectors.
constexpr uint32_t fat95RootSectors = 32;
// Any sector number above every volume: a read there fails.
constexpr uint32_t noSector = 0xFFFFFFFF;

// The length is stored so that the comparison covers the 11 characters of a directory-style name
// and leaves out the literal's terminating zero.
struct Pattern {
    size_t offset;
    const char* bytes;
    size_t length;
};

bool Matches(const uint8_t* record, const Pattern& p) { return std::memcmp(record + p.offset, p.bytes, p.length) == 0; }

// The system file names of each kind; a mark passes when one of its
// patterns matches (the jumps and marks are BootMark's).
constexpr Pattern dosIoName{0x1E6, "IO      SYS", 11};
// The two names stand back to back: 0x1E6 + 11 = 0x1F1, and for the other kinds 0x1D8 + 11 =
// 0x1E3.
constexpr Pattern dosMsdosName{0x1F1, "MSDOS   SYS", 11};
constexpr Pattern ioName{0x1D8, "IO      SYS", 11};
constexpr Pattern msdosName{0x1E3, "MSDOS   SYS", 11};

// The sector is counted from 0 within the record, so the record must hold at least sector + 1
// sectors.
bool SectorSigned(const uint8_t* record, size_t sector) {
    return HasBytes(record, sector * SectorBytes + BootMark::signatureOffset, BootMark::sectorSignature);
}

uint32_t Clamp32(uint64_t value) { return value > noSector ? noSector : static_cast<uint32_t>(value); }

// The FAT12/FAT16 fields are used by kinds 16 and 32; every other kind is
// read as FAT 32, as the FAT checks treat it.
bool IsFat95Kind(const LogicalDrive* drive) { return drive->kind == KindStdDos || drive->kind == KindWin95; }

}  // namespace

// The sum is made in 64 bits: first = 0xFFFFFFFF with count = 1 gives 0x100000000 and is refused,
// where a 32-bit sum would give 0 and pass.
bool SectorsInVolume(const LogicalDrive* drive, uint32_t first, uint32_t count) {
    return uint64_t{first} + count <= VolumeSectorCount(drive);
}

// The result starts as a failure and is cleared only after a successful read, so a volume without
// a partition entry also reports readFailed.
uint32_t ReadBootRecord(LogicalDrive* drive) {
    uint32_t result = BootFault::readFailed;
    const uint8_t* entry = VolumePartitionEntry(drive);
    uint32_t start = 0;
    // When the three sectors would end beyond what the drive's geometry can address, the
    // cylinder/head/sector read below cannot reach them. If the start sector cannot be worked out,
    // the entry's own start address is still tried below.
    if (entry != nullptr && VolumeStartSector(drive, &start) &&
        uint64_t{start} + 3 > DiskSectorCount(&drive->geometry)) {
        // A volume past cylinder 1023 carries that cylinder in its start
        // address: its sectors are reached by their number.
        if (ReadVolumeSectors(drive, 0, 3, drive->bootRecord) == 0) {
            result = 0;
        }
    } else if (entry != nullptr) {
        DiskRequest request{};
        request.drive = static_cast<uint8_t>(drive->geometry.biosDriveNumber);
        request.count = 3;
        UnpackChs(LoadU16(entry, EntryStartChs), &request.cylinder, &request.sector);
        request.head = entry[EntryStartHead];
        if (BiosSectorIo(BiosRead, &request, drive->bootRecord) == 0) {
            result = 0;
        }
    }
    // The copy is made after a failed read too, so both buffers agree on return whatever the
    // outcome.
    std::memcpy(drive->savedBootRecord, drive->bootRecord, BootRecordBytes);
    return result;
}

// Mark 1 is the jump, 2 the boot code mark, 3 and 4 the two system file names. Returns 0 for a
// match and -1 otherwise; a mark number outside 1 to 4, or a kind that is none of the three, gives
// -1.
int CheckBootCodeMark(const LogicalDrive* drive, int mark) {
    const uint8_t* b = drive->bootRecord;
    const bool dos = drive->kind == KindStdDos;
    const bool win95 = drive->kind == KindWin95;
    const bool fat32 = drive->kind == KindFat32;
    bool pass = false;
    switch (mark) {
        case 1:
            pass = ((dos || win95) && HasBytes(b, Bpb::jump, BootMark::jumpTo3E)) ||
                   (win95 && HasBytes(b, Bpb::jump, BootMark::jumpTo40)) ||
                   (fat32 && HasBytes(b, Bpb::jump, BootMark::fat32Jump));
            break;
        case 2:  // STD DOS has no mark 2
            pass = dos ||
                   (win95 && (HasBytes(b, BootMark::markOffset, BootMark::win95MarkA) ||
                              HasBytes(b, BootMark::markOffset, BootMark::win95MarkB))) ||
                   (fat32 && HasBytes(b, BootMark::markOffset, BootMark::fat32Mark));
            break;
        // STD DOS boot code holds both names 14 bytes further on than the other two kinds do,
        // hence the separate patterns.
        case 3: pass = dos ? Matches(b, dosIoName) : (win95 || fat32) && Matches(b, ioName); break;
        case 4: pass = dos ? Matches(b, dosMsdosName) : (win95 || fat32) && Matches(b, msdosName); break;
        default: break;
    }
    return pass ? 0 : -1;
}

// The kind decides only where the field is looked for. One of the three names must stand there,
// but it need not be the one that fits the kind; the padding after the five characters is not
// compared.
int CheckFatTypeField(const LogicalDrive* drive) {
    const uint8_t* type = drive->bootRecord + (drive->kind == KindFat32 ? Bpb::typeField32 : Bpb::typeField16);
    for (const char* name : {"FAT32", "FAT16", "FAT12"}) {
        if (std::memcmp(type, name, 5) == 0) {
            return 0;
        }
    }
    return -1;
}

int CheckClusterSizeValue(const LogicalDrive* drive) {
    switch (drive->bootRecord[Bpb::sectorsPerCluster]) {
        case 1:
        case 8:
        case 16:
        case 32:
        case 64: return 0;
        default: return -1;
    }
}

// Stricter than CheckClusterSizeValue: the size must be the very one that the kind's table gives
// for the volume's sector count.
int CheckClusterSizeForVolume(const LogicalDrive* drive) {
    const ClusterSizeTable table = drive->kind == KindFat32 ? Fat32ClusterSizeTable : Fat16ClusterSizeTable;
    const uint32_t total = LoadU32(drive->bootRecord, Bpb::totalSectors32);
    return drive->bootRecord[Bpb::sectorsPerCluster] == LookUpSectorsPerCluster(total, table) ? 0 : -1;
}

// A FAT 32 entry takes 4 bytes, so a 512-byte sector holds 128. The limit is 65526 entries: 512
// FAT sectors (65536 entries) pass, 511 (65408) do not.
int CheckFat32EntryCount(const LogicalDrive* drive) {
    return uint64_t{FatSize32(drive)} * (SectorBytes / 4) >= smallestFat32Entries ? 0 : -1;
}

// Finds the reserved count from the disk and not from the BPB: the first FAT follows the reserved
// sectors, so the number of its first sector is the count. A FAT found at sector 32 means 32
// reserved sectors. If no sector within the searched track length qualifies, the default stands.
uint16_t ExpectedReservedSectors(const LogicalDrive* drive) {
    uint8_t* sector = nullptr;
    if (AllocateBlocks(Slot(sector, SectorBytes)) != 0) {
        // Without a buffer the disk cannot be scanned; the count the boot
        // record holds stands.
        return LoadU16(drive->bootRecord, Bpb::reservedSectors);
    }
    uint16_t answer = defaultFat32Reserved;
    for (uint32_t number = 0; number <= drive->geometry.sectorsPerTrack && SectorsInVolume(drive, number, 1);
         ++number) {
        // A FAT's first byte repeats the media byte. A sector that cannot be read is passed over
        // and the search goes on.
        if (ReadVolumeSectors(drive, number, 1, sector) == 0 && sector[0] == fatMediaByte) {
            answer = static_cast<uint16_t>(number);
            break;
        }
    }
    FreeBlocks({sector});
    return answer;
}

// Returns 0 when the backup agrees or there is nothing to compare, -1 when a compared field
// differs. A failed allocation also gives -1 and so appears as backupDiffers in
// ValidateBootRecord.
int CompareBackupBootRecord(const LogicalDrive* drive) {
    const uint8_t* b = drive->bootRecord;
    const uint16_t backupSector = LoadU16(b, Bpb::backupSector32);
    if (backupSector == backupSwitchedOff) {
        return 0;
    }
    uint8_t* backup = nullptr;
    if (AllocateBlocks(Slot(backup, static_cast<uint16_t>(BootRecordBytes))) != 0) {
        return -1;
    }
    int result = 0;
    // A backup that cannot be read, or whose place lies outside the
    // volume, is not compared.
    if (SectorsInVolume(drive, backupSector, 3) && ReadVolumeSectors(drive, backupSector, 3, backup) == 0) {
        // Just these fields count; differences elsewhere in the three sectors do not make the
        // backup disagree.
        const bool agrees = LoadU32(backup, Bpb::fatSize32) == LoadU32(b, Bpb::fatSize32) &&
                            LoadU16(backup, Bpb::backupSector32) == backupSector &&
                            LoadU16(backup, Bpb::serial32) == LoadU16(b, Bpb::serial32) &&
                            LoadU32(backup, Bpb::rootCluster32) == LoadU32(b, Bpb::rootCluster32) &&
                            backup[Bpb::sectorsPerCluster] == b[Bpb::sectorsPerCluster];
        result = agrees ? 0 : -1;
    }
    FreeBlocks({backup});
    return result;
}

// The BPB's own media byte is accepted only on a volume that takes the whole disk, and only if it
// is a known media value. In all other cases 0xF8 is expected, so a partitioned volume with
// another value gets the media fault.
uint8_t VolumeMediaByte(const LogicalDrive* drive) {
    const uint8_t own = drive->bootRecord[Bpb::media];
    return IsMediaByte(own) && IsWholeDiskVolume(drive) ? own : fatMediaByte;
}

// The tests do not stop at the first failure, so the returned mask shows every fault found. A
// failed read returns at once, because the buffer then holds no record worth testing.
uint32_t ValidateBootRecord(LogicalDrive* drive) {
    uint32_t fault = ReadBootRecord(drive);
    if ((fault & BootFault::readFailed) != 0) {
        return fault;
    }
    const uint8_t* b = drive->bootRecord;
    const PhysicalDrive& geometry = drive->geometry;
    const auto test = [&fault](bool failed, uint32_t bit) {
        if (failed) {
            fault |= bit;
        }
    };

    // A drive whose kind is neither of these nor FAT 32 gets no field tests, and its result after
    // a good read is 0.
    if (IsFat95Kind(drive)) {
        test(CheckBootCodeMark(drive, 1) != 0, BootFault::jump);
        test(CheckFatTypeField(drive) != 0, BootFault::typeField);
        test(CheckBootCodeMark(drive, 2) != 0, BootFault::mark);
        test(CheckBootCodeMark(drive, 3) != 0, BootFault::ioName);
        test(CheckBootCodeMark(drive, 4) != 0, BootFault::msdosName);
        test(LoadU16(b, Bpb::bytesPerSector) != SectorBytes, BootFault::bytesPerSector);
        test(LoadU16(b, Bpb::reservedSectors) != 1, BootFault::reservedSectors);
        // DiskShowsOneFat is asked only when the count is not 2, and can then excuse it.
        test(b[Bpb::fatCount] != 2 && !DiskShowsOneFat(drive), BootFault::fatCount);
        test(b[Bpb::media] != VolumeMediaByte(drive), BootFault::media);
        test(b[Bpb::extendedSignature16] != extendedBootSignature, BootFault::extendedSignature);
        test(!SectorSigned(b, 0), BootFault::sectorSignature);
        test(LoadU16(b, Bpb::sectorsPerTrack) != geometry.sectorsPerTrack, BootFault::sectorsPerTrack);
        test(LoadU16(b, Bpb::heads) != geometry.heads, BootFault::heads);
        test((b[Bpb::driveNumber16] & hardDiskBit) == 0, BootFault::driveNumber);
        test(CheckClusterSizeValue(drive) != 0, BootFault::clusterSizeValue);
        test(CheckClusterSizeForVolume(drive) != 0, BootFault::clusterSizeForVolume);
    } else if (drive->kind == KindFat32) {
        test(CheckBootCodeMark(drive, 1) != 0, BootFault::jump);
        test(CheckFatTypeField(drive) != 0, BootFault::typeField);
        test(CheckBootCodeMark(drive, 2) != 0, BootFault::mark);
        test(CheckBootCodeMark(drive, 3) != 0, BootFault::ioName);
        test(CheckBootCodeMark(drive, 4) != 0, BootFault::msdosName);
        test(LoadU16(b, Bpb::bytesPerSector) != SectorBytes, BootFault::bytesPerSector);
        // FAT12/FAT16 volumes must have exactly one reserved sector; here the expected count is
        // searched for on the disk.
        test(LoadU16(b, Bpb::reservedSectors) != ExpectedReservedSectors(drive), BootFault::reservedSectors);
        test(b[Bpb::fatCount] != 2 && !DiskShowsOneFat(drive), BootFault::fatCount);
        test(b[Bpb::media] != VolumeMediaByte(drive), BootFault::media);
        test(b[Bpb::extendedSignature32] != extendedBootSignature, BootFault::extendedSignature);
        // The FAT 32 record spans three sectors, each with its own signature; one missing
        // signature sets the shared bit.
        test(!SectorSigned(b, 0) || !SectorSigned(b, 1) || !SectorSigned(b, 2), BootFault::sectorSignature);
        (void)CheckFat32Extension(b, &fault);
        test(LoadU16(b, Bpb::sectorsPerTrack) != geometry.sectorsPerTrack, BootFault::sectorsPerTrack);
        test(LoadU16(b, Bpb::heads) != geometry.heads, BootFault::heads);
        test((b[Bpb::driveNumber32] & hardDiskBit) == 0, BootFault::driveNumber);
        test(CheckFat32EntryCount(drive) != 0, BootFault::fat32EntryCount);
        test(CheckClusterSizeValue(drive) != 0, BootFault::clusterSizeValue);
        test(CompareBackupBootRecord(drive) != 0, BootFault::backupDiffers);
        test(CheckClusterSizeForVolume(drive) != 0, BootFault::clusterSizeForVolume);
    }
    return fault;
}

// ---------------------------------------------------------------- geometry

uint32_t FatCopies(const LogicalDrive* drive) {
    // A count of 1 in the BPB is believed only if the layout was confirmed and the disk bears it
    // out; otherwise two copies are assumed.
    const bool one = drive->bootRecord[Bpb::fatCount] == 1 && drive->bootLayoutConfirmed && DiskShowsOneFat(drive);
    return one ? 1 : 2;
}

uint32_t FatSize32(const LogicalDrive* drive) { return LoadU32(drive->bootRecord, Bpb::fatSize32); }

// Copies count from 1, and 0 is taken as 1. With 32 reserved sectors and FATs of 1000 sectors,
// copy 1 starts at 32 and copy 2 at 1032, counted from the volume's start.
uint32_t FatCopyStart32(const LogicalDrive* drive, unsigned copy) {
    const uint64_t reserved = LoadU16(drive->bootRecord, Bpb::reservedSectors);
    return Clamp32(reserved + uint64_t{copy > 1 ? copy - 1 : 0} * FatSize32(drive));
}

// With 802032 sectors in total, 32 reserved, two FATs of 1000 and 8 sectors per cluster, (802032 -
// 2032) / 8 = 100000 clusters. A partial cluster at the end is dropped. Numbering starts at 2, so
// the last cluster is the count + 1.
uint32_t ClusterCount32(const LogicalDrive* drive) {
    const uint8_t* b = drive->bootRecord;
    const uint64_t total = LoadU32(b, Bpb::totalSectors32);
    const uint64_t overhead = uint64_t{b[Bpb::fatCount]} * FatSize32(drive) + LoadU16(b, Bpb::reservedSectors);
    const uint8_t perCluster = b[Bpb::sectorsPerCluster];
    // A BPB whose FATs fill the volume, or without a cluster size, leaves
    // no data cluster.
    if (perCluster == 0 || overhead >= total) {
        return 0;
    }
    return static_cast<uint32_t>((total - overhead) / perCluster);
}

uint32_t ClusterToSector32(const LogicalDrive* drive, uint32_t cluster) {
    const uint8_t* b = drive->bootRecord;
    if (cluster < 2) {
        return noSector;
    }
    const uint64_t dataStart =
        uint64_t{LoadU16(b, Bpb::reservedSectors)} + uint64_t{b[Bpb::fatCount]} * FatSize32(drive);
    return Clamp32(dataStart + uint64_t{b[Bpb::sectorsPerCluster]} * (cluster - 2));
}

uint32_t RootCluster32(const LogicalDrive* drive) { return LoadU32(drive->bootRecord, Bpb::rootCluster32); }

uint16_t FatSize95(const LogicalDrive* drive) { return LoadU16(drive->bootRecord, Bpb::fatSize16); }

namespace {

// The FAT12/FAT16 areas: where the BPB puts them when the disk confirmed
// its layout, else the DOS layout of one reserved sector and (for cluster
// addresses) a root directory of 32 sectors.
uint32_t Fat95Reserved(const LogicalDrive* drive) {
    return drive->bootLayoutConfirmed ? LoadU16(drive->bootRecord, Bpb::reservedSectors) : 1;
}
uint32_t Fat95RootSectors(const LogicalDrive* drive) {
    // A directory entry takes 32 bytes and a partly used sector counts as whole: 512 entries fill
    // 16384 bytes, or 32 sectors.
    return drive->bootLayoutConfirmed ? (uint32_t{RootEntries95(drive)} * 32 + SectorBytes - 1) / SectorBytes
                                      : fat95RootSectors;
}

}  // namespace

uint32_t FatCopyStart95(const LogicalDrive* drive, unsigned copy) {
    return Fat95Reserved(drive) + (copy > 1 ? copy - 1 : 0) * uint32_t{FatSize95(drive)};
}

// The 16-bit total wins when it is set; zero there means that the count is in the 32-bit field.
uint32_t BpbTotalSectors(const uint8_t* bootSector) {
    const uint16_t total16 = LoadU16(bootSector, Bpb::totalSectors16);
    return total16 != 0 ? total16 : LoadU32(bootSector, Bpb::totalSectors32);
}

uint32_t TotalSectors95(const LogicalDrive* drive) { return BpbTotalSectors(drive->bootRecord); }

uint16_t RootEntries95(const LogicalDrive* drive) { return LoadU16(drive->bootRecord, Bpb::rootEntries); }

// Sixteen directory entries fit in a sector, hence the division by 16. With 204433 sectors, two
// FATs of 200, one reserved sector and 512 root entries, the overhead is 433, and 4 sectors per
// cluster give 51000 clusters.
uint16_t ClusterCount95(const LogicalDrive* drive) {
    const uint8_t* b = drive->bootRecord;
    const uint32_t total = TotalSectors95(drive);
    const uint32_t overhead =
        uint32_t{FatSize95(drive)} * b[Bpb::fatCount] + Fat95Reserved(drive) + RootEntries95(drive) / 16u;
    const uint8_t perCluster = b[Bpb::sectorsPerCluster];
    // Besides the division by zero, this prevents the unsigned subtraction below from wrapping to
    // a huge count.
    if (perCluster == 0 || overhead >= total) {
        return 0;
    }
    // A count beyond 16 bits belongs to no FAT16 volume; it is held at the
    // largest 16-bit count rather than wrapped to a small one.
    const uint32_t count = (total - overhead) / perCluster;
    return count > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(count);
}

uint32_t ClusterToSector95(const LogicalDrive* drive, uint16_t cluster) {
    const uint8_t* b = drive->bootRecord;
    if (cluster < 2) {
        return noSector;
    }
    // No clamp is needed here: the factors are 8-bit and 16-bit fields, so even their largest
    // values keep the sum far below 32 bits.
    const uint32_t dataStart =
        uint32_t{b[Bpb::fatCount]} * FatSize95(drive) + Fat95Reserved(drive) + Fat95RootSectors(drive);
    return dataStart + uint32_t{b[Bpb::sectorsPerCluster]} * (cluster - 2u);
}

// The root directory follows the last FAT copy directly: 1 reserved sector and two FATs of 200 put
// it at sector 401.
uint32_t Fat95RootSector(const LogicalDrive* drive) {
    const uint32_t copies = drive->bootLayoutConfirmed ? drive->bootRecord[Bpb::fatCount] : 2;
    return Fat95Reserved(drive) + copies * uint32_t{FatSize95(drive)};
}

// The fields are filled in even when the record makes no sense; present tells whether they form a
// usable layout. A zero 16-bit FAT size is what marks a BPB as FAT 32.
BpbLayout LayoutOf(const uint8_t* b) {
    BpbLayout l;
    const uint16_t fatSize16 = LoadU16(b, Bpb::fatSize16);
    l.fat32 = fatSize16 == 0;
    l.reserved = LoadU16(b, Bpb::reservedSectors);
    l.fatCount = b[Bpb::fatCount];
    l.fatSize = l.fat32 ? LoadU32(b, Bpb::fatSize32) : fatSize16;
    l.rootEntries = LoadU16(b, Bpb::rootEntries);
    l.sectorsPerCluster = b[Bpb::sectorsPerCluster];
    l.totalSectors = BpbTotalSectors(b);
    l.rootCluster = l.fat32 ? LoadU32(b, Bpb::rootCluster32) : 0;
    const uint32_t spc = l.sectorsPerCluster;
    // The mask test accepts powers of two: 8 & 7 is 0, but 6 & 5 is 4. Root entries must fill
    // whole sectors. The limits on FAT count and size come before DataStart is called, so the area
    // sizes it has to add up stay well within 32 bits.
    l.present = LoadU16(b, Bpb::bytesPerSector) == SectorBytes && spc != 0 && (spc & (spc - 1)) == 0 &&
                l.reserved != 0 && (l.fatCount == 1 || l.fatCount == 2) && l.fatSize != 0 && l.fatSize < 0x01000000 &&
                l.rootEntries % 16 == 0 && l.totalSectors != 0 && uint64_t{l.DataStart()} < l.totalSectors;
    return l;
}

bool BeginsFatWithMedia(const uint8_t* sector, uint32_t entryBits, uint8_t media) {
    // Entry 0 holds the media byte, entry 1 the end mark (FAT16 and FAT32
    // drivers may clear its two top flag bits).
    if (sector[0] != media || sector[1] != 0xFF || sector[2] != 0xFF) {
        return false;
    }
    switch (entryBits) {
        // FAT12 packs its first two entries into three bytes, which were tested above.
        case 12: return true;
        case 16: return (sector[3] & 0x3F) == 0x3F;
        // FAT 32 entries are four bytes, low byte first. Byte 7 is left out because it holds the
        // end mark's flag bits.
        default: return sector[3] == 0x0F && sector[4] == 0xFF && sector[5] == 0xFF && sector[6] == 0xFF;
    }
}

// Takes a pointer to the information sector itself, while the FsInfo offsets count from the start
// of the boot record one sector earlier; hence the subtraction.
bool FsInfoSigned(const uint8_t* infoSector) {
    return LoadU32(infoSector, FsInfo::leadSignature - SectorBytes) == FsInfo::leadValue &&
           LoadU32(infoSector, FsInfo::structureSignature - SectorBytes) == FsInfo::structureValue;
}

// Needs two consecutive sectors, the boot sector and the information sector. The root cluster must
// be an existing one: with 100 clusters, 2 to 101.
bool ShowsFat32Record(const uint8_t* record) {
    const BpbLayout l = LayoutOf(record);
    return l.present && l.fat32 && l.rootEntries == 0 && l.rootCluster >= 2 &&
           l.rootCluster < uint64_t{l.Clusters()} + 2 && LoadU16(record, Bpb::fsInfoSector32) == 1 &&
           FsInfoSigned(record + SectorBytes) && std::memcmp(record + Bpb::typeField32, "FAT32   ", 8) == 0;
}

// The cluster count normally settles the entry width. A BPB of FAT 32 form with too few clusters
// for 32 bits is looked at again together with its information sector, and counts as 32 if the
// pair is a full FAT 32 record. Without a disk position, a buffer or a good read, the width from
// the count stands.
uint32_t EntryBitsShownAt(const PhysicalDrive* drive, uint32_t lba, const uint8_t* bootSector) {
    const BpbLayout layout = LayoutOf(bootSector);
    const uint32_t bits = EntryBitsFor(layout.Clusters());
    if (!layout.fat32 || bits == 32 || lba == noSector) {
        return bits;
    }
    uint8_t* record = nullptr;
    if (AllocateBlocks(Slot(record, static_cast<uint16_t>(2 * SectorBytes))) != 0) {
        return bits;
    }
    // The caller's sector goes first and the next disk sector behind it, the arrangement
    // ShowsFat32Record expects.
    std::memcpy(record, bootSector, SectorBytes);
    const bool fat32 = ReadDiskSectors(drive, lba + 1, 1, record + SectorBytes) == 0 && ShowsFat32Record(record);
    FreeBlocks({record});
    return fat32 ? 32 : bits;
}

// A believable BPB and the 55 AA signature are not enough: the sector where the BPB puts the first
// FAT must also begin like one. For a record at sector 63 with 32 reserved sectors, that is sector
// 95. A failed allocation or read gives false.
bool FatBootRecordAt(const PhysicalDrive* drive, uint32_t lba, const uint8_t* sector) {
    const BpbLayout layout = LayoutOf(sector);
    if (!layout.present || sector[PartitionSignatureOffset] != 0x55 || sector[PartitionSignatureOffset + 1] != 0xAA) {
        return false;
    }
    uint8_t* first = nullptr;
    if (AllocateBlocks(Slot(first, static_cast<uint16_t>(SectorBytes))) != 0) {
        return false;
    }
    const bool fat = ReadDiskSectors(drive, lba + layout.reserved, 1, first) == 0 &&
                     BeginsFatWithMedia(first, EntryBitsShownAt(drive, lba, sector), sector[Bpb::media]);
    FreeBlocks({first});
    return fat;
}
