/*
 * Follows an input script from its text to the keys and clicks that a program reads through the
 * BIOS and mouse interrupts. ParseScript turns the text into items, and a ScriptFeed set on the
 * emulator hands them out as the program polls, saving screens on the way. The tests play the
 * program with PollKey and PollMouse, so the order of their polls decides which item comes next
 * and how many shots are numbered. The keyboard tests check the window's key table against the
 * same BIOS codes.
 */
#include "host/script.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "host/keys.h"
#include "tests/support/files.h"

namespace {

using host::ScriptItem;
using Kind = host::ScriptItem::Kind;

// Uses EXPECT since ASSERT cannot return from a function with a result. After a failed parse the
// test goes on with whatever came back, so callers check the size before they index.
std::vector<ScriptItem> Parse(std::string_view text) {
    std::vector<ScriptItem> items;
    std::string error;
    EXPECT_TRUE(host::ParseScript(text, items, error)) << error;
    return items;
}

TEST(HostScriptTokens, KeysGiveTheirBiosCodes) {
    struct Case {
        const char* token;
        uint16_t code;
    };
    // The high byte is the scan code and the low byte the character: y is 15h and 79h, Y the same
    // key with 59h. Arrows have no character, so their low byte is 0. Names ignore case, as esc
    // and ESC show, but single characters keep it. The key: form takes any 16-bit code, 0
    // included.
    const Case cases[] = {
        {"esc", 0x011B},     {"enter", 0x1C0D},      {"up", 0x4800},    {"down", 0x5000},      {"left", 0x4B00},
        {"right", 0x4D00},   {"tab", 0x0F09},        {"space", 0x3920}, {"backspace", 0x0E08}, {"ESC", 0x011B},
        {"y", 0x1579},       {"Y", 0x1559},          {"n", 0x316E},     {"e", 0x1265},         {"r", 0x1372},
        {"g", 0x2267},       {"a", 0x1E61},          {"z", 0x2C7A},     {"M", 0x324D},         {"1", 0x0231},
        {"5", 0x0635},       {"9", 0x0A39},          {"0", 0x0B30},     {"!", 0x0221},         {"@", 0x0340},
        {")", 0x0B29},       {"-", 0x0C2D},          {"_", 0x0C5F},     {"=", 0x0D3D},         {"+", 0x0D2B},
        {"[", 0x1A5B},       {"}", 0x1B7D},          {";", 0x273B},     {":", 0x273A},         {"'", 0x2827},
        {"\"", 0x2822},      {"`", 0x2960},          {"~", 0x297E},     {"\\", 0x2B5C},        {"|", 0x2B7C},
        {".", 0x342E},       {"<", 0x333C},          {"/", 0x352F},     {"?", 0x353F},         {"key:0x2C1A", 0x2C1A},
        {"key:0x0", 0x0000}, {"KEY:0XffFF", 0xFFFF},
    };
    for (const Case& c : cases) {
        const auto items = Parse(c.token);
        ASSERT_EQ(items.size(), 1u) << c.token;
        EXPECT_EQ(items[0].kind, Kind::Key) << c.token;
        EXPECT_EQ(items[0].code, c.code) << c.token << " gave " << std::hex << items[0].code;
    }
}

TEST(HostScriptTokens, EveryLetterAndDigitMatchesTheKeyboardTable) {
    // The window's keyboard and the script agree on every key that types.
    for (int usage = 4; usage <= 39; ++usage) {
        // USB usages 4 to 29 are the letters a to z, 30 to 38 the digits 1 to 9, and 39 is 0.
        const uint16_t plain = host::UsbKeyCode(usage, {});
        const uint16_t shifted = host::UsbKeyCode(usage, {.shift = true});
        // The low byte goes back in as a character and must find its own key again: usage 28 gives
        // 1579h, and its 79h looks up 1579h.
        EXPECT_EQ(host::CharacterKeyCode(static_cast<char>(plain & 0xFF)), plain) << usage;
        EXPECT_EQ(host::CharacterKeyCode(static_cast<char>(shifted & 0xFF)), shifted) << usage;
        // Shift changes the character, not the scan code: 1 is 0231h and ! is 0221h.
        EXPECT_EQ(plain >> 8, shifted >> 8) << usage;
    }
}

TEST(HostScriptTokens, MouseAndShots) {
    // A comma both separates tokens and splits coordinates, so getting five items shows that
    // click, rclick and move take their second number with them. Blanks around a number are
    // dropped.
    const auto items = Parse("click:10,20, rclick: 639 , 479\nmove:0,0,shot:box,shot:x.png");
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(items[0].kind, Kind::Click);
    // For a click, code holds the mouse driver's button bit: 1 for left, 2 for right.
    EXPECT_EQ(items[0].code, 1);
    EXPECT_EQ(items[0].x, 10);
    EXPECT_EQ(items[0].y, 20);
    EXPECT_EQ(items[1].kind, Kind::Click);
    EXPECT_EQ(items[1].code, 2);
    EXPECT_EQ(items[1].x, 639);
    EXPECT_EQ(items[1].y, 479);
    EXPECT_EQ(items[2].kind, Kind::Move);
    EXPECT_EQ(items[3].kind, Kind::Shot);
    // A name without the extension gets .png added; one that has it stays as it is.
    EXPECT_EQ(items[3].name, "box.png");
    EXPECT_EQ(items[4].name, "x.png");
}

TEST(HostScriptTokens, SeparatorsAndBlankTokens) {
    // Commas, line ends, tabs and spaces in a row leave only blank tokens, which give no item and
    // no error. An empty script is valid too.
    const auto items = Parse("\n esc ,,\r\n\tenter\n\n,y,\n");
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].code, 0x011B);
    EXPECT_EQ(items[1].code, 0x1C0D);
    EXPECT_EQ(items[2].code, 0x1579);
    EXPECT_TRUE(Parse("").empty());
}

