// The critical-error handler and the tear-down.
#include <gtest/gtest.h>

#include "app/context.h"
#include "app/main.h"
#include "platform/crt.h"
#include "tests/support/test_machine.h"

namespace {

// A DOS file call that meets a critical error: the result of the open.
bool OpenMeetsCriticalError(test::TestMachine& t) {
    // Arming comes first so that the open below is the call that meets the error; its result then
    // shows how the installed handler, or DOS itself, answered.
    t.machine.ArmCriticalError();
    crt::File f;
    const bool opened = crt::Open(f, "TORVAXMS.DAT", "rb");
    crt::Close(f);
    return opened;
}

TEST(CriticalErrorHandler, InstallTwiceRemoveOnceRestoresTheOriginalVector) {
    test::TestMachine t;
    ResetProgramState();
    const auto original = t.machine.InterruptVector(0x24);
    InstallCriticalErrorHandler(1);
    const auto installed = t.machine.InterruptVector(0x24);
    EXPECT_NE(installed.handler, nullptr);
    // A second install must not save the program's own handler as the original. If it did, the
    // single removal below would put that one back and both comparisons would fail.
    InstallCriticalErrorHandler(1);
    InstallCriticalErrorHandler(0);
    EXPECT_EQ(t.machine.InterruptVector(0x24).address, original.address);
    EXPECT_EQ(t.machine.InterruptVector(0x24).handler, original.handler);
    InstallCriticalErrorHandler(0);  // removing again does nothing
    EXPECT_EQ(t.machine.InterruptVector(0x24).address, original.address);
}

TEST(CriticalErrorHandler, AnswersFailOnDos3AndLaterAndIgnoreBefore) {
    // Versions 3 and 2 sit on either side of the boundary. With Fail the open reports failure;
    // with Ignore DOS carries on as if the call had worked, so the open succeeds.
    struct Case {
        uint8_t version;
        bool callSucceeds;
    } cases[] = {{6, false}, {3, false}, {2, true}};
    for (const auto& c : cases) {
        pc::MachineConfig config = test::DefaultConfig();
        config.dosVersion = c.version;
        test::TestMachine t(config);
        ResetProgramState();
        // This test does not run the start-up, so it copies the configured version into
        // dosMajorVersion itself, before the handler has to choose its answer.
        dosMajorVersion = crt::DosMajorVersion();
        InstallCriticalErrorHandler(1);
        EXPECT_EQ(OpenMeetsCriticalError(t), c.callSucceeds) << int(c.version);
        EXPECT_EQ(t.machine.DefaultCriticalErrorPrompts(), 0) << "no prompt is shown";
        InstallCriticalErrorHandler(0);
    }
}

TEST(CriticalErrorHandler, WithoutItDosShowsItsOwnPrompt) {
    test::TestMachine t;
    ResetProgramState();
    EXPECT_FALSE(OpenMeetsCriticalError(t));
    EXPECT_EQ(t.machine.DefaultCriticalErrorPrompts(), 1);
}

TEST(ExitApplication, GivesBackTheStoresAndReturnsToTextMode) {
    test::TestMachine t;
    ASSERT_TRUE(t.StartProgram());
    const size_t handlesBefore = t.machine.Xms()->HandleCount();
    // The tear-down must give back two handles, the picture store and the message base. This guard
    // also keeps the unsigned handlesBefore - 2 from wrapping round.
    ASSERT_GE(handlesBefore, 2u);
    EXPECT_EQ(ExitApplication(), 0);
    EXPECT_EQ(t.machine.Xms()->HandleCount(), handlesBefore - 2);
    EXPECT_EQ(appContext->pictureStoreHandle, 0);
    EXPECT_EQ(appContext->messageBaseHandle, 0);
    EXPECT_EQ(appContext->pictureList, nullptr);
    EXPECT_FALSE(t.machine.GraphicsMode());
    EXPECT_EQ(t.machine.InterruptVector(0x24).handler, nullptr);
    EXPECT_TRUE(t.Events("box").empty()) << "every free succeeded";
}

TEST(ExitApplication, FailingFreesAreShownAndTheTearDownGoesOn) {
    test::TestMachine t;
    ASSERT_TRUE(t.StartProgram());
    appContext->pictureStoreHandle = 0x7777;  // a handle the driver does not know
    // Queued before the call because the error box waits for a key inside ExitApplication.
    t.Key(0x1C0D);
    // A failed free does not change the status: it is 0 here as in the run without failures.
    EXPECT_EQ(ExitApplication(), 0);
    const auto boxes = t.Events("box");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].find("\"number\":34"), std::string::npos);
    EXPECT_NE(boxes[0].find("ExitApplication BMP:"), std::string::npos);
    EXPECT_EQ(appContext->messageBaseHandle, 0) << "the next free still ran";
    EXPECT_FALSE(t.machine.GraphicsMode());
}

}  // namespace
