/*
 * Builds disk images by running outside tools through the shell, and reads back what the images
 * hold. NewDisk comes first, since the other methods find a disk by its index; a partitioning call
 * then gives Fat, Exfat and Ext4 the places they format. Fat appends the volume that Fill and
 * Delete work on, and those two keep its file map in step with the image. The free functions take
 * an image path instead, so they also work on copies that no Media object knows.
 */
#include "tests/support/media.h"

#include <fnmatch.h>
#include <stdlib.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "tests/support/corpus.h"
#include "tests/support/files.h"
#include "tests/support/outside_tools.h"

namespace media {

namespace {

constexpr uint64_t sectorBytes = 512;

// mtools with long names, no configuration of the user's.
const std::string mtools = test::MtoolsEnvironment + "MTOOLSRC=/dev/null ";

std::string Image(const fs::path& image, uint64_t firstSector) { return test::MtoolsImage(image, firstSector); }

// The tree of Fill: its directories (parents first) and files.
struct TreeFile {
    const char* path;
    size_t size;
};
constexpr const char* treeDirectories[] = {"Photos 2024", "Photos 2024/Sub folder", "DATA", "DATA/LEVEL2"};
constexpr TreeFile treeFiles[] = {
    {"Read me first.txt", 200},
    {"empty file.dat", 0},
    {"Photos 2024/holiday picture 001.jpg", 9000},
    {"Photos 2024/holiday picture 002.jpg", 700},
    {"Photos 2024/Sub folder/notes for later.txt", 1500},
    {"DATA/BIG.BIN", 70000},
    {"DATA/LEVEL2/Deep file with a long name.bin", 3000},
};
// DATA also gets this many small files, so that it needs several
// clusters even with the largest cluster size of the corpus's small
// volumes (a 512-byte cluster holds 16 entries).
constexpr int manySmallFiles = 40;

// FNV-1a over the bytes of the path, wrapping at 32 bits: the same path gives the same contents in
// each run, and two paths nearly always give different ones, so files that got swapped show up.
uint32_t Seed(const std::string& path) {
    uint32_t seed = 2166136261u;
    for (const char c : path) {
        seed = (seed ^ static_cast<uint8_t>(c)) * 16777619u;
    }
    return seed;
}

// "DATA/LEVEL2/x" gives "DATA/LEVEL2"; a path without a slash gives the empty string, which stands
// for the root.
std::string Parent(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Without a slash, npos + 1 wraps to 0 and the whole path comes back.
std::string Base(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// Reduces a finding to its wording, so that the same problem on another file or cluster compares
// equal: "/A.TXT has 12 clusters" becomes "has # clusters".
std::string Kind(std::string finding) {
    // Paths and quoted names out, numbers as '#'.
    std::string kind;
    std::istringstream words(finding);
    for (std::string w; words >> w;) {
        if (w[0] == '/' || w[0] == '\'' || w[0] == '"') {
            continue;
        }
        std::string k;
        for (const char c : w) {
            if (std::isdigit(static_cast<unsigned char>(c)) != 0) {
                // A run of digits makes a single '#', so 9 and 1024 come out alike.
                if (k.empty() || k.back() != '#') {
                    k.push_back('#');
                }
            } else {
                k.push_back(c);
            }
        }
        if (!kind.empty()) {
            kind += ' ';
        }
        kind += k;
    }
    return kind;
}

}  // namespace

bool Media::Run(const std::string& command) {
    std::string exports;
    // Exported as statements of their own, ahead of the command, so that the shell can expand
    // $DISK0 anywhere in it, pipelines included.
    for (size_t i = 0; i < disks_.size(); ++i) {
        exports += "export DISK" + std::to_string(i) + "=" + test::Quote(disks_[i]) + "; ";
    }
    std::string out;
    if (test::RunCommand(exports + command, out) != 0) {
        // A later failure often follows from an earlier one, so an error already there stays.
        if (error.empty()) {
            error = command + ": " + out;
        }
        return false;
    }
    return true;
}

bool Media::Shell(const std::string& command) { return Run(command); }

// The index is the number of disks so far, so the first file is disk0.img. The path is added
// before the command runs and so keeps its index even when truncate fails.
bool Media::NewDisk(uint64_t megabytes) {
    const fs::path path = dir_ / ("disk" + std::to_string(disks_.size()) + ".img");
    disks_.push_back(path);
    return Run("truncate -s " + std::to_string(megabytes) + "M " + test::Quote(path));
}

bool Media::Truncate(int disk, uint64_t megabytes) {
    return Run("truncate -s " + std::to_string(megabytes) + "M " + test::Quote(Disk(disk)));
}

// The script goes in through printf, which adds the final newline. The two --no options suit an
// image file: there is no device in use to check and no kernel table to refresh.
bool Media::Sfdisk(int disk, const std::string& script) {
    const std::string full = script.find("label:") == std::string::npos ? "label: dos\n" + script : script;
    return Run("printf '%s\\n' " + test::Quote(full) + " | sfdisk -q --no-reread --no-tell-kernel " +
               test::Quote(Disk(disk)));
}

// The status of parted is saved in s and handed back at the end, because the pipeline's own would
// be that of grep, which is 1 when it prints nothing.
bool Media::Parted(int disk, const std::string& commands) {
    // parted asks udev to settle when it is there; an image file needs no
    // such thing.
    return Run("out=$(parted -s " + test::Quote(Disk(disk)) + " " + commands +
               " 2>&1); s=$?; printf '%s' \"$out\" | grep -v udevadm; exit $s");
}

bool Media::Sgdisk(int disk, const std::string& options) {
    return Run("sgdisk " + options + " " + test::Quote(Disk(disk)) + " >/dev/null");
}

// Start and size are in 512-byte sectors. A disk without a readable table gives an empty list, as
// the status of sfdisk is not looked at.
std::vector<Partition> Media::Partitions(int disk) {
    std::vector<Partition> found;
    std::string out;
    (void)test::RunCommand("sfdisk -d " + test::Quote(Disk(disk)) + " 2>/dev/null", out);
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const size_t start = line.find("start=");
        const size_t size = line.find("size=");
        // Partition lines have all three marks; header lines such as "label: dos" are passed over.
        if (line.find(" : ") == std::string::npos || start == std::string::npos || size == std::string::npos) {
            continue;
        }
        // 6 and 5 are the lengths of "start=" and "size="; strtoull skips the padding and stops at
        // the comma, so "start=        2048, size=       16384," gives 2048 and 16384.
        found.push_back(Partition{std::strtoull(line.c_str() + start + 6, nullptr, 10),
                                  std::strtoull(line.c_str() + size + 5, nullptr, 10)});
    }
    return found;
}

bool Media::Place(int disk, int number, Partition& where) {
    // The whole disk starts at sector 0 and is as long as its file: 8 MiB are 16384 sectors.
    if (number == 0) {
        where = Partition{0, fs::file_size(Disk(disk)) / sectorBytes};
        return true;
    }
    // sfdisk numbers logical partitions from 5; -d lists them in order.
    const std::vector<Partition> all = Partitions(disk);
    // The test for less than 1 comes first, so a negative number never reaches the cast, where it
    // would turn into a huge one.
    if (number < 1 || static_cast<size_t>(number) > all.size()) {
        error = "no partition " + std::to_string(number) + " on disk " + std::to_string(disk);
        return false;
    }
    where = all[static_cast<size_t>(number) - 1];
    return true;
}

// The volume is recorded only after mkfs.fat succeeds, so a failure leaves the last volume as it
// was. --invariant makes mkfs.fat use fixed values in place of the time and random ones, so equal
// calls make equal volumes. A partition of 16065 sectors is recorded with 16064.
bool Media::Fat(int disk, int number, const std::string& options) {
    Partition where;
    if (!Place(disk, number, where)) {
        return false;
    }
    std::string out;
    if (test::MkfsFatAt(Disk(disk), where.start, where.size, options + " -n CORPUS --invariant", out) != 0) {
        error = "mkfs.fat " + options + ": " + out;
        return false;
    }
    // mkfs.fat counts 1 KiB blocks: an odd last sector stays out.
    volumes_.push_back(FatVolume{disk, where.start, where.size & ~uint64_t{1}, {}});
    return true;
}

// Makes the directories in the image, stages the files on the host, then copies them in a
// directory at a time.
bool Media::Fill() {
    if (volumes_.empty()) {
        error = "no volume to fill";
        return false;
    }
    FatVolume& v = volumes_.back();
    const std::string image = Image(Disk(v.disk), v.firstSector);
    const fs::path host = dir_ / "tree";
    fs::create_directories(host);
    // mmd needs the parent to be there, hence the order of the table.
    for (const char* d : treeDirectories) {
        if (!Run(mtools + "mmd " + image + " " + test::Quote(std::string("::/") + d))) {
            return false;
        }
    }
    std::vector<std::pair<std::string, size_t>> all;
    for (const TreeFile& f : treeFiles) {
        all.emplace_back(f.path, f.size);
    }
    for (int i = 1; i <= manySmallFiles; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "DATA/F%03d.TXT", i);
        // Sizes run from 137 bytes for F001 to 1580 for F040.
        all.emplace_back(name, static_cast<size_t>(100 + 37 * i));
    }
    // One mcopy per directory, its files in their order.
    std::map<std::string, std::string> byDirectory;
    std::vector<std::string> order;
    for (const auto& [path, size] : all) {
        const std::vector<uint8_t> bytes = test::Pattern(size, Seed(path));
        // The map grows with each new path, so each file gets a numbered directory of its own and
        // can keep its real name there, which mcopy takes over as the long name.
        const fs::path file = host / std::to_string(v.files.size());
        fs::create_directories(file);
        test::WriteBytes(file / Base(path), bytes);
        v.files[path] = bytes;
        const std::string dir = Parent(path);
        // The map would sort the directories by name; `order` keeps them as first met, with
        // "Photos 2024" before "DATA".
        if (byDirectory.count(dir) == 0) {
            order.push_back(dir);
        }
        byDirectory[dir] += test::Quote(file / Base(path)) + " ";
    }
    for (const std::string& dir : order) {
        if (!Run(mtools + "mcopy -n " + image + " " + byDirectory[dir] + test::Quote("::/" + dir + "/"))) {
            return false;
        }
    }
    fs::remove_all(host);
    return true;
}

// The quotes keep the host shell from expanding the pattern, so mdel matches it inside the image.
bool Media::Delete(const std::string& pattern) {
    if (volumes_.empty()) {
        error = "no volume to delete from";
        return false;
    }
    FatVolume& v = volumes_.back();
    if (!Run(mtools + "mdel " + Image(Disk(v.disk), v.firstSector) + " " + test::Quote("::/" + pattern))) {
        return false;
    }
    std::erase_if(v.files, [&pattern](const auto& file) {
        return fnmatch(pattern.c_str(), file.first.c_str(), FNM_PATHNAME) == 0;
    });
    return true;
}

// seek counts in blocks of 512 bytes, so it is the start sector itself, and notrunc keeps the disk
// beyond the copy. sparse skips blocks of zeros instead of writing them, so the partition must
// still be zero there, as on a new disk.
bool Media::CopyIn(const fs::path& file, int disk, const Partition& where) {
    const bool copied = Run("dd if=" + test::Quote(file) + " of=" + test::Quote(Disk(disk)) +
                            " bs=512 seek=" + std::to_string(where.start) + " conv=notrunc,sparse status=none");
    // Removed after a failure too, so that the next volume starts from an empty file.
    fs::remove(file);
    return copied;
}

// The chain stops at the first step that fails; Place has set `where` by the time the later steps
// use it.
bool Media::Exfat(int disk, int number) {
    Partition where;
    const fs::path file = dir_ / "exfat.img";
    return Place(disk, number, where) &&
           Run("truncate -s " + std::to_string(where.size * sectorBytes) + " " + test::Quote(file)) &&
           Run("mkfs.exfat -L CORPUS " + test::Quote(file) + " >/dev/null") && CopyIn(file, disk, where);
}

// -F lets mkfs.ext4 work on a plain file, and root_owner makes the root directory belong to 0:0
// whoever runs the test.
bool Media::Ext4(int disk, int number) {
    Partition where;
    const fs::path file = dir_ / "ext4.img";
    return Place(disk, number, where) &&
           Run("truncate -s " + std::to_string(where.size * sectorBytes) + " " + test::Quote(file)) &&
           Run("mkfs.ext4 -q -F -E root_owner=0:0 " + test::Quote(file)) && CopyIn(file, disk, where);
}

std::optional<Files> ReadFiles(const fs::path& image, uint64_t firstSector, const fs::path& scratch) {
    const fs::path into = scratch / "read-back";
    std::error_code ignored;
    // Files left from an earlier read would otherwise count as found on this volume.
    fs::remove_all(into, ignored);
    fs::create_directories(into);
    std::string out;
    const int status = test::RunCommand(
        mtools + "mcopy -s -n -m " + Image(image, firstSector) + " ::/ " + test::Quote(into) + "/", out);
    Files files;
    for (const auto& entry : fs::recursive_directory_iterator(into)) {
        if (entry.is_regular_file()) {
            files[fs::relative(entry.path(), into).string()] = test::ReadBytes(entry.path());
        }
    }
    fs::remove_all(into, ignored);
    // A failure that still brought out some files returns those. An empty volume read with success
    // gives an empty map, not nullopt.
    if (status != 0 && files.empty()) {
        return std::nullopt;
    }
    return files;
}

// Missing and changed files both drop out, and files only in `now` are ignored, so the result
// equals `wanted` exactly when everything survived.
Files Intact(const Files& wanted, const Files& now) {
    Files intact;
    for (const auto& [path, bytes] : wanted) {
        const auto found = now.find(path);
        if (found != now.end() && found->second == bytes) {
            intact.emplace(path, bytes);
        }
    }
    return intact;
}

std::set<std::string> FsckKinds(const fs::path& image, uint64_t firstSector, uint64_t sectors, const fs::path& scratch,
                                std::string& report) {
    std::set<std::string> kinds;
    const corpus::VolumeFile v{image, firstSector, static_cast<uint32_t>(sectors)};
    if (corpus::FsckClean(v, scratch, report)) {
        return kinds;
    }
    // Being a set, it holds one entry for a problem that many files share.
    for (const std::string& finding : corpus::FsckFindings(report)) {
        kinds.insert(Kind(finding));
    }
    return kinds;
}

// Only the path is cut out and the rest of the line stays, so the dumps of an image and of its
// copy under another name can be compared.
std::string TableDump(const fs::path& image) {
    std::string out;
    (void)test::RunCommand("sfdisk -d " + test::Quote(image) + " 2>/dev/null", out);
    // The device line and the partition names carry the file's path.
    std::string dump;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find(image.string());
        if (at != std::string::npos) {
            line.erase(at, image.string().size());
        }
        dump += line + "\n";
    }
    return dump;
}

