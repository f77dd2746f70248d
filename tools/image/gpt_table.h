// GUID partition tables written into a disk image: the protective master
// boot record, the primary header at sector 1 with its entry array from
// sector 2, and the backup array and header at the end of the disk, each
// with its CRC32.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace diskimage {

// The entries of both arrays: 128 entries of 128 bytes, 32 sectors.
constexpr uint32_t kGptEntryCount = 128;
constexpr uint32_t kGptEntryBytes = 128;
constexpr uint32_t kGptEntrySectors = kGptEntryCount * kGptEntryBytes / 512;

enum class GptPartitionType : uint8_t { EfiSystem, BasicData };

struct GptPartition {
    GptPartitionType type = GptPartitionType::EfiSystem;
    uint64_t firstLba = 0;
    uint64_t lastLba = 0;  // inclusive
};

// The sectors partitions may use on a disk of `diskSectors` sectors.
[[nodiscard]] constexpr uint64_t GptFirstUsableLba() { return 2 + kGptEntrySectors; }
[[nodiscard]] constexpr uint64_t GptLastUsableLba(uint64_t diskSectors) { return diskSectors - 2 - kGptEntrySectors; }

// The CRC32 of the GUID partition table (polynomial EDB88320h).
[[nodiscard]] uint32_t Crc32(std::span<const uint8_t> bytes);

// Writes the table of `partitions` (in entry order) into the whole-disk
// bytes; the disk and partition GUIDs follow from `seed`, so that the same
// call makes the same disk.  Throws std::invalid_argument when a partition
// lies outside the usable sectors or overlaps another.
void WriteGpt(std::span<uint8_t> disk, std::span<const GptPartition> partitions, uint32_t seed);

}  // namespace diskimage
