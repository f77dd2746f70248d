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
    // A partition the report names: its number as sfdisk gives it, its
    // place in sfdisk's list, its type in words and as a number, and why.
    struct Named {
        int number;
        size_t listed;
        const char* type;
        int typeByte;
        const char* reason = "this program examines the first FAT partition of each partition table";
    };
    const struct Case {
        const char* name;
        const char* table;
        std::vector<std::pair<int, const char*>>
            formats;          // the partition's place in sfdisk's list from 1, mkfs.fat's options
        const char* letters;  // the volume lines of the report, by letter
        std::vector<Named> named;
    } cases[] = {
        {"one FAT partition", "start=2048, size=40M, type=c", {{1, "-F 32 -s 1"}}, "C", {}},
        {"two primaries",
         "start=2048, size=16M, type=6\nsize=40M, type=c",
         {{1, "-F 16"}, {2, "-F 32 -s 1"}},
         "C",
         {{2, 1, "FAT 32 (0Ch)", 0x0C}}},
        {"three primaries",
         "start=2048, size=16M, type=6\nsize=40M, type=c\nsize=16M, type=e",
         {{1, "-F 16"}, {2, "-F 32 -s 1"}, {3, "-F 16"}},
         "C",
         {{2, 1, "FAT 32 (0Ch)", 0x0C}, {3, 2, "FAT 16 (0Eh)", 0x0E}}},
        {"a logical beside a second primary",
         "start=2048, size=16M, type=6\nsize=40M, type=c\ntype=5\nsize=16M, type=6",
         {{1, "-F 16"}, {2, "-F 32 -s 1"}, {4, "-F 16"}},  // the logical partition is sfdisk's fourth listed
         "CD",
         {{2, 1, "FAT 32 (0Ch)", 0x0C}}},
        {"a hidden FAT 32 primary",
         "start=2048, size=16M, type=6\nsize=40M, type=1c",
         {{1, "-F 16"}, {2, "-F 32 -s 1"}},
         "C",
         {{2, 1, "hidden FAT 32 (1Ch)", 0x1C, "a hidden partition, which this program does not examine"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScratchDir dir{"others"};
        media::Media m(dir.path());
        ASSERT_TRUE(m.NewDisk(100) && m.Sfdisk(0, c.table)) << m.error;
        for (const auto& [number, options] : c.formats) {
            ASSERT_TRUE(m.Fat(0, number, options) && m.Fill()) << m.error;
        }
        const auto sound = test::ReadBytes(m.Disk(0));
        const std::vector<media::Partition> listed = m.Partitions(0);

        const test::DrivenRun trial = test::DriveWizard({m.Disk(0)}, test::Answers::Enter, true);
        ASSERT_EQ(trial.attachError, "");
        const fs::path report = dir / "report.json";
        ASSERT_EQ(Run({"--headless", "--disk", m.Disk(0).string(), "--report", report.string(), "--keys", trial.keys}),
                  0)
            << err.str();
        const std::string text = err.str();
        std::vector<std::string> lines, objects;
        for (const Named& n : c.named) {
            const media::Partition& p = listed.at(n.listed);
            lines.push_back("  partition " + std::to_string(n.number) + ", " + n.type + ", from sector " +
                            std::to_string(p.start) + ": not examined (" + n.reason + ")");
            objects.push_back("{\"partition\":" + std::to_string(n.number) + ",\"type\":" + std::to_string(n.typeByte) +
                              ",\"kind\":\"" + n.type + "\",\"start\":" + std::to_string(p.start) +
                              ",\"sectors\":" + std::to_string(p.size) + ",\"reason\":\"" + n.reason + "\"}");
        }
        EXPECT_EQ(NotExaminedLines(text), lines) << text;
        for (const char* letter = c.letters; *letter != '\0'; ++letter) {
            EXPECT_NE(text.find(std::string("  ") + *letter + ": "), std::string::npos) << text;
        }
        std::string field = "\"partitionsNotExamined\":[";
        for (size_t i = 0; i < objects.size(); ++i) {
            field += (i == 0 ? "" : ",") + objects[i];
        }
        const auto json = test::ReadLines(report);
        ASSERT_EQ(json.size(), 1u);
        EXPECT_NE(json[0].find(field + "]}]"), std::string::npos) << json[0];
        EXPECT_NE(text.find("nothing was written"), std::string::npos) << text;
        EXPECT_EQ(test::ReadBytes(m.Disk(0)), sound);
    }
}

}  // namespace
