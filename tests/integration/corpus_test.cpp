// The repair corpus: FAT volumes no one here wrote (mkfs.fat, filled by
// mtools) and volumes of the project's builder in its DOS 5, Windows 95 and
// FAT32 styles, each inside a partitioned disk image, each damaged in one
// way and repaired by a scripted run of the whole wizard, STEP 1 to STEP 5
// and the restart.  fsck.fat judges the volume afterwards and mtools reads
// every file back byte for byte.  Every run, on a damaged volume or on a
// sound one, must leave each file that was readable before it readable
// after it; where the program would write a boot sector or a FAT that does
// not fit the volume on the disk, STEP 4 or STEP 5 refuses the write.
//
// Each case prints one line: what the damage was, what the run did and
// what was recovered (files and bytes of the volume's total).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "data/mbr_code.h"
#include "tests/support/corpus.h"
#include "tests/support/files.h"
#include "tests/support/outside_tools.h"
#include "tests/support/params.h"
#include "tools/image/fat_files.h"
#include "tools/image/fat_volume.h"
#include "tools/image/image.h"

namespace {

using corpus::FileSet;
using corpus::VolumeFile;
using diskimage::Allocation;
using diskimage::BootStyle;
using diskimage::FatBits;

// ---------------------------------------------------------------------------
// The volumes.

enum class Maker { Mkfs, Builder };

struct Recipe {
    const char* name;
    Maker maker;
    uint16_t cylinders;     // the disk; the volume takes all of it from head 1 of cylinder 0
    uint8_t partitionType;  // 0: the type DOS gives a FAT partition of that size
    const char* mkfs;       // mkfs.fat options (Maker::Mkfs)
    FatBits bits;           // the builder's volume (Maker::Builder), and the kind mkfs.fat must make
    BootStyle style;
    Allocation allocation;
    uint16_t heads = 16;
    uint16_t sectorsPerTrack = 63;
    uint16_t rootEntries = 512;
    bool contiguous = false;  // the tree without the fragmented file, DIR of one cluster
};

// Sizes stay small: 4 MB for FAT12, 20 MB for the small FAT16 volumes, 35 MB
// for FAT32 (the least that keeps one-sector clusters FAT32), and FAT16
// volumes of 128 MB, the least whose 8-sector clusters the boot check
// accepts.  mkfs.fat makes its own layout (aligned, with its cluster size)
// and the DOS one (one reserved sector, 512 root entries, the cluster size
// DOS gives the size); the builder's volumes are fragmented where their
// allocation says so.  dos5_fat12_small has a size (2756 sectors, of a disk
// of 6 cylinders, 9 heads and 52 sectors per track) for which the DOS FAT
// size formula comes out one sector short of the FAT the volume has.
const Recipe recipes[] = {
    {"mkfs_fat12", Maker::Mkfs, 8, 0, "-F 12", FatBits::Fat12, BootStyle::Dos5, Allocation::Contiguous},
    {"mkfs_fat12_dos", Maker::Mkfs, 8, 0, "-F 12 -s 8 -R 1 -r 512 -a", FatBits::Fat12, BootStyle::Dos5,
     Allocation::Contiguous},
    {"mkfs_fat16", Maker::Mkfs, 40, 0, "-F 16", FatBits::Fat16, BootStyle::Win95, Allocation::Contiguous},
    {"mkfs_fat16_dos", Maker::Mkfs, 40, 0, "-F 16 -s 4 -R 1 -r 512 -a", FatBits::Fat16, BootStyle::Win95,
     Allocation::Contiguous},
    {"mkfs_fat16_1s", Maker::Mkfs, 40, 0, "-F 16 -s 1 -R 1 -r 512 -a", FatBits::Fat16, BootStyle::Win95,
     Allocation::Contiguous},
    {"mkfs_fat16_128m", Maker::Mkfs, 261, 0, "-F 16 -s 8 -R 1 -r 512 -a", FatBits::Fat16, BootStyle::Win95,
     Allocation::Contiguous},
    {"mkfs_fat32", Maker::Mkfs, 70, 0x0B, "-F 32 -s 1", FatBits::Fat32, BootStyle::Fat32, Allocation::Contiguous},
    {"dos5_fat12", Maker::Builder, 8, 0, "", FatBits::Fat12, BootStyle::Dos5, Allocation::Fragmented},
    {"dos5_fat12_small", Maker::Builder, 6, 0, "", FatBits::Fat12, BootStyle::Dos5, Allocation::Contiguous, 9, 52},
    {"dos5_fat16", Maker::Builder, 40, 0, "", FatBits::Fat16, BootStyle::Dos5, Allocation::Fragmented},
    {"win95_fat16", Maker::Builder, 40, 0, "", FatBits::Fat16, BootStyle::Win95, Allocation::Fragmented},
    {"win95_fat16_128m", Maker::Builder, 261, 0, "", FatBits::Fat16, BootStyle::Win95, Allocation::Contiguous},
    {"win95_fat16_128m_root1024", Maker::Builder, 261, 0, "", FatBits::Fat16, BootStyle::Win95, Allocation::Contiguous,
     16, 63, 1024},
    {"fat32", Maker::Builder, 70, 0x0B, "", FatBits::Fat32, BootStyle::Fat32, Allocation::Fragmented},
    // Trees whose chains all run in ascending clusters, as a FAT rebuild with
    // no FAT left assumes: nothing fragmented, and directories of one
    // cluster (but on FAT32, where the later clusters of a directory are
    // found again).
    {"mkfs_fat16_contiguous", Maker::Mkfs, 40, 0, "-F 16 -s 4 -R 1 -r 512 -a", FatBits::Fat16, BootStyle::Win95,
     Allocation::Contiguous, 16, 63, 512, true},
    {"mkfs_fat12_contiguous", Maker::Mkfs, 8, 0, "-F 12 -s 8 -R 1 -r 512 -a", FatBits::Fat12, BootStyle::Dos5,
     Allocation::Contiguous, 16, 63, 512, true},
    {"fat32_contiguous", Maker::Builder, 70, 0x0B, "", FatBits::Fat32, BootStyle::Fat32, Allocation::Contiguous},
};

const Recipe& RecipeNamed(const std::string& name) {
    for (const Recipe& r : recipes) {
        if (name == r.name) {
            return r;
        }
    }
    throw std::invalid_argument("no recipe " + name);
}

// The tree every volume gets, sized by its cluster size: files of one to
// several clusters, an empty file, a directory of three clusters holding
// many small files and a subdirectory two levels deep, and on mtools
// volumes a file laid into the hole a deleted file left, so that its chain
// is fragmented (the builder fragments its chains by itself).
struct TreeFile {
    std::string path;
    std::vector<uint8_t> bytes;
};
struct Tree {
    std::vector<std::string> directories;  // parents first
    std::vector<TreeFile> files;           // in the order they are written
    std::string deleted;                   // a file written and deleted before the last one
};

// A seed for a file's contents from its path, so that every file differs.
uint32_t SeedOf(const std::string& path) {
    uint32_t seed = 2166136261u;
    for (const char c : path) {
        seed = (seed ^ static_cast<uint8_t>(c)) * 16777619u;
    }
    return seed;
}

Tree TreeFor(uint32_t clusterBytes, bool contiguous) {
    Tree t;
    auto file = [&](const std::string& path, size_t size) {
        t.files.push_back({path, test::Pattern(size, SeedOf(path))});
    };
    t.directories = {"DIR", "DIR/SUB", "DIR/SUB/DEEPER", "FRAG"};
    file("README.TXT", 200);
    file("BIG.BIN", 7 * clusterBytes + 100);
    file("EMPTY.DAT", 0);
    // Two entries of the first cluster are the dot entries, one names SUB:
    // this many files make DIR three clusters long, or keep it at one.
    const uint32_t perCluster = clusterBytes / 32;
    const uint32_t many = contiguous ? perCluster - 3 : 2 * perCluster + 4;
    for (uint32_t i = 1; i <= many; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "DIR/F%04u.TXT", i);
        file(name, 300 + i);
    }
    file("DIR/SUB/DEEP.BIN", 5 * clusterBytes);
    file("DIR/SUB/DEEPER/LAST.TXT", 1000);
    file("FRAG/A.BIN", 3 * clusterBytes);
    if (contiguous) {
        return t;
    }
    file("FRAG/B.BIN", 3 * clusterBytes - 10);
    file("FRAG/C.BIN", 3 * clusterBytes);
    file("FRAG/D.BIN", 8 * clusterBytes + 1);
    t.deleted = "FRAG/B.BIN";
    return t;
}

