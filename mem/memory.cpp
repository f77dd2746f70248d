#include "mem/memory.h"

#include "core/context.h"
#include "platform/seam.h"
#include "ui/message.h"

namespace {
// True while message 23 is on its way to the screen.  The box needs memory
// of its own; when that fails too, the failure is not reported again, so a
// shortage ends in one message instead of an endless chain of them.
bool reportingShortage = false;

struct ShortageReport {
    ShortageReport() { reportingShortage = true; }
    ~ShortageReport() { reportingShortage = false; }
    ShortageReport(const ShortageReport&) = delete;
    ShortageReport& operator=(const ShortageReport&) = delete;
};
}  // namespace

void* AllocateOneBlock(uint16_t size) {
    void* block = pc::FarMalloc(size);
    if (block == nullptr && !reportingShortage) {
        ShortageReport report;
        ProcessGeneralMessages(MsgLowMemoryAllocation, BoxAcknowledge, nullptr, {static_cast<int>(size)});
    }
    return block;
}

void FreeBlocks(std::initializer_list<const void*> blocks) {
    for (const void* block : blocks) {
        if (block != nullptr) {
            pc::FarFree(const_cast<void*>(block));
        }
    }
}

int ListAppend(ListNode** head, void* item) {
    ListNode* last = *head == nullptr ? nullptr : ListLast(*head);
    ListNode* node = nullptr;
    if (AllocateBlocks(Slot(node, sizeof(ListNode))) != 0) {
        return -1;
    }
    node->data = item;
    node->next = nullptr;
    node->prev = last;
    if (last == nullptr) {
        *head = node;
    } else {
        last->next = node;
    }
    return 0;
}

ListNode* ListLast(ListNode* head) {
    while (head->next != nullptr) {
        head = head->next;
    }
    return head;
}

void ListRemoveAt(ListNode** head, uint16_t position) {
    ListNode* node = *head;
    for (uint16_t i = 0; i < position && node != nullptr; ++i) {
        node = node->next;
    }
    if (node == nullptr) {
        return;  // no node at that position
    }
    if (node->prev == nullptr) {
        *head = node->next;
    } else {
        node->prev->next = node->next;
    }
    if (node->next != nullptr) {
        node->next->prev = node->prev;
    }
    FreeBlocks({node->data, node});
}

void ListFreeAll(ListNode* head) {
    while (head != nullptr) {
        ListNode* next = head->next;
        FreeBlocks({head->data, head});
        head = next;
    }
}
