// mkvolume: makes a practice disk: a partitioned disk image holding one FAT
// volume (or several), with files, and chosen damage for the repair to find.
//
//   mkvolume --out FILE [--size-mb N | --size SIZE | --geometry C/H/S | --floppy]
//            [--table dos|none|gpt] [--start LBA] [--esp-size SIZE] [--fat 12|16|32]
//            [--style dos5|win95|win95-alt|fat32] [--cluster SECTORS] [--label TEXT]
//            [--serial HEX] [--fragmented] [--logical | --volumes N] [--files DIR] [--sample]
//            [--place-at SIZE] [--damage NAME[=ARGUMENTS]]... [--lost-table]
//
// Disks up to 8032 MB with the DOS table are laid out in whole cylinders as
// DOS lays them out.  Larger disks (to 2 TiB), a given --start, a disk
// without a table (the volume at sector 0) and GUID-partitioned disks take
// their one partition (or two on a GPT disk with --esp-size) from an aligned
// first sector, described by the LBA fields; the image file is sparse, so a
// 64 GB practice disk costs what is written into it.  --place-at puts the
// files and directories from that byte of the volume on.
//
// --volumes N splits the disk into N volumes of the same kind, the first a
// primary partition and the others logical volumes of an extended
// partition; files go into every volume and damage into the first one.
// --lost-table clears the master boot record last, as a wrong dd or an
// "initialising" tool does: the volumes stay and only their table is lost.
//
// Damage, applied in the order given after the files are in place:
//   zero-fat1                 FAT copy 1 cleared
//   zero-fats                 both FAT copies cleared
//   fat2-byte                 the first byte of FAT copy 2 becomes F0h
//   boot                      the volume's boot sector cleared (a FAT32 backup stays)
//   cross-link[=A,B]          file A ends in the last cluster of file B
//   cut-chain[=PATH[:INDEX]]  the link after cluster INDEX (default 0) of PATH is lost
//   lengthen[=PATH]           the chain of PATH goes one cluster too far
//   shorten[=PATH]            the chain of PATH ends one cluster too early
// Without a path, damage picks its entries from the volume: the first files
// with clusters, and for cut-chain the first directory of two clusters.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "data/mbr_code.h"
#include "tools/image/fat_files.h"
#include "tools/image/fat_volume.h"
#include "tools/image/gpt_table.h"
#include "tools/image/image.h"
#include "tools/image/sparse_disk.h"

