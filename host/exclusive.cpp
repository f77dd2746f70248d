/*
 * Finds out whether the disks given to a run are distinct, unmounted and separate from the files
 * the run writes. IdentifyDisk turns a path into a DiskIdentity with the help of stat and sysfs;
 * SameDisk compares two identities, and MountProblem holds one against the kernel's mount table.
 * CheckDisks runs these tests in a fixed order and stops at the first refusal, while UndoRefusal
 * asks only the mount question. Identities are compared by device number or by device and inode,
 * so different paths to one disk still match.
 */
#include "host/exclusive.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "host/read_file.h"

namespace host {

namespace {

namespace fs = std::filesystem;

// The first line of a small text file (sysfs attributes), without its end.
std::optional<std::string> ReadFirstLine(const fs::path& path) {
    std::string text, error;
    // An empty file counts as no value, but a file whose first line is empty gives an empty
    // string; BackingFileIn tests for that case itself.
    if (!ReadWholeFile(path.string(), text, error) || text.empty()) {
        return std::nullopt;
    }
    return text.substr(0, text.find('\n'));
}

// The words of a line, as the white space between them separates them.
std::vector<std::string> Words(std::string_view line) {
    std::vector<std::string> words;
    size_t at = 0;
    while (true) {
        at = line.find_first_not_of(" \t\r\v\f", at);
        if (at == std::string_view::npos) {
            return words;
        }
        // The last word has no separator after it, so find_first_of gives npos and the minimum
        // turns that into the end of the line.
        const size_t end = std::min(line.find_first_of(" \t\r\v\f", at), line.size());
        words.emplace_back(line.substr(at, end - at));
        at = end;
    }
}

// "major:minor".
std::optional<DeviceNumber> ParseDeviceNumber(std::string_view text) {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    DeviceNumber number;
    const char* end = text.data() + colon;
    const auto major = std::from_chars(text.data(), end, number.major);
    const auto minor = std::from_chars(end + 1, text.data() + text.size(), number.minor);
    // Both numbers must fill their side of the colon completely: "8:1" passes, while "8:", ":1"
    // and "8:1x" are rejected.
    if (major.ec != std::errc{} || major.ptr != end || minor.ec != std::errc{} ||
        minor.ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return number;
}

DeviceNumber NumberOf(dev_t device) { return DeviceNumber{::major(device), ::minor(device)}; }

// Device and inode together name a file whatever path led to it, so symbolic links (which stat
// follows) and hard links to one image give equal ids.
FileId IdOf(const struct stat& st) {
    return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// mountinfo writes a space, tab, new line or backslash in a field as a
// backslash and three octal digits.
std::string Unescape(std::string_view field) {
    std::string text;
    for (size_t i = 0; i < field.size(); ++i) {
        // Three more characters must follow the backslash. With "\040" the digits give 0*64 + 4*8
        // + 0 = 32, a space; a backslash without three octal digits is kept as it stands.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string_view digits = field.substr(i + 1, 3);
            if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
                text.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
                // Together with the loop's own step this passes all four characters of the escape.
                i += 3;
                continue;
            }
        }
        text.push_back(field[i]);
    }
    return text;
}

// A block device of sysfs by its folder (under devices/).
std::optional<BlockDevice> DeviceIn(const fs::path& folder) {
    const auto dev = ReadFirstLine(folder / "dev");
    const auto number = dev ? ParseDeviceNumber(*dev) : std::nullopt;
    if (!number) {
        return std::nullopt;
    }
    return BlockDevice{folder.filename().string(), *number};
}

// The partitions of a whole disk: the folders under it that have a
// "partition" attribute, in the order of their numbers.
std::vector<BlockDevice> PartitionsIn(const fs::path& folder) {
    std::vector<BlockDevice> partitions;
    std::error_code ec;
    // If the folder cannot be opened, the iterator starts at its end and the list stays empty.
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        std::error_code ignored;
        if (entry.is_directory(ignored) && fs::exists(entry.path() / "partition", ignored)) {
            if (const auto device = DeviceIn(entry.path())) {
                partitions.push_back(*device);
            }
        }
    }
    // Directory order is unspecified; sorting makes the partition named in a message the same from
    // run to run.
    std::sort(partitions.begin(), partitions.end(),
              [](const BlockDevice& a, const BlockDevice& b) { return a.number < b.number; });
    return partitions;
}

// The file behind a loop device's folder, as the kernel recorded its path.
std::optional<std::string> BackingFileIn(const fs::path& folder) {
    auto path = ReadFirstLine(folder / "loop" / "backing_file");
    if (!path || path->empty()) {
        return std::nullopt;
    }
    return path;
}

std::string DevicePath(const BlockDevice& device) { return "/dev/" + device.name; }

// Mounts that mountinfo gives under an anonymous device number (btrfs, for
// one) take the number of their source when it is a block device.
void ResolveAnonymousSources(std::vector<MountEntry>& mounts) {
    for (MountEntry& mount : mounts) {
        struct stat st {};
        // FirstMountOf compares device numbers only, so a btrfs mount of /dev/sda2 listed under a
        // number such as 0:45 would be missed unless it took the number 8:2 here. Mounts with
        // other sources, such as proc or tmpfs, keep their anonymous number.
        if (mount.device.major == 0 && mount.source.rfind("/dev/", 0) == 0 && ::stat(mount.source.c_str(), &st) == 0 &&
            S_ISBLK(st.st_mode)) {
            mount.device = NumberOf(st.st_rdev);
        }
    }
}

// The pointer refers into `mounts` and holds only while that vector is unchanged.
const MountEntry* FirstMountOf(DeviceNumber device, const std::vector<MountEntry>& mounts) {
    const auto it =
        std::find_if(mounts.begin(), mounts.end(), [&](const MountEntry& mount) { return mount.device == device; });
    return it == mounts.end() ? nullptr : &*it;
}

std::string MountedText(const MountEntry& mount, const BlockDevice& device) {
    // The source field may be a word that is no device path, or empty when the line lacked it; the
    // device's own path then stands in for it.
    const std::string source = mount.source.rfind("/dev/", 0) == 0 ? mount.source : DevicePath(device);
    return source + " is mounted at " + mount.mountPoint;
}

// The first mount of `device` or of one of its partitions; `partitionWord`
// introduces a partition ("its partition").
std::string MountedDeviceOrPartition(const BlockDevice& device, const std::vector<BlockDevice>& partitions,
                                     const std::vector<MountEntry>& mounts, const std::string& partitionWord) {
    if (const MountEntry* mount = FirstMountOf(device.number, mounts)) {
        return MountedText(*mount, device);
    }
    for (const BlockDevice& partition : partitions) {
        if (const MountEntry* mount = FirstMountOf(partition.number, mounts)) {
            return partitionWord + " " + MountedText(*mount, partition);
        }
    }
    return {};
}

std::string Quoted(const DiskIdentity& disk) { return disk.option + " " + disk.path; }

// Why `a` and `b` are one disk, or empty.
std::string SameDisk(const DiskIdentity& a, const DiskIdentity& b) {
    // Two ordinary files are one disk only when device and inode agree; the tests below concern
    // block devices.
    if (!a.blockDevice && !b.blockDevice) {
        return a.file == b.file ? Quoted(b) + " is the same file as " + Quoted(a) : std::string();
    }
    if (a.blockDevice && b.blockDevice) {
        if (a.device == b.device) {
            return Quoted(b) + " is the same device as " + Quoted(a);
        }
        // A partition overlaps its whole disk, so the pair is refused whichever was given first.
        // Two different partitions of one disk pass this test and the next, since neither is the
        // other's whole disk.
        if (b.relations.wholeDisk && b.relations.wholeDisk->number == a.device) {
            return Quoted(b) + " is a partition of " + Quoted(a);
        }
        if (a.relations.wholeDisk && a.relations.wholeDisk->number == b.device) {
            return Quoted(a) + " is a partition of " + Quoted(b);
        }
        // Loop devices over one file are that file, save two partitions
        // of the same loop device.
        const bool partitions = a.relations.wholeDisk || b.relations.wholeDisk;
        // Both partitions of one loop device carry the backing file of their parent, yet cover
        // different parts of it, so they must not count as one disk. Partitions of two loop
        // devices over the same file do count, as do the two whole loop devices, for which
        // `wholeDisk` is empty.
        const bool sameDisk = a.relations.wholeDisk && b.relations.wholeDisk &&
                              a.relations.wholeDisk->number == b.relations.wholeDisk->number;
        // `a.backingFile` is tested first because two empty optionals compare equal, which would
        // make any two ordinary disks look like one.
        if (a.backingFile && a.backingFile == b.backingFile && !sameDisk) {
            return Quoted(b) + " and " + Quoted(a) + (partitions ? " lie on" : " are") +
                   " loop devices over the same file";
        }
        return {};
    }
    const DiskIdentity& device = a.blockDevice ? a : b;
    const DiskIdentity& image = a.blockDevice ? b : a;
    // An empty optional differs from every id, so a device that is no loop device, or whose
    // backing file could not be examined, never matches the image.
    if (device.backingFile != image.file) {
        return {};
    }
    return Quoted(device) +
           (device.relations.wholeDisk ? " is a partition of the loop device over " : " is the loop device over ") +
           Quoted(image);
}

// The mounts of the kernel's table, or why it cannot be read.
struct MountTable {
    // No value means that the table could not be read, with the reason in `error`; an empty vector
    // means that it was read and gave no mounts.
    std::optional<std::vector<MountEntry>> mounts;
    std::string error;
    std::string path;
};

// Why a disk that is to be written may not be: it, one of its partitions
// or a loop device over it is mounted, or (for a block device, or an image
// with a loop device over it) whether it is mounted cannot be told.  The
// text after the disk's name for a refusal and for a dry run's note; false
// when it may be written.
bool MountProblem(const DiskIdentity& disk, const MountTable& table, std::string& refusal, std::string& note) {
    constexpr std::string_view why =
        "The system keeps its own copy of a mounted file system and would undo or mix up a repair made under it";
    // A doubt left by IdentifyDisk comes before an unreadable mount table, so the message gives
    // one reason only.
    std::string unknown = disk.unknown;
    if (unknown.empty() && !table.mounts && (disk.blockDevice || !disk.loops.empty())) {
        unknown = "the mount table " + table.path + " cannot be read (" + table.error + ")";
    }
    if (!unknown.empty()) {
        // Doubt is treated like a mount: both texts are filled and the caller chooses between them
        // by whether the run writes.
        refusal = ": whether it is mounted cannot be told: " + unknown + ". " + std::string(why) +
                  ", so the disk is not opened for writing";
        note = ", whether it is mounted cannot be told (" + unknown + "): what the run shows may not hold";
        return true;
    }
    if (const std::string mounted = MountedPart(disk, *table.mounts); !mounted.empty()) {
        refusal = ": " + mounted + ". " + std::string(why) + ": unmount it first";
        note = " while " + mounted + ": the system may change it during the run, so what the run shows may not hold";
        return true;
    }
    return false;
}

MountTable ReadMounts(const KernelViews& views) {
    MountTable table;
    table.path = views.mountInfo;
    table.mounts = ReadMountInfo(views.mountInfo, table.error);
    // Sources are resolved once, right after reading, so that each later comparison can rely on
    // the device number alone.
    if (table.mounts) {
        ResolveAnonymousSources(*table.mounts);
    }
    return table;
}

}  // namespace