std::string BaseName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }
// "DIR/SUB/" of "DIR/SUB/A.TXT"; "" for a file of the root.
std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

FileSet FilesOf(const Tree& t) {
    FileSet files;
    for (const TreeFile& f : t.files) {
        if (f.path != t.deleted) {
            files[f.path] = f.bytes;
        }
    }
    return files;
}

// A volume as made, before any damage: the whole disk image and the files
// it holds.
struct Pristine {
    diskimage::DiskImage disk;
    uint64_t firstSector = 0;
    uint32_t sectors = 0;
    FatBits bits = FatBits::Fat16;
    uint32_t clusterBytes = 0;
    FileSet files;
};

diskimage::BuiltLayout LayOut(diskimage::DiskImage& disk, const Recipe& r) {
    diskimage::DosLayout layout;
    layout.primary = diskimage::VolumeSpec{r.cylinders, r.partitionType};
    layout.bootCode = MbrBootCode;
    return diskimage::BuildDosPartitions(disk, layout);
}

bool FillWithMtools(const VolumeFile& v, const Tree& t, const test::ScratchDir& scratch, std::string& error) {
    std::string out;
    auto run = [&](const std::string& command, const std::string& arguments) {
        if (corpus::MtoolsOn(v, command, arguments, out) != 0) {
            error = command + " " + arguments + ": " + out;
            return false;
        }
        return true;
    };
    for (const std::string& d : t.directories) {
        if (!run("mmd", test::Quote("::/" + d))) {
            return false;
        }
    }
    // The files of one directory go in one mcopy, in their order; in the
    // directory of the deleted file the last one is written after the
    // deletion, into room that begins with the hole it left.
    size_t i = 0;
    while (i < t.files.size()) {
        const std::string dir = DirectoryOf(t.files[i].path);
        std::vector<std::string> hosts;
        bool holdsDeleted = false;
        for (; i < t.files.size() && DirectoryOf(t.files[i].path) == dir; ++i) {
            const TreeFile& f = t.files[i];
            const corpus::fs::path host = scratch / BaseName(f.path);
            corpus::SaveSparse(f.bytes, host);
            hosts.push_back(test::Quote(host));
            holdsDeleted = holdsDeleted || f.path == t.deleted;
        }
        const std::string into = test::Quote("::/" + dir);
        std::string first;
        for (size_t k = 0; k + (holdsDeleted ? 1 : 0) < hosts.size(); ++k) {
            first += hosts[k] + " ";
        }
        if (!run("mcopy", first + into)) {
            return false;
        }
        if (holdsDeleted &&
            (!run("mdel", test::Quote("::/" + t.deleted)) || !run("mcopy", hosts.back() + " " + into))) {
            return false;
        }
    }
    return true;
}

