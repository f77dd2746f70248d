#include "host/report.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/status_bits.h"
#include "host/progress_line.h"
#include "host/run.h"
#include "platform/bytes.h"
#include "tests/support/files.h"
#include "tests/support/host_runner.h"
#include "tests/support/volume_fixture.h"

namespace {

namespace fs = std::filesystem;

// A FAT12 disk with three files whose first FAT copy was zeroed: STEP 1
// finds faults in its boot sector (its cluster size is not the one the
// rules give the size) but the disk shows its layout, so the sector is kept
// and STEP 4 writes nothing; STEP 2 rebuilds the FAT and STEP 5 writes both
// copies.
std::vector<uint8_t> DamagedDisk() {
    auto disk = test::MakeFatDisk(diskimage::FatBits::Fat12);
    disk->AddFile("A.TXT", 3000, 1);
    disk->AddFile("B.BIN", 20000, 2);
    disk->AddFile("C.DAT", 700, 3);
    diskimage::ZeroFatCopy(disk->fat, 1);
    return disk->image.bytes();
}

// STEP 1 to STEP 5 with their banners, then the quit question answered Yes.
constexpr const char* repairUpToStep5 = "1,enter,enter,2,r,g,enter,esc,enter,3,enter,4,enter,5";
const std::string repairKeys = std::string(repairUpToStep5) + ",enter,esc,y";

std::string LastLine(const std::string& text) {
    const size_t end = text.find_last_not_of('\n');
    const size_t start = text.rfind('\n', end);
    return text.substr(start == std::string::npos ? 0 : start + 1,
                       end - (start == std::string::npos ? 0 : start + 1) + 1);
}

class ClosingReport : public test::HostRunner {
protected:
    void SetUp() override {
        damaged = DamagedDisk();
        test::WriteBytes(image, damaged);
    }

