// GUID partition tables made by sgdisk, read as the program reads them:
// both copies checked by their CRC32, the FAT-capable entries listed, a
// damaged copy passed over for the other; their FAT volumes examined and
// repaired by the whole wizard, which never writes outside them.
#include "disk/gpt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/context.h"
#include "disk/bios.h"
#include "mem/memory.h"
#include "platform/bytes.h"
#include "platform/disk.h"
#include "tests/support/corpus.h"
#include "tests/support/files.h"
#include "tests/support/media.h"
#include "tests/support/outside_tools.h"
#include "tests/support/params.h"
#include "tests/support/test_machine.h"
#include "tests/support/wizard_driver.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t diskSectors = 128 * 2048;  // 128 MiB

// A sparse disk image whose GPT sgdisk made: an EFI system partition, a
// Linux partition, a basic data partition.
struct GptDisk {
    GptDisk() {
        test::MakeSparseFile(path(), diskSectors * 512);
        std::string out;
        ok = test::RunCommand(
                 "sgdisk -n 1:2048:+32M -t 1:ef00 -n 2:0:+16M -t 2:8300 -n 3:0:0 -t 3:0700 " + test::Quote(path()),
                 out) == 0;
        EXPECT_TRUE(ok) << out;
    }
    fs::path path() const { return dir / "gpt.img"; }
    void Flip(uint64_t lba, size_t offset) {
        std::vector<uint8_t> byte = test::ReadBytesAt(path(), lba * 512 + offset, 1);
        byte[0] ^= 0x20;
        EXPECT_TRUE(test::WriteBytesAt(path(), lba * 512 + offset, byte));
    }
    // The table as the program reads it from BIOS disk 80h.
    bool Read(GptContents& contents) {
        test::TestMachine t;
        pc::DiskOptions options;
        options.disks = {pc::DiskSpec{path().string(), {}}};
        EXPECT_EQ(pc::AttachDisks(t.machine, options), "");
        AppContext ctx{};
        uint16_t index = 0;
        EXPECT_EQ(CreatePhysicalDrive(&ctx, 0x80, &index), 0);
        const auto* drive = static_cast<const PhysicalDrive*>(ctx.physicalDrives->data);
        EXPECT_EQ(DiskTotalSectors(drive), diskSectors);
        const bool read = ReadGpt(drive, DiskTotalSectors(drive), &contents);
        ListFreeAll(ctx.physicalDrives);
        EXPECT_TRUE(t.Events("write").empty());
        return read;
    }

    test::ScratchDir dir;
    bool ok = false;
};

class Gpt : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::HaveTools("sgdisk")) {
            GTEST_SKIP() << "needs sgdisk";
        }
    }
};

void ExpectTheFatEntries(const GptContents& c) {
    ASSERT_EQ(c.volumeCount, 2);
    EXPECT_EQ(c.volumes[0].firstLba, 2048u);
    EXPECT_EQ(c.volumes[0].lastLba, 2048u + 32 * 2048 - 1);
    EXPECT_EQ(c.volumes[0].type, GptVolumeType::EfiSystem);
    EXPECT_EQ(c.volumes[0].entryIndex, 0);
    EXPECT_EQ(c.volumes[1].firstLba, 2048u + 48 * 2048);
    EXPECT_EQ(c.volumes[1].type, GptVolumeType::BasicData);
    EXPECT_EQ(c.volumes[1].entryIndex, 2);
}

TEST_F(Gpt, BothCopiesAreCheckedAndTheFatCapableEntriesListed) {
    GptDisk disk;
    ASSERT_TRUE(disk.ok);
    GptContents c;
    ASSERT_TRUE(disk.Read(c));
    EXPECT_TRUE(c.primarySound);
    EXPECT_TRUE(c.backupSound);
    ExpectTheFatEntries(c);
}

