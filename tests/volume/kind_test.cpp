/*
 * Checks how a volume's file system kind and partition type are worked out: first the pure checks
 * on tables and record bytes, then detection on emulated disks, then the dialog that asks the
 * user. Most detection tests build a disk image, bend a few of its bytes, start a BootMachine on
 * it and compare both the answer and what is left in the drive's bootRecord buffer. Where
 * detection is expected to ask, the keys are queued before the call, because the dialog takes them
 * while the call runs. The dialog's own tests swap the machine's input feed for a DialogWatcher,
 * which looks at the screen at every wait before it supplies the next input.
 */
#include "volume/kind.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <deque>
#include <vector>

#include "disk/partition_type.h"
#include "tests/volume/boot_fixture.h"
#include "volume/boot.h"

namespace {

using boottest::BootDisk;
using boottest::BootMachine;
using boottest::MakeDisk;
using boottest::Style;
using diskimage::BootStyle;
using diskimage::FatBits;

// Keys in the BIOS form: scan code in the high byte, ASCII in the low one. The arrows have no
// ASCII code, so their low byte is 0; Esc carries 1Bh.
constexpr uint16_t KeyUpCode = 0x4800;
constexpr uint16_t KeyDownCode = 0x5000;
constexpr uint16_t KeyEscCode = 0x011B;

// The totals sit on both sides of a limit: 262143 still gives 4 sectors per cluster, while 262144
// equals the limit and so moves on to 8. A total past the last limit keeps the last size, as
// 0xFFFFFFFF does with 64.
TEST(LookUpSectorsPerCluster, FirstLimitStrictlyAboveTheTotal) {
    struct Case {
        uint32_t total;
        ClusterSizeTable table;
        uint8_t expected;
    };
    const Case cases[] = {
        {0, Fat16ClusterSizeTable, 4},           {262143, Fat16ClusterSizeTable, 4},
        {262144, Fat16ClusterSizeTable, 8},      {2097151, Fat16ClusterSizeTable, 32},
        {4194303, Fat16ClusterSizeTable, 64},    {4194304, Fat16ClusterSizeTable, 64},
        {0xFFFFFFFF, Fat16ClusterSizeTable, 64}, {532479, Fat32ClusterSizeTable, 1},
        {532480, Fat32ClusterSizeTable, 8},      {33554431, Fat32ClusterSizeTable, 16},
        {67108863, Fat32ClusterSizeTable, 32},   {67108864, Fat32ClusterSizeTable, 64},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LookUpSectorsPerCluster(c.total, c.table), c.expected) << c.total;
    }
}

// A sector that is zero but for the type text at 36h, the cluster size at 0Dh and the two sector
// totals at 13h and 20h. Five characters of `type` are copied without a terminator, so it must be
// at least that long.
std::array<uint8_t, 512> Bpb1216(const char* type, uint8_t perCluster, uint16_t total16, uint32_t total32) {
    std::array<uint8_t, 512> s{};
    std::memcpy(s.data() + 0x36, type, 5);
    s[0x0D] = perCluster;
    StoreU16(s.data(), 0x13, total16);
    StoreU32(s.data(), 0x20, total32);
    return s;
}

TEST(CheckFat1216Bpb, TypeFieldAndClusterSizeForTheTotal) {
    struct Case {
        const char* type;
        uint8_t perCluster;
        uint16_t total16;
        uint32_t total32;
        int expected;
    };
    // With 50000 and 300000 both set, the 16-bit total asks for 4 sectors per cluster and the
    // 32-bit one for 8. The value 8 is therefore refused, which shows which total was looked up.
    const Case cases[] = {
        {"FAT16", 4, 50000, 0, 0},                                      // the 16-bit total applies
        {"FAT16", 4, 0, 262143, 0},                                     // the 32-bit total applies when the other is 0
        {"FAT16", 8, 0, 262144, 0},   {"FAT16", 8, 50000, 300000, -1},  // the 16-bit total wins when set
        {"FAT16", 16, 0, 300000, -1}, {"FAT12", 8, 20000, 0, 0},
        {"FAT12", 4, 20000, 0, -1},  // FAT12 only with 8 sectors per cluster
        {"FAT32", 8, 0, 300000, -1},  {"FAT1x", 8, 0, 300000, -1},
    };
    for (const Case& c : cases) {
        const auto sector = Bpb1216(c.type, c.perCluster, c.total16, c.total32);
        // The cluster size is widened to int because a uint8_t would be printed as a character.
        EXPECT_EQ(CheckFat1216Bpb(sector.data()), c.expected) << c.type << " " << int{c.perCluster};
    }
}