std::optional<std::vector<MountEntry>> ReadMountInfo(const std::string& path, std::string& error) {
    // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [TAGS...] - TYPE SOURCE SUPER-OPTIONS
    std::string text;
    if (!ReadWholeFile(path, text, error)) {
        return std::nullopt;
    }
    std::vector<MountEntry> mounts;
    for (size_t start = 0; start < text.size();) {
        // A last line without a newline ends at the size of the text; `start` then moves past it
        // and the loop stops.
        const size_t end = std::min(text.find('\n', start), text.size());
        const std::vector<std::string> words = Words(std::string_view(text).substr(start, end - start));
        start = end + 1;
        // The number of tags before the "-" varies, so the source is found relative to it. In "29
        // 1 8:2 / / rw shared:1 - ext4 /dev/sda2 rw" the separator is word 7 and the source word
        // 9; without the tag they would be 6 and 8.
        const auto separator = std::find(words.begin(), words.end(), "-");
        if (words.size() < 6 || separator == words.end() || separator - words.begin() < 6) {
            // A line that does not have the expected form is passed over and does not make the
            // whole table unreadable.
            continue;
        }
        const auto device = ParseDeviceNumber(words[2]);
        if (!device) {
            continue;
        }
        // Escapes are undone only after the split into words; earlier, a mount point with a space
        // in it would fall apart into two fields.
        MountEntry mount{*device, Unescape(words[4]), {}};
        if (separator + 2 < words.end()) {
            mount.source = Unescape(*(separator + 2));
        }
        mounts.push_back(std::move(mount));
    }
    return mounts;
}

