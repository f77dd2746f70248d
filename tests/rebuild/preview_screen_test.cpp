// The STEP 2 screen as the user sees it: volumes made by the image builder
// and damaged, STEP 1 run as the wizard runs it, then the STEP 2 screen with
// the rebuild key and Esc.  The screen is taken each time the program waits
// for a key, so the preview is seen as drawn when the screen opens and as
// redrawn after the rebuild.  Every preview line strip is compared with the
// same text drawn by the text routine in the preview's place.
//
// With TORVA_KEEP_SHOTS set, the screens before and after the rebuild are
// also written as PNG files into the test's temporary directory.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "app/context.h"
#include "app/main.h"
#include "host/screen.h"
#include "platform/bytes.h"
#include "platform/disk.h"
#include "platform/machine.h"
#include "rebuild/preview.h"
#include "tests/rebuild/rebuild_fixture.h"
#include "tests/support/test_machine.h"
#include "tools/image/fat_files.h"
#include "tools/image/fat_volume.h"
#include "ui/text.h"
#include "volume/kind.h"

namespace {

using diskimage::DosTimestamp;
using diskimage::FatBits;

constexpr uint16_t keyEnter = 0x1C0D, keyEsc = 0x011B, keyYes = 0x1579, keyRebuild = 0x1372;

constexpr int screenWidth = 640, screenHeight = 480;

// Where the preview's lines lie: x 145, baselines 135 + 15 k; the text
// routine erases 350 pixels from x up to the baseline, one glyph height
// high, before it draws.
constexpr int lineX = 145, firstBaseline = 135, lineStep = 15, lineWidth = 350, glyphHeight = 12;

// The screen at one wait: colour indices for the checks, and the monitor's
// picture (cursor included) when the shots are kept.
struct Shot {
    std::vector<uint8_t> colours;
    std::vector<pc::Rgb> frame;
};

bool KeepShots() { return std::getenv("TORVA_KEEP_SHOTS") != nullptr; }

Shot TakeShot(const pc::Emulator& m) {
    Shot shot;
    shot.colours.reserve(screenWidth * screenHeight);
    for (int y = 0; y < screenHeight; ++y) {
        for (int x = 0; x < screenWidth; ++x) {
            shot.colours.push_back(m.Video().PixelColour(x, y));
        }
    }
    if (KeepShots()) {
        int width = 0, height = 0;
        m.Render(shot.frame, width, height);
    }
    return shot;
}

// A test machine that takes the screen each time the program waits, while
// `shooting` is set.
class ShootingMachine : public test::TestMachine {
public:
    void Waiting(pc::Emulator& m) override {
        if (shooting) {
            shots.push_back(TakeShot(m));
        }
        TestMachine::Waiting(m);
    }
    bool shooting = false;
    std::vector<Shot> shots;
};

// The strip that the text routine erases for preview line k, row by row,
// with the colour of each pixel from `colour`(x, y).
template <typename Colour>
std::vector<uint8_t> Strip(int k, Colour colour) {
    std::vector<uint8_t> strip;
    const int baseline = firstBaseline + lineStep * k;
    for (int y = baseline - glyphHeight; y <= baseline; ++y) {
        for (int x = lineX; x <= lineX + lineWidth; ++x) {
            strip.push_back(colour(x, y));
        }
    }
    return strip;
}

std::vector<uint8_t> Strip(const Shot& shot, int k) {
    return Strip(k, [&shot](int x, int y) { return shot.colours[static_cast<size_t>(y) * screenWidth + x]; });
}

// The strip of line k as the text routine draws `text` there, drawn on the
// live screen (the test's own once the STEP 2 screen is gone).
std::vector<uint8_t> ExpectedStrip(const test::TestMachine& t, const std::string& text, int k) {
    DrawFormattedText(static_cast<int16_t>(lineX), static_cast<int16_t>(firstBaseline + lineStep * k), SystemFont, 0,
                      static_cast<int16_t>(lineWidth), TextFixedWidth, "%s", {text.c_str()});
    return Strip(k, [&t](int x, int y) { return t.Pixel(x, y); });
}

// Compares the eight line strips of a shot with the expected lines (missing
// ones are empty: an erased strip).
void ExpectPreview(const test::TestMachine& t, const Shot& shot, const std::vector<std::string>& lines,
                   const std::string& which) {
    ASSERT_LE(lines.size(), static_cast<size_t>(PreviewLinesShown));
    for (int k = 0; k < PreviewLinesShown; ++k) {
        const std::string text = k < static_cast<int>(lines.size()) ? lines[static_cast<size_t>(k)] : "";
        const std::vector<uint8_t> expected = ExpectedStrip(t, text, k);
        const std::vector<uint8_t> seen = Strip(shot, k);
        size_t at = 0;
        while (at < seen.size() && seen[at] == expected[at]) {
            ++at;
        }
        if (at != seen.size()) {
            const int x = lineX + static_cast<int>(at) % (lineWidth + 1);
            const int y = firstBaseline + lineStep * k - glyphHeight + static_cast<int>(at) / (lineWidth + 1);
            ADD_FAILURE() << which << ": line " << k << " is not \"" << text << "\" (first difference at " << x << ","
                          << y << ")";
        }
    }
}

void SaveShot(const Shot& shot, const std::string& name) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string testName = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : testName) {
        if (c == '/') {
            c = '_';
        }
    }
    const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "preview_screen";
    std::filesystem::create_directories(dir);
    const std::string path = (dir / (testName + "-" + name + ".png")).string();
    std::string error;
    EXPECT_TRUE(host::WritePng(path, shot.frame, screenWidth, screenHeight, error)) << error;
    std::printf("screen %s: %s\n", name.c_str(), path.c_str());
}

