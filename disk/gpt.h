// GUID partition tables: the header and the entry array of both copies,
// each checked by its CRC32, and the entries that can hold a FAT volume
// (EFI system partitions and basic data partitions).  The program reads a
// GUID partition table and never writes it.
#pragma once

#include <cstddef>
#include <cstdint>

struct PhysicalDrive;

// The partition type of the protective entry of a GUID-partitioned disk.
constexpr uint8_t TypeGptProtective = 0xEE;

// The header's fields (UEFI specification, "GPT Header").
namespace GptHeader {
constexpr size_t signature = 0;  // "EFI PART"
constexpr size_t revision = 8;
constexpr size_t headerSize = 12;
constexpr size_t headerCrc = 16;
constexpr size_t currentLba = 24;
constexpr size_t backupLba = 32;
constexpr size_t firstUsableLba = 40;
constexpr size_t lastUsableLba = 48;
constexpr size_t entriesLba = 72;
constexpr size_t entryCount = 80;
constexpr size_t entrySize = 84;
constexpr size_t entriesCrc = 88;
constexpr uint32_t minimumSize = 92;
}  // namespace GptHeader

// The fields of one entry of the array.
namespace GptEntry {
constexpr size_t typeGuid = 0;
constexpr size_t firstLba = 32;
constexpr size_t lastLba = 40;
constexpr uint32_t minimumSize = 128;
}  // namespace GptEntry

// The entry array of one copy may take at most this many sectors.
constexpr uint32_t MaxGptEntrySectors = 64;

uint32_t Crc32(const uint8_t* bytes, size_t length);

enum class GptVolumeType : uint16_t { EfiSystem = 1, BasicData = 2 };

struct GptVolume {
    uint64_t firstLba = 0;
    uint64_t lastLba = 0;
    uint16_t entryIndex = 0;  // 0 for the first entry of the array
    GptVolumeType type = GptVolumeType::BasicData;
};

// What the table of a disk gives.
struct GptContents {
    bool primarySound = false;  // header and entry array at sector 1 and where it says
    bool backupSound = false;   // the copy at the disk's last sector
    uint16_t volumeCount = 0;
    GptVolume volumes[16];
};
constexpr uint16_t MaxGptVolumes = 16;

// Reads both copies of the table of a disk whose first sector's entry 0 is
// the protective entry.  The volumes come from the primary copy when it is
// sound, else from the backup.  False when neither copy is sound.
[[nodiscard]] bool ReadGpt(const PhysicalDrive* drive, uint64_t diskSectors, GptContents* contents);

// True for a header at `lba` whose signature, size and CRC32 are right.
bool IsSoundGptHeader(const uint8_t* header, uint64_t lba);
