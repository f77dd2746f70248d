/*
 * Answers for the PC a DOS program runs on: software interrupts, port and video memory accesses
 * and far calls come in here and go to the video card, the disks, the XMS driver, conventional
 * memory or files on the host. Interrupt picks a service by number; the service picks a function
 * from AH or AX and leaves its results in the same Regs. When the key queue is empty, the feed is
 * called so that it can supply input. Addresses lent to buffers outside the conventional arena
 * last until the current disk or XMS call ends.
 */
#include "platform/machine.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "platform/disk.h"

namespace pc {

namespace {
// Where the machine's own critical-error code (DOS's prompt) lives.
constexpr uint32_t dosCriticalErrorHandler = 0xF000FF24;
// The program's own data and stack: buffers outside the far heap are given
// addresses in this window for the length of one driver call.
constexpr uint32_t programWindowStart = 0x1000;
// Exclusive: a buffer may end exactly here, so the window holds 0xF000 bytes.
constexpr uint32_t programWindowEnd = 0x10000;
constexpr uint16_t dosFailOnInt24 = 0x53;

// DOS file names of the current directory: a plain name, no path.
bool IsPlainFileName(const char* name) {
    // Twelve characters are eight for the name, the dot and three for the extension. Just the
    // total is checked. The null test must come first, as strlen needs a string.
    if (name == nullptr || *name == '\0' || std::strlen(name) > 12) {
        return false;
    }
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
        return false;
    }
    for (const char* p = name; *p; ++p) {
        // Refusing separators and the drive colon keeps the lookup in the one directory. The cast
        // matters: with a signed char, bytes from 0x80 up would be negative and count as control
        // characters.
        if (*p == '/' || *p == '\\' || *p == ':' || static_cast<unsigned char>(*p) < 0x21) {
            return false;
        }
    }
    return true;
}

// Equal lengths are established first, so one index serves both strings. toupper is defined for
// unsigned char values, hence the casts.
bool SameNameIgnoringCase(const std::string& a, const char* b) {
    if (a.size() != std::strlen(b)) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}
}  // namespace

// Returns the path as the host spells it, so a program asking for "DATA.BIN" finds "data.bin" on a
// case-sensitive file system too. The result is empty for a refused name, for no match and for a
// directory that cannot be opened.
std::filesystem::path FindDosFile(const std::string& dir, const char* name) {
    if (!IsPlainFileName(name)) {
        return {};
    }
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        if (entry.is_regular_file() && SameNameIgnoringCase(entry.path().filename().string(), name)) {
            return entry.path();
        }
    }
    return {};
}

// The parameter has been moved from by the time low_ is built, so the size is read from config_.
// That needs config_ to be declared before low_.
Emulator::Emulator(MachineConfig config) : config_(std::move(config)), low_(config_.lowKb * 1024) {
    if (config_.xms) {
        xms_ = std::make_unique<XmsDriver>(config_.xmsKb);
    }
    // The null handler marks the default: CriticalError then shows the prompt itself. The address
    // is there for a program that reads the vector and later puts it back.
    vectors_[0x24] = Vector{dosCriticalErrorHandler, nullptr};
    for (auto& row : textScreen_) {
        row.fill(' ');
    }
}

Emulator::~Emulator() {
    for (auto& [handle, file] : files_) {
        std::fclose(file);
    }
}

void Emulator::AttachDisk(std::unique_ptr<FixedDisk> disk) { disks_.push_back(std::move(disk)); }

// One write at a time can wait for its verify, so an earlier one is logged first and the log keeps
// the order of the writes.
void Emulator::HoldWriteEvent(size_t disk, uint64_t lba, uint32_t count, LogRecord record) {
    FlushWriteEvent();
    heldWrite_ = HeldWrite{disk, lba, count, std::move(record)};
}

