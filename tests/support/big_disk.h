// Large sparse disks made by the tools people use: a DOS table by sfdisk
// with one FAT32 partition 1 MiB (or more) into the disk, its volume by
// mkfs.fat, files and directories copied by mtools to clusters past a given
// byte offset without writing the data before it (mtools starts looking for
// free clusters where the FSInfo sector's hint says).  Only what is written
// takes room: a 16 GB disk costs its FATs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace test {

struct BigFatDisk {
    std::filesystem::path image;
    uint64_t firstSector = 0;
    uint64_t sectors = 0;  // of the volume
    // Paths from the root ("DIR/B.BIN") and the bytes they were given.
    std::map<std::string, std::vector<uint8_t>> files;
    uint64_t fatBytes = 0;  // of one FAT copy
};

struct BigFatDiskSpec {
    uint64_t diskBytes = 0;
    uint64_t firstSector = 2048;
    std::string mkfsOptions;    // beside -F 32
    uint64_t placeFilesAt = 0;  // byte offset in the volume of the first file's data
    std::string partitionType = "c";
    // The volume in a logical partition, its extended partition (0Fh) 1 MiB
    // before it.
    bool logical = false;
};

// Makes the disk; false with what went wrong in `error`.
bool MakeBigFatDisk(const std::filesystem::path& image, const BigFatDiskSpec& spec, BigFatDisk& disk,
                    std::string& error);

// Zeroes the first `copies` FAT copies of the volume (1: the first, 2: both)
// by punching a hole, so that the disk stays sparse.
bool ZeroFats(const BigFatDisk& disk, uint32_t copies, std::string& error);

// fsck.fat -n on the volume, copied out of the image hole by hole (only its
// data is read): true when it finds nothing to change.
bool FsckBigDisk(const BigFatDisk& disk, const std::filesystem::path& scratch, std::string& report);

// True when fsck.fat's report finds nothing but the label of a boot record
// the wizard rebuilt, which it always writes as TORVA_RBILT.
bool OnlyTheRebuiltLabel(const std::string& report);

}  // namespace test
