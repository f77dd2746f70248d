// The emulated PC: conventional memory, the XMS driver, the VGA card, the
// keyboard and the mouse, DOS and the BIOS services the program calls.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "platform/seam.h"
#include "platform/vga.h"

namespace pc {

class FixedDisk;

enum class WindowsMode { None, Enhanced, Standard };

// The default capacity of the XMS driver: all that a 386's 4 GB address
// space holds past the first megabyte and the high memory area.  It takes the
// blocks of the largest volume the program repairs, a FAT32 volume of 2 TiB
// whose FAT of up to 1 GiB is held three times (both copies and the work
// area), with room left for its directory trees and lists.
constexpr uint32_t xmsStartKb = 1024 + 64;
constexpr uint32_t defaultXmsKb = 4u * 1024 * 1024 - xmsStartKb;

struct MachineConfig {
    uint32_t lowKb = 600;           // conventional memory budget of the far heap
    uint32_t xmsKb = defaultXmsKb;  // capacity of the XMS driver
    bool diskExtensions = true;     // the BIOS has INT 13h 41h, 42h, 43h, 48h
    bool xms = true;
    bool vga = true;
    bool mouse = true;
    uint8_t dosVersion = 6;
    WindowsMode windows = WindowsMode::None;
    std::string dataDir = ".";  // the DOS current directory
};

// The file of the folder `dir` that DOS opens for the plain file name
// `name` (letters compared ignoring case), or an empty path when there is
// none.
std::filesystem::path FindDosFile(const std::string& dir, const char* name);

// Where the machine's input comes from when the program waits for it.
class InputFeed {
public:
    virtual ~InputFeed() = default;
    // The program polled the keyboard and found nothing: it is waiting.
    // A feed pushes input, sleeps, or throws InputExhausted.
    virtual void Waiting(class Emulator& machine) = 0;
    // The program polled the mouse while a button is held down.
    virtual void ButtonHeld(class Emulator& machine) { (void)machine; }
    // The program has been working without polling for a while (long disk
    // or memory work): a window shows the picture and stays responsive.
    virtual void Busy(class Emulator& machine) { (void)machine; }
};

// Zero-filled bytes whose pages the host gives only when they are first
// touched (a large calloc maps them so), so that the conventional memory
// budget costs the host what the program uses of it.
class ZeroedBytes {
public:
    explicit ZeroedBytes(size_t size)
        : bytes_(static_cast<uint8_t*>(std::calloc(size == 0 ? 1 : size, 1))), size_(size) {
        if (bytes_ == nullptr) {
            throw std::bad_alloc();
        }
    }
    ~ZeroedBytes() { std::free(bytes_); }
    ZeroedBytes(const ZeroedBytes&) = delete;
    ZeroedBytes& operator=(const ZeroedBytes&) = delete;
    uint8_t* data() { return bytes_; }
    const uint8_t* data() const { return bytes_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    uint8_t& operator[](size_t i) { return bytes_[i]; }

private:
    uint8_t* bytes_;
    size_t size_;
};

// Conventional memory: one arena of the budget's size, handed out in
// paragraphs first fit, each block zero-filled.
class ConventionalMemory {
public:
    explicit ConventionalMemory(uint32_t bytes);
    void* Allocate(uint32_t size);
    void Free(void* block);
    // Real-mode address and bounds of arena memory; false outside it.
    bool Contains(const void* p, uint32_t length) const;
    uint32_t RealAddressOf(const void* p) const;
    uint8_t* Resolve(uint32_t realAddress, uint32_t length);
    uint32_t BytesInUse() const { return inUse_; }
    uint32_t Capacity() const { return static_cast<uint32_t>(arena_.size()); }

    static constexpr uint32_t linearBase = 0x10000;  // segment 1000h
    // Freed blocks up to this length (header included) are kept for reuse.
    static constexpr uint32_t keptLimit = 1024 + 16;

private:
    uint8_t* Hand(uint32_t offset, uint32_t length);
    void Release(uint32_t offset, uint32_t length);
    void ReleaseKept();

