// Conventional memory below 640 KB: one arena of the budget's size, handed
// out first fit in paragraphs, each block behind a one-paragraph header as
// DOS keeps its memory blocks.
#include <cstring>
#include <stdexcept>

#include "platform/machine.h"

namespace pc {

namespace {
constexpr uint32_t paragraph = 16;

uint32_t RoundUp(uint32_t n) { return (n + paragraph - 1) / paragraph * paragraph; }
}  // namespace

ConventionalMemory::ConventionalMemory(uint32_t bytes) : arena_(bytes / paragraph * paragraph) {
    if (!arena_.empty()) {
        free_[0] = static_cast<uint32_t>(arena_.size());
    }
}

void* ConventionalMemory::Allocate(uint32_t size) {
    const uint32_t need = paragraph + RoundUp(size);
    for (auto it = free_.begin(); it != free_.end(); ++it) {
        if (it->second < need) {
            continue;
        }
        const uint32_t offset = it->first;
        const uint32_t rest = it->second - need;
        free_.erase(it);
        if (rest > 0) {
            free_[offset + need] = rest;
        }
        used_[offset] = need;
        inUse_ += need;
        std::memset(arena_.data() + offset, 0, need);
        return arena_.data() + offset + paragraph;
    }
    return nullptr;
}

void ConventionalMemory::Free(void* block) {
    auto* p = static_cast<uint8_t*>(block);
    if (p < arena_.data() + paragraph || p >= arena_.data() + arena_.size()) {
        throw std::logic_error("free of memory that is not a conventional block");
    }
    uint32_t offset = static_cast<uint32_t>(p - arena_.data()) - paragraph;
    auto it = used_.find(offset);
    if (it == used_.end()) {
        throw std::logic_error("free of a conventional block that is not allocated");
    }
    uint32_t length = it->second;
    used_.erase(it);
    inUse_ -= length;
    // Merge with the free neighbours on both sides.
    auto next = free_.lower_bound(offset);
    if (next != free_.end() && next->first == offset + length) {
        length += next->second;
        next = free_.erase(next);
    }
    if (next != free_.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second == offset) {
            prev->second += length;
            return;
        }
    }
    free_[offset] = length;
}

bool ConventionalMemory::Contains(const void* p, uint32_t length) const {
    const auto* b = static_cast<const uint8_t*>(p);
    const uint8_t* begin = arena_.data();
    const uint8_t* end = begin + arena_.size();
    return b >= begin && b <= end && length <= static_cast<size_t>(end - b);
}

uint32_t ConventionalMemory::RealAddressOf(const void* p) const {
    const uint32_t linear = linearBase + static_cast<uint32_t>(static_cast<const uint8_t*>(p) - arena_.data());
    return ((linear >> 4) << 16) | (linear & 0xF);
}

uint8_t* ConventionalMemory::Resolve(uint32_t realAddress, uint32_t length) {
    const uint32_t linear = (realAddress >> 16) * 16 + (realAddress & 0xFFFF);
    if (linear < linearBase) {
        return nullptr;
    }
    const uint32_t offset = linear - linearBase;
    if (offset > arena_.size() || length > arena_.size() - offset) {
        return nullptr;
    }
    return arena_.data() + offset;
}

}  // namespace pc