// Three sectors in a row that pass the check: the information sector's number 1 at 30h, the
// backup's number 6 at 32h, and in the second sector the signatures "RRaA" at its start and "rrAa"
// at its offset 1E4h (200h + 1E4h = 3E4h).
std::array<uint8_t, 1536> SoundFat32Extension() {
    std::array<uint8_t, 1536> r{};
    StoreU16(r.data(), 0x30, 1);
    StoreU16(r.data(), 0x32, 6);
    StoreU32(r.data(), 0x200, 0x41615252);
    StoreU32(r.data(), 0x3E4, 0x61417272);
    return r;
}

TEST(CheckFat32Extension, EachFailingTestOrsItsBit) {
    struct Case {
        size_t offset;
        uint8_t value;
        uint32_t bit;
    };
    // One changed byte breaks one field. The two signature cases differ from the sound record just
    // in the case of a letter, so the comparison has to be exact.
    const Case cases[] = {
        {0x16, 1, 1u << 18}, {0x30, 2, 1u << 19}, {0x32, 7, 1u << 20}, {0x200, 'r', 1u << 21}, {0x3E4, 'R', 1u << 22},
    };
    auto record = SoundFat32Extension();
    // Bit 3 belongs to none of the tests here. It is set beforehand to show that the check adds
    // its bits to the status and keeps those already there.
    uint32_t status = 1u << 3;
    EXPECT_EQ(CheckFat32Extension(record.data(), &status), 0);
    EXPECT_EQ(status, 1u << 3);
    uint32_t all = 0;
    for (const Case& c : cases) {
        auto damaged = SoundFat32Extension();
        damaged[c.offset] = c.value;
        status = 1u << 3;
        EXPECT_EQ(CheckFat32Extension(damaged.data(), &status), -1);
        EXPECT_EQ(status, c.bit | 1u << 3) << c.offset;
        // `record` collects the damage of all the cases while `damaged` starts afresh each time.
        // The last call must then report bits 18 to 22 together, 0x7C0000, so the check may not
        // stop at its first failure.
        record[c.offset] = c.value;
        all |= c.bit;
    }
    status = 0;
    EXPECT_EQ(CheckFat32Extension(record.data(), &status), -1);
    EXPECT_EQ(status, all);
}

// ---------------------------------------------------------------- detection

TEST(DetectFileSystemKind, PartitionType0BOr0CDecidesWithoutReading) {
    for (uint8_t type : {uint8_t{0x0B}, uint8_t{0x0C}}) {
        BootDisk disk = MakeDisk(4);
        disk.Entry()[EntryType] = type;
        BootMachine m(disk);
        ASSERT_TRUE(m.started);
        // The pattern goes in after the machine has started and just before detection; finding it
        // unchanged at both ends of the buffer afterwards shows that no record was loaded over it.
        std::memset(m.drive.bootRecord, 0xAB, sizeof m.drive.bootRecord);
        EXPECT_EQ(DetectFileSystemKind(&m.drive), KindFat32);
        EXPECT_EQ(m.drive.bootRecord[0], 0xAB);
        EXPECT_EQ(m.drive.bootRecord[1535], 0xAB);
    }
}

TEST(DetectFileSystemKind, BootRecordStyles) {
    struct Case {
        FatBits fat;
        BootStyle style;
        uint8_t perCluster;
        uint16_t cylinders;
        FileSystemKind expected;
    };
    const Case cases[] = {
        {FatBits::Fat16, BootStyle::Dos5, 4, 20, KindStdDos}, {FatBits::Fat12, BootStyle::Dos5, 8, 8, KindStdDos},
        {FatBits::Fat16, BootStyle::Win95, 4, 20, KindWin95}, {FatBits::Fat16, BootStyle::Win95Alt, 4, 20, KindWin95},
        {FatBits::Fat32, BootStyle::Fat32, 1, 70, KindFat32},
    };
    for (const Case& c : cases) {
        BootDisk disk = MakeDisk(c.cylinders, Style(c.fat, c.style, c.perCluster));
        disk.Entry()[EntryType] = 0x06;  // the type does not decide
        BootMachine m(disk);
        ASSERT_TRUE(m.started);
        EXPECT_EQ(DetectFileSystemKind(&m.drive), c.expected) << static_cast<int>(c.style);
        // Detection leaves the record it recognised in the drive's buffer, here the volume's own
        // first sector.
        EXPECT_EQ(std::memcmp(m.drive.bootRecord, disk.VolumeSector(0), 512), 0);
    }
}

