// Writes the seed inputs of every fuzz target into DIR/NAME/: the sound
// volumes and partition chains the targets damage, as their inputs encode
// them, and a few damaged forms made with the image builder's own damage.
// The committed corpora under tests/fuzz/corpus began as this output.
//
//   fuzz_seeds DIR
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "tests/fuzz/fuzz_support.h"
#include "tools/image/fat_files.h"
#include "tools/image/fat_volume.h"
#include "tools/image/image.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

constexpr uint16_t AllEnter = 0x0000;
// Y and Enter in turn: Yes to questions, and every dialog still closes.
constexpr uint16_t YesEnter = 0x1111;
// Y to everything (the partition walk shows no dialog).
constexpr uint16_t AllYes = 0x5555;

void Save(const fs::path& dir, const std::string& name, const Bytes& bytes) {
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// ---- the volume targets ----

// The input that lays `disk`'s sectors of the volume's list over the sound
// volume; with `trim`, chunks equal to the sound volume's at the end are
// left off (the sound sectors stand there anyway).
Bytes VolumeInput(uint8_t selector, uint16_t answers, uint8_t flags, const Bytes& disk, fuzz::SectorList list,
                  bool trim) {
    const fuzz::SoundVolume& v = fuzz::Volume(selector);
    Bytes out{selector, static_cast<uint8_t>(answers), static_cast<uint8_t>(answers >> 8), flags};
    std::vector<Bytes> chunks;
    size_t keep = 0;
    for (const uint32_t relative : v.*list) {
        const uint64_t lba = relative == fuzz::DiskSectorZero ? 0 : uint64_t{v.firstSector} + relative;
        const uint8_t* now = disk.data() + lba * 512;
        chunks.emplace_back(now, now + 512);
        if (!trim || std::memcmp(now, v.image->data() + lba * 512, 512) != 0) {
            keep = chunks.size();
        }
    }
    for (size_t i = 0; i < keep; ++i) {
        out.insert(out.end(), chunks[i].begin(), chunks[i].end());
    }
    return out;
}

// A copy of the sound volume's disk, damaged by `damage`.
Bytes Damaged(uint8_t selector, const std::function<bool(diskimage::FatVolume&, std::string&)>& damage) {
    const fuzz::SoundVolume& v = fuzz::Volume(selector);
    Bytes disk(*v.image);
    std::string error;
    auto volume = diskimage::OpenFatVolume(disk, v.firstSector, error);
    if (!volume || !damage(*volume, error)) {
        std::fprintf(stderr, "%s: %s\n", v.name, error.c_str());
        std::exit(1);
    }
    return disk;
}

void VolumeSeeds(const fs::path& dir, fuzz::SectorList list) {
    for (uint8_t selector = 0; selector < fuzz::VolumeCount; ++selector) {
        Save(dir, "sound-" + std::to_string(selector),
             VolumeInput(selector, AllEnter, 0, *fuzz::Volume(selector).image, list, false));
    }
    struct Damage {
        const char* name;
        std::function<bool(diskimage::FatVolume&, std::string&)> apply;
    };
    const Damage damages[] = {
        {"cross-link",
         [](auto& v, auto& e) { return diskimage::CrossLinkLastClusters(v, "DATA/BIG.BIN", "README.TXT", e); }},
        {"cut-file", [](auto& v, auto& e) { return diskimage::CutChainLink(v, "DATA/BIG.BIN", 1, e); }},
        {"cut-directory", [](auto& v, auto& e) { return diskimage::CutChainLink(v, "DOCS", 0, e); }},
        {"long-chain", [](auto& v, auto& e) { return diskimage::LengthenChain(v, "DATA/BIG.BIN", e); }},
        {"short-chain", [](auto& v, auto& e) { return diskimage::ShortenChain(v, "DATA/BIG.BIN", e); }},
        {"directory-loop",
         [](auto& v, auto&) {
             const auto chain = diskimage::ChainOf(v, "DOCS");
             diskimage::WriteFatEntry(v, chain.back(), chain.front());
             return true;
         }},
        {"zero-copy-1",
         [](auto& v, auto&) {
             diskimage::ZeroFatCopy(v, 1);
             return true;
         }},
    };
    for (const uint8_t selector : {uint8_t{0}, uint8_t{1}, uint8_t{3}}) {
        for (const Damage& d : damages) {
            const std::string name = std::string(d.name) + "-" + std::to_string(selector);
            Save(dir, name, VolumeInput(selector, AllEnter, 0, Damaged(selector, d.apply), list, true));
        }
    }
    // The first FAT sector unreadable, and every question answered Yes.
    Save(dir, "unreadable-fat-1", VolumeInput(1, YesEnter, 0x80, *fuzz::Volume(1).image, list, false));
    Save(dir, "unreadable-fat-3", VolumeInput(3, YesEnter, 0x80, *fuzz::Volume(3).image, list, false));
    // Little memory of either kind.
    for (const uint8_t budget : {uint8_t{1}, uint8_t{2}, uint8_t{3}}) {
        const std::string name = "memory-" + std::to_string(budget) + "-";
        Save(dir, name + "1",
             VolumeInput(1, AllEnter, static_cast<uint8_t>(budget << 5), *fuzz::Volume(1).image, list, true));
        Save(dir, name + "3",
             VolumeInput(3, AllEnter, static_cast<uint8_t>(budget << 5), *fuzz::Volume(3).image, list, true));
    }
}

void BootSeeds(const fs::path& dir) {
    const fuzz::SectorList list = &fuzz::SoundVolume::bootSectors;
    for (uint8_t selector = 0; selector < fuzz::VolumeCount; ++selector) {
        Save(dir, "sound-" + std::to_string(selector),
             VolumeInput(selector, AllEnter, 0, *fuzz::Volume(selector).image, list, false));
    }
    for (const uint8_t selector : {uint8_t{0}, uint8_t{1}, uint8_t{3}}) {
        const Bytes damaged = Damaged(selector, [](auto& v, auto&) {
            diskimage::DamagePrimaryBootSector(v);
            return true;
        });
        Save(dir, "damaged-" + std::to_string(selector), VolumeInput(selector, YesEnter, 0, damaged, list, true));
    }
    // FAT32: a backup that differs from the boot record, and a wrong FAT size.
    Bytes backup = *fuzz::Volume(3).image;
    backup[(uint64_t{fuzz::Volume(3).firstSector} + 6) * 512 + 0x43] ^= 0xFF;
    Save(dir, "backup-differs-3", VolumeInput(3, YesEnter, 0, backup, list, true));
    for (const uint8_t selector : {uint8_t{1}, uint8_t{3}}) {
        Bytes fatSize = *fuzz::Volume(selector).image;
        uint8_t* boot = fatSize.data() + uint64_t{fuzz::Volume(selector).firstSector} * 512;
        if (selector == 3) {
            StoreU32(boot, 0x24, LoadU32(boot, 0x24) + 1);
        } else {
            StoreU16(boot, 0x16, static_cast<uint16_t>(LoadU16(boot, 0x16) + 1));
        }
        Save(dir, "fat-size-" + std::to_string(selector), VolumeInput(selector, YesEnter, 0, fatSize, list, true));
    }
    Save(dir, "memory-3-3", VolumeInput(3, YesEnter, 3 << 5, *fuzz::Volume(3).image, list, true));
    Save(dir, "memory-3-5", VolumeInput(5, YesEnter, 3 << 5, *fuzz::Volume(5).image, list, true));
    // The master boot record's partition type says FAT32 over a FAT16 volume.
    Bytes type = *fuzz::Volume(1).image;
    type[0x1BE + 4] = 0x0B;
    Save(dir, "partition-type-1", VolumeInput(1, AllEnter, 0, type, list, true));
}

// ---- the partition target ----

struct PartitionDisk {
    diskimage::Geometry geometry;
    uint16_t answers;
    int8_t megabytes;
    std::vector<std::pair<diskimage::Chs, Bytes>> sectors;
};

Bytes PartitionInput(const PartitionDisk& d) {
    Bytes out(7);
    StoreU16(out.data(), 0, static_cast<uint16_t>(d.geometry.cylinders - 1));
    out[2] = static_cast<uint8_t>(d.geometry.heads - 1);
    out[3] = static_cast<uint8_t>(d.geometry.sectors - 1);
    StoreU16(out.data(), 4, d.answers);
    out[6] = static_cast<uint8_t>(d.megabytes);
    for (const auto& [chs, bytes] : d.sectors) {
        Bytes record(4);
        StoreU16(record.data(), 0, chs.cylinder);
        record[2] = static_cast<uint8_t>(chs.head);
        record[3] = static_cast<uint8_t>(chs.sector);
        out.insert(out.end(), record.begin(), record.end());
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    return out;
}

// The sectors of the image the walk and the rebuild look at: sectors 1 and
// 2 of heads 0 and 1 of every cylinder (partition sectors, boot sectors,
// first FAT sectors), those that hold anything.
PartitionDisk FromImage(const diskimage::DiskImage& image, uint16_t answers) {
    PartitionDisk d{image.geometry(), answers, 4, {}};
    for (uint16_t c = 0; c < image.geometry().cylinders; ++c) {
        for (uint16_t h = 0; h < 2 && h < image.geometry().heads; ++h) {
            for (uint16_t s = 1; s <= 2; ++s) {
                const diskimage::Chs chs{c, h, s};
                const uint8_t* p = image.Sector(image.Lba(chs));
                if (std::any_of(p, p + 512, [](uint8_t b) { return b != 0; })) {
                    d.sectors.emplace_back(chs, Bytes(p, p + 512));
                }
            }
        }
    }
    return d;
}

diskimage::BuiltLayout Layout(diskimage::DiskImage& image, uint16_t diagnostic, bool format) {
    diskimage::DosLayout layout;
    layout.diagnosticCylinders = diagnostic;
    layout.primary = diskimage::VolumeSpec{10, 0};
    layout.logical = {diskimage::VolumeSpec{8, 0}, diskimage::VolumeSpec{6, 0}, diskimage::VolumeSpec{4, 0}};
    const diskimage::BuiltLayout built = diskimage::BuildDosPartitions(image, layout);
    if (format) {
        for (const diskimage::Volume& v : built.volumes) {
            diskimage::VolumeOptions o;
            o.fat = diskimage::FatBits::Fat12;
            o.style = diskimage::BootStyle::Dos5;
            std::string error;
            if (!diskimage::FormatFatVolume(image, v, o, error)) {
                std::fprintf(stderr, "partition seed: %s\n", error.c_str());
                std::exit(1);
            }
        }
    }
    return built;
}

void PartitionSeeds(const fs::path& dir) {
    const diskimage::Geometry g{32, 16, 63};
    {
        diskimage::DiskImage image(g);
        Layout(image, 0, true);
        Save(dir, "chain", PartitionInput(FromImage(image, AllEnter)));
    }
    {
        diskimage::DiskImage image(g);
        Layout(image, 2, true);
        Save(dir, "diagnostic", PartitionInput(FromImage(image, AllYes)));
    }
    {
        diskimage::DiskImage image(g);
        const diskimage::BuiltLayout built = Layout(image, 0, false);
        diskimage::MakeChainLoop(image, built);
        Save(dir, "loop", PartitionInput(FromImage(image, AllYes)));
    }
    {
        diskimage::DiskImage image(g);
        Layout(image, 0, true);
        diskimage::GarbageSector(image, 0, 7);
        Save(dir, "garbage-mbr", PartitionInput(FromImage(image, AllYes)));
    }
    {
        diskimage::DiskImage image(g);
        Layout(image, 2, true);
        diskimage::ClearEntries(image, 0);
        Save(dir, "lost-entries", PartitionInput(FromImage(image, AllYes)));
    }
    {
        // A lost master boot record over a diagnostic partition of two
        // cylinders whose FAT12 boot sector follows the first track, and a
        // FAT volume from head 0 of cylinder 2, where a rebuilt layout
        // would put it.
        diskimage::DiskImage image(g);
        diskimage::VolumeOptions o;
        o.fat = diskimage::FatBits::Fat12;
        o.style = diskimage::BootStyle::Dos5;
        std::string error;
        const uint32_t perCylinder = g.SectorsPerCylinder();
        if (!diskimage::FormatFatVolume(image.bytes(), g.sectors, 2 * perCylinder - g.sectors, o, error) ||
            !diskimage::FormatFatVolume(image.bytes(), 2 * perCylinder, 8 * perCylinder, o, error)) {
            std::fprintf(stderr, "partition seed: %s\n", error.c_str());
            std::exit(1);
        }
        diskimage::GarbageSector(image, 0, 11);
        PartitionDisk d = FromImage(image, AllYes);
        Save(dir, "diagnostic-boot-sectors", PartitionInput(d));
        // Without the volume behind it, the diagnostic boot sector alone.
        std::erase_if(d.sectors, [](const auto& s) { return s.first.cylinder == 2; });
        Save(dir, "diagnostic-boot-sector", PartitionInput(d));
    }
    {
        // The largest geometry a BIOS reports, one FAT32 partition over it.
        PartitionDisk d{diskimage::Geometry{1024, 255, 63}, AllYes, 4, {}};
        Bytes mbr(512, 0);
        diskimage::PartitionEntry e;
        e.bootFlag = 0x80;
        e.start = {0, 1, 1};
        e.type = 0x0C;
        e.end = {1023, 254, 63};
        e.relativeSector = 63;
        e.totalSectors = 1024u * 255 * 63 - 63;
        diskimage::StoreEntry(mbr.data(), 0, e);
        mbr[510] = 0x55;
        mbr[511] = 0xAA;
        d.sectors.emplace_back(diskimage::Chs{0, 0, 1}, mbr);
        Save(dir, "large-disk", PartitionInput(d));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const fs::path root(argv[1]);
    VolumeSeeds(root / "tree", &fuzz::SoundVolume::fatAndDirectorySectors);
    VolumeSeeds(root / "fat_check", &fuzz::SoundVolume::fatAndDirectorySectors);
    VolumeSeeds(root / "fat_rebuild", &fuzz::SoundVolume::fatAndDirectorySectors);
    BootSeeds(root / "boot");
    BootSeeds(root / "steps");
    PartitionSeeds(root / "partition");
    return 0;
}
