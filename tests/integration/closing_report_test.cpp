// The closing report's verdicts on volumes the program did not make: sound
// disks partitioned by sfdisk and formatted by mkfs.fat, run through the
// whole wizard with Enter and with Yes to every question.  Their boot
// records differ from the program's own in fields that move nothing (boot
// code marks, geometry fields, cluster size); the disk shows their layout,
// so the record is kept and the report calls it sound; so does a FAT32
// volume of fewer clusters than FAT32 usually has, whose FAT is smaller
// than the rules ask.
#include <gtest/gtest.h>

#include <string>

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

}  // namespace
