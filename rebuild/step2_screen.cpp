#include "core/context.h"
#include "mem/memory.h"
#include "rebuild/preview.h"
#include "ui/picture.h"
#include "ui/video.h"
#include "ui/window.h"

void SetUpStep2Screen(AppContext* ctx, HitRegion* hitTable) {
    // The group is opened by the common convention: background saved from
    // under the window and its frame, then every record and its caption.
    if (OpenWindowGroup(Step2RootWindow) != 0) {
        hitTable[0].id = -1;
        MouseShow();
        return;
    }
    int k = 0;
    for (const ButtonPlacement* b = Step2Buttons; b->x != -1; ++b, ++k) {
        hitTable[k] = HitRegion{nullptr, b->x, b->y, static_cast<int16_t>(b->x + Step2ButtonWidth),
                                static_cast<int16_t>(b->y + Step2ButtonHeight), static_cast<int16_t>(k)};
        DisplayBMP(ctx, static_cast<uint16_t>(b->normalPicture), b->x, b->y);
    }
    hitTable[k].id = -1;
    MouseShow();
}

void TearDownStep2Screen(HitRegion* hitTable) {
    CloseWindowGroup(Step2RootWindow);
    FreeBlocks({hitTable});
}