// A verify settles the held write if disk, first sector and count all agree. After a write of 8
// sectors at 100, a verify of 4 sectors at 100 does not match, and the write is logged as done
// without a verify result.
void Emulator::VerifyDone(size_t disk, uint64_t lba, uint32_t count, bool verified) {
    if (heldWrite_ && heldWrite_->disk == disk && heldWrite_->lba == lba && heldWrite_->count == count) {
        LogRecord record = std::move(heldWrite_->record);
        heldWrite_.reset();
        if (verified) {
            record.Field("result", "ok");
        } else {
            record.Field("result", "failed").Field("verify", "failed");
        }
        Log(record);
        return;
    }
    FlushWriteEvent();
}

void Emulator::FlushWriteEvent() {
    if (!heldWrite_) {
        return;
    }
    LogRecord record = std::move(heldWrite_->record);
    // Must be emptied before Log, which calls this method again: with the event still held, the
    // two would call each other without end.
    heldWrite_.reset();
    record.Field("result", "ok");
    Log(record);
}

void Emulator::Interrupt(uint8_t number, Regs& regs) {
    switch (number) {
        case 0x10: return VideoService(regs);
        case 0x13: return DiskService(regs);
        case 0x16: return KeyboardService(regs);
        // A reboot does not return to the program, so an exception unwinds its calls. ProgramExit
        // does the same for DOS function 4Ch.
        case 0x19: throw MachineRestart{};
        case 0x21: return DosService(regs);
        case 0x2F: return MultiplexService(regs);
        case 0x33: return MouseService(regs);
        default:
            // An interrupt nobody answers returns with the registers as
            // they were, as an IRET stub in the vector table does.
            return;
    }
}

// Lets the feed act during long disk or extended-memory work, when the program asks for no input.
// Without a feed the counter does not even advance.
void Emulator::NoteWork() {
    // The clock is read only every few hundred calls, so that the check
    // costs nothing next to the work itself.
    if (feed_ == nullptr || ++workCalls_ % 256 != 0) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - lastBusy_ >= std::chrono::milliseconds(40)) {
        // Stamped before the call, so work done from inside Busy finds the interval just begun,
        // and the time Busy takes counts towards the next one.
        lastBusy_ = now;
        feed_->Busy(*this);
    }
}

void Emulator::FarCall(uint32_t address, Regs& regs) {
    NoteWork();
    if (xms_ && address == xmsEntryAddress) {
        xms_->Call(regs, *this);
        pins_.clear();
        return;
    }
    throw std::logic_error("far call to an address where no code is");
}

void Emulator::OutByte(uint16_t port, uint8_t value) { vga_.Out(port, value); }
// The low byte goes out first. VGA register pairs depend on that: 0x0205 sent to port 0x3CE
// selects register 5, then writes 2 to it through 0x3CF.
void Emulator::OutWord(uint16_t port, uint16_t value) {
    vga_.Out(port, static_cast<uint8_t>(value));
    vga_.Out(static_cast<uint16_t>(port + 1), static_cast<uint8_t>(value >> 8));
}
uint8_t Emulator::InByte(uint16_t port) { return vga_.In(port); }
uint8_t Emulator::ReadVideo(uint16_t offset) { return vga_.Read(offset); }
void Emulator::WriteVideo(uint16_t offset, uint8_t value) { vga_.Write(offset, value); }

void Emulator::FillVideo(uint16_t offset, uint8_t value, uint32_t count) { vga_.Fill(offset, value, count); }
void Emulator::ReadVideoSpan(uint16_t offset, uint8_t* out, uint32_t count) { vga_.ReadSpan(offset, out, count); }
void Emulator::WriteVideoSpan(uint16_t offset, const uint8_t* in, uint32_t count) {
    vga_.WriteSpan(offset, in, count);
}

void* Emulator::FarAlloc(uint32_t size) { return low_.Allocate(size); }
// Throws logic_error for a pointer that is not an allocated block, null included.
void Emulator::FarFree(void* block) { low_.Free(block); }

