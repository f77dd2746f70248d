// mkvolume: makes a practice disk: a partitioned disk image holding one FAT
// volume (or several), with files, and chosen damage for the repair to find.
//
//   mkvolume --out FILE [--size-mb N | --geometry C/H/S] [--fat 12|16|32]
//            [--style dos5|win95|win95-alt|fat32] [--cluster SECTORS] [--label TEXT]
//            [--serial HEX] [--fragmented] [--logical | --volumes N] [--files DIR] [--sample]
//            [--damage NAME[=ARGUMENTS]]... [--lost-table]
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
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "data/mbr_code.h"
#include "tools/image/fat_files.h"
#include "tools/image/fat_volume.h"
#include "tools/image/image.h"

namespace {

using namespace diskimage;

[[noreturn]] void Usage(const std::string& problem) {
    if (!problem.empty())
        std::fprintf(stderr, "mkvolume: %s\n", problem.c_str());
    std::fprintf(stderr,
                 "usage: mkvolume --out FILE [--size-mb N | --geometry C/H/S] [--fat 12|16|32]\n"
                 "                [--style dos5|win95|win95-alt|fat32] [--cluster SECTORS] [--label TEXT]\n"
                 "                [--serial HEX] [--fragmented] [--logical | --volumes N] [--files DIR]\n"
                 "                [--sample] [--damage NAME[=ARGUMENTS]]... [--lost-table]\n"
                 "damage: zero-fat1, zero-fats, fat2-byte, boot, cross-link[=A,B],\n"
                 "        cut-chain[=PATH[:INDEX]], lengthen[=PATH], shorten[=PATH]\n");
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

// The geometry a BIOS gives a disk of that size: 16 heads up to 504 MB,
// 255 above, 63 sectors per track.
Geometry GeometryForSize(unsigned long megabytes) {
    const uint64_t sectors = uint64_t{megabytes} * 2048;
    Geometry g;
    g.heads = sectors <= 1024ull * 16 * 63 ? 16 : 255;
    g.sectors = 63;
    const uint64_t cylinders = sectors / g.SectorsPerCylinder();
    if (cylinders < 2 || cylinders > 1024)
        Usage("--size-mb must give 2 to 1024 cylinders (1 to 8032 MB)");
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

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string output, filesFrom;
    std::optional<Geometry> geometry;
    unsigned long megabytes = 64;
    VolumeOptions options;
    std::optional<BootStyle> style;
    bool logical = false, sample = false, lostTable = false;
    unsigned long volumeCount = 1;
    std::vector<std::string> damage;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& option = args[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size())
                Usage(option + " needs a value");
            return args[++i];
        };
        if (option == "--out") {
            output = value();
        } else if (option == "--size-mb") {
            megabytes = Number(value(), 10, "size");
        } else if (option == "--geometry") {
            auto [c, rest] = Split(value(), '/');
            auto [h, s] = Split(rest, '/');
            Geometry g;
            g.cylinders = static_cast<uint16_t>(Number(c, 10, "geometry"));
            g.heads = static_cast<uint16_t>(Number(h, 10, "geometry"));
            g.sectors = static_cast<uint16_t>(Number(s, 10, "geometry"));
            geometry = g;
        } else if (option == "--fat") {
            const std::string bits = value();
            if (bits == "12")
                options.fat = FatBits::Fat12;
            else if (bits == "16")
                options.fat = FatBits::Fat16;
            else if (bits == "32")
                options.fat = FatBits::Fat32;
            else
                Usage("--fat is 12, 16 or 32");
        } else if (option == "--style") {
            const std::string s = value();
            if (s == "dos5")
                style = BootStyle::Dos5;
            else if (s == "win95")
                style = BootStyle::Win95;
            else if (s == "win95-alt")
                style = BootStyle::Win95Alt;
            else if (s == "fat32")
                style = BootStyle::Fat32;
            else
                Usage("--style is dos5, win95, win95-alt or fat32");
        } else if (option == "--cluster") {
            options.sectorsPerCluster = static_cast<uint8_t>(Number(value(), 10, "cluster size"));
        } else if (option == "--label") {
            options.label = value();
        } else if (option == "--serial") {
            options.serial = static_cast<uint32_t>(Number(value(), 16, "serial number"));
        } else if (option == "--fragmented") {
            options.allocation = Allocation::Fragmented;
        } else if (option == "--logical") {
            logical = true;
        } else if (option == "--volumes") {
            volumeCount = Number(value(), 10, "volume count");
            if (volumeCount < 1 || volumeCount > 8)
                Usage("--volumes is 1 to 8");
        } else if (option == "--lost-table") {
            lostTable = true;
        } else if (option == "--files") {
            filesFrom = value();
        } else if (option == "--sample") {
            sample = true;
        } else if (option == "--damage") {
            damage.push_back(value());
        } else {
            Usage("unknown option " + option);
        }
    }
    if (output.empty())
        Usage("--out is required");
    options.style = style.value_or(options.fat == FatBits::Fat32   ? BootStyle::Fat32
                                   : options.fat == FatBits::Fat12 ? BootStyle::Dos5
                                                                   : BootStyle::Win95);
    try {
        DiskImage image(geometry.value_or(GeometryForSize(megabytes)));
        const Geometry& g = image.geometry();
        // The whole disk for the volumes, in the partitions a DOS of their
        // kind gives them: the first primary, the others logical, each with
        // an equal share of the cylinders (the first takes what is left).
        if (logical && volumeCount > 1)
            Usage("--logical and --volumes do not go together");
        const uint32_t share = g.cylinders / static_cast<uint32_t>(volumeCount);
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
        if (logical) {
            VolumeSpec spec;
            spec.cylinders = static_cast<uint16_t>(g.cylinders - 1);
            spec.type = typeFor(spec.cylinders * g.SectorsPerCylinder() - g.sectors);
            layout.primary = VolumeSpec{1, 0x01};  // a small first drive in front of the extended partition
            layout.logical.push_back(spec);
        } else {
            VolumeSpec first;
            first.cylinders = static_cast<uint16_t>(g.cylinders - share * (volumeCount - 1));
            first.type = typeFor(first.cylinders * g.SectorsPerCylinder() - g.sectors);
            layout.primary = first;
            for (unsigned long i = 1; i < volumeCount; ++i) {
                layout.logical.push_back(
                    VolumeSpec{static_cast<uint16_t>(share), typeFor(share * g.SectorsPerCylinder() - g.sectors)});
            }
        }
        const BuiltLayout built = BuildDosPartitions(image, layout);
        std::string error;
        if (logical) {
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
        for (size_t i = logical ? 1 : 0; i < built.volumes.size(); ++i) {
            const Volume& place = built.volumes[i];
            VolumeOptions these = options;
            if (volumeCount > 1 && i > 0 && !options.label.empty())
                these.label = options.label.substr(0, 9) + std::to_string(i + 1);
            std::optional<FatVolume> v = FormatFatVolume(image, place, these, error);
            if (!v)
                Fail(volumeCount > 1 ? "volume " + std::to_string(i + 1) + ": " + error : error);
            if (sample && !AddSampleTree(*v, error))
                Fail(error);
            if (!filesFrom.empty() && !AddHostTree(*v, filesFrom, "", error))
                Fail(error);

            const FatLayout& l = v->layout;
            std::printf("%s: %u/%u/%u, FAT%u volume at sector %llu, %u sectors, partition type %02Xh\n", output.c_str(),
                        g.cylinders, g.heads, g.sectors, static_cast<unsigned>(l.fat),
                        static_cast<unsigned long long>(place.firstSector), l.totalSectors, place.type);
            std::printf("  %u sectors per cluster, %u clusters (%u free), FAT of %u sectors\n", l.sectorsPerCluster,
                        l.clusterCount, v->freeClusters, l.fatSectors);
            if (!target)
                target = v;
        }
        for (const std::string& d : damage)
            Damage(*target, d);
        if (lostTable) {
            FillSector(image, 0, 0);
            std::printf("  damage: lost table (the master boot record cleared)\n");
        }
        if (!image.Save(output, error))
            Fail(error);
    } catch (const std::exception& e) {
        Fail(e.what());
    }
    return 0;
}