    test::ScratchDir dir{"report"};
    fs::path image = dir / "disk.img", journal = dir / "disk.journal", report = dir / "report.json",
             log = dir / "session.jsonl";
    std::vector<uint8_t> damaged;
};

TEST_F(ClosingReport, ARepairWithAJournalEndsWithTheUndoCommand) {
    ASSERT_EQ(Run({"--headless", "--disk", image.string(), "--journal", journal.string(), "--report", report.string(),
                   "--keys", repairKeys}),
              0)
        << err.str();
    const std::string text = err.str();
    EXPECT_NE(text.find("torvalite: closing report\n"), std::string::npos) << text;
    EXPECT_NE(
        text.find(
            "  C: STD DOS, from sector 63: the boot record is sound, with its cluster size left as it is, the FAT was "
            "damaged and has been repaired\n"),
        std::string::npos)
        << text;
    EXPECT_NE(
        text.find("steps completed: STEP 1, STEP 2, STEP 3 (nothing to write), STEP 4 (nothing to write), STEP 5\n"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("  written: FAT copies 6\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("failed"), std::string::npos) << text;
    const std::string last = LastLine(text);
    EXPECT_EQ(last, "wrote 6 sectors; to put them back: torvalite --undo " + journal.string());
    EXPECT_NE(test::ReadBytes(image), damaged);

    // The same as one JSON object, and the command it gives takes the
    // repair back byte for byte.
    const auto json = test::ReadLines(report);
    ASSERT_EQ(json.size(), 1u);
    EXPECT_TRUE(json[0].starts_with(R"({"disks":[{"disk":0,"path":)")) << json[0];
    EXPECT_NE(
        json[0].find(
            R"("verdict":"the boot record is sound, with its cluster size left as it is, the FAT was damaged and has been repaired")"),
        std::string::npos)
        << json[0];
    EXPECT_NE(json[0].find(R"("stepsCompleted":[1,2,3,4,5],"stepsFailed":[])"), std::string::npos) << json[0];
    EXPECT_NE(json[0].find(R"("undo":"torvalite --undo )" + journal.string() + "\""), std::string::npos) << json[0];
    EXPECT_NE(json[0].find(R"("summary":")" + last + "\"}"), std::string::npos) << json[0];
    EXPECT_EQ(Run({"--undo", journal.string()}), 0) << err.str();
    EXPECT_EQ(test::ReadBytes(image), damaged);
}

// The verdict on the FAT is the one STEP 1 gave, unless STEP 5 wrote it:
// repaired only when its copies were written to the disk and verified.
TEST_F(ClosingReport, TheFatIsToldRepairedOnlyWhenStep5WroteIt) {
    const struct Case {
        const char* name;
        std::vector<std::string> options;
        std::string keys;
        const char* verdict;
        const char* writes;  // what the report says of the FAT copies
    } cases[] = {
        {"written", {}, repairKeys, "the FAT was damaged and has been repaired", "written: FAT copies 6\n"},
        {"dry run", {"--dry-run"}, repairKeys, "the FAT is damaged", "kept in memory: FAT copies 6\n"},
        {"left at STEP 2",
         {},
         "1,enter,enter,2,r,g,enter,esc,enter,esc,y",
         "the FAT is damaged",
         "nothing was written"},
        {"write failed", {"--fail-verify", "0:64-70"}, repairKeys, "the FAT is damaged", " failed)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::WriteBytes(image, damaged);
        std::vector<std::string> args = {"--headless", "--disk", image.string(), "--keys", c.keys};
        args.insert(args.end(), c.options.begin(), c.options.end());
        Run(args);
        const std::string text = err.str();
        EXPECT_NE(text.find(std::string("cluster size left as it is, ") + c.verdict + "\n"), std::string::npos) << text;
        EXPECT_NE(text.find(c.writes), std::string::npos) << text;
    }
}

// A disk of 8.5 GB, sparse, whose one entry is an extended partition past
// cylinder 1023: without the disk extensions its partition sector cannot
// be read, and the report says so rather than that it holds no FAT volume.
TEST_F(ClosingReport, AVolumePastCylinder1023WithoutTheDiskExtensionsIsToldNotRead) {
    constexpr uint32_t reach = 1024u * 255 * 63;
    constexpr uint32_t start = reach + 63, sectors = 200000;
    std::vector<uint8_t> mbr(512, 0);
    uint8_t* entry = mbr.data() + 446;
    entry[1] = 254;
    entry[2] = 0xFF;
    entry[3] = 0xFF;
    entry[4] = 0x0F;
    entry[5] = 254;
    entry[6] = 0xFF;
    entry[7] = 0xFF;
    StoreU32(entry, 8, start);
    StoreU32(entry, 12, sectors);
    StoreU16(mbr.data(), 510, 0xAA55);
    test::WriteBytes(image, mbr);
    fs::resize_file(image, uint64_t{start + sectors} * 512);
    const struct Case {
        std::vector<std::string> options;
        const char* line;
    } cases[] = {
        {{"--no-lba"},
         "  D: not read whole: its disk could not be read past cylinder 1023 (about 8.4 GB), as this PC's BIOS has "
         "no disk extensions\n"},
        {{}, "  D: no FAT volume: left alone\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--headless", "--disk", image.string(), "--keys", "1,enter,enter,esc,y"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        Run(args);
        const std::string text = err.str();
        EXPECT_NE(text.find(c.line), std::string::npos) << text;
    }
}

TEST_F(ClosingReport, ADryRunEndsWithNothingWasWritten) {
    ASSERT_EQ(Run({"--headless", "--dry-run", "--disk", image.string(), "--keys", repairKeys}), 0) << err.str();
    const std::string text = err.str();
    EXPECT_NE(text.find("  kept in memory: FAT copies 6\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" in memory; the disks are unchanged\n"), std::string::npos) << text;
    EXPECT_EQ(LastLine(text), "nothing was written");
    EXPECT_EQ(test::ReadBytes(image), damaged);
}

TEST_F(ClosingReport, SigtermWhileStep5WritesEndsTheRunAfterTheWholeFat) {
    // The repair made to its end, for comparison.
    const fs::path whole = dir / "whole.img";
    test::WriteBytes(whole, damaged);
    ASSERT_EQ(Run({"--headless", "--disk", whole.string(), "--keys", repairKeys}), 0) << err.str();
    const auto repaired = test::ReadBytes(whole);

    // SIGTERM after the second write, STEP 5's first (STEP 4 writes the
    // boot sector before it); the script stops at STEP 5's button.
    ASSERT_EQ(Run({"--headless", "--disk", image.string(), "--log", log.string(), "--quit-after-write", "2", "--keys",
                   repairUpToStep5}),
              0)
        << err.str();
    EXPECT_EQ(test::ReadBytes(image), repaired) << "the FAT copies are written whole";
    const auto lines = test::ReadLines(log);
    ASSERT_GE(lines.size(), 3u);
    const auto writes = std::count_if(lines.begin(), lines.end(),
                                      [](const std::string& l) { return l.starts_with(R"({"event":"write")"); });
    EXPECT_GT(writes, 2) << "the signal came before STEP 5's last write";
    EXPECT_NE(std::find(lines.begin(), lines.end(), R"({"event":"step","step":5,"result":0,"outcome":"completed"})"),
              lines.end());
    // The banner acknowledged, then the program's own quit question Yes.
    EXPECT_NE(lines[lines.size() - 2].find(R"("event":"box","number":0,"type":1)"), std::string::npos)
        << lines[lines.size() - 2];
    EXPECT_NE(lines[lines.size() - 2].find(R"("answer":0})"), std::string::npos) << lines[lines.size() - 2];
    EXPECT_EQ(lines.back(), R"({"event":"exit","status":0})");
}

TEST_F(ClosingReport, AReportThatCannotBeWrittenIsRefusedBeforeTheDisksAreOpened) {
    fs::create_directories(dir / "folder");
    // A folder that takes no new file, even from root.
    const fs::path unwritable = ::geteuid() == 0 ? fs::path("/sys") : dir / "locked";
    if (::geteuid() != 0) {
        fs::create_directories(unwritable);
        fs::permissions(unwritable, fs::perms::owner_read | fs::perms::owner_exec);
    }
    const std::pair<fs::path, std::string> cases[] = {
        {dir / "folder", "Is a directory"},
        {"/dev/full", "not a regular file"},
        {dir / "none" / "report.json", "No such file or directory"},
        {unwritable / "report.json", ""},  // the system's reason
    };
    for (const auto& [file, reason] : cases) {
        EXPECT_EQ(Run({"--headless", "--disk", image.string(), "--journal", journal.string(), "--report", file.string(),
                       "--keys", repairKeys}),
                  2);
        const std::string refusal = "torvalite: the report " + file.string() + " cannot be written: ";
        EXPECT_TRUE(err.str().starts_with(refusal + reason)) << err.str();
        EXPECT_EQ(err.str().find('\n'), err.str().size() - 1) << err.str();
        EXPECT_EQ(out.str(), "");
        EXPECT_FALSE(fs::exists(journal)) << file;
        EXPECT_EQ(test::ReadBytes(image), damaged) << file;
    }
}

// The report file is opened, and emptied, before the session log and the
// disks: a run refused after that says so in it, never leaves it empty nor
// with an earlier run's report.
TEST_F(ClosingReport, ARunRefusedAfterTheReportWasOpenedReportsTheRefusal) {
    const fs::path missing = dir / "none.img";
    const fs::path lostJournal = dir / "none" / "disk.journal";
    const struct Case {
        const char* name;
        std::vector<std::string> options;
        std::string disk;     // the one --disk
        std::string refusal;  // as standard error names it
    } cases[] = {
        {"a disk that is not there",
         {"--disk", missing.string()},
         missing.string(),
         missing.string() + ": No such file or directory"},
        {"a journal that cannot be made",
         {"--disk", image.string(), "--journal", lostJournal.string()},
         image.string(),
         "the journal " + lostJournal.string() + " cannot be written: No such file or directory"},
        {"a session log that is a folder",
         {"--disk", image.string(), "--log", dir.path().string()},
         image.string(),
         "cannot write the session log " + dir.path().string() + ": Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(report) << "{\"disks\":[],\"summary\":\"an earlier run\"}\n";
        std::vector<std::string> args = {"--headless", "--report", report.string(), "--keys", repairKeys};
        args.insert(args.end(), c.options.begin(), c.options.end());
        EXPECT_EQ(Run(args), 2);
        EXPECT_EQ(err.str(), "torvalite: " + c.refusal + "\n");
        EXPECT_EQ(test::ReadLines(report),
                  std::vector<std::string>{R"({"disks":[{"disk":0,"path":)" + pc::LogRecord::Quote(c.disk) +
                                           R"(,"volumes":[],"sectors":[]}],"stepsCompleted":[],"stepsFailed":[],)"
                                           R"("sectorsWritten":0,"sectorsFailed":0,"dryRun":false,"journal":null,)"
                                           R"("undo":null,"refused":)" +
                                           pc::LogRecord::Quote(c.refusal) +
                                           R"(,"exitStatus":2,"summary":"nothing was written"})"});
        EXPECT_EQ(test::ReadBytes(image), damaged);
    }
    // A run that is not refused says so too.
    ASSERT_EQ(Run({"--headless", "--disk", image.string(), "--report", report.string(), "--keys", "esc,y"}), 0)
        << err.str();
    const auto json = test::ReadLines(report);
    ASSERT_EQ(json.size(), 1u);
    EXPECT_NE(json[0].find(R"(,"refused":null,"exitStatus":0,)"), std::string::npos) << json[0];
}

TEST(RunReport, AStepThatFailedLastEndsTheRunWithAFailure) {
    struct Step {
        int step;
        int result;
        const char* outcome;  // empty: an event without one
    };
    struct Case {
        std::vector<Step> steps;
        bool failed;
    } cases[] = {
        {{{1, 0, ""}, {2, 0, ""}, {3, 0, ""}, {4, 0, ""}, {5, 0, ""}}, false},
        {{{1, -1, ""}}, false},              // nothing needs work, told without an outcome
        {{{1, 0, ""}, {2, -1, ""}}, false},  // left STEP 2 with BAD
        {{{1, 0, ""}, {2, 0, ""}, {3, 0, ""}, {4, -1, ""}}, true},
        {{{1, 0, ""}, {2, 0, ""}, {3, 0, ""}, {4, -1, ""}, {4, 0, ""}}, false},  // tried again
        {{{1, 0, ""}, {2, 0, ""}, {3, 0, ""}, {4, 0, ""}, {5, -1, ""}}, true},
        {{{1, 0, "nothing to repair"}}, false},
        {{{1, -1, "failed"}}, true},  // the examination itself failed
        {{{1, 0, "completed"}, {2, -1, "not passed"}}, false},
        {{{1, 0, "completed"}, {2, 0, "completed"}, {3, 0, "nothing to write"}, {4, -1, "failed"}}, true},
    };
    for (const Case& c : cases) {
        host::RunReport report;
        std::string trail;
        for (const Step& s : c.steps) {
            pc::LogRecord record("step");
            record.Field("step", static_cast<long long>(s.step)).Field("result", static_cast<long long>(s.result));
            if (*s.outcome != '\0') {
                record.Field("outcome", s.outcome);
            }
            report.Event(record.Text());
            trail += record.Text() + " ";
        }
        EXPECT_EQ(report.StepFailed(), c.failed) << trail;
    }
}

// The verdict of a boot record by the word STEP 1 left: one it judged
// damaged but kept as read (bit 30 still set) is one whose layout the disk
// showed, sound where every fault is one that moves nothing of that layout;
// one it rebuilt, or one with a fault of the layout, keeps its words.
TEST(ClosingReportVerdict, AKeptBootRecordWhoseFaultsMoveNothingIsSound) {
    constexpr uint32_t damaged = 1u << 30, rebuilt = 1u << 31;
    const struct Case {
        uint32_t bootStatus;
        const char* verdict;
    } cases[] = {
        {damaged | BootFault::driveNumber, "the boot record is sound, with its drive number left as it is"},
        {damaged | BootFault::mark | BootFault::ioName | BootFault::msdosName | BootFault::heads |
             BootFault::clusterSizeValue,
         "the boot record is sound, with its boot code marks, disk geometry fields and cluster size left as they "
         "are"},
        {damaged | BootFault::jump | BootFault::typeField | BootFault::extendedSignature | BootFault::reservedSectors |
             BootFault::sectorSignature,
         "the boot record is sound, with its boot jump, type field, extended boot signature, reserved sector count "
         "and sector end marks left as they are"},
        {damaged | BootFault::driveNumber | BootFault::media, "the boot record is damaged"},
        {damaged | BootFault::leadSignature, "the boot record is damaged"},
        {damaged | BootFault::fat32EntryCount, "the boot record is sound, with its FAT size left as it is"},
        {rebuilt | BootFault::driveNumber, "the boot record was rebuilt"},
        {1u << 29, "sound"},
    };
    for (const Case& c : cases) {
        host::RunSummary summary;
        summary.diskPaths = {"disk.img"};
        host::ReportVolume v;
        v.letter = "C";
        v.start = 63;
        v.kind = 16;
        v.bootStatus = c.bootStatus;
        v.fatStatus = 1u << 29;
        summary.volumes = {v};
        const std::string text = host::ReportText(summary);
        EXPECT_NE(text.find(std::string("  C: STD DOS, from sector 63: ") + c.verdict + "\n"), std::string::npos)
            << text;
    }
}

TEST(ProgressLine, EachProgressWindowIsOneLineThatUpdates) {
    std::ostringstream err;
    host::ProgressLine line(err, true);
    line.Event(pc::LogRecord("progress").Field("title", "WRITING FAT DATA\nTO DRIVE").Text());
    line.Event(pc::LogRecord("percent").Field("title", "WRITING FAT DATA\nTO DRIVE").Field("percent", 50LL).Text());
    line.Event(
        pc::LogRecord("write").Field("disk", 0LL).Field("lba", 64LL).Field("count", 1LL).Field("result", "ok").Text());
    line.Event(pc::LogRecord("percent").Field("title", "WRITING FAT DATA\nTO DRIVE").Field("percent", 100LL).Text());
    line.Event(pc::LogRecord("box").Field("number", 20LL).Text());
    EXPECT_EQ(err.str(),
              "\rWRITING FAT DATA TO DRIVE 0%\x1b[K\rWRITING FAT DATA TO DRIVE 50%\x1b[K"
              "\rWRITING FAT DATA TO DRIVE 100%\x1b[K\n");

    std::ostringstream quiet;
    host::ProgressLine off(quiet, false);
    off.Event(pc::LogRecord("progress").Field("title", "T").Text());
    off.End();
    EXPECT_EQ(quiet.str(), "");
}

}  // namespace
