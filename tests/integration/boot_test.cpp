// The boot records against outside tools: volumes made by mkfs.fat are
// classified and validated, a FAT32 volume whose primary boot record is
// lost is rebuilt and written back so that fsck.fat and mtools accept it,
// and qemu boots the rebuilt boot sectors, which load the system file or
// print their messages.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "data/mbr_code.h"
#include "disk/drives.h"
#include "tests/support/files.h"
#include "tests/support/outside_tools.h"
#include "tests/support/params.h"
#include "tests/volume/boot_fixture.h"
#include "volume/boot.h"
#include "volume/boot_rebuild.h"
#include "volume/kind.h"

namespace {

namespace fs = std::filesystem;
using boottest::Bits;
using boottest::BootDisk;
using boottest::BootMachine;

using test::Quote;
using test::RunCommand;

// A disk of 16 heads and 63 sectors per track with the project's master
// boot record loader and one active primary partition filling it, whose
// volume mkfs.fat formats with `mkfsOptions`; `files` (host path, volume
// name) are copied onto it with mtools.
BootDisk MkfsDisk(const test::ScratchDir& scratch, uint16_t cylinders, uint8_t type, const std::string& mkfsOptions,
                  const std::vector<std::pair<fs::path, std::string>>& files = {}) {
    BootDisk disk{test::MakePartitionedDisk(cylinders, type, MbrBootCode), std::nullopt};

    const fs::path volume = scratch / "mkfs-volume.img";
    fs::remove(volume);
    std::string out;
    const std::string size = std::to_string(uint64_t{disk.extent.sectors} * 512);
    EXPECT_EQ(RunCommand("truncate -s " + size + " " + Quote(volume), out), 0) << out;
    const std::string hidden = std::to_string(disk.extent.firstSector);
    EXPECT_EQ(RunCommand("mkfs.fat " + mkfsOptions + " -h " + hidden + " -g 16/63 " + Quote(volume), out), 0) << out;
    for (const auto& [host, name] : files) {
        EXPECT_EQ(test::Mtools("mcopy " + test::MtoolsImage(volume) + " " + Quote(host) + " ::" + name, out), 0) << out;
    }
    const std::vector<uint8_t> bytes = test::ReadBytes(volume);
    EXPECT_EQ(bytes.size(), uint64_t{disk.extent.sectors} * 512);
    std::memcpy(disk.VolumeSector(0), bytes.data(), bytes.size());
    return disk;
}

// What `fsck.fat -n` finds wrong with a volume file, "" when nothing.  A
// rebuilt boot record is labelled "TORVA_RBILT" while the root directory
// holds no label entry; fsck.fat notes that and would drop the label, which
// is taken here as no fault.
std::string FsckRemarks(const fs::path& volume) {
    std::string out;
    const int status = test::FsckFat(volume, out);
    std::string remarks;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) {
            end = out.size();
        }
        const std::string line = out.substr(start, end - start);
        start = end + 1;
        const bool expected = line.empty() || line.rfind("fsck.fat ", 0) == 0 ||
                              line == "Leaving filesystem unchanged." || line.find(" files, ") != std::string::npos ||
                              line ==
                                  "Label in boot sector is 'TORVA_RBILT', but there is no volume label in root "
                                  "directory." ||
                              line == "  Auto-removing label from boot sector.";
        if (!expected) {
            remarks += line + "\n";
        }
    }
    if (status != 0 && status != 1) {
        remarks += "exit status " + std::to_string(status) + "\n";
    }
    return remarks;
}

// The volume as the machine's disk holds it now, into a file of its own.
void SaveVolume(BootMachine& m, uint32_t sectors, const fs::path& path) {
    std::vector<uint8_t> bytes;
    bytes.reserve(uint64_t{sectors} * 512);
    for (uint32_t i = 0; i < sectors; ++i) {
        const std::vector<uint8_t> sector = m.VolumeSector(i);
        bytes.insert(bytes.end(), sector.begin(), sector.end());
    }
    test::WriteBytes(path, bytes);
}

// The whole disk as the machine holds it now.
void SaveDisk(BootMachine& m, const fs::path& path) {
    pc::FixedDisk& disk = m.disk();
    std::vector<uint8_t> bytes;
    for (uint32_t lba = 0; lba < disk.Sectors(); ++lba) {
        const std::vector<uint8_t> sector = disk.SectorSeen(lba);
        bytes.insert(bytes.end(), sector.begin(), sector.end());
    }
    test::WriteBytes(path, bytes);
}