std::unique_ptr<Pristine> Make(const Recipe& r, std::string& error) {
    auto p = std::make_unique<Pristine>(Pristine{
        diskimage::DiskImage(diskimage::Geometry{r.cylinders, r.heads, r.sectorsPerTrack}), 0, 0, r.bits, 0, {}});
    const diskimage::BuiltLayout built = LayOut(p->disk, r);
    const diskimage::Volume& place = built.volumes.at(0);
    p->firstSector = place.firstSector;
    p->sectors = place.sectors;

    if (r.maker == Maker::Builder) {
        diskimage::VolumeOptions o;
        o.fat = r.bits;
        o.style = r.style;
        o.allocation = r.allocation;
        o.label = "CORPUS";
        o.rootEntries = r.rootEntries;
        o.heads = r.heads;
        o.sectorsPerTrack = r.sectorsPerTrack;
        auto v = diskimage::FormatFatVolume(p->disk, place, o, error);
        if (!v) {
            return nullptr;
        }
        p->clusterBytes = v->layout.ClusterBytes();
        Tree t = TreeFor(p->clusterBytes, r.contiguous);
        for (const std::string& d : t.directories) {
            if (!diskimage::AddDirectory(*v, d, error)) {
                return nullptr;
            }
        }
        for (const TreeFile& f : t.files) {
            if (f.path != t.deleted && !diskimage::AddFile(*v, f.path, f.bytes, error)) {
                return nullptr;
            }
        }
        p->files = FilesOf(t);
        return p;
    }

    test::ScratchDir scratch(std::string("corpus-make-") + r.name);
    const corpus::fs::path file = scratch / "disk.img";
    corpus::SaveSparse(p->disk.bytes(), file);
    std::string out;
    const std::string options = std::string(r.mkfs) + " -n CORPUS -f 2 -M 0xF8 --invariant -g " +
                                std::to_string(r.heads) + "/" + std::to_string(r.sectorsPerTrack);
    if (test::MkfsFatAt(file, place.firstSector, place.sectors, options, out) != 0) {
        error = "mkfs.fat " + options + ": " + out;
        return nullptr;
    }
    const VolumeFile v{file, place.firstSector, place.sectors};
    p->disk.bytes() = test::ReadBytes(file);
    auto opened = diskimage::OpenFatVolume(p->disk.bytes(), static_cast<uint32_t>(place.firstSector), error);
    if (!opened) {
        return nullptr;
    }
    if (opened->layout.fat != r.bits) {
        error = "mkfs.fat made another FAT kind";
        return nullptr;
    }
    p->clusterBytes = opened->layout.ClusterBytes();
    const Tree t = TreeFor(p->clusterBytes, r.contiguous);
    if (!FillWithMtools(v, t, scratch, error)) {
        return nullptr;
    }
    p->disk.bytes() = test::ReadBytes(file);
    p->files = FilesOf(t);
    return p;
}

// Each volume is made once and copied for every case that uses it.
const Pristine& PristineOf(const std::string& name) {
    static std::map<std::string, std::unique_ptr<Pristine>> made;
    auto& slot = made[name];
    if (!slot) {
        std::string error;
        slot = Make(RecipeNamed(name), error);
        if (!slot) {
            throw std::runtime_error(name + ": " + error);
        }
    }
    return *slot;
}

// ---------------------------------------------------------------------------
// The damage.

enum class Damage {
    None,
    ZeroFat1,              // FAT copy 1 cleared
    ZeroFats,              // both copies cleared
    CrossLink,             // BIG.BIN loses its last cluster and ends in DEEP.BIN's last one
    LostDirectoryLink,     // DIR's first cluster no longer links to its second, in both copies
    LostLinkAndFat1,       // the same, and copy 1 cleared besides
    FatSizeField,          // the boot sector's FAT size one sector too large
    BootWithBackup,        // FAT32 boot sector cleared, the backup at sector 6 intact
    LostPartitionEntries,  // the four entries of the master boot record cleared
    GarbageMbr,            // the master boot record full of random bytes
};