TEST(DetectFileSystemKind, DamagedPrimaryFat32RecordWithIntactBackup) {
    BootDisk disk = MakeDisk(70, Style(FatBits::Fat32, BootStyle::Fat32, 1));
    // Type 06h keeps detection from answering by the partition type, as it would for 0Bh or 0Ch,
    // and sends it to the boot records.
    disk.Entry()[EntryType] = 0x06;
    diskimage::DamagePrimaryBootSector(*disk.volume);
    BootMachine m(disk);
    ASSERT_TRUE(m.started);
    EXPECT_EQ(DetectFileSystemKind(&m.drive), KindFat32);
    // The record read last is the backup.
    EXPECT_EQ(std::memcmp(m.drive.bootRecord, disk.VolumeSector(6), 3 * 512), 0);
}

TEST(DetectFileSystemKind, FirstFatSectorOfTheBackupsReservedCount) {
    // Neither boot record is recognised, but the one read last (sector 6)
    // names sector 32, where the first FAT begins.
    BootDisk disk = MakeDisk(70, Style(FatBits::Fat32, BootStyle::Fat32, 1));
    disk.Entry()[EntryType] = 0x06;
    std::memset(disk.VolumeSector(0), 0, 512);
    // The sector is cleared before the count is stored; the other way round the count would be
    // wiped too.
    std::memset(disk.VolumeSector(6), 0, 512);
    StoreU16(disk.VolumeSector(6), 0x0E, 32);
    BootMachine m(disk);
    ASSERT_TRUE(m.started);
    EXPECT_EQ(DetectFileSystemKind(&m.drive), KindFat32);
}

TEST(DetectFileSystemKind, Fat16WithWrongClusterSizeTakesTheCountFromSectorSix) {
    // A Windows 95 style FAT16 sector whose cluster size disagrees with the
    // table matches no probe.  Sectors 6 to 8 are read as the backup, and
    // the count at 0Eh of sector 6 (3) names the sector tested: it holds
    // the first entry of a FAT 32 FAT.
    BootDisk disk = MakeDisk(10, Style(FatBits::Fat16, BootStyle::Win95, 2));
    disk.Entry()[EntryType] = 0x06;
    std::memset(disk.VolumeSector(6), 0, 512);
    StoreU16(disk.VolumeSector(6), 0x0E, 3);
    // On disk this is F8 FF FF 0F. The first byte is the same as in a FAT16 FAT, so the bytes
    // after it have to tell the two widths apart.
    StoreU32(disk.VolumeSector(3), 0, 0x0FFFFFF8);
    BootMachine m(disk);
    ASSERT_TRUE(m.started);
    EXPECT_EQ(DetectFileSystemKind(&m.drive), KindFat32);
    EXPECT_EQ(std::memcmp(m.drive.bootRecord, disk.VolumeSector(6), 512), 0);
}

TEST(DetectFileSystemKind, Fat16FatIsNotTakenForFat32) {
    // The first FAT sector of a FAT16 volume begins with F8h as well; its
    // first entries are 16 bits wide, so the user is asked.
    BootDisk disk = MakeDisk(10, Style(FatBits::Fat16, BootStyle::Win95, 2));
    disk.Entry()[EntryType] = 0x06;
    // A precondition of the test: without F8h here the FAT would not resemble a FAT32 one and the
    // result would prove nothing.
    ASSERT_EQ(disk.VolumeSector(1)[0], 0xF8);
    BootMachine m(disk);
    ASSERT_TRUE(m.started);
    m.t.Key(KeyDownCode);
    m.t.Key(boottest::KeyAck);
    EXPECT_EQ(DetectFileSystemKind(&m.drive), KindFat32);  // the dialog's answer
    // The kind alone could also have come from a wrong detection. That both queued keys were used
    // up shows that the dialog gave the answer.
    EXPECT_EQ(m.t.InputLeft(), 0u);
    for (uint8_t byte : m.drive.bootRecord) {
        ASSERT_EQ(byte, 0);
    }
}

