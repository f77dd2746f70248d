// An emulated PC for one test: built in the test process, bound to the
// test's thread, fed with scripted keys and clicks, and read back pixel by
// pixel, line by line of the console, and event by event of the session log.
#pragma once

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/machine.h"

namespace test {

// The machine a test gets unless it asks for another: the build's data
// files as the DOS current directory, and everything else by default.
pc::MachineConfig DefaultConfig();

class TestMachine : public pc::InputFeed {
public:
    explicit TestMachine(pc::MachineConfig config = DefaultConfig());
    ~TestMachine() override;

    pc::Emulator machine;

    // Input handed to the program, one item each time it waits.  When none
    // is left, a wait ends the run (pc::InputExhausted).
    TestMachine& Key(uint16_t biosCode);
    TestMachine& Keys(std::initializer_list<uint16_t> biosCodes);
    TestMachine& Click(int16_t x, int16_t y, uint16_t buttons = 1);
    size_t InputLeft() const { return input_.size(); }

    // The program's start-up (as the entry runs it after the command line):
    // true when it succeeded.  The program-wide state is reset first.
    bool StartProgram();
    // Runs the program's entry with the given arguments (argument 0, the
    // program name, is added) and returns its exit status: the status of
    // DOS function 4Ch, 3 when the input ran out, -1 for a restart.
    int RunProgram(std::vector<std::string> arguments = {});

    uint8_t Pixel(int x, int y) const;
    const std::string& Console() const { return machine.ConsoleText(); }
    // Session-log lines (JSON objects) the program reported.
    const std::vector<std::string>& Log() const { return log_; }
    // Log lines whose event is `event`.
    std::vector<std::string> Events(const std::string& event) const;

    void Waiting(pc::Emulator& m) override;

private:
    struct Input {
        bool click;
        uint16_t code;  // key code, or button state of a click
        int16_t x, y;
    };
    std::deque<Input> input_;
    std::vector<std::string> log_;
    pc::PcBinding binding_;
};

// The colours of a screen rectangle (corners inclusive), row by row; the
// whole screen unless told.
std::vector<uint8_t> ScreenPixels(const TestMachine& t, int x1 = 0, int y1 = 0, int x2 = 639, int y2 = 479);

// Takes conventional memory until at most `left` bytes (and at least `left`
// less 16) remain free; the blocks stay taken for the machine's life.
void LeaveLowMemoryFree(pc::Emulator& machine, uint32_t left);

}  // namespace test
