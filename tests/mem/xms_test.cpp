// The XMS manager: zero-filled blocks, moves both ways, refusals shown as
// message 34, and the traces that describe each operation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "app/context.h"
#include "mem/report.h"
#include "mem/xms.h"
#include "platform/bytes.h"
#include "rebuild/tree.h"
#include "tests/support/test_machine.h"
#include "tests/support/volume_fixture.h"

namespace {

// Direction 2 reads as ABSOLUTE, while 1 and an unknown value such as 7 both read as XMS. Offsets
// and sizes of moves are eight hex digits padded with zeros, but allocation sizes and handles are
// decimal.
TEST(Traces, FormatsAreExact) {
    TraceTransfer("LoadXMSFE:", 1024, 64, 1);
    EXPECT_STREQ(TraceText(), "LoadXMSFE:\nOffset <0x00000400>\nSize <0x00000040>\nDestination XMS");
    TraceTransfer("LoadXMSFE:", 1024, 64, 2);
    EXPECT_STREQ(TraceText(), "LoadXMSFE:\nOffset <0x00000400>\nSize <0x00000040>\nDestination ABSOLUTE");
    TraceTransfer("X", 0xFFFFFFFF, 0, 7);
    EXPECT_STREQ(TraceText(), "X\nOffset <0xFFFFFFFF>\nSize <0x00000000>\nDestination XMS");
    TraceAllocation("LoadAllGraphics", 2048, 3);
    EXPECT_STREQ(TraceText(), "LoadAllGraphics\nSize <2048> Kbytes <3>");
    TraceHandle("ExitApplication BMP:", 5);
    EXPECT_STREQ(TraceText(), "ExitApplication BMP:\nHandle (5)");
    // The longest trace the program forms fits the buffer.
    TraceTransfer("MirrorRebuiltFAT32ToFirstAndSecondFAT32 A:", 0x12345678, 0x9ABCDEF0, 2);
    EXPECT_EQ(std::strlen(TraceText()) + 1, 102u) << "with its terminator";
}

class XmsManager : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a
        // context that was not set up.
        ASSERT_TRUE(t.StartProgram());
        // The global is copied after StartProgram has succeeded, because the tests need the
        // context of the started program.
        ctx = appContext;
    }
    test::TestMachine t;
    AppContext* ctx = nullptr;
};

TEST_F(XmsManager, AllocatedBlocksAreZeroFilledByTracedKilobyteMoves) {
    // Three kilobytes are cleared by moves of 1024 bytes at offsets 0, 1024 and 2048. The trace
    // keeps the latest one, hence 0x800 and 0x400 in the text below.
    const int32_t handle = AllocateXMSMemory(ctx, 3, "test");
    ASSERT_GT(handle, 0);
    // The block is read straight from the emulated driver, so the check for zeros does not depend
    // on MoveXMSMemory.
    const auto* block = t.machine.Xms()->Block(static_cast<uint16_t>(handle));
    ASSERT_NE(block, nullptr);
    ASSERT_EQ(block->size(), 3072u);
    for (uint8_t b : *block) {
        ASSERT_EQ(b, 0);
    }
    // The last clearing move was traced at offset 2048.
    EXPECT_STREQ(TraceText(), "ClearXMSMemory:\nOffset <0x00000800>\nSize <0x00000400>\nDestination XMS");
    XmsHandle h = static_cast<XmsHandle>(handle);
    EXPECT_EQ(FreeXMSMemory(ctx, &h, "free"), 0);
    EXPECT_EQ(h, 0);
}