TEST_F(Gpt, ADamagedCopyIsPassedOverForTheOther) {
    struct Case {
        const char* what;
        uint64_t lba;
        size_t offset;
        bool primary, backup;
    } cases[] = {
        {"primary header", 1, 40, false, true},
        {"primary entries", 2, 32, false, true},
        {"backup header", diskSectors - 1, 40, true, false},
        {"backup entries", diskSectors - 33, 32, true, false},
    };
    for (const Case& k : cases) {
        GptDisk disk;
        ASSERT_TRUE(disk.ok);
        disk.Flip(k.lba, k.offset);
        GptContents c;
        ASSERT_TRUE(disk.Read(c)) << k.what;
        EXPECT_EQ(c.primarySound, k.primary) << k.what;
        EXPECT_EQ(c.backupSound, k.backup) << k.what;
        ExpectTheFatEntries(c);
    }
    GptDisk both;
    ASSERT_TRUE(both.ok);
    both.Flip(1, 40);
    both.Flip(diskSectors - 1, 40);
    GptContents c;
    EXPECT_FALSE(both.Read(c));
    EXPECT_EQ(c.volumeCount, 0);
}

TEST(Crc32, MatchesTheCheckValueOfTheStandard) {
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(Crc32(digits, sizeof digits), 0xCBF43926u);
    EXPECT_EQ(Crc32(digits, 0), 0u);
}

// A GPT disk of 192 MiB made by sgdisk, whose volumes mkfs.fat and mtools
// made: an EFI system partition of 64 MiB in FAT32 with a loader in
// EFI/BOOT, a Linux partition of 16 MiB (its sectors a pattern), and a basic
// data partition in FAT16 with files in a subdirectory.
struct EspDisk {
    static constexpr uint64_t sectors = 192 * 2048;
    static constexpr uint64_t espFirst = 2048, espSectors = 64 * 2048;
    static constexpr uint64_t linuxFirst = espFirst + espSectors, linuxSectors = 16 * 2048;
    static constexpr uint64_t dataFirst = linuxFirst + linuxSectors;

    test::ScratchDir dir{"esp"};
    fs::path image = dir / "gpt.img";
    corpus::FileSet espFiles, dataFiles;
    uint64_t dataSectors = 0;
    bool ok = false;
    std::string out;

    EspDisk() {
        test::MakeSparseFile(image, sectors * 512);
        ok = test::RunCommand(
                 "sgdisk -n 1:2048:+64M -t 1:ef00 -n 2:0:+16M -t 2:8300 -n 3:0:0 -t 3:0700 " + test::Quote(image),
                 out) == 0;
        dataSectors = (sectors - 34 - dataFirst) & ~uint64_t{1};
        ok = ok && test::MkfsFatAt(image, espFirst, espSectors, "-F 32 -s 1", out) == 0 &&
             test::MkfsFatAt(image, dataFirst, dataSectors, "-F 16", out) == 0 &&
             Put(espFirst, espFiles, "::/EFI", {}) && Put(espFirst, espFiles, "::/EFI/BOOT", {}) &&
             Put(espFirst, espFiles, "EFI/BOOT/BOOTX64.EFI", test::Pattern(60000, 4)) &&
             Put(espFirst, espFiles, "STARTUP.NSH", test::Pattern(90, 5)) &&
             Put(dataFirst, dataFiles, "::/PHOTOS", {}) &&
             Put(dataFirst, dataFiles, "PHOTOS/A.JPG", test::Pattern(40000, 6)) &&
             Put(dataFirst, dataFiles, "NOTES.TXT", test::Pattern(1200, 7));
        ok = ok && test::WriteBytesAt(image, linuxFirst * 512, test::Pattern(linuxSectors * 512, 8));
    }
    bool Put(uint64_t first, corpus::FileSet& files, const std::string& path, const std::vector<uint8_t>& bytes) {
        if (path.rfind("::/", 0) != 0) {
            files[path] = bytes;
        }
        return test::MtoolsPut(image, first, path, bytes, dir / "put.bin", out) == 0;
    }
    corpus::VolumeFile Esp() const { return {image, espFirst, static_cast<uint32_t>(espSectors)}; }
    corpus::VolumeFile Data() const { return {image, dataFirst, static_cast<uint32_t>(dataSectors)}; }
    std::vector<uint8_t> Read(uint64_t lba, uint64_t count) const {
        return test::ReadBytesAt(image, lba * 512, count * 512);
    }
    void Write(uint64_t lba, const std::vector<uint8_t>& bytes) const {
        EXPECT_TRUE(test::WriteBytesAt(image, lba * 512, bytes));
    }
};

