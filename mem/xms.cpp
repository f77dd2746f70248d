#include "mem/xms.h"

#include "app/context.h"
#include "mem/memory.h"
#include "mem/report.h"
#include "platform/bytes.h"
#include "platform/seam.h"
#include "rebuild/tree.h"
#include "ui/message.h"

namespace {
constexpr uint8_t xmsAllocate = 0x09;
constexpr uint8_t xmsFree = 0x0A;
constexpr uint8_t xmsMove = 0x0B;
constexpr uint16_t clearChunk = 1024;

void ReportXmsFailure(const char* label) {
    ProcessGeneralMessages(34, BoxAcknowledge, nullptr, {label == nullptr ? "" : label});
}

pc::Regs CallDriver(const AppContext* ctx, uint8_t function, uint16_t dx, void* record = nullptr) {
    pc::Regs r;
    r.setAh(function);
    r.dx = dx;
    r.ptr = record;
    pc::CallFar(ctx->xmsEntry, r);
    return r;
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
    ctx->xmsEntry = (static_cast<uint32_t>(r.es) << 16) | r.bx;
}

int32_t AllocateXMSMemory(AppContext* ctx, uint16_t kilobytes, const char* label) {
    const pc::Regs r = CallDriver(ctx, xmsAllocate, kilobytes);
    if (r.ax != 1) {
        ReportXmsFailure(label);
        return -1;
    }
    XmsHandle handle = r.dx;
    if (ClearXMSMemory(ctx, handle, 0, static_cast<int16_t>(kilobytes)) != 0) {
        FreeXMSMemory(ctx, &handle, "AllocateXMSMemory Free FAILED");
        return -1;
    }
    return handle;
}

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

int MoveXMSMemory(AppContext* ctx, const void* conventional, XmsHandle handle, uint32_t length, uint32_t blockOffset,
                  uint16_t direction, const char* label) {
    uint8_t* record = nullptr;
    if (AllocateBlocks(Slot(record, 16)) != 0) {
        return -1;
    }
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
    const pc::Regs r = CallDriver(ctx, xmsMove, 0, record);
    FreeBlocks({record});
    if (r.ax != 1) {
        ReportXmsFailure(label);
        return -1;
    }
    return 0;
}

int FreeXMSMemory(AppContext* ctx, XmsHandle* handle, const char* label) {
    const XmsHandle h = *handle;
    *handle = 0;
    const pc::Regs r = CallDriver(ctx, xmsFree, h);
    if (r.ax != 1) {
        ReportXmsFailure(label);
        return -1;
    }
    return 0;
}

int LoadXMSFE(AppContext* ctx, const uint8_t* element, DirectoryTree* tree) {
    const bool directory = (element[EntryAttributes] & AttrDirectory) != 0;
    const XmsHandle handle = directory ? tree->dirHandle : tree->fleHandle;
    const uint32_t offset = directory ? tree->dirBlockOffset : tree->fileBlockOffset;
    TraceTransfer("LoadXMSFE:", offset, TreeElementSize, XmsToExtended);
    return MoveXMSMemory(ctx, element, handle, TreeElementSize, offset, XmsToExtended, traceText);
}

int GetXMSFE(AppContext* ctx, uint8_t* buffer, XmsHandle handle, uint32_t offset) {
    TraceTransfer("GetXMSFE:", offset, TreeElementSize, XmsToConventional);
    return MoveXMSMemory(ctx, buffer, handle, TreeElementSize, offset, XmsToConventional, traceText);
}
