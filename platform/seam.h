// The one seam between the DOS program and the PC it runs on.
//
// The program reaches the machine exactly as a real-mode DOS program does:
// software interrupts with registers, port input and output, reads and
// writes of the video segment A000h, and far calls into a driver's entry
// point.  A host pointer travels beside the registers wherever the real call
// takes ES:BX or DS:SI.  Conventional memory (the far heap) is the machine's
// too, so that a small budget makes allocations fail for real.
//
// The machine is bound to the running thread for the length of a run
// (`PcBinding`), so that every test and every run gets a machine of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pc {

struct Regs;
using InterruptHandler = void (*)(Regs&);

// The registers of an interrupt call or a far call.  8-bit halves are
// reached through the accessors.
struct Regs {
    uint16_t ax = 0, bx = 0, cx = 0, dx = 0, si = 0, di = 0, ds = 0, es = 0;
    // The upper halves of EAX, EBX, ECX and EDX (a 386's 32-bit registers,
    // used by the XMS 3.0 functions); 16-bit calls leave them as they are.
    uint16_t axHigh = 0, bxHigh = 0, cxHigh = 0, dxHigh = 0;
    bool carry = false;
    bool zero = false;  // the zero flag (INT 16h 01h)
    // Host pointer standing for ES:BX or DS:SI (buffers, records).
    void* ptr = nullptr;
    // Host code pointer standing for an interrupt vector (INT 21h 25h/35h).
    InterruptHandler vector = nullptr;

    uint8_t ah() const { return static_cast<uint8_t>(ax >> 8); }
    uint8_t al() const { return static_cast<uint8_t>(ax & 0xFF); }
    uint8_t bh() const { return static_cast<uint8_t>(bx >> 8); }
    uint8_t bl() const { return static_cast<uint8_t>(bx & 0xFF); }
    uint8_t ch() const { return static_cast<uint8_t>(cx >> 8); }
    uint8_t cl() const { return static_cast<uint8_t>(cx & 0xFF); }
    uint8_t dh() const { return static_cast<uint8_t>(dx >> 8); }
    uint8_t dl() const { return static_cast<uint8_t>(dx & 0xFF); }
    void setAh(uint8_t v) { ax = static_cast<uint16_t>((ax & 0x00FF) | (v << 8)); }
    void setAl(uint8_t v) { ax = static_cast<uint16_t>((ax & 0xFF00) | v); }
    void setBh(uint8_t v) { bx = static_cast<uint16_t>((bx & 0x00FF) | (v << 8)); }
    void setBl(uint8_t v) { bx = static_cast<uint16_t>((bx & 0xFF00) | v); }
    void setCh(uint8_t v) { cx = static_cast<uint16_t>((cx & 0x00FF) | (v << 8)); }
    void setCl(uint8_t v) { cx = static_cast<uint16_t>((cx & 0xFF00) | v); }
    void setDh(uint8_t v) { dx = static_cast<uint16_t>((dx & 0x00FF) | (v << 8)); }
    void setDl(uint8_t v) { dx = static_cast<uint16_t>((dx & 0xFF00) | v); }
    uint32_t eax() const { return Join(axHigh, ax); }
    uint32_t ebx() const { return Join(bxHigh, bx); }
    uint32_t ecx() const { return Join(cxHigh, cx); }
    uint32_t edx() const { return Join(dxHigh, dx); }
    void setEax(uint32_t v) { Split(v, axHigh, ax); }
    void setEbx(uint32_t v) { Split(v, bxHigh, bx); }
    void setEcx(uint32_t v) { Split(v, cxHigh, cx); }
    void setEdx(uint32_t v) { Split(v, dxHigh, dx); }

private:
    static uint32_t Join(uint16_t high, uint16_t low) { return (static_cast<uint32_t>(high) << 16) | low; }
    static void Split(uint32_t v, uint16_t& high, uint16_t& low) {
        high = static_cast<uint16_t>(v >> 16);
        low = static_cast<uint16_t>(v);
    }
};

