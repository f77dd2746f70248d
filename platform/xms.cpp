// The XMS driver: blocks allocated in kilobytes from a fixed capacity,
// 16-bit handles, and moves checked against the blocks' bounds.
#include <cstring>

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

void Fail(Regs& regs, uint8_t code) {
    regs.ax = 0;
    regs.setBl(code);
}
}  // namespace

XmsDriver::XmsDriver(uint32_t capacityKb) : capacityKb_(capacityKb) {}

std::vector<uint8_t>* XmsDriver::Block(uint16_t handle) {
    auto it = blocks_.find(handle);
    return it == blocks_.end() ? nullptr : &it->second;
}

void XmsDriver::Call(Regs& regs, Emulator& machine) {
    switch (regs.ah()) {
        case 0x00:  // version
            regs.ax = 0x0300;
            regs.bx = 0x0300;
            regs.dx = 0;
            return;
        case 0x08: {  // free memory in kilobytes
            const uint32_t free = FreeKb() > 0xFFFF ? 0xFFFF : FreeKb();
            regs.ax = static_cast<uint16_t>(free);
            regs.dx = static_cast<uint16_t>(free);
            regs.setBl(0);
            return;
        }
        case 0x09: {  // allocate DX kilobytes
            if (blocks_.size() >= maxHandles) {
                return Fail(regs, allHandlesInUse);
            }
            if (regs.dx > FreeKb()) {
                return Fail(regs, allMemoryAllocated);
            }
            while (nextHandle_ == 0 || blocks_.count(nextHandle_) != 0) {
                ++nextHandle_;
            }
            const uint16_t handle = nextHandle_++;
            // Extended memory holds whatever was there before; the program
            // clears its blocks itself.
            blocks_[handle].assign(static_cast<size_t>(regs.dx) * 1024, 0xCC);
            usedKb_ += regs.dx;
            regs.ax = 1;
            regs.dx = handle;
            return;
        }
        case 0x0A: {  // free handle DX
            auto it = blocks_.find(regs.dx);
            if (it == blocks_.end()) {
                return Fail(regs, invalidHandle);
            }
            usedKb_ -= static_cast<uint32_t>(it->second.size() / 1024);
            blocks_.erase(it);
            regs.ax = 1;
            return;
        }
        case 0x0B: {  // move, DS:SI = the move structure
            const auto* record = static_cast<const uint8_t*>(regs.ptr);
            if (record == nullptr) {
                return Fail(regs, invalidSourceHandle);
            }
            const uint32_t length = LoadU32(record, 0);
            const uint16_t sourceHandle = LoadU16(record, 4);
            const uint32_t sourceOffset = LoadU32(record, 6);
            const uint16_t destinationHandle = LoadU16(record, 10);
            const uint32_t destinationOffset = LoadU32(record, 12);
            if (length % 2 != 0) {
                return Fail(regs, invalidLength);
            }
            const uint8_t* source = nullptr;
            if (sourceHandle == 0) {
                source = machine.ResolveConventional(sourceOffset, length);
                if (source == nullptr) {
                    return Fail(regs, invalidSourceOffset);
                }
            } else {
                auto* block = Block(sourceHandle);
                if (block == nullptr) {
                    return Fail(regs, invalidSourceHandle);
                }
                if (sourceOffset > block->size() || length > block->size() - sourceOffset) {
                    return Fail(regs, invalidSourceOffset);
                }
                source = block->data() + sourceOffset;
            }
            uint8_t* destination = nullptr;
            if (destinationHandle == 0) {
                destination = machine.ResolveConventional(destinationOffset, length);
                if (destination == nullptr) {
                    return Fail(regs, invalidDestinationOffset);
                }
            } else {
                auto* block = Block(destinationHandle);
                if (block == nullptr) {
                    return Fail(regs, invalidDestinationHandle);
                }
                if (destinationOffset > block->size() || length > block->size() - destinationOffset) {
                    return Fail(regs, invalidDestinationOffset);
                }
                destination = block->data() + destinationOffset;
            }
            if (length > 0) {
                std::memmove(destination, source, length);
            }
            regs.ax = 1;
            regs.setBl(0);
            return;
        }
        default:
            return Fail(regs, notImplemented);
    }
}

}  // namespace pc
