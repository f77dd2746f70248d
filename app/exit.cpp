// The tear-down at the end of a run, and the critical-error handler that
// answers DOS's critical errors while the graphics screen is up.
#include "app/context.h"
#include "app/main.h"
#include "mem/memory.h"
#include "mem/report.h"
#include "mem/xms.h"
#include "platform/seam.h"
#include "rebuild/held_clusters.h"
#include "ui/video.h"
#include "volume/fat_image.h"

namespace {
// The INT 24h vector that was in place before the handler was installed.
struct CriticalErrorState {
    bool installed = false;
    uint32_t savedAddress = 0;
    pc::InterruptHandler savedHandler = nullptr;
};
CriticalErrorState criticalError;

constexpr uint8_t criticalErrorVector = 0x24;
constexpr uint8_t answerIgnore = 0;
constexpr uint8_t answerFail = 3;
// Where the handler lives in the program's code segment.
constexpr uint32_t handlerAddress = 0x10000000;

// Entered by DOS through INT 24h: answers at once, shows nothing.  DOS 3
// and later know Fail; older versions only Ignore.
void CriticalErrorHandler(pc::Regs& regs) { regs.setAl(dosMajorVersion >= 3 ? answerFail : answerIgnore); }
}  // namespace

void ResetCriticalErrorState() { criticalError = CriticalErrorState{}; }

void InstallCriticalErrorHandler(int install) {
    if (install != 0) {
        if (criticalError.installed) {
            return;
        }
        pc::Regs get;
        get.ax = 0x3500 | criticalErrorVector;
        pc::Int86(0x21, get);
        criticalError.savedAddress = (static_cast<uint32_t>(get.es) << 16) | get.bx;
        criticalError.savedHandler = get.vector;
        pc::Regs set;
        set.ax = 0x2500 | criticalErrorVector;
        set.ds = static_cast<uint16_t>(handlerAddress >> 16);
        set.dx = static_cast<uint16_t>(handlerAddress);
        set.vector = CriticalErrorHandler;
        pc::Int86(0x21, set);
        criticalError.installed = true;
        return;
    }
    if (!criticalError.installed) {
        return;
    }
    pc::Regs set;
    set.ax = 0x2500 | criticalErrorVector;
    set.ds = static_cast<uint16_t>(criticalError.savedAddress >> 16);
    set.dx = static_cast<uint16_t>(criticalError.savedAddress);
    set.vector = criticalError.savedHandler;
    pc::Int86(0x21, set);
    criticalError.installed = false;
}

void ReleaseDriveLists(AppContext* ctx) {
    if (ctx->selectedDrive != nullptr) {
        ReleaseHeldClusters(ctx, ctx->selectedDrive);  // never written: the run ends before STEP 5
        UnLoadCurrentFAT(ctx, ctx->selectedDrive);
    }
    ListFreeAll(ctx->physicalDrives);
    ctx->physicalDrives = nullptr;
    ListFreeAll(ctx->logicalDrives);
    ctx->logicalDrives = nullptr;
    ctx->selectedDrive = nullptr;
}

int ExitApplication() {
    AppContext* ctx = appContext;
    TraceHandle("ExitApplication BMP:", ctx->pictureStoreHandle);
    FreeXMSMemory(ctx, &ctx->pictureStoreHandle, traceText);
    TraceHandle("ExitApplication MSG:", ctx->messageBaseHandle);
    FreeXMSMemory(ctx, &ctx->messageBaseHandle, traceText);
    ListFreeAll(ctx->pictureList);
    ctx->pictureList = nullptr;
    FreeBlocks({ctx->messageIndex, ctx->eventQueue});
    ctx->messageIndex = nullptr;
    ctx->messageCount = 0;
    ctx->eventQueue = nullptr;
    ReleaseDriveLists(ctx);
    SetVideoMode(3);
    InstallCriticalErrorHandler(0);
    return 0;
}
