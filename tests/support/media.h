// Disks as people's tools make them, for the corpus of media the program
// did not make: sparse image files partitioned by sfdisk, parted or
// sgdisk, FAT volumes made by mkfs.fat and filled by mtools (long names,
// subdirectories), other systems' file systems (exFAT, ext4) made on a file
// of their own and copied in; and what a test reads back from them: the
// table as sfdisk dumps it, every file with its long name, the layout
// fields of a boot record, fsck.fat's kinds of problems.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace media {

namespace fs = std::filesystem;

// Files by their long path from the root ("Photos 2024/Sub folder/a b.txt").
using Files = std::map<std::string, std::vector<uint8_t>>;

struct FatVolume {
    int disk = 0;
    uint64_t firstSector = 0;
    uint64_t sectors = 0;
    Files files;  // what the test wrote
};

struct Partition {
    uint64_t start = 0;
    uint64_t size = 0;
};

// The disks of one case, made in a scratch directory.  Every call says
// whether it worked; the first failure is kept in `error`.
class Media {
public:
    explicit Media(fs::path dir) : dir_(std::move(dir)) {}

    bool NewDisk(uint64_t megabytes);
    // A DOS table from an sfdisk script ("start=2048, size=8M, type=6" a
    // line); "label: dos" is put in front unless the script names a label.
    bool Sfdisk(int disk, const std::string& script);
    // parted -s with these commands ("mklabel msdos mkpart primary ...").
    bool Parted(int disk, const std::string& commands);
    // sgdisk with these options ("-n 1:2048:+30M -t 1:ef00").
    bool Sgdisk(int disk, const std::string& options);
    // The partitions as `sfdisk -d` lists them, in its order.
    std::vector<Partition> Partitions(int disk);
    // mkfs.fat with `options` in partition `number` of the disk (sfdisk's
    // numbering; 0: the whole disk, a volume without a partition table).
    bool Fat(int disk, int number, const std::string& options);
    // The tree every FAT volume of the corpus gets, written by mtools into
    // the last volume made: long names, an empty file, subdirectories two
    // levels deep, a directory of several clusters.
    bool Fill();
    // mdel of the files that `pattern` names ("DATA/F*.TXT") in the last
    // volume made; they leave its files.
    bool Delete(const std::string& pattern);
    // exFAT or ext4 in the partition, made on a file of its own and copied in.
    bool Exfat(int disk, int number);
    bool Ext4(int disk, int number);
    // Cuts the disk file to this size.
    bool Truncate(int disk, uint64_t megabytes);
    // Runs a shell command; $DISK0, $DISK1, ... name the disk files.
    bool Shell(const std::string& command);

    const fs::path& Disk(int disk) const { return disks_.at(static_cast<size_t>(disk)); }
    const std::vector<fs::path>& Disks() const { return disks_; }
    std::vector<FatVolume>& Volumes() { return volumes_; }
    const std::vector<FatVolume>& Volumes() const { return volumes_; }
    std::string error;
    // The disks a case's damage changed (the others must come out as sound
    // disks do), and whether the damage reached their partition table or a
    // boot record's layout fields, which then may change.
    std::set<int> damagedDisks;
    bool tableDamaged = false;
    bool bootDamaged = false;

private:
    bool Run(const std::string& command);
    bool Place(int disk, int number, Partition& where);
    bool CopyIn(const fs::path& file, int disk, const Partition& where);

    fs::path dir_;
    std::vector<fs::path> disks_;
    std::vector<FatVolume> volumes_;
};

// Every file of the volume as mtools reads it with long names; files it
// cannot read are missing.  Nothing when the volume cannot be listed.
std::optional<Files> ReadFiles(const fs::path& image, uint64_t firstSector, const fs::path& scratch);

// The files of `wanted` that `now` holds byte for byte.
Files Intact(const Files& wanted, const Files& now);

// fsck.fat -n on the volume: the kinds of problems it reports (each finding
// with its numbers and names taken out), none for a clean volume.
std::set<std::string> FsckKinds(const fs::path& image, uint64_t firstSector, uint64_t sectors, const fs::path& scratch,
                                std::string& report);

// `sfdisk -d` of the disk, without the lines that name the file.
std::string TableDump(const fs::path& image);

// The fields of a FAT boot record that place the volume's structures:
// sector size, cluster size, reserved sectors, FAT count, root entries,
// totals, media byte, FAT size, and on FAT32 its FAT size and root cluster
// (not the geometry fields, serial number or label).
std::vector<uint8_t> BootLayout(const fs::path& image, uint64_t firstSector);

// True when the two files hold the same bytes.
bool SameBytes(const fs::path& a, const fs::path& b);
// A sparse copy of the file.
bool CopySparse(const fs::path& from, const fs::path& to);

}  // namespace media
