// The message base the build made from data/messages.txt: every text fits
// the screen, feeds exactly the conversions its callers give values for,
// and every question shows its Yes choice inside its answer region.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "disk/left_alone.h"
#include "platform/bytes.h"
#include "tests/ui/data_files_fixture.h"
#include "ui/message.h"
#include "ui/text.h"

namespace {

using test::ScreenAtWait;

std::vector<std::string> BuiltTexts() {
    const auto dat = test::ReadDataFile(MessageTextFileName);
    const auto idx = test::ReadDataFile(MessageIndexFileName);
    EXPECT_EQ(idx.size(), static_cast<size_t>(MessageIndexSize));
    std::vector<std::string> texts;
    size_t position = 0;  // the file is read sequentially
    for (int n = 0; n < MessageCount && idx.size() >= MessageIndexSize; ++n) {
        const uint16_t length = LoadU16(idx.data() + n * MessageIndexEntrySize, MessageIndexLengthField);
        EXPECT_LE(position + length, dat.size()) << n;
        if (position + length > dat.size()) {
            break;
        }
        texts.emplace_back(dat.begin() + static_cast<long>(position),
                           dat.begin() + static_cast<long>(position + length));
        position += length;
    }
    return texts;
}

// The values each message's callers pass, in order.
std::vector<FormatArg> CallerValues(int n) {
    switch (n) {
        case 1:
        case 3:
        case 5: return {"PHYSICAL"};
        case 10: return {1};
        case 11: return {"GOOD"};
        case 18: return {"PARTITION SECTOR"};
        case 20: return {"STEP 5", 67};
        case 21: return {"has NOT"};
        case 22: return {"OUT OF LOW MEMORY"};
        case 23: return {65535u};
        case 27: return {32767};
        case 34:
            return {
                "MirrorRebuiltFAT32ToFirstAndSecondFAT32 A:\nOffset <0x00000400>\nSize <0x00000200>\n"
                "Destination ABSOLUTE"};
        case 36: {
            static const std::string longestWords(ContentsInWordsLength, 'x');
            return {2, longestWords.c_str()};
        }
        case 37:
        case 38: return {2};
        case 39: return {2, 65535u};
        case 44: return {"DOS BOOT SECTOR"};
        case 45: return {"STEP 4", 67};
        case 52: return {1};
        case 56: return {1, "at sector 2048, 100.0 MB, FAT16, label DATA\nat sector 206848, 200.0 MB, FAT32, no label"};
        case 57:
            return {"4294967295", 1, "its entries do not fit the extended partition",
                    "at sector 88064, 80.0 MB, FAT32, label NO NAME",
                    "and a link to the next partition sector, at sector 4294967295"};
        case 58: return {"4294967295", 1, "its entries do not fit the extended partition"};
        default: return {};
    }
}

std::string Expand(const std::string& text, int n) {
    const auto values = CallerValues(n);
    switch (values.size()) {
        case 0: return ExpandFormat(text.c_str(), {}, FormatSet::Message);
        case 1: return ExpandFormat(text.c_str(), {values[0]}, FormatSet::Message);
        case 2: return ExpandFormat(text.c_str(), {values[0], values[1]}, FormatSet::Message);
        case 3: return ExpandFormat(text.c_str(), {values[0], values[1], values[2]}, FormatSet::Message);
        default:
            return ExpandFormat(text.c_str(), {values[0], values[1], values[2], values[3], values[4]},
                                FormatSet::Message);
    }
}

int Show(int n, uint32_t type, const HitRegion* answers) {
    const auto values = CallerValues(n);
    const auto number = static_cast<uint16_t>(n);
    switch (values.size()) {
        case 0: return ProcessGeneralMessages(number, type, answers);
        case 1: return ProcessGeneralMessages(number, type, answers, {values[0]});
        case 2: return ProcessGeneralMessages(number, type, answers, {values[0], values[1]});
        case 3: return ProcessGeneralMessages(number, type, answers, {values[0], values[1], values[2]});
        default:
            // Message 57 lists volumes, shown as a list box as the program shows it.
            return ProcessListMessage(number, {values[0], values[1], values[2], values[3], values[4]});
    }
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (true) {
        const size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) {
            return lines;
        }
        start = end + 1;
    }
}

