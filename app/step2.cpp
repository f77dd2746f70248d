// STEP 2: the screen of the root preview with its three buttons (rebuild
// the FAT, toggle the verdict, back to the wizard) and its loop.
#include "app/step2.h"

#include "core/context.h"
#include "mem/memory.h"
#include "rebuild/fat_rebuild.h"
#include "rebuild/preview.h"
#include "ui/message.h"
#include "ui/picture.h"
#include "ui/video.h"
#include "ui/window.h"
#include "volume/kind.h"

namespace {
constexpr uint16_t step2HitRows = 4;
constexpr uint16_t keyRebuild = 0x1372;
constexpr uint16_t keyVerdict = 0x2267;
}  // namespace

int RunStep2Screen(AppContext* ctx) {
    HitRegion* hitTable = nullptr;
    if (AllocateBlocks(Slot(hitTable, static_cast<uint16_t>(step2HitRows * sizeof(HitRegion)))) != 0) {
        return -1;
    }
    if (SetUpStep2Screen(ctx, hitTable) != 0) {
        // No screen to work on: its keys and buttons would act unseen, and
        // the preview would be drawn over the wizard's screen.
        FreeBlocks({hitTable});
        return -1;
    }
    ShowRootPreview(ctx);
    for (;;) {
        const uint16_t event = WaitEvent(ctx);
        if (event == EventLeftButton) {
            const int16_t id = HitTest(ctx, hitTable);
            if (id != -1) {
                DrawButton(ctx, Step2Buttons, id, true);
                Step2Action(ctx, static_cast<uint16_t>(id));
                MouseWaitRelease(ctx);
                DrawButton(ctx, Step2Buttons, id, false);
            }
        } else if (event == keyRebuild || event == keyVerdict) {
            const int id = event == keyRebuild ? 0 : 1;
            DrawButton(ctx, Step2Buttons, id, true);
            Step2Action(ctx, static_cast<uint16_t>(id));
            DrawButton(ctx, Step2Buttons, id, false);
        } else if (event == EventRightButton || event == KeyEsc) {
            TearDownStep2Screen(hitTable);
            return 0;
        }
    }
}

void Step2Action(AppContext* ctx, uint16_t action) {
    switch (action) {
        case 0:
            if (ctx->selectedDrive->kind == KindFat32) {
                BuildFAT32(ctx, ctx->selectedDrive);
            } else {
                BuildFAT95(ctx, ctx->selectedDrive);
            }
            ShowRootPreview(ctx);
            break;
        case 1:
            ctx->verdict = ctx->verdict == VerdictBad ? VerdictGood : VerdictBad;
            ProcessGeneralMessages(MsgVerdictChanged, BoxAcknowledge, nullptr,
                                   {ctx->verdict == VerdictBad ? "BAD" : "GOOD"});
            break;
        case 2: PostEvent(ctx, KeyEsc); break;
        default: break;
    }
}

int SetUpStep2Screen(AppContext* ctx, HitRegion* hitTable) {
    // The group is opened by the common convention: background saved from
    // under the window and its frame, then every record and its caption.
    // The only way it fails is a screen area that could not be saved, whose
    // allocation has shown its message.
    if (OpenWindowGroup(Step2RootWindow) != 0) {
        hitTable[0].id = -1;
        MouseShow();
        return -1;
    }
    ShowButtonRow(ctx, Step2Buttons, Step2ButtonWidth, Step2ButtonHeight, hitTable);
    MouseShow();
    return 0;
}

void TearDownStep2Screen(HitRegion* hitTable) {
    CloseWindowGroup(Step2RootWindow);
    FreeBlocks({hitTable});
}
