// Repairs of the media people have: disks partitioned by sfdisk, formatted
// by mkfs.fat with its defaults (FAT16 after 8 reserved sectors, 4 KB or
// 32 KB clusters; FAT32 after 32 reserved sectors) or by the project's
// builder in its Windows 95 and FAT32 styles, and filled by mtools.  Each
// volume is damaged in one way and the whole wizard runs on it with Enter
// to every question; fsck.fat judges the volume after it and mtools reads
// every file back.
//
// Cross-linked files come out as fsck.fat -a leaves them: the second cut
// short before the cluster it shares, the volume clean.
//
// The headline repairs bring back every file: both FATs lost (the files
// are unfragmented), the first FAT garbled with the second sound, a FAT32
// boot sector lost with its backup present.  Side by side with `fsck.fat
// -a` on a copy of the same damaged volume, the wizard never brings back
// fewer readable files, and more wherever fsck.fat gives up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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
using diskimage::FatBits;

namespace fs = std::filesystem;

constexpr uint64_t sectorBytes = 512;
// sfdisk gives an image file 255 heads and 63 sectors a track; a disk of
// whole cylinders whose one partition starts at sector 63 and runs to its
// end is what the program takes for a sound partition sector.
constexpr uint64_t cylinderSectors = 255 * 63;
constexpr uint64_t partitionStart = 63;

enum class Maker { Mkfs, Builder };

struct Medium {
    const char* name;
    Maker maker;
    uint32_t cylinders;
    const char* mkfs;  // mkfs.fat options (Maker::Mkfs)
    FatBits bits;
    diskimage::BootStyle style = diskimage::BootStyle::Win95;  // Maker::Builder
};

const Medium media[] = {
    {"mkfs_fat16", Maker::Mkfs, 25, "-F 16", FatBits::Fat16},
    {"mkfs_fat16_32k", Maker::Mkfs, 25, "-F 16 -s 64", FatBits::Fat16},
    {"mkfs_fat32", Maker::Mkfs, 6, "-F 32", FatBits::Fat32},
    {"builder_fat16", Maker::Builder, 25, "", FatBits::Fat16, diskimage::BootStyle::Win95},
    {"builder_fat32", Maker::Builder, 6, "", FatBits::Fat32, diskimage::BootStyle::Fat32},
};

const Medium& MediumNamed(const std::string& name) {
    for (const Medium& m : media) {
        if (name == m.name) {
            return m;
        }
    }
    throw std::invalid_argument("no medium " + name);
}

// The files: unfragmented (each written whole into a fresh volume), a few
// clusters each, in the root, in a directory and a directory below it, each
// directory of one cluster.  The volumes compared with fsck.fat also have a
// directory of many small files that takes several clusters, whose first
// link the damage of a directory link cuts.
struct TreeFile {
    std::string path;
    std::vector<uint8_t> bytes;
};
struct Tree {
    std::vector<std::string> directories;
    std::vector<TreeFile> files;
};

constexpr const char* manyDirectory = "MANY";

Tree TreeFor(uint32_t clusterBytes, bool many) {
    Tree t;
    t.directories = {"DOCS", "DOCS/OLD"};
    uint32_t seed = 1;
    auto file = [&](const std::string& path, size_t size) { t.files.push_back({path, test::Pattern(size, seed++)}); };
    file("README.TXT", 300);
    file("BIG.BIN", 5 * clusterBytes + 17);
    file("EMPTY.DAT", 0);
    for (int i = 1; i <= 6; ++i) {
        file("DOCS/PART" + std::to_string(i) + ".TXT", size_t{700} * static_cast<size_t>(i));
    }
    file("DOCS/OLD/NOTES.TXT", 2 * clusterBytes);
    file("DOCS/OLD/LAST.BIN", 3 * clusterBytes - 5);
    if (many) {
        t.directories.push_back(manyDirectory);
        const uint32_t entries = clusterBytes / 32 + clusterBytes / 64;  // a cluster and a half
        for (uint32_t i = 1; i <= entries; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "%s/M%04u.TXT", manyDirectory, i);
            file(name, 100 + i);
        }
    }
    return t;
}