TEST(HostScriptTokens, BadTokensAreNamed) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"esc,escape", "'escape'"},
        {"enter\nenter\nfoo", "'foo' on line 3"},
        {"key:1B", "'key:1B'"},
        {"key:0x12345", "'key:0x12345'"},
        {"key:0xZZ", "'key:0xZZ'"},
        {"click:640,0", "'click:640,0'"},
        {"click:0,480", "'click:0,480'"},
        {"click:5", "'click:5'"},
        {"move:-1,3", "'move:-1,3'"},
        {"shot:", "'shot:'"},
        {"shot:../up", "'shot:../up'"},
        {"shot:a/b", "'shot:a/b'"},
        {"\x01", "no key"},
    };
    for (const Case& c : cases) {
        std::vector<ScriptItem> items;
        std::string error;
        EXPECT_FALSE(host::ParseScript(c.text, items, error)) << c.text;
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        // In the first case a good esc comes before the bad token, and it is dropped as well.
        EXPECT_TRUE(items.empty()) << "nothing of a bad script is kept";
    }
}

TEST(HostKeyboard, ModifiersAndSpecialKeys) {
    struct Case {
        int usage;
        host::KeyModifiers modifiers;
        uint16_t code;
    };
    // Shift and Caps Lock cancel each other on letters. Ctrl keeps the low five bits of a letter,
    // 79h to 19h for y, while Alt clears the character and moves digits to scan codes of their
    // own. A result of 0 means that the key gives no input.
    const Case cases[] = {
        {28, {}, 0x1579},                  // y
        {28, {.shift = true}, 0x1559},     // Y
        {28, {.capsLock = true}, 0x1559},  // Caps Lock: Y
        {28, {.shift = true, .capsLock = true}, 0x1579},
        {30, {.capsLock = true}, 0x0231},  // Caps Lock leaves digits alone
        {28, {.ctrl = true}, 0x1519},      // Ctrl+Y
        {28, {.alt = true}, 0x1500},       // Alt+Y
        {30, {.alt = true}, 0x7800},       // Alt+1
        {41, {}, 0x011B},                  // Esc
        {40, {}, 0x1C0D},                  // Enter
        {88, {}, 0x1C0D},                  // keypad Enter
        {42, {}, 0x0E08},                  // Backspace
        {43, {}, 0x0F09},                  // Tab
        {43, {.shift = true}, 0x0F00},     // Shift+Tab
        {44, {}, 0x3920},                  // Space
        {82, {}, 0x4800},
        {81, {}, 0x5000},
        {80, {}, 0x4B00},
        {79, {}, 0x4D00},
        {80, {.ctrl = true}, 0x7300},  // Ctrl+Left
        {58, {}, 0x3B00},
        {67, {}, 0x4400},
        {58, {.shift = true}, 0x5400},
        {69, {}, 0x8600},
        {89, {.numLock = true}, 0x4F31},  // keypad 1
        {89, {}, 0x4F00},                 // keypad End
        {93, {}, 0x0000},                 // keypad 5 without Num Lock
        {225, {}, 0x0000},                // a lone Shift
    };
    for (const Case& c : cases) {
        EXPECT_EQ(host::UsbKeyCode(c.usage, c.modifiers), c.code) << "usage " << c.usage;
    }
}

