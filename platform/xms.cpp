// The XMS driver: blocks allocated in kilobytes from a fixed capacity,
// 16-bit handles, 32-bit sizes through the 3.0 functions, and moves checked
// against the blocks' bounds.
#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/bytes.h"
#include "platform/machine.h"

namespace pc {

namespace {
// Error codes of the eXtended Memory Specification.
constexpr uint8_t notImplemented = 0x80;
constexpr uint8_t allMemoryAllocated = 0xA0;
constexpr uint8_t allHandlesInUse = 0xA1;
constexpr uint8_t invalidHandle = 0xA2;
constexpr uint8_t invalidSourceHandle = 0xA3;
constexpr uint8_t invalidSourceOffset = 0xA4;
constexpr uint8_t invalidDestinationHandle = 0xA5;
constexpr uint8_t invalidDestinationOffset = 0xA6;
constexpr uint8_t invalidLength = 0xA7;

// Also the unit of storage: a block that is not whole keeps one `bytes` entry and one `fill` entry
// per kilobyte.
constexpr uint32_t kilobyte = 1024;

// A failed call returns AX = 0 with the error code in BL. Callers write `return Fail(...)` so that
// nothing after the error runs.
void Fail(Regs& regs, uint8_t code) {
    regs.ax = 0;
    regs.setBl(code);
}

// Compared as memory rather than byte by byte: every kilobyte a move writes
// whole is tested.
bool AllBytesAre(const uint8_t* p, uint32_t length, uint8_t value) {
    // Comparing the range with itself shifted by one byte proves each byte equal to its successor,
    // so together with p[0] == value all of them match. The test for 0 comes first because it
    // keeps p[0] from being read and length - 1 from wrapping.
    return length == 0 || (p[0] == value && std::memcmp(p, p + 1, length - 1) == 0);
}
}  // namespace

XmsDriver::XmsDriver(uint32_t capacityKb) : capacityKb_(capacityKb) {}

// Returns null for an unknown handle. The pointer refers to the entry inside blocks_, so it must
// not be used after the handle is freed.
XmsDriver::Kilobytes* XmsDriver::Find(uint16_t handle) {
    auto it = blocks_.find(handle);
    return it == blocks_.end() ? nullptr : &it->second;
}

// Gives the block as one contiguous buffer, converting it on first use. From then on ReadBlock,
// WriteBlock and Resize take their isWhole branch for it.
std::vector<uint8_t>* XmsDriver::Block(uint16_t handle) {
    Kilobytes* block = Find(handle);
    if (block == nullptr) {
        return nullptr;
    }
    if (!block->isWhole) {
        std::vector<uint8_t> whole(size_t{block->count} * kilobyte);
        // Has to run while isWhole is still false and the per-kilobyte vectors are still filled,
        // since ReadBlock gathers the contents from them.
        ReadBlock(*block, 0, whole.data(), static_cast<uint32_t>(whole.size()));
        block->bytes.clear();
        block->fill.clear();
        block->whole = std::move(whole);
        block->isWhole = true;
    }
    return &block->whole;
}

// Counts the bytes that back block contents: a whole block in full, otherwise only the kilobytes
// with a buffer of their own. A block with three such buffers adds 3072, whatever its size;
// kilobytes held as a fill value add nothing.
uint64_t XmsDriver::HostBytes() const {
    uint64_t total = 0;
    for (const auto& [handle, block] : blocks_) {
        total += block.whole.size();
        total += kilobyte * static_cast<uint64_t>(std::count_if(block.bytes.begin(), block.bytes.end(),
                                                                [](const auto& p) { return p != nullptr; }));
    }
    return total;
}

// Shrinking drops the tail; growing adds kilobytes that read as unwrittenByte. Growing a whole
// block can move its buffer, so data pointers taken from it earlier may no longer hold. The caller
// keeps usedKb_ in step.
void XmsDriver::Resize(Kilobytes& block, uint32_t kilobytes) {
    block.count = kilobytes;
    if (block.isWhole) {
        block.whole.resize(size_t{kilobytes} * kilobyte, unwrittenByte);
    } else {
        block.bytes.resize(kilobytes);
        block.fill.resize(kilobytes, unwrittenByte);
    }
}

// Does no bounds check: the caller guarantees that offset + length lies within the block.
void XmsDriver::ReadBlock(const Kilobytes& block, uint32_t offset, uint8_t* out, uint32_t length) {
    if (block.isWhole) {
        std::memcpy(out, block.whole.data() + offset, length);
        return;
    }
    while (length > 0) {
        const uint32_t k = offset / kilobyte;
        const uint32_t at = offset % kilobyte;
        // Stops each piece at the kilobyte's end. Offset 1500 with length 1000 gives k = 1, at =
        // 476, n = 548, then k = 2, at = 0, n = 452.
        const uint32_t n = std::min(length, kilobyte - at);
        if (block.bytes[k]) {
            std::memcpy(out, block.bytes[k].get() + at, n);
        } else {
            std::memset(out, block.fill[k], n);
        }
        out += n;
        offset += n;
        length -= n;
    }
}

// Keeps memory use low by giving a kilobyte its own buffer only when its contents are not one
// repeated byte. While a buffer exists its fill entry is ignored, so it may be out of date. Bounds
// are the caller's duty, as in ReadBlock.
void XmsDriver::WriteBlock(Kilobytes& block, uint32_t offset, const uint8_t* in, uint32_t length) {
    if (block.isWhole) {
        std::memcpy(block.whole.data() + offset, in, length);
        return;
    }
    while (length > 0) {
        const uint32_t k = offset / kilobyte;
        const uint32_t at = offset % kilobyte;
        const uint32_t n = std::min(length, kilobyte - at);
        auto& bytes = block.bytes[k];
        if (n == kilobyte && AllBytesAre(in, n, in[0])) {
            // A kilobyte of one repeated byte needs no memory of its own.
            bytes.reset();
            block.fill[k] = in[0];
        } else if (n == kilobyte) {
            if (!bytes) {
                // May stay uninitialised, because the copy below overwrites all 1024 bytes.
                bytes = std::make_unique_for_overwrite<uint8_t[]>(kilobyte);
            }
            // A partial write that only repeats the current fill value changes nothing, so it is
            // skipped without allocating.
            std::memcpy(bytes.get(), in, n);
        } else if (bytes || !AllBytesAre(in, n, block.fill[k])) {
            if (!bytes) {
                bytes = std::make_unique<uint8_t[]>(kilobyte);
                // The bytes outside the written part must go on reading as the old fill value once
                // the buffer takes over.
                std::memset(bytes.get(), block.fill[k], kilobyte);
            }
            std::memcpy(bytes.get() + at, in, n);
        }
        in += n;
        offset += n;
        length -= n;
    }
}

void XmsDriver::Allocate(Regs& regs, uint32_t kilobytes) {
    // Checked first because the search below relies on a handle being free to end. A request for 0
    // kilobytes passes both checks and still uses up a handle.
    if (blocks_.size() >= maxHandles) {
        return Fail(regs, allHandlesInUse);
    }
    if (kilobytes > FreeKb()) {
        return Fail(regs, allMemoryAllocated);
    }
    // Handle 0 is skipped because Move takes it to mean conventional memory; handles still in use
    // are skipped so that no live block is replaced.
    while (nextHandle_ == 0 || blocks_.count(nextHandle_) != 0) {
        ++nextHandle_;
    }
    const uint16_t handle = nextHandle_++;
    // Extended memory holds whatever was there before; the program clears
    // its blocks itself.
    Resize(blocks_[handle], kilobytes);
    usedKb_ += kilobytes;
    regs.ax = 1;
    regs.dx = handle;
}

void XmsDriver::Reallocate(Regs& regs, uint16_t handle, uint32_t kilobytes) {
    Kilobytes* block = Find(handle);
    if (block == nullptr) {
        return Fail(regs, invalidHandle);
    }
    // Only the growth has to fit. Testing for growth first keeps the unsigned subtraction from
    // wrapping when the block shrinks.
    if (kilobytes > block->count && kilobytes - block->count > FreeKb()) {
        return Fail(regs, allMemoryAllocated);
    }
    // Must come before Resize, which overwrites block->count with the new size.
    usedKb_ = usedKb_ - block->count + kilobytes;
    Resize(*block, kilobytes);
    regs.ax = 1;
    regs.setBl(0);
}

void XmsDriver::Move(Regs& regs, Emulator& machine) {
    const auto* record = static_cast<const uint8_t*>(regs.ptr);
    if (record == nullptr) {
        return Fail(regs, invalidSourceHandle);
    }
    // The record holds the length at byte 0, the source handle at 4 and offset at 6, the
    // destination handle at 10 and offset at 12.
    const uint32_t length = LoadU32(record, 0);
    if (length % 2 != 0) {
        return Fail(regs, invalidLength);
    }
    // One side of the move: conventional memory (handle 0, a real-mode
    // address) or a block (handle and offset), checked against its bounds.
    struct Side {
        uint8_t* conventional = nullptr;
        Kilobytes* block = nullptr;
        uint32_t offset = 0;
    };
    // Returns 0 and fills in `side`, or returns the error code to report. The same code serves
    // both ends, each passing its own pair of codes.
    auto resolve = [&](size_t field, uint8_t badHandle, uint8_t badOffset, Side& side) -> uint8_t {
        const uint16_t handle = LoadU16(record, field);
        const uint32_t offset = LoadU32(record, field + 2);
        if (handle == 0) {
            side.conventional = machine.ResolveConventional(offset, length);
            return side.conventional == nullptr ? badOffset : 0;
        }
        side.block = Find(handle);
        if (side.block == nullptr) {
            return badHandle;
        }
        // 64 bits, since the count times 1024 can exceed 32.
        const uint64_t size = uint64_t{side.block->count} * kilobyte;
        // Testing the offset first keeps size - offset from wrapping. In a 64 KB block, offset
        // 65000 leaves 536 bytes, so a length of 600 is refused.
        if (offset > size || length > size - offset) {
            return badOffset;
        }
        side.offset = offset;
        return 0;
    };
    Side source;
    Side destination;
    // Both sides are resolved before a byte is copied, so a refused move leaves memory untouched.
    // If both are bad, the source's error is reported.
    if (const uint8_t error = resolve(4, invalidSourceHandle, invalidSourceOffset, source); error != 0) {
        return Fail(regs, error);
    }
    if (const uint8_t error = resolve(10, invalidDestinationHandle, invalidDestinationOffset, destination);
        error != 0) {
        return Fail(regs, error);
    }
    if (length > 0) {
        if (source.conventional != nullptr && destination.conventional != nullptr) {
            // memmove, because the two conventional ranges may overlap.
            std::memmove(destination.conventional, source.conventional, length);
        } else if (destination.conventional != nullptr) {
            ReadBlock(*source.block, source.offset, destination.conventional, length);
        } else if (source.conventional != nullptr) {
            WriteBlock(*destination.block, destination.offset, source.conventional, length);
        } else {
            // Between blocks (or within one) through a copy, so that
            // overlapping ranges move as a whole.
            std::vector<uint8_t> bytes(length);
            ReadBlock(*source.block, source.offset, bytes.data(), length);
            WriteBlock(*destination.block, destination.offset, bytes.data(), length);
        }
    }
    regs.ax = 1;
    regs.setBl(0);
}

void XmsDriver::Call(Regs& regs, Emulator& machine) {
    switch (regs.ah()) {
        case 0x00:  // version
            regs.ax = 0x0300;
            regs.bx = 0x0300;
            regs.dx = 0;
            return;
        case 0x08: {  // free memory in kilobytes, at most 64 MB
            // Clamped to what the 16-bit registers can hold: 100000 free kilobytes are reported as
            // 65535.
            const uint32_t free = std::min<uint32_t>(FreeKb(), 0xFFFF);
            regs.ax = static_cast<uint16_t>(free);
            regs.dx = static_cast<uint16_t>(free);
            regs.setBl(0);
            return;
        }
        case 0x88: {  // free memory in kilobytes, 32-bit
            // The capacity is not fragmented: the largest block is all of it.
            regs.setEax(FreeKb());
            regs.setEdx(FreeKb());
            // The address of the last byte of extended memory, computed in 64 bits and then capped
            // at the largest 32-bit value.
            const uint64_t end = (uint64_t{xmsStartKb} + capacityKb_) * kilobyte - 1;
            regs.setEcx(static_cast<uint32_t>(std::min<uint64_t>(end, 0xFFFFFFFF)));
            regs.setBl(FreeKb() == 0 ? allMemoryAllocated : 0);
            return;
        }
        case 0x09:  // allocate DX kilobytes
            return Allocate(regs, regs.dx);
        case 0x89:  // allocate EDX kilobytes
            return Allocate(regs, regs.edx());
        case 0x0A: {  // free handle DX
            auto it = blocks_.find(regs.dx);
            if (it == blocks_.end()) {
                return Fail(regs, invalidHandle);
            }
            // The size has to be read before erase destroys the entry.
            usedKb_ -= it->second.count;
            blocks_.erase(it);
            regs.ax = 1;
            return;
        }
        case 0x0B:  // move, DS:SI = the move structure
            return Move(regs, machine);
        case 0x8E: {  // handle DX: lock count, free handles, size in kilobytes
            const Kilobytes* block = Find(regs.dx);
            if (block == nullptr) {
                return Fail(regs, invalidHandle);
            }
            regs.ax = 1;
            regs.setBh(0);  // blocks are never locked here
            regs.cx = static_cast<uint16_t>(maxHandles - blocks_.size());
            regs.setEdx(block->count);
            return;
        }
        case 0x8F:  // reallocate handle DX to EBX kilobytes
            return Reallocate(regs, regs.dx, regs.ebx());
        default: return Fail(regs, notImplemented);
    }
}

}  // namespace pc