const char* DamageText(Damage d) {
    switch (d) {
        case Damage::None: return "sound volume";
        case Damage::ZeroFat1: return "FAT copy 1 zeroed";
        case Damage::ZeroFats: return "both FAT copies zeroed";
        case Damage::CrossLink: return "BIG.BIN cross-linked into DIR/SUB/DEEP.BIN";
        case Damage::LostDirectoryLink: return "DIR loses its first link in both copies";
        case Damage::LostLinkAndFat1: return "DIR loses its first link in both copies, then copy 1 zeroed";
        case Damage::FatSizeField: return "the boot sector's FAT size one sector too large";
        case Damage::BootWithBackup: return "boot sector cleared, backup intact";
        case Damage::LostPartitionEntries: return "all four MBR entries zeroed";
        case Damage::GarbageMbr: return "garbage master boot record";
    }
    return "?";
}

bool Apply(Damage d, diskimage::DiskImage& disk, uint64_t firstSector, std::string& error) {
    if (d == Damage::LostPartitionEntries) {
        diskimage::ClearEntries(disk, 0);
        return true;
    }
    if (d == Damage::GarbageMbr) {
        diskimage::GarbageSector(disk, 0, 0x5EED);
        return true;
    }
    auto v = diskimage::OpenFatVolume(disk.bytes(), static_cast<uint32_t>(firstSector), error);
    if (!v) {
        return false;
    }
    switch (d) {
        case Damage::ZeroFat1: diskimage::ZeroFatCopy(*v, 1); return true;
        case Damage::ZeroFats: diskimage::ZeroFatCopy(*v, 0); return true;
        case Damage::CrossLink: return diskimage::CrossLinkLastClusters(*v, "BIG.BIN", "DIR/SUB/DEEP.BIN", error);
        case Damage::LostDirectoryLink: return diskimage::CutChainLink(*v, "DIR", 0, error);
        case Damage::LostLinkAndFat1:
            if (!diskimage::CutChainLink(*v, "DIR", 0, error)) {
                return false;
            }
            diskimage::ZeroFatCopy(*v, 1);
            return true;
        case Damage::BootWithBackup: diskimage::DamagePrimaryBootSector(*v); return true;
        case Damage::FatSizeField: {
            uint8_t* boot = disk.Sector(firstSector);
            const size_t at = v->layout.fat == FatBits::Fat32 ? 0x24 : 0x16;
            boot[at] = static_cast<uint8_t>(boot[at] + 1);
            return true;
        }
        default: return true;
    }
}

// ---------------------------------------------------------------------------
// The cases.

// STEP 1 to STEP 5 and the restart.  The keys of STEP 1 differ from case to
// case (the questions it asks); from the STEP 1 banner on every case is the
// same: Enter acknowledges the banner; STEP 2 rebuilds (r), judges GOOD (g,
// Enter) and is left (Esc, Enter on its banner); STEPs 3 to 5 with their
// banners; the restart (e, Enter).  A run that stops at a refused STEP 4
// meets message 44 (Enter), message 1 for STEP 5 and the restart (Enter
// each), and leaves through the quit question (Esc, y).
const std::string tail = "enter,2,r,g,enter,esc,enter,3,enter,4,enter,5,enter,e,enter,esc,y";

// Keys of STEP 1.  "1" starts it; Enter acknowledges message 5 (the drives
// are found).  A mkfs.fat FAT12 or FAT16 boot sector carries none of the
// marks the kind probes look for, so the kind dialog opens (it is no message
// box and leaves no box event): it starts on WIN 95, Enter takes that, Up
// and Enter take STD DOS.  Messages 33 (the boot code of a WIN 95 rebuild)
// and 35 (a FAT32 FAT size the disk does not show) are asked only for a
// rebuilt boot record; where the disk shows the layout of the record it
// has, none is rebuilt, so no case meets them (the y of fat32Corrected
// would answer 35 with the corrected size).  A lost partition entry asks
// message 30 (n: no diagnostic partition) and 26 (y: the FAT partition
// runs to the disk's last cylinder) before the volumes are examined.
const char* const plain = "1,enter";
const char* const mkfs12 = "1,enter,up,enter";
const char* const mkfs16 = "1,enter,enter";
const char* const fat32Corrected = "1,enter,y";
const char* const lostEntries = "1,enter,n,y";
const char* const lostEntriesMkfs16 = "1,enter,n,y,enter";

enum class Outcome {
    Repaired,  // STEP 1 to STEP 5 and the restart; fsck.fat clean; every file intact
    Sound,     // STEP 1 finds no volume needing work (message 9); nothing written
    Unseen,    // the same, but the damage is there: `loss` says what stays lost
    Refused,   // STEP 4 or STEP 5 refuses a write that does not fit the volume; the volume is unchanged
    Partial,   // STEP 1 to STEP 5; at least `minFiles` files intact; `loss` says what is lost
};