// ---------------------------------------------------------------- mkfs.fat

TEST(MkfsVolumes, KindsAndBootFaults) {
    if (!test::HaveTools("mkfs.fat mcopy")) {
        GTEST_SKIP() << "dosfstools and mtools are needed";
    }
    struct Case {
        const char* name;
        uint16_t cylinders;
        uint8_t type;
        std::string mkfs;
        std::vector<uint16_t> dialogKeys;
        FileSystemKind kind;
        std::string faults;
    };
    // mkfs.fat writes boot code of its own, without the DOS file names and
    // marks (bits 15, 16, 17), and leaves the third FAT32 sector unsigned
    // (bit 14).  Its FAT16 and FAT12 boot sectors match no
    // probe, so the user names the kind.  A FAT16 volume below 128 MB has
    // 4 sectors per cluster (bit 5); a FAT12 volume counts its sectors in
    // the 16-bit field, so the table's first row applies to it (bit 4).
    const Case cases[] = {
        {"FAT32", 130, 0x0B, "-F 32 -s 1", {}, KindFat32, "14 15 16 17 "},
        {"FAT16", 130, 0x06, "-F 16 -s 4 -a", {boottest::KeyAck}, KindWin95, "5 15 16 17 "},
        {"FAT12", 20, 0x01, "-F 12 -s 8 -a -r 512", {0x4800, boottest::KeyAck}, KindStdDos, "4 15 16 "},
    };
    for (const Case& c : cases) {
        test::ScratchDir scratch;
        BootDisk disk = MkfsDisk(scratch, c.cylinders, c.type, c.mkfs);
        BootMachine m(disk);
        ASSERT_TRUE(m.started);
        for (uint16_t key : c.dialogKeys) {
            m.t.Key(key);
        }
        m.drive.kind = DetectFileSystemKind(&m.drive);
        EXPECT_EQ(m.drive.kind, c.kind) << c.name;
        EXPECT_EQ(m.t.InputLeft(), 0u) << c.name;
        EXPECT_EQ(Bits(ValidateBootRecord(&m.drive)), c.faults) << c.name;
        EXPECT_EQ(m.Writes(), 0u);
    }
}

