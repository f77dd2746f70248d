/*
 * Allocates, clears, moves and frees extended-memory blocks through an XMS driver, whose entry
 * point GetXmsEntry must store in the context first. New blocks are zeroed by repeated moves from
 * a small conventional buffer before their handle is returned. The allocate, move and free calls
 * report a driver refusal and return -1, while TryMoveXMSMemory and the windows stay silent.
 * HoldXmsWindow keeps part of a block in conventional memory and writes changes back before
 * loading another part.
 */
#include "mem/xms.h"

#include <algorithm>
#include <cstdint>

#include "core/context.h"
#include "mem/memory.h"
#include "mem/report.h"
#include "platform/bytes.h"
#include "platform/seam.h"
#include "ui/message.h"

namespace {
constexpr uint8_t xmsAllocate = 0x09;
constexpr uint8_t xmsFree = 0x0A;
constexpr uint8_t xmsMove = 0x0B;
constexpr uint8_t xmsAllocateLarge = 0x89;  // XMS 3.0: EDX = kilobytes
constexpr uint32_t largestSmallBlockKb = 0xFFFF;
// The moves name offsets in 32 bits: a block is at most what they reach.
constexpr uint64_t largestBlockKb = UINT32_MAX / 1024;
constexpr uint32_t largestClearKb = 0x7FFF;
constexpr uint16_t clearChunk = 1024;

// The label is often traceText itself, whose latest move is formed first.
void ReportXmsFailure(const char* label) {
    (void)TraceText();
    ProcessGeneralMessages(MsgXmsFailure, BoxAcknowledge, nullptr, {label == nullptr ? "" : label});
}

pc::Regs CallDriver(const AppContext* ctx, uint8_t function, uint16_t dx, void* record = nullptr) {
    pc::Regs r;
    r.setAh(function);
    r.dx = dx;
    r.ptr = record;
    pc::CallFar(ctx->xmsEntry, r);
    return r;
}
// Zero-fills a new block; the handle, or -1 after freeing it.  The clear
// counts kilobytes in 16 signed bits, so a block past 32 MB is cleared in
// parts.
int32_t ClearNewBlock(AppContext* ctx, XmsHandle handle, uint32_t kilobytes) {
    // For 70000 KB the parts are 32767, 32767 and 4466, so the 16-bit cast never turns negative.
    for (uint32_t done = 0; done < kilobytes;) {
        const auto part = static_cast<int16_t>(std::min<uint32_t>(kilobytes - done, largestClearKb));
        if (ClearXMSMemory(ctx, handle, done * 1024, part) != 0) {
            FreeXMSMemory(ctx, &handle, "AllocateXMSMemory Free FAILED");
            return -1;
        }
        done += static_cast<uint32_t>(part);
    }
    return handle;
}
}  // namespace

int DetectXmsDriver() {
    pc::Regs r;
    r.ax = 0x4300;
    pc::Int86(0x2F, r);
    return r.al() == 0x80 ? 0 : -1;
}

void GetXmsEntry(AppContext* ctx) {
    pc::Regs r;
    r.ax = 0x4310;
    pc::Int86(0x2F, r);
    // ES:BX becomes one value with the segment in the high half: 0xC800:0x0010 is kept as
    // 0xC8000010.
    ctx->xmsEntry = (static_cast<uint32_t>(r.es) << 16) | r.bx;
}

int32_t AllocateXMSMemory(AppContext* ctx, uint16_t kilobytes, const char* label) {
    const pc::Regs r = CallDriver(ctx, xmsAllocate, kilobytes);
    if (r.ax != 1) {
        ReportXmsFailure(label);
        return -1;
    }
    return ClearNewBlock(ctx, r.dx, kilobytes);
}

int32_t AllocateTracedXMSBlock(AppContext* ctx, uint64_t bytes, const char* label) {
    // An exact multiple gains a kilobyte too: 2047 bytes ask for 2 KB, 2048 for 3, and 0 for 1.
    const uint64_t kilobytes = bytes / 1024 + 1;
    if (kilobytes <= largestSmallBlockKb) {
        TraceAllocation(label, static_cast<uint32_t>(bytes), static_cast<uint16_t>(kilobytes));
        return AllocateXMSMemory(ctx, static_cast<uint16_t>(kilobytes), traceText);
    }
    TraceLargeAllocation(label, bytes, kilobytes);
    pc::Regs r;
    r.setAh(xmsAllocateLarge);
    r.setEdx(static_cast<uint32_t>(kilobytes));
    // A larger count never reaches the driver: AH still holds the function number, so AX cannot be
    // 1 and the failure branch runs.
    if (kilobytes <= largestBlockKb) {
        pc::CallFar(ctx->xmsEntry, r);
    }
    if (r.ax != 1) {
        ReportXmsFailure(traceText);
        return -1;
    }
    return ClearNewBlock(ctx, r.dx, static_cast<uint32_t>(kilobytes));
}