// The screens of the STEP 2 screen: when it opened and after the rebuild.
struct Step2Screens {
    Shot before;
    Shot after;
};

// STEP 1 on the disk as BIOS disk 80h, then the STEP 2 screen with r and
// Esc.  The machine stays for the reference drawings.
std::optional<Step2Screens> RunSteps(ShootingMachine& t, const rebuildtest::Disk& disk, uint16_t kind,
                                     std::initializer_list<uint16_t> step1Answers) {
    const auto& g = disk.image.geometry();
    t.machine.AttachDisk(
        pc::FixedDisk::FromImage(disk.image.bytes(), pc::DiskGeometry{g.cylinders, g.heads, g.sectors}));
    EXPECT_TRUE(t.StartProgram());
    t.Keys(step1Answers);
    try {
        EXPECT_EQ(RunStep(appContext, 0), 0);
    } catch (const pc::InputExhausted&) {
        ADD_FAILURE() << "STEP 1 asked more than the banner";
    }
    if (appContext->currentStep != 1 || appContext->selectedDrive == nullptr) {
        ADD_FAILURE() << "STEP 1 did not pick the volume";
        return std::nullopt;
    }
    EXPECT_EQ(appContext->selectedDrive->kind, kind);
    t.shooting = true;
    t.Keys({keyRebuild, keyEsc});
    try {
        EXPECT_EQ(RunStep2Screen(appContext), 0);
    } catch (const pc::InputExhausted&) {
        ADD_FAILURE() << "the STEP 2 screen waited more often than for r and Esc";
    }
    t.shooting = false;
    EXPECT_EQ(t.InputLeft(), 0u);
    EXPECT_EQ(appContext->selectedDrive->fatStatus, 0x80000000u) << "the rebuild ran";
    if (t.shots.size() != 2) {
        ADD_FAILURE() << t.shots.size() << " waits on the STEP 2 screen";
        return std::nullopt;
    }
    Step2Screens screens{std::move(t.shots[0]), std::move(t.shots[1])};
    if (KeepShots()) {
        SaveShot(screens.before, "before");
        SaveShot(screens.after, "after");
    }
    return screens;
}

DosTimestamp Stamp(uint16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute, uint8_t second) {
    return DosTimestamp{year, month, day, hour, minute, second};
}

