// The node of the program's doubly linked lists of far pointers (the drive
// lists, the picture list).  The memory services build and free them.
#pragma once

struct ListNode {
    void* data = nullptr;
    ListNode* next = nullptr;
    ListNode* prev = nullptr;
};