    ZeroedBytes arena_;
    std::map<uint32_t, uint32_t> free_;  // offset -> length
    // Offsets of kept blocks, by their length in paragraphs.
    std::array<std::vector<uint32_t>, keptLimit / 16 + 1> kept_;
    uint32_t inUse_ = 0;
};

// The XMS driver with the rules of the eXtended Memory Specification 3.0.
// A block takes host memory only kilobyte by kilobyte, when a kilobyte is
// first written with anything but one repeated byte, so that a capacity of
// gigabytes costs only what the program really stores.
class XmsDriver {
public:
    explicit XmsDriver(uint32_t capacityKb);
    // A far call into the driver: function in AH, AX = 1 on success, the
    // error code in BL otherwise.
    void Call(Regs& regs, class Emulator& machine);
    // Tests: the bytes of a block, or null for an unknown handle.  The block
    // keeps all its bytes in this vector from then on, so that the vector
    // and the driver's moves always see the same bytes.
    std::vector<uint8_t>* Block(uint16_t handle);
    uint32_t FreeKb() const { return capacityKb_ - usedKb_; }
    size_t HandleCount() const { return blocks_.size(); }
    // Host memory holding the blocks' bytes.
    uint64_t HostBytes() const;

    static constexpr uint16_t maxHandles = 128;
    // What extended memory holds before anything is written to it.
    static constexpr uint8_t unwrittenByte = 0xCC;

private:
    struct Kilobytes {
        uint32_t count = 0;
        // Per kilobyte: its bytes, or null while all of them are fill[k].
        std::vector<std::unique_ptr<uint8_t[]>> bytes;
        std::vector<uint8_t> fill;
        std::vector<uint8_t> whole;  // every byte, once Block() asked for them
        bool isWhole = false;
    };
    void Allocate(Regs& regs, uint32_t kilobytes);
    void Reallocate(Regs& regs, uint16_t handle, uint32_t kilobytes);
    void Move(Regs& regs, class Emulator& machine);
    Kilobytes* Find(uint16_t handle);
    static void Resize(Kilobytes& block, uint32_t kilobytes);
    static void ReadBlock(const Kilobytes& block, uint32_t offset, uint8_t* out, uint32_t length);
    static void WriteBlock(Kilobytes& block, uint32_t offset, const uint8_t* in, uint32_t length);

    uint32_t capacityKb_;
    uint32_t usedKb_ = 0;
    uint16_t nextHandle_ = 1;
    std::map<uint16_t, Kilobytes> blocks_;
};

class Emulator : public Pc {
public:
    explicit Emulator(MachineConfig config = {});
    ~Emulator() override;

    // Pc
    void Interrupt(uint8_t number, Regs& regs) override;
    void FarCall(uint32_t address, Regs& regs) override;
    void OutByte(uint16_t port, uint8_t value) override;
    void OutWord(uint16_t port, uint16_t value) override;
    uint8_t InByte(uint16_t port) override;
    uint8_t ReadVideo(uint16_t offset) override;
    void WriteVideo(uint16_t offset, uint8_t value) override;
    void FillVideo(uint16_t offset, uint8_t value, uint32_t count) override;
    void ReadVideoSpan(uint16_t offset, uint8_t* out, uint32_t count) override;
    void WriteVideoSpan(uint16_t offset, const uint8_t* in, uint32_t count) override;
    void* FarAlloc(uint32_t size) override;
    void FarFree(void* block) override;
    uint32_t RealAddress(const void* p, uint32_t length) override;
    void Log(const LogRecord& record) override;

    const MachineConfig& Config() const { return config_; }
    Vga& Video() { return vga_; }
    const Vga& Video() const { return vga_; }
    ConventionalMemory& LowMemory() { return low_; }
    XmsDriver* Xms() { return xms_.get(); }
    // Resolves a real-mode address of conventional memory for a driver.
    uint8_t* ResolveConventional(uint32_t realAddress, uint32_t length);

    // Input.
    void SetInputFeed(InputFeed* feed) { feed_ = feed; }
    void PushKey(uint16_t biosCode) { keys_.push_back(biosCode); }
    bool KeyPending() const { return !keys_.empty(); }
    // Moves the mouse; with a button, it goes down and is released after
    // the program has polled it once.
    void MouseMove(int16_t x, int16_t y);
    void MouseClick(int16_t x, int16_t y, uint16_t buttons);
    // A real mouse (the window): buttons stay as they are until changed.
    void MouseButtons(uint16_t buttons);
    bool MouseCursorShown() const { return mouseInstalled_ && mouseShowCount_ >= 0; }
    int16_t MouseX() const { return mouseX_; }
    int16_t MouseY() const { return mouseY_; }
    // Number of keyboard polls that found nothing (waits) so far.
    uint64_t Waits() const { return waits_; }