void AddFile(rebuildtest::Disk& disk, const std::string& path, const std::string& text, const DosTimestamp& time) {
    std::string error;
    diskimage::EntryOptions options;
    options.time = time;
    const std::vector<uint8_t> bytes(text.begin(), text.end());
    ASSERT_TRUE(diskimage::AddFile(disk.fat, path, bytes, error, options)) << error;
}

// FAT12 and FAT16: a label and a subdirectory before three files, both FAT
// copies zeroed.  The label and the directory are not shown; the three
// files are, before and after the rebuild, and lines 3 to 7 are erased.
class Fat95Preview : public ::testing::TestWithParam<FatBits> {};

TEST_P(Fat95Preview, ShowsTheFilesAfterTheSubdirectoryBeforeAndAfterTheRebuild) {
    diskimage::VolumeOptions options = rebuildtest::OptionsFor(GetParam());
    options.sectorsPerCluster = 0;  // the size a formatter picks
    options.label = "WORKDISK";
    // FAT16 with the formatter's 4-sector clusters needs 17 cylinders.
    auto disk = rebuildtest::MakeDisk(GetParam(), options, GetParam() == FatBits::Fat16 ? 20 : 0);
    disk->AddDirectory("GAMES");
    AddFile(*disk, "HAPPY.TXT", "Happy 2000!\n", Stamp(1999, 12, 31, 23, 59, 58));
    AddFile(*disk, "NEWYEAR.DOC", std::string(1234, 'n'), Stamp(2000, 1, 1, 0, 0, 0));
    AddFile(*disk, "FAR.OFF", "", Stamp(2107, 6, 15, 13, 45, 30));
    diskimage::ZeroFatCopy(disk->fat, 0);

    ShootingMachine t;
    // The cluster size of these small volumes is not the one STEP 1 expects
    // for the size, but the disk shows it (the FAT size against the total,
    // the root directory where the boot sector puts it): the boot sector is
    // kept, and nothing is asked beside the banners.
    const auto screens =
        RunSteps(t, *disk, rebuildtest::KindOf(GetParam()), std::initializer_list<uint16_t>{keyEnter, keyEnter});
    ASSERT_TRUE(screens.has_value());
    const std::vector<std::string> lines = {
        "HAPPY     TXT        12    12-31-99 23:59:58",
        "NEWYEAR   DOC      1234    01-01-00 00:00:00",
        "FAR       OFF         0    06-15-07 13:45:30",
    };
    ExpectPreview(t, screens->before, lines, "before the rebuild");
    ExpectPreview(t, screens->after, lines, "after the rebuild");
}

INSTANTIATE_TEST_SUITE_P(Kinds, Fat95Preview, ::testing::Values(FatBits::Fat12, FatBits::Fat16),
                         [](const auto& param) { return param.param == FatBits::Fat12 ? "Fat12" : "Fat16"; });

// A root area of 2048 entries is 64 KB, more than a conventional block can
// be (its size is 16 bits); the file behind 1100 deleted entries lies past
// the first 32 KB.  (STEP 1 would give such a small volume a rebuilt boot sector with
// 512 entries, so the preview is drawn here on the volume as it stands.)
TEST(Fat95Preview, ARootAreaOf2048EntriesIsShown) {
    diskimage::VolumeOptions options = rebuildtest::OptionsFor(FatBits::Fat16);
    options.rootEntries = 2048;
    auto disk = rebuildtest::MakeDisk(FatBits::Fat16, options);
    std::vector<std::string> deleted;
    for (int i = 0; i < 1100; ++i) {
        deleted.push_back("GONE" + std::to_string(i) + ".TMP");
        AddFile(*disk, deleted.back(), "", Stamp(1998, 6, 15, 12, 0, 0));
    }
    AddFile(*disk, "HAPPY.TXT", "Happy 2000!\n", Stamp(1999, 12, 31, 23, 59, 58));
    for (const std::string& path : deleted) {
        disk->Entry(path)[0] = 0xE5;
    }

    rebuildtest::Machine m(*disk, FatBits::Fat16);
    ASSERT_TRUE(m.loaded);
    m.ctx()->selectedDrive = &m.drive;
    ShowRootPreview(m.ctx());
    ExpectPreview(m.t, TakeShot(m.t.machine), {"HAPPY     TXT        12    12-31-99 23:59:58"}, "the preview");
}

