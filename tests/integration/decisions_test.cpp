// What the program decides, pinned: a table of volumes made by mkfs.fat and
// filled by mtools, each damaged in a chosen way and taken through a scripted
// run of the whole wizard.  The session log of the run and the disk it leaves
// must be, byte for byte, what they were when the table was recorded:
// decisions.txt beside this file holds a digest of each.  A change that only
// makes the program faster leaves every line as it is.  A change that means
// to decide otherwise records the table again (TORVA_RECORD_DECISIONS=1 makes
// the test write the file instead of comparing; TORVA_DECISION_LOGS=DIR keeps
// each run's log and disk there to compare by hand) and says why.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host/run.h"
#include "tests/support/files.h"
#include "tests/support/outside_tools.h"

namespace {

namespace fs = std::filesystem;

constexpr uint16_t heads = 255;
constexpr uint16_t sectorsPerTrack = 63;
constexpr uint64_t firstSector = sectorsPerTrack;  // head 1 of cylinder 0

struct Volume {
    const char* name;
    uint16_t cylinders;
    const char* partitionType;  // as sfdisk takes it
    const char* mkfs;           // mkfs.fat options
    int directories;            // under the root, each with `files` files
    int files;
};

// FAT12, a DOS-style FAT16 (one reserved sector, 512 root entries) and
// FAT32 with one-sector clusters, so that every directory of the tree takes
// more than one cluster; the last has enough directories for the recovery
// of lost FAT32 directory clusters to adopt many.
const Volume volumes[] = {
    {"fat12", 1, "01", "-F 12", 3, 12},
    {"fat16", 5, "06", "-F 16 -s 4 -R 1 -r 512 -a", 6, 40},
    {"fat32", 5, "0b", "-F 32 -s 1", 6, 40},
    {"fat32_dirs", 5, "0b", "-F 32 -s 1", 40, 30},
};

enum class Damage {
    None,
    ZeroFat1,      // the first copy cleared
    LostFats,      // both copies cleared but for entries 0 and 1 of each
    BadFatSector,  // the 3rd sector of the first copy cannot be read
    CrossLink,     // a cluster of an early file chained into another's
};

struct Case {
    const char* name;
    const char* volume;
    Damage damage;
    const char* keys;
};

// STEP 1's keys differ with the questions it asks of the volume (mkfs.fat's
// boot sectors lack the marks the kind probes look for: the kind dialog on
// FAT12 and FAT16; their layout is the disk's, so no boot record is rebuilt
// and neither message 33 nor 35 is asked); the rest is the
// whole repair up to the restart, and the quit question for a run that
// stops early.
#define REPAIR "2,r,g,enter,esc,enter,3,enter,4,enter,5,enter,e,enter,esc,y"
const Case cases[] = {
    {"fat12_sound", "fat12", Damage::None, "1,enter,up,enter,enter," REPAIR},
    {"fat12_lost_fats", "fat12", Damage::LostFats, "1,enter,up,enter,enter," REPAIR},
    {"fat16_sound", "fat16", Damage::None, "1,enter,enter,enter," REPAIR},
    {"fat16_zero_fat1", "fat16", Damage::ZeroFat1, "1,enter,enter,enter," REPAIR},
    {"fat16_lost_fats", "fat16", Damage::LostFats, "1,enter,enter,enter," REPAIR},
    {"fat16_bad_fat_sector", "fat16", Damage::BadFatSector, "1,enter,enter,enter," REPAIR},
    {"fat16_cross_link", "fat16", Damage::CrossLink, "1,enter,enter,enter," REPAIR},
    {"fat32_sound", "fat32", Damage::None, "1,enter,enter," REPAIR},
    {"fat32_zero_fat1", "fat32", Damage::ZeroFat1, "1,enter,enter," REPAIR},
    {"fat32_lost_fats", "fat32", Damage::LostFats, "1,enter,enter," REPAIR},
    {"fat32_bad_fat_sector", "fat32", Damage::BadFatSector, "1,enter,enter," REPAIR},
    {"fat32_cross_link", "fat32", Damage::CrossLink, "1,enter,enter," REPAIR},
    {"fat32_dirs_lost_fats", "fat32_dirs", Damage::LostFats, "1,enter,enter," REPAIR},
};
#undef REPAIR

const Volume& VolumeNamed(const std::string& name) {
    for (const Volume& v : volumes) {
        if (name == v.name) {
            return v;
        }
    }
    throw std::invalid_argument("no volume " + name);
}

uint64_t Digest(const std::string& bytes) {
    uint64_t h = 14695981039346656037ull;  // FNV-1a, 64 bits
    for (const char c : bytes) {
        h = (h ^ static_cast<uint8_t>(c)) * 1099511628211ull;
    }
    return h;
}

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string Run(const std::string& command) {
    std::string out;
    const int status = test::RunCommand(command, out);
    if (status != 0) {
        throw std::runtime_error(command + ": " + out);
    }
    return out;
}

// Little-endian field of the boot sector.
uint32_t Field(const std::vector<uint8_t>& disk, size_t offset, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        v = v << 8 | disk[firstSector * 512 + offset + static_cast<size_t>(i)];
    }
    return v;
}

