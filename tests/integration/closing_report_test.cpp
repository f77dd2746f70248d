// The closing report's verdicts on volumes the program did not make: sound
// disks partitioned by sfdisk and formatted by mkfs.fat, run through the
// whole wizard with Enter and with Yes to every question.  Their boot
// records differ from the program's own in fields that move nothing (boot
// code marks, geometry fields, cluster size); the disk shows their layout,
// so the record is kept and the report calls it sound; so does a FAT32
// volume of fewer clusters than FAT32 usually has, whose FAT is smaller
// than the rules ask.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/host_runner.h"
#include "tests/support/media.h"
#include "tests/support/outside_tools.h"
#include "tests/support/wizard_driver.h"
#include "tools/image/image.h"

namespace {

namespace fs = std::filesystem;

class SoundMkfsVolumeReport : public test::HostRunner {};

TEST_F(SoundMkfsVolumeReport, CallsTheKeptBootRecordSoundAndNamesWhatWasLeftAsItIs) {
    if (!test::HaveTools("sfdisk mkfs.fat mcopy mmd")) {
        GTEST_SKIP() << "sfdisk, mkfs.fat or mtools missing";
    }
    const struct Case {
        const char* name;
        const char* table;
        const char* mkfs;
        bool fill;         // the corpus tree by mtools, which cannot write a FAT32 volume below 65525 clusters
        const char* line;  // the volume's line of the report
    } cases[] = {
        {"fat16", "start=2048, size=64M, type=6", "-F 16", true,
         "  C: WIN 95, from sector 2048: the boot record is sound, with its boot code marks, disk geometry fields, "
         "reserved sector count and cluster size left as they are\n"},
        {"fat32", "start=2048, size=64M, type=c", "-F 32 -s 1", true,
         "  C: FAT 32, from sector 2048: the boot record is sound, with its boot code marks, disk geometry fields "
         "and sector end marks left as they are\n"},
        {"fat32 below 65525 clusters", "start=2048, size=32M, type=c", "-F 32 -n SMALL32", false,
         "  C: FAT 32, from sector 2048: the boot record is sound, with its boot code marks, disk geometry fields, "
         "sector end marks and FAT size left as they are\n"},
    };
    for (const Case& c : cases) {
        for (const test::Answers answers : {test::Answers::Enter, test::Answers::Yes}) {
            SCOPED_TRACE(std::string(c.name) + " " + test::AnswersName(answers));
            test::ScratchDir dir{"verdict"};
            media::Media m(dir.path());
            ASSERT_TRUE(m.NewDisk(80) && m.Sfdisk(0, c.table) && m.Fat(0, 1, c.mkfs) && (!c.fill || m.Fill()))
                << m.error;
            const auto sound = test::ReadBytes(m.Disk(0));

            // The keys the whole wizard takes with these answers, then the
            // same run through the host, which writes the report.
            const fs::path trial = dir / "trial.img";
            ASSERT_TRUE(media::CopySparse(m.Disk(0), trial));
            const test::DrivenRun trialRun = test::DriveWizard({trial}, answers);
            ASSERT_EQ(trialRun.attachError, "");
            ASSERT_EQ(Run({"--headless", "--disk", m.Disk(0).string(), "--keys", trialRun.keys}), 0) << err.str();
            const std::string text = err.str();
            EXPECT_NE(text.find(c.line), std::string::npos) << text;
            EXPECT_EQ(text.find("damaged"), std::string::npos) << text;
            EXPECT_NE(text.find("nothing was written"), std::string::npos) << text;
            EXPECT_EQ(test::ReadBytes(m.Disk(0)), sound);
        }
    }
}

// Disks partitioned by sfdisk with more FAT partitions than the program
// examines, each formatted by mkfs.fat and filled by mtools: the program
// takes the first FAT partition of each partition sector, and the report
// names every other FAT partition of those sectors as not examined, in its
// text and in its JSON, so that "nothing to repair" is not read as the
// whole disk checked.  A disk of one FAT partition names none.
class PartitionsNotExaminedReport : public test::HostRunner {};

// The report's lines of the FAT partitions it names.
std::vector<std::string> NotExaminedLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("  partition ")) {
            lines.push_back(line);
        }
    }
    return lines;
}

