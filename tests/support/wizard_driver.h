// The whole wizard run as a user runs it, without a fixed key list: from
// the main screen STEP 1 to STEP 5 in order, in STEP 2 the rebuild (BUILD)
// and the verdict GOOD, then the restart; every question, acknowledgement
// and dialog that the program opens on the way is answered one way (Enter
// to all, or Yes to all).  A step that is refused ends the run through the
// quit question.  The machine's session log tells the driver where the
// program waits: the main screen after a step's banner, the STEP 2 screen
// while it is open, a box otherwise.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/corpus.h"
#include "tests/support/test_machine.h"

namespace test {

enum class Answers {
    Enter,  // Enter to every question and dialog
    Yes,    // Y to every question; Enter where a dialog takes no Y
};

const char* AnswersName(Answers answers);

// What the driver does on the STEP 2 screen before it judges GOOD.
enum class Step2 {
    Rebuild,  // BUILD: the FAT is rebuilt from the directory tree
    KeepFat,  // nothing: the FAT stays as STEP 1 found it
};

class WizardDriver : public TestMachine {
public:
    explicit WizardDriver(Answers answers, pc::MachineConfig config = DefaultConfig(), Step2 step2 = Step2::Rebuild);

    // Runs the program's entry (the disks must be attached) to its end: the
    // restart, an exit, or input the driver no longer knows how to give.
    int Run();

    // What the run left in the session log.
    corpus::SessionLog SessionLog() const;
    // Every key the driver gave, in order ("1", "y", "enter", ...).
    const std::string& KeyTrail() const { return trail_; }

    void Waiting(pc::Emulator& m) override;

private:
    void Give(pc::Emulator& m, uint16_t key, const char* name);

    Answers answers_;
    Step2 step2_;
    bool inStep2_ = false;
    bool step2Started_ = false;
    bool quitting_ = false;
    size_t logSeen_ = 0;  // log lines when the last key was given
    bool lastWasYes_ = false;
    int keys_ = 0;
    std::string trail_;
};

// What a run of the driver over disk files left.
struct DrivenRun {
    std::string attachError;  // the disks could not be attached: nothing ran
    int status = -1;          // the program's exit status, as RunProgram gives it
    corpus::SessionLog log;
    std::string keys;  // every key the driver gave (KeyTrail)
};

// The driver's run with `answers` over the disk files, attached in order as
// BIOS disks with the geometry they show; with `dryRun` their writes stay
// in memory.
DrivenRun DriveWizard(const std::vector<std::filesystem::path>& disks, Answers answers, bool dryRun = false,
                      Step2 step2 = Step2::Rebuild);

}  // namespace test