// The disk image, the same bytes whenever it is made: the partition table
// of sfdisk with a fixed identifier, mkfs.fat's invariant volume, and files
// and directories with fixed times copied in by one mcopy.
void MakeVolume(const Volume& v, const test::ScratchDir& scratch, const fs::path& image) {
    const fs::path tree = scratch / "tree";
    fs::remove_all(tree);
    fs::create_directories(tree);
    test::WriteBytes(tree / "README.TXT", test::Pattern(700, 1));
    for (int d = 1; d <= v.directories; ++d) {
        char name[16];
        std::snprintf(name, sizeof name, "D%03d", d);
        fs::create_directories(tree / name);
        for (int f = 1; f <= v.files; ++f) {
            char file[24];
            std::snprintf(file, sizeof file, "F%03d.DAT", f);
            test::WriteBytes(tree / name / file, test::Pattern(static_cast<size_t>((d * 7919 + f * 37) % 3000),
                                                               static_cast<uint32_t>(d * 1000 + f)));
        }
    }
    const uint64_t sectors = uint64_t{v.cylinders} * heads * sectorsPerTrack;
    const std::string img = test::Quote(image);
    Run("find " + test::Quote(tree) + " -exec touch -h -d '2024-05-06 07:08:10' {} +");
    Run("rm -f " + img + " && truncate -s " + std::to_string(sectors * 512) + " " + img);
    Run("printf 'label: dos\\nlabel-id: 0x1234abcd\\nstart=63, type=" + std::string(v.partitionType) +
        "\\n' | sfdisk --quiet " + img);
    Run("mkfs.fat " + std::string(v.mkfs) + " -n DECISIONS -f 2 -M 0xF8 --invariant -g 255/63 -h 63 --offset=63 " +
        img + " " + std::to_string((sectors - firstSector) / 2));
    Run(test::MtoolsEnvironment + "mcopy -s -m " + test::MtoolsImage(image, firstSector) + " " + test::Quote(tree) +
        "/* ::/");
}

// The damage, written into the image; extra machine options for the run.
std::vector<std::string> Damage(Damage damage, const fs::path& image) {
    std::vector<uint8_t> disk = test::ReadBytes(image);
    const uint32_t reserved = Field(disk, 0x0E, 2);
    const uint32_t fats = Field(disk, 0x10, 1);
    uint32_t fatSectors = Field(disk, 0x16, 2);
    const bool fat32 = fatSectors == 0;
    if (fat32) {
        fatSectors = Field(disk, 0x24, 4);
    }
    const uint64_t fat1 = (firstSector + reserved) * 512;
    const uint64_t fatBytes = uint64_t{fatSectors} * 512;
    std::vector<std::string> options;
    switch (damage) {
        case Damage::None: break;
        case Damage::ZeroFat1: std::fill_n(disk.begin() + static_cast<long>(fat1), fatBytes, 0); break;
        case Damage::LostFats:
            for (uint32_t k = 0; k < fats; ++k) {
                const auto at = static_cast<long>(fat1 + k * fatBytes);
                std::fill_n(disk.begin() + at + 8, fatBytes - 8, 0);
            }
            break;
        case Damage::BadFatSector:
            options = {"--bad-sectors", "0:" + std::to_string(firstSector + reserved + 2)};
            break;
        case Damage::CrossLink: {
            // In both copies, cluster 20 (FAT32: 40), among the first files
            // mcopy wrote, is chained into the cluster two further on.
            const uint32_t width = fat32 ? 4 : 2;
            const uint32_t cluster = fat32 ? 40 : 20;
            for (uint32_t k = 0; k < fats; ++k) {
                const uint64_t at = fat1 + k * fatBytes + uint64_t{cluster} * width;
                const uint32_t target = cluster + 2;
                for (uint32_t i = 0; i < width; ++i) {
                    disk[at + i] = static_cast<uint8_t>(target >> (8 * i));
                }
            }
            break;
        }
    }
    test::WriteBytes(image, disk);
    return options;
}