TEST_F(PartitionsNotExaminedReport, NamesEveryFatPartitionNoDriveWasMadeOf) {
    if (!test::HaveTools("sfdisk mkfs.fat mcopy mmd")) {
        GTEST_SKIP() << "sfdisk, mkfs.fat or mtools missing";
    }
    // A partition the report names: its number as the partitioning tools
    // give it, its type in words and as a number, its place, and why.
    struct Named {
        int number;
        const char* type;
        int typeByte;
        uint32_t start, sectors;
        const char* reason = "this program examines the first FAT partition of each partition table";
    };
    // A FAT entry put beside the first one of the extended partition
    // sector at `sector`, as entry `index`, formatted too: sfdisk makes no
    // such sector.
    struct Added {
        uint32_t sector = 0;
        int index = 0;
        uint8_t type = 0;
        uint32_t start = 0, sectors = 0;
        const char* mkfs = nullptr;
    };
    constexpr uint32_t mib16 = 32768, mib40 = 81920;
    const struct Case {
        const char* name;
        const char* table;
        // mkfs.fat's options for the partitions by their place in sfdisk's list, from 1.
        std::vector<std::pair<int, const char*>> formats;
        Added added;
        std::vector<std::string> options;  // of the host, for the run that reports
        std::vector<const char*> volumes;  // how the report's volume lines begin
        std::vector<Named> named;
    } cases[] = {
        {"one FAT partition",
         "start=2048, size=40M, type=c",
         {{1, "-F 32 -s 1"}},
         {},
         {},
         {"  C: FAT 32, from sector 2048: "},
         {}},
        {"two primaries",
         "start=2048, size=16M, type=6\nstart=34816, size=40M, type=c",
         {{1, "-F 16"}, {2, "-F 32 -s 1"}},
         {},
         {},
         {"  C: WIN 95, from sector 2048: "},
         {{2, "FAT 32 (0Ch)", 0x0C, 34816, mib40}}},
        {"three primaries",
         "start=2048, size=16M, type=6\nstart=34816, size=40M, type=c\nstart=116736, size=16M, type=e",
         {{1, "-F 16"}, {2, "-F 32 -s 1"}, {3, "-F 16"}},
         {},
         {},
         {"  C: WIN 95, from sector 2048: "},
         {{2, "FAT 32 (0Ch)", 0x0C, 34816, mib40}, {3, "FAT 16 (0Eh)", 0x0E, 116736, mib16}}},
        {"a logical beside a second primary",
         "start=2048, size=16M, type=6\nstart=34816, size=40M, type=c\nstart=116736, type=5\n"
         "start=118784, size=16M, type=6",
         {{1, "-F 16"}, {2, "-F 32 -s 1"}, {4, "-F 16"}},  // the logical partition is sfdisk's fourth listed
         {},
         {},
         {"  C: WIN 95, from sector 2048: ", "  D: WIN 95, from sector 118784: "},
         {{2, "FAT 32 (0Ch)", 0x0C, 34816, mib40}}},
        {"a second FAT entry in an extended partition sector",
         "start=2048, size=16M, type=6\nstart=34816, type=5\nstart=36864, size=16M, type=6",
         {{1, "-F 16"}, {3, "-F 16"}},
         {34816, 1, 0x0C, 71680, mib40, "-F 32 -s 1"},
         {},
         {"  C: WIN 95, from sector 2048: ", "  D: WIN 95, from sector 36864: "},
         {{6, "FAT 32 (0Ch)", 0x0C, 71680, mib40}}},
        // The walk cannot read the extended partition sector, and the
        // report reads no more than the walk did.
        {"the same extended partition sector unreadable",
         "start=2048, size=16M, type=6\nstart=34816, type=5\nstart=36864, size=16M, type=6",
         {{1, "-F 16"}, {3, "-F 16"}},
         {34816, 1, 0x0C, 71680, mib40, "-F 32 -s 1"},
         {"--bad-sectors", "0:34816"},
         {"  C: WIN 95, from sector 2048: ",
          "  D: not read: its partition sector could not be read, so nothing behind it was examined"},
         {}},
        {"a hidden FAT 32 primary",
         "start=2048, size=16M, type=6\nstart=34816, size=40M, type=1c",
         {{1, "-F 16"}, {2, "-F 32 -s 1"}},
         {},
         {},
         {"  C: WIN 95, from sector 2048: "},
         {{2, "hidden FAT 32 (1Ch)", 0x1C, 34816, mib40, "a hidden partition, which this program does not examine"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScratchDir dir{"others"};
        media::Media m(dir.path());
        ASSERT_TRUE(m.NewDisk(100) && m.Sfdisk(0, c.table)) << m.error;
        for (const auto& [number, options] : c.formats) {
            ASSERT_TRUE(m.Fat(0, number, options) && m.Fill()) << m.error;
        }
        if (const Added& a = c.added; a.mkfs != nullptr) {
            // As sfdisk writes an entry of a disk of 255 heads and 63
            // sectors a track, its start counted from the sector that holds it.
            diskimage::PartitionEntry entry;
            entry.start = diskimage::SaturatedChs(a.start, 255, 63);
            entry.type = a.type;
            entry.end = diskimage::SaturatedChs(a.start + a.sectors - 1, 255, 63);
            entry.relativeSector = a.start - a.sector;
            entry.totalSectors = a.sectors;
            std::vector<uint8_t> sector = test::ReadBytesAt(m.Disk(0), uint64_t{a.sector} * 512, 512);
            diskimage::StoreEntry(sector.data(), a.index, entry);
            ASSERT_TRUE(test::WriteBytesAt(m.Disk(0), uint64_t{a.sector} * 512, sector));
            std::string said;
            ASSERT_EQ(test::MkfsFatAt(m.Disk(0), a.start, a.sectors, a.mkfs, said), 0) << said;
            m.Volumes().push_back(media::FatVolume{0, a.start, a.sectors, {}});
            ASSERT_TRUE(m.Fill()) << m.error;
        }
        const auto sound = test::ReadBytes(m.Disk(0));

        const test::DrivenRun trial = test::DriveWizard({m.Disk(0)}, test::Answers::Enter, true);
        ASSERT_EQ(trial.attachError, "");
        const fs::path report = dir / "report.json";
        std::vector<std::string> args = {"--headless",    "--disk", m.Disk(0).string(), "--report",
                                         report.string(), "--keys", trial.keys};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ASSERT_EQ(Run(args), 0) << err.str();
        const std::string text = err.str();
        for (const char* volume : c.volumes) {
            EXPECT_NE(text.find(volume), std::string::npos) << text;
        }
        std::vector<std::string> lines;
        std::string field = "\"partitionsNotExamined\":[";
        for (const Named& n : c.named) {
            lines.push_back("  partition " + std::to_string(n.number) + ", " + n.type + ", from sector " +
                            std::to_string(n.start) + ": not examined (" + n.reason + ")");
            field += std::string(&n == c.named.data() ? "" : ",") + "{\"partition\":" + std::to_string(n.number) +
                     ",\"type\":" + std::to_string(n.typeByte) + ",\"kind\":\"" + n.type +
                     "\",\"start\":" + std::to_string(n.start) + ",\"sectors\":" + std::to_string(n.sectors) +
                     ",\"reason\":\"" + n.reason + "\"}";
        }
        EXPECT_EQ(NotExaminedLines(text), lines) << text;
        const auto json = test::ReadLines(report);
        ASSERT_EQ(json.size(), 1u);
        EXPECT_NE(json[0].find(field + "]}]"), std::string::npos) << json[0];
        EXPECT_NE(text.find("nothing was written"), std::string::npos) << text;
        EXPECT_EQ(test::ReadBytes(m.Disk(0)), sound);
    }
}

}  // namespace