TEST(Fat32BootRecord, LostPrimaryRebuiltFromTheDiskAndAcceptedByFsck) {
    if (!test::HaveTools("mkfs.fat fsck.fat mcopy mdir mtype")) {
        GTEST_SKIP() << "dosfstools and mtools are needed";
    }
    test::ScratchDir scratch;
    const fs::path text = scratch / "readme.txt";
    std::string content;
    for (int i = 0; i < 300; ++i) {
        content += "line " + std::to_string(i) + " of the text that spans several clusters\r\n";
    }
    test::WriteBytes(text, std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
    // A FAT32 volume in a partition of type 06h: the type does not decide.
    BootDisk disk = MkfsDisk(scratch, 130, 0x06, "-F 32 -s 1 -i 1234ABCD", {{text, "README.TXT"}, {text, "COPY.TXT"}});
    std::memset(disk.VolumeSector(0), 0, 512);

    BootMachine m(disk);
    ASSERT_TRUE(m.started);
    m.drive.kind = DetectFileSystemKind(&m.drive);
    ASSERT_EQ(m.drive.kind, KindFat32);
    const uint32_t faults = ValidateBootRecord(&m.drive);
    EXPECT_NE(faults & 1u << 1, 0u);  // the jump of the lost sector
    RebuildFat32BootRecord(m.ctx(), &m.drive);
    // The FAT copies on the disk gave the FAT size: nothing was asked.
    EXPECT_TRUE(m.Boxes().empty());
    EXPECT_EQ(LoadU32(m.drive.bootRecord, 0x43), 0x1234ABCDu);  // from the backup
    m.drive.bootStatus = faults | StatusRebuilt;
    ASSERT_EQ(WriteFat32BootRecord(&m.drive), 0);
    EXPECT_EQ(ValidateBootRecord(&m.drive), 0u);

    const fs::path volume = scratch / "volume.img";
    SaveVolume(m, disk.extent.sectors, volume);
    std::string out;
    EXPECT_EQ(FsckRemarks(volume), "");
    EXPECT_EQ(test::Mtools("mtype " + test::MtoolsImage(volume) + " ::COPY.TXT", out), 0) << out;
    EXPECT_EQ(out, content);
    EXPECT_EQ(test::Mtools("mdir " + test::MtoolsImage(volume) + " ::", out), 0) << out;
    EXPECT_NE(out.find("README   TXT"), std::string::npos) << out;

    // The backup carries unknown counters; the primary the computed ones,
    // and its free count is what mtools finds free (one sector a cluster).
    const std::vector<uint8_t> info = m.VolumeSector(1);
    const std::vector<uint8_t> backupInfo = m.VolumeSector(7);
    EXPECT_EQ(LoadU32(backupInfo.data(), 0x1E8), 0xFFFFFFFFu);
    EXPECT_EQ(LoadU32(backupInfo.data(), 0x1EC), 2u);
    const auto at = out.find("bytes free");
    ASSERT_NE(at, std::string::npos);
    std::string digits;
    for (size_t i = out.rfind('\n', at) + 1; i < at; ++i) {
        if (std::isdigit(static_cast<unsigned char>(out[i]))) {
            digits += out[i];
        }
    }
    EXPECT_EQ(uint64_t{LoadU32(info.data(), 0x1E8)} * 512, std::stoull(digits));
}

// ---------------------------------------------------------------- qemu

// A system file that says it was loaded: its message lies at its end, so
// that it shows only when the whole file was loaded.
std::string BuildSystemFile(const test::ScratchDir& scratch) {
    const fs::path source = scratch / "system.asm";
    std::ofstream(source) << "bits 16\norg 0\n"
                             "push cs\npop ds\nmov si, message\n"
                             "next: lodsb\ntest al, al\njz halt\nmov ah, 0x0E\nmov bx, 7\nint 0x10\njmp next\n"
                             "halt: cli\nhlt\njmp halt\n"
                             "times 0x4E00 - ($ - $$) db 0x90\n"
                             "message: db 'SYSTEM FILE LOADED', 0\n"
                             "times 0x5000 - ($ - $$) db 0\n";
    std::string out;
    EXPECT_EQ(RunCommand("nasm -f bin -o " + Quote(scratch / "io.sys") + " " + Quote(source), out), 0) << out;
    return (scratch / "io.sys").string();
}

// Boots the disk image in qemu and returns the text screen once it shows
// `expected` (or as it stands after a while).
std::string BootAndReadScreen(const test::ScratchDir& scratch, const fs::path& image, uint16_t cylinders,
                              const std::string& expected) {
    const fs::path screen = scratch / "screen.bin";
    const std::string command =
        "qemu-system-i386 -display none -monitor stdio -net none -boot c -drive file=" + image.string() +
        ",format=raw,if=none,id=d0 -device ide-hd,drive=d0,cyls=" + std::to_string(cylinders) +
        ",heads=16,secs=63,bios-chs-trans=none >/dev/null 2>&1";
    FILE* monitor = ::popen(command.c_str(), "w");
    if (monitor == nullptr) {
        return "";
    }
    std::string text;
    for (int attempt = 0; attempt < 60 && text.find(expected) == std::string::npos; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        fs::remove(screen);
        std::fprintf(monitor, "pmemsave 0xb8000 4000 \"%s\"\n", screen.c_str());
        std::fflush(monitor);
        std::error_code error;
        for (int wait = 0; wait < 20 && fs::file_size(screen, error) != 4000; ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const std::vector<uint8_t> cells = test::ReadBytes(screen);
        text.clear();
        for (size_t row = 0; row < 25 && cells.size() == 4000; ++row) {
            std::string line;
            for (size_t column = 0; column < 80; ++column) {
                line += static_cast<char>(cells[(row * 80 + column) * 2]);
            }
            text += line.substr(0, line.find_last_not_of(' ') + 1) + "\n";
        }
    }
    std::fprintf(monitor, "quit\n");
    ::pclose(monitor);
    return text;
}

enum class Rebuild { Fat32, Win95A, Win95B, Dos5 };

struct BootCase {
    const char* name;
    Rebuild rebuild;
    uint16_t cylinders;
    uint8_t type;
    std::string mkfs;
    bool withSystemFile;
    std::vector<std::string> messages;
};
void PrintTo(const BootCase& c, std::ostream* os) { *os << c.name; }

void BootRebuiltVolume(const BootCase& c) {
    test::ScratchDir scratch;
    std::vector<std::pair<fs::path, std::string>> files;
    if (c.withSystemFile) {
        // Names ahead of the system file, so that the root directory runs
        // through more than one cluster on FAT32.
        const fs::path filler = scratch / "filler.txt";
        std::ofstream(filler) << "x";
        for (int i = 0; i < 40; ++i) {
            files.emplace_back(filler, "A_LONG_FILE_NAME_" + std::to_string(i) + ".TXT");
        }
        files.emplace_back(BuildSystemFile(scratch), "IO.SYS");
    }
    BootDisk disk = MkfsDisk(scratch, c.cylinders, c.type, c.mkfs, files);
    BootMachine m(disk, 2);
    ASSERT_TRUE(m.started);
    switch (c.rebuild) {
        case Rebuild::Fat32:
            m.drive.kind = KindFat32;
            RebuildFat32BootRecord(m.ctx(), &m.drive);
            break;
        case Rebuild::Win95A:
        case Rebuild::Win95B:
            m.drive.kind = KindWin95;
            m.t.Key(c.rebuild == Rebuild::Win95A ? boottest::KeyYes : boottest::KeyNo);
            RebuildWin95BootSector(&m.drive);
            EXPECT_EQ(m.drive.bootRecord[1], c.rebuild == Rebuild::Win95A ? 0x3C : 0x3E);
            break;
        case Rebuild::Dos5:
            m.drive.kind = KindStdDos;
            RebuildStdDosBootSector(&m.drive);
            break;
    }
    EXPECT_EQ(m.t.InputLeft(), 0u);
    EXPECT_TRUE(m.Boxes().size() == (c.rebuild == Rebuild::Win95A || c.rebuild == Rebuild::Win95B ? 1u : 0u));
    m.drive.bootStatus = StatusRebuilt;
    if (c.rebuild == Rebuild::Fat32) {
        ASSERT_EQ(WriteFat32BootRecord(&m.drive), 0);
    } else {
        ASSERT_EQ(WriteFat16BootSector(&m.drive), 0);
    }
    // The rebuilt sector describes the volume mkfs.fat made.
    const fs::path volume = scratch / "volume.img";
    SaveVolume(m, disk.extent.sectors, volume);
    EXPECT_EQ(FsckRemarks(volume), "") << c.name;

    const fs::path image = scratch / "disk.img";
    SaveDisk(m, image);
    const std::string screen = BootAndReadScreen(scratch, image, c.cylinders, c.messages.back());
    for (const std::string& message : c.messages) {
        EXPECT_NE(screen.find(message), std::string::npos) << c.name << ": " << message << "\n" << screen;
    }
}

class BootInQemu : public ::testing::TestWithParam<BootCase> {};

TEST_P(BootInQemu, RebuiltBootSectorRuns) {
    if (!test::HaveTools("qemu-system-i386 nasm mkfs.fat fsck.fat mcopy")) {
        GTEST_SKIP() << "qemu, nasm, dosfstools and mtools are needed";
    }
    BootRebuiltVolume(GetParam());
}

const std::vector<std::string> missing = {"Invalid system disk", "Replace the disk, and then press any key"};
const std::vector<std::string> dosMissing = {"Non-System disk or disk error", "Replace and press any key when ready"};
const std::vector<std::string> loaded = {"SYSTEM FILE LOADED"};

INSTANTIATE_TEST_SUITE_P(
    Volumes, BootInQemu,
    ::testing::Values(BootCase{"Fat32Loads", Rebuild::Fat32, 130, 0x0B, "-F 32 -s 1", true, loaded},
                      BootCase{"Fat32Missing", Rebuild::Fat32, 130, 0x0B, "-F 32 -s 1", false, missing},
                      BootCase{"Win95ALoads", Rebuild::Win95A, 130, 0x06, "-F 16 -s 4 -a", true, loaded},
                      BootCase{"Win95AMissing", Rebuild::Win95A, 130, 0x06, "-F 16 -s 4 -a", false, missing},
                      BootCase{"Win95BLoads", Rebuild::Win95B, 130, 0x06, "-F 16 -s 4 -a", true, loaded},
                      BootCase{"Win95BMissing", Rebuild::Win95B, 130, 0x06, "-F 16 -s 4 -a", false, missing},
                      BootCase{"Dos5Fat16Loads", Rebuild::Dos5, 130, 0x06, "-F 16 -s 4 -a", true, loaded},
                      BootCase{"Dos5Fat12Loads", Rebuild::Dos5, 20, 0x01, "-F 12 -s 8 -a -r 512", true, loaded},
                      BootCase{"Dos5Fat12Missing", Rebuild::Dos5, 20, 0x01, "-F 12 -s 8 -a -r 512", false, dosMissing}),
    test::ParamName());

}  // namespace
