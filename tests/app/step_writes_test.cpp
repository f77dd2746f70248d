// STEP 3 to STEP 5 as the wizard runs them: a write that fails, or whose
// sector does not read back, fails its step with its message: no banner,
// the step stays the current one and can be tried again, the steps after it
// write nothing, and the session log tells the step failed.  A step with
// nothing to write says so.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/main.h"
#include "tests/rebuild/rebuild_fixture.h"
#include "tests/support/params.h"

namespace {

using rebuildtest::FatBits;
using rebuildtest::Machine;
using rebuildtest::MakeDisk;

constexpr uint16_t keyEnter = 0x1C0D;

enum class Fault { BadSector, FailedVerify };

struct StepFailure {
    const char* name;
    uint16_t step;  // 2 = STEP 3, 3 = STEP 4, 4 = STEP 5
    FatBits bits;
    Fault fault;
    uint32_t offset;  // of the faulty sector from the first one the step writes
    int message;      // the box that tells the failure
};
void PrintTo(const StepFailure& c, std::ostream* os) { *os << c.name; }

// A volume whose partition sector, boot sector and FAT are all marked for
// writing, at the step under test.
struct Wizard {
    explicit Wizard(const StepFailure& c) : disk(MakeDisk(c.bits)) {
        disk->AddFile("DIR/A.BIN", 5000);
        diskimage::ZeroFatCopy(disk->fat, 0);
        m = std::make_unique<Machine>(*disk, c.bits);
        m->Rebuild();
        m->drive.partitionStatus |= StatusRebuilt;
        m->drive.bootStatus |= StatusRebuilt;
        m->ctx()->selectedDrive = &m->drive;
        m->ctx()->currentStep = c.step;
    }
    // LBA of the first sector the step writes.
    uint32_t FirstWritten(uint16_t step) const {
        switch (step) {
            case 2: return 0;
            case 3: return disk->Lba(0);
            default: return disk->Lba(disk->fat.layout.FatStart(1));
        }
    }
    std::unique_ptr<rebuildtest::Disk> disk;
    std::unique_ptr<Machine> m;
};

// True when the last write made covers `lba`.
bool LastWriteCovers(const Machine& m, uint32_t lba) {
    const std::string line = m.EventsSinceLoad("write").back();
    const auto first = std::stoul(line.substr(line.find("\"lba\":") + 6));
    const auto count = std::stoul(line.substr(line.find("\"count\":") + 8));
    return first <= lba && lba < first + count;
}

class StepFailureTest : public ::testing::TestWithParam<StepFailure> {};
INSTANTIATE_TEST_SUITE_P(
    Steps, StepFailureTest,
    ::testing::Values(StepFailure{"Step3BadSector", 2, FatBits::Fat16, Fault::BadSector, 0, 18},
                      StepFailure{"Step3FailedVerify", 2, FatBits::Fat16, Fault::FailedVerify, 0, 18},
                      StepFailure{"Step4FailedVerify", 3, FatBits::Fat16, Fault::FailedVerify, 0, 18},
                      StepFailure{"Step5BadSector", 4, FatBits::Fat16, Fault::BadSector, 2, 21},
                      StepFailure{"Step5FailedVerify", 4, FatBits::Fat32, Fault::FailedVerify, 1, 21}),
    test::ParamName());

TEST_P(StepFailureTest, FailsTheStepWhichCanBeTriedAgainAndNothingLaterIsWritten) {
    const StepFailure& c = GetParam();
    Wizard w(c);
    ASSERT_TRUE(w.m->loaded);
    Machine& m = *w.m;
    const uint32_t at = w.FirstWritten(c.step) + c.offset;
    if (c.fault == Fault::BadSector) {
        m.disk().AddBadSectors(at, at);
    } else {
        m.disk().AddFailVerify(at, at);
    }
    const size_t writesBefore = m.WrittenSectors().size();
    const size_t boxesBefore = m.Boxes().size();

    m.t.Keys({keyEnter, keyEnter, keyEnter});  // the failure, message 1, the failure again
    EXPECT_EQ(RunStep(m.ctx(), c.step), 0);
    EXPECT_EQ(m.ctx()->currentStep, c.step) << "no step is passed";
    const std::vector<uint32_t> written = m.WrittenSectors();
    ASSERT_GT(written.size(), writesBefore);
    EXPECT_TRUE(LastWriteCovers(m, at)) << "the write stopped at the sector that failed";

    // The next step is not run over the failed one.
    EXPECT_EQ(RunStep(m.ctx(), static_cast<uint16_t>(c.step + 1)), 0);
    EXPECT_EQ(m.WrittenSectors(), written) << "nothing written after the failure";

    // The step is tried again, and fails again the same way.
    EXPECT_EQ(RunStep(m.ctx(), c.step), 0);
    EXPECT_GT(m.WrittenSectors().size(), written.size());
    EXPECT_TRUE(LastWriteCovers(m, at));
    EXPECT_EQ(m.ctx()->currentStep, c.step);

    const std::vector<int> boxes = m.Boxes();
    EXPECT_EQ(std::vector<int>(boxes.begin() + static_cast<long>(boxesBefore), boxes.end()),
              (std::vector<int>{c.message, 1, c.message}));
    const std::string stepEvent =
        R"({"event":"step","step":)" + std::to_string(c.step + 1) + R"(,"result":-1,"outcome":"failed"})";
    const auto steps = m.EventsSinceLoad("step");
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0], stepEvent);
    EXPECT_EQ(steps[1], stepEvent);
}