TEST_F(XmsManager, MovesBothWays) {
    XmsHandle h = static_cast<XmsHandle>(AllocateXMSMemory(ctx, 1, "test"));
    uint8_t out[64];
    for (int i = 0; i < 64; ++i) {
        // Values start at 1 so that the first byte written differs from the zero fill. Byte 128
        // must then be 1 and byte 127 still 0, which catches a move that lands one byte early.
        out[i] = static_cast<uint8_t>(i + 1);
    }
    ASSERT_EQ(MoveXMSMemory(ctx, out, h, 64, 128, XmsToExtended, "put"), 0);
    uint8_t back[64] = {};
    ASSERT_EQ(MoveXMSMemory(ctx, back, h, 64, 128, XmsToConventional, "get"), 0);
    EXPECT_EQ(std::memcmp(out, back, 64), 0);
    EXPECT_EQ((*t.machine.Xms()->Block(h))[128], 1);
    EXPECT_EQ((*t.machine.Xms()->Block(h))[127], 0);
    FreeXMSMemory(ctx, &h, "free");
}

TEST_F(XmsManager, RefusalsShowMessage34WithTheLabel) {
    // Each of the three refusals shows a box that waits for a key, so one key is queued for each.
    t.Keys({0x1C0D, 0x1C0D, 0x1C0D});
    XmsHandle bogus = 0x7777;
    EXPECT_EQ(FreeXMSMemory(ctx, &bogus, "label of the free"), -1);
    EXPECT_EQ(bogus, 0) << "the variable is cleared even when the driver refuses";
    // 0xFFFF asks for 65535 KB, one short of 64 MB, which is no longer free once the program has
    // taken its own blocks.
    EXPECT_EQ(AllocateXMSMemory(ctx, 0xFFFF, "label of the allocation"), -1);
    uint8_t odd[3] = {};
    XmsHandle h = static_cast<XmsHandle>(AllocateXMSMemory(ctx, 1, "test"));
    // The XMS driver moves even byte counts, so a length of 3 is refused although the handle and
    // the offset are valid.
    EXPECT_EQ(MoveXMSMemory(ctx, odd, h, 3, 0, XmsToExtended, "label of the move"), -1);
    auto boxes = t.Events("box");
    ASSERT_EQ(boxes.size(), 3u);
    for (const char* label : {"label of the free", "label of the allocation", "label of the move"}) {
        bool found = false;
        for (const auto& b : boxes) {
            found = found || (b.find("\"number\":34") != std::string::npos && b.find(label) != std::string::npos);
        }
        EXPECT_TRUE(found) << label;
    }
    // The refused move leaves the block allocated, so its handle still has to be freed.
    FreeXMSMemory(ctx, &h, "free");
}

TEST_F(XmsManager, TreeElementsGoToTheirBlockWithoutMovingTheOffsets) {
    DirectoryTree tree;
    tree.dirHandle = static_cast<XmsHandle>(AllocateXMSMemory(ctx, 1, "dir"));
    tree.fleHandle = static_cast<XmsHandle>(AllocateXMSMemory(ctx, 1, "fle"));
    tree.dirBlockOffset = 64;
    tree.fileBlockOffset = 128;
    uint8_t element[64] = {};
    element[0] = 'D';
    // Byte 11 is the attribute byte of a FAT directory entry, and 0x10 is its directory bit. It
    // sends the element to dirHandle at dirBlockOffset, while 0x20 below sends the next one to
    // fleHandle at fileBlockOffset.
    element[11] = 0x10;
    ASSERT_EQ(LoadXMSFE(ctx, element, &tree), 0);
    element[0] = 'F';
    element[11] = 0x20;
    ASSERT_EQ(LoadXMSFE(ctx, element, &tree), 0);
    // LoadXMSFE reads the offsets and leaves them as they were. A caller that stores several
    // elements has to advance them itself, or the next one overwrites the last.
    EXPECT_EQ(tree.dirBlockOffset, 64u);
    EXPECT_EQ(tree.fileBlockOffset, 128u);
    EXPECT_EQ((*t.machine.Xms()->Block(tree.dirHandle))[64], 'D');
    EXPECT_EQ((*t.machine.Xms()->Block(tree.fleHandle))[128], 'F');
    uint8_t back[64] = {};
    ASSERT_EQ(GetXMSFE(ctx, back, tree.fleHandle, 128), 0);
    EXPECT_EQ(back[0], 'F');
    EXPECT_STREQ(TraceText(), "GetXMSFE:\nOffset <0x00000080>\nSize <0x00000040>\nDestination ABSOLUTE");
}

}  // namespace

