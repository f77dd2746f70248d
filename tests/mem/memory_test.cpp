// Zero-filled blocks that report their own failure, and the lists.
#include <gtest/gtest.h>

#include "app/context.h"
#include "mem/memory.h"
#include "tests/support/test_machine.h"

namespace {

// With 40000 bytes left, the 100-byte request fits and the 50000-byte one cannot. The slots are
// served in argument order and the work stops at the first shortage, so what was already allocated
// stays with the caller.
TEST(AllocateBlocks, FailingSecondPairKeepsTheFirstAndReportsTheSize) {
    test::TestMachine t;
    ASSERT_TRUE(t.StartProgram());
    test::LeaveLowMemoryFree(t.machine, 40000);
    t.Key(0x1C0D);  // acknowledges message 23
    uint8_t* first = nullptr;
    // Addresses 1 and 2 are markers, not memory to read. They tell a slot that was set to null
    // from one that was left alone.
    uint8_t* second = reinterpret_cast<uint8_t*>(1);
    uint8_t* third = reinterpret_cast<uint8_t*>(2);
    int result = 0;
    try {
        result = AllocateBlocks(Slot(first, 100), Slot(second, 50000), Slot(third, 10));
    } catch (const pc::ProgramExit& e) {
        FAIL() << "exit " << e.status << t.Console();
    } catch (const pc::InputExhausted&) {
        FAIL() << "input exhausted";
    }
    EXPECT_EQ(result, -1);
    ASSERT_NE(first, nullptr);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(first[i], 0);
    }
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(third, reinterpret_cast<uint8_t*>(2)) << "a later slot is not touched";
    auto boxes = t.Events("box");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].find("\"number\":23"), std::string::npos);
    EXPECT_NE(boxes[0].find("50000"), std::string::npos);
    // A failed call does not roll back, so the caller still owns the first block and must free it.
    // The null entry stands for the slot that failed.
    FreeBlocks({first, nullptr});
}

TEST(AllocateBlocks, NoPairsAllocatesNothing) {
    test::TestMachine t;
    const uint32_t before = t.machine.LowMemory().BytesInUse();
    EXPECT_EQ(AllocateBlocks(), 0);
    EXPECT_EQ(t.machine.LowMemory().BytesInUse(), before);
}

TEST(AllocateBlocks, ShortageBeforeTheMessageBaseFailsQuietly) {
    pc::MachineConfig config = test::DefaultConfig();
    config.lowKb = 1;
    test::TestMachine t(config);
    ResetProgramState();
    uint8_t* big = nullptr;
    // With 1 KB of low memory, 4000 bytes cannot fit. The program was not started here, so the
    // return value and the null pointer are the whole report.
    EXPECT_EQ(AllocateBlocks(Slot(big, 4000)), -1);
    EXPECT_EQ(big, nullptr);
    EXPECT_TRUE(t.Events("box").empty());
}

int* NewItem(int v) {
    int* p = nullptr;
    // This is EXPECT and not ASSERT because the fatal form returns without a value, which does not
    // compile in a function that returns a pointer.
    EXPECT_EQ(AllocateBlocks(Slot(p, sizeof(int))), 0);
    *p = v;
    return p;
}

std::vector<int> Items(ListNode* head) {
    std::vector<int> out;
    for (ListNode* n = head; n; n = n->next) {
        out.push_back(*static_cast<int*>(n->data));
        // The last node has no successor whose back link could be compared.
        if (n->next) {
            EXPECT_EQ(n->next->prev, n);
        }
    }
    return out;
}

TEST(List, AppendRemoveAndFreeKeepTheLinks) {
    test::TestMachine t;
    const uint32_t before = t.machine.LowMemory().BytesInUse();
    ListNode* head = nullptr;
    ASSERT_EQ(ListAppend(&head, NewItem(1)), 0);
    EXPECT_EQ(head->prev, nullptr);
    EXPECT_EQ(head->next, nullptr);
    ASSERT_EQ(ListAppend(&head, NewItem(2)), 0);
    ASSERT_EQ(ListAppend(&head, NewItem(3)), 0);
    EXPECT_EQ(Items(head), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(*static_cast<int*>(ListLast(head)->data), 3);

    ListRemoveAt(&head, 2);  // the last node
    EXPECT_EQ(Items(head), (std::vector<int>{1, 2}));
    EXPECT_EQ(head->next->next, nullptr);
    ListRemoveAt(&head, 0);
    EXPECT_EQ(Items(head), (std::vector<int>{2}));
    EXPECT_EQ(head->prev, nullptr);
    ListRemoveAt(&head, 0);
    EXPECT_EQ(head, nullptr);

    ASSERT_EQ(ListAppend(&head, NewItem(4)), 0);
    ASSERT_EQ(ListAppend(&head, NewItem(5)), 0);
    ListRemoveAt(&head, 1);
    EXPECT_EQ(Items(head), (std::vector<int>{4}));
    ListFreeAll(head);
    ListFreeAll(nullptr);
    // The test frees no item itself, so the count returns to its start just when ListRemoveAt and
    // ListFreeAll release both the node and its data.
    EXPECT_EQ(t.machine.LowMemory().BytesInUse(), before) << "nodes and items are freed";
}

}  // namespace