// Moves the same zeroed buffer into the block once per kilobyte; a count of zero or less succeeds
// without a move.
int ClearXMSMemory(AppContext* ctx, XmsHandle handle, uint32_t offset, int16_t kilobytes) {
    if (kilobytes <= 0) {
        return 0;
    }
    uint8_t* zeros = nullptr;
    if (AllocateBlocks(Slot(zeros, clearChunk)) != 0) {
        return -1;
    }
    for (int16_t i = 0; i < kilobytes; ++i) {
        TraceTransfer("ClearXMSMemory:", offset, clearChunk, XmsToExtended);
        if (MoveXMSMemory(ctx, zeros, handle, clearChunk, offset, XmsToExtended, traceText) != 0) {
            FreeBlocks({zeros});
            return -1;
        }
        offset += clearChunk;
    }
    FreeBlocks({zeros});
    return 0;
}

namespace {
// One move through the driver, its record filled field by field on the
// stack; false when the driver refused it (nothing is shown).
bool DriverMove(AppContext* ctx, const void* conventional, XmsHandle handle, uint32_t length, uint32_t blockOffset,
                uint16_t direction) {
    // Length at 0, source handle and offset at 4 and 6, destination handle and offset at 10 and
    // 12. Handle 0 marks the conventional side, whose offset field carries a real-mode address.
    uint8_t record[16];
    const uint32_t address = pc::RealAddress(conventional, length);
    StoreU32(record, 0, length);
    if (direction == XmsToExtended) {
        StoreU16(record, 4, 0);
        StoreU32(record, 6, address);
        StoreU16(record, 10, handle);
        StoreU32(record, 12, blockOffset);
    } else {
        StoreU16(record, 4, handle);
        StoreU32(record, 6, blockOffset);
        StoreU16(record, 10, 0);
        StoreU32(record, 12, address);
    }
    return CallDriver(ctx, xmsMove, 0, record).ax == 1;
}
}  // namespace

int MoveXMSMemory(AppContext* ctx, const void* conventional, XmsHandle handle, uint32_t length, uint32_t blockOffset,
                  uint16_t direction, const char* label) {
    if (!DriverMove(ctx, conventional, handle, length, blockOffset, direction)) {
        ReportXmsFailure(label);
        return -1;
    }
    return 0;
}

bool TryMoveXMSMemory(AppContext* ctx, const void* conventional, XmsHandle handle, uint32_t length,
                      uint32_t blockOffset, uint16_t direction) {
    return DriverMove(ctx, conventional, handle, length, blockOffset, direction);
}

namespace {
// Writes a changed window back to its block.
bool FlushWindow(AppContext* ctx, XmsWindow* w) {
    if (!w->dirty) {
        return true;
    }
    // A refused move leaves the window dirty, so its changes can still be written back later.
    if (!DriverMove(ctx, w->data, w->handle, w->length, w->base + w->start, XmsToExtended)) {
        return false;
    }
    w->dirty = false;
    return true;
}
}  // namespace

// Returns a pointer to the bytes at `offset`, or null. It holds until a call loads another part,
// and whoever writes through it must set `dirty`, or the next load drops the change.
uint8_t* HoldXmsWindow(AppContext* ctx, XmsWindow* w, uint32_t offset, uint32_t bytes) {
    if (w->length != 0 && offset >= w->start && offset - w->start + bytes <= w->length) {
        return w->data + (offset - w->start);
    }
    // The 64-bit sum cannot wrap past the limit check. Flushing comes before the load that
    // overwrites the data.
    if (uint64_t{offset} + bytes > w->limit || !FlushWindow(ctx, w)) {
        return nullptr;
    }
    // Windows start at multiples of XmsWindowBytes: offset XmsWindowBytes + 5 yields data + 5. The
    // last window ends at the limit.
    const uint32_t start = offset / XmsWindowBytes * XmsWindowBytes;
    const uint32_t length = w->limit - start < XmsWindowBytes ? w->limit - start : XmsWindowBytes;
    // Empty until the load succeeds, so a failed move cannot leave old bounds over changed data. A
    // request crossing a window boundary also gets null, even inside the limit.
    w->length = 0;
    if (offset - start + bytes > length ||
        !DriverMove(ctx, w->data, w->handle, length, w->base + start, XmsToConventional)) {
        return nullptr;
    }
    w->start = start;
    w->length = length;
    return w->data + (offset - start);
}

int FreeXMSMemory(AppContext* ctx, XmsHandle* handle, const char* label) {
    // The caller's handle is zeroed before the driver answers, so it is gone even when the free is
    // refused.
    const XmsHandle h = *handle;
    *handle = 0;
    const pc::Regs r = CallDriver(ctx, xmsFree, h);
    if (r.ax != 1) {
        ReportXmsFailure(label);
        return -1;
    }
    return 0;
}
