// The partition tables of the image builder and of the rebuild, read by
// sfdisk; the master boot record loader, booted in qemu.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/context.h"
#include "app/main.h"
#include "data/mbr_code.h"
#include "disk/drives.h"
#include "disk/partition.h"
#include "platform/disk.h"
#include "platform/journal.h"
#include "tests/support/files.h"
#include "tests/support/outside_tools.h"
#include "tests/support/volume_fixture.h"
#include "tools/image/fat_volume.h"
#include "tools/image/image.h"

namespace {

namespace fs = std::filesystem;
using diskimage::DiskImage;
using diskimage::DosLayout;
using diskimage::Geometry;
using diskimage::VolumeSpec;

using test::KeyAck;
using test::KeyNo;
using test::KeyYes;
using test::ReadBytes;

// The volume analysis of STEP 1 rebuilds the boot sectors of these small
// FAT16 volumes in memory (their cluster size is not one it accepts) and
// asks for drive C's boot code variant; a few answers to spare keep the
// tests of the partition code independent of how many it asks.
constexpr uint16_t analysisAnswers[] = {KeyYes, KeyYes, KeyYes, KeyYes};

// Gives every volume of the layout a FAT16 file system in the Windows 95
// style (volumes of at least 17 cylinders), so that the volume analysis of
// STEP 1 finds a file system there.
void FormatVolumes(DiskImage& image, const diskimage::BuiltLayout& built) {
    for (const diskimage::Volume& volume : built.volumes) {
        const diskimage::VolumeOptions options;
        std::string error;
        ASSERT_TRUE(diskimage::FormatFatVolume(image, volume, options, error).has_value()) << error;
    }
}

// A partition as `sfdisk -d` lists it.
struct Listed {
    int number;
    uint64_t start, size;
    unsigned type;
    bool bootable;
    bool operator==(const Listed&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Listed& p) {
    return os << p.number << ": start " << p.start << " size " << p.size << " type " << std::hex << p.type << std::dec
              << (p.bootable ? " bootable" : "");
}

// Reads the partition lines of `sfdisk -d`:
//   /path/disk.img5 : start=       20223, size=       25137, type=4, bootable
std::vector<Listed> SfdiskList(const fs::path& image) {
    std::vector<Listed> partitions;
    std::string out;
    (void)test::RunCommand("sfdisk -d " + test::Quote(image), out);
    std::istringstream dump(out);
    const std::string device = image.string();
    for (std::string line; std::getline(dump, line);) {
        if (line.rfind(device, 0) != 0 || line.find(" : start=") == std::string::npos) {
            continue;
        }
        auto field = [&line](const std::string& key) {
            const size_t at = line.find(key + "=");
            return at == std::string::npos ? std::string() : line.substr(at + key.size() + 1);
        };
        Listed p{};
        p.number = std::stoi(line.substr(device.size()));
        p.start = std::stoull(field("start"));
        p.size = std::stoull(field("size"));
        p.type = static_cast<unsigned>(std::stoul(field("type"), nullptr, 16));
        p.bootable = line.find("bootable") != std::string::npos;
        partitions.push_back(p);
    }
    return partitions;
}

TEST(BuilderTables, SfdiskReadsTheSameChain) {
    if (!test::HaveTools("sfdisk")) {
        GTEST_SKIP() << "sfdisk is not installed";
    }
    test::ScratchDir dir;
    DiskImage image(Geometry{300, 16, 63});
    DosLayout layout;
    layout.primary = VolumeSpec{100};
    layout.logical = {VolumeSpec{120}, VolumeSpec{50}, VolumeSpec{30, 0x0B}};
    (void)diskimage::BuildDosPartitions(image, layout);
    std::string error;
    ASSERT_TRUE(image.Save((dir / "disk.img").string(), error)) << error;
    const uint32_t spc = 1008;
    // Logical volumes are numbered from 5 and start one track after their
    // partition sector; the extended partition spans them all.
    const std::vector<Listed> expected = {
        {1, 63, 100 * spc - 63, 0x06, true},
        {2, 100 * spc, 200 * spc, 0x05, false},
        {5, 100 * spc + 63, 120 * spc - 63, 0x06, false},
        {6, 220 * spc + 63, 50 * spc - 63, 0x04, false},
        {7, 270 * spc + 63, 30 * spc - 63, 0x0B, false},
    };
    EXPECT_EQ(SfdiskList(dir / "disk.img"), expected);
}

// STEP 1 and STEP 3 of the wizard on disk files attached as the host
// attaches them.
class Wizard {
public:
    explicit Wizard(const pc::DiskOptions& options) {
        attachError = pc::AttachDisks(t.machine, options);
        started = t.StartProgram();
    }
    // STEP 1 with the answers of its boxes, then those of the volume
    // analysis.
    int Step1(std::initializer_list<uint16_t> answers) {
        t.Keys(answers);
        for (uint16_t key : analysisAnswers) {
            t.Key(key);
        }
        return RunStep1(appContext);
    }
    void Step3() {
        appContext->currentStep = 2;
        t.Key(KeyAck);  // the banner
        EXPECT_EQ(RunStep(appContext, 2), 0);
    }
    test::TestMachine t;
    std::string attachError;
    bool started = false;
};

// "C 128 63;D 128 20223;" from the rows of a drives event.
std::string LettersBiosAndStarts(const std::string& event) {
    std::string out;
    auto value = [&event](size_t from, const std::string& key) {
        const size_t at = event.find("\"" + key + "\":", from) + key.size() + 3;
        return event.substr(at, event.find_first_of(",}", at) - at);
    };
    for (size_t row = event.find("{\"letter\""); row != std::string::npos; row = event.find("{\"letter\"", row + 1)) {
        std::string letter = value(row, "letter");
        out += letter.substr(1, letter.size() - 2) + " " + value(row, "bios") + " " + value(row, "start") + ";";
    }
    return out;
}

// The letters of STEP 1 for DOS-style chains, with the volumes' first
// sectors as sfdisk reads them from the same images.
TEST(DosChains, TheDrivesEventGivesTheLettersInDosOrder) {
    if (!test::HaveTools("sfdisk")) {
        GTEST_SKIP() << "sfdisk is not installed";
    }
    struct Row {
        const char* letter;
        int disk;       // index of the --disk
        int partition;  // sfdisk's partition number
    };
    struct Case {
        const char* what;
        std::vector<DosLayout> disks;
        std::vector<Row> rows;
    };
    auto layout = [](uint16_t primary, std::vector<VolumeSpec> logical) {
        DosLayout l;
        l.primary = VolumeSpec{primary};
        l.logical = std::move(logical);
        return l;
    };
    const Case cases[] = {
        {"one primary", {layout(60, {})}, {{"C", 0, 1}}},
        {"a primary and two logical volumes",
         {layout(20, {VolumeSpec{20}, VolumeSpec{20}})},
         {{"C", 0, 1}, {"D", 0, 5}, {"E", 0, 6}}},
        {"two disks with a primary and a logical volume each",
         {layout(30, {VolumeSpec{30}}), layout(25, {VolumeSpec{35}})},
         {{"C", 0, 1}, {"D", 1, 1}, {"E", 0, 5}, {"F", 1, 5}}},
    };
    for (const Case& c : cases) {
        test::ScratchDir dir;
        pc::DiskOptions options;
        std::vector<std::vector<Listed>> listed;
        for (size_t d = 0; d < c.disks.size(); ++d) {
            DiskImage image(Geometry{60, 16, 63});
            const auto built = diskimage::BuildDosPartitions(image, c.disks[d]);
            FormatVolumes(image, built);
            const fs::path path = dir / ("disk" + std::to_string(d) + ".img");
            std::string error;
            ASSERT_TRUE(image.Save(path.string(), error)) << error;
            options.disks.push_back(pc::DiskSpec{path.string(), std::nullopt});
            // sfdisk reads the builder's table as the builder describes it.
            listed.push_back(SfdiskList(path));
            std::vector<Listed> volumes;
            for (const Listed& p : listed.back()) {
                if (p.type != 0x05) {
                    volumes.push_back(p);
                }
            }
            ASSERT_EQ(volumes.size(), built.volumes.size()) << c.what;
            for (size_t v = 0; v < volumes.size(); ++v) {
                EXPECT_EQ(volumes[v].start, built.volumes[v].firstSector) << c.what;
                EXPECT_EQ(volumes[v].size, built.volumes[v].sectors) << c.what;
                EXPECT_EQ(volumes[v].type, built.volumes[v].type) << c.what;
            }
        }
        Wizard w(options);
        ASSERT_EQ(w.attachError, "") << c.what;
        ASSERT_TRUE(w.started);
        w.t.Key(KeyAck);  // message 5
        for (uint16_t key : analysisAnswers) {
            w.t.Key(key);
        }
        ASSERT_EQ(BuildPhysicalDriveList(appContext), 0);
        DiscoverLogicalDrives(appContext);
        std::string expected;
        for (const Row& row : c.rows) {
            uint64_t start = 0;
            for (const Listed& p : listed[static_cast<size_t>(row.disk)]) {
                if (p.number == row.partition) {
                    start = p.start;
                }
            }
            expected +=
                std::string(row.letter) + " " + std::to_string(0x80 + row.disk) + " " + std::to_string(start) + ";";
        }
        const auto events = w.t.Events("drives");
        ASSERT_EQ(events.size(), 1u) << c.what;
        EXPECT_EQ(LettersBiosAndStarts(events[0]), expected) << c.what << "\n" << events[0];
        EXPECT_TRUE(w.t.Events("write").empty()) << c.what;
    }
}

// A disk whose master boot record holds four empty entries, in front of a
// sound FAT volume from (0, 1, 1) to the last cylinder: the data that the
// rebuilt table must find again.
DiskImage EmptyTable() {
    DiskImage image(Geometry{64, 16, 63});
    DosLayout layout;
    layout.primary = VolumeSpec{64};
    const auto built = diskimage::BuildDosPartitions(image, layout);
    FormatVolumes(image, built);
    diskimage::ClearEntries(image, 0);
    return image;
}

TEST(RebuiltMasterBootRecord, StepThreeWritesTheTableSfdiskReads) {
    if (!test::HaveTools("sfdisk")) {
        GTEST_SKIP() << "sfdisk is not installed";
    }
    test::ScratchDir dir;
    const DiskImage image = EmptyTable();
    std::string error;
    ASSERT_TRUE(image.Save((dir / "disk.img").string(), error)) << error;
    pc::DiskOptions options;
    options.disks = {pc::DiskSpec{(dir / "disk.img").string(), std::nullopt}};
    options.journal = (dir / "journal").string();
    {
        Wizard w(options);
        ASSERT_EQ(w.attachError, "");
        ASSERT_TRUE(w.started);
        ASSERT_EQ(w.Step1({KeyAck, KeyNo, KeyYes}), 0);  // 5; 30 no: one FAT partition; 26 yes: to the end
        EXPECT_EQ(appContext->selectedDrive->partitionStatus, 1u << 31);
        EXPECT_TRUE(w.t.Events("write").empty());
        EXPECT_EQ(ReadBytes(dir / "disk.img"), image.bytes());  // nothing before STEP 3
        w.Step3();
        const auto writes = w.t.Events("write");
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(writes[0], R"({"event":"write","disk":0,"lba":0,"count":1,"result":"ok"})");
    }
    // Entry 0 active from (0, 1, 1) to the last cylinder, the loader in
    // front of it.
    EXPECT_EQ(SfdiskList(dir / "disk.img"), (std::vector<Listed>{{1, 63, 64 * 1008 - 63, 0x04, true}}));
    const auto after = ReadBytes(dir / "disk.img");
    EXPECT_EQ(std::memcmp(after.data(), MbrBootCode, 446), 0);
    EXPECT_TRUE(std::equal(after.begin() + 512, after.end(), image.bytes().begin() + 512));

    // The journal puts the old master boot record back, byte for byte.
    const pc::UndoResult undo = pc::UndoJournal(options.journal);
    EXPECT_TRUE(undo.ok) << undo.error;
    EXPECT_EQ(undo.restored, 1);
    EXPECT_EQ(ReadBytes(dir / "disk.img"), image.bytes());
}

TEST(RebuiltMasterBootRecord, ADryRunLeavesTheImageAlone) {
    test::ScratchDir dir;
    const DiskImage image = EmptyTable();
    std::string error;
    ASSERT_TRUE(image.Save((dir / "disk.img").string(), error)) << error;
    pc::DiskOptions options;
    options.disks = {pc::DiskSpec{(dir / "disk.img").string(), std::nullopt}};
    options.dryRun = true;
    Wizard w(options);
    ASSERT_EQ(w.attachError, "");
    ASSERT_TRUE(w.started);
    ASSERT_EQ(w.Step1({KeyAck, KeyNo, KeyYes}), 0);  // 5; 30 no: one FAT partition; 26 yes: to the end
    w.Step3();
    EXPECT_EQ(w.t.Events("write").size(), 1u);
    // The program reads its own write back; the file never saw it.
    EXPECT_EQ(std::memcmp(w.t.machine.Disks()[0]->SectorSeen(0).data(),
                          appContext->selectedDrive->partitionSectorToWrite, 512),
              0);
    EXPECT_EQ(ReadBytes(dir / "disk.img"), image.bytes());
}

TEST(SfdiskTables, TheirFaultsAreReportedAndNothingIsWritten) {
    if (!test::HaveTools("sfdisk")) {
        GTEST_SKIP() << "sfdisk is not installed";
    }
    test::ScratchDir dir;
    const fs::path disk = dir / "disk.img";
    test::MakeSparseFile(disk, 40 << 20);
    // sfdisk's defaults: 1 MiB alignment, each extended partition sector
    // just before its volume.
    std::string out;
    ASSERT_EQ(
        test::RunCommand("printf 'label: dos\\n,10M,6,*\\n,,5\\n,5M,6\\n,,6\\n' | sfdisk -q " + test::Quote(disk), out),
        0)
        << out;
    ASSERT_EQ(SfdiskList(disk).size(), 4u);
    const auto before = ReadBytes(disk);
    pc::DiskOptions options;
    options.disks = {pc::DiskSpec{disk.string(), std::nullopt}};
    Wizard w(options);
    ASSERT_EQ(w.attachError, "");
    ASSERT_TRUE(w.started);
    // 5 only: the table is sound, whatever its alignment, so no question
    // of a rebuild is asked.  The volume analysis is left out: sfdisk's
    // volumes hold no file system.
    w.t.Keys({KeyAck});
    ASSERT_EQ(BuildPhysicalDriveList(appContext), 0);
    WalkPartitionChain(appContext, static_cast<PhysicalDrive*>(appContext->physicalDrives->data));
    EXPECT_EQ(w.t.InputLeft(), 0u);
    const auto* record = static_cast<const LogicalDrive*>(appContext->logicalDrives->data);
    EXPECT_NE(record->partitionStatus & PartStartSectorNotOne, 0u);
    EXPECT_NE(record->partitionStatus & PartEndSectorNotLast, 0u);
    EXPECT_EQ(record->partitionStatus & (3u << 30), 0u);
    EXPECT_EQ(std::memcmp(record->partitionSectorToWrite, before.data(), 512), 0);
    // The chain is read where its links say: every partition sector of it
    // is sound and holds the volume sfdisk put there.
    std::vector<uint64_t> starts;
    for (ListNode* node = appContext->logicalDrives; node != nullptr; node = node->next) {
        const auto* r = static_cast<const LogicalDrive*>(node->data);
        EXPECT_EQ(r->partitionStatus & (3u << 30), 0u);
        const int fat = FindPartitionEntry(r->partitionSectorRead, PartitionKindFat);
        ASSERT_GE(fat, 0);
        starts.push_back(r->geometry.chainSector + diskimage::LoadEntry(r->partitionSectorRead, fat).relativeSector);
    }
    const auto listed = SfdiskList(disk);
    EXPECT_EQ(starts, (std::vector<uint64_t>{listed[0].start, listed[2].start, listed[3].start}));
    EXPECT_EQ(std::memcmp(record->partitionSectorRead, before.data(), 512), 0);
    EXPECT_TRUE(w.t.Events("write").empty());
    EXPECT_EQ(ReadBytes(disk), before);
}

// ---------------------------------------------------------------------------
// The loader in qemu.

// A partition boot sector that shows a marker when it is started.
constexpr const char* markerSource = R"(
        bits 16
        org 0x7C00
        xor ax, ax
        mov ds, ax
        mov si, text
next:   lodsb
        test al, al
        jz done
        mov ah, 0x0E
        mov bx, 7
        int 0x10
        jmp next
done:   hlt
        jmp done
text:   db "TORVA MARKER SECTOR STARTED", 0
        times 510 - ($ - $$) db 0
        dw 0xAA55
)";

std::vector<uint8_t> MarkerSector(const test::ScratchDir& dir) {
    std::ofstream(dir / "marker.asm") << markerSource;
    std::string out;
    if (test::RunCommand("nasm -f bin -o " + test::Quote(dir / "marker.bin") + " " + test::Quote(dir / "marker.asm"),
                         out) != 0) {
        return {};
    }
    return ReadBytes(dir / "marker.bin");
}

// Boots the image and reads the text screen until `expected` shows or the
// machine has had ample time; returns the screen's text.
std::string BootAndRead(const test::ScratchDir& dir, const fs::path& image, const std::string& expected) {
    const fs::path screen = dir / "screen.bin";
    const std::string command =
        "qemu-system-i386 -display none -monitor stdio -serial null -parallel null -nic none "
        "-m 16 -no-reboot -boot c -drive file='" +
        image.string() + "',format=raw,if=ide,index=0 > /dev/null 2>&1";
    std::FILE* qemu = ::popen(command.c_str(), "w");
    if (qemu == nullptr) {
        return {};
    }
    std::string text;
    for (int attempt = 0; attempt < 300 && text.find(expected) == std::string::npos; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::fprintf(qemu, "pmemsave 0xb8000 4000 \"%s\"\n", screen.c_str());
        std::fflush(qemu);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto cells = ReadBytes(screen);
        text.clear();
        for (size_t i = 0; i < cells.size(); i += 2) {
            text += static_cast<char>(cells[i]);
        }
    }
    std::fprintf(qemu, "quit\n");
    std::fflush(qemu);
    ::pclose(qemu);
    return text;
}

class Loader : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::HaveTools("qemu-system-i386") || !test::HaveTools("nasm")) {
            GTEST_SKIP() << "qemu-system-i386 or nasm is not installed";
        }
        marker = MarkerSector(dir);
        ASSERT_EQ(marker.size(), 512u);
        DosLayout layout;
        layout.primary = VolumeSpec{20};
        layout.bootCode = MbrBootCode;
        built = diskimage::BuildDosPartitions(image, layout);
        std::memcpy(image.Sector(built.volumes[0].firstSector), marker.data(), 512);
    }

    std::string Boot(const std::string& expected) {
        std::string error;
        EXPECT_TRUE(image.Save((dir / "boot.img").string(), error)) << error;
        return BootAndRead(dir, dir / "boot.img", expected);
    }

    test::ScratchDir dir;
    DiskImage image{Geometry{20, 16, 63}};
    diskimage::BuiltLayout built;
    std::vector<uint8_t> marker;
};