namespace {

using namespace diskimage;

constexpr const char* kUsage =
    "usage: mkvolume --out FILE [--size-mb N | --size SIZE | --geometry C/H/S | --floppy]\n"
    "                [--table dos|none|gpt] [--start LBA] [--esp-size SIZE] [--fat 12|16|32]\n"
    "                [--style dos5|win95|win95-alt|fat32] [--cluster SECTORS] [--label TEXT]\n"
    "                [--serial HEX] [--fragmented] [--logical | --volumes N] [--files DIR]\n"
    "                [--sample] [--place-at SIZE] [--damage NAME[=ARGUMENTS]]... [--lost-table]\n"
    "damage: zero-fat1, zero-fats, fat2-byte, boot, cross-link[=A,B],\n"
    "        cut-chain[=PATH[:INDEX]], lengthen[=PATH], shorten[=PATH]\n";

constexpr const char* kHelp =
    "Makes a practice disk image (a sparse file): a FAT volume with files and chosen damage.\n"
    "\n"
    "The disk:\n"
    "  --out FILE           the image file to write (required)\n"
    "  --size-mb N          the disk's size in MB (default 64)\n"
    "  --size SIZE          the disk's size with a unit: 1440K, 200M, 16G, 2T (at most 2T)\n"
    "  --geometry C/H/S     a disk of that geometry (at most 1024 cylinders)\n"
    "  --floppy             a 1.44 MB floppy: no table, FAT12, media F0h, 80/2/18 in its BPB\n"
    "  --table dos|none|gpt the partition table: DOS (default), none (the volume at sector 0,\n"
    "                       as on a stick), or GPT (protective MBR, both table copies, an EFI\n"
    "                       system partition)\n"
    "  --start LBA          the partition's first sector (e.g. 2048 or 8192); disks past 8032 MB\n"
    "                       and GPT disks start at 2048 unless told; DOS disks up to 8032 MB\n"
    "                       without it are laid out in whole cylinders\n"
    "  --esp-size SIZE      on a GPT disk: the EFI system partition's size; a basic data\n"
    "                       partition with a volume of its own takes the rest\n"
    "  The entry of a partition from --start carries its LBA fields, saturated CHS fields past\n"
    "  cylinder 1023, and type 0Ch for FAT32, 06h for FAT16 (0Eh when it ends past cylinder\n"
    "  1023), 01h for FAT12.\n"
    "The volume:\n"
    "  --fat 12|16|32       the FAT kind (default 16)\n"
    "  --style NAME         the boot record: dos5, win95, win95-alt, fat32\n"
    "  --cluster SECTORS    sectors per cluster (default by the volume's size, e.g. FAT32:\n"
    "                       4 KB up to 8 GB, 8 KB to 16 GB, 16 KB to 32 GB, 32 KB above)\n"
    "  Volumes of disks from --start or without a table are laid out as mkfs.fat lays them\n"
    "  out: cut to whole tracks, the FATs and the data area on cluster boundaries.\n"
    "  --label TEXT         the volume label (in the boot record and the root directory)\n"
    "  --serial HEX         the volume serial number\n"
    "  --fragmented         chains interleave instead of lying in one run\n"
    "  --logical            the volume in an extended partition behind a small first drive\n"
    "  --volumes N          N volumes of the same kind (damage goes into the first)\n"
    "Files:\n"
    "  --sample             a small tree: README.TXT, DATA/BIG.BIN, DATA/EMPTY.DAT,\n"
    "                       DATA/SUB/DEEP.TXT, DOCS/NOTEnnnn.TXT\n"
    "  --files DIR          copies a host directory (8.3 names) into the root\n"
    "  --place-at SIZE      files and directories go to clusters from this byte of the volume\n"
    "                       on (e.g. 9G: data past 8 GB without writing 8 GB)\n"
    "Damage:\n"
    "  --damage NAME[=ARGUMENTS]  applied in the order given, after the files:\n"
    "    zero-fat1, zero-fats     FAT copy 1, or both, cleared\n"
    "    fat2-byte                the first byte of FAT copy 2 becomes F0h\n"
    "    boot                     the boot sector cleared (a FAT32 backup stays)\n"
    "    cross-link[=A,B]         file A ends in the last cluster of file B\n"
    "    cut-chain[=PATH[:INDEX]] the link after cluster INDEX of PATH is lost\n"
    "    lengthen[=PATH]          the chain of PATH one cluster too long\n"
    "    shorten[=PATH]           the chain of PATH one cluster too short\n"
    "  --lost-table               the master boot record cleared last\n"
    "\n";

[[noreturn]] void Usage(const std::string& problem) {
    if (!problem.empty())
        std::fprintf(stderr, "mkvolume: %s\n", problem.c_str());
    std::fputs(kUsage, stderr);
    std::exit(2);
}

[[noreturn]] void Fail(const std::string& problem) {
    std::fprintf(stderr, "mkvolume: %s\n", problem.c_str());
    std::exit(1);
}

unsigned long Number(const std::string& text, int base, const std::string& what) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, base);
    if (text.empty() || *end != '\0')
        Usage("bad " + what + ": " + text);
    return value;
}

std::pair<std::string, std::string> Split(const std::string& text, char at) {
    const auto colon = text.find(at);
    return colon == std::string::npos ? std::pair{text, std::string()}
                                      : std::pair{text.substr(0, colon), text.substr(colon + 1)};
}

