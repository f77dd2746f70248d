/*
 * Writes a complete GUID partition table into a disk image in memory: a protective partition
 * sector, a header and entry array at the front, and their backups in the last sectors. WriteGpt
 * checks the partition list first, so a rejected list throws before the image is touched. It then
 * fills one entry array, takes its CRC, copies the array to both places and builds a header for
 * each. GUIDs come from the caller's seed, so the same input gives the same image.
 */
#include "tools/image/gpt_table.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "disk/gpt.h"
#include "platform/bytes.h"
#include "tools/image/image.h"

namespace diskimage {
namespace {

// The header and entry fields the program reads (disk/gpt.h), and those it
// does not.
constexpr size_t kDiskGuid = 56;
constexpr uint32_t kRevision1 = 0x00010000;
constexpr size_t kUniqueGuid = 16;
constexpr size_t kName = 56;  // 36 UTF-16LE characters

using Guid = std::array<uint8_t, 16>;

// Type GUIDs as stored: the first three fields little-endian.
// C12A7328-F81F-11D2-BA4B-00A0C93EC93B
constexpr Guid kEfiSystemGuid = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                                 0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
// EBD0A0A2-B9E5-4433-87C0-68B6B72699C7
constexpr Guid kBasicDataGuid = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                 0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};

// Each slot holds the remainder of one byte after eight shifts, low bit first. For n = 128 seven
// shifts bring the 1 to the bottom and the eighth yields EDB88320h.
constexpr std::array<uint32_t, 256> MakeCrcTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

// A version 4 GUID made from the seed and a number (xorshift), the same
// for the same pair.
Guid MakeGuid(uint32_t seed, uint32_t number) {
    Guid g{};
    // The added 1 gives the pair 0, 0 a start of 1; from a state of 0 xorshift would only give
    // zeros.
    uint32_t x = seed * 2654435761u + number * 40503u + 1;
    for (uint8_t& b : g) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x >> 24);
    }
    g[7] = static_cast<uint8_t>((g[7] & 0x0F) | 0x40);  // version 4 (the third field, stored little-endian)
    g[8] = static_cast<uint8_t>((g[8] & 0x3F) | 0x80);  // the variant
    return g;
}

// Each char becomes one 16-bit unit, which suits ASCII names. Longer names are cut at 36 units
// without a terminator, and the rest of the field keeps the zeros of the caller's buffer.
void PutName(uint8_t* entry, std::string_view name) {
    for (size_t i = 0; i < name.size() && i < 36; ++i)
        StoreU16(entry, kName + 2 * i, static_cast<uint16_t>(name[i]));
}

void PutHeader(uint8_t* h, uint64_t current, uint64_t backup, uint64_t entries, uint64_t lastUsable, const Guid& disk,
               uint32_t entriesCrc) {
    // Also zeroes the header's own CRC field, which has to be 0 while the CRC is computed.
    std::memset(h, 0, 512);
    std::memcpy(h + GptHeader::signature, "EFI PART", 8);
    StoreU32(h, GptHeader::revision, kRevision1);
    StoreU32(h, GptHeader::headerSize, GptHeader::minimumSize);
    StoreU64(h, GptHeader::currentLba, current);
    StoreU64(h, GptHeader::backupLba, backup);
    StoreU64(h, GptHeader::firstUsableLba, GptFirstUsableLba());
    StoreU64(h, GptHeader::lastUsableLba, lastUsable);
    std::copy(disk.begin(), disk.end(), h + kDiskGuid);
    StoreU64(h, GptHeader::entriesLba, entries);
    StoreU32(h, GptHeader::entryCount, kGptEntryCount);
    StoreU32(h, GptHeader::entrySize, kGptEntryBytes);
    StoreU32(h, GptHeader::entriesCrc, entriesCrc);
    // Has to come last, since it covers the fields stored above. It spans just the bytes that
    // headerSize announces, not the whole sector.
    StoreU32(h, GptHeader::headerCrc, Crc32({h, GptHeader::minimumSize}));
}

}  // namespace

