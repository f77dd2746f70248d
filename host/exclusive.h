// One writer per disk.  Before a run the host looks at its --disk arguments
// as the kernel sees them: two arguments that are one disk (the same file
// or device, a whole disk and one of its partitions, an image and the loop
// device over it) are refused, and so is a disk a run may write while it,
// one of its partitions or a loop device over it is mounted.  The kernel
// keeps its own copy of a mounted file system's FAT and writes it back
// later, so a repair made underneath would be lost or mixed with the old
// one.  Opening the disks then keeps them for the run (platform/disk.cpp:
// block devices exclusively, image files under a lock).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace host {

// Where the kernel's views are read; tests point them at files of their own.
struct KernelViews {
    std::string mountInfo = "/proc/self/mountinfo";
    std::string sysfs = "/sys";
};

// A block device's number, major:minor.
struct DeviceNumber {
    uint32_t major = 0;
    uint32_t minor = 0;
    auto operator<=>(const DeviceNumber&) const = default;
};

// A file by the device that holds it and its inode.
struct FileId {
    uint64_t device = 0;
    uint64_t inode = 0;
    auto operator<=>(const FileId&) const = default;
};

// One mounted file system: the device it is mounted from, where, and the
// source as mount shows it.
struct MountEntry {
    DeviceNumber device;
    std::string mountPoint;
    std::string source;
    auto operator<=>(const MountEntry&) const = default;
};

// The mounts of a mountinfo file (the format of /proc/self/mountinfo);
// none, with the reason in `error`, when it cannot be read.
std::optional<std::vector<MountEntry>> ReadMountInfo(const std::string& path, std::string& error);

// A block device with its name in sysfs ("sdb1", "loop0").
struct BlockDevice {
    std::string name;
    DeviceNumber number;
    auto operator<=>(const BlockDevice&) const = default;
};

// What sysfs tells of a block device: the whole disk when it is a
// partition, its partitions when it is a whole disk, and the file behind
// it when it is a loop device (or a partition of one).
struct BlockRelations {
    std::string name;
    std::optional<BlockDevice> wholeDisk;
    std::vector<BlockDevice> partitions;
    std::optional<std::string> backingFile;
};
BlockRelations DescribeBlockDevice(DeviceNumber device, const std::string& sysfs);

// A loop device over an image, with its partitions.
struct LoopDevice {
    BlockDevice device;
    std::vector<BlockDevice> partitions;
};

// The loop devices whose backing file is the file `image`; none, with the
// reason in `error`, when sysfs cannot list the block devices.
std::optional<std::vector<LoopDevice>> LoopDevicesOver(const FileId& image, const std::string& sysfs,
                                                       std::string& error);

// A --disk argument (or another file of the run) as the kernel knows it.
struct DiskIdentity {
    std::string path;               // as given
    std::string option = "--disk";  // the option that gave it
    bool blockDevice = false;
    FileId file;  // an image file
    // A block device: its number, its relations, and the file behind it
    // when it is a loop device or one of its partitions.
    DeviceNumber device;
    BlockRelations relations;
    std::optional<FileId> backingFile;
    // An image file: the loop devices over it.
    std::vector<LoopDevice> loops;
    // Why sysfs could not tell what the disk is part of or what lies over
    // it (a block device it has no entry for, a block list it cannot
    // give), or empty.
    std::string unknown;
};

// The identity of `path` after following links; none when it cannot be
// looked at (opening it then says why).
std::optional<DiskIdentity> IdentifyDisk(const std::string& path, const std::string& sysfs);

// A text naming both arguments when two of them are the same disk, or
// empty.
std::string SameDiskRefusal(const std::vector<DiskIdentity>& disks);

// "SOURCE is mounted at POINT" for the first mount of the disk, of one of
// its partitions or of a loop device over it (with how it relates to the
// disk), or empty when none is mounted.
std::string MountedPart(const DiskIdentity& disk, const std::vector<MountEntry>& mounts);

struct DiskCheck {
    std::string refusal;             // the run is refused (exit status 2)
    std::vector<std::string> notes;  // a dry run on mounted disks goes on with these
};

// A file the run writes beside its disks: the journal, the session log,
// the report.
struct RunFile {
    std::string option;  // "--journal"
    std::string path;
};

// The checks for a run on `paths` that writes `files`.  A file of the run
// that is one of the disks (the same file or device by another path, a
// partition of it, the image under a loop device of it) is refused before
// it is opened, and so are two files of the run that are one file.  A dry run writes nothing, so mounted
// disks only give notes.  A disk that may be mounted (a block device, an
// image under a loop device) whose mounts cannot be told, because the
// mount table or sysfs cannot be read, is refused as a mounted one is.
DiskCheck CheckDisks(const std::vector<std::string>& paths, bool dryRun, const KernelViews& views,
                     const std::vector<RunFile>& files = {});

// The check of an undo on the disks its journal names (`paths`): a disk
// that is mounted, or of which that cannot be told, is refused as it is for
// a run.  The refusal, or empty.
std::string UndoRefusal(const std::vector<std::string>& paths, const KernelViews& views);

}  // namespace host