// A size in bytes: a number with an optional unit K, M, G or T (powers of
// 1024), a whole number of sectors.
uint64_t Bytes(const std::string& text, const std::string& what) {
    static constexpr std::pair<char, int> units[] = {{'K', 10}, {'M', 20}, {'G', 30}, {'T', 40}};
    std::string digits = text;
    int shift = 0;
    if (!digits.empty()) {
        for (const auto& [unit, bits] : units) {
            if (digits.back() == unit || digits.back() == unit - 'A' + 'a') {
                shift = bits;
                digits.pop_back();
                break;
            }
        }
    }
    const uint64_t number = Number(digits, 10, what);
    if (number > (uint64_t{1} << (62 - shift)))
        Usage(what + " too large: " + text);
    const uint64_t bytes = number << shift;
    if (bytes % SectorSize != 0)
        Usage(what + " is no whole number of sectors: " + text);
    return bytes;
}

// The heads and sectors per track a BIOS gives a disk of that size: 16
// heads up to 504 MB, 255 above, 63 sectors per track.
uint16_t HeadsForSize(uint64_t sectors) { return sectors <= 1024ull * 16 * 63 ? 16 : 255; }

// The geometry of a disk laid out in whole cylinders.
Geometry GeometryForSize(uint64_t sectors) {
    Geometry g;
    g.heads = HeadsForSize(sectors);
    g.sectors = 63;
    const uint64_t cylinders = sectors / g.SectorsPerCylinder();
    if (cylinders < 2 || cylinders > 1024)
        Usage("a disk laid out in cylinders has 2 to 1024 of them (1 to 8032 MB)");
    g.cylinders = static_cast<uint16_t>(cylinders);
    return g;
}

struct Found {
    std::string path;
    EntryInfo info;
};

// Every entry of the volume, depth first, in directory order.
void Walk(const FatVolume& v, const std::string& dir, std::vector<Found>& out) {
    std::optional<std::vector<EntryInfo>> entries = ListDirectory(v, dir);
    if (!entries)
        return;
    for (const EntryInfo& e : *entries) {
        const std::string path = dir.empty() ? ShortNameText(e.name) : dir + "/" + ShortNameText(e.name);
        out.push_back({path, e});
        if (e.IsDirectory())
            Walk(v, path, out);
    }
}

// The first entry (after `skip` of them) that is a directory or not, and
// has at least `clusters` clusters.
std::string Pick(const FatVolume& v, bool directory, size_t clusters, size_t skip, const std::string& what) {
    std::vector<Found> all;
    Walk(v, "", all);
    for (const Found& f : all) {
        if (f.info.IsDirectory() != directory || ChainOf(v, f.path).size() < clusters)
            continue;
        if (skip-- == 0)
            return f.path;
    }
    Fail("the volume has no " + what + " for this damage");
}

void Damage(FatVolume& v, const std::string& spec) {
    auto [name, argument] = Split(spec, '=');
    std::string error;
    bool done = true;
    if (name == "zero-fat1") {
        ZeroFatCopy(v, 1);
    } else if (name == "zero-fats") {
        ZeroFatCopy(v, 0);
    } else if (name == "fat2-byte") {
        SetFatFirstByte(v, 2, 0xF0);
    } else if (name == "boot") {
        DamagePrimaryBootSector(v);
    } else if (name == "cross-link") {
        auto [a, b] = Split(argument, ',');
        if (a.empty())
            a = Pick(v, false, 1, 0, "two files with clusters");
        if (b.empty())
            b = Pick(v, false, 1, 0, "two files with clusters");
        if (b == a)
            b = Pick(v, false, 1, 1, "two files with clusters");
        done = CrossLinkLastClusters(v, a, b, error);
        name += " " + a + " " + b;
    } else if (name == "cut-chain") {
        auto [path, index] = Split(argument, ':');
        if (path.empty())
            path = Pick(v, true, 2, 0, "directory of two clusters");
        done = CutChainLink(v, path, static_cast<uint32_t>(index.empty() ? 0 : Number(index, 10, "index")), error);
        name += " " + path;
    } else if (name == "lengthen" || name == "shorten") {
        const std::string path = argument.empty() ? Pick(v, false, 1, 0, "file with clusters") : argument;
        done = name == "lengthen" ? LengthenChain(v, path, error) : ShortenChain(v, path, error);
        name += " " + path;
    } else {
        Usage("unknown damage " + name);
    }
    if (!done)
        Fail(name + ": " + error);
    std::printf("  damage: %s\n", name.c_str());
}