// Gives a segment:offset address for a host pointer. A pointer outside the arena is pinned behind
// the earlier pins, each rounded up to whole paragraphs: after pins of 512 and 20 bytes the next
// starts at 0x1000 + 512 + 32 = 0x1220, returned as 0x0122:0000. Zero means the window is full; it
// cannot be a window address, as the window starts higher.
uint32_t Emulator::RealAddress(const void* p, uint32_t length) {
    if (low_.Contains(p, length)) {
        return low_.RealAddressOf(p);
    }
    uint32_t linear = programWindowStart;
    for (const Pin& pin : pins_) {
        linear += (pin.length + 15) / 16 * 16;
    }
    if (linear + length > programWindowEnd) {
        return 0;
    }
    pins_.push_back(Pin{p, length});
    return ((linear >> 4) << 16) | (linear & 0xF);
}

// The reverse of RealAddress. It walks the pins with the same rounding, so the two sums must stay
// alike.
uint8_t* Emulator::ResolveConventional(uint32_t realAddress, uint32_t length) {
    if (uint8_t* p = low_.Resolve(realAddress, length)) {
        return p;
    }
    const uint32_t linear = (realAddress >> 16) * 16 + (realAddress & 0xFFFF);
    uint32_t start = programWindowStart;
    for (const Pin& pin : pins_) {
        // The whole range must lie in one pin, and the padding up to the next paragraph does not
        // count. With a 512-byte pin at 0x1000, 256 bytes from 0x1100 fit and 257 do not.
        if (linear >= start && linear - start + length <= pin.length) {
            return const_cast<uint8_t*>(static_cast<const uint8_t*>(pin.p)) + (linear - start);
        }
        start += (pin.length + 15) / 16 * 16;
    }
    return nullptr;
}

// The held write happened before whatever is logged now, so it goes out first. This holds without
// a sink too; the texts are then dropped.
void Emulator::Log(const LogRecord& record) {
    FlushWriteEvent();
    if (logSink_) {
        logSink_(record.Text());
    }
}

void Emulator::VideoService(Regs& regs) {
    switch (regs.ah()) {
        case 0x00:
            // Bit 7 of the mode number asks the BIOS to keep video memory.
            vga_.SetMode(regs.al());
            // Mode 0x83, which asks to keep the memory, does not match, so the text stays.
            if (regs.al() == 3) {
                for (auto& row : textScreen_) {
                    row.fill(' ');
                }
                cursorRow_ = cursorColumn_ = 0;
            }
            return;
        case 0x06:  // scroll up; AL = 0 clears the window
            if (regs.al() == 0) {
                for (auto& row : textScreen_) {
                    row.fill(' ');
                }
                cursorRow_ = cursorColumn_ = 0;
            }
            return;
        case 0x0F:
            regs.setAl(vga_.Mode());
            regs.setAh(80);
            regs.setBh(0);
            return;
        case 0x10:
            if (regs.al() == 0x02 && regs.ptr) {
                // Sixteen palette registers and the border colour; the caller's buffer must hold
                // all 17 bytes.
                vga_.SetPaletteRegisters(std::span<const uint8_t, 17>(static_cast<const uint8_t*>(regs.ptr), 17));
            } else if (regs.al() == 0x12 && regs.ptr) {
                // BX is the first colour register and CX the number of them, at three bytes each:
                // 256 registers read 768 bytes.
                vga_.SetDac(static_cast<uint8_t>(regs.bx),
                            std::span<const uint8_t>(static_cast<const uint8_t*>(regs.ptr), regs.cx * 3u));
            }
            return;
        case 0x1A:
            if (regs.al() == 0x00) {
                if (config_.vga) {
                    regs.setAl(0x1A);
                    regs.bx = 0x0008;  // VGA with colour analog display
                } else {
                    regs.setAl(0x00);  // the function is not supported
                }
            }
            return;
        default: return;
    }
}

