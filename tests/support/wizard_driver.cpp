#include "tests/support/wizard_driver.h"

#include "platform/disk.h"
#include "platform/machine.h"
#include "platform/seam.h"

namespace test {

namespace {

constexpr uint16_t keyEnter = 0x1C0D;
constexpr uint16_t keyEsc = 0x011B;
constexpr uint16_t keyYes = 0x1579;      // y
constexpr uint16_t keyRebuild = 0x1372;  // r
constexpr uint16_t keyVerdict = 0x2267;  // g
// The main screen's keys of STEP 1 to STEP 5 and of the restart.
constexpr uint16_t stepKeys[] = {0x0231, 0x0332, 0x0433, 0x0534, 0x0635, 0x1265};
constexpr const char* stepKeyNames[] = {"1", "2", "3", "4", "5", "e"};

// More waits than any run of the wizard has: a run that gets here waits
// for something the driver does not know.
constexpr int maxKeys = 400;

}  // namespace

const char* AnswersName(Answers answers) { return answers == Answers::Enter ? "enter" : "yes"; }

WizardDriver::WizardDriver(Answers answers, pc::MachineConfig config, Step2 step2)
    : TestMachine(std::move(config)), answers_(answers), step2_(step2) {}

int WizardDriver::Run() { return RunProgram(); }

corpus::SessionLog WizardDriver::SessionLog() const { return corpus::ParseSessionLog(Log()); }

void WizardDriver::Give(pc::Emulator& m, uint16_t key, const char* name) {
    if (++keys_ > maxKeys) {
        throw pc::InputExhausted{};
    }
    if (!trail_.empty()) {
        trail_ += ",";
    }
    trail_ += name;
    logSeen_ = Log().size();
    lastWasYes_ = key == keyYes;
    m.PushKey(key);
}

void WizardDriver::Waiting(pc::Emulator& m) {
    const corpus::SessionLog log = SessionLog();
    const bool fresh = Log().size() != logSeen_;
    // The main screen waits at the start, after a step's banner (message
    // 20, or 45 for a step with nothing to write), after message 1 (not the
    // current step), after the quit question answered No, and after a step
    // refused other than STEP 1 (whose refusal shows message 9 and quits by
    // itself).
    bool mainScreen = keys_ == 0;
    bool refused = false;
    if (fresh && !log.boxes.empty() && Log().back().find("\"event\":\"box\"") != std::string::npos) {
        const int number = log.boxes.back().number;
        mainScreen = number == 20 || number == 45 || number == 1 || number == 0;
    } else if (fresh && !log.steps.empty() && Log().back().find("\"event\":\"step\"") != std::string::npos) {
        const corpus::StepEvent& s = log.steps.back();
        refused = s.result != 0 && s.step != 1;
        mainScreen = refused;
    }
    if (quitting_) {
        Give(m, keyYes, "y");  // the quit question
        return;
    }
    if (mainScreen) {
        inStep2_ = false;
        if (refused) {
            quitting_ = true;
            Give(m, keyEsc, "esc");
            return;
        }
        size_t done = 0;
        for (const corpus::StepEvent& s : log.steps) {
            done += s.result == 0 ? 1 : 0;
        }
        if (done > 5) {
            done = 5;
        }
        inStep2_ = done == 1;
        step2Started_ = false;
        Give(m, stepKeys[done], stepKeyNames[done]);
        return;
    }
    if (inStep2_) {
        // The STEP 2 screen: BUILD first, then GOOD; a box that opens on the
        // way (message 11 says the verdict) takes any key.
        bool good = false;
        for (const corpus::BoxEvent& b : log.boxes) {
            if (b.number == 11) {
                good = b.text.find("GOOD") != std::string::npos;
            }
        }
        if (!step2Started_ && step2_ == Step2::Rebuild) {
            step2Started_ = true;
            Give(m, keyRebuild, "r");
        } else if (!good) {
            Give(m, keyVerdict, "g");
        } else {
            Give(m, keyEsc, "esc");
        }
        return;
    }
    // A box or a dialog.  A Y that left no box behind met a dialog, which
    // takes Enter.
    if (answers_ == Answers::Yes && !(lastWasYes_ && !fresh)) {
        Give(m, keyYes, "y");
    } else {
        Give(m, keyEnter, "enter");
    }
}

DrivenRun DriveWizard(const std::vector<std::filesystem::path>& disks, Answers answers, bool dryRun, Step2 step2) {
    pc::DiskOptions options;
    for (const std::filesystem::path& disk : disks) {
        options.disks.push_back(pc::DiskSpec{disk.string(), std::nullopt});
    }
    options.dryRun = dryRun;
    WizardDriver wizard(answers, DefaultConfig(), step2);
    DrivenRun run;
    run.attachError = pc::AttachDisks(wizard.machine, options);
    if (run.attachError.empty()) {
        run.status = wizard.Run();
        run.log = wizard.SessionLog();
        run.keys = wizard.KeyTrail();
    }
    return run;
}

}  // namespace test