// Starting from all ones makes leading zero bytes count. Empty input gives 0.
uint32_t Crc32(std::span<const uint8_t> bytes) {
    uint32_t c = 0xFFFFFFFFu;
    for (uint8_t b : bytes)
        c = kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

void WriteGpt(std::span<uint8_t> disk, std::span<const GptPartition> partitions, uint32_t seed) {
    const uint64_t sectors = disk.size() / SectorSize;
    // The front takes 2 sectors plus the entries, the end takes the entries plus 1, so the
    // smallest accepted disk has one sector to spare.
    if (sectors < 2 * (2 + kGptEntrySectors) || partitions.size() > kGptEntryCount)
        throw std::invalid_argument("the disk is too small for a GUID partition table");
    const uint64_t lastUsable = GptLastUsableLba(sectors);
    for (size_t i = 0; i < partitions.size(); ++i) {
        const GptPartition& p = partitions[i];
        if (p.firstLba < GptFirstUsableLba() || p.lastLba < p.firstLba || p.lastLba > lastUsable)
            throw std::invalid_argument("GPT partition " + std::to_string(i + 1) + " lies outside the usable sectors");
        for (size_t j = 0; j < i; ++j) {
            // Both ends are inclusive: 100-199 and 199-300 clash, 100-199 and 200-300 do not.
            if (p.firstLba <= partitions[j].lastLba && partitions[j].firstLba <= p.lastLba)
                throw std::invalid_argument("GPT partitions " + std::to_string(j + 1) + " and " +
                                            std::to_string(i + 1) + " overlap");
        }
    }
    auto at = [&](uint64_t lba) { return disk.data() + lba * SectorSize; };

    // The protective entry covers the disk from sector 1, as far as 32 bits
    // reach.
    uint8_t* mbr = at(0);
    std::memset(mbr, 0, SectorSize);
    const uint64_t covered = std::min<uint64_t>(sectors - 1, 0xFFFFFFFFu);
    PartitionEntry protective;
    protective.type = TypeGptProtective;
    // Sector numbers in CHS start at 1, so LBA 1 is sector 2 of the first track.
    protective.start = Chs{0, 0, 2};
    // Past cylinder 1023 the end is FFh FFh FFh, as GPT tools write it.
    protective.end = sectors - 1 < uint64_t{1024} * 255 * 63 ? SaturatedChs(sectors - 1, 255, 63) : Chs{1023, 255, 63};
    protective.relativeSector = 1;
    protective.totalSectors = static_cast<uint32_t>(covered);
    StoreEntry(mbr, 0, protective);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;

    // Unused slots stay zero, which marks them free, and they count in the CRC too.
    std::vector<uint8_t> entries(size_t{kGptEntrySectors} * SectorSize, 0);
    for (size_t i = 0; i < partitions.size(); ++i) {
        const GptPartition& p = partitions[i];
        uint8_t* e = entries.data() + i * kGptEntryBytes;
        const bool esp = p.type == GptPartitionType::EfiSystem;
        const Guid& type = esp ? kEfiSystemGuid : kBasicDataGuid;
        std::copy(type.begin(), type.end(), e + GptEntry::typeGuid);
        // Numbers start at 1 because 0 makes the disk's own GUID.
        const Guid unique = MakeGuid(seed, static_cast<uint32_t>(i + 1));
        std::copy(unique.begin(), unique.end(), e + kUniqueGuid);
        StoreU64(e, GptEntry::firstLba, p.firstLba);
        StoreU64(e, GptEntry::lastLba, p.lastLba);
        PutName(e, esp ? "EFI system partition" : "Basic data partition");
    }
    const uint32_t entriesCrc = Crc32(entries);
    const Guid diskGuid = MakeGuid(seed, 0);
    // The backup array lies directly before the backup header: with 1000 sectors and 32 for the
    // entries, it fills 967 to 998 and the header is at 999.
    const uint64_t backupEntries = sectors - 1 - kGptEntrySectors;
    std::copy(entries.begin(), entries.end(), at(2));
    std::copy(entries.begin(), entries.end(), at(backupEntries));
    // The two headers swap their current and backup positions and each points to its own array, so
    // their CRCs are computed separately while the entries CRC is shared.
    PutHeader(at(1), 1, sectors - 1, 2, lastUsable, diskGuid, entriesCrc);
    PutHeader(at(sectors - 1), sectors - 1, 1, backupEntries, lastUsable, diskGuid, entriesCrc);
}

}  // namespace diskimage
