// Files and directories on a volume of fat_volume.h: 8.3 names, directory
// entries, files of any number of clusters, nested directories that grow
// cluster by cluster, reading back, and damage to single chains.
//
// Paths name volume entries with '/' or '\' between 8.3 names ("DIR/SUB/A.TXT");
// names are taken case-insensitively and stored in upper case.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/image/fat_volume.h"

namespace diskimage {

constexpr uint8_t kAttrReadOnly = 0x01;
constexpr uint8_t kAttrHidden = 0x02;
constexpr uint8_t kAttrSystem = 0x04;
constexpr uint8_t kAttrLabel = 0x08;
constexpr uint8_t kAttrDirectory = 0x10;
constexpr uint8_t kAttrArchive = 0x20;

using ShortName = std::array<uint8_t, 11>;  // name and extension, blank-padded

// The 11-byte form of an 8.3 name: 1 to 8 characters, optionally a point
// and 1 to 3 more, letters (stored in upper case), digits and
// !#$%&'()-@^_`{}~; nothing when the name cannot be stored as it is.
[[nodiscard]] std::optional<ShortName> MakeShortName(std::string_view name);
// "NAME.EXT" back from the 11 bytes.
[[nodiscard]] std::string ShortNameText(const ShortName& name);

struct EntryOptions {
    DosTimestamp time;
    uint8_t attributes = 0;  // added to archive (files) or directory (directories)
};

// A directory entry found on the volume.
struct EntryInfo {
    ShortName name{};
    uint8_t attributes = 0;
    uint32_t firstCluster = 0;
    uint32_t size = 0;
    uint32_t sector = 0;  // where the entry lies: relative sector and byte offset
    uint32_t offset = 0;
    bool IsDirectory() const { return (attributes & kAttrDirectory) != 0; }
};

// Creates the directory and any missing parents (an existing directory is
// kept).  False with a reason when a name is no 8.3 name, a file is in the
// way, the fixed root directory is full or the volume has no free cluster.
[[nodiscard]] bool AddDirectory(FatVolume& volume, std::string_view path, std::string& error,
                                const EntryOptions& options = {});
// Creates a file with the given bytes, and its missing parent directories;
// an existing entry of that name is an error.
[[nodiscard]] bool AddFile(FatVolume& volume, std::string_view path, std::span<const uint8_t> bytes, std::string& error,
                           const EntryOptions& options = {});
// Copies a host directory tree (files and subdirectories, in name order)
// into the volume directory `into` ("" for the root); every host name must
// be an 8.3 name.
[[nodiscard]] bool AddHostTree(FatVolume& volume, const std::filesystem::path& hostDirectory, std::string_view into,
                               std::string& error);

// A small tree for practice disks and tests, the same on every volume but
// for sizes that follow the cluster size:
//   README.TXT         a few lines of text
//   DATA/BIG.BIN       five clusters and 100 bytes of a counting pattern
//   DATA/EMPTY.DAT     no bytes
//   DATA/SUB/DEEP.TXT  one line, two levels down
//   DOCS/NOTEnnnn.TXT  enough small files that DOCS needs two clusters
[[nodiscard]] bool AddSampleTree(FatVolume& volume, std::string& error);
// The bytes of DATA/BIG.BIN on a volume with clusters of `clusterBytes`.
[[nodiscard]] std::vector<uint8_t> SampleBigFile(uint32_t clusterBytes);

// The entry a path names; nothing when it does not exist.
[[nodiscard]] std::optional<EntryInfo> FindEntry(const FatVolume& volume, std::string_view path);
// The live entries of a directory ("" for the root), without dot entries,
// long-name entries and the volume label.
[[nodiscard]] std::optional<std::vector<EntryInfo>> ListDirectory(const FatVolume& volume, std::string_view path);
// A file's bytes, read through FAT copy 1; nothing when the file does not
// exist or its chain is shorter than its size.
[[nodiscard]] std::optional<std::vector<uint8_t>> ReadFile(const FatVolume& volume, std::string_view path);
// The clusters of a file or directory along FAT copy 1.
[[nodiscard]] std::vector<uint32_t> ChainOf(const FatVolume& volume, std::string_view path);

// Damage to single chains, in every FAT copy.  Each returns false with a
// reason when the entry does not have the chain the damage needs.
//
// File `first` loses its last cluster and ends in the last cluster of
// `second` instead, so that both chains share that cluster.
[[nodiscard]] bool CrossLinkLastClusters(FatVolume& volume, std::string_view first, std::string_view second,
                                         std::string& error);
// The link from the chain's cluster `index` (0 = the first) to the next is
// lost: that cluster's entry becomes 0, the rest of the chain stays.
[[nodiscard]] bool CutChainLink(FatVolume& volume, std::string_view path, uint32_t index, std::string& error);
// The chain goes on for one cluster more than the entry's size needs.
[[nodiscard]] bool LengthenChain(FatVolume& volume, std::string_view path, std::string& error);
// The chain ends one cluster before the entry's size needs.
[[nodiscard]] bool ShortenChain(FatVolume& volume, std::string_view path, std::string& error);

}  // namespace diskimage