TEST_F(Loader, StartsTheActivePartitionsBootSector) {
    const std::string text = Boot("TORVA MARKER SECTOR STARTED");
    EXPECT_NE(text.find("TORVA MARKER SECTOR STARTED"), std::string::npos) << text;
}

TEST_F(Loader, TheActiveEntryMayBeAnyOfTheFour) {
    // The primary's entry moved to the last slot.
    uint8_t* mbr = image.Sector(0);
    std::memcpy(mbr + EntryOffset(3), mbr + EntryOffset(0), 16);
    std::memset(mbr + EntryOffset(0), 0, 16);
    const std::string text = Boot("TORVA MARKER SECTOR STARTED");
    EXPECT_NE(text.find("TORVA MARKER SECTOR STARTED"), std::string::npos) << text;
}

TEST_F(Loader, ShowsItsThreeFailures) {
    struct Case {
        const char* what;
        void (*damage)(DiskImage&, const diskimage::BuiltLayout&);
        const char* message;
    };
    const Case cases[] = {
        {"two active entries", [](DiskImage& i, const auto&) { i.Sector(0)[EntryOffset(2)] = 0x80; },
         "Invalid partition table"},
        {"a boot flag of neither 00h nor 80h", [](DiskImage& i, const auto&) { i.Sector(0)[EntryOffset(1)] = 0x12; },
         "Invalid partition table"},
        {"a start beyond the disk",
         [](DiskImage& i, const auto&) {
             auto e = diskimage::LoadEntry(i.Sector(0), 0);
             e.start.cylinder = 900;
             diskimage::StoreEntry(i.Sector(0), 0, e);
         },
         "Error loading operating system"},
        {"no boot sector there",
         [](DiskImage& i, const diskimage::BuiltLayout& b) { diskimage::FillSector(i, b.volumes[0].firstSector, 0); },
         "Missing operating system"},
    };
    const std::vector<uint8_t> pristine = image.bytes();
    for (const Case& c : cases) {
        image.bytes() = pristine;
        c.damage(image, built);
        const std::string text = Boot(c.message);
        EXPECT_NE(text.find(c.message), std::string::npos) << c.what << "\n" << text;
        EXPECT_EQ(text.find("TORVA MARKER"), std::string::npos) << c.what;
    }
}

}  // namespace