// FAT32: the volume label is the first line, then the files; a directory
// between them is not shown, a percent sign in a name is.  Both FAT copies
// are zeroed, which the root's one cluster does not need.
TEST(Fat32Preview, ShowsTheLabelFirstThenTheFiles) {
    diskimage::VolumeOptions options = rebuildtest::OptionsFor(FatBits::Fat32);
    options.label = "PREVIEW32";
    options.labelTime = Stamp(2001, 3, 4, 5, 6, 8);
    auto disk = rebuildtest::MakeDisk(FatBits::Fat32, options);
    AddFile(*disk, "HAPPY.TXT", "happy 2000!\n", Stamp(1999, 12, 31, 23, 59, 58));
    disk->AddDirectory("GAMES");
    AddFile(*disk, "NEWYEAR.DOC", std::string(1234, 'n'), Stamp(2000, 1, 1, 0, 0, 0));
    AddFile(*disk, "FAR.OFF", "", Stamp(2107, 6, 15, 13, 45, 30));
    AddFile(*disk, "50%OFF.TXT", "half\n", Stamp(2003, 7, 4, 13, 45, 30));
    diskimage::ZeroFatCopy(disk->fat, 0);

    ShootingMachine t;
    const auto screens = RunSteps(t, *disk, KindFat32, {keyEnter, keyEnter});
    ASSERT_TRUE(screens.has_value());
    const std::vector<std::string> lines = {
        "PREVIEW3  2           0    03-04-01 05:06:08", "HAPPY     TXT        12    12-31-99 23:59:58",
        "NEWYEAR   DOC      1234    01-01-00 00:00:00", "FAR       OFF         0    06-15-07 13:45:30",
        "50%OFF    TXT         5    07-04-03 13:45:30",
    };
    ExpectPreview(t, screens->before, lines, "before the rebuild");
    ExpectPreview(t, screens->after, lines, "after the rebuild");
}

// FAT32 with one-sector clusters: the root's first cluster holds the label
// and fifteen directories, its second cluster nine files, of which the
// first seven fill the preview after the label.  The preview follows the
// root's chain in area 1 of the FAT image.
struct ChainCase {
    const char* name;
    uint32_t zeroedCopy;      // 0: both copies
    bool chainBeforeRebuild;  // area 1 still chains the root's second cluster
};

class Fat32RootChain : public ::testing::TestWithParam<ChainCase> {};

TEST_P(Fat32RootChain, ThePreviewGoesOnIntoTheRootsNextCluster) {
    diskimage::VolumeOptions options = rebuildtest::OptionsFor(FatBits::Fat32);
    options.label = "PREVIEW32";
    options.labelTime = Stamp(2001, 3, 4, 5, 6, 8);
    auto disk = rebuildtest::MakeDisk(FatBits::Fat32, options);
    for (int i = 1; i <= 15; ++i) {
        disk->AddDirectory("DIR" + std::to_string(i));
    }
    AddFile(*disk, "HAPPY.TXT", "happy 2000!\n", Stamp(1999, 12, 31, 23, 59, 58));
    AddFile(*disk, "NEWYEAR.DOC", std::string(1234, 'n'), Stamp(2000, 1, 1, 0, 0, 0));
    for (int i = 1; i <= 7; ++i) {
        AddFile(*disk, "NOTE" + std::to_string(i) + ".TXT", std::string(static_cast<size_t>(100 * i), 'x'),
                Stamp(2002, 2, static_cast<uint8_t>(i), 10, static_cast<uint8_t>(i), 0));
    }
    ASSERT_EQ(disk->Chain("").size(), 2u) << "the files lie in the root's second cluster";
    diskimage::ZeroFatCopy(disk->fat, GetParam().zeroedCopy);

    ShootingMachine t;
    const auto screens = RunSteps(t, *disk, KindFat32, {keyEnter, keyEnter});
    ASSERT_TRUE(screens.has_value());
    const std::vector<std::string> label = {"PREVIEW3  2           0    03-04-01 05:06:08"};
    const std::vector<std::string> lines = {
        label[0],
        "HAPPY     TXT        12    12-31-99 23:59:58",
        "NEWYEAR   DOC      1234    01-01-00 00:00:00",
        "NOTE1     TXT       100    02-01-02 10:01:00",
        "NOTE2     TXT       200    02-02-02 10:02:00",
        "NOTE3     TXT       300    02-03-02 10:03:00",
        "NOTE4     TXT       400    02-04-02 10:04:00",
        "NOTE5     TXT       500    02-05-02 10:05:00",
    };
    // Without a link in area 1 the preview ends with the root's first
    // cluster; the rebuild adopts the lost cluster into the root's chain.
    ExpectPreview(t, screens->before, GetParam().chainBeforeRebuild ? lines : label, "before the rebuild");
    ExpectPreview(t, screens->after, lines, "after the rebuild");
}