namespace {

// The transfer trace is written by hand for speed; it must read exactly as
// the formatted output would.
TEST(Traces, TransferTextIsThatOfTheFormat) {
    // The empty label tests the text without a first line, and the last label tests the cut.
    // snprintf keeps traceTextSize - 1 characters and a terminator, and the handwritten text must
    // stop at the same place.
    const char* labels[] = {"", "LoadXMSFE:", "MirrorRebuiltFAT32ToFirstAndSecondFAT32 A:",
                            "a label long enough to run past the end of the trace buffer, which holds one hundred "
                            "and twenty-eight bytes"};
    const uint32_t values[] = {0, 1, 0x400, 0xDEADBEEF, 0xFFFFFFFF};
    for (const char* label : labels) {
        for (uint32_t offset : values) {
            for (const uint16_t direction : {uint16_t{1}, uint16_t{2}, uint16_t{3}}) {
                char expected[traceTextSize];
                // The %lX conversion takes an unsigned long, which uint32_t need not be, hence the
                // casts.
                std::snprintf(expected, sizeof expected, "%s\nOffset <0x%08lX>\nSize <0x%08lX>\nDestination %s", label,
                              static_cast<unsigned long>(offset), static_cast<unsigned long>(offset ^ 0x5A5A),
                              direction == 2 ? "ABSOLUTE" : "XMS");
                // The XOR makes the size differ from the offset, so swapped fields would show:
                // offset 0x400 goes with size 0x5E5A.
                TraceTransfer(label, offset, offset ^ 0x5A5A, direction);
                EXPECT_STREQ(TraceText(), expected);
            }
        }
    }
}

// A move's text is formed when it is read, from the latest trace whatever
// its kind: an allocation or handle traced after a move replaces it, and a
// move traced after them replaces theirs.
TEST(Traces, TheTextReadIsThatOfTheLatestTrace) {
    TraceTransfer("GetXMSFE:", 0x80, 0x40, 2);
    // The move before this was not read yet. Its pending text must be dropped here, or the next
    // read would form it over the handle's text.
    TraceHandle("ExitApplication BMP:", 5);
    EXPECT_STREQ(TraceText(), "ExitApplication BMP:\nHandle (5)");
    TraceAllocation("LoadAllGraphics", 2048, 3);
    TraceTransfer("LoadXMSFE:", 1024, 64, 1);
    EXPECT_STREQ(TraceText(), "LoadXMSFE:\nOffset <0x00000400>\nSize <0x00000040>\nDestination XMS");
    EXPECT_STREQ(traceText, TraceText()) << "the text stays formed in the buffer";
    ClearTrace();
    EXPECT_STREQ(TraceText(), "");
}

// Blocks past 32 MB and past 64 MB, zero-filled all through.
TEST(XmsManagerLarge, BlocksPast64MbComeFromTheXms3FunctionsZeroFilled) {
    pc::MachineConfig config = test::DefaultConfig();
    // 300 MB leaves room for the 200 MB block beside the program's own, as the 40 MB block is
    // freed before it is requested.
    config.xmsKb = 300 * 1024;
    test::TestMachine t(config);
    ASSERT_TRUE(t.StartProgram());
    // This is taken after StartProgram because the program's own blocks already hold written data
    // that counts as host memory.
    const uint64_t hostBefore = t.machine.Xms()->HostBytes();  // the message base and the pictures
    // 200 MB is 204800 KB, more than the 65535 KB a 16-bit size can express, so the older
    // allocation call could not ask for it.
    for (const uint64_t bytes : {40ull * 1024 * 1024, 200ull * 1024 * 1024}) {
        const std::string label = std::to_string(bytes);
        const int32_t handle = AllocateTracedXMSBlock(appContext, bytes, label.c_str());
        ASSERT_GT(handle, 0) << label;
        // The driver's unwritten memory is not zero: every kilobyte was cleared.
        for (uint64_t offset : {uint64_t{0}, bytes / 2 + 1024, bytes}) {
            uint8_t back[64];
            // The buffer starts out nonzero so that a move that copied nothing cannot pass for a
            // zero-filled block.
            std::memset(back, 0xEE, sizeof back);
            ASSERT_EQ(MoveXMSMemory(appContext, back, static_cast<XmsHandle>(handle), 64, static_cast<uint32_t>(offset),
                                    XmsToConventional, "get"),
                      0);
            EXPECT_EQ(std::count(back, back + 64, 0), 64) << label << " " << offset;
        }
        EXPECT_EQ(t.machine.Xms()->HostBytes(), hostBefore) << "a cleared block takes no host memory";
        XmsHandle h = static_cast<XmsHandle>(handle);
        EXPECT_EQ(FreeXMSMemory(appContext, &h, "free"), 0);
    }
    EXPECT_TRUE(t.Events("box").empty());
}

// A capacity past 4 GB still gives no block whose end the moves' 32-bit
// offsets could not reach: the block is refused before the driver is asked.
TEST(XmsManagerLarge, ABlockPast4GbIsRefusedWithMessage34WhateverTheCapacity) {
    pc::MachineConfig config = test::DefaultConfig();
    // 8 * 1024 * 1024 KB is 8 GB, so a lack of memory cannot be the reason for the refusal.
    config.xmsKb = 8u * 1024 * 1024;
    test::TestMachine t(config);
    ASSERT_TRUE(t.StartProgram());
    const size_t handles = t.machine.Xms()->HandleCount();
    const uint32_t freeKb = t.machine.Xms()->FreeKb();
    t.Key(test::KeyAck);
    EXPECT_EQ(AllocateTracedXMSBlock(appContext, 4ull * 1024 * 1024 * 1024, "LoadCurrentFAT32"), -1);
    const auto boxes = t.Events("box");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].find("\"number\":34"), std::string::npos);
    // The size is 4294967296 / 1024 + 1 = 4194305 KB. The event text holds the newline as a
    // backslash and an n, hence the doubled backslash.
    EXPECT_NE(boxes[0].find("LoadCurrentFAT32\\nSize <4294967296> Kbytes <4194305>"), std::string::npos) << boxes[0];
    EXPECT_EQ(t.machine.Xms()->HandleCount(), handles);
    EXPECT_EQ(t.machine.Xms()->FreeKb(), freeKb);
}

TEST(XmsManagerLarge, ABlockPastTheCapacityGetsMessage34WithTheSizeItNeeds) {
    test::TestMachine t;  // 64 MB of extended memory
    ASSERT_TRUE(t.StartProgram());
    const size_t handles = t.machine.Xms()->HandleCount();
    t.Key(test::KeyAck);
    // 100 MB needs 104857600 / 1024 + 1 = 102401 KB, which is over the 65536 KB of this machine.
    // The message must give this full figure, not one cut to 16 bits.
    EXPECT_EQ(AllocateTracedXMSBlock(appContext, 100ull * 1024 * 1024, "LoadCurrentFAT32"), -1);
    const auto boxes = t.Events("box");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].find("\"number\":34"), std::string::npos);
    EXPECT_NE(boxes[0].find("LoadCurrentFAT32\\nSize <104857600> Kbytes <102401>"), std::string::npos) << boxes[0];
    // An unchanged handle count shows that the failed request leaves no handle behind.
    EXPECT_EQ(t.machine.Xms()->HandleCount(), handles);
}

}  // namespace
