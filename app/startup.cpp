// The program's entry: the command line, the start-up checks of the machine
// and the services, and the hand-over to the wizard.
#include <cstdlib>
#include <cstring>

#include "app/context.h"
#include "app/main.h"
#include "app/step1.h"
#include "mem/memory.h"
#include "mem/report.h"
#include "mem/xms.h"
#include "platform/crt.h"
#include "platform/seam.h"
#include "ui/draw.h"
#include "ui/message.h"
#include "ui/picture.h"
#include "ui/video.h"

namespace {

struct CommandOption {
    const char* name;
    const char* description;
    uint16_t code;
};

// Code 1: the next argument is the option's value.
constexpr uint16_t OptionTakesValue = 1;

// The row with the null name ends the loops in FindOption and ShowUsage, so it must stay last.
constexpr CommandOption CommandOptions[] = {
    {"mb <size>", "Megabytes for Diagnostic Partition", OptionTakesValue},
    {nullptr, nullptr, 0},
};

// The one record of the run.
AppContext theAppContext;

}  // namespace

// Returns the matching row's code, or -1 when none matches. Whatever follows the two compared
// bytes is ignored, so "mb" and "mbx" both match, while "m" does not.
int FindOption(const char* argument) {
    for (const CommandOption* row = CommandOptions; row->name != nullptr; ++row) {
        // The keyword is the name's first two bytes, compared case-sensitively.
        if (std::strncmp(argument, row->name, 2) == 0) {
            return row->code;
        }
    }
    return -1;
}

void ShowUsage() {
    crt::Printf("torvalite mb <size>\n");
    for (const CommandOption* row = CommandOptions; row->name != nullptr; ++row) {
        crt::Printf("%s:\t%s\n", row->name, row->description);
    }
    crt::Printf("End of parameters\n");
    crt::GetKey();
}

// Stops at the first unknown option or missing value, after showing the usage. For "mb 8",
// argument 1 gives OptionTakesValue, argument 2 is read as 8, and the extra step of i keeps the
// value from being looked up as an option.
int ParseCommandLine(int argc, char* argv[]) {
    for (int i = 1; i < argc; ++i) {
        const int code = FindOption(argv[i]);
        if (code == -1) {
            ShowUsage();
            return -1;
        }
        if (code == OptionTakesValue) {
            if (i + 1 >= argc) {
                ShowUsage();
                return -1;
            }
            diagnosticPartitionMegabytes = static_cast<int32_t>(std::strtol(argv[i + 1], nullptr, 10));
            ++i;
        }
    }
    return 0;
}

int CheckWindowsRunning() {
    pc::Regs r;
    r.ax = 0x1600;
    pc::Int86(0x2F, r);
    // AL of 00h or 80h is the answer when no enhanced-mode Windows is running.
    bool running = r.al() != 0x00 && r.al() != 0x80;
    if (!running) {
        pc::Regs s;
        s.ax = 0x4680;
        pc::Int86(0x2F, s);
        // An unanswered INT 2Fh leaves AX as it was, so AL still holds the 80h of 4680h.
        running = s.al() != 0x80;
    }
    if (!running) {
        return 0;
    }
    crt::Printf("Windows is running... Please reboot without Windows...\n");
    crt::GetKey();
    return -1;
}

int InitizeApplication() {
    // The record is static, so nothing has to free it; only the blocks its fields point to are
    // released.
    appContext = &theAppContext;
    *appContext = AppContext{};
    AppContext* ctx = appContext;

    // Without the event queue nothing can be shown or answered, so the
    // start-up cannot go on.
    if (AllocateBlocks(Slot(ctx->eventQueue, 1024)) != 0) {
        return -1;
    }
    ctx->eventQueue[0] = 0xFFFF;
    ctx->currentStep = 0;
    // STEP 2 passes only on a good verdict, so the user has to toggle it before the writing steps
    // can run.
    ctx->verdict = VerdictBad;
    ctx->volumeProbes = VolumeAnalysisProbes();

    // Checked before SetVideoMode, while the messages can still be printed on the text screen.
    if (CheckWindowsRunning() != 0) {
        return -1;
    }
    if (DetectVga() != 0) {
        crt::Printf("Could not find VGA card\n");
        return -1;
    }
    MouseReset(ctx);
    MouseQueryInfo(ctx);
    if (DetectXmsDriver() != 0) {
        ShowErrorReport("InitizeApplication", 4, "Could not find XMS Driver");
        return -1;
    }
    GetXmsEntry(ctx);
    SetVideoMode(0x12);
    LoadPalette();
    LoadDacColours();
    ClearScreen(7);
    if (LoadMessageBase(ctx) != 0) {
        return -1;
    }
    if (LoadAllGraphics(ctx) != 0) {
        return -1;
    }
    // Comes after every step that can fail: dos::main exits without ExitApplication when start-up
    // fails, so nothing would put the old INT 24h vector back.
    InstallCriticalErrorHandler(1);
    ctx->started = true;
    return 0;
}

// The DOS version is stored after the reset and before InitizeApplication, as the critical-error
// handler installed there chooses its answer by it. A bad command line exits with status 0, a
// failed start with StartFailedStatus.
int dos::main(int argc, char* argv[]) {
    ResetProgramState();
    dosMajorVersion = crt::DosMajorVersion();
    crt::ClearConsole();
    if (argc == 1) {
        diagnosticPartitionMegabytes = 4;
    } else if (ParseCommandLine(argc, argv) == -1) {
        crt::Exit(0);
    }
    if (InitizeApplication() == -1) {
        crt::Printf("Could not initialize application\n");
        crt::Exit(StartFailedStatus);
    }
    RunWizard();
    const int status = ExitApplication();
    crt::Exit(status);
}
