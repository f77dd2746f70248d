// The screen set-up, the mouse driver calls and the one stream of event
// codes: a posted code first, then the keyboard, then the mouse buttons.
#include "ui/video.h"

#include <cstring>

#include "core/context.h"
#include "platform/seam.h"

const std::array<uint8_t, 17> PaletteRegisters = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

const std::array<std::array<uint8_t, 3>, 17> DacColours = {{
    {0, 0, 0},     // 0 black
    {0, 0, 42},    // 1 blue
    {0, 42, 0},    // 2 green
    {0, 42, 42},   // 3 cyan
    {63, 0, 0},    // 4 full red: the progress bar
    {42, 0, 42},   // 5 magenta
    {18, 4, 0},    // 6 very dark brown
    {40, 40, 40},  // 7 light grey: the face of every window
    {19, 19, 19},  // 8 dark grey: shadows
    {0, 0, 63},    // 9 full blue
    {21, 63, 21},  // 10 light green
    {21, 63, 63},  // 11 light cyan
    {63, 21, 21},  // 12 light red
    {63, 21, 63},  // 13 light magenta
    {0, 0, 0},     // 14 black, not yellow
    {60, 60, 60},  // 15 dimmed white: highlights
    {0, 0, 0},     // 16 the border
}};

namespace {

constexpr uint8_t videoInterrupt = 0x10;
constexpr uint8_t keyboardInterrupt = 0x16;
constexpr uint8_t mouseInterrupt = 0x33;

constexpr uint16_t queueEnd = 0xFFFF;
constexpr size_t queueWords = 1024 / 2;

bool MousePresent(const AppContext* ctx) { return ctx != nullptr && ctx->mousePresent == MousePresentCode; }

void MouseCall(uint16_t function) {
    pc::Regs r;
    r.ax = function;
    pc::Int86(mouseInterrupt, r);
}

// The word index of the -1 that ends the queue, or queueWords when the
// block holds none.
size_t QueueEndIndex(const uint16_t* queue) {
    size_t n = 0;
    while (n < queueWords && queue[n] != queueEnd) {
        ++n;
    }
    return n;
}

}  // namespace

int DetectVga() {
    pc::Regs r;
    r.ax = 0x1A00;
    pc::Int86(videoInterrupt, r);
    // AL = 1Ah when the service exists; BL = the active display: 08h a VGA
    // with a colour analog display, 07h one with a monochrome display.
    if (r.al() == 0x1A && (r.bl() == 0x08 || r.bl() == 0x07)) {
        return 0;
    }
    return -1;
}

void SetVideoMode(uint8_t mode) {
    pc::Regs r;
    r.ax = mode;  // AH = 00h
    pc::Int86(videoInterrupt, r);
}

void LoadPalette() {
    pc::Regs r;
    r.ax = 0x1002;
    // ES:DX: the sixteen palette registers and the overscan; only read.
    r.ptr = const_cast<uint8_t*>(PaletteRegisters.data());
    pc::Int86(videoInterrupt, r);
}

void LoadDacColours() {
    // ES:DX: red, green, blue of each register in turn.
    uint8_t table[DacColours.size() * 3];
    for (size_t i = 0; i < DacColours.size(); ++i) {
        for (size_t k = 0; k < 3; ++k) {
            table[i * 3 + k] = DacColours[i][k];
        }
    }
    pc::Regs r;
    r.ax = 0x1012;
    r.bx = 0;
    r.cx = static_cast<uint16_t>(DacColours.size());
    r.ptr = table;
    pc::Int86(videoInterrupt, r);
}

void MouseReset(AppContext* ctx) {
    pc::Regs r;
    r.ax = 0x0000;
    pc::Int86(mouseInterrupt, r);
    if (r.ax == 0) {
        ctx->mousePresent = -1;
        return;
    }
    ctx->mousePresent = MousePresentCode;
    ctx->mouseResetStatus = r.ax;
    ctx->mouseButtons = r.bx;
}

void MouseQueryInfo(AppContext* ctx) {
    if (!MousePresent(ctx)) {
        return;
    }
    pc::Regs r;
    r.ax = 0x0024;
    pc::Int86(mouseInterrupt, r);
    ctx->mouseVersion = r.bx;
    ctx->mouseType = r.ch();
    ctx->mouseIrq = r.cl();
}

void MouseShow() {
    if (MousePresent(appContext)) {
        MouseCall(0x0001);
    }
}

void MouseHide() {
    if (MousePresent(appContext)) {
        MouseCall(0x0002);
    }
}

void MousePoll(AppContext* ctx) {
    if (!MousePresent(ctx)) {
        return;
    }
    pc::Regs r;
    r.ax = 0x0003;
    pc::Int86(mouseInterrupt, r);
    ctx->mouseButtons = r.bx;
    ctx->mouseX = static_cast<int16_t>(r.cx);
    ctx->mouseY = static_cast<int16_t>(r.dx);
}

void MouseWaitRelease(AppContext* ctx) {
    if (!MousePresent(ctx)) {
        return;
    }
    while (ctx->mouseButtons != 0) {
        MousePoll(ctx);
    }
}

uint16_t WaitEvent(AppContext* ctx) {
    const int32_t queued = TakeQueuedEvent(ctx);
    if (queued != -1) {
        return static_cast<uint16_t>(queued);
    }
    while (true) {
        pc::Regs r;
        r.ax = 0x0100;
        pc::Int86(keyboardInterrupt, r);
        if (!r.zero) {
            pc::Regs key;
            key.ax = 0x0000;
            pc::Int86(keyboardInterrupt, key);
            return key.ax;
        }
        MousePoll(ctx);
        if (ctx->mouseButtons != 0) {
            return ctx->mouseButtons;
        }
    }
}

int32_t TakeQueuedEvent(AppContext* ctx) {
    uint16_t* queue = ctx->eventQueue;
    if (queue == nullptr || queue[0] == queueEnd) {
        return -1;
    }
    const uint16_t first = queue[0];
    const size_t count = QueueEndIndex(queue);
    if (count == 1) {
        queue[0] = queueEnd;
        return first;
    }
    // Move the rest up through a scratch copy, then rebuild the block.
    uint16_t scratch[queueWords];
    size_t rest = 0;
    for (size_t i = 1; i < count; ++i) {
        scratch[rest++] = queue[i];
    }
    scratch[rest] = queueEnd;
    std::memset(queue, 0, queueWords * sizeof(uint16_t));
    for (size_t i = 0; i <= rest; ++i) {
        queue[i] = scratch[i];
    }
    return first;
}

void PostEvent(AppContext* ctx, uint16_t code) {
    uint16_t* queue = ctx->eventQueue;
    if (queue == nullptr) {
        return;
    }
    // The -1 behind the new code needs a word of its own: a full queue (511
    // codes) or a block without its end mark takes nothing more, rather
    // than writing past the block.
    const size_t end = QueueEndIndex(queue);
    if (end + 1 >= queueWords) {
        return;
    }
    queue[end] = code;
    queue[end + 1] = queueEnd;
}

int16_t HitTest(const AppContext* ctx, const HitRegion* table) {
    if (table == nullptr) {
        return -1;
    }
    const int16_t x = ctx->mouseX;
    const int16_t y = ctx->mouseY;
    for (const HitRegion* row = table; row->id != -1; ++row) {
        if (row->x1 <= x && x <= row->x2 && row->y1 <= y && y <= row->y2) {
            return row->id;
        }
    }
    return -1;
}