TEST(StepWrites, AStepWithNothingToWriteSaysSoAndPasses) {
    auto disk = MakeDisk(FatBits::Fat16);
    Machine m(*disk, FatBits::Fat16);
    ASSERT_TRUE(m.loaded);
    m.ctx()->selectedDrive = &m.drive;
    m.ctx()->currentStep = 2;
    m.t.Keys({keyEnter, keyEnter, keyEnter});
    for (uint16_t step = 2; step <= 4; ++step) {
        EXPECT_EQ(RunStep(m.ctx(), step), 0);
    }
    EXPECT_EQ(m.ctx()->currentStep, 5);
    EXPECT_TRUE(m.WrittenSectors().empty());
    const auto boxes = m.EventsSinceLoad("box");
    ASSERT_EQ(boxes.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        const std::string name = "STEP " + std::to_string(i + 3);
        EXPECT_NE(boxes[i].find(R"("number":45)"), std::string::npos) << boxes[i];
        EXPECT_NE(boxes[i].find(name + " had nothing to write on drive C."), std::string::npos) << boxes[i];
        EXPECT_EQ(m.EventsSinceLoad("step")[i], R"({"event":"step","step":)" + std::to_string(i + 3) +
                                                    R"(,"result":0,"outcome":"nothing to write"})");
    }
}

TEST(StepWrites, AStepThatWritesShowsItsBannerAndPasses) {
    auto disk = MakeDisk(FatBits::Fat16);
    disk->AddFile("A.BIN", 5000);
    diskimage::ZeroFatCopy(disk->fat, 0);
    Machine m(*disk, FatBits::Fat16);
    ASSERT_TRUE(m.loaded);
    m.Rebuild();
    m.ctx()->selectedDrive = &m.drive;
    m.ctx()->currentStep = 4;
    m.t.Key(keyEnter);
    EXPECT_EQ(RunStep(m.ctx(), 4), 0);
    EXPECT_EQ(m.ctx()->currentStep, 5);
    EXPECT_EQ(m.Boxes(), (std::vector<int>{10, 20}));
    EXPECT_EQ(m.EventsSinceLoad("step"),
              std::vector<std::string>{R"({"event":"step","step":5,"result":0,"outcome":"completed"})"});
    EXPECT_EQ(m.WrittenSectors().size(), 2u * disk->fat.layout.fatSectors);
}

TEST(StepWrites, Step1WithNothingToRepairTellsSoAndEndsTheRun) {
    test::TestMachine t;  // no hard disk: no volume needs work
    t.Keys({keyEnter, keyEnter});
    ASSERT_TRUE(t.StartProgram());
    EXPECT_EQ(RunStep(appContext, 0), -1);
    EXPECT_EQ(test::BoxNumbers(t), (std::vector<int>{5, 9}));
    EXPECT_NE(t.Events("box").back().find("STEP 1 has found nothing to repair."), std::string::npos);
    EXPECT_EQ(t.Events("step"),
              std::vector<std::string>{R"({"event":"step","step":1,"result":0,"outcome":"nothing to repair"})"});
}

}  // namespace