enum class Table { Dos, None, Gpt };

struct Request {
    std::string output, filesFrom;
    std::optional<Geometry> geometry;
    uint64_t bytes = uint64_t{64} << 20;
    VolumeOptions options;
    std::optional<BootStyle> style;
    bool fatGiven = false, logical = false, sample = false, lostTable = false, floppy = false;
    unsigned long volumeCount = 1;
    Table table = Table::Dos;
    std::optional<uint64_t> start;
    std::optional<uint64_t> espBytes;
    std::optional<uint64_t> placeAt;
    std::vector<std::string> damage;
};

// One volume's place on the disk and how its partition entry names it.
struct Place {
    uint64_t firstSector = 0;
    uint64_t sectors = 0;
    std::string entry;  // "partition type 0Ch", "GPT EFI system partition", ...
};

Request Parse(const std::vector<std::string>& args) {
    Request r;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& option = args[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size())
                Usage(option + " needs a value");
            return args[++i];
        };
        if (option == "--help") {
            std::fputs(kUsage, stdout);
            std::fputs("\n", stdout);
            std::fputs(kHelp, stdout);
            std::exit(0);
        } else if (option == "--out") {
            r.output = value();
        } else if (option == "--size-mb") {
            const unsigned long megabytes = Number(value(), 10, "size");
            if (megabytes > (1ul << 21))
                Usage("--size-mb is at most 2097152 (2 TiB)");
            r.bytes = uint64_t{megabytes} << 20;
        } else if (option == "--size") {
            r.bytes = Bytes(value(), "size");
        } else if (option == "--geometry") {
            auto [c, rest] = Split(value(), '/');
            auto [h, sectors] = Split(rest, '/');
            Geometry g;
            g.cylinders = static_cast<uint16_t>(Number(c, 10, "geometry"));
            g.heads = static_cast<uint16_t>(Number(h, 10, "geometry"));
            g.sectors = static_cast<uint16_t>(Number(sectors, 10, "geometry"));
            r.geometry = g;
        } else if (option == "--floppy") {
            r.floppy = true;
        } else if (option == "--table") {
            const std::string t = value();
            if (t == "dos")
                r.table = Table::Dos;
            else if (t == "none")
                r.table = Table::None;
            else if (t == "gpt")
                r.table = Table::Gpt;
            else
                Usage("--table is dos, none or gpt");
        } else if (option == "--start") {
            r.start = Number(value(), 10, "start sector");
        } else if (option == "--esp-size") {
            r.espBytes = Bytes(value(), "EFI system partition size");
        } else if (option == "--fat") {
            const std::string bits = value();
            r.fatGiven = true;
            if (bits == "12")
                r.options.fat = FatBits::Fat12;
            else if (bits == "16")
                r.options.fat = FatBits::Fat16;
            else if (bits == "32")
                r.options.fat = FatBits::Fat32;
            else
                Usage("--fat is 12, 16 or 32");
        } else if (option == "--style") {
            const std::string st = value();
            if (st == "dos5")
                r.style = BootStyle::Dos5;
            else if (st == "win95")
                r.style = BootStyle::Win95;
            else if (st == "win95-alt")
                r.style = BootStyle::Win95Alt;
            else if (st == "fat32")
                r.style = BootStyle::Fat32;
            else
                Usage("--style is dos5, win95, win95-alt or fat32");
        } else if (option == "--cluster") {
            r.options.sectorsPerCluster = static_cast<uint8_t>(Number(value(), 10, "cluster size"));
        } else if (option == "--label") {
            r.options.label = value();
        } else if (option == "--serial") {
            r.options.serial = static_cast<uint32_t>(Number(value(), 16, "serial number"));
        } else if (option == "--fragmented") {
            r.options.allocation = Allocation::Fragmented;
        } else if (option == "--logical") {
            r.logical = true;
        } else if (option == "--volumes") {
            r.volumeCount = Number(value(), 10, "volume count");
            if (r.volumeCount < 1 || r.volumeCount > 8)
                Usage("--volumes is 1 to 8");
        } else if (option == "--lost-table") {
            r.lostTable = true;
        } else if (option == "--files") {
            r.filesFrom = value();
        } else if (option == "--sample") {
            r.sample = true;
        } else if (option == "--place-at") {
            r.placeAt = Bytes(value(), "--place-at");
        } else if (option == "--damage") {
            r.damage.push_back(value());
        } else {
            Usage("unknown option " + option);
        }
    }
    if (r.output.empty())
        Usage("--out is required");
    if (r.floppy) {
        if (r.fatGiven && r.options.fat != FatBits::Fat12)
            Usage("a 1.44 MB floppy holds FAT12");
        if (r.table != Table::Dos || r.start || r.geometry)
            Usage("--floppy goes with no --table, --start or --geometry");
        r.options.fat = FatBits::Fat12;
        r.table = Table::None;
        r.bytes = 2880 * SectorSize;
    }
    if (r.geometry && (r.table != Table::Dos || r.start))
        Usage("--geometry makes a disk laid out in cylinders, without --table or --start");
    if (r.espBytes && r.table != Table::Gpt)
        Usage("--esp-size goes with --table gpt");
    r.options.style = r.style.value_or(r.options.fat == FatBits::Fat32   ? BootStyle::Fat32
                                       : r.options.fat == FatBits::Fat12 ? BootStyle::Dos5
                                                                         : BootStyle::Win95);
    return r;
}