struct Pristine {
    std::vector<uint8_t> bytes;  // the whole disk image
    uint32_t sectors = 0;        // of the volume
    FileSet files;
};

// The sectors of the medium's volume: from sector 63 to the disk's end.
uint32_t VolumeSectors(const Medium& m) {
    return static_cast<uint32_t>(m.cylinders * cylinderSectors - partitionStart);
}

// The medium's disk as a sparse file, with an sfdisk table of one
// partition of the medium's FAT type from sector 63 to the disk's end.
bool PartitionedDisk(const Medium& m, const fs::path& image, std::string& error) {
    test::MakeSparseFile(image, m.cylinders * cylinderSectors * sectorBytes);
    std::string out;
    const std::string type = m.bits == FatBits::Fat32 ? "c" : "6";
    if (test::RunCommand("printf 'label: dos\\nstart=63, type=" + type + "\\n' | sfdisk -q " + test::Quote(image),
                         out) != 0) {
        error = "sfdisk: " + out;
        return false;
    }
    return true;
}

std::unique_ptr<Pristine> Make(const Medium& m, bool many, std::string& error) {
    test::ScratchDir scratch(std::string("media-make-") + m.name + (many ? "-many" : ""));
    const fs::path image = scratch / "disk.img";
    if (!PartitionedDisk(m, image, error)) {
        return nullptr;
    }
    std::string out;
    auto p = std::make_unique<Pristine>();
    p->sectors = VolumeSectors(m);
    if (m.maker == Maker::Mkfs) {
        if (test::MkfsFatAt(image, partitionStart, p->sectors, std::string(m.mkfs) + " -n MEDIA", out) != 0) {
            error = "mkfs.fat: " + out;
            return nullptr;
        }
        p->bytes = test::ReadBytes(image);
    } else {
        p->bytes = test::ReadBytes(image);
        diskimage::VolumeOptions o;
        o.fat = m.bits;
        o.style = m.style;
        o.label = "MEDIA";
        o.heads = 255;
        if (!diskimage::FormatFatVolume(p->bytes, partitionStart, p->sectors, o, error)) {
            return nullptr;
        }
        test::WriteBytes(image, p->bytes);
    }
    auto opened = diskimage::OpenFatVolume(p->bytes, partitionStart, error);
    if (!opened) {
        return nullptr;
    }
    if (opened->layout.fat != m.bits) {
        error = "another FAT kind was made";
        return nullptr;
    }
    const Tree t = TreeFor(opened->layout.ClusterBytes(), many);
    const VolumeFile v{image, partitionStart, p->sectors};
    for (const std::string& d : t.directories) {
        if (corpus::MtoolsOn(v, "mmd", test::Quote("::/" + d), out) != 0) {
            error = "mmd: " + out;
            return nullptr;
        }
    }
    // The files of one directory in one mcopy, in their order.
    size_t i = 0;
    while (i < t.files.size()) {
        const std::string dir = t.files[i].path.substr(0, t.files[i].path.find_last_of('/') + 1);
        const fs::path hostDir = scratch / ("files" + std::to_string(i));
        fs::create_directories(hostDir);
        std::string hosts;
        for (; i < t.files.size() && t.files[i].path.rfind(dir, 0) == 0 &&
               t.files[i].path.find('/', dir.size()) == std::string::npos;
             ++i) {
            const TreeFile& f = t.files[i];
            const fs::path host = hostDir / f.path.substr(dir.size());
            test::WriteBytes(host, f.bytes);
            hosts += test::Quote(host) + " ";
            p->files[f.path] = f.bytes;
        }
        if (corpus::MtoolsOn(v, "mcopy", hosts + test::Quote("::/" + dir), out) != 0) {
            error = "mcopy: " + out;
            return nullptr;
        }
    }
    p->bytes = test::ReadBytes(image);
    return p;
}

// Each volume is made once, with or without the directory of many files.
const Pristine& PristineOf(const std::string& name, bool many) {
    static std::map<std::pair<std::string, bool>, std::unique_ptr<Pristine>> made;
    auto& slot = made[{name, many}];
    if (!slot) {
        std::string error;
        slot = Make(MediumNamed(name), many, error);
        if (!slot) {
            throw std::runtime_error(name + ": " + error);
        }
    }
    return *slot;
}

