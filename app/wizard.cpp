// The wizard: one screen of six step buttons, the step guard that lets only
// the current step run, and the banners.
#include "app/context.h"
#include "app/main.h"
#include "app/step1.h"
#include "app/step2.h"
#include "disk/drives.h"
#include "disk/partition.h"
#include "mem/memory.h"
#include "platform/seam.h"
#include "rebuild/fat_write.h"
#include "ui/message.h"
#include "ui/picture.h"
#include "ui/video.h"
#include "ui/window.h"
#include "volume/boot_layout.h"
#include "volume/boot_rebuild.h"
#include "volume/fat_image.h"
#include "volume/kind.h"

namespace {

constexpr int16_t mainBackgroundPicture = 24;
constexpr int16_t mainBackgroundX = 80, mainBackgroundY = 50;
constexpr uint16_t mainHitRows = 10;

// Hot keys of the main screen, by step.
constexpr uint16_t stepKeys[] = {0x0231, 0x0332, 0x0433, 0x0534, 0x0635, 0x1265};
constexpr const char* stepNames[] = {"STEP 1", "STEP 2", "STEP 3", "STEP 4", "STEP 5"};

int StepOfKey(uint16_t code) {
    for (int s = 0; s < 6; ++s) {
        if (stepKeys[s] == code) {
            return s;
        }
    }
    return -1;
}

// How a step ended, as the session log's `step` event tells it: `result`
// is 0 when the step did its work or had none to do and -1 when it did not
// pass, and `outcome` says which of these it was.  A step that failed can
// be tried again (STEP 3 to STEP 5) or ends the run (STEP 1); the steps
// after it do not run.
enum class StepOutcome { Completed, NothingToWrite, NothingToRepair, NotPassed, Failed };

const char* OutcomeName(StepOutcome outcome) {
    switch (outcome) {
        case StepOutcome::Completed: return "completed";
        case StepOutcome::NothingToWrite: return "nothing to write";
        case StepOutcome::NothingToRepair: return "nothing to repair";
        case StepOutcome::NotPassed: return "not passed";
        case StepOutcome::Failed: break;
    }
    return "failed";
}

void LogStep(uint16_t step, StepOutcome outcome) {
    const int result = outcome == StepOutcome::NotPassed || outcome == StepOutcome::Failed ? -1 : 0;
    pc::LogEvent(pc::LogRecord("step")
                     .Field("step", static_cast<long long>(step) + 1)
                     .Field("result", result)
                     .Field("outcome", OutcomeName(outcome)));
}

// STEP 3 to STEP 5: writes what the status word marks as rebuilt.  A write
// that fails (or is refused) has shown its own message.
StepOutcome WriteStep(AppContext* ctx, uint16_t step) {
    LogicalDrive* drive = ctx->selectedDrive;
    int written = 0;
    switch (step) {
        case 2:
            if ((drive->partitionStatus & StatusRebuilt) == 0) {
                return StepOutcome::NothingToWrite;
            }
            written = drive->tableFound ? WriteFoundTable(ctx, drive) : WritePartitionSector(drive);
            break;
        case 3:
            if ((drive->bootStatus & StatusRebuilt) == 0) {
                return StepOutcome::NothingToWrite;
            }
            written = drive->kind == KindFat32 ? WriteFat32BootRecord(drive) : WriteFat16BootSector(drive);
            break;
        default:
            if ((drive->fatStatus & StatusRebuilt) == 0) {
                return StepOutcome::NothingToWrite;
            }
            written = drive->kind == KindFat32 ? WriteRebuiltFAT32(ctx, drive) : WriteRebuiltFAT95(ctx, drive);
            break;
    }
    return written == -1 ? StepOutcome::Failed : StepOutcome::Completed;
}

// Runs step s with its button shown pressed.  A step that fails in a way
// that ends the program posts Esc and Y, so that the quit question opens
// and answers itself.
void PressStep(AppContext* ctx, int s, bool byMouse) {
    DrawButton(ctx, MainButtons, s, true);
    if (RunStep(ctx, static_cast<uint16_t>(s)) == -1) {
        PostEvent(ctx, KeyEsc);
        PostEvent(ctx, PostedYes);
    }
    if (byMouse) {
        MouseWaitRelease(ctx);
    }
    DrawButton(ctx, MainButtons, s, false);
}

}  // namespace

void DrawWizardScreen(AppContext* ctx, HitRegion* hitTable) {
    DisplayBMP(ctx, mainBackgroundPicture, mainBackgroundX, mainBackgroundY);
    ShowButtonRow(ctx, MainButtons, MainButtonWidth, MainButtonHeight, hitTable);
    MouseShow();
}

void RunWizard() {
    AppContext* ctx = appContext;
    HitRegion* hitTable = nullptr;
    if (AllocateBlocks(Slot(hitTable, static_cast<uint16_t>(mainHitRows * sizeof(HitRegion)))) != 0) {
        return;
    }
    DrawWizardScreen(ctx, hitTable);
    for (;;) {
        const uint16_t event = WaitEvent(ctx);
        if (const int s = StepOfKey(event); s != -1) {
            PressStep(ctx, s, false);
        } else if (event == EventLeftButton) {
            const int16_t id = HitTest(ctx, hitTable);
            if (id != -1) {
                PressStep(ctx, id, true);
            }
        } else if (event == EventRightButton || event == KeyEsc) {
            if (ProcessGeneralMessages(MsgQuitQuestion, BoxQuestion, QuitQuestionAnswers) == 0) {
                FreeBlocks({hitTable});
                return;
            }
        }
    }
}

int RunStep(AppContext* ctx, uint16_t step) {
    if (step != ctx->currentStep) {
        ProcessGeneralMessages(MsgStepOutOfTurn, BoxAcknowledge, nullptr, {"PHYSICAL"});
        return 0;
    }
    StepOutcome outcome = StepOutcome::Completed;
    switch (step) {
        case 0:
            if (const int examined = RunStep1(ctx); examined != 0) {
                // The run ends here: with nothing to repair, or after the
                // failure that stopped the examination was shown.
                const bool healthy = examined == Step1NothingToRepair;
                LogStep(step, healthy ? StepOutcome::NothingToRepair : StepOutcome::Failed);
                ProcessGeneralMessages(healthy ? MsgStep1Failed : MsgStep1CouldNotFinish, BoxAcknowledge, nullptr);
                return -1;
            }
            break;
        case 1:
            // A screen that could not be opened was never judged, whatever
            // the verdict says.
            if (RunStep2Screen(ctx) != 0 || ctx->verdict != VerdictGood) {
                LogStep(step, StepOutcome::NotPassed);
                return 0;
            }
            break;
        case 2:
        case 3:
        case 4:
            outcome = WriteStep(ctx, step);
            if (outcome == StepOutcome::Failed) {
                LogStep(step, outcome);
                return 0;  // the step can be tried again; the later ones wait for it
            }
            break;
        default: FinalStep();
    }
    LogStep(step, outcome);
    ProcessGeneralMessages(outcome == StepOutcome::NothingToWrite ? MsgNothingToWrite : MsgStepCompleted,
                           BoxAcknowledge, nullptr,
                           {stepNames[step], static_cast<int>('A' + ctx->selectedDrive->driveIndex)});
    ++ctx->currentStep;
    return 0;
}

void FinalStep() {
    ProcessGeneralMessages(MsgRestart, BoxAcknowledge, nullptr);
    ExitApplication();
    pc::Regs r;
    pc::Int86(0x19, r);
    // The bootstrap loader does not come back.
    throw pc::MachineRestart{};
}
