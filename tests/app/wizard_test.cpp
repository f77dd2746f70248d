// The wizard: the step guard, the hot keys and buttons, the quit question,
// a failing STEP 1 that ends the run by itself, and the STEP 2 verdict.
#include <gtest/gtest.h>

#include "app/context.h"
#include "app/main.h"
#include "disk/drives.h"
#include "mem/memory.h"
#include "tests/support/test_machine.h"

namespace {

constexpr uint16_t keyEnter = 0x1C0D, keyEsc = 0x011B, keyY = 0x1579, keyN = 0x316E;
constexpr uint16_t key1 = 0x0231, key3 = 0x0433, keyG = 0x2267;

// The message numbers of the boxes shown, in order.
std::vector<int> BoxNumbers(const test::TestMachine& t) {
    std::vector<int> numbers;
    for (const auto& line : t.Events("box")) {
        const auto at = line.find("\"number\":");
        numbers.push_back(std::stoi(line.substr(at + 9)));
    }
    return numbers;
}

TEST(Wizard, AStepOutOfTurnShowsMessage1AndChangesNothing) {
    test::TestMachine t;
    t.Keys({key3, keyEnter, keyEsc, keyN, keyEsc, keyY});
    EXPECT_EQ(t.RunProgram(), 0);
    EXPECT_EQ(BoxNumbers(t), (std::vector<int>{1, 0, 0}));
    const auto boxes = t.Events("box");
    EXPECT_NE(boxes[0].find("PHYSICAL"), std::string::npos);
    EXPECT_NE(boxes[1].find("\"answer\":-1"), std::string::npos) << "N answers No";
    EXPECT_EQ(appContext->currentStep, 0);
}

TEST(Wizard, OnlyTheExactHotKeysAct) {
    test::TestMachine t;
    // E (shifted), keypad 1 and a bare '3' without its scan code do nothing.
    t.Keys({0x1245, 0x4F31, 0x0033, keyEsc, keyY});
    EXPECT_EQ(t.RunProgram(), 0);
    EXPECT_EQ(BoxNumbers(t), (std::vector<int>{0}));
}

TEST(Wizard, ButtonsAndTheRightButtonWorkLikeTheirKeys) {
    test::TestMachine t;
    t.Click(226 + 82, 390 + 81);  // the STEP 3 button's far corner
    t.Key(keyEnter);
    t.Click(226 + 83, 390);  // just right of it: nothing
    t.Click(300, 300, 2);    // right button: the quit question
    t.Key(keyY);
    EXPECT_EQ(t.RunProgram(), 0);
    EXPECT_EQ(BoxNumbers(t), (std::vector<int>{1, 0}));
}

TEST(Wizard, FailingStep1EndsTheRunThroughTheQuitQuestion) {
    test::TestMachine t;  // no hard disk at all: nothing needs work
    t.Key(key1);
    t.Key(keyEnter);  // acknowledges message 5
    t.Key(keyEnter);  // acknowledges message 9
    EXPECT_EQ(t.RunProgram(), 0);
    EXPECT_EQ(BoxNumbers(t), (std::vector<int>{5, 9, 0}));
    EXPECT_NE(t.Events("box").back().find("\"answer\":0"), std::string::npos) << "the posted Y answered";
    EXPECT_EQ(t.InputLeft(), 0u);
}

class Step2 : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(t.StartProgram());
        ASSERT_EQ(AllocateBlocks(Slot(drive, sizeof(LogicalDrive))), 0);
        drive->driveIndex = 2;
        appContext->selectedDrive = drive;
        appContext->currentStep = 1;
    }
    void TearDown() override { FreeBlocks({drive}); }
    test::TestMachine t;
    LogicalDrive* drive = nullptr;
};

TEST_F(Step2, LeavingWithTheVerdictBadGivesNoBannerAndKeepsTheStep) {
    t.Keys({keyG, keyEnter, keyG, keyEnter, keyEsc});
    EXPECT_EQ(RunStep(appContext, 1), 0);
    EXPECT_EQ(appContext->currentStep, 1);
    EXPECT_EQ(appContext->verdict, 1);
    const auto boxes = t.Events("box");
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_NE(boxes[0].find("GOOD"), std::string::npos);
    EXPECT_NE(boxes[1].find("BAD"), std::string::npos);
}

TEST_F(Step2, TheVerdictGoodAloneLetsTheStepPassWithItsBanner) {
    t.Keys({keyG, keyEnter, keyEsc, keyEnter});
    EXPECT_EQ(RunStep(appContext, 1), 0);
    EXPECT_EQ(appContext->currentStep, 2);
    const auto boxes = t.Events("box");
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_NE(boxes[1].find("\"number\":20"), std::string::npos);
    EXPECT_NE(boxes[1].find("STEP 2"), std::string::npos);
    EXPECT_NE(boxes[1].find(" C"), std::string::npos) << boxes[1];
}

TEST_F(Step2, TheScreenIsRemovedWhenLeft) {
    std::vector<uint8_t> before;
    for (int y = 100; y < 304; ++y) {
        for (int x = 135; x < 509; ++x) {
            before.push_back(t.Pixel(x, y));
        }
    }
    t.Keys({keyEsc});
    RunStep2Screen(appContext);
    size_t i = 0;
    for (int y = 100; y < 304; ++y) {
        for (int x = 135; x < 509; ++x) {
            ASSERT_EQ(t.Pixel(x, y), before[i++]) << x << "," << y;
        }
    }
}

}  // namespace