TEST(DetectFileSystemKind, FatSectorTestStaysInsideTheVolume) {
    // The partition ends at cylinder 10 of a 20-cylinder disk; the count in
    // the boot sector names a sector past its end that begins a FAT 32 FAT.
    diskimage::DiskImage image(diskimage::Geometry{20, boottest::Heads, boottest::SectorsPerTrack});
    diskimage::DosLayout layout;
    layout.primary = diskimage::VolumeSpec{10, 0x06};
    const auto built = diskimage::BuildDosPartitions(image, layout);
    BootDisk disk{{std::move(image), built.volumes.at(0)}, std::nullopt};
    // The count at 0Eh has 16 bits, so this sum must stay below 65536 or the cast below would name
    // another sector.
    const uint32_t beyond = disk.extent.sectors + 100;
    StoreU16(disk.VolumeSector(0), 0x0E, static_cast<uint16_t>(beyond));
    StoreU32(disk.VolumeSector(beyond), 0, 0x0FFFFFF8);
    BootMachine m(disk);
    ASSERT_TRUE(m.started);
    m.t.Key(boottest::KeyAck);
    // The single key accepts the dialog's preselected kind, so Windows 95 here means that the user
    // was asked and the FAT past the end was not taken as proof.
    EXPECT_EQ(DetectFileSystemKind(&m.drive), KindWin95);
}

// ---------------------------------------------------------------- dialog

// Records, each time the program waits, which check boxes show their X
// and whether the drive letter is drawn, then hands over the next input.
class DialogWatcher : public pc::InputFeed {
public:
    // For a click, `code` is the mouse button (1 left, 2 right) at (x, y); for a key it is the key
    // code and the position is not used.
    struct Input {
        bool click;
        uint16_t code;
        int16_t x, y;
    };
    std::deque<Input> input;
    // One entry per wait, taken before that wait's input is handed over: entry 0 shows the dialog
    // as it opened, entry 1 the effect of the first input. The three flags run from the top check
    // box to the bottom one.
    std::vector<std::array<bool, 3>> marks;
    bool letterDrawn = false;

    void Waiting(pc::Emulator& m) override {
        marks.push_back({Inked(m, 472, 233), Inked(m, 472, 253), Inked(m, 472, 273)});
        letterDrawn = letterDrawn || Inked(m, 465, 187);
        if (input.empty()) {
            // A dialog still waiting after the last input ends the test by this exception instead
            // of waiting without end.
            throw pc::InputExhausted{};
        }
        // A copy, since pop_front destroys the element that front() refers to.
        const Input next = input.front();
        input.pop_front();
        if (next.click) {
            m.MouseClick(next.x, next.y, next.code);
        } else {
            m.PushKey(next.code);
        }
    }

private:
    // Black pixels in the strip a mark of width 10 drawn at (x, baseline y)
    // covers.
    static bool Inked(const pc::Emulator& m, int x, int y) {
        // Both bounds are included, giving 11 by 11 pixels: for (472, 233) columns 472 to 482 and
        // rows 223 to 233. The next box's strip starts at row 243, so one mark is not counted for
        // two boxes.
        for (int py = y - 10; py <= y; ++py) {
            for (int px = x; px <= x + 10; ++px) {
                if (m.Video().PixelColour(px, py) == 0) {
                    return true;
                }
            }
        }
        return false;
    }
};

TEST(ChooseFileSystemKind, KeysAndClicksMoveTheChoice) {
    using In = DialogWatcher::Input;
    const In enter{false, boottest::KeyAck, 0, 0};
    struct Case {
        std::vector<In> input;
        FileSystemKind expected;
    };
    const Case cases[] = {
        {{enter}, KindWin95},
        {{{false, KeyUpCode, 0, 0}, enter}, KindStdDos},
        {{{false, KeyUpCode, 0, 0}, {false, KeyUpCode, 0, 0}, enter}, KindFat32},       // wraps from 16
        {{{false, KeyDownCode, 0, 0}, {false, KeyDownCode, 0, 0}, enter}, KindStdDos},  // wraps from 48
        {{{false, KeyDownCode, 0, 0}, {false, KeyEscCode, 0, 0}}, KindFat32},           // Esc returns the choice
        {{{true, 1, 475, 228}, enter}, KindStdDos},
        {{{true, 1, 485, 275}, enter}, KindFat32},
        {{{true, 1, 300, 228}, {true, 1, 486, 240}, enter}, KindWin95},  // misses change nothing
        {{{false, KeyUpCode, 0, 0}, {true, 2, 10, 10}}, KindStdDos},     // right click closes
    };
    for (const Case& c : cases) {
        BootDisk disk = MakeDisk(2);
        BootMachine m(disk);
        ASSERT_TRUE(m.started);
        DialogWatcher watcher;
        watcher.input.assign(c.input.begin(), c.input.end());
        m.t.machine.SetInputFeed(&watcher);
        EXPECT_EQ(ChooseFileSystemKind(2), c.expected);
        // Input left over would mean that the dialog closed too early, even if its answer happened
        // to be right.
        EXPECT_TRUE(watcher.input.empty());
        // The watcher is declared after `m` and so is destroyed before it; the machine gets its
        // usual feed back first, so as not to keep a pointer to a dead object.
        m.t.machine.SetInputFeed(&m.t);
    }
}