BlockRelations DescribeBlockDevice(DeviceNumber device, const std::string& sysfs) {
    BlockRelations relations;
    std::error_code ec;
    // The entries under dev/block are links. Resolving them leads to the device's real folder,
    // whose parent is the whole disk when the device is a partition; the unresolved path would
    // have the wrong parent.
    const fs::path folder = fs::canonical(
        fs::path(sysfs) / "dev" / "block" / (std::to_string(device.major) + ":" + std::to_string(device.minor)), ec);
    if (ec) {
        // The empty name left here is what IdentifyDisk takes as the sign that sysfs does not know
        // the device.
        return relations;
    }
    relations.name = folder.filename().string();
    // Only partitions have this attribute. A partition gets `wholeDisk` and the backing file of
    // its parent, a whole device gets `partitions` and its own backing file; the two fields are
    // never both filled.
    if (fs::exists(folder / "partition", ec)) {
        relations.wholeDisk = DeviceIn(folder.parent_path());
        relations.backingFile = BackingFileIn(folder.parent_path());
    } else {
        relations.partitions = PartitionsIn(folder);
        relations.backingFile = BackingFileIn(folder);
    }
    return relations;
}

std::optional<std::vector<LoopDevice>> LoopDevicesOver(const FileId& image, const std::string& sysfs,
                                                       std::string& error) {
    std::vector<LoopDevice> loops;
    std::error_code ec;
    const fs::path list = fs::path(sysfs) / "block";
    fs::directory_iterator entries(list, ec);
    if (ec) {
        error = list.string() + " cannot be read (" + ec.message() + ")";
        // No value, unlike an empty list, says that loop devices over the image may exist but
        // could not be looked for.
        return std::nullopt;
    }
    for (const auto& entry : entries) {
        const fs::path folder = fs::canonical(entry.path(), ec);
        if (ec) {
            // A device whose entry no longer resolves is skipped, and the search goes on with the
            // others.
            continue;
        }
        const auto backing = BackingFileIn(folder);
        struct stat st {};
        // The recorded path is examined with stat and compared by id, so the image is recognised
        // even when the user gave it through another path or a link.
        if (!backing || ::stat(backing->c_str(), &st) != 0 || IdOf(st) != image) {
            continue;
        }
        if (const auto device = DeviceIn(folder)) {
            loops.push_back(LoopDevice{*device, PartitionsIn(folder)});
        }
    }
    std::sort(loops.begin(), loops.end(),
              [](const LoopDevice& a, const LoopDevice& b) { return a.device.number < b.device.number; });
    return loops;
}