corpus::SessionLog RunWizard(const fs::path& image, test::Answers answers) {
    const test::DrivenRun run = test::DriveWizard({image}, answers);
    EXPECT_EQ(run.attachError, "");
    EXPECT_NE(run.status, 3);
    return run.log;
}

// The first sector where two files of the same size differ outside sectors
// [skip, skip + count), or -1.
int64_t FirstDifferenceOutside(const fs::path& a, const fs::path& b, uint64_t skip, uint64_t count) {
    if (fs::file_size(a) != fs::file_size(b)) {
        return 0;
    }
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::vector<char> p(512), q(512);
    const uint64_t sectors = fs::file_size(a) / 512;
    for (uint64_t lba = 0; lba < sectors; ++lba) {
        x.read(p.data(), 512);
        y.read(q.data(), 512);
        if (!x || !y || ((lba < skip || lba >= skip + count) && p != q)) {
            return static_cast<int64_t>(lba);
        }
    }
    return -1;
}

TEST_F(Gpt, ItsSoundFatVolumesAreExaminedAndTheDiskComesOutUnchangedUnderEitherAnswer) {
    if (!test::HaveTools("mkfs.fat mcopy mmd cmp")) {
        GTEST_SKIP() << "needs mkfs.fat and mtools";
    }
    for (const test::Answers answers : {test::Answers::Enter, test::Answers::Yes}) {
        EspDisk disk;
        ASSERT_TRUE(disk.ok) << disk.out;
        const fs::path before = disk.dir / "before.img";
        ASSERT_TRUE(media::CopySparse(disk.image, before));
        const corpus::SessionLog log = RunWizard(disk.image, answers);
        EXPECT_TRUE(log.Showed(9)) << log.BoxTrail();  // nothing to repair
        EXPECT_EQ(log.writes, 0);
        ASSERT_FALSE(log.drives.empty());
        const std::string& drives = log.drives.back();
        EXPECT_NE(drives.find("\"start\":2048,\"kind\":48"), std::string::npos) << drives;
        EXPECT_NE(drives.find("\"start\":" + std::to_string(EspDisk::dataFirst)), std::string::npos) << drives;
        EXPECT_TRUE(media::SameBytes(disk.image, before)) << test::AnswersName(answers);
    }
}

// The EFI system partition damaged: STEP 3 has no partition sector to
// write; the repair writes inside the partition alone, so the protective
// MBR, both tables and the other partitions stay byte for byte, and sgdisk
// finds nothing wrong with the table after.
TEST_F(Gpt, ADamagedEfiSystemPartitionIsRepairedAndNothingOutsideItWritten) {
    if (!test::HaveTools("mkfs.fat fsck.fat mcopy mmd")) {
        GTEST_SKIP() << "needs mkfs.fat, fsck.fat and mtools";
    }
    struct Damage {
        const char* what;
        bool bothCopies;  // else the first copy garbled
    };
    for (const Damage damage : {Damage{"both FATs zeroed", true}, Damage{"the first FAT copy garbled", false}}) {
        EspDisk disk;
        ASSERT_TRUE(disk.ok) << disk.out;
        const std::vector<uint8_t> boot = disk.Read(EspDisk::espFirst, 1);
        const uint16_t reserved = LoadU16(boot.data(), 14);
        const uint32_t fatSectors = LoadU32(boot.data(), 36);
        if (damage.bothCopies) {
            disk.Write(EspDisk::espFirst + reserved, std::vector<uint8_t>(size_t{fatSectors} * 2 * 512, 0));
        } else {
            disk.Write(EspDisk::espFirst + reserved, test::Pattern(size_t{fatSectors} * 512, 9));
        }
        const fs::path before = disk.dir / "before.img";
        ASSERT_TRUE(media::CopySparse(disk.image, before));

        const corpus::SessionLog log = RunWizard(disk.image, test::Answers::Enter);
        EXPECT_TRUE(log.Completed(5)) << damage.what << ": " << log.BoxTrail();
        EXPECT_GT(log.writes, 0) << damage.what;
        EXPECT_EQ(log.failedWrites, 0) << damage.what;
        const auto step3 = std::find_if(log.boxes.begin(), log.boxes.end(), [](const corpus::BoxEvent& b) {
            return b.number == 45 && b.text.rfind("STEP 3", 0) == 0;
        });
        EXPECT_NE(step3, log.boxes.end()) << damage.what << ": " << log.BoxTrail();

        EXPECT_EQ(FirstDifferenceOutside(disk.image, before, EspDisk::espFirst, EspDisk::espSectors), -1)
            << damage.what;
        std::string out;
        EXPECT_EQ(test::RunCommand("sgdisk -v " + test::Quote(disk.image), out), 0) << out;
        EXPECT_NE(out.find("No problems found"), std::string::npos) << out;
        std::string report;
        EXPECT_TRUE(corpus::FsckClean(disk.Esp(), disk.dir.path(), report)) << damage.what << ": " << report;
        const auto files = corpus::ReadAllFiles(disk.Esp());
        ASSERT_TRUE(files.has_value()) << damage.what;
        EXPECT_EQ(*files, disk.espFiles) << damage.what;
        const auto data = corpus::ReadAllFiles(disk.Data());
        ASSERT_TRUE(data.has_value()) << damage.what;
        EXPECT_EQ(*data, disk.dataFiles) << damage.what;
    }
}

