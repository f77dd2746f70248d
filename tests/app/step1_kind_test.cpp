// STEP 1 on a volume whose kind only the user can tell: a kind dialog that
// cannot be shown chooses no kind, and the step fails without writing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/context.h"
#include "app/main.h"
#include "tests/support/test_machine.h"
#include "ui/message_numbers.h"
#include "tests/support/volume_fixture.h"

namespace {

constexpr uint16_t keyEnter = 0x1C0D;

// The kind dialog's saved area, (130,140) to (495,294), takes 28,156 bytes
// beside what STEP 1 holds by then; message 23's box and its text fit in
// this.  (An earlier block of 32,768 bytes that STEP 1 asks for does not fit
// either: message 23 says so, and the partition walk still finds the
// volume.)
constexpr uint32_t lessThanTheDialogArea = 45000;

TEST(Step1Kind, ADialogThatCannotBeShownChoosesNoKindAndTheStepFailsWithoutWriting) {
    const auto disk = test::MakeFatDisk(diskimage::FatBits::Fat16);  // its boot sector names no kind
    test::TestMachine t;
    test::Attach(t, disk->image);
    ASSERT_TRUE(t.StartProgram());
    test::LeaveLowMemoryFree(t.machine, lessThanTheDialogArea);

    // Acknowledges message 5, the two messages 23, then the step's failure.
    t.Keys({keyEnter, keyEnter, keyEnter, keyEnter});
    EXPECT_EQ(RunStep(appContext, 0), -1);

    const auto boxes = t.Events("box");
    ASSERT_EQ(boxes.size(), 4u);
    EXPECT_NE(boxes[2].find("\"number\":23"), std::string::npos) << boxes[2];
    EXPECT_NE(boxes[2].find("28156 bytes"), std::string::npos) << boxes[2];
    EXPECT_NE(boxes[3].find("\"number\":" + std::to_string(MsgStep1CouldNotFinish)), std::string::npos) << boxes[3];
    EXPECT_EQ(t.Events("step"),
              std::vector<std::string>{R"({"event":"step","step":1,"result":-1,"outcome":"failed"})"});
    EXPECT_TRUE(t.Events("write").empty());
    EXPECT_EQ(appContext->logicalDrives, nullptr) << "no volume is left with a kind nobody chose";
    EXPECT_EQ(appContext->selectedDrive, nullptr);
    EXPECT_EQ(appContext->currentStep, 0) << "STEP 1 can be tried again";
    EXPECT_EQ(t.InputLeft(), 0u);
}

}  // namespace
