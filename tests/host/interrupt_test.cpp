// SIGINT and SIGTERM sent to a real torvalite process in the middle of a
// repair: the step being written is finished, the program's own quit
// question ends the run, and the journal, the report and the log are whole.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/host_runner.h"
#include "tests/support/outside_tools.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string torvalite = TORVA_BUILD_DIR "/torvalite";

// A 64 MB disk with a FAT16 volume of the practice disk tool, its first
// FAT copy zeroed: STEP 5 writes both copies, one sector a write.
std::vector<uint8_t> DamagedDisk(const fs::path& image) {
    std::string output;
    EXPECT_EQ(test::RunCommand(TORVA_BUILD_DIR "/tools/image/mkvolume --out " + test::Quote(image) +
                                   " --size-mb 64 --fat 16 --sample --damage zero-fat1",
                               output),
              0)
        << output;
    return test::ReadBytes(image);
}

// STEP 1 to STEP 5 with their banners; the script ends at STEP 5's button,
// so that only the quit request can end the run with status 0.
constexpr const char* repairUpToStep5 = "1,enter,enter,2,r,g,enter,esc,enter,3,enter,4,enter,5";
// The same, then the banner acknowledged and the quit question answered Yes.
const std::string repairKeys = std::string(repairUpToStep5) + ",enter,esc,y";

struct Outcome {
    int status = -1;  // the exit status, or -1 when the process did not exit
    std::vector<std::string> log;
    size_t signalledAt = 0;  // log lines read when the signal was sent
};

// What the test does to the run at its trigger: a signal, or the log's
// reader going away.
constexpr int closeTheLog = 0;

// Runs torvalite with `arguments` and its session log on a pipe of one
// page; once a log line starting with `trigger` is read, `sig` is sent (or
// with closeTheLog the pipe's reading end is closed).  The log is read no
// further until then, so that a run that has more to log waits on the full
// pipe: the signal arrives while it is still at the point the trigger
// names.
Outcome RunAndSignal(std::vector<std::string> arguments, const fs::path& errFile, const std::string& trigger, int sig) {
    Outcome outcome;
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe";
        return outcome;
    }
    if (::fcntl(pipe[0], F_SETPIPE_SZ, 4096) < 0) {
        ADD_FAILURE() << "the pipe cannot be made one page long";
    }
    constexpr int logFd = 3;
    arguments.insert(arguments.begin(), {torvalite, "--headless", "--log", "/dev/fd/" + std::to_string(logFd)});
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], logFd);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, torvalite.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    if (spawned != 0) {
        ::close(pipe[0]);
        ADD_FAILURE() << "cannot start " << torvalite;
        return outcome;
    }
    bool acted = false;
    std::string pending;
    char buffer[512];
    while (!(acted && sig == closeTheLog)) {
        const ssize_t n = ::read(pipe[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        pending.append(buffer, static_cast<size_t>(n));
        for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
            outcome.log.push_back(pending.substr(0, end));
            if (!acted && outcome.log.back().starts_with(trigger)) {
                acted = true;
                outcome.signalledAt = outcome.log.size();
                if (sig != closeTheLog) {
                    ::kill(pid, sig);
                }
            }
        }
    }
    ::close(pipe[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    EXPECT_TRUE(acted) << "no log line began with " << trigger;
    return outcome;
}

bool IsWrite(const std::string& line) { return line.starts_with(R"({"event":"write")"); }

class Interrupted : public test::HostRunner {
protected:
    void SetUp() override {
        damaged = DamagedDisk(image);
        ASSERT_FALSE(damaged.empty());
    }

    test::ScratchDir dir{"interrupted"};
    fs::path image = dir / "disk.img", journal = dir / "disk.journal", report = dir / "report.json",
             errFile = dir / "stderr.txt";
    // The repair made to its end, for comparison; `sectors` the sectors it
    // wrote and `wrote` the closing report's count of them.
    std::vector<uint8_t> RepairedWhole() {
        const fs::path whole = dir / "whole.img", wholeLog = dir / "whole.jsonl";
        test::WriteBytes(whole, damaged);
        EXPECT_EQ(Run({"--headless", "--disk", whole.string(), "--log", wholeLog.string(), "--keys", repairKeys}), 0)
            << err.str();
        const auto lines = test::ReadLines(wholeLog);
        sectors = std::count_if(lines.begin(), lines.end(), IsWrite);
        EXPECT_GT(sectors, 200) << "STEP 5 writes more than the pipe holds";
        wrote = "wrote " + std::to_string(sectors) + " sectors";
        std::vector<uint8_t> repaired = test::ReadBytes(whole);
        EXPECT_NE(repaired, damaged) << err.str();
        return repaired;
    }

    std::vector<uint8_t> damaged;
    std::ptrdiff_t sectors = 0;
    std::string wrote;
};

TEST_F(Interrupted, ASignalWhileStep5WritesEndsTheRunAfterTheWholeFatWithEverythingWhole) {
    const std::vector<uint8_t> repaired = RepairedWhole();
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(::strsignal(sig));
        test::WriteBytes(image, damaged);
        fs::remove(journal);
        const Outcome run = RunAndSignal({"--disk", image.string(), "--journal", journal.string(), "--report",
                                          report.string(), "--keys", repairUpToStep5},
                                         errFile, R"({"event":"progress","title":"WRITING FAT DATA)", sig);
        // The program's own quit question ended the run: a normal end.
        EXPECT_EQ(run.status, 0);
        const auto writes =
            std::count_if(run.log.begin() + static_cast<std::ptrdiff_t>(run.signalledAt), run.log.end(), IsWrite);
        EXPECT_GT(writes, 100) << "the signal came after STEP 5 had written";
        EXPECT_EQ(std::count_if(run.log.begin(), run.log.end(), IsWrite), sectors);
        for (const std::string& line : run.log) {
            if (IsWrite(line)) {
                EXPECT_NE(line.find(R"("result":"ok")"), std::string::npos) << line;
            }
        }
        EXPECT_NE(
            std::find(run.log.begin(), run.log.end(), R"({"event":"step","step":5,"result":0,"outcome":"completed"})"),
            run.log.end());
        ASSERT_FALSE(run.log.empty());
        EXPECT_EQ(run.log.back(), R"({"event":"exit","status":0})");

        // Both FAT copies whole, as the uninterrupted repair wrote them.
        EXPECT_EQ(test::ReadBytes(image), repaired);
        // The closing report ends the standard error, and its JSON is whole.
        const auto errLines = test::ReadLines(errFile);
        ASSERT_FALSE(errLines.empty());
        EXPECT_EQ(errLines.back(), wrote + "; to put them back: torvalite --undo " + journal.string());
        const auto json = test::ReadLines(report);
        ASSERT_EQ(json.size(), 1u);
        EXPECT_NE(json[0].find(R"("stepsCompleted":[1,2,3,4,5],"stepsFailed":[])"), std::string::npos) << json[0];
        EXPECT_TRUE(json[0].ends_with(R"(,"exitStatus":0,"summary":")" + errLines.back() + "\"}")) << json[0];

        // The journal holds every sector written and its closing record:
        // the undo checks it whole and puts the disk back byte for byte.
        EXPECT_EQ(Run({"--undo", journal.string()}), 0) << err.str();
        EXPECT_EQ(err.str(), "");
        EXPECT_EQ(test::ReadBytes(image), damaged);
    }
}