std::optional<DiskIdentity> IdentifyDisk(const std::string& path, const std::string& sysfs) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // No identity means that the path cannot be examined, for example because nothing exists
        // there; the callers decide what that means for a disk or for a file of the run.
        return std::nullopt;
    }
    DiskIdentity disk;
    disk.path = path;
    disk.file = IdOf(st);
    if (S_ISBLK(st.st_mode)) {
        disk.blockDevice = true;
        disk.device = NumberOf(st.st_rdev);
        disk.relations = DescribeBlockDevice(disk.device, sysfs);
        if (disk.relations.name.empty()) {
            disk.unknown = sysfs + " has no entry for the device " + std::to_string(disk.device.major) + ":" +
                           std::to_string(disk.device.minor);
        }
        struct stat backing {};
        // `relations.backingFile` is the path the kernel recorded, `disk.backingFile` the id of
        // the file found there. If stat fails, the id stays empty and no loop comparison matches.
        if (disk.relations.backingFile && ::stat(disk.relations.backingFile->c_str(), &backing) == 0) {
            disk.backingFile = IdOf(backing);
        }
    } else if (S_ISREG(st.st_mode)) {
        // On failure the reason goes straight into `disk.unknown` and the list becomes empty, so
        // MountProblem reports a doubt instead of taking the image for one without loop devices.
        auto loops = LoopDevicesOver(disk.file, sysfs, disk.unknown);
        disk.loops = std::move(loops).value_or(std::vector<LoopDevice>{});
    }
    return disk;
}

std::string SameDiskRefusal(const std::vector<DiskIdentity>& disks) {
    // Each pair is compared once, with the disk given earlier as the first argument, so the
    // message describes the later one in terms of the earlier.
    for (size_t second = 1; second < disks.size(); ++second) {
        for (size_t first = 0; first < second; ++first) {
            if (std::string why = SameDisk(disks[first], disks[second]); !why.empty()) {
                return why + ": one disk cannot be two BIOS disks; give it once";
            }
        }
    }
    return {};
}

std::string MountedPart(const DiskIdentity& disk, const std::vector<MountEntry>& mounts) {
    if (disk.blockDevice) {
        // The file name of the path serves as the device name when sysfs gave none.
        const BlockDevice self{
            disk.relations.name.empty() ? fs::path(disk.path).filename().string() : disk.relations.name, disk.device};
        std::string mounted = MountedDeviceOrPartition(self, disk.relations.partitions, mounts, "its partition");
        // A file system on the whole disk also covers the partition's sectors. A mounted sibling
        // partition is not looked for, since its sectors lie elsewhere.
        if (mounted.empty() && disk.relations.wholeDisk) {
            if (const MountEntry* mount = FirstMountOf(disk.relations.wholeDisk->number, mounts)) {
                mounted = "its whole disk " + MountedText(*mount, *disk.relations.wholeDisk);
            }
        }
        return mounted;
    }
    // An image file is not in the mount table itself; it is in use when a loop device over it, or
    // a partition of that device, is mounted.
    for (const LoopDevice& loop : disk.loops) {
        const std::string mounted = MountedDeviceOrPartition(loop.device, loop.partitions, mounts, "its partition");
        if (!mounted.empty()) {
            return "it backs the loop device " + DevicePath(loop.device) + ", and " + mounted;
        }
    }
    return {};
}