struct Case {
    const char* name;
    const char* recipe;
    Damage damage;
    const char* step1;  // keys from STEP 1 up to its banner
    Outcome outcome;
    const char* loss = "";  // Unseen, Partial: what is lost and why; Refused: why the write is refused
    size_t minFiles = 0;    // Partial
};

// What the damage leaves nothing to recover of.
const char* const zeroFatsLoss =
    "no chain is left in either copy: the rebuild lays each file into consecutive free clusters from its "
    "first, so the fragmented FRAG/D.BIN and, with no recovery of lost directory clusters on FAT12/FAT16, "
    "the files listed in DIR's later clusters are lost, and fsck.fat finds the guessed chains crossing";
const char* const zeroFatsFragmentedLoss =
    "no chain is left in either copy and the builder fragmented every chain: only files of one cluster "
    "(and, on FAT32, those of DIR's later clusters, adopted into the root) come back; fsck.fat finds the "
    "guessed chains crossing";
const char* const crossLinkLoss =
    "BIG.BIN's own last cluster is in no chain: both copies end it in DEEP.BIN's last cluster, the rebuild "
    "keeps a link both copies agree on, so BIG.BIN stays cross-linked (fsck.fat reports the shared "
    "cluster) and its last cluster's bytes are lost";
const char* const unseenDirectoryLoss =
    "STEP 1 finds nothing to repair: the FAT checks walk the chains of files, not of directories, so DIR's "
    "lost second and third clusters and the files listed there are not seen (message 9, nothing written)";

// Why a write is refused.
const char* const fatSizeFieldRefusal =
    "the boot checks of a FAT16 sector have no test of its FAT size, so the sector counts as sound and the FAT "
    "is rebuilt with a size one sector too large, which would reach into the root directory: the copies on "
    "the disk begin elsewhere, STEP 5 refuses it (message 44)";