enum class Damage { ZeroFats, GarbleFat1, BootSectorLost, LostDirectoryLink, BootRecordsLostAndDirectoryLink };

const char* DamageText(Damage d) {
    switch (d) {
        case Damage::ZeroFats: return "both FAT copies zeroed";
        case Damage::GarbleFat1: return "FAT copy 1 garbled, copy 2 sound";
        case Damage::BootSectorLost: return "boot sector zeroed";
        case Damage::LostDirectoryLink: return "MANY loses the link from its first cluster";
        case Damage::BootRecordsLostAndDirectoryLink:
            return "FAT32 boot sector and its backup zeroed, MANY loses the link from its first cluster";
    }
    return "?";
}

bool Apply(Damage d, std::vector<uint8_t>& disk, std::string& error) {
    auto v = diskimage::OpenFatVolume(disk, partitionStart, error);
    if (!v) {
        return false;
    }
    switch (d) {
        case Damage::ZeroFats: diskimage::ZeroFatCopy(*v, 0); return true;
        case Damage::GarbleFat1: {
            uint32_t seed = 0x6A5B;
            for (uint32_t i = 0; i < v->layout.fatSectors; ++i) {
                uint8_t* sector = disk.data() + (partitionStart + v->layout.FatStart(1) + i) * sectorBytes;
                const std::vector<uint8_t> noise = test::Pattern(sectorBytes, seed++);
                std::copy(noise.begin(), noise.end(), sector);
            }
            return true;
        }
        case Damage::BootSectorLost: diskimage::DamagePrimaryBootSector(*v); return true;
        case Damage::LostDirectoryLink: return diskimage::CutChainLink(*v, manyDirectory, 0, error);
        case Damage::BootRecordsLostAndDirectoryLink: {
            if (!diskimage::CutChainLink(*v, manyDirectory, 0, error)) {
                return false;
            }
            const uint64_t backup = partitionStart + 6;
            std::fill(disk.begin() + static_cast<std::ptrdiff_t>(backup * sectorBytes),
                      disk.begin() + static_cast<std::ptrdiff_t>((backup + 3) * sectorBytes), uint8_t{0});
            diskimage::DamagePrimaryBootSector(*v);
            return true;
        }
    }
    return false;
}

// Every file of the original, byte for byte, at its own path, or (on
// FAT32, where the clusters of lost directories are adopted into the root
// directory) by its name in the root.
//
// Only the original's paths are asked for, in two mcopy commands (one for
// the paths, one for the names in the root), which go on past a file they
// cannot read: a walk of the whole volume could follow what fsck.fat -a
// makes of a lost directory for minutes.  The names of the tree differ, so
// the copies can share a directory.
std::map<std::string, std::vector<uint8_t>> CopiedOut(const VolumeFile& v, const std::vector<std::string>& paths) {
    std::map<std::string, std::vector<uint8_t>> files;
    const test::ScratchDir into("media-files");
    std::string sources;
    for (const std::string& path : paths) {
        sources += test::Quote("::/" + path) + " ";
    }
    std::string out;
    (void)corpus::MtoolsOn(v, "mcopy", "-n -m " + sources + test::Quote(into.path().string() + "/"), out);
    for (const auto& item : fs::directory_iterator(into.path())) {
        if (item.is_regular_file()) {
            files.emplace(item.path().filename().string(), test::ReadBytes(item.path()));
        }
    }
    return files;
}

