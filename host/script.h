// Scripted input: the tokens of --keys and --script, and the input feed
// that hands them to the program one wait at a time.
//
// Tokens are separated by commas or new lines: esc, enter, up, down, left,
// right, tab, space, backspace, a single character, key:0xHHHH, click:X,Y,
// rclick:X,Y, move:X,Y and shot:NAME.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/text_out.h"
#include "platform/machine.h"

namespace host {

struct ScriptItem {
    enum class Kind { Key, Click, Move, Shot };
    Kind kind = Kind::Key;
    uint16_t code = 0;  // the BIOS key code, or the buttons of a click
    int16_t x = 0, y = 0;
    std::string name;  // the file name of a shot, ".png" included
};

// Appends the items of `text` to `items`; false with an error text naming
// the bad token.
[[nodiscard]] bool ParseScript(std::string_view text, std::vector<ScriptItem>& items, std::string& error);

// The window, where the user's own input comes from once a script is used
// up.
class LiveInput {
public:
    virtual ~LiveInput() = default;
    // The program waits and the script still has input: show the screen
    // and keep the window alive, taking no input from the user.
    virtual void Show(pc::Emulator& machine) = 0;
    // The program waits and the script is used up: the user's input.  True
    // when a key or a button change was handed to the machine.
    virtual bool Waiting(pc::Emulator& machine) = 0;
    // The program polls the mouse while the user holds a button down.
    virtual void ButtonHeld(pc::Emulator& machine) = 0;
    // True once the user has closed the window: a quit request.
    virtual bool CloseRequested() const { return false; }
};

class QuitSignals;

// Each time the program waits: first a numbered PNG of the screen (when a
// shots folder is given, 0001.png, 0002.png, ... in order), then script
// items until one gives the program input.  When the script is used up,
// the window takes over, or without one the run ends (pc::InputExhausted).
//
// A quit request (the window closed, SIGINT or SIGTERM) is answered at the
// next wait instead, through the program's own quit question: Esc, which
// opens it on the wizard's screen (and leaves the STEP 2 screen or answers
// a box elsewhere), then Y once an Esc has opened a box that waits.
class ScriptFeed : public pc::InputFeed {
public:
    ScriptFeed(std::vector<ScriptItem> items, std::string shotsDir, LiveInput* live, TextOut err,
               QuitSignals* signals = nullptr);

    void Waiting(pc::Emulator& machine) override;
    void ButtonHeld(pc::Emulator& machine) override;
    void Busy(pc::Emulator& machine) override;

    // The program showed a message box (its `box` event).
    void BoxShown() { boxSinceQuitKey_ = true; }
    bool QuitRequested() const { return quit_; }

    size_t ItemsLeft() const { return items_.size() - next_; }
    int NumberedShots() const { return numberedShots_; }

private:
    void Shot(const pc::Emulator& machine, const std::string& name);
    bool LookForQuit();
    void AnswerQuit(pc::Emulator& machine);

    std::vector<ScriptItem> items_;
    size_t next_ = 0;
    std::string shotsDir_;
    LiveInput* live_;
    TextOut err_;
    int numberedShots_ = 0;
    QuitSignals* signals_;
    bool quit_ = false;
    uint16_t lastQuitKey_ = 0;
    bool boxSinceQuitKey_ = false;
    // A wait that follows input is a new wait and gets its numbered shot;
    // the window polls many times in one wait and gets one.
    bool inputSinceShot_ = true;
};

}  // namespace host