// One event of the session log: an object whose first field is `event`.
// The program reports its events through `LogEvent`; the host writes them.
class LogRecord {
public:
    explicit LogRecord(std::string_view event);
    LogRecord& Field(std::string_view key, long long value);
    LogRecord& Field(std::string_view key, std::string_view value);
    LogRecord& Field(std::string_view key, const char* value) { return Field(key, std::string_view(value)); }
    LogRecord& Null(std::string_view key);
    // A value that is already JSON text (an array of rows, say).
    LogRecord& Raw(std::string_view key, std::string_view json);
    // The finished object, without a newline.
    std::string Text() const { return body_ + "}"; }

    static std::string Quote(std::string_view text);

private:
    // `,"key":` appended.
    LogRecord& Key(std::string_view key);

    std::string body_;
};

// What the machine provides.  platform/machine.h implements it.
class Pc {
public:
    virtual ~Pc() = default;
    virtual void Interrupt(uint8_t number, Regs& regs) = 0;
    virtual void FarCall(uint32_t address, Regs& regs) = 0;
    virtual void OutByte(uint16_t port, uint8_t value) = 0;
    // OUT DX, AX: the low byte to `port`, the high byte to the next port
    // (an index register and its data register in one instruction).
    virtual void OutWord(uint16_t port, uint16_t value) = 0;
    virtual uint8_t InByte(uint16_t port) = 0;
    virtual uint8_t ReadVideo(uint16_t offset) = 0;
    virtual void WriteVideo(uint16_t offset, uint8_t value) = 0;
    // REP STOSB into the video segment: `count` writes of `value`.
    virtual void FillVideo(uint16_t offset, uint8_t value, uint32_t count) = 0;
    // REP MOVSB out of and into the video segment: `count` reads (writes)
    // at consecutive offsets.
    virtual void ReadVideoSpan(uint16_t offset, uint8_t* out, uint32_t count) = 0;
    virtual void WriteVideoSpan(uint16_t offset, const uint8_t* in, uint32_t count) = 0;
    virtual void* FarAlloc(uint32_t size) = 0;
    virtual void FarFree(void* block) = 0;
    virtual uint32_t RealAddress(const void* p, uint32_t length) = 0;
    virtual void Log(const LogRecord& record) = 0;
};

// Binds a machine to the running thread for the lifetime of the binding.
class PcBinding {
public:
    explicit PcBinding(Pc& machine);
    ~PcBinding();
    PcBinding(const PcBinding&) = delete;
    PcBinding& operator=(const PcBinding&) = delete;

private:
    Pc* previous_;
};

// The processor's view of the bound machine.
Pc& Machine();

inline void Int86(uint8_t number, Regs& regs) { Machine().Interrupt(number, regs); }
inline void CallFar(uint32_t address, Regs& regs) { Machine().FarCall(address, regs); }
inline void OutPortB(uint16_t port, uint8_t value) { Machine().OutByte(port, value); }
inline void OutPortW(uint16_t port, uint16_t value) { Machine().OutWord(port, value); }
inline uint8_t InPortB(uint16_t port) { return Machine().InByte(port); }
inline uint8_t PeekVideo(uint16_t offset) { return Machine().ReadVideo(offset); }
inline void PokeVideo(uint16_t offset, uint8_t value) { Machine().WriteVideo(offset, value); }
inline void FillVideo(uint16_t offset, uint8_t value, uint32_t count) { Machine().FillVideo(offset, value, count); }
inline void PeekVideoSpan(uint16_t offset, uint8_t* out, uint32_t count) { Machine().ReadVideoSpan(offset, out, count); }
inline void PokeVideoSpan(uint16_t offset, const uint8_t* in, uint32_t count) {
    Machine().WriteVideoSpan(offset, in, count);
}
// The far heap: zero-filled blocks of conventional memory, null when the
// budget is exhausted.
inline void* FarMalloc(uint32_t size) { return Machine().FarAlloc(size); }
inline void FarFree(void* block) { Machine().FarFree(block); }
// The real-mode address (segment in the high word, offset in the low word)
// under which a driver reaches `length` bytes of conventional memory at p.
inline uint32_t RealAddress(const void* p, uint32_t length) { return Machine().RealAddress(p, length); }
inline void LogEvent(const LogRecord& record) { Machine().Log(record); }

// Raised by the machine to end the program: DOS function 4Ch, INT 19h, or
// an input script that ran out.  Only the host catches them.
struct ProgramExit {
    int status;
};
struct MachineRestart {};
struct InputExhausted {};

}  // namespace pc