TEST_F(Interrupted, ALogWhoseReaderWentAwayWhileStep5WritesLeavesTheRunToGoOnToItsEnd) {
    const std::vector<uint8_t> repaired = RepairedWhole();
    const Outcome run = RunAndSignal(
        {"--disk", image.string(), "--journal", journal.string(), "--report", report.string(), "--keys", repairKeys},
        errFile, R"({"event":"progress","title":"WRITING FAT DATA)", closeTheLog);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(test::ReadBytes(image), repaired);
    // The closing report, then what became of the log.
    const auto errLines = test::ReadLines(errFile);
    ASSERT_GE(errLines.size(), 2u);
    EXPECT_EQ(errLines[errLines.size() - 2], wrote + "; to put them back: torvalite --undo " + journal.string());
    EXPECT_EQ(errLines.back(), "torvalite: the session log /dev/fd/3 could not be written completely");
    const auto json = test::ReadLines(report);
    ASSERT_EQ(json.size(), 1u);
    EXPECT_NE(json[0].find(R"("stepsCompleted":[1,2,3,4,5],"stepsFailed":[])"), std::string::npos) << json[0];
    EXPECT_EQ(Run({"--undo", journal.string()}), 0) << err.str();
    EXPECT_EQ(test::ReadBytes(image), damaged);
}

TEST_F(Interrupted, ASignalBeforeAnyWriteEndsTheRunWithNothingWritten) {
    const Outcome run = RunAndSignal({"--disk", image.string(), "--journal", journal.string(), "--report",
                                      report.string(), "--keys", repairUpToStep5},
                                     errFile, R"({"event":"drives")", SIGTERM);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(std::count_if(run.log.begin(), run.log.end(), IsWrite), 0);
    ASSERT_FALSE(run.log.empty());
    EXPECT_EQ(run.log.back(), R"({"event":"exit","status":0})");
    EXPECT_EQ(test::ReadBytes(image), damaged);
    const auto errLines = test::ReadLines(errFile);
    ASSERT_FALSE(errLines.empty());
    EXPECT_EQ(errLines.back(), "nothing was written");
    const auto json = test::ReadLines(report);
    ASSERT_EQ(json.size(), 1u);
    EXPECT_TRUE(json[0].ends_with(R"(,"exitStatus":0,"summary":"nothing was written"})")) << json[0];
    // A journal of no sectors is whole too.
    EXPECT_EQ(Run({"--undo", journal.string()}), 0) << err.str();
    EXPECT_EQ(out.str(), "restored 0 sectors from " + journal.string() + "\n");
    EXPECT_EQ(test::ReadBytes(image), damaged);
}

}  // namespace
