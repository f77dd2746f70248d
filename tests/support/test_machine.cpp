/*
 * Runs the program against an emulated PC fed from a queue of keys and clicks. The machine calls
 * Waiting when the program wants input; that hands over the front item, or throws
 * pc::InputExhausted on an empty queue, which RunProgram reports as 3. Input therefore has to be
 * queued before the code that waits for it runs. The log sink collects session lines meanwhile,
 * and Events picks them out afterwards.
 */
#include "tests/support/test_machine.h"

#include "app/context.h"
#include "app/main.h"

namespace test {

pc::MachineConfig DefaultConfig() {
    pc::MachineConfig config;
    config.dataDir = TORVA_DATA_DIR;
    // The 64 MB of extended memory of the machines the program was first
    // written for; tests of larger volumes ask for more.
    config.xmsKb = 65536;
    return config;
}

TestMachine::TestMachine(pc::MachineConfig config) : machine(std::move(config)), binding_(machine) {
    machine.SetInputFeed(this);
    machine.SetLogSink([this](const std::string& line) { log_.push_back(line); });
    // Every test starts from the program as it is loaded.
    ResetProgramState();
}

// The machine holds a pointer to this object as its feed and outlives input_, which is destroyed
// first, so the pointer is cleared here.
TestMachine::~TestMachine() { machine.SetInputFeed(nullptr); }

TestMachine& TestMachine::Key(uint16_t biosCode) {
    input_.push_back(Input{false, biosCode, 0, 0});
    return *this;
}

TestMachine& TestMachine::Keys(std::initializer_list<uint16_t> biosCodes) {
    for (uint16_t code : biosCodes) {
        Key(code);
    }
    return *this;
}

TestMachine& TestMachine::Click(int16_t x, int16_t y, uint16_t buttons) {
    input_.push_back(Input{true, buttons, x, y});
    return *this;
}

void TestMachine::Waiting(pc::Emulator& m) {
    if (input_.empty()) {
        throw pc::InputExhausted{};
    }
    const Input next = input_.front();
    input_.pop_front();
    if (next.click) {
        m.MouseClick(next.x, next.y, next.code);
    } else {
        m.PushKey(next.code);
    }
}

bool TestMachine::StartProgram() {
    ResetProgramState();
    return InitizeApplication() == 0;
}

int TestMachine::RunProgram(std::vector<std::string> arguments) {
    // Goes in before the pointers are taken, since inserting moves the strings and would leave
    // argv pointing at their old places.
    arguments.insert(arguments.begin(), "TORVALITE.EXE");
    std::vector<char*> argv;
    for (auto& a : arguments) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    try {
        return dos::main(static_cast<int>(arguments.size()), argv.data());
    } catch (const pc::ProgramExit& e) {
        return e.status;
    } catch (const pc::InputExhausted&) {
        return 3;
    } catch (const pc::MachineRestart&) {
        return -1;
    }
}

uint8_t TestMachine::Pixel(int x, int y) const { return machine.Video().PixelColour(x, y); }

std::vector<uint8_t> ScreenPixels(const TestMachine& t, int x1, int y1, int x2, int y2) {
    std::vector<uint8_t> pixels;
    for (int y = y1; y <= y2; ++y) {
        for (int x = x1; x <= x2; ++x) {
            pixels.push_back(t.Pixel(x, y));
        }
    }
    return pixels;
}

std::vector<std::string> TestMachine::Events(const std::string& event) const {
    std::vector<std::string> rows;
    // The closing quote belongs to the prefix, so asking for `box` does not also match an event
    // named `boxes`.
    const std::string prefix = "{\"event\":\"" + event + "\"";
    for (const auto& line : log_) {
        if (line.rfind(prefix, 0) == 0) {
            rows.push_back(line);
        }
    }
    return rows;
}

void LeaveLowMemoryFree(pc::Emulator& machine, uint32_t left) {
    auto& low = machine.LowMemory();
    uint32_t chunk = 60000;
    while (chunk >= 16) {
        const uint32_t free = low.Capacity() - low.BytesInUse();
        if (free <= left) {
            return;
        }
        if (chunk > free - left) {
            chunk = free - left;
        }
        // A refused block halves the request, 60000 to 30000 and so on, until one fits; below 16
        // bytes the loop gives up.
        if (chunk < 16 || machine.FarAlloc(chunk) == nullptr) {
            chunk /= 2;
        }
    }
}

}  // namespace test