// Takes the next key off the queue: scan code in the high byte, character in the low one. The loop
// runs until the feed has queued a key or thrown; with no feed, InputExhausted ends what would be
// an endless wait.
uint16_t Emulator::WaitForKey() {
    while (keys_.empty()) {
        ++waits_;
        if (feed_ == nullptr) {
            throw InputExhausted{};
        }
        feed_->Waiting(*this);
    }
    const uint16_t code = keys_.front();
    keys_.pop_front();
    return code;
}

void Emulator::KeyboardService(Regs& regs) {
    switch (regs.ah()) {
        case 0x00:
        case 0x10: regs.ax = WaitForKey(); return;
        case 0x01:
        case 0x11:
            // A program may poll here without ever making a blocking read, so the feed gets one
            // chance per poll. The queue is tested again afterwards because the feed may have
            // filled it. The key is left queued for the read that follows.
            if (keys_.empty()) {
                ++waits_;
                if (feed_ != nullptr) {
                    feed_->Waiting(*this);
                }
            }
            if (keys_.empty()) {
                regs.zero = true;
            } else {
                regs.zero = false;
                regs.ax = keys_.front();
            }
            return;
        default: return;
    }
}

void Emulator::MouseMove(int16_t x, int16_t y) {
    mouseX_ = std::clamp<int16_t>(x, 0, 639);
    mouseY_ = std::clamp<int16_t>(y, 0, 479);
}

// A click lasts for one poll: the next call of function 3 reports the buttons and the one after it
// reports none.
void Emulator::MouseClick(int16_t x, int16_t y, uint16_t buttons) {
    MouseMove(x, y);
    mouseButtons_ = buttons;
    releaseAfterPoll_ = true;
}

// Buttons set this way stay down until they are set again, also when a click was still waiting for
// its release.
void Emulator::MouseButtons(uint16_t buttons) {
    mouseButtons_ = buttons;
    releaseAfterPoll_ = false;
}

void Emulator::MouseService(Regs& regs) {
    if (!config_.mouse) {
        return;  // no driver: the vector points at an IRET
    }
    switch (regs.ax) {
        case 0x0000:
            mouseInstalled_ = true;
            mouseShowCount_ = -1;
            regs.ax = 0xFFFF;
            regs.bx = 2;
            return;
        case 0x0001:
            // Hides nest and shows do not: two hides need two shows, but the count stops at 0,
            // where the pointer is visible.
            if (mouseShowCount_ < 0) {
                ++mouseShowCount_;
            }
            return;
        case 0x0002: --mouseShowCount_; return;
        case 0x0003:
            regs.bx = mouseButtons_;
            regs.cx = static_cast<uint16_t>(mouseX_);
            regs.dx = static_cast<uint16_t>(mouseY_);
            if (mouseButtons_ != 0) {
                if (releaseAfterPoll_) {
                    mouseButtons_ = 0;
                    releaseAfterPoll_ = false;
                } else if (feed_ != nullptr) {
                    // The registers are already loaded, so what the feed changes here shows at the
                    // next poll. A program looping until the button is up depends on this call.
                    feed_->ButtonHeld(*this);
                }
            }
            return;
        case 0x0024:
            regs.bx = 0x0820;  // driver version 8.32
            regs.cx = 0x0400;  // PS/2 mouse, no IRQ line of its own
            return;
        default: return;
    }
}

void Emulator::MultiplexService(Regs& regs) {
    switch (regs.ax) {
        case 0x1600:
            if (config_.windows == WindowsMode::Enhanced) {
                // AL is the major version and AH the minor. Otherwise AX stays 0x1600, and its AL
                // of 0 says that enhanced mode is not running.
                regs.ax = 0x0A03;  // Windows 3.10 in enhanced mode
            }
            return;
        case 0x4680:
            if (config_.windows == WindowsMode::Standard) {
                regs.ax = 0x0000;
            }
            return;
        case 0x4300:
            if (xms_) {
                regs.setAl(0x80);
            }
            return;
        case 0x4310:
            if (xms_) {
                // ES:BX is the address the program then passes to FarCall.
                regs.es = static_cast<uint16_t>(xmsEntryAddress >> 16);
                regs.bx = static_cast<uint16_t>(xmsEntryAddress & 0xFFFF);
            }
            return;
        default: return;
    }
}

