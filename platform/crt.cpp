/*
 * Fills a register block, raises a software interrupt through pc::Int86 and turns the registers it
 * leaves into a C-style result. Printf formats into a local buffer and hands the text to Print.
 * Open stores the handle that Read, Seek and Close pass in BX, so it has to come first.
 */
#include "platform/crt.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/seam.h"

namespace crt {

using pc::Regs;

void ClearConsole() {
    Regs r;
    r.ax = 0x0600;  // scroll the whole window up: clears it
    r.bx = 0x0700;
    r.cx = 0x0000;
    // The lower right corner: row 24 in DH, column 79 in DL.
    r.dx = 0x184F;
    pc::Int86(0x10, r);
}

int GetKey() {
    Regs r;
    r.ax = 0x0800;
    pc::Int86(0x21, r);
    return r.al();
}

void Print(std::string_view text) {
    while (!text.empty()) {
        // CX holds 16 bits, so 70000 characters go out as 65535 and then 4465.
        const size_t n = text.size() > 0xFFFF ? 0xFFFF : text.size();
        Regs r;
        r.ax = 0x4000;
        r.bx = 1;
        r.cx = static_cast<uint16_t>(n);
        r.ptr = const_cast<char*>(text.data());
        pc::Int86(0x21, r);
        text.remove_prefix(n);
    }
}

void Printf(const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n > 0) {
        // vsnprintf returns the length the whole text needed, so a 2000-character result is cut to
        // the 1023 that fit.
        Print(std::string_view(buffer,
                               static_cast<size_t>(n) < sizeof buffer ? static_cast<size_t>(n) : sizeof buffer - 1));
    }
}

bool Open(File& file, const char* name, const char* mode) {
    Regs r;
    r.ax = std::strchr(mode, '+') != nullptr ? 0x3D02 : 0x3D00;
    r.ptr = const_cast<char*>(name);
    pc::Int86(0x21, r);
    if (r.carry) {
        file.handle = -1;
        return false;
    }
    file.handle = static_cast<int16_t>(r.ax);
    return true;
}

size_t Read(File& file, void* buffer, size_t size) {
    size_t done = 0;
    auto* out = static_cast<uint8_t*>(buffer);
    while (done < size) {
        const size_t chunk = size - done > 0xFFF0 ? 0xFFF0 : size - done;
        Regs r;
        r.ax = 0x3F00;
        r.bx = static_cast<uint16_t>(file.handle);
        r.cx = static_cast<uint16_t>(chunk);
        r.ptr = out + done;
        pc::Int86(0x21, r);
        if (r.carry || r.ax == 0) {
            break;
        }
        done += r.ax;
        // Fewer bytes than asked for means the end of the file, so no further call is made.
        if (r.ax < chunk) {
            break;
        }
    }
    return done;
}

int32_t Seek(File& file, int32_t offset, int origin) {
    Regs r;
    r.ax = static_cast<uint16_t>(0x4200 | (origin & 3));
    r.bx = static_cast<uint16_t>(file.handle);
    // The signed offset travels as two halves: -2 becomes CX = FFFFh, DX = FFFEh.
    r.cx = static_cast<uint16_t>(static_cast<uint32_t>(offset) >> 16);
    r.dx = static_cast<uint16_t>(offset);
    pc::Int86(0x21, r);
    if (r.carry) {
        return -1;
    }
    return static_cast<int32_t>((static_cast<uint32_t>(r.dx) << 16) | r.ax);
}

void Close(File& file) {
    // A failed Open and an earlier Close both leave -1, so closing again does nothing.
    if (file.handle < 0) {
        return;
    }
    Regs r;
    r.ax = 0x3E00;
    r.bx = static_cast<uint16_t>(file.handle);
    pc::Int86(0x21, r);
    file.handle = -1;
}

uint8_t DosMajorVersion() {
    Regs r;
    r.ax = 0x3000;
    pc::Int86(0x21, r);
    return r.al();
}

void Exit(int status) {
    Regs r;
    // DOS takes only the low byte: status 256 leaves as 0 in AL, while ProgramExit carries it
    // whole.
    r.ax = static_cast<uint16_t>(0x4C00 | (status & 0xFF));
    pc::Int86(0x21, r);
    // DOS does not come back from function 4Ch.
    throw pc::ProgramExit{status};
}

}  // namespace crt
