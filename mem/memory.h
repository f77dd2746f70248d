// Zero-filled blocks of conventional memory that report their own failure,
// and the doubly linked lists of far pointers that own their items.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "core/list.h"

// One block of an `AllocateBlocks` call: the caller's pointer slot and the
// size in bytes.
template <class T>
struct BlockSlot {
    T*& slot;
    uint16_t size;
};

template <class T>
BlockSlot<T> Slot(T*& slot, uint16_t size) {
    return BlockSlot<T>{slot, size};
}

// Allocates one zero-filled block; null after message 23 with the size.
void* AllocateOneBlock(uint16_t size);

// Allocates every block in argument order.  On the first failure message 23
// names its size and -1 is returned at once: earlier slots keep their
// blocks, later slots are not touched.
template <class... T>
[[nodiscard]] int AllocateBlocks(BlockSlot<T>... blocks) {
    bool ok = (((blocks.slot = static_cast<T*>(AllocateOneBlock(blocks.size))) != nullptr) && ...);
    return ok ? 0 : -1;
}

// Gives every block back in argument order; null pointers are skipped.
void FreeBlocks(std::initializer_list<const void*> blocks);

[[nodiscard]] int ListAppend(ListNode** head, void* item);
ListNode* ListLast(ListNode* head);
void ListRemoveAt(ListNode** head, uint16_t position);
void ListFreeAll(ListNode* head);