// fsck.fat -n finds nothing on the volume, but where its boot sector was
// made anew: the label of a rebuilt boot sector ("TORVA_RBILT"), which its
// root directory does not hold.
bool FsckCleanButTheRebuiltLabel(const corpus::VolumeFile& v, const fs::path& scratch, bool rebuilt,
                                 std::string& report) {
    if (corpus::FsckClean(v, scratch, report)) {
        return true;
    }
    const std::vector<std::string> findings = corpus::FsckFindings(report);
    return rebuilt && findings.size() == 1 && findings[0].rfind("Label in boot sector is 'TORVA_RBILT'", 0) == 0;
}

// A volume of the disk whose boot sector is lost (zeroed or garbled): the
// GPT entry says a FAT volume lies there, and what the disk still shows of
// it decides.  The FAT32 EFI system partition keeps its backup boot record,
// which STEP 4 puts back (as fsck.fat -a does: the boot sector comes out as
// mkfs.fat wrote it); the FAT16 basic data partition shows its layout by
// its FAT copies, and its boot sector is rebuilt from them.  Either way
// fsck.fat finds nothing (but the rebuilt boot sector's label), every file
// of both volumes reads back, sgdisk finds the table sound and nothing
// outside the damaged partition was written.  A partition that shows no
// FAT volume any more (its FATs or its backup lost too) is named and left
// as it is; a Linux partition is no FAT volume, whatever its first sector
// holds, and is never touched.  A disk whose other volumes are sound then
// comes out as it was.
enum class Outcome { Repaired, Untouched, Named };
struct LostBootCase {
    const char* name;
    uint64_t first, sectors;  // the partition damaged; 0 sectors: the basic data volume's
    void (*damage)(const EspDisk&);
    Outcome outcome;
};
void PrintTo(const LostBootCase& c, std::ostream* os) { *os << c.name; }

class LostBootSector : public Gpt, public testing::WithParamInterface<LostBootCase> {};