std::vector<uint8_t> BootLayout(const fs::path& image, uint64_t firstSector) {
    std::ifstream in(image, std::ios::binary);
    // Starts as zeros, so a file that cannot be opened gives 25 zero bytes, by way of the FAT32
    // branch below.
    std::vector<uint8_t> sector(sectorBytes);
    in.seekg(static_cast<std::streamoff>(firstSector * sectorBytes));
    in.read(reinterpret_cast<char*>(sector.data()), static_cast<std::streamsize>(sector.size()));
    // 0Bh-17h: sector size to the 16-bit FAT size; 20h-23h: the 32-bit
    // total; FAT32 (no 16-bit FAT size): 24h-27h its FAT size, 2Ch-2Fh the
    // root cluster.
    std::vector<uint8_t> fields(sector.begin() + 0x0B, sector.begin() + 0x18);
    fields.insert(fields.end(), sector.begin() + 0x20, sector.begin() + 0x24);
    if (sector[0x16] == 0 && sector[0x17] == 0) {
        fields.insert(fields.end(), sector.begin() + 0x24, sector.begin() + 0x28);
        fields.insert(fields.end(), sector.begin() + 0x2C, sector.begin() + 0x30);
    }
    // 17 bytes for FAT12 and FAT16, 25 for FAT32.
    return fields;
}

// cmp also exits with non-zero when a file cannot be read, so that counts as different.
bool SameBytes(const fs::path& a, const fs::path& b) {
    std::string out;
    return test::RunCommand("cmp -s " + test::Quote(a) + " " + test::Quote(b), out) == 0;
}

// Runs of zeros become holes even where the source has them written out.
bool CopySparse(const fs::path& from, const fs::path& to) {
    std::string out;
    return test::RunCommand("cp --sparse=always " + test::Quote(from) + " " + test::Quote(to), out) == 0;
}

}  // namespace media