// A stand-in for the window that counts what the feed asks of it.
struct FakeLive : host::LiveInput {
    int shows = 0, waits = 0, held = 0;
    uint16_t key = 0;
    void Show(pc::Emulator&) override { ++shows; }
    bool Waiting(pc::Emulator& machine) override {
        ++waits;
        // The key is pushed before true is returned, so the poll that led here finds it at once.
        // Clearing it makes one setting of key good for one key press.
        if (key != 0) {
            machine.PushKey(key);
            key = 0;
            return true;
        }
        return false;
    }
    void ButtonHeld(pc::Emulator&) override { ++held; }
};

// The program's keyboard poll, INT 16h 01h: true when a key is waiting; it
// is taken with 00h.
bool PollKey(pc::Emulator& machine, uint16_t& code) {
    // 01h only looks: it sets the zero flag when the buffer is empty and leaves a waiting key
    // there. 00h would block on an empty buffer, so it is called only after 01h has found a key.
    // On false, code keeps its old value.
    pc::Regs r;
    r.ax = 0x0100;
    machine.Interrupt(0x16, r);
    if (r.zero) {
        return false;
    }
    r.ax = 0x0000;
    machine.Interrupt(0x16, r);
    code = r.ax;
    return true;
}

bool PollMouse(pc::Emulator& machine, uint16_t& buttons, int& x, int& y) {
    pc::Regs r;
    r.ax = 0x0003;
    machine.Interrupt(0x33, r);
    // BX holds the buttons as bits, CX and DX the position. The position is stored even when no
    // button is down.
    buttons = r.bx;
    x = r.cx;
    y = r.dx;
    return buttons != 0;
}

class HostScriptFeed : public testing::Test {
protected:
    void SetUp() override {
        pc::Regs r;  // the mouse driver reset, as the program's start-up does it
        machine.Interrupt(0x33, r);
    }

    std::vector<std::string> ShotFiles() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(shots)) {
            names.push_back(entry.path().filename().string());
        }
        // A directory is listed in no fixed order. The zero-padded numbers sort in the order the
        // shots were taken, ahead of names that start with a letter.
        std::sort(names.begin(), names.end());
        return names;
    }

    pc::Emulator machine;
    test::ScratchDir scratch{"feed"};
    // Must stay below scratch: members are initialised in the order they are declared, and this
    // one reads scratch.
    std::filesystem::path shots = scratch.path();
    std::ostringstream err;
};