TEST_P(LostBootSector, IsFoundAndRepairedWhereTheDiskShowsIt) {
    if (!test::HaveTools("mkfs.fat fsck.fat mcopy mmd")) {
        GTEST_SKIP() << "needs mkfs.fat, fsck.fat and mtools";
    }
    const LostBootCase& c = GetParam();
    EspDisk disk;
    ASSERT_TRUE(disk.ok) << disk.out;
    const std::vector<uint8_t> boot = disk.Read(c.first, 1);
    c.damage(disk);
    const fs::path before = disk.dir / "before.img";
    ASSERT_TRUE(media::CopySparse(disk.image, before));
    const uint64_t sectors = c.sectors != 0 ? c.sectors : disk.dataSectors;

    const corpus::SessionLog log = RunWizard(disk.image, test::Answers::Enter);
    ASSERT_FALSE(log.drives.empty());
    const std::string& drives = log.drives.back();
    if (c.outcome != Outcome::Repaired) {
        EXPECT_EQ(log.writes, 0);
        EXPECT_TRUE(media::SameBytes(disk.image, before));
        EXPECT_TRUE(log.Showed(9)) << log.BoxTrail();  // nothing to repair
        EXPECT_EQ(log.Showed(53), c.outcome == Outcome::Named) << log.BoxTrail();
    } else {
        EXPECT_TRUE(log.Completed(5)) << log.BoxTrail();
        EXPECT_EQ(log.failedWrites, 0);
        EXPECT_FALSE(log.Showed(53)) << log.BoxTrail();
    }
    // Every FAT volume is a drive, the damaged one too where it is found.
    for (const uint64_t fat : {EspDisk::espFirst, EspDisk::dataFirst}) {
        const bool listed = drives.find("\"start\":" + std::to_string(fat) + ",") != std::string::npos;
        EXPECT_EQ(listed, fat != c.first || c.outcome == Outcome::Repaired) << drives;
    }
    if (c.outcome != Outcome::Repaired) {
        return;
    }
    EXPECT_EQ(FirstDifferenceOutside(disk.image, before, c.first, sectors), -1);
    std::string out;
    EXPECT_EQ(test::RunCommand("sgdisk -v " + test::Quote(disk.image), out), 0) << out;
    EXPECT_NE(out.find("No problems found"), std::string::npos) << out;
    for (const corpus::VolumeFile& v : {disk.Esp(), disk.Data()}) {
        std::string report;
        const bool rebuilt = v.firstSector == c.first && c.first == EspDisk::dataFirst;
        EXPECT_TRUE(FsckCleanButTheRebuiltLabel(v, disk.dir.path(), rebuilt, report)) << report;
        const auto files = corpus::ReadAllFiles(v);
        ASSERT_TRUE(files.has_value());
        EXPECT_EQ(*files, v.firstSector == EspDisk::espFirst ? disk.espFiles : disk.dataFiles);
    }
    if (c.first == EspDisk::espFirst) {
        EXPECT_EQ(disk.Read(c.first, 1), boot) << "the boot sector as its backup keeps it";
    }
}

const LostBootCase lostBootCases[] = {
    {"esp_fat32_boot_sector_zeroed", EspDisk::espFirst, EspDisk::espSectors,
     [](const EspDisk& d) { d.Write(EspDisk::espFirst, std::vector<uint8_t>(512, 0)); }, Outcome::Repaired},
    {"esp_fat32_boot_sector_garbled", EspDisk::espFirst, EspDisk::espSectors,
     [](const EspDisk& d) { d.Write(EspDisk::espFirst, test::Pattern(512, 11)); }, Outcome::Repaired},
    {"basic_data_fat16_boot_sector_zeroed", EspDisk::dataFirst, 0,
     [](const EspDisk& d) { d.Write(EspDisk::dataFirst, std::vector<uint8_t>(512, 0)); }, Outcome::Repaired},
    // The second copy gone too: the first does not say where the volume's
    // root directory and clusters begin.
    {"basic_data_fat16_boot_sector_and_second_fat_zeroed", EspDisk::dataFirst, 0,
     [](const EspDisk& d) {
         const std::vector<uint8_t> boot = d.Read(EspDisk::dataFirst, 1);
         const uint16_t fatSectors = LoadU16(boot.data(), 22);
         d.Write(EspDisk::dataFirst + LoadU16(boot.data(), 14) + fatSectors,
                 std::vector<uint8_t>(size_t{fatSectors} * 512, 0));
         d.Write(EspDisk::dataFirst, std::vector<uint8_t>(512, 0));
     },
     Outcome::Named},
    {"linux_first_sector_zeroed", EspDisk::linuxFirst, EspDisk::linuxSectors,
     [](const EspDisk& d) { d.Write(EspDisk::linuxFirst, std::vector<uint8_t>(512, 0)); }, Outcome::Untouched},
    // Boot sector, information sector, backup, both FATs and the root
    // directory: nothing of the volume is left to show it.
    {"esp_fat32_everything_zeroed", EspDisk::espFirst, EspDisk::espSectors,
     [](const EspDisk& d) { d.Write(EspDisk::espFirst, std::vector<uint8_t>(size_t{4096} * 512, 0)); }, Outcome::Named},
};
INSTANTIATE_TEST_SUITE_P(Cases, LostBootSector, testing::ValuesIn(lostBootCases), test::ParamName());

}  // namespace
