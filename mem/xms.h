// The XMS manager: zero-filled extended-memory blocks by kilobytes, moves
// between conventional and extended memory, and every refusal of the driver
// shown as message 34 with the caller's label.
#pragma once

#include <cstdint>

#include "core/xms_handle.h"

struct AppContext;

// Direction of a move, and of its trace (TraceTransfer).
constexpr uint16_t XmsToExtended = 1;
constexpr uint16_t XmsToConventional = 2;

[[nodiscard]] int DetectXmsDriver();
void GetXmsEntry(AppContext* ctx);
// The new handle, or -1 after message 34.
[[nodiscard]] int32_t AllocateXMSMemory(AppContext* ctx, uint16_t kilobytes, const char* label);
// A block for `bytes` bytes (a kilobyte more, as every caller counts),
// traced under `label` first.  Up to 65535 KB exactly as AllocateXMSMemory;
// a larger block through the XMS 3.0 functions, zero-filled the same way,
// and never past 4 GB, which the moves' 32-bit offsets could not reach.
// The new handle, or -1 after message 34 with the size the block needed.
[[nodiscard]] int32_t AllocateTracedXMSBlock(AppContext* ctx, uint64_t bytes, const char* label);
[[nodiscard]] int ClearXMSMemory(AppContext* ctx, XmsHandle handle, uint32_t offset, int16_t kilobytes);
// Direction 1: source is the conventional pointer, destination the handle.
// Direction 2: source is the handle, destination the conventional pointer.
// `blockOffset` always refers to the extended-memory side.
[[nodiscard]] int MoveXMSMemory(AppContext* ctx, const void* conventional, XmsHandle handle, uint32_t length,
                                uint32_t blockOffset, uint16_t direction, const char* label);
// The same move without a message: false when the driver refused it.
[[nodiscard]] bool TryMoveXMSMemory(AppContext* ctx, const void* conventional, XmsHandle handle, uint32_t length,
                                    uint32_t blockOffset, uint16_t direction);
int FreeXMSMemory(AppContext* ctx, XmsHandle* handle, const char* label);

// A window over a range of an extended-memory block: whole sectors of it
// held in conventional memory, so that a loop reading (and changing) many
// small values makes one move per window rather than one per value.  The
// range begins at block offset `base` and holds `limit` bytes; windows start
// at multiples of their size.  A changed window (`dirty`) is written back
// before another part of the range is held.  Nothing else may write the
// range while the window holds it.
constexpr uint32_t XmsWindowBytes = 8 * 512;
struct XmsWindow {
    XmsHandle handle = 0;
    uint32_t base = 0;
    uint32_t limit = 0;
    uint32_t start = 0;   // range offset of data[0]
    uint32_t length = 0;  // bytes held; 0 when nothing is
    bool dirty = false;
    uint8_t data[XmsWindowBytes];
};
// The bytes at range offset `offset` to `offset + bytes - 1` in the window,
// held first when they are not; null when they lie outside the range or a
// move failed (nothing is shown: the caller does the move itself then, as
// it would without the window, so that any failure is reported as before).
[[nodiscard]] uint8_t* HoldXmsWindow(AppContext* ctx, XmsWindow* window, uint32_t offset, uint32_t bytes);