TEST_F(HostScriptFeed, OneItemOfInputEachWaitWithANumberedShotFirst) {
    host::ScriptFeed feed(Parse("a,move:100,50,shot:named,click:7,8,b"), shots.string(), nullptr, err);
    machine.SetInputFeed(&feed);
    uint16_t code = 0, buttons = 0;
    int x = 0, y = 0;

    ASSERT_TRUE(PollKey(machine, code));
    EXPECT_EQ(code, 0x1E61);
    EXPECT_EQ(feed.NumberedShots(), 1);

    // The move and the named shot give no input: the click of the same wait
    // does.
    EXPECT_FALSE(PollKey(machine, code));
    // The move to 100 came first and the click then set its own position, so 7 is what remains.
    EXPECT_EQ(machine.MouseX(), 7);
    // The key poll set off the click but returned false, since a click puts nothing in the
    // keyboard buffer; it shows only here.
    ASSERT_TRUE(PollMouse(machine, buttons, x, y));
    EXPECT_EQ(buttons, 1);
    EXPECT_EQ(x, 7);
    EXPECT_EQ(y, 8);
    // Released once the program has seen it.
    EXPECT_FALSE(PollMouse(machine, buttons, x, y));

    ASSERT_TRUE(PollKey(machine, code));
    EXPECT_EQ(code, 0x3062);
    EXPECT_EQ(feed.ItemsLeft(), 0u);

    // Used up without a window: the run ends, after the last screen's shot.
    EXPECT_THROW(PollKey(machine, code), pc::InputExhausted);
    // Four waits make four numbered shots: for a, for the click, for b and for the end of the
    // script. The named shot takes no number.
    EXPECT_EQ(ShotFiles(), (std::vector<std::string>{"0001.png", "0002.png", "0003.png", "0004.png", "named.png"}));
    EXPECT_TRUE(err.str().empty()) << err.str();
}

TEST_F(HostScriptFeed, NoShotsWithoutAFolder) {
    host::ScriptFeed feed(Parse("a"), "", nullptr, err);
    machine.SetInputFeed(&feed);
    uint16_t code = 0;
    ASSERT_TRUE(PollKey(machine, code));
    EXPECT_THROW(PollKey(machine, code), pc::InputExhausted);
    // Two waits went by, one answered with a key and one that ended the run, and neither was
    // counted.
    EXPECT_EQ(feed.NumberedShots(), 0);
}

TEST_F(HostScriptFeed, TheWindowTakesOverWhenTheScriptIsUsedUp) {
    FakeLive live;
    host::ScriptFeed feed(Parse("a"), shots.string(), &live, err);
    machine.SetInputFeed(&feed);
    uint16_t code = 0;
    ASSERT_TRUE(PollKey(machine, code));
    EXPECT_EQ(live.shows, 1);  // the window shows the scripted run
    EXPECT_EQ(live.waits, 0);

    // The window polls many times in one wait: one numbered shot for it.
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(PollKey(machine, code));
    }
    // With a window, an empty poll returns false instead of throwing, and each one asks the window
    // again.
    EXPECT_EQ(live.waits, 5);
    EXPECT_EQ(feed.NumberedShots(), 2);

    live.key = 0x011B;
    ASSERT_TRUE(PollKey(machine, code));
    EXPECT_EQ(code, 0x011B);
    EXPECT_FALSE(PollKey(machine, code));
    // The wait that brought Esc is still the second one. The poll after it starts a third, with
    // its own shot.
    EXPECT_EQ(feed.NumberedShots(), 3);
    EXPECT_EQ(ShotFiles().size(), 3u);
}

TEST_F(HostScriptFeed, AShotThatCannotBeWrittenIsReportedAndTheRunGoesOn) {
    // This folder is never created, so the first shot fails; the key must still arrive.
    host::ScriptFeed feed(Parse("a"), (shots / "missing").string(), nullptr, err);
    machine.SetInputFeed(&feed);
    uint16_t code = 0;
    ASSERT_TRUE(PollKey(machine, code));
    EXPECT_NE(err.str().find("0001.png"), std::string::npos) << err.str();
}

}  // namespace