void Emulator::DiskService(Regs& regs) {
    NoteWork();
    BiosDiskService(*this, regs);
    pins_.clear();  // program buffers were reachable for this call only
}

// The text goes to three places: the full transcript, the sink if there is one, and the screen of
// 25 rows by 80 columns, where control characters take effect.
void Emulator::ConsoleWrite(std::string_view text) {
    console_ += text;
    if (consoleSink_) {
        consoleSink_(text);
    }
    auto newLine = [this] {
        cursorColumn_ = 0;
        if (++cursorRow_ == 25) {
            // The rotation brings the top row to the bottom, where it is blanked to become the new
            // last line.
            std::rotate(textScreen_.begin(), textScreen_.begin() + 1, textScreen_.end());
            textScreen_.back().fill(' ');
            cursorRow_ = 24;
        }
    };
    for (char c : text) {
        switch (c) {
            case '\n': newLine(); break;
            case '\r': cursorColumn_ = 0; break;
            // Writes at least one blank, then goes on to the next multiple of 8: column 5 moves to
            // 8, column 8 to 16. From column 72 on it reaches 80 and wraps.
            case '\t': do { textScreen_[cursorRow_][cursorColumn_++] = ' ';
                } while (cursorColumn_ % 8 != 0 && cursorColumn_ < 80);
                if (cursorColumn_ >= 80)
                    newLine();
                break;
            case '\b':
                if (cursorColumn_ > 0)
                    --cursorColumn_;
                break;
            default:
                textScreen_[cursorRow_][cursorColumn_] = c;
                // Wrapping at once keeps the column within 0 to 79 whenever a character is stored.
                if (++cursorColumn_ == 80)
                    newLine();
        }
    }
}

bool Emulator::CriticalError() {
    // Disarmed before anything else, so one arming gives one error and a retried call goes
    // through.
    criticalErrorArmed_ = false;
    Regs error;
    error.ax = 0x0000;  // read error on drive A
    error.di = 0x0002;  // drive not ready
    // The default prompt reads no key; this value, Fail, stands as its answer.
    uint8_t answer = 3;
    const Vector& v = vectors_[0x24];
    if (v.handler != nullptr) {
        v.handler(error);
        answer = error.al();
    } else {
        ConsoleWrite("\r\nNot ready reading drive A\r\nAbort, Retry, Fail?");
        ++defaultPrompts_;
    }
    // Ignore (0) and Retry (1) let the call go on; Fail (3) and Abort (2)
    // make it fail.
    return answer >= 2;
}

