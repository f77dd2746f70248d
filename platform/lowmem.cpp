// Conventional memory below 640 KB: one arena of the budget's size, handed
// out first fit in paragraphs, each block behind a one-paragraph header as
// DOS keeps its memory blocks.
//
// The program takes and gives back many small blocks (a move record per
// extended-memory transfer), so a freed small block is kept ready for the
// next request of its size.  Kept blocks are given back to the arena as soon
// as a request cannot be met otherwise, so a shortage is exactly as real as
// without them.
#include <cstring>
#include <stdexcept>

#include "platform/bytes.h"
#include "platform/machine.h"

namespace pc {

namespace {
constexpr uint32_t paragraph = 16;
// Header: a mark byte and the block's whole length (header included).
constexpr uint8_t markInUse = 'M';
constexpr uint8_t markKept = 'K';
constexpr size_t lengthField = 4;

uint32_t RoundUp(uint32_t n) { return (n + paragraph - 1) / paragraph * paragraph; }
}  // namespace

ConventionalMemory::ConventionalMemory(uint32_t bytes) : arena_(bytes / paragraph * paragraph) {
    if (!arena_.empty()) {
        free_[0] = static_cast<uint32_t>(arena_.size());
    }
}

uint8_t* ConventionalMemory::Hand(uint32_t offset, uint32_t length) {
    uint8_t* header = arena_.data() + offset;
    std::memset(header, 0, length);
    header[0] = markInUse;
    StoreU32(header, lengthField, length);
    inUse_ += length;
    return header + paragraph;
}

void* ConventionalMemory::Allocate(uint32_t size) {
    const uint32_t need = paragraph + RoundUp(size);
    if (need <= keptLimit) {
        auto& kept = kept_[need / paragraph];
        if (!kept.empty()) {
            const uint32_t offset = kept.back();
            kept.pop_back();
            return Hand(offset, need);
        }
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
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
            return Hand(offset, need);
        }
        ReleaseKept();
    }
    return nullptr;
}

void ConventionalMemory::Free(void* block) {
    auto* p = static_cast<uint8_t*>(block);
    const uint8_t* begin = arena_.data();
    if (p < begin + paragraph || p >= begin + arena_.size() || (p - begin) % paragraph != 0) {
        throw std::logic_error("free of memory that is not a conventional block");
    }
    uint8_t* header = p - paragraph;
    const uint32_t length = LoadU32(header, lengthField);
    const auto offset = static_cast<uint32_t>(header - begin);
    if (header[0] != markInUse || length < paragraph || length > arena_.size() - offset) {
        throw std::logic_error("free of a conventional block that is not allocated");
    }
    inUse_ -= length;
    if (length <= keptLimit) {
        header[0] = markKept;
        kept_[length / paragraph].push_back(offset);
        return;
    }
    Release(offset, length);
}

void ConventionalMemory::Release(uint32_t offset, uint32_t length) {
    arena_[offset] = 0;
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

void ConventionalMemory::ReleaseKept() {
    for (size_t paragraphs = 0; paragraphs < kept_.size(); ++paragraphs) {
        for (uint32_t offset : kept_[paragraphs]) {
            Release(offset, static_cast<uint32_t>(paragraphs * paragraph));
        }
        kept_[paragraphs].clear();
    }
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