const Case cases[] = {
    // Never make a volume worse: every sound volume of the corpus.
    {"mkfs_fat12_sound", "mkfs_fat12", Damage::None, mkfs12, Outcome::Sound},
    {"mkfs_fat12_dos_sound", "mkfs_fat12_dos", Damage::None, mkfs12, Outcome::Sound},
    {"mkfs_fat12_as_win95", "mkfs_fat12_dos", Damage::None, mkfs16, Outcome::Sound},
    {"mkfs_fat16_sound", "mkfs_fat16", Damage::None, mkfs16, Outcome::Sound},
    {"mkfs_fat16_dos_sound", "mkfs_fat16_dos", Damage::None, mkfs16, Outcome::Sound},
    {"mkfs_fat16_1s_sound", "mkfs_fat16_1s", Damage::None, mkfs16, Outcome::Sound},
    {"mkfs_fat16_128m_sound", "mkfs_fat16_128m", Damage::None, mkfs16, Outcome::Sound},
    {"mkfs_fat32_sound", "mkfs_fat32", Damage::None, plain, Outcome::Sound},
    {"dos5_fat12_sound", "dos5_fat12", Damage::None, plain, Outcome::Sound},
    {"dos5_fat12_small_sound", "dos5_fat12_small", Damage::None, plain, Outcome::Sound},
    {"dos5_fat16_sound", "dos5_fat16", Damage::None, plain, Outcome::Sound},
    {"win95_fat16_sound", "win95_fat16", Damage::None, plain, Outcome::Sound},
    {"win95_fat16_128m_sound", "win95_fat16_128m", Damage::None, plain, Outcome::Sound},
    {"win95_fat16_128m_root1024_sound", "win95_fat16_128m_root1024", Damage::None, plain, Outcome::Sound},
    {"fat32_sound", "fat32", Damage::None, plain, Outcome::Sound},

    // Volumes of mkfs.fat, filled by mtools.
    {"mkfs_fat12_zero_fat1", "mkfs_fat12_dos", Damage::ZeroFat1, mkfs12, Outcome::Repaired},
    {"mkfs_fat12_zero_fats", "mkfs_fat12_dos", Damage::ZeroFats, mkfs12, Outcome::Partial, zeroFatsLoss, 131},
    {"mkfs_fat12_cross_link", "mkfs_fat12_dos", Damage::CrossLink, mkfs12, Outcome::Partial, crossLinkLoss, 267},
    {"mkfs_fat16_zero_fat1", "mkfs_fat16_dos", Damage::ZeroFat1, mkfs16, Outcome::Repaired},
    {"mkfs_fat16_zero_fats", "mkfs_fat16_dos", Damage::ZeroFats, mkfs16, Outcome::Partial, zeroFatsLoss, 67},
    {"mkfs_fat16_cross_link", "mkfs_fat16_dos", Damage::CrossLink, mkfs16, Outcome::Partial, crossLinkLoss, 139},
    {"mkfs_fat16_aligned_zero_fat1", "mkfs_fat16", Damage::ZeroFat1, mkfs16, Outcome::Repaired},
    {"mkfs_fat16_128m_zero_fats", "mkfs_fat16_128m", Damage::ZeroFats, mkfs16, Outcome::Partial, zeroFatsLoss, 131},
    {"mkfs_fat16_lost_entries", "mkfs_fat16_dos", Damage::LostPartitionEntries, lostEntriesMkfs16, Outcome::Repaired},
    {"mkfs_fat32_zero_fat1", "mkfs_fat32", Damage::ZeroFat1, plain, Outcome::Repaired},
    {"mkfs_fat32_zero_fats", "mkfs_fat32", Damage::ZeroFats, plain, Outcome::Repaired},
    {"mkfs_fat32_zero_fats_corrected", "mkfs_fat32", Damage::ZeroFats, fat32Corrected, Outcome::Repaired},
    {"mkfs_fat32_cross_link", "mkfs_fat32", Damage::CrossLink, plain, Outcome::Partial, crossLinkLoss, 43},
    {"mkfs_fat32_lost_dir_link", "mkfs_fat32", Damage::LostDirectoryLink, plain, Outcome::Unseen, unseenDirectoryLoss},
    {"mkfs_fat32_boot_backup", "mkfs_fat32", Damage::BootWithBackup, plain, Outcome::Repaired},
    {"mkfs_fat32_garbage_mbr", "mkfs_fat32", Damage::GarbageMbr, lostEntries, Outcome::Repaired},

    // Volumes of the builder.
    {"dos5_fat12_zero_fat1", "dos5_fat12", Damage::ZeroFat1, plain, Outcome::Repaired},
    {"dos5_fat12_zero_fats", "dos5_fat12", Damage::ZeroFats, plain, Outcome::Partial, zeroFatsFragmentedLoss, 129},
    {"dos5_fat12_cross_link", "dos5_fat12", Damage::CrossLink, plain, Outcome::Partial, crossLinkLoss, 267},
    {"dos5_fat12_small_zero_fat1", "dos5_fat12_small", Damage::ZeroFat1, plain, Outcome::Repaired},
    {"dos5_fat12_small_zero_fats", "dos5_fat12_small", Damage::ZeroFats, plain, Outcome::Partial, zeroFatsLoss, 133},
    {"dos5_fat16_zero_fats", "dos5_fat16", Damage::ZeroFats, plain, Outcome::Partial, zeroFatsFragmentedLoss, 65},
    {"dos5_fat16_cross_link", "dos5_fat16", Damage::CrossLink, plain, Outcome::Partial, crossLinkLoss, 139},
    {"win95_fat16_zero_fat1", "win95_fat16", Damage::ZeroFat1, plain, Outcome::Repaired},
    {"win95_fat16_zero_fats", "win95_fat16", Damage::ZeroFats, plain, Outcome::Partial, zeroFatsFragmentedLoss, 65},
    {"win95_fat16_128m_zero_fat1", "win95_fat16_128m", Damage::ZeroFat1, plain, Outcome::Repaired},
    {"win95_fat16_128m_zero_fats", "win95_fat16_128m", Damage::ZeroFats, plain, Outcome::Partial, zeroFatsLoss, 133},
    {"win95_fat16_128m_cross_link", "win95_fat16_128m", Damage::CrossLink, plain, Outcome::Partial, crossLinkLoss, 267},
    {"win95_fat16_128m_lost_entries", "win95_fat16_128m", Damage::LostPartitionEntries, lostEntries, Outcome::Repaired},
    {"win95_fat16_128m_garbage_mbr", "win95_fat16_128m", Damage::GarbageMbr, lostEntries, Outcome::Repaired},
    {"win95_fat16_128m_root1024_zero_fat1", "win95_fat16_128m_root1024", Damage::ZeroFat1, plain, Outcome::Repaired},
    {"dos5_fat16_fat_size_field", "dos5_fat16", Damage::FatSizeField, plain, Outcome::Repaired},
    {"win95_fat16_128m_fat_size_field", "win95_fat16_128m", Damage::FatSizeField, plain, Outcome::Refused,
     fatSizeFieldRefusal},
    {"fat32_fat_size_field", "fat32", Damage::FatSizeField, plain, Outcome::Repaired},
    {"mkfs_fat16_contiguous_zero_fats", "mkfs_fat16_contiguous", Damage::ZeroFats, mkfs16, Outcome::Repaired},
    {"mkfs_fat12_contiguous_zero_fats", "mkfs_fat12_contiguous", Damage::ZeroFats, mkfs12, Outcome::Repaired},
    {"fat32_contiguous_zero_fats", "fat32_contiguous", Damage::ZeroFats, plain, Outcome::Repaired},
    {"fat32_zero_fat1", "fat32", Damage::ZeroFat1, plain, Outcome::Repaired},
    {"fat32_zero_fats", "fat32", Damage::ZeroFats, plain, Outcome::Partial, zeroFatsFragmentedLoss, 39},
    {"fat32_cross_link", "fat32", Damage::CrossLink, plain, Outcome::Partial, crossLinkLoss, 43},
    {"fat32_lost_dir_link", "fat32", Damage::LostDirectoryLink, plain, Outcome::Unseen, unseenDirectoryLoss},
    {"fat32_lost_dir_link_zero_fat1", "fat32", Damage::LostLinkAndFat1, plain, Outcome::Repaired},
    {"fat32_boot_backup", "fat32", Damage::BootWithBackup, plain, Outcome::Repaired},
    {"fat32_lost_entries", "fat32", Damage::LostPartitionEntries, lostEntries, Outcome::Repaired},
    {"fat32_garbage_mbr", "fat32", Damage::GarbageMbr, lostEntries, Outcome::Repaired},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Corpus : public testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        if (!test::HaveTools("mkfs.fat fsck.fat mcopy mmd mdel mdir sfdisk")) {
            GTEST_SKIP() << "needs mkfs.fat, fsck.fat, mtools and sfdisk";
        }
    }
};