TEST(ChooseFileSystemKind, MarksTheChoiceAndShowsTheLetter) {
    BootDisk disk = MakeDisk(2);
    BootMachine m(disk);
    ASSERT_TRUE(m.started);
    const uint8_t before = m.t.Pixel(300, 200);
    DialogWatcher watcher;
    watcher.input = {{false, KeyDownCode, 0, 0}, {true, 1, 470, 225}, {false, boottest::KeyAck, 0, 0}};
    m.t.machine.SetInputFeed(&watcher);
    EXPECT_EQ(ChooseFileSystemKind(3), KindStdDos);
    m.t.machine.SetInputFeed(&m.t);
    // Stops the test before marks[1] is read from a list that is too short.
    ASSERT_GE(watcher.marks.size(), 3u);
    const std::array<bool, 3> win95{false, true, false}, fat32{false, false, true}, stdDos{true, false, false};
    EXPECT_EQ(watcher.marks[0], win95);
    EXPECT_EQ(watcher.marks[1], fat32);
    // The last entry is compared, not the third, so the test does not depend on how many waits a
    // click takes.
    EXPECT_EQ(watcher.marks.back(), stdDos);
    EXPECT_TRUE(watcher.letterDrawn);
    // Closing restored the screen behind the dialog.
    EXPECT_EQ(m.t.Pixel(300, 200), before);
}

// ---------------------------------------------------------------- partition type

TEST(ChoosePartitionType, ProbesTheBootRecordsOfLargePartitions) {
    struct Case {
        std::optional<diskimage::VolumeOptions> options;
        uint16_t cylinders;
        std::vector<uint16_t> keys;
        uint8_t expected;
        bool asks;
    };
    // The type follows the kind found: FAT32 gives 0Bh, both FAT16 styles 06h. Without a formatted
    // volume the question in box 24 decides, Yes for 0Bh and No for 06h.
    const Case cases[] = {
        {Style(FatBits::Fat32, BootStyle::Fat32, 1), 70, {}, 0x0B, false},
        {Style(FatBits::Fat16, BootStyle::Win95, 4), 20, {}, 0x06, false},
        {Style(FatBits::Fat16, BootStyle::Dos5, 4), 20, {}, 0x06, false},
        {std::nullopt, 4, {boottest::KeyYes}, 0x0B, true},
        {std::nullopt, 4, {boottest::KeyNo}, 0x06, true},
    };
    for (const Case& c : cases) {
        BootDisk disk = MakeDisk(c.cylinders, c.options);
        BootMachine m(disk);
        ASSERT_TRUE(m.started);
        for (uint16_t key : c.keys) {
            m.t.Key(key);
        }
        // A partition larger than this disk: only its first sectors are read.
        EXPECT_EQ(ChoosePartitionType(&m.drive.geometry, 1, 0, 2000000), c.expected);
        EXPECT_EQ(m.Boxes(), c.asks ? std::vector<int>{24} : std::vector<int>{});
    }
}

TEST(ChoosePartitionType, SmallPartitionsByTheirSize) {
    BootDisk disk = MakeDisk(70, Style(FatBits::Fat32, BootStyle::Fat32, 1));
    BootMachine m(disk);
    ASSERT_TRUE(m.started);
    // Pairs on both sides of the limits: 32743 sectors give 01h and 32744 give 04h; 65534 still
    // give 04h and 65535 give 06h. The disk holds a FAT32 volume, so none of these answers can
    // come from its boot record.
    const std::pair<uint32_t, uint8_t> cases[] = {
        {32743, 0x01}, {32744, 0x04}, {65534, 0x04}, {65535, 0x06}, {1048575, 0x06},
    };
    for (const auto& [size, type] : cases) {
        EXPECT_EQ(ChoosePartitionType(&m.drive.geometry, 1, 0, size), type) << size;
    }
    EXPECT_TRUE(m.Boxes().empty());
}

}  // namespace