DiskCheck CheckDisks(const std::vector<std::string>& paths, bool dryRun, const KernelViews& views,
                     const std::vector<RunFile>& files) {
    DiskCheck check;
    std::vector<DiskIdentity> disks;
    for (const std::string& path : paths) {
        // A path that cannot be examined is left out of all the comparisons below.
        if (auto disk = IdentifyDisk(path, views.sysfs)) {
            disks.push_back(std::move(*disk));
        }
    }
    // This test comes first and holds for a dry run too, because the same disk given twice is
    // wrong whether or not anything is written.
    check.refusal = SameDiskRefusal(disks);
    if (!check.refusal.empty()) {
        return check;
    }
    // A file that is not there yet is made by the run, and is no disk; two
    // files of the run are one when they are one file, or will be made at
    // one place.
    std::vector<std::pair<const RunFile*, std::optional<DiskIdentity>>> written;
    for (const RunFile& file : files) {
        std::optional<DiskIdentity> identity = IdentifyDisk(file.path, views.sysfs);
        if (identity) {
            identity->option = file.option;
            for (const DiskIdentity& disk : disks) {
                if (const std::string why = SameDisk(disk, *identity); !why.empty()) {
                    // substr(2) drops the two leading dashes, so that "--name" reads as "name" in
                    // the sentence; the option must have at least two characters, or substr
                    // throws.
                    check.refusal = why + ": the run would write its " + file.option.substr(2) +
                                    " over the disk; give a file that is none of the disks. Nothing was read or"
                                    " written.";
                    return check;
                }
            }
        }
        for (const auto& [earlier, earlierIdentity] : written) {
            std::error_code ec;
            // Two existing files are compared by id. Two that do not exist yet have no inode, so
            // their normalised absolute paths are compared: "out/../a" and "a" are one place if
            // "out" exists as a plain folder. A file that exists and one that does not cannot be
            // the same.
            const bool same = identity && earlierIdentity
                                  ? identity->file == earlierIdentity->file
                                  : !identity && !earlierIdentity &&
                                        fs::weakly_canonical(fs::absolute(file.path, ec), ec) ==
                                            fs::weakly_canonical(fs::absolute(earlier->path, ec), ec);
            if (same) {
                check.refusal = file.option + " " + file.path + " is the same file as " + earlier->option + " " +
                                earlier->path +
                                ": each file of the run needs a file of its own. Nothing was read"
                                " or written.";
                return check;
            }
        }
        // The entry keeps a pointer into `files`, which stays unchanged during the call. The
        // identity is moved only here, after its last use in this pass.
        written.emplace_back(&file, std::move(identity));
    }
    // One reading of the table serves all the disks, so they are judged against the same state.
    const MountTable table = ReadMounts(views);
    for (const DiskIdentity& disk : disks) {
        std::string refusal, note;
        if (!MountProblem(disk, table, refusal, note)) {
            continue;
        }
        // A writing run ends at the first disk with a problem, while a dry run goes on and
        // collects a note for each such disk.
        if (!dryRun) {
            check.refusal = Quoted(disk) + refusal + " (--dry-run looks without writing). Nothing was read or written.";
            return check;
        }
        check.notes.push_back("--dry-run on " + Quoted(disk) + note + "; nothing is written");
    }
    return check;
}

std::string UndoRefusal(const std::vector<std::string>& paths, const KernelViews& views) {
    // Undoing writes to the disks as well, so a mount or a doubt about one refuses it; there is no
    // dry run here and hence no use for the note.
    const MountTable table = ReadMounts(views);
    for (const std::string& path : paths) {
        std::optional<DiskIdentity> disk = IdentifyDisk(path, views.sysfs);
        if (!disk) {
            continue;  // opening it says why
        }
        // Quoted puts this text before the path, so the refusal begins with "the disk" and the
        // path instead of an option name.
        disk->option = "the disk";
        if (std::string refusal, note; MountProblem(*disk, table, refusal, note)) {
            return Quoted(*disk) + refusal;
        }
    }
    return {};
}

}  // namespace host