void Emulator::DosService(Regs& regs) {
    const uint8_t function = regs.ah();
    // Open, read and seek are the calls that can meet the armed error. The armed test stands
    // before CriticalError so that no handler runs without cause.
    if ((function == 0x3D || function == 0x3F || function == 0x42) && criticalErrorArmed_ && CriticalError()) {
        regs.carry = true;
        regs.ax = dosFailOnInt24;
        return;
    }
    regs.carry = false;
    switch (function) {
        case 0x02: ConsoleWrite(std::string(1, static_cast<char>(regs.dl()))); return;
        case 0x08:
            // A key without a character takes two calls: for F1, code 0x3B00, the first returns 0
            // and the second 0x3B. While a scan code is pending, the queue is not touched.
            if (pendingScan_ >= 0) {
                regs.setAl(static_cast<uint8_t>(pendingScan_));
                pendingScan_ = -1;
                return;
            } else {
                const uint16_t code = WaitForKey();
                regs.setAl(static_cast<uint8_t>(code));
                if ((code & 0xFF) == 0) {
                    pendingScan_ = code >> 8;
                }
            }
            return;
        case 0x25: vectors_[regs.al()] = Vector{(static_cast<uint32_t>(regs.ds) << 16) | regs.dx, regs.vector}; return;
        case 0x30: regs.ax = config_.dosVersion; return;
        case 0x35: {
            const Vector& v = vectors_[regs.al()];
            regs.es = static_cast<uint16_t>(v.address >> 16);
            regs.bx = static_cast<uint16_t>(v.address);
            // The host handler travels with the address, so a program that saves a vector and sets
            // it again through function 25h gets the same handler back, or the default if it was
            // null.
            regs.vector = v.handler;
            return;
        }
        case 0x3D: {
            const char* name = static_cast<const char*>(regs.ptr);
            const uint8_t access = regs.al() & 7;
            if (!IsPlainFileName(name) || access > 2) {
                regs.carry = true;
                regs.ax = 2;  // file not found
                return;
            }
            const std::filesystem::path path = FindDosFile(config_.dataDir, name);
            if (path.empty()) {
                // The program names the file in its own box; the user of
                // the host also learns where it was looked for.
                Notice("the data file " + std::string(name) + " is not in " + config_.dataDir);
                regs.carry = true;
                regs.ax = 2;
                return;
            }
            // Neither mode creates or truncates a file. Write-only access opens for update as
            // well, since "wb" would empty the file.
            std::FILE* file = std::fopen(path.c_str(), access == 0 ? "rb" : "r+b");
            if (file == nullptr) {
                regs.carry = true;
                regs.ax = 5;  // access denied
                return;
            }
            // Numbers count up instead of being reused, so a handle kept after its close is
            // refused.
            const int16_t handle = nextFile_++;
            files_[handle] = file;
            regs.ax = static_cast<uint16_t>(handle);
            return;
        }
        case 0x3E: {
            auto it = files_.find(static_cast<int16_t>(regs.bx));
            if (it == files_.end()) {
                regs.carry = true;
                regs.ax = 6;  // invalid handle
                return;
            }
            std::fclose(it->second);
            files_.erase(it);
            return;
        }
        case 0x3F: {
            auto it = files_.find(static_cast<int16_t>(regs.bx));
            if (it == files_.end() || regs.ptr == nullptr) {
                regs.carry = true;
                regs.ax = 6;
                return;
            }
            // At the end of the file the count is short or 0 with carry clear, which is how DOS
            // reports it.
            regs.ax = static_cast<uint16_t>(std::fread(regs.ptr, 1, regs.cx, it->second));
            return;
        }
        case 0x40: {
            // Standard output and standard error; other handles are refused, those from function
            // 3Dh included.
            if (regs.bx == 1 || regs.bx == 2) {
                ConsoleWrite(std::string_view(static_cast<const char*>(regs.ptr), regs.cx));
                regs.ax = regs.cx;
                return;
            }
            regs.carry = true;
            regs.ax = 6;
            return;
        }
        case 0x42: {
            auto it = files_.find(static_cast<int16_t>(regs.bx));
            if (it == files_.end() || regs.al() > 2) {
                regs.carry = true;
                regs.ax = 6;
                return;
            }
            // CX:DX is a signed distance. The cast to 32 bits comes before the widening to long,
            // so 0xFFFF:0xFFF0 is -16 also where long has 64 bits.
            const long offset = static_cast<int32_t>((static_cast<uint32_t>(regs.cx) << 16) | regs.dx);
            const int origin = regs.al() == 0 ? SEEK_SET : regs.al() == 1 ? SEEK_CUR : SEEK_END;
            if (std::fseek(it->second, offset, origin) != 0) {
                regs.carry = true;
                regs.ax = 0x19;  // seek error
                return;
            }
            // The new position goes back in DX:AX, so seeking 0 bytes from the end tells the
            // file's size.
            const long position = std::ftell(it->second);
            regs.dx = static_cast<uint16_t>(static_cast<uint32_t>(position) >> 16);
            regs.ax = static_cast<uint16_t>(position);
            return;
        }
        case 0x4C: throw ProgramExit{regs.al()};
        default:
            regs.carry = true;
            regs.ax = 1;  // invalid function
            return;
    }
}

}  // namespace pc
