// STEP 2 as the wizard opens it: a screen that cannot be opened says why
// and is not worked on unseen.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/context.h"
#include "app/main.h"
#include "disk/drives.h"
#include "mem/memory.h"
#include "tests/support/test_machine.h"

namespace {

constexpr uint16_t keyEnter = 0x1C0D;

// The STEP 2 window group's saved area, (135,100) to (508,303), takes
// 38,196 bytes; message 23's box and its text fit in this.
constexpr uint32_t lessThanTheScreenArea = 36000;

TEST(Step2Screen, ThatCannotBeOpenedForWantOfMemoryShowsMessage23AndLeavesTheStepWhereItWas) {
    test::TestMachine t;
    ASSERT_TRUE(t.StartProgram());
    LogicalDrive* drive = nullptr;
    ASSERT_EQ(AllocateBlocks(Slot(drive, sizeof(LogicalDrive))), 0);
    drive->driveIndex = 2;
    appContext->selectedDrive = drive;
    appContext->currentStep = 1;
    appContext->verdict = 2;  // a GOOD verdict alone does not pass a screen never shown
    const std::vector<uint8_t> before = test::ScreenPixels(t);
    test::LeaveLowMemoryFree(t.machine, lessThanTheScreenArea);

    t.Keys({keyEnter});  // acknowledges message 23, and nothing is left to act on a hidden screen
    EXPECT_EQ(RunStep(appContext, 1), 0);

    const auto boxes = t.Events("box");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].find("\"number\":23"), std::string::npos) << boxes[0];
    EXPECT_EQ(t.Events("step"),
              std::vector<std::string>{R"({"event":"step","step":2,"result":-1,"outcome":"not passed"})"});
    EXPECT_EQ(appContext->currentStep, 1) << "STEP 2 can be tried again";
    EXPECT_EQ(test::ScreenPixels(t), before) << "no preview drawn over the wizard's screen";
    FreeBlocks({drive});
}

}  // namespace