std::string NameOf(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

size_t Readable(const VolumeFile& v, const FileSet& original, std::vector<std::string>* missing = nullptr) {
    std::vector<std::string> paths, names;
    for (const auto& [path, bytes] : original) {
        paths.push_back(path);
        names.push_back(NameOf(path));
    }
    const auto atPath = CopiedOut(v, paths);
    const auto inRoot = CopiedOut(v, names);
    size_t n = 0;
    for (const auto& [path, bytes] : original) {
        const auto a = atPath.find(NameOf(path));
        const auto b = inRoot.find(NameOf(path));
        if ((a != atPath.end() && a->second == bytes) || (b != inRoot.end() && b->second == bytes)) {
            ++n;
        } else if (missing != nullptr) {
            missing->push_back(path);
        }
    }
    return n;
}

// STEP 1 to STEP 5 and the restart, Enter to every question.  STEP 1: "1",
// then Enter to message 5, to the kind dialog where it opens (mkfs.fat's
// FAT16 boot sectors carry no marks of a kind, nor does a lost one) and to
// message 33 where a FAT16 boot sector is rebuilt; then the banner and the
// other steps as the corpus runs them.
std::string Keys(int step1Enters) {
    std::string keys = "1";
    for (int i = 0; i < step1Enters; ++i) {
        keys += ",enter";
    }
    return keys + ",enter,2,r,g,enter,esc,enter,3,enter,4,enter,5,enter,e,enter,esc,y";
}

int Step1Enters(const Medium& m, Damage d) {
    const bool fat16 = m.bits == FatBits::Fat16;
    const bool kindDialog = fat16 && (m.maker == Maker::Mkfs || d == Damage::BootSectorLost);
    const bool message33 = fat16 && d == Damage::BootSectorLost;
    return 1 + (kindDialog ? 1 : 0) + (message33 ? 1 : 0);
}

struct WizardResult {
    corpus::WizardRun run;
    size_t readable = 0;
    std::vector<std::string> missing;
    bool fsckClean = false;
    std::string fsckReport;
};

WizardResult RunOn(const fs::path& image, const Pristine& p, const Medium& m, Damage d, const test::ScratchDir& s) {
    WizardResult r;
    r.run = corpus::RunWizard(image, Keys(Step1Enters(m, d)), s / "session.log");
    const VolumeFile v{image, partitionStart, p.sectors};
    r.readable = Readable(v, p.files, &r.missing);
    r.fsckClean = corpus::FsckClean(v, s.path(), r.fsckReport);
    return r;
}

bool WentThrough(const corpus::SessionLog& log) {
    return log.restart && log.Completed(1) && log.Completed(2) && log.Completed(3) && log.Completed(4) &&
           log.Completed(5);
}

// fsck.fat's finding a repair may leave: the label of a boot record rebuilt
// from nothing ("TORVA_RBILT"), which is not the root's.
bool OnlyToleratedFindings(const std::string& report) {
    for (const std::string& f : corpus::FsckFindings(report)) {
        const bool label =
            f.rfind("Volume label ", 0) == 0 && f.find("'TORVA_RBILT' stored in boot sector") != std::string::npos;
        if (!label) {
            return false;
        }
    }
    return true;
}

class Media : public testing::Test {
protected:
    void SetUp() override {
        if (!test::HaveTools("sfdisk mkfs.fat fsck.fat mcopy mmd mdir")) {
            GTEST_SKIP() << "needs sfdisk, mkfs.fat, fsck.fat and mtools";
        }
    }
};

struct Headline {
    const char* name;
    const char* medium;
    Damage damage;
    bool many = false;  // the tree with the directory of many files
};

void PrintTo(const Headline& h, std::ostream* os) { *os << h.name; }

class HeadlineRepair : public Media, public testing::WithParamInterface<Headline> {};

TEST_P(HeadlineRepair, BringsBackEveryFile) {
    const Headline& h = GetParam();
    const Medium& m = MediumNamed(h.medium);
    const Pristine& p = PristineOf(h.medium, h.many);
    test::ScratchDir scratch("media-headline");
    std::vector<uint8_t> damaged = p.bytes;
    std::string error;
    ASSERT_TRUE(Apply(h.damage, damaged, error)) << error;
    const fs::path image = scratch / "disk.img";
    corpus::SaveSparse(damaged, image);

    const WizardResult r = RunOn(image, p, m, h.damage, scratch);
    std::printf("[ media ] %s: %s; %zu/%zu files back; boxes %s\n", h.name, DamageText(h.damage), r.readable,
                p.files.size(), r.run.log.BoxTrail().c_str());
    EXPECT_TRUE(WentThrough(r.run.log)) << r.run.log.BoxTrail();
    EXPECT_EQ(r.run.log.failedWrites, 0);
    EXPECT_TRUE(r.missing.empty()) << r.missing.size() << " files lost, the first " << r.missing.front();
    EXPECT_TRUE(r.fsckClean || OnlyToleratedFindings(r.fsckReport)) << r.fsckReport;
}

const Headline headlines[] = {
    {"mkfs_fat16_fats_lost", "mkfs_fat16", Damage::ZeroFats},
    {"mkfs_fat16_32k_fats_lost", "mkfs_fat16_32k", Damage::ZeroFats},
    {"mkfs_fat32_fats_lost", "mkfs_fat32", Damage::ZeroFats},
    {"mkfs_fat16_fat1_garbled", "mkfs_fat16", Damage::GarbleFat1},
    {"mkfs_fat32_fat1_garbled", "mkfs_fat32", Damage::GarbleFat1},
    {"builder_fat16_fat1_garbled", "builder_fat16", Damage::GarbleFat1},
    {"builder_fat32_fat1_garbled", "builder_fat32", Damage::GarbleFat1},
    {"mkfs_fat32_boot_sector_lost", "mkfs_fat32", Damage::BootSectorLost},
    {"builder_fat32_boot_sector_lost", "builder_fat32", Damage::BootSectorLost},
    // No boot record left: the one rebuilt fits by the FAT copies; it is
    // written, and the later clusters of MANY are adopted into the root
    // directory before STEP 5 writes the FAT.
    {"mkfs_fat32_boot_records_lost", "mkfs_fat32", Damage::BootRecordsLostAndDirectoryLink, true},
};
INSTANTIATE_TEST_SUITE_P(Cases, HeadlineRepair, testing::ValuesIn(headlines), test::ParamName());

// Side by side with fsck.fat -a.
struct Comparison {
    const char* name;
    const char* medium;
    Damage damage;
};

void PrintTo(const Comparison& c, std::ostream* os) { *os << c.name; }

class BesideFsck : public Media, public testing::WithParamInterface<Comparison> {};

TEST_P(BesideFsck, NeverFewerReadableFilesAndMoreWhereFsckGivesUp) {
    const Comparison& c = GetParam();
    const Medium& m = MediumNamed(c.medium);
    const Pristine& p = PristineOf(c.medium, true);
    test::ScratchDir scratch("media-beside");
    std::vector<uint8_t> damaged = p.bytes;
    std::string error;
    ASSERT_TRUE(Apply(c.damage, damaged, error)) << error;
    const fs::path image = scratch / "disk.img";
    corpus::SaveSparse(damaged, image);

    // fsck.fat -a on a copy of the damaged volume.
    std::string fsckReport;
    const fs::path repaired = scratch / "fsck.img";
    const int fsckStatus = corpus::FsckRepair(VolumeFile{image, partitionStart, p.sectors}, repaired, fsckReport);
    const size_t byFsck = Readable(VolumeFile{repaired, 0, p.sectors}, p.files);
    // It gives up when it repairs nothing (exit status above 1) or leaves
    // no file of the tree readable.
    const bool fsckGaveUp = fsckStatus > 1 || fsckStatus < 0 || byFsck == 0;

    const WizardResult r = RunOn(image, p, m, c.damage, scratch);
    std::printf("[ media ] %s: %s; the wizard %zu, fsck.fat -a %zu (exit %d%s) of %zu files; boxes %s\n", c.name,
                DamageText(c.damage), r.readable, byFsck, fsckStatus, fsckGaveUp ? ", gave up" : "", p.files.size(),
                r.run.log.BoxTrail().c_str());
    EXPECT_EQ(r.run.log.failedWrites, 0);
    EXPECT_GE(r.readable, byFsck) << "missing: " << (r.missing.empty() ? "" : r.missing.front());
    if (fsckGaveUp) {
        EXPECT_GT(r.readable, byFsck) << fsckReport;
    }
}

const Comparison comparisons[] = {
    {"mkfs_fat16_fats_lost", "mkfs_fat16", Damage::ZeroFats},
    {"mkfs_fat16_fat1_garbled", "mkfs_fat16", Damage::GarbleFat1},
    {"mkfs_fat16_boot_sector_lost", "mkfs_fat16", Damage::BootSectorLost},
    {"mkfs_fat16_directory_link_lost", "mkfs_fat16", Damage::LostDirectoryLink},
    {"mkfs_fat32_fats_lost", "mkfs_fat32", Damage::ZeroFats},
    {"mkfs_fat32_fat1_garbled", "mkfs_fat32", Damage::GarbleFat1},
    {"mkfs_fat32_boot_sector_lost", "mkfs_fat32", Damage::BootSectorLost},
    {"mkfs_fat32_directory_link_lost", "mkfs_fat32", Damage::LostDirectoryLink},
    {"builder_fat16_fats_lost", "builder_fat16", Damage::ZeroFats},
    {"builder_fat16_fat1_garbled", "builder_fat16", Damage::GarbleFat1},
    {"builder_fat16_boot_sector_lost", "builder_fat16", Damage::BootSectorLost},
    {"builder_fat16_directory_link_lost", "builder_fat16", Damage::LostDirectoryLink},
    {"builder_fat32_fats_lost", "builder_fat32", Damage::ZeroFats},
    {"builder_fat32_fat1_garbled", "builder_fat32", Damage::GarbleFat1},
    {"builder_fat32_boot_sector_lost", "builder_fat32", Damage::BootSectorLost},
    {"builder_fat32_directory_link_lost", "builder_fat32", Damage::LostDirectoryLink},
};
INSTANTIATE_TEST_SUITE_P(Cases, BesideFsck, testing::ValuesIn(comparisons), test::ParamName());

// Cross-linked files: on a mkfs.fat volume filled by mcopy, a second file's
// chain led into the clusters of a first file of the same directory (its
// own later clusters freed, or left as a lost chain in the one copy
// edited).  The wizard repairs one copy of the disk and fsck.fat -a another:
// the wizard's volume is clean for fsck.fat, the first file keeps every
// byte, and the second is what fsck.fat makes of it, cut short before the
// cluster it shares.
enum class Copies {
    Both,       // both copies lead the second file astray; its own later clusters are freed
    FirstOnly,  // copy 1 alone, the second file's later clusters left as a lost chain; copy 2 sound
};

struct CrossLinkCase {
    const char* name;
    const char* medium;
    Copies copies;
};

void PrintTo(const CrossLinkCase& c, std::ostream* os) { *os << c.name; }

// FIRST.BIN of six clusters and SECOND.BIN of five in the root, one file in
// a directory.  SECOND.BIN's second cluster is led into FIRST.BIN's fourth.
struct CrossLinkedFiles {
    std::vector<uint8_t> first, second, other;
    uint32_t clusterBytes = 0;
};
constexpr uint32_t keptClusters = 2;

bool MakeCrossLinkedDisk(const CrossLinkCase& c, const fs::path& image, CrossLinkedFiles& files, std::string& error) {
    const Medium& m = MediumNamed(c.medium);
    std::string out;
    if (!PartitionedDisk(m, image, error)) {
        return false;
    }
    if (test::MkfsFatAt(image, partitionStart, VolumeSectors(m), std::string(m.mkfs) + " -n CROSSED", out) != 0) {
        error = "mkfs.fat: " + out;
        return false;
    }
    std::vector<uint8_t> disk = test::ReadBytes(image);
    auto volume = diskimage::OpenFatVolume(disk, partitionStart, error);
    if (!volume) {
        return false;
    }
    const uint32_t cb = volume->layout.ClusterBytes();
    files.clusterBytes = cb;
    files.first = test::Pattern(5 * cb + 100, 11);
    files.second = test::Pattern(4 * cb + 7, 12);
    files.other = test::Pattern(3000, 13);
    const test::ScratchDir hostFiles("media-cross-link-files");
    test::WriteBytes(hostFiles / "FIRST.BIN", files.first);
    test::WriteBytes(hostFiles / "SECOND.BIN", files.second);
    test::WriteBytes(hostFiles / "OTHER.TXT", files.other);
    const VolumeFile v{image, partitionStart, VolumeSectors(m)};
    if (corpus::MtoolsOn(v, "mcopy",
                         test::Quote(hostFiles / "FIRST.BIN") + " " + test::Quote(hostFiles / "SECOND.BIN") + " ::/",
                         out) != 0 ||
        corpus::MtoolsOn(v, "mmd", "::/DIR", out) != 0 ||
        corpus::MtoolsOn(v, "mcopy", test::Quote(hostFiles / "OTHER.TXT") + " ::/DIR/", out) != 0) {
        error = "mtools: " + out;
        return false;
    }

    disk = test::ReadBytes(image);
    volume = diskimage::OpenFatVolume(disk, partitionStart, error);
    if (!volume) {
        return false;
    }
    const std::vector<uint32_t> first = diskimage::ChainOf(*volume, "FIRST.BIN");
    const std::vector<uint32_t> second = diskimage::ChainOf(*volume, "SECOND.BIN");
    if (first.size() != 6 || second.size() != 5) {
        error = "the files do not have the clusters the damage needs";
        return false;
    }
    const uint32_t copy = c.copies == Copies::Both ? 0 : 1;
    diskimage::WriteFatEntry(*volume, second[keptClusters - 1], first[3], copy);
    if (c.copies == Copies::Both) {
        for (size_t i = keptClusters; i < second.size(); ++i) {
            diskimage::WriteFatEntry(*volume, second[i], 0, 0);
        }
    }
    test::WriteBytes(image, disk);
    return true;
}

class CrossLinkRepair : public Media, public testing::WithParamInterface<CrossLinkCase> {};

TEST_P(CrossLinkRepair, TheSecondFileEndsBeforeTheSharedClusterAsFsckLeavesIt) {
    const CrossLinkCase& c = GetParam();
    const Medium& m = MediumNamed(c.medium);
    test::ScratchDir scratch("media-cross-link");
    const fs::path image = scratch / "disk.img";
    CrossLinkedFiles files;
    std::string error;
    ASSERT_TRUE(MakeCrossLinkedDisk(c, image, files, error)) << error;
    const VolumeFile v{image, partitionStart, VolumeSectors(m)};

    std::string fsckReport;
    const fs::path byFsck = scratch / "fsck.img";
    ASSERT_LE(corpus::FsckRepair(v, byFsck, fsckReport), 1) << fsckReport;
    const auto secondByFsck = corpus::ReadFileBack(VolumeFile{byFsck, 0, VolumeSectors(m)}, "SECOND.BIN");
    ASSERT_TRUE(secondByFsck.has_value()) << fsckReport;

    // STEP 1 asks what it asks of any damage to the FAT alone.
    const corpus::WizardRun run =
        corpus::RunWizard(image, Keys(Step1Enters(m, Damage::ZeroFats)), scratch / "session.log");
    EXPECT_TRUE(WentThrough(run.log)) << run.log.BoxTrail();
    EXPECT_EQ(run.log.failedWrites, 0);
    std::string report;
    const bool clean = corpus::FsckClean(v, scratch.path(), report);
    EXPECT_TRUE(clean || OnlyToleratedFindings(report)) << report;
    EXPECT_EQ(corpus::ReadFileBack(v, "FIRST.BIN"), files.first);
    EXPECT_EQ(corpus::ReadFileBack(v, "DIR/OTHER.TXT"), files.other);
    const auto second = corpus::ReadFileBack(v, "SECOND.BIN");
    EXPECT_EQ(second, secondByFsck) << "the second file as fsck.fat -a leaves it";
    const size_t kept = size_t{keptClusters} * files.clusterBytes;
    EXPECT_EQ(second,
              std::vector<uint8_t>(files.second.begin(), files.second.begin() + static_cast<std::ptrdiff_t>(kept)))
        << "its clusters before the shared one";
    std::printf("[ media ] %s: SECOND.BIN %zu of %zu bytes back, as by fsck.fat -a; fsck.fat -n %s\n", c.name,
                second ? second->size() : 0, files.second.size(), clean ? "clean" : "finds only the free count");
}

const CrossLinkCase crossLinks[] = {
    {"mkfs_fat16_both_copies", "mkfs_fat16", Copies::Both},
    {"mkfs_fat16_first_copy_only", "mkfs_fat16", Copies::FirstOnly},
    {"mkfs_fat32_both_copies", "mkfs_fat32", Copies::Both},
    {"mkfs_fat32_first_copy_only", "mkfs_fat32", Copies::FirstOnly},
};
INSTANTIATE_TEST_SUITE_P(Cases, CrossLinkRepair, testing::ValuesIn(crossLinks), test::ParamName());

}  // namespace