// The conversions of a text, in order ("l" stands for %l and the character
// it swallows).
std::string Conversions(const std::string& text) {
    std::string found;
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] == '%') {
            found += text[i + 1];
            i += text[i + 1] == 'l' ? 2 : 1;
        }
    }
    return found;
}

const std::map<int, const HitRegion*> questions = {
    {0, QuitQuestionAnswers},      {24, PartitionTypeAnswers},    {26, RunToLastCylinderAnswers},
    {27, EndScanAnswers},          {30, DiagnosticLayoutAnswers}, {32, DiagnosticLayoutAnswers},
    {33, DiagnosticLayoutAnswers}, {35, DiagnosticLayoutAnswers},
};

// The box of a text as the message boxes lay it out: centred, each line
// centred, the first baseline 21 below the top and then every 14.
struct Layout {
    int x1, y1, x2, y2;
    std::vector<std::string> lines;
    int LineX(size_t i) const { return x1 + ((x2 - x1) - static_cast<int>(lines[i].size()) * 8) / 2; }
    int Baseline(size_t i) const { return y1 + 21 + 14 * static_cast<int>(i); }
};
Layout LayOut(const std::string& text) {
    Layout l;
    l.lines = Lines(text);
    size_t widest = 0;
    for (const auto& line : l.lines) {
        widest = std::max(widest, line.size());
    }
    const int w = static_cast<int>(widest) * 8 + 14;
    const int h = static_cast<int>(l.lines.size()) * 14 + 16;
    l.x1 = (640 - w) / 2, l.x2 = l.x1 + w;
    l.y1 = (480 - h) / 2, l.y2 = l.y1 + h;
    return l;
}

struct Point {
    int x, y;
};
// The pixels the system font inks for `word` drawn at (x, baseline).
std::vector<Point> Ink(const char* word, int x, int baseline) {
    std::vector<Point> points;
    const BitmapFont& f = SystemFont;
    const int glyphSize = f.rowBytes * f.glyphHeight + 1;
    for (const char* p = word; *p != '\0'; ++p, x += f.advance) {
        const uint8_t* rows = f.glyphs + (static_cast<uint8_t>(*p) - f.firstChar) * glyphSize + 1;
        for (int r = 0; r < f.glyphHeight; ++r) {
            for (int b = 0; b < 8; ++b) {
                if (rows[r] & (0x80 >> b)) {
                    points.push_back({x + b, baseline - f.baseline + r});
                }
            }
        }
    }
    return points;
}

TEST(MessageBase, IndexLaysTheTextsOutEvenlyInsideTheBlock) {
    const auto dat = test::ReadDataFile(MessageTextFileName);
    const auto idx = test::ReadDataFile(MessageIndexFileName);
    ASSERT_EQ(idx.size(), static_cast<size_t>(MessageIndexSize));
    const uint32_t block = static_cast<uint32_t>(dat.size() / 1024 + 1) * 1024;
    uint32_t end = 0;
    for (int n = 0; n < MessageCount; ++n) {
        const uint8_t* entry = idx.data() + n * MessageIndexEntrySize;
        const uint16_t length = LoadU16(entry, MessageIndexLengthField);
        const uint32_t offset = LoadU32(entry, MessageIndexOffsetField);
        EXPECT_GT(length, 0) << n;
        EXPECT_EQ(offset % 2, 0u) << n;
        EXPECT_GE(offset, end) << n << ": texts do not overlap in even lengths";
        end = offset + length + (length & 1u);
        EXPECT_LE(end, block) << n;
    }
}

TEST(MessageBase, EveryTextFitsTheScreen) {
    const auto texts = BuiltTexts();
    ASSERT_EQ(texts.size(), static_cast<size_t>(MessageCount));
    for (int n = 0; n < MessageCount; ++n) {
        for (const std::string& text : {texts[n], Expand(texts[n], n)}) {
            const auto lines = Lines(text);
            EXPECT_LE(lines.size(), 32u) << n;
            for (const auto& line : lines) {
                EXPECT_FALSE(line.empty()) << n << ": an empty line ends the text";
                EXPECT_LE(line.size(), 77u) << n << ": " << line;
                for (char c : line) {
                    EXPECT_TRUE(c >= 0x20 && c < 0x7F) << n << ": " << line;
                }
            }
            // The box, its frame and shadow are saved in one block.
            const Layout l = LayOut(text);
            EXPECT_LE(
                PlanarImageSize(static_cast<uint16_t>(l.x2 + 5 - l.x1 - 1), static_cast<uint16_t>(l.y2 + 4 - l.y1)),
                0xFFFFu)
                << n;
        }
    }
}

