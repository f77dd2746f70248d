// The program's entry: the command line, the usage screen and the start-up
// failures, run as a user runs the program.
#include <gtest/gtest.h>

#include "app/context.h"
#include "app/main.h"
#include "tests/support/test_machine.h"

namespace {

// Key words hold the BIOS scan code in the high byte and the ASCII code in the low byte: 0x1C0D is
// scan code 1Ch with carriage return, 0Dh.
constexpr uint16_t keyEnter = 0x1C0D;
constexpr uint16_t keyEsc = 0x011B;
constexpr uint16_t keyY = 0x1579;

// Compared with the whole console output, so the tab and each line end count too.
const char* const usageScreen =
    "torvalite mb <size>\n"
    "mb <size>:\tMegabytes for Diagnostic Partition\n"
    "End of parameters\n";

TEST(CommandLine, OptionValues) {
    // An option is matched by its leading "mb", in lower case: "mbx" is taken, "m" and "MB" are
    // not. Values read as leading digits, so "  12xyz" gives 12 and "abc" gives 0. The size is 4
    // until an option sets it, and a later error keeps what was already set: "mb 8 x" returns -1
    // with 8.
    struct Case {
        std::vector<std::string> args;
        int result;
        int32_t megabytes;
    } cases[] = {
        {{"mb", "8"}, 0, 8},       {{"mb", "8", "mb", "16"}, 0, 16},
        {{"mbx", "8"}, 0, 8},      {{"mb", "abc"}, 0, 0},
        {{"mb", "-3"}, 0, -3},     {{"mb", "  12xyz"}, 0, 12},
        {{"MB", "8"}, -1, 4},      {{"m", "8"}, -1, 4},
        {{"size", "8"}, -1, 4},    {{"mb"}, -1, 4},
        {{"mb", "8", "x"}, -1, 8},
    };
    for (auto& c : cases) {
        test::TestMachine t;
        t.Key(keyEnter);  // the usage screen waits for a key
        ResetProgramState();
        std::vector<char*> argv{const_cast<char*>("TORVALITE.EXE")};
        // The loop takes references because argv points straight into the strings of the case,
        // which must outlive the call to ParseCommandLine.
        for (auto& a : c.args) {
            argv.push_back(a.data());
        }
        EXPECT_EQ(ParseCommandLine(static_cast<int>(argv.size()), argv.data()), c.result) << c.args[0];
        EXPECT_EQ(diagnosticPartitionMegabytes, c.megabytes) << c.args[0];
        // Comparing the two truth values checks both directions: the usage screen appears when
        // parsing fails, and is absent when it succeeds.
        EXPECT_EQ(t.Console() == usageScreen, c.result == -1) << t.Console();
    }
}

TEST(Startup, UsageScreenEndsTheRunBeforeAnyCheck) {
    pc::MachineConfig config = test::DefaultConfig();
    config.vga = false;  // would fail the start-up if it ran
    test::TestMachine t(config);
    t.Key(keyEnter);
    // Status 0 instead of StartFailedStatus shows that the missing VGA card was never looked for.
    EXPECT_EQ(t.RunProgram({"size", "8"}), 0);
    EXPECT_EQ(t.Console(), usageScreen);
    // The queued Enter was consumed, so the usage screen did wait for its key.
    EXPECT_EQ(t.InputLeft(), 0u);
}

TEST(Startup, MachineFailuresEndWithTheirLines) {
    struct Case {
        const char* what;
        pc::MachineConfig config;
        const char* line;
    };
    pc::MachineConfig windows = test::DefaultConfig();
    windows.windows = pc::WindowsMode::Standard;
    pc::MachineConfig enhanced = test::DefaultConfig();
    enhanced.windows = pc::WindowsMode::Enhanced;
    pc::MachineConfig noVga = test::DefaultConfig();
    noVga.vga = false;
    pc::MachineConfig noXms = test::DefaultConfig();
    noXms.xms = false;
    pc::MachineConfig noData = test::DefaultConfig();
    noData.dataDir = "/nonexistent";
    const Case cases[] = {
        {"standard windows", windows, "Windows is running... Please reboot without Windows...\n"},
        {"enhanced windows", enhanced, "Windows is running... Please reboot without Windows...\n"},
        {"no vga", noVga, "Could not find VGA card\n"},
        {"no xms", noXms, "Could not find XMS Driver"},
        {"no data files", noData, nullptr},  // reported in the graphics box
    };
    for (const auto& c : cases) {
        test::TestMachine t(c.config);
        // Acknowledges the error box in the cases that show one; the key must be queued before the
        // run starts.
        t.Key(keyEnter);
        EXPECT_EQ(t.RunProgram(), StartFailedStatus) << c.what;
        if (c.line != nullptr) {
            EXPECT_NE(t.Console().find(c.line), std::string::npos) << c.what << ": " << t.Console();
        }
        const std::string end = "Could not initialize application\n";
        // Without this guard, output shorter than the closing line would make the unsigned
        // subtraction below wrap, and substr would throw instead of the test reporting a failure.
        ASSERT_GE(t.Console().size(), end.size()) << c.what;
        EXPECT_EQ(t.Console().substr(t.Console().size() - end.size()), end) << c.what;
    }
}

TEST(Startup, MissingXmsIsReportedLegiblyInTextMode) {
    pc::MachineConfig config = test::DefaultConfig();
    config.xms = false;
    test::TestMachine t(config);
    t.Key(keyEnter);
    EXPECT_EQ(t.RunProgram(), StartFailedStatus);
    EXPECT_FALSE(t.machine.GraphicsMode());
    std::string screen;
    // Rows are joined with a line end between them, so a text is found only if it stands whole on
    // one row.
    for (const auto& row : t.machine.TextScreen()) {
        screen += std::string(row.begin(), row.end()) + "\n";
    }
    for (const char* text : {"ERROR -->> 4", "FUNCTION ID InitizeApplication", "Could not find XMS Driver"}) {
        EXPECT_NE(screen.find(text), std::string::npos) << text << "\n" << screen;
    }
}

TEST(Startup, NoMouseDriverIsNoFailure) {
    pc::MachineConfig config = test::DefaultConfig();
    config.mouse = false;
    test::TestMachine t(config);
    ASSERT_TRUE(t.StartProgram());
    // A missing driver is recorded as -1 while the start-up still succeeds.
    EXPECT_EQ(appContext->mousePresent, -1);
}

TEST(Startup, ReadyAfterTheStartUp) {
    test::TestMachine t;
    ASSERT_TRUE(t.StartProgram());
    EXPECT_TRUE(t.machine.GraphicsMode());
    // Steps count from 0, so this is STEP 1 waiting to be run. The verdict starts as 1, which is
    // BAD; STEP 2 needs it changed to 2, GOOD, before it can pass.
    EXPECT_EQ(appContext->currentStep, 0);
    EXPECT_EQ(appContext->verdict, 1);
    EXPECT_EQ(appContext->eventQueue[0], 0xFFFF);
    EXPECT_NE(appContext->pictureStoreHandle, 0);
    EXPECT_NE(appContext->messageBaseHandle, 0);
    EXPECT_NE(t.machine.InterruptVector(0x24).handler, nullptr) << "critical-error handler installed";
}

TEST(Startup, QuitQuestionEndsTheRunWithStatusZero) {
    test::TestMachine t;
    // Esc opens the quit question and Y answers it. Both are queued up front because RunProgram
    // returns only when the run has ended.
    t.Keys({keyEsc, keyY});
    EXPECT_EQ(t.RunProgram(), 0);
    const auto boxes = t.Events("box");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].find("\"number\":0"), std::string::npos);
    // Answer 0 is Yes; No would be logged as -1 and the wizard would go on.
    EXPECT_NE(boxes[0].find("\"answer\":0"), std::string::npos);
    EXPECT_FALSE(t.machine.GraphicsMode()) << "back in text mode";
    EXPECT_EQ(t.machine.InterruptVector(0x24).handler, nullptr) << "handler removed";
}

}  // namespace
