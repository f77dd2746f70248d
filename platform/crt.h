// The DOS C runtime the program is linked with: the console, files of the
// current directory, decimal conversion helpers and the process exit, all
// reached through DOS (INT 21h) like a real-mode runtime does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace crt {

// Clears the text screen (console clear).
void ClearConsole();
// Waits for one key and returns its character without echo.
int GetKey();
// Writes to the standard output.
void Print(std::string_view text);
// printf to the standard output.
void Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A DOS file handle; -1 when none is open.
struct File {
    int16_t handle = -1;
};
// Opens a file of the current directory: "rb" read-only, "rb+" for update.
[[nodiscard]] bool Open(File& file, const char* name, const char* mode);
// Reads up to `size` bytes; returns how many arrived.
size_t Read(File& file, void* buffer, size_t size);
// Moves the file position (origin 0 start, 1 current, 2 end); the new
// position, or -1.
int32_t Seek(File& file, int32_t offset, int origin);
void Close(File& file);

// DOS major version (INT 21h 30h).
uint8_t DosMajorVersion();

// Ends the program with an exit status (INT 21h 4Ch); never returns.
[[noreturn]] void Exit(int status);

}  // namespace crt
