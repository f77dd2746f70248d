/*
 * Checks the event queue, hit testing, mode and palette loading, the mouse calls and the event
 * wait, mostly through an AppContext that carries the state between calls. The queue and hit tests
 * work on that record alone; the others first build an emulated machine, whose keyboard, mouse and
 * video card the routines then reach. MouseReset comes before the other mouse calls and the waits,
 * because it records whether a driver is there. MouseShow and MouseHide take no record and use the
 * global appContext, which the tests set and put back.
 */
#include "ui/video.h"

#include <gtest/gtest.h>

#include <vector>

#include "app/context.h"
#include "tests/support/test_machine.h"

namespace {

// A key code as the BIOS gives it: scan code 0x13 in the high byte, the character 'r', 0x72, in
// the low byte.
constexpr uint16_t KeyLowerR = 0x1372;

// A run's record with an empty 1024-byte event queue.
struct Context {
    std::vector<uint16_t> queue = std::vector<uint16_t>(512, 0);
    AppContext ctx{};

    // The end mark has to be written by hand, because 0 is a valid code and a zeroed queue would
    // not be empty. The record points into the vector's storage, so the vector must not be resized
    // and the struct not copied while the pointer is in use.
    Context() {
        queue[0] = 0xFFFF;
        ctx.eventQueue = queue.data();
    }
};

pc::MachineConfig NoMouse() {
    pc::MachineConfig config = test::DefaultConfig();
    config.mouse = false;
    return config;
}

TEST(EventQueue, CodesComeOutInTheOrderTheyWerePosted) {
    Context c;
    // The result is wider than 16 bits, so -1 for an empty queue cannot be confused with a code.
    EXPECT_EQ(TakeQueuedEvent(&c.ctx), -1);
    PostEvent(&c.ctx, KeyEsc);
    PostEvent(&c.ctx, PostedYes);
    PostEvent(&c.ctx, 0x1C0D);
    // Posting moves the end mark along: three codes fill words 0 to 2 and the mark follows in word
    // 3.
    EXPECT_EQ(c.queue[3], 0xFFFF);
    EXPECT_EQ(TakeQueuedEvent(&c.ctx), 283);
    // The rest moved up, the words behind the end cleared.
    EXPECT_EQ(c.queue[0], 89);
    EXPECT_EQ(c.queue[1], 0x1C0D);
    EXPECT_EQ(c.queue[2], 0xFFFF);
    EXPECT_EQ(c.queue[3], 0);
    EXPECT_EQ(TakeQueuedEvent(&c.ctx), 89);
    EXPECT_EQ(TakeQueuedEvent(&c.ctx), 0x1C0D);
    EXPECT_EQ(c.queue[0], 0xFFFF);
    EXPECT_EQ(TakeQueuedEvent(&c.ctx), -1);
}

TEST(EventQueue, TakingTheOnlyCodeLeavesTheEndMarkFirst) {
    Context c;
    PostEvent(&c.ctx, 0x0231);
    EXPECT_EQ(TakeQueuedEvent(&c.ctx), 0x0231);
    EXPECT_EQ(c.queue[0], 0xFFFF);
    PostEvent(&c.ctx, 7);
    EXPECT_EQ(TakeQueuedEvent(&c.ctx), 7);
}

TEST(EventQueue, AFullQueueTakesNoMoreAndNeverWritesPastItsBlock) {
    Context c;
    // More posts than fit: the block has 512 words and the last one is kept for the end mark, so
    // codes 1 to 511 are stored and the other 89 are dropped.
    for (uint16_t i = 0; i < 600; ++i) {
        PostEvent(&c.ctx, static_cast<uint16_t>(i + 1));
    }
    ASSERT_EQ(c.queue.size(), 512u);
    EXPECT_EQ(c.queue[510], 511);
    EXPECT_EQ(c.queue[511], 0xFFFF);
    for (int32_t i = 1; i <= 511; ++i) {
        ASSERT_EQ(TakeQueuedEvent(&c.ctx), i);
    }
    EXPECT_EQ(TakeQueuedEvent(&c.ctx), -1);
}

TEST(HitTest, RectanglesAreInclusiveOnAllSides) {
    // The row with id -1 ends the table. Point (30,40) lies in both rectangles and gives 5, the
    // earlier row; (31,40) is just outside the first and gives 6.
    const HitRegion table[] = {
        {nullptr, 10, 20, 30, 40, 5},
        {nullptr, 25, 35, 60, 70, 6},  // overlaps the first: the first wins
        {nullptr, 0, 0, 0, 0, -1},
    };
    struct Case {
        int16_t x, y, id;
    };
    const Case cases[] = {
        {10, 20, 5},  {30, 40, 5}, {31, 40, 6},  {30, 41, 6},  {9, 20, -1},
        {10, 19, -1}, {60, 70, 6}, {61, 70, -1}, {60, 71, -1}, {0, 0, -1},
    };
    AppContext ctx{};
    for (const auto& c : cases) {
        ctx.mouseX = c.x;
        ctx.mouseY = c.y;
        EXPECT_EQ(HitTest(&ctx, table), c.id) << c.x << "," << c.y;
    }
    EXPECT_EQ(HitTest(&ctx, nullptr), -1);
}

TEST(Video, DetectVgaAsksTheDisplayCombinationService) {
    {
        // The inner scope ends this machine before the one without a VGA is built.
        test::TestMachine tm;
        EXPECT_EQ(DetectVga(), 0);
    }
    pc::MachineConfig config = test::DefaultConfig();
    config.vga = false;
    test::TestMachine tm(config);
    EXPECT_EQ(DetectVga(), -1);
}

TEST(Video, ModeAndPaletteAreLoadedIntoTheCard) {
    test::TestMachine tm;
    pc::Vga& vga = tm.machine.Video();
    // The mode is set first, since a BIOS mode set normally loads default colours and would undo a
    // palette loaded earlier.
    SetVideoMode(0x12);
    EXPECT_EQ(vga.Mode(), 0x12);
    LoadPalette();
    LoadDacColours();
    // Sixteen colours and the border colour, which has index 16 among the palette registers.
    for (int i = 0; i < 17; ++i) {
        EXPECT_EQ(vga.PaletteRegister(i), PaletteRegisters[i]);
        EXPECT_EQ(vga.DacRegister(i), DacColours[i]) << i;
    }
    struct Shown {
        uint8_t colour, r, g, b;
    };
    // A shown colour goes through the palette register to a DAC entry. The DAC holds 6-bit levels
    // while these figures are 8-bit ones, so the full level 63 appears as 255.
    const Shown shown[] = {
        {4, 255, 0, 0}, {6, 73, 16, 0}, {7, 162, 162, 162}, {8, 77, 77, 77}, {14, 0, 0, 0}, {15, 243, 243, 243},
    };
    for (const auto& s : shown) {
        const pc::Rgb rgb = vga.ShownColour(s.colour);
        EXPECT_EQ(rgb.r, s.r) << int(s.colour);
        EXPECT_EQ(rgb.g, s.g) << int(s.colour);
        EXPECT_EQ(rgb.b, s.b) << int(s.colour);
    }
    SetVideoMode(3);
    EXPECT_EQ(vga.Mode(), 3);
}

TEST(Mouse, ResetAndQueryFillTheRecord) {
    test::TestMachine tm;
    AppContext ctx{};
    MouseReset(&ctx);
    EXPECT_EQ(ctx.mousePresent, MousePresentCode);
    EXPECT_EQ(ctx.mouseResetStatus, 0xFFFF);
    // This field has two meanings: after the reset it holds the number of buttons, and after a
    // poll or a wait the buttons held down.
    EXPECT_EQ(ctx.mouseButtons, 2);  // the button count
    MouseQueryInfo(&ctx);
    // The driver reports its version in BCD, so 0x0820 reads 8.20. Type 4 with interrupt 0 is its
    // answer for a PS/2 mouse.
    EXPECT_EQ(ctx.mouseVersion, 0x0820);
    EXPECT_EQ(ctx.mouseType, 4);
    EXPECT_EQ(ctx.mouseIrq, 0);
}

TEST(Mouse, ShowAndHideGoThroughTheProgramWideRecord) {
    test::TestMachine tm;
    AppContext ctx{};
    AppContext* const saved = appContext;
    // The global must be restored at the end, because ctx is a local and the pointer would outlive
    // it.
    appContext = &ctx;
    MouseReset(&ctx);
    MouseShow();
    EXPECT_TRUE(tm.machine.MouseCursorShown());
    MouseHide();
    EXPECT_FALSE(tm.machine.MouseCursorShown());
    MouseShow();
    EXPECT_TRUE(tm.machine.MouseCursorShown());
    appContext = saved;
}

TEST(Mouse, WithoutADriverEveryCallIsANoOp) {
    test::TestMachine tm(NoMouse());
    AppContext ctx{};
    AppContext* const saved = appContext;
    appContext = &ctx;
    MouseReset(&ctx);
    EXPECT_EQ(ctx.mousePresent, -1);
    MouseQueryInfo(&ctx);
    EXPECT_EQ(ctx.mouseVersion, 0);
    // A stale button state does not make the wait spin.
    ctx.mouseButtons = 1;
    MouseWaitRelease(&ctx);
    MousePoll(&ctx);
    EXPECT_EQ(ctx.mouseButtons, 1);
    MouseShow();
    MouseHide();
    EXPECT_FALSE(tm.machine.MouseCursorShown());
    appContext = saved;
}

// The scripted feed ends the run when the keyboard is polled empty; the
// tests of a held button poll without it, as a program over a real mouse.
TEST(WaitEvent, QueuedCodesComeBeforeTheKeyboardAndTheMouse) {
    test::TestMachine tm;
    tm.machine.SetInputFeed(nullptr);
    Context c;
    MouseReset(&c.ctx);
    // Key, button and posted codes are all waiting at once, so the order of the results below is
    // purely the priority: queue, keyboard, mouse.
    tm.machine.PushKey(KeyLowerR);
    tm.machine.MouseButtons(1);
    PostEvent(&c.ctx, KeyEsc);
    PostEvent(&c.ctx, PostedYes);
    EXPECT_EQ(WaitEvent(&c.ctx), 283);
    EXPECT_EQ(WaitEvent(&c.ctx), 89);
    // The key is still pending after two calls, so the queued codes were returned without taking
    // anything from the keyboard.
    EXPECT_TRUE(tm.machine.KeyPending());
    // Then the keyboard, which is examined before the held button.
    EXPECT_EQ(WaitEvent(&c.ctx), KeyLowerR);
    EXPECT_EQ(WaitEvent(&c.ctx), 1);
}

TEST(WaitEvent, AHeldButtonIsReportedOnEveryCall) {
    test::TestMachine tm;
    tm.machine.SetInputFeed(nullptr);
    Context c;
    MouseReset(&c.ctx);
    tm.machine.MouseMove(100, 200);
    tm.machine.MouseButtons(3);  // both buttons
    // Bits 0 and 1 together. The wait reports the state and not the press, so a caller that wants
    // one event for a click has to call MouseWaitRelease afterwards.
    EXPECT_EQ(WaitEvent(&c.ctx), 3);
    EXPECT_EQ(WaitEvent(&c.ctx), 3);
    EXPECT_EQ(c.ctx.mouseX, 100);
    EXPECT_EQ(c.ctx.mouseY, 200);
    tm.machine.MouseButtons(0);
    MouseWaitRelease(&c.ctx);
    EXPECT_EQ(c.ctx.mouseButtons, 0);
    // Nothing held and nothing typed: the wait asks for input, and the
    // scripted click comes back as its button.
    tm.machine.SetInputFeed(&tm);
    tm.Click(5, 6, 2);
    EXPECT_EQ(WaitEvent(&c.ctx), 2);
    EXPECT_EQ(c.ctx.mouseX, 5);
    MouseWaitRelease(&c.ctx);
    EXPECT_EQ(c.ctx.mouseButtons, 0);
    // With the script used up, the wait throws instead of looping for ever, which is what ends a
    // scripted run.
    EXPECT_THROW(WaitEvent(&c.ctx), pc::InputExhausted);
}

TEST(WaitEvent, WithoutAMouseOnlyKeysAndQueuedCodesArrive) {
    test::TestMachine tm(NoMouse());
    Context c;
    MouseReset(&c.ctx);
    // The click comes first in the script but is never reported; the first result is the Enter key
    // behind it.
    tm.Click(10, 10).Key(KeyEnter).Key(0);
    EXPECT_EQ(WaitEvent(&c.ctx), KeyEnter);
    EXPECT_EQ(WaitEvent(&c.ctx), 0);  // Ctrl-Break: the key service gives 0
    PostEvent(&c.ctx, KeyEsc);
    EXPECT_EQ(WaitEvent(&c.ctx), KeyEsc);
}

}  // namespace
