// The disks the program leaves exactly as they are, and why: it examines
// and repairs FAT volumes behind partition sectors it can stand behind, and
// nothing else.  Each reason is the number of the message that tells the
// user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct AppContext;
struct LogicalDrive;
struct PhysicalDrive;

enum class LeftAlone : uint16_t {
    No = 0,
    // One partition sector of a chain: examined but not rebuilt, since it
    // does not lie at the start of a cylinder as the rebuild's layouts do
    // and the disk does not confirm a volume behind it (message 58 said so
    // when it was damaged); its entries are not taken for volumes.
    SectorNotRebuilt = 1,
    NoFatVolume = 36,       // no FAT volume on the disk, in words
    Gpt = 37,               // a GUID partition table (protective entry EEh) without a FAT volume the disk confirms
    Partitionless = 38,     // sector 0 is a FAT boot record, not a partition sector, that the disk does not confirm
    SmallerThanTable = 39,  // the table describes more than the disk holds
};

// Decided on the disk's first sector as read, before the partition walk:
// whether the program leaves the whole disk alone.  A disk it leaves
// alone is walked no further, and nothing on it is written.  Gpt and
// Partitionless are the verdicts before the disk's volumes are looked for
// (disk/media_volumes.h): a disk with a volume there is examined.
[[nodiscard]] LeftAlone DiskLeftAlone(const PhysicalDrive* drive, const uint8_t* firstSector);

// True when the disk's first sector is a marked table without entries and
// no FAT volume lies where a rebuilt table would put one: an empty disk,
// left alone (NoFatVolume) once no search found volumes on it either.
[[nodiscard]] bool IsEmptyDisk(const PhysicalDrive* drive, const uint8_t* firstSector);

// Another system's boot sector or superblock at the start of a partition,
// whose first three sectors `first` holds: its words for message 36
// ("exFAT", "NTFS", "Linux"), or null.
[[nodiscard]] const char* DiskSystemInWords(const uint8_t* first);

// True when the sector at absolute sector `lba` of the disk is a FAT boot
// record, as the volume analysis's probe (FatBootRecordAt) tells.
[[nodiscard]] bool IsFatBootRecordAt(const PhysicalDrive* drive, uint32_t lba, const uint8_t* sector);

// After the walk: every disk without a FAT volume the program could
// examine (a sound table none of whose entries is FAT, or FAT entries
// where no FAT volume lies) is left alone too, and every disk left alone
// is told once, with the message of its reason.
void TellDisksLeftAlone(AppContext* ctx);

// What the disk holds as far as its entries and their first sectors show,
// in words for message 36 ("exFAT, Linux", "no partition"), at most
// ContentsInWordsLength characters.
constexpr size_t ContentsInWordsLength = 36;
[[nodiscard]] std::string DiskContentsInWords(const AppContext* ctx, const PhysicalDrive* drive);
