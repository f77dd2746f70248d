// Test helpers for the program's data files: a data directory of one's own
// (the build's files copied, then changed at will), message files made from
// a few texts, and a machine that remembers the screen it showed when the
// program first waited for input.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/context.h"
#include "mem/memory.h"
#include "mem/report.h"
#include "mem/xms.h"
#include "platform/bytes.h"
#include "tests/support/files.h"
#include "tests/support/test_machine.h"
#include "ui/message.h"
#include "ui/picture.h"
#include "ui/window.h"

namespace test {

// A temporary DOS current directory holding copies of the build's data
// files; removed with the object.
class DataDir {
public:
    DataDir() {
        for (const char* name : {PictureFileName, MessageTextFileName, MessageIndexFileName}) {
            std::filesystem::copy_file(std::filesystem::path(TORVA_DATA_DIR) / name, dir_ / name,
                                       std::filesystem::copy_options::overwrite_existing);
        }
    }

    std::string Path() const { return dir_.path().string(); }
    void Write(const std::string& name, const std::vector<uint8_t>& bytes) const { WriteBytes(dir_ / name, bytes); }
    void Remove(const std::string& name) const { std::filesystem::remove(dir_ / name); }

    pc::MachineConfig Config() const {
        pc::MachineConfig config = DefaultConfig();
        config.dataDir = Path();
        return config;
    }

private:
    ScratchDir dir_{"torva-data"};
};

inline std::vector<uint8_t> ReadDataFile(const std::string& name) {
    return ReadBytes(std::filesystem::path(TORVA_DATA_DIR) / name);
}

// TORVAXMS.DAT and TORVAXMS.IDX for 36 texts: the given ones, "-" for the
// rest.  Offsets in extended memory are even, as the build's tool lays
// them out.
struct MessageFiles {
    std::vector<uint8_t> dat, idx;
};
inline MessageFiles MakeMessageFiles(const std::map<int, std::string>& texts) {
    MessageFiles files;
    files.idx.assign(MessageIndexSize, 0);
    uint32_t offset = 0;
    for (int n = 0; n < MessageCount; ++n) {
        const auto it = texts.find(n);
        const std::string text = it == texts.end() ? "-" : it->second;
        uint8_t* entry = files.idx.data() + n * MessageIndexEntrySize;
        StoreU16(entry, MessageIndexLengthField, static_cast<uint16_t>(text.size()));
        StoreU32(entry, MessageIndexOffsetField, offset);
        files.dat.insert(files.dat.end(), text.begin(), text.end());
        offset += static_cast<uint32_t>(text.size() + (text.size() & 1));
    }
    return files;
}

// Gives the loaded message base back, so that LoadMessageBase can be run
// again on the same context.
inline void DropMessageBase(AppContext* ctx) {
    if (ctx->messageBaseHandle != 0) {
        FreeXMSMemory(ctx, &ctx->messageBaseHandle, "");
    }
    FreeBlocks({ctx->messageIndex});
    ctx->messageIndex = nullptr;
}

// Likewise for the picture store.
inline void DropPictureStore(AppContext* ctx) {
    if (ctx->pictureStoreHandle != 0) {
        FreeXMSMemory(ctx, &ctx->pictureStoreHandle, "");
    }
    ListFreeAll(ctx->pictureList);
    ctx->pictureList = nullptr;
}

// A machine that keeps the screen as it was when the program first waited
// for input (a box on the screen, say).
class ScreenAtWait : public TestMachine {
public:
    using TestMachine::TestMachine;
    using Screen = std::vector<uint8_t>;

    void Waiting(pc::Emulator& m) override {
        if (!captured_) {
            Capture();
        }
        TestMachine::Waiting(m);
    }
    // Keeps the screen as it is now.
    void Capture() {
        captured_ = true;
        screen_.resize(static_cast<size_t>(pc::Vga::width) * pc::Vga::height);
        for (int y = 0; y < pc::Vga::height; ++y) {
            for (int x = 0; x < pc::Vga::width; ++x) {
                screen_[static_cast<size_t>(y * pc::Vga::width + x)] = Pixel(x, y);
            }
        }
    }
    bool Captured() const { return captured_; }
    const Screen& Shown() const { return screen_; }
    uint8_t ShownPixel(int x, int y) const { return screen_[static_cast<size_t>(y * pc::Vga::width + x)]; }
    void Forget() { captured_ = false; }

private:
    bool captured_ = false;
    Screen screen_;
};

// The pixels of a rectangle (corners inclusive) of a captured screen.
inline std::vector<uint8_t> Area(const ScreenAtWait& t, int x1, int y1, int x2, int y2) {
    std::vector<uint8_t> pixels;
    for (int y = y1; y <= y2; ++y) {
        for (int x = x1; x <= x2; ++x) {
            pixels.push_back(t.ShownPixel(x, y));
        }
    }
    return pixels;
}

// The error report box as ShowErrorReport draws it for the given report,
// on a freshly started machine: the pixels of the box's rectangle.
struct ReportBox {
    int16_t x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    std::vector<uint8_t> pixels;
};
inline ReportBox ExpectedReport(const char* functionId, uint16_t reason, const char* format,
                                std::initializer_list<FormatArg> values = {}) {
    ScreenAtWait e;
    EXPECT_TRUE(e.StartProgram());
    e.Key(KeyEnter);
    ShowErrorReport(functionId, reason, format, values);
    const WindowRecord& box = ErrorReportBox[0];
    return ReportBox{box.x1, box.y1, box.x2, box.y2, Area(e, box.x1, box.y1, box.x2, box.y2)};
}

// True when the screen `t` showed at its first wait holds that report box.
inline bool ShowsReport(const ScreenAtWait& t, const ReportBox& expected) {
    return t.Captured() && Area(t, expected.x1, expected.y1, expected.x2, expected.y2) == expected.pixels;
}

}  // namespace test
