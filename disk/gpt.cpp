/*
 * Reads both copies of a disk's GUID partition table and collects the partitions that may hold a
 * FAT volume. Data passes through two checks before it is used: the header sector must prove
 * itself, then the entry array it names must match the CRC32 stored in that header. Volumes are
 * taken from one copy only, so the primary has to be judged before the backup is read.
 */
#include "disk/gpt.h"

#include <array>
#include <cstring>

#include "disk/bios.h"
#include "mem/memory.h"
#include "platform/bytes.h"

namespace {

// Builds the table for the reflected CRC32, one entry per byte value, by running eight single-bit
// steps ahead of time. For n = 80h, seven shifts leave 1 and the eighth step gives EDB88320h.
constexpr std::array<uint32_t, 256> MakeCrcTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        table[n] = c;
    }
    return table;
}
constexpr std::array<uint32_t, 256> CrcTable = MakeCrcTable();

constexpr uint8_t Signature[8] = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};

// The type GUIDs as they lie on the disk (the first three fields
// little-endian).
constexpr uint8_t EfiSystemGuid[16] = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                                       0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
constexpr uint8_t BasicDataGuid[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                       0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};

// One copy: its header at `lba` and the entry array it names, both sound.
// The volumes of a sound copy go to `contents` when `take` is set.
bool ReadCopy(const PhysicalDrive* drive, uint64_t lba, uint64_t diskSectors, bool take, GptContents* contents) {
    uint8_t* header = nullptr;
    if (AllocateBlocks(Slot(header, static_cast<uint16_t>(SectorBytes))) != 0) {
        return false;
    }
    bool sound = ReadDiskSectors(drive, lba, 1, header) == 0 && IsSoundGptHeader(header, lba);
    const uint64_t entriesLba = sound ? LoadU64(header, GptHeader::entriesLba) : 0;
    const uint32_t count = sound ? LoadU32(header, GptHeader::entryCount) : 0;
    const uint32_t size = sound ? LoadU32(header, GptHeader::entrySize) : 0;
    const uint32_t expectedCrc = sound ? LoadU32(header, GptHeader::entriesCrc) : 0;
    // The fields needed later are already copied out, so the header can go before the checks
    // below, and their early return has nothing to free.
    FreeBlocks({header});
    // Both factors come from the disk; a 64-bit product cannot wrap. 128 entries of 128 bytes give
    // 16384 bytes, or 32 sectors of 512.
    const uint64_t bytes = uint64_t{count} * size;
    const uint64_t sectors = (bytes + SectorBytes - 1) / SectorBytes;
    // Entries are a multiple of 128 bytes and lie on the disk.
    if (!sound || size < GptEntry::minimumSize || size % GptEntry::minimumSize != 0 || sectors == 0 ||
        sectors > MaxGptEntrySectors || entriesLba < 2 || entriesLba + sectors > diskSectors) {
        return false;
    }
    uint8_t* entries = nullptr;
    // The sector limit checked above keeps this size within 16 bits: 64 * 512 is 32768.
    if (AllocateBlocks(Slot(entries, static_cast<uint16_t>(sectors * SectorBytes))) != 0) {
        return false;
    }
    // The CRC covers count * size bytes, not the unused tail of the last sector.
    sound = ReadDiskSectors(drive, entriesLba, static_cast<uint16_t>(sectors), entries) == 0 &&
            Crc32(entries, static_cast<size_t>(bytes)) == expectedCrc;
    if (sound && take) {
        contents->volumeCount = 0;
        for (uint32_t i = 0; i < count && contents->volumeCount < MaxGptVolumes; ++i) {
            const uint8_t* entry = entries + size_t{i} * size;
            const bool esp = std::memcmp(entry + GptEntry::typeGuid, EfiSystemGuid, 16) == 0;
            const bool basic = std::memcmp(entry + GptEntry::typeGuid, BasicDataGuid, 16) == 0;
            const uint64_t first = LoadU64(entry, GptEntry::firstLba);
            const uint64_t last = LoadU64(entry, GptEntry::lastLba);
            // The last sector is inclusive, so a one-sector partition has first equal to last.
            // Unused entries have a zero type GUID and match neither kind.
            if ((esp || basic) && first > 0 && first <= last && last < diskSectors) {
                GptVolume& v = contents->volumes[contents->volumeCount++];
                v.firstLba = first;
                v.lastLba = last;
                v.entryIndex = static_cast<uint16_t>(i);
                v.type = esp ? GptVolumeType::EfiSystem : GptVolumeType::BasicData;
            }
        }
    }
    FreeBlocks({entries});
    return sound;
}

}  // namespace

uint32_t Crc32(const uint8_t* bytes, size_t length) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i) {
        c = CrcTable[(c ^ bytes[i]) & 0xFF] ^ (c >> 8);
    }
    return c ^ 0xFFFFFFFFu;
}

bool IsSoundGptHeader(const uint8_t* header, uint64_t lba) {
    const uint32_t size = LoadU32(header, GptHeader::headerSize);
    // The size is bounded before it is used as a copy length, and the header must name the sector
    // it was read from.
    if (std::memcmp(header + GptHeader::signature, Signature, sizeof Signature) != 0 || size < GptHeader::minimumSize ||
        size > SectorBytes || LoadU64(header, GptHeader::currentLba) != lba) {
        return false;
    }
    // The CRC32 is taken over the header with its own field as zero.
    uint8_t copy[SectorBytes];
    std::memcpy(copy, header, size);
    StoreU32(copy, GptHeader::headerCrc, 0);
    return Crc32(copy, size) == LoadU32(header, GptHeader::headerCrc);
}

bool ReadGpt(const PhysicalDrive* drive, uint64_t diskSectors, GptContents* contents) {
    *contents = GptContents{};
    // With fewer than three sectors, the primary header at sector 1 and the backup in the last
    // sector could not be separate.
    if (diskSectors < 3) {
        return false;
    }
    contents->primarySound = ReadCopy(drive, 1, diskSectors, true, contents);
    // The backup is checked even after a sound primary, so that its state is reported, but it then
    // leaves the volumes alone.
    contents->backupSound = ReadCopy(drive, diskSectors - 1, diskSectors, !contents->primarySound, contents);
    return contents->primarySound || contents->backupSound;
}