// Whether the disk is laid out in whole cylinders as DOS lays it out.
bool InCylinders(const Request& r) {
    return r.geometry || (r.table == Table::Dos && !r.start && r.bytes <= uint64_t{8032} << 20);
}

// Files into the volume, and what it holds printed after the disk's
// description and before its entry's.
void Fill(FatVolume& v, const Request& r, const std::string& disk, const std::string& entry) {
    std::string error;
    if (r.placeAt && !AllocateFrom(v, *r.placeAt, error))
        Fail("--place-at: " + error);
    if (r.sample && !AddSampleTree(v, error))
        Fail(error);
    if (!r.filesFrom.empty() && !AddHostTree(v, r.filesFrom, "", error))
        Fail(error);
    const FatLayout& l = v.layout;
    std::printf("%s: %s, FAT%u volume at sector %u, %u sectors, %s\n", r.output.c_str(), disk.c_str(),
                static_cast<unsigned>(l.fat), v.startLba, l.totalSectors, entry.c_str());
    std::printf("  %u sectors per cluster, %u clusters (%u free), FAT of %u sectors\n", l.sectorsPerCluster,
                l.clusterCount, v.freeClusters, l.fatSectors);
}

// A disk in whole cylinders with DOS partition sectors.
void MakeCylinderDisk(const Request& r) {
    DiskImage image(r.geometry.value_or(GeometryForSize(r.bytes / SectorSize)));
    const Geometry& g = image.geometry();
    const VolumeOptions& options = r.options;
    // The whole disk for the volumes, in the partitions a DOS of their
    // kind gives them: the first primary, the others logical, each with
    // an equal share of the cylinders (the first takes what is left).
    if (r.logical && r.volumeCount > 1)
        Usage("--logical and --volumes do not go together");
    const uint32_t share = g.cylinders / static_cast<uint32_t>(r.volumeCount);
    if (share == 0)
        Usage("the disk has fewer cylinders than volumes");
    auto typeFor = [&](uint32_t sectors) -> uint8_t {
        return options.fat == FatBits::Fat32   ? 0x0B
               : options.fat == FatBits::Fat12 ? 0x01
               : sectors < 65535               ? 0x04
                                               : 0x06;
    };
    DosLayout layout;
    layout.bootCode = MbrBootCode;
    if (r.logical) {
        VolumeSpec spec;
        spec.cylinders = static_cast<uint16_t>(g.cylinders - 1);
        spec.type = typeFor(spec.cylinders * g.SectorsPerCylinder() - g.sectors);
        layout.primary = VolumeSpec{1, 0x01};  // a small first drive in front of the extended partition
        layout.logical.push_back(spec);
    } else {
        VolumeSpec first;
        first.cylinders = static_cast<uint16_t>(g.cylinders - share * (r.volumeCount - 1));
        first.type = typeFor(first.cylinders * g.SectorsPerCylinder() - g.sectors);
        layout.primary = first;
        for (unsigned long i = 1; i < r.volumeCount; ++i) {
            layout.logical.push_back(
                VolumeSpec{static_cast<uint16_t>(share), typeFor(share * g.SectorsPerCylinder() - g.sectors)});
        }
    }
    const BuiltLayout built = BuildDosPartitions(image, layout);
    std::string error;
    if (r.logical) {
        VolumeOptions small;
        small.fat = FatBits::Fat12;
        small.style = BootStyle::Dos5;
        small.label = "FIRST";
        if (!FormatFatVolume(image, built.volumes.front(), small, error))
            Fail("first drive: " + error);
    }
    // The volume the damage goes into: the one volume, or the first of
    // several.
    std::optional<FatVolume> target;
    for (size_t i = r.logical ? 1 : 0; i < built.volumes.size(); ++i) {
        const Volume& place = built.volumes[i];
        VolumeOptions these = options;
        if (r.volumeCount > 1 && i > 0 && !options.label.empty())
            these.label = options.label.substr(0, 9) + std::to_string(i + 1);
        std::optional<FatVolume> v = FormatFatVolume(image, place, these, error);
        if (!v)
            Fail(r.volumeCount > 1 ? "volume " + std::to_string(i + 1) + ": " + error : error);
        char where[64];
        std::snprintf(where, sizeof where, "partition type %02Xh", place.type);
        Fill(*v, r, std::to_string(g.cylinders) + "/" + std::to_string(g.heads) + "/" + std::to_string(g.sectors),
             where);
        if (!target)
            target = v;
    }
    for (const std::string& d : r.damage)
        Damage(*target, d);
    if (r.lostTable) {
        FillSector(image, 0, 0);
        std::printf("  damage: lost table (the master boot record cleared)\n");
    }
    if (!image.Save(r.output, error))
        Fail(error);
}

