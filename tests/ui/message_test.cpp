// The message base and the message boxes: loading TORVAXMS.DAT and
// TORVAXMS.IDX, the box layout, the conversions, the three box types and
// the failures.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/context.h"
#include "app/main.h"
#include "mem/memory.h"
#include "platform/bytes.h"
#include "tests/support/test_machine.h"
#include "tests/ui/data_files_fixture.h"
#include "ui/draw.h"
#include "ui/message.h"
#include "ui/text.h"
#include "ui/video.h"
#include "ui/window.h"

namespace {

using test::DataDir;
using test::ScreenAtWait;

// Each code holds the character in its low byte: 0x79 is y, 0x59 is Y and 0x6E is n. The two forms
// of Y share the high byte 0x15, so they differ only in the character.
constexpr uint16_t keyY = 0x1579, keyShiftY = 0x1559, keyN = 0x316E;

// Starts the program on the directory's files, then replaces the message
// files with these texts and loads them again.
void LoadTexts(test::TestMachine& t, const DataDir& dir, const std::map<int, std::string>& texts) {
    // An ASSERT macro returns from the function it stands in, so this helper has to be void, and a
    // failure here ends the helper but not the calling test.
    ASSERT_TRUE(t.StartProgram());
    const auto files = test::MakeMessageFiles(texts);
    dir.Write(MessageTextFileName, files.dat);
    dir.Write(MessageIndexFileName, files.idx);
    // The base loaded at the start is dropped first, so whatever the context holds afterwards
    // comes from the files just written.
    test::DropMessageBase(appContext);
    ASSERT_EQ(LoadMessageBase(appContext), 0);
}

// The text goes through the log's own Quote, so line breaks and quotes in it are escaped just as
// they are in the recorded event.
std::string TextField(const std::string& text) { return "\"text\":" + pc::LogRecord::Quote(text); }

bool Has(const std::string& line, const std::string& part) { return line.find(part) != std::string::npos; }

using Planes = std::array<std::array<uint8_t, 65536>, 4>;
// Copies all 65,536 bytes of each plane. A 640 by 480 screen uses 80 x 480 = 38,400 of them, so
// comparing two snapshots also notices writes beyond the visible rows.
Planes Snapshot(const test::TestMachine& t) {
    Planes p;
    for (int n = 0; n < 4; ++n) {
        p[n] = t.machine.Video().Plane(n);
    }
    return p;
}

TEST(MessageBox, LayoutCentresTheBoxAndItsLines) {
    struct Line {
        int16_t x, baseline;
        const char* text;
    };
    struct Case {
        const char* text;
        int16_t x1, y1, x2, y2;
        std::vector<Line> lines;
    } cases[] = {
        {"ABCDEFGHIJKLMNOPQRST", 233, 225, 407, 255, {{240, 246, "ABCDEFGHIJKLMNOPQRST"}}},
        {"ABC\nDEFGH\nIJ", 293, 211, 347, 269, {{308, 232, "ABC"}, {300, 246, "DEFGH"}, {312, 260, "IJ"}}},
    };
    for (const auto& c : cases) {
        // What the box must look like, drawn with the primitives.
        std::vector<uint8_t> expected;
        {
            // This machine lives only inside the inner block and is gone before the program's own
            // machine is made. Just the bytes in expected outlive it.
            ScreenAtWait o;
            SetVideoMode(0x12);
            ClearScreen(7);
            WindowRecord box{};
            InitWindowDefaults(&box);
            box.x1 = c.x1, box.y1 = c.y1, box.x2 = c.x2, box.y2 = c.y2;
            DrawWindow(&box);
            for (const auto& l : c.lines) {
                DrawString(l.x, l.baseline, l.text, 0, SystemFont);
            }
            // Nothing waits for input while the primitives draw, so the picture has to be captured
            // by hand. The machine below needs no such call, although its box is already closed
            // when the area is compared.
            o.Capture();
            expected = test::Area(o, c.x1, c.y1, c.x2 + 4, c.y2 + 3);
        }
        DataDir dir;
        ScreenAtWait t(dir.Config());
        LoadTexts(t, dir, {{1, c.text}});
        // Input is queued before the call, because the call does not return until the box has been
        // answered.
        t.Key(KeyEnter);
        EXPECT_EQ(ProcessGeneralMessages(1, BoxAcknowledge, nullptr), 0);
        EXPECT_EQ(test::Area(t, c.x1, c.y1, c.x2 + 4, c.y2 + 3), expected) << c.text;

        // A box left open keeps the area it covers, frame and shadow
        // included: one pixel narrower than x2 + 5 - x1.
        ASSERT_EQ(ProcessGeneralMessages(1, BoxStayOpen, nullptr), 0);
        EXPECT_EQ(appContext->openBoxLeft, c.x1);
        EXPECT_EQ(appContext->openBoxTop, c.y1);
        ASSERT_NE(appContext->openBoxImage, nullptr);
        // The saved image starts with its width and height as 16-bit words. For the first case
        // they are 407 + 5 - 233 - 1 = 178 and 255 + 4 - 225 = 34.
        EXPECT_EQ(LoadU16(appContext->openBoxImage, 0), c.x2 + 5 - c.x1 - 1);
        EXPECT_EQ(LoadU16(appContext->openBoxImage, 2), c.y2 + 4 - c.y1);
        // Restoring also frees the image, so the pointer is cleared right after it and cannot be
        // used a second time.
        RestoreScreenArea(appContext->openBoxLeft, appContext->openBoxTop, appContext->openBoxImage);
        appContext->openBoxImage = nullptr;
    }
}

TEST(MessageBox, ConversionsTakeTheCallersValuesInOrder) {
    DataDir dir;
    test::TestMachine t(dir.Config());
    // There are eight conversions in the first text but only seven values: %5d takes none and
    // leaves just its d, so 65535 goes to %u. In the second text the expected result has nothing
    // in place of %%.
    LoadTexts(t, dir, {{1, "%ld %c %5d %u %x %X %f %s"}, {2, "drive %c: %d%%"}});
    t.Keys({KeyEnter, KeyEnter});
    // 0x141 does not fit in a character; %c shows its low byte 0x41, which is A. The 2.5 comes out
    // with two decimals.
    ProcessGeneralMessages(1, BoxAcknowledge, nullptr, {-70000L, 0x141, 65535u, 255, 255, 2.5, "GOOD"});
    ProcessGeneralMessages(2, BoxAcknowledge, nullptr, {67, -1});
    const auto boxes = t.Events("box");
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_TRUE(Has(boxes[0], TextField("-70000 A d 65535 ff FF 2.50 GOOD"))) << boxes[0];
    EXPECT_TRUE(Has(boxes[1], TextField("drive C: -1"))) << boxes[1];
}

TEST(MessageBox, QuestionAnswers) {
    struct Case {
        const char* what;
        bool click;
        uint16_t code;  // key, or the buttons of a click
        int16_t x, y;
        // 0 means yes and -1 means everything else. Enter counts as no here, and so does a right
        // click on the very point where a left click says yes.
        int result;
    } cases[] = {
        {"click on Yes", true, 1, 320, 248, 0},
        {"click on the region's corner", true, 1, 342, 254, 0},
        {"click left of the region", true, 1, 299, 248, -1},
        {"click on no region", true, 1, 10, 10, -1},
        {"right click on Yes", true, 2, 320, 248, -1},
        {"key y", false, keyY, 0, 0, 0},
        {"key Y", false, keyShiftY, 0, 0, 0},
        {"bare Y", false, PostedYes, 0, 0, 0},
        {"key n", false, keyN, 0, 0, -1},
        {"Esc", false, KeyEsc, 0, 0, -1},
        {"Enter", false, KeyEnter, 0, 0, -1},
    };
    for (const auto& c : cases) {
        // A new machine for each row keeps the event log and the console down to this one
        // question, which the exact comparisons below depend on.
        test::TestMachine t;
        ASSERT_TRUE(t.StartProgram());
        const Planes before = Snapshot(t);
        if (c.click) {
            t.Click(c.x, c.y, c.code);
        } else {
            t.Key(c.code);
        }
        EXPECT_EQ(ProcessGeneralMessages(0, BoxQuestion, QuitQuestionAnswers), c.result) << c.what;
        // The answer must have been taken from the queue; one left behind would be read by
        // whatever waits next.
        EXPECT_EQ(t.InputLeft(), 0u) << c.what;
        const auto boxes = t.Events("box");
        ASSERT_EQ(boxes.size(), 1u) << c.what;
        EXPECT_TRUE(Has(boxes[0], "\"number\":0")) << boxes[0];
        EXPECT_TRUE(Has(boxes[0], "\"type\":1")) << boxes[0];
        EXPECT_TRUE(Has(boxes[0], "\"answer\":" + std::to_string(c.result))) << boxes[0];
        // A key row has no mouse position of its own, so the expected line is built from the
        // context. For clicks the check further down ties the same line to the coordinates in the
        // table.
        const std::string position =
            "X = (" + std::to_string(appContext->mouseX) + ") Y = (" + std::to_string(appContext->mouseY) + ")\n";
        EXPECT_EQ(t.Console(), position) << c.what;
        if (c.click) {
            EXPECT_EQ(position, "X = (" + std::to_string(c.x) + ") Y = (" + std::to_string(c.y) + ")\n");
        }
        EXPECT_TRUE(Snapshot(t) == before) << c.what << ": the screen is put back";
    }
}

TEST(MessageBox, QueuedEscAndYAnswerTheQuitQuestionThemselves) {
    test::TestMachine t;
    ASSERT_TRUE(t.StartProgram());
    // The order matters: Esc comes first and makes the wizard ask its quit question, and the
    // posted yes is then waiting in the queue to answer it.
    PostEvent(appContext, KeyEsc);
    PostEvent(appContext, PostedYes);
    RunWizard();  // returns without any input
    const auto boxes = t.Events("box");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(Has(boxes[0], "\"number\":0"));
    EXPECT_TRUE(Has(boxes[0], "\"answer\":0"));
}

TEST(MessageBox, AcknowledgeWaitsForAnyEventAndStayOpenForNone) {
    test::TestMachine t;
    ASSERT_TRUE(t.StartProgram());
    const Planes before = Snapshot(t);
    // The click lands at (5, 5), away from the box, to show that an acknowledge box has no region
    // that must be hit.
    t.Click(5, 5, 1);
    EXPECT_EQ(ProcessGeneralMessages(9, BoxAcknowledge, nullptr), 0);
    EXPECT_EQ(t.InputLeft(), 0u);
    EXPECT_TRUE(Snapshot(t) == before);

    // No input is queued at this point, so a box that waited would have nothing to end it.
    EXPECT_EQ(ProcessGeneralMessages(28, BoxStayOpen, nullptr), 0);
    EXPECT_FALSE(Snapshot(t) == before) << "the box stays on the screen";
    ASSERT_NE(appContext->openBoxImage, nullptr);
    RestoreScreenArea(appContext->openBoxLeft, appContext->openBoxTop, appContext->openBoxImage);
    appContext->openBoxImage = nullptr;
    EXPECT_TRUE(Snapshot(t) == before);
    const auto boxes = t.Events("box");
    ASSERT_EQ(boxes.size(), 2u);
    // The box that stays open is logged as well, with answer 0, although nobody answered it.
    EXPECT_TRUE(Has(boxes[1], "\"number\":28") && Has(boxes[1], "\"type\":4") && Has(boxes[1], "\"answer\":0"));
}

TEST(MessageBox, OddLengthsAreShownInFull) {
    DataDir dir;
    test::TestMachine t(dir.Config());
    LoadTexts(t, dir, {{1, "ABC"}, {2, "DEFG"}, {35, "XYZ"}});
    // XMS moves take only even lengths, so the 3 bytes of ABC are entered as 4. The extra byte
    // must not turn up in the text that is shown.
    EXPECT_EQ(LoadU16(appContext->messageIndex + 1 * MessageIndexEntrySize, MessageIndexLengthField), 4)
        << "made even in memory";
    t.Keys({KeyEnter, KeyEnter, KeyEnter, KeyEnter});
    // The order brings out leftovers: the four characters of DEFG come before the three of XYZ, so
    // a G left in a buffer would show. Message 1 then comes back to prove that showing the others
    // did not change it.
    for (int n : {1, 2, 35, 1}) {
        ProcessGeneralMessages(static_cast<uint16_t>(n), BoxAcknowledge, nullptr);
    }
    const auto boxes = t.Events("box");
    ASSERT_EQ(boxes.size(), 4u);
    EXPECT_TRUE(Has(boxes[0], TextField("ABC"))) << boxes[0];
    EXPECT_TRUE(Has(boxes[1], TextField("DEFG"))) << boxes[1];
    EXPECT_TRUE(Has(boxes[2], TextField("XYZ"))) << boxes[2];
    EXPECT_TRUE(Has(boxes[3], TextField("ABC"))) << boxes[3];
}

TEST(MessageBox, NumbersOutsideTheBaseShowNothing) {
    test::TestMachine t;
    ASSERT_TRUE(t.StartProgram());
    // MessageCount is the first number past the end and 0xFFFF the largest that can be passed. A
    // question also returns -1 for no, so only the empty event log proves that no box was shown.
    EXPECT_EQ(ProcessGeneralMessages(MessageCount, BoxQuestion, QuitQuestionAnswers), -1);
    EXPECT_EQ(ProcessGeneralMessages(0xFFFF, BoxAcknowledge, nullptr), -1);
    EXPECT_TRUE(t.Events("box").empty());
}

TEST(MessageBox, TextThatCannotBeFetchedEndsAfterOneAttempt) {
    test::TestMachine t;
    ASSERT_TRUE(t.StartProgram());
    const XmsHandle real = appContext->messageBaseHandle;
    // Texts are fetched from extended memory through this handle when a message is shown, so
    // swapping it makes the fetch fail while the index stays valid. The real handle is put back
    // straight after the call.
    appContext->messageBaseHandle = 0x7777;  // the driver refuses it
    EXPECT_EQ(ProcessGeneralMessages(1, BoxAcknowledge, nullptr, {"PHYSICAL"}), -1);
    appContext->messageBaseHandle = real;
    EXPECT_TRUE(t.Events("box").empty());
}

TEST(MessageBox, NoMemoryForTheBackgroundEndsTheProgram) {
    test::TestMachine t;
    ASSERT_TRUE(t.StartProgram());
    // 3,000 bytes are enough to get past the text buffers but too few for the saved background.
    // With nothing free the call fails earlier and merely returns -1, as the next test shows.
    test::LeaveLowMemoryFree(t.machine, 3000);
    t.Key(KeyEnter);
    try {
        ProcessGeneralMessages(9, BoxAcknowledge, nullptr);
        FAIL() << "the program goes on";
    } catch (const pc::ProgramExit& e) {
        // The exit reaches the test as an exception. Its status is 0 even though an error ended
        // the program.
        EXPECT_EQ(e.status, 0);
    }
    EXPECT_TRUE(Has(t.Console(), "Low Memory Allocation Error: FuncID ProcessGeneralMessages()\n")) << t.Console();
    EXPECT_EQ(t.InputLeft(), 0u);
}

TEST(MessageBox, NoMemoryForTheBuffersShowsNoBox) {
    test::TestMachine t;
    ASSERT_TRUE(t.StartProgram());
    test::LeaveLowMemoryFree(t.machine, 0);
    EXPECT_EQ(ProcessGeneralMessages(0, BoxQuestion, QuitQuestionAnswers), -1);
    EXPECT_TRUE(t.Events("box").empty());
}

TEST(LoadMessageBase, MissingFilesAreReported) {
    for (const char* name : {MessageTextFileName, MessageIndexFileName}) {
        const std::string detail = std::string("Could not open ") + name + ".";
        const auto expected = test::ExpectedReport("LoadMessageBase", 11, detail.c_str());
        DataDir dir;
        ScreenAtWait t(dir.Config());
        ASSERT_TRUE(t.StartProgram());
        dir.Remove(name);
        test::DropMessageBase(appContext);
        t.Key(KeyEnter);
        EXPECT_EQ(LoadMessageBase(appContext), -1) << name;
        EXPECT_TRUE(test::ShowsReport(t, expected)) << name;
        // In the second round the text file is present and only the index is missing, yet neither
        // half of the base may remain.
        EXPECT_EQ(appContext->messageBaseHandle, 0) << name;
        EXPECT_EQ(appContext->messageIndex, nullptr) << name;
    }
}

TEST(LoadMessageBase, DamagedFilesFailWithTheirLines) {
    const auto good = test::MakeMessageFiles({{3, "three"}, {5, "five"}});
    auto shortIndex = good;
    // This leaves 35 whole entries and 3 bytes of the next, one entry short of the catalogue's 36.
    shortIndex.idx.resize(35 * MessageIndexEntrySize + 3);
    auto shortTexts = good;
    shortTexts.dat.resize(shortTexts.dat.size() - 2);
    auto pastBlock = good;
    StoreU32(pastBlock.idx.data() + 5 * MessageIndexEntrySize, MessageIndexOffsetField, 0x100000);
    auto endOfBlock = good;  // a text reaching one byte past the block's end
    // The block is size / 1024 + 1 KB. With less than 1,024 bytes of texts it is 1,024 bytes long
    // and the offset becomes 1,020; the five bytes of "three" then take 1,020 to 1,024, and 1,023
    // is the last one inside.
    StoreU32(endOfBlock.idx.data() + 3 * MessageIndexEntrySize, MessageIndexOffsetField,
             static_cast<uint32_t>((good.dat.size() / 1024 + 1) * 1024 - 4));
    struct Case {
        const char* what;
        test::MessageFiles files;
        // The letter printed after the function's name, which tells the three failing steps apart.
        char failure;
    } cases[] = {
        {"index of 35 entries", shortIndex, 'A'},
        {"texts shorter than their lengths", shortTexts, 'B'},
        {"offset past the block", pastBlock, 'C'},
        {"text past the block's end", endOfBlock, 'C'},
    };
    for (const auto& c : cases) {
        DataDir dir;
        test::TestMachine t(dir.Config());
        ASSERT_TRUE(t.StartProgram());
        dir.Write(MessageTextFileName, c.files.dat);
        dir.Write(MessageIndexFileName, c.files.idx);
        test::DropMessageBase(appContext);
        // Counted after the old base is dropped, so the number excludes any message block, and a
        // failed load has to come back to exactly this count.
        const size_t handles = t.machine.Xms()->HandleCount();
        t.Key(KeyEnter);
        EXPECT_EQ(LoadMessageBase(appContext), -1) << c.what;
        const std::string line = std::string("LoadMessageBase ") + c.failure + ": XMSCopy Free  for Handle (";
        // rfind from position 0 matches only at the very start, so nothing may be printed before
        // this line. It stops at the bracket because the handle's value is not fixed.
        EXPECT_EQ(t.Console().rfind(line, 0), 0u) << c.what << ": " << t.Console();
        EXPECT_TRUE(Has(t.Console(), ") FAILED")) << c.what;
        EXPECT_EQ(t.InputLeft(), 0u) << c.what;
        EXPECT_EQ(appContext->messageBaseHandle, 0) << c.what;
        EXPECT_EQ(appContext->messageIndex, nullptr) << c.what;
        EXPECT_EQ(t.machine.Xms()->HandleCount(), handles) << c.what << ": the block is given back";
        EXPECT_TRUE(t.Events("box").empty()) << c.what;
    }
}

TEST(LoadMessageBase, AnIndexOfTheCatalogueAloneLoadsAndTheLaterNumbersShowNothing) {
    auto files = test::MakeMessageFiles({{35, "last of the catalogue"}, {CatalogueMessageCount, "first after it"}});
    // The text of number 36 stays in the text file and only its index entry is cut off, so the
    // refusal below comes from the count and not from a missing text.
    files.idx.resize(CatalogueMessageCount * MessageIndexEntrySize);
    DataDir dir;
    test::TestMachine t(dir.Config());
    ASSERT_TRUE(t.StartProgram());
    dir.Write(MessageTextFileName, files.dat);
    dir.Write(MessageIndexFileName, files.idx);
    test::DropMessageBase(appContext);
    ASSERT_EQ(LoadMessageBase(appContext), 0);
    EXPECT_EQ(appContext->messageCount, CatalogueMessageCount);
    // One key is enough for two calls, since the second must return without waiting.
    t.Key(KeyEnter);
    EXPECT_EQ(ProcessGeneralMessages(35, BoxAcknowledge, nullptr), 0);
    EXPECT_EQ(ProcessGeneralMessages(CatalogueMessageCount, BoxAcknowledge, nullptr), -1);
    const auto boxes = t.Events("box");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(Has(boxes[0], TextField("last of the catalogue"))) << boxes[0];
}

TEST(LoadMessageBase, NoExtendedMemoryForTheTexts) {
    const auto dat = test::ReadDataFile(MessageTextFileName);
    pc::MachineConfig config = test::DefaultConfig();
    config.xmsKb = 1;
    test::TestMachine t(config);
    t.Keys({KeyEnter, KeyEnter});  // the line's key, the report's key
    EXPECT_EQ(t.RunProgram(), StartFailedStatus);
    // The size in KB is rounded down and then one is added: 5,000 bytes would give 4 + 1 = 5, and
    // an exact 1,024 gives 2. The single KB configured above is therefore too little for any file
    // of 1,024 bytes or more.
    const std::string line = "Allocate LoadMessageBase Size (" + std::to_string(dat.size()) + ") KBytes (" +
                             std::to_string(dat.size() / 1024 + 1) + ")";
    EXPECT_TRUE(Has(t.Console(), line)) << t.Console();
    EXPECT_TRUE(Has(t.Console(), "Could not initialize application\n")) << t.Console();
    EXPECT_EQ(t.InputLeft(), 0u);
}

}  // namespace