uint64_t Bytes(const FileSet& files) {
    uint64_t n = 0;
    for (const auto& [path, bytes] : files) {
        n += bytes.size();
    }
    return n;
}

// fsck.fat's findings split into those a case may leave and the others.
struct FsckVerdict {
    bool exitClean = false;
    std::vector<std::string> tolerated;  // each with what it means
    std::vector<std::string> findings;   // everything else
    bool Clean() const { return exitClean || findings.empty(); }
    std::string Text() const {
        std::string t = exitClean          ? "clean"
                        : findings.empty() ? "clean but for"
                                           : std::to_string(findings.size()) + " findings";
        for (const std::string& f : tolerated) {
            t += " [" + f + "]";
        }
        if (!findings.empty()) {
            t += ", the first: " + findings.front();
        }
        return t;
    }
};

FsckVerdict JudgeVolume(const VolumeFile& v, const corpus::fs::path& scratch) {
    FsckVerdict verdict;
    std::string report;
    verdict.exitClean = corpus::FsckClean(v, scratch, report);
    for (const std::string& f : corpus::FsckFindings(report)) {
        // The rebuilt boot record carries the label "TORVA_RBILT", whatever
        // label the root directory holds.
        if (f.rfind("Volume label ", 0) == 0 && f.find("'TORVA_RBILT' stored in boot sector") != std::string::npos) {
            verdict.tolerated.push_back("the rebuilt boot sector's label TORVA_RBILT is not the root's");
        } else if (!verdict.exitClean) {
            verdict.findings.push_back(f);
        }
    }
    return verdict;
}

// The partition entry of the master boot record that starts at `first`.
std::optional<diskimage::PartitionEntry> EntryAt(const corpus::fs::path& image, uint64_t first) {
    const std::vector<uint8_t> mbr = [&] {
        std::ifstream in(image, std::ios::binary);
        std::vector<uint8_t> sector(diskimage::SectorSize);
        in.read(reinterpret_cast<char*>(sector.data()), static_cast<std::streamsize>(sector.size()));
        return sector;
    }();
    for (int i = 0; i < 4; ++i) {
        const diskimage::PartitionEntry e = diskimage::LoadEntry(mbr.data(), i);
        if (e.type != 0 && e.relativeSector == first) {
            return e;
        }
    }
    return std::nullopt;
}

// A number of the first partition line of `sfdisk -d` ("start=  63,").
uint64_t SfdiskField(const std::string& dump, const std::string& field) {
    const size_t at = dump.find(field + "=");
    return at == std::string::npos ? 0 : std::strtoull(dump.c_str() + at + field.size() + 1, nullptr, 10);
}

// The volume's sectors of the image file as they are now.
bool VolumeUnchanged(const corpus::fs::path& image, const std::vector<uint8_t>& before, const Pristine& p) {
    const std::vector<uint8_t> now = test::ReadBytes(image);
    const uint64_t begin = p.firstSector * diskimage::SectorSize;
    const uint64_t end = begin + uint64_t{p.sectors} * diskimage::SectorSize;
    return now.size() >= end && before.size() >= end &&
           std::memcmp(now.data() + begin, before.data() + begin, end - begin) == 0;
}