// Sectors on 1 MiB boundaries, as partitioning tools align partitions: the
// first at or after `lba`, and the last before one at or before `end`.
uint64_t AlignUp(uint64_t lba) { return (lba + 2047) / 2048 * 2048; }
uint64_t LastBeforeBoundary(uint64_t end) { return end / 2048 * 2048 - 1; }

// A disk addressed by its LBA fields: one aligned DOS partition, no table
// at all, or a GUID partition table; held sparse in memory and saved sparse.
void MakeLbaDisk(const Request& r) {
    if (r.logical || r.volumeCount > 1)
        Usage("--logical and --volumes make disks laid out in cylinders (DOS table, up to 8032 MB)");
    const uint64_t sectors = r.bytes / SectorSize;
    if (sectors > (uint64_t{1} << 32))
        Usage("a disk is at most 2 TiB (2^32 sectors)");
    if (r.table == Table::None && r.start)
        Usage("a disk without a table has its volume at sector 0");
    if (r.table == Table::None && r.lostTable)
        Usage("a disk without a table has none to lose");
    VolumeOptions options = r.options;
    options.rule = LayoutRule::Aligned;
    options.heads = HeadsForSize(sectors);
    options.sectorsPerTrack = 63;
    if (r.floppy) {
        // As a formatter makes a 1.44 MB floppy.
        options.heads = 2;
        options.sectorsPerTrack = 18;
        options.media = 0xF0;
        options.rootEntries = 224;
        options.driveNumber = 0x00;
        if (options.sectorsPerCluster == 0)
            options.sectorsPerCluster = 1;
    }

    SparseDisk disk(sectors);
    std::vector<Place> places;
    const uint64_t start = r.start.value_or(2048);
    switch (r.table) {
        case Table::None: places.push_back({0, sectors, "no partition table"}); break;
        case Table::Dos: {
            if (start == 0 || start >= sectors)
                Usage("--start must lie inside the disk, past its master boot record");
            const uint64_t count = std::min<uint64_t>(sectors - start, 0xFFFFFFFFu);
            const bool pastCylinders = start + count > uint64_t{1024} * options.heads * options.sectorsPerTrack;
            const uint8_t type = options.fat == FatBits::Fat32   ? 0x0C
                                 : options.fat == FatBits::Fat12 ? 0x01
                                 : pastCylinders                 ? 0x0E
                                                                 : 0x06;
            uint8_t* mbr = disk.Sector(0);
            std::copy(std::begin(MbrBootCode), std::end(MbrBootCode), mbr);
            StoreLbaEntry(mbr, 0, LbaEntry{type, start, count, true}, options.heads, options.sectorsPerTrack);
            char entry[32];
            std::snprintf(entry, sizeof entry, "partition type %02Xh", type);
            places.push_back({start, count, entry});
            break;
        }
        case Table::Gpt: {
            if (sectors < 4096)
                Usage("a GPT disk has at least 2 MiB");
            const uint64_t last = LastBeforeBoundary(GptLastUsableLba(sectors) + 1);
            std::vector<GptPartition> partitions;
            if (start < GptFirstUsableLba() || start > last)
                Usage("--start must lie in the GPT's usable sectors, from 34 to " + std::to_string(last));
            const uint64_t espLast = r.espBytes ? start + *r.espBytes / SectorSize - 1 : last;
            if (espLast > last || (r.espBytes && AlignUp(espLast + 1) > last))
                Usage("the EFI system partition leaves no room for the basic data partition");
            partitions.push_back({GptPartitionType::EfiSystem, start, espLast});
            places.push_back({start, espLast + 1 - start, "GPT EFI system partition"});
            if (r.espBytes) {
                const uint64_t basic = AlignUp(espLast + 1);
                partitions.push_back({GptPartitionType::BasicData, basic, last});
                places.push_back({basic, last + 1 - basic, "GPT basic data partition"});
            }
            WriteGpt(disk.bytes(), partitions, options.serial);
            break;
        }
    }

    const std::string description =
        std::to_string(sectors) + " sectors (" +
        (sectors % 2048 == 0 ? std::to_string(sectors / 2048) + " MiB), " : std::to_string(sectors / 2) + " KiB), ") +
        std::to_string(options.heads) + " heads, " + std::to_string(options.sectorsPerTrack) + " sectors a track";
    std::optional<FatVolume> target;
    std::string error;
    for (size_t i = 0; i < places.size(); ++i) {
        const Place& place = places[i];
        if (place.sectors > 0xFFFFFFFFu)
            Usage("a FAT volume has fewer than 2^32 sectors: make the disk smaller or give it a table");
        VolumeOptions these = options;
        these.hiddenSectors = static_cast<uint32_t>(place.firstSector);
        if (i > 0 && !options.label.empty())
            these.label = options.label.substr(0, 9) + std::to_string(i + 1);
        std::optional<FatVolume> v = FormatFatVolume(disk.bytes(), static_cast<uint32_t>(place.firstSector),
                                                     static_cast<uint32_t>(place.sectors), these, error);
        if (!v)
            Fail(places.size() > 1 ? place.entry + ": " + error : error);
        Fill(*v, r, description, place.entry);
        if (!target)
            target = v;
    }
    for (const std::string& d : r.damage)
        Damage(*target, d);
    if (r.lostTable) {
        std::fill_n(disk.Sector(0), SectorSize, uint8_t{0});
        std::printf("  damage: lost table (the master boot record cleared)\n");
    }
    if (!disk.Save(r.output, error))
        Fail(error);
}

}  // namespace

int main(int argc, char** argv) {
    const Request request = Parse(std::vector<std::string>(argv + 1, argv + argc));
    try {
        if (InCylinders(request))
            MakeCylinderDisk(request);
        else
            MakeLbaDisk(request);
    } catch (const std::exception& e) {
        Fail(e.what());
    }
    return 0;
}