    // Output.
    using TextSink = std::function<void(std::string_view)>;
    using LogSink = std::function<void(const std::string&)>;
    void SetConsoleSink(TextSink sink) { consoleSink_ = std::move(sink); }
    void SetLogSink(LogSink sink) { logSink_ = std::move(sink); }
    // What the machine itself has to tell its user (a journal that can no
    // longer be written), one line without its newline.
    void SetNoticeSink(TextSink sink) { noticeSink_ = std::move(sink); }
    void Notice(std::string_view text) {
        if (noticeSink_) {
            noticeSink_(text);
        }
    }
    // Everything written to the standard output so far.
    const std::string& ConsoleText() const { return console_; }
    // The text screen: 25 rows of 80 characters.
    const std::array<std::array<char, 80>, 25>& TextScreen() const { return textScreen_; }
    bool GraphicsMode() const { return vga_.Mode() == 0x12; }
    // The picture on the monitor, cursor included (640x480 in graphics
    // mode; the text screen drawn in 8x16 cells otherwise, also 640x400).
    void Render(std::vector<Rgb>& frame, int& width, int& height) const;

    // DOS: makes the next DOS file call meet a critical error (drive not
    // ready), so that INT 24h runs.
    void ArmCriticalError() { criticalErrorArmed_ = true; }
    // What the DOS default critical-error handler showed, if it ran.
    int DefaultCriticalErrorPrompts() const { return defaultPrompts_; }
    // The vector table.
    struct Vector {
        uint32_t address = 0;
        InterruptHandler handler = nullptr;  // null: the machine's own code
    };
    const Vector& InterruptVector(uint8_t n) const { return vectors_[n]; }

    // Fixed disks (BIOS drives 80h, 81h, ... in order).
    void AttachDisk(std::unique_ptr<FixedDisk> disk);
    // The `write` event of a write that went through waits for the
    // program's verify of the same sectors, so that it tells both results;
    // any other call or event sends it as it is (written, no verify failed).
    void HoldWriteEvent(size_t disk, uint64_t lba, uint32_t count, LogRecord record);
    void VerifyDone(size_t disk, uint64_t lba, uint32_t count, bool verified);
    void FlushWriteEvent();
    std::vector<std::unique_ptr<FixedDisk>>& Disks() { return disks_; }

    static constexpr uint32_t xmsEntryAddress = 0xC8000010;  // C800:0010

private:
    void VideoService(Regs& regs);
    void KeyboardService(Regs& regs);
    void MouseService(Regs& regs);
    void DosService(Regs& regs);
    void MultiplexService(Regs& regs);
    void DiskService(Regs& regs);
    void ConsoleWrite(std::string_view text);
    uint16_t WaitForKey();
    bool CriticalError();  // true when the failing call is to fail
    void NoteWork();       // calls the feed's Busy now and then during long work

    MachineConfig config_;
    ConventionalMemory low_;
    std::unique_ptr<XmsDriver> xms_;
    Vga vga_;
    InputFeed* feed_ = nullptr;
    std::deque<uint16_t> keys_;
    bool mouseInstalled_ = false;
    int mouseShowCount_ = -1;
    int16_t mouseX_ = 320, mouseY_ = 240;
    uint16_t mouseButtons_ = 0;
    bool releaseAfterPoll_ = false;
    uint64_t waits_ = 0;
    uint32_t workCalls_ = 0;
    std::chrono::steady_clock::time_point lastBusy_ = std::chrono::steady_clock::now();
    int pendingScan_ = -1;  // second byte of an extended key for INT 21h 08h
    std::string console_;
    std::array<std::array<char, 80>, 25> textScreen_{};
    int cursorRow_ = 0, cursorColumn_ = 0;
    TextSink consoleSink_;
    LogSink logSink_;
    TextSink noticeSink_;
    std::array<Vector, 256> vectors_{};
    bool criticalErrorArmed_ = false;
    int defaultPrompts_ = 0;
    std::map<int16_t, std::FILE*> files_;
    int16_t nextFile_ = 5;
    struct Pin {
        const void* p;
        uint32_t length;
    };
    std::vector<Pin> pins_;
    std::vector<std::unique_ptr<FixedDisk>> disks_;
    struct HeldWrite {
        size_t disk;
        uint64_t lba;
        uint32_t count;
        LogRecord record;
    };
    std::optional<HeldWrite> heldWrite_;
};

}  // namespace pc