INSTANTIATE_TEST_SUITE_P(Damage, Fat32RootChain,
                         ::testing::Values(ChainCase{"SecondCopyZeroed", 2, true},
                                           ChainCase{"BothCopiesZeroed", 0, false}),
                         [](const auto& param) { return std::string(param.param.name); });

// FAT32 whose volume ends 16 sectors before its partition does, and whose
// first FAT copy links the root's first cluster to the first number past
// the last cluster: a sector just past the volume, inside the partition,
// that holds what looks like directory entries.  Such a link ends the
// preview as it ends the rebuild's walk; nothing from outside the volume
// is shown.
TEST(Fat32Preview, ALinkPastTheLastClusterEndsThePreview) {
    diskimage::VolumeOptions options = rebuildtest::OptionsFor(FatBits::Fat32);
    options.label = "PREVIEW32";
    options.labelTime = Stamp(2001, 3, 4, 5, 6, 8);
    auto disk = rebuildtest::MakeDisk(FatBits::Fat32, options);
    std::string error;
    auto volume = diskimage::FormatFatVolume(disk->image.bytes(), static_cast<uint32_t>(disk->extent.firstSector),
                                             disk->extent.sectors - 16, options, error);
    ASSERT_TRUE(volume.has_value()) << error;
    disk->fat = *volume;
    for (int i = 1; i <= 15; ++i) {
        disk->AddDirectory("DIR" + std::to_string(i));
    }
    AddFile(*disk, "HAPPY.TXT", "happy 2000!\n", Stamp(1999, 12, 31, 23, 59, 58));
    ASSERT_EQ(disk->Chain("").size(), 2u);

    const diskimage::FatLayout& l = disk->fat.layout;
    const uint32_t pastTheEnd = l.clusterCount + 2;
    ASSERT_LT(l.ClusterSector(pastTheEnd), disk->extent.sectors) << "the sector lies inside the partition";
    uint8_t* outside = disk->image.Sector(disk->extent.firstSector + l.ClusterSector(pastTheEnd));
    std::memset(outside, 0, 512);
    std::memcpy(outside, "OUTSIDE TXT", 11);
    outside[11] = diskimage::kAttrArchive;
    StoreU16(outside, 22, diskimage::EncodeDosTime(Stamp(2000, 1, 1, 0, 0, 0)));
    StoreU16(outside, 24, diskimage::EncodeDosDate(Stamp(2000, 1, 1, 0, 0, 0)));
    diskimage::ZeroFatCopy(disk->fat, 2);
    diskimage::WriteFatEntry(disk->fat, l.rootCluster, pastTheEnd, 1);

    ShootingMachine t;
    const auto screens = RunSteps(t, *disk, KindFat32, {keyEnter, keyEnter});
    ASSERT_TRUE(screens.has_value());
    const std::string label = "PREVIEW3  2           0    03-04-01 05:06:08";
    ExpectPreview(t, screens->before, {label}, "before the rebuild");
    // The rebuild adopts the root's lost second cluster.
    ExpectPreview(t, screens->after, {label, "HAPPY     TXT        12    12-31-99 23:59:58"}, "after the rebuild");
}

}  // namespace