struct Outcome {
    uint64_t log = 0;
    uint64_t disk = 0;
    int status = -1;
};

fs::path TableFile() { return fs::path(TORVA_SOURCE_DIR) / "tests/integration/decisions.txt"; }

// "name status log-digest disk-digest" lines, sorted by name.
std::map<std::string, std::string> ReadTable() {
    std::map<std::string, std::string> table;
    std::ifstream in(TableFile());
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const size_t space = line.find(' ');
        table[line.substr(0, space)] = line.substr(space + 1);
    }
    return table;
}

std::string Line(const Outcome& o) {
    char text[64];
    std::snprintf(text, sizeof text, "%d %016llx %016llx", o.status, static_cast<unsigned long long>(o.log),
                  static_cast<unsigned long long>(o.disk));
    return text;
}

Outcome RunCase(const Case& c, const test::ScratchDir& scratch) {
    const fs::path image = scratch / "disk.img";
    const fs::path log = scratch / "session.log";
    MakeVolume(VolumeNamed(c.volume), scratch, image);
    std::vector<std::string> args = Damage(c.damage, image);
    // The log's start event names the disk: it is always "disk.img", in
    // the scratch directory made the current one for the run.
    const fs::path here = fs::current_path();
    fs::current_path(scratch.path());
    args.insert(args.end(), {"--headless", "--disk", "disk.img", "--keys", c.keys, "--log", "session.log"});
    std::ostringstream out, err;
    Outcome o;
    o.status = host::RunHost(args, out, err);
    fs::current_path(here);
    o.log = Digest(ReadText(log));
    o.disk = Digest(ReadText(image));
    if (const char* keep = std::getenv("TORVA_DECISION_LOGS")) {
        fs::create_directories(keep);
        fs::copy_file(log, fs::path(keep) / (std::string(c.name) + ".log"), fs::copy_options::overwrite_existing);
        fs::copy_file(image, fs::path(keep) / (std::string(c.name) + ".img"), fs::copy_options::overwrite_existing);
    }
    return o;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Decisions : public testing::TestWithParam<Case> {};

// With TORVA_RECORD_DECISIONS each case writes its line into the table
// instead (the cases may run in parallel processes: each rewrites only its
// own line, under an exclusive lock of the file).
void RecordLine(const std::string& name, const std::string& line) {
    const std::string lock = test::Quote(fs::temp_directory_path() / "torva-decisions.lock");
    const std::string file = test::Quote(TableFile());
    Run("flock " + lock + " sh -c \"touch " + file + " && grep -v '^" + name + " ' " + file + " > " + file +
        ".new; echo '" + name + " " + line + "' >> " + file + ".new && sort -o " + file + " " + file +
        ".new && rm -f " + file + ".new\"");
}

TEST_P(Decisions, TheRunDecidesExactlyAsRecorded) {
    if (!test::HaveTools("mkfs.fat mcopy sfdisk")) {
        GTEST_SKIP() << "needs mkfs.fat, mtools and sfdisk";
    }
    const Case& c = GetParam();
    test::ScratchDir scratch("decisions");
    const std::string line = Line(RunCase(c, scratch));
    if (std::getenv("TORVA_RECORD_DECISIONS") != nullptr) {
        RecordLine(c.name, line);
        return;
    }
    const std::map<std::string, std::string> table = ReadTable();
    const auto it = table.find(c.name);
    ASSERT_NE(it, table.end()) << "no recorded line for " << c.name;
    EXPECT_EQ(line, it->second) << "the run decided otherwise than recorded (exit status, log digest, disk digest)";
}

INSTANTIATE_TEST_SUITE_P(Table, Decisions, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

}  // namespace