TEST_P(Corpus, RepairKeepsEveryReadableFile) {
    const Case& c = GetParam();
    const Pristine& p = PristineOf(c.recipe);
    test::ScratchDir scratch("corpus");
    const corpus::fs::path image = scratch / "disk.img";
    const VolumeFile v{image, p.firstSector, p.sectors};

    // The volume as made: fsck.fat finds nothing, mtools reads every file.
    corpus::SaveSparse(p.disk.bytes(), image);
    {
        std::string report;
        ASSERT_TRUE(corpus::FsckClean(v, scratch.path(), report)) << "the corpus volume itself:\n" << report;
        const auto files = corpus::ReadAllFiles(v);
        ASSERT_TRUE(files.has_value());
        ASSERT_EQ(*files, p.files) << "mtools does not read back what the volume was given";
    }

    // The damage, and what is still readable after it.
    diskimage::DiskImage damaged = p.disk;
    std::string error;
    ASSERT_TRUE(Apply(c.damage, damaged, p.firstSector, error)) << error;
    corpus::SaveSparse(damaged.bytes(), image);
    FileSet readableBefore;
    if (const auto files = corpus::ReadAllFiles(v)) {
        for (const auto& [path, bytes] : *files) {
            const auto original = p.files.find(path);
            if (original != p.files.end() && original->second == bytes) {
                readableBefore.emplace(path, bytes);
            }
        }
    }

    const corpus::WizardRun run = corpus::RunWizard(image, std::string(c.step1) + "," + tail, scratch / "session.log");
    const corpus::SessionLog& log = run.log;
    const std::string trail = log.BoxTrail();

    // Every file as mtools reads it now: at its own path, or (the files of
    // lost FAT32 directory clusters) by its name in the root directory.
    FileSet after;
    if (const auto files = corpus::ReadAllFiles(v)) {
        after = *files;
    }
    FileSet recovered;
    std::vector<std::string> missing;
    size_t inRoot = 0;
    for (const auto& [path, bytes] : p.files) {
        auto found = after.find(path);
        if (found == after.end() && p.bits == FatBits::Fat32) {
            found = after.find(BaseName(path));
            inRoot += found != after.end() && found->second == bytes ? 1 : 0;
        }
        if (found != after.end() && found->second == bytes) {
            recovered.emplace(path, bytes);
        } else {
            missing.push_back(path);
        }
    }
    const FsckVerdict fsck = JudgeVolume(v, scratch.path());
    const bool unchanged = VolumeUnchanged(image, damaged.bytes(), p);

    std::string line = std::string(c.name) + ": " + DamageText(c.damage) + "; " + std::to_string(recovered.size()) +
                       "/" + std::to_string(p.files.size()) + " files, " + std::to_string(Bytes(recovered)) + "/" +
                       std::to_string(Bytes(p.files)) + " bytes intact";
    if (inRoot != 0) {
        line += " (" + std::to_string(inRoot) + " of them in the root directory)";
    }
    line += ", " + std::to_string(readableBefore.size()) + " readable before the run; fsck.fat " + fsck.Text() + "; " +
            std::to_string(log.writes) + " sectors written" + (unchanged ? " (the volume unchanged)" : "") +
            "; boxes " + trail;
    if (*c.loss != '\0') {
        line += (c.outcome == Outcome::Refused ? "; refused: " : "; lost: ") + std::string(c.loss);
    }
    std::printf("[ corpus ] %s\n", line.c_str());
    RecordProperty("recovered", line);

    // Never make a volume worse.
    std::vector<std::string> worse;
    for (const auto& [path, bytes] : readableBefore) {
        if (recovered.count(path) == 0) {
            worse.push_back(path);
        }
    }
    EXPECT_TRUE(worse.empty()) << worse.size() << " files readable before the run are not after it, the first "
                               << worse.front();
    EXPECT_EQ(log.failedWrites, 0);

    const bool wentThrough =
        log.restart && log.Completed(1) && log.Completed(2) && log.Completed(3) && log.Completed(4) && log.Completed(5);
    switch (c.outcome) {
        case Outcome::Repaired:
            EXPECT_TRUE(wentThrough) << trail;
            EXPECT_TRUE(fsck.Clean()) << fsck.Text();
            EXPECT_TRUE(missing.empty()) << missing.size() << " files lost, the first " << missing.front();
            break;
        case Outcome::Sound:
        case Outcome::Unseen:
            EXPECT_TRUE(log.Showed(9)) << trail;
            EXPECT_EQ(log.writes, 0);
            if (c.outcome == Outcome::Sound) {
                EXPECT_TRUE(fsck.Clean()) << fsck.Text();
                EXPECT_TRUE(missing.empty());
            }
            break;
        case Outcome::Refused:
            EXPECT_TRUE(log.Showed(44)) << trail;
            EXPECT_TRUE(unchanged) << "a refused repair changed the volume";
            break;
        case Outcome::Partial:
            EXPECT_TRUE(wentThrough) << trail;
            EXPECT_GE(recovered.size(), c.minFiles);
            break;
    }
    if (c.damage == Damage::LostPartitionEntries || c.damage == Damage::GarbageMbr) {
        // STEP 3 wrote the partition sector again: its entry gives the volume
        // its place back.
        const auto entry = EntryAt(image, p.firstSector);
        ASSERT_TRUE(entry.has_value()) << "no partition entry starts at sector " << p.firstSector;
        EXPECT_EQ(entry->totalSectors, p.sectors);
        std::printf("[ corpus ] %s: the rebuilt entry starts at sector %u, %u sectors, type %02Xh\n", c.name,
                    entry->relativeSector, entry->totalSectors, unsigned{entry->type});
        // sfdisk reads the same partition.
        std::string out;
        ASSERT_EQ(test::RunCommand("sfdisk -d " + test::Quote(image), out), 0) << out;
        EXPECT_EQ(SfdiskField(out, "start"), p.firstSector) << out;
        EXPECT_EQ(SfdiskField(out, "size"), p.sectors) << out;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Corpus, testing::ValuesIn(cases), test::ParamName());

}  // namespace