TEST(MessageBase, ConversionsMatchTheCallersValues) {
    const std::map<int, std::vector<std::string>> expected = {
        {1, {"s"}},   {3, {"s"}},    {5, {"s"}},   {10, {"d", "u"}}, {11, {"s"}},      {18, {"s"}},
        {20, {"sc"}}, {21, {"s"}},   {22, {"s"}},  {23, {"u", "d"}}, {27, {"d", "u"}}, {34, {"s"}},
        {36, {"ds"}}, {37, {"d"}},   {38, {"d"}},  {39, {"du"}},     {44, {"s"}},      {45, {"sc"}},
        {52, {"d"}},  {53, {"dds"}}, {56, {"ds"}}, {57, {"sdsss"}},  {58, {"sds"}},
    };
    const auto texts = BuiltTexts();
    ASSERT_EQ(texts.size(), static_cast<size_t>(MessageCount));
    for (int n = 0; n < MessageCount; ++n) {
        const auto it = expected.find(n);
        const std::vector<std::string> allowed = it == expected.end() ? std::vector<std::string>{""} : it->second;
        const std::string found = Conversions(texts[n]);
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), found), allowed.end())
            << n << ": conversions \"" << found << "\"";
    }
}

TEST(MessageBase, EveryQuestionShowsItsYesInsideItsRegion) {
    const auto texts = BuiltTexts();
    ASSERT_EQ(texts.size(), static_cast<size_t>(MessageCount));
    for (const auto& [n, table] : questions) {
        ASSERT_EQ(table[0].id, AnswerYes) << n;
        ASSERT_EQ(table[1].id, -1) << n;
        const HitRegion& yes = table[0];
        const Layout l = LayOut(Expand(texts[n], n));
        std::vector<Point> ink;
        for (size_t i = 0; i < l.lines.size(); ++i) {
            for (size_t at = l.lines[i].find("Yes"); at != std::string::npos; at = l.lines[i].find("Yes", at + 1)) {
                EXPECT_TRUE(ink.empty()) << n << ": one Yes choice only";
                ink = Ink("Yes", l.LineX(i) + 8 * static_cast<int>(at), l.Baseline(i));
            }
        }
        ASSERT_FALSE(ink.empty()) << n << ": no Yes choice";
        for (const Point& p : ink) {
            EXPECT_TRUE(p.x >= yes.x1 && p.x <= yes.x2 && p.y >= yes.y1 && p.y <= yes.y2)
                << n << ": Yes pixel (" << p.x << "," << p.y << ") outside the region";
        }

        // On the screen: the Yes is drawn where it was computed, and a click
        // in the middle of it answers Yes.
        int sx = 0, sy = 0;
        for (const Point& p : ink) {
            sx += p.x, sy += p.y;
        }
        ScreenAtWait t;
        ASSERT_TRUE(t.StartProgram());
        t.Click(static_cast<int16_t>(sx / static_cast<int>(ink.size())),
                static_cast<int16_t>(sy / static_cast<int>(ink.size())));
        EXPECT_EQ(Show(n, BoxQuestion, table), 0) << n;
        for (const Point& p : ink) {
            ASSERT_EQ(t.ShownPixel(p.x, p.y), 0) << n << ": (" << p.x << "," << p.y << ")";
        }
    }
}

TEST(MessageBase, EveryMessageIsShownWithItsExpandedText) {
    const auto texts = BuiltTexts();
    ASSERT_EQ(texts.size(), static_cast<size_t>(MessageCount));
    test::TestMachine t;
    ASSERT_TRUE(t.StartProgram());
    for (int n = 0; n < MessageCount; ++n) {
        t.Key(KeyEnter);
        const bool question = questions.count(n) != 0;
        EXPECT_EQ(Show(n, question ? BoxQuestion : BoxAcknowledge, question ? questions.at(n) : nullptr),
                  question ? -1 : 0)
            << n;
    }
    const auto boxes = t.Events("box");
    ASSERT_EQ(boxes.size(), static_cast<size_t>(MessageCount));
    for (int n = 0; n < MessageCount; ++n) {
        EXPECT_NE(boxes[n].find("\"text\":" + pc::LogRecord::Quote(Expand(texts[n], n))), std::string::npos)
            << boxes[n];
    }
}

}  // namespace
