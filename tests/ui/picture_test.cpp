// The picture store: TORVAXMS.GRP loaded into extended memory, pictures put
// on the screen by number, and screen areas saved and restored.
#include <gtest/gtest.h>

#include "app/context.h"
#include "app/main.h"
#include "mem/memory.h"
#include "platform/bytes.h"
#include "tests/ui/data_files_fixture.h"
#include "ui/draw.h"
#include "ui/picture.h"

namespace {

using test::DataDir;
using test::ScreenAtWait;

// One picture record: header and planes, pixel (x, y) of colour
// (x + 3y) mod 16.
std::vector<uint8_t> Record(uint16_t width, uint16_t height) {
    // Bytes in one row of one plane: width 10 gives 9 / 8 + 1 = 2 and width 17 gives 3. The width
    // must be at least 1, because 0 would wrap around.
    const uint32_t b = (width - 1u) / 8u + 1u;
    // The buffer starts as zeros because the loop only sets bits and never clears one.
    std::vector<uint8_t> r(PlanarImageSize(width, height), 0);
    StoreU16(r.data(), 0, width);
    StoreU16(r.data(), 2, height);
    for (uint16_t y = 0; y < height; ++y) {
        for (uint16_t x = 0; x < width; ++x) {
            const int colour = (x + 3 * y) % 16;
            for (int plane = 0; plane < 4; ++plane) {
                if ((colour >> plane) & 1) {
                    // The planes follow one another whole, and the leftmost pixel is the top bit
                    // of its byte. In a 10 by 2 picture, pixel (9, 1) has colour 12, so planes 2
                    // and 3 are set: bytes 4 + 8 + 2 + 1 = 15 and 19, each with mask 0x40. Byte 19
                    // is the last of the 20.
                    r[4 + plane * b * height + y * b + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
                }
            }
        }
    }
    return r;
}

// A header of width 0 and height 0 with no planes behind it closes the file.
std::vector<uint8_t> EndRecord() { return {0, 0, 0, 0}; }

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> all;
    for (const auto& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

// The colour of pixel (x, y) of a PlanarImage.
uint8_t ImagePixel(const uint8_t* image, int x, int y) {
    // Undoes the layout that Record writes, and serves for saved screen areas too, since they have
    // the same form. The coordinates are not checked, so x and y must lie inside the image.
    const uint16_t width = LoadU16(image, 0), height = LoadU16(image, 2);
    const uint32_t b = (width - 1u) / 8u + 1u;
    uint8_t colour = 0;
    for (int plane = 0; plane < 4; ++plane) {
        if (image[4 + plane * b * height + static_cast<uint32_t>(y) * b + static_cast<uint32_t>(x) / 8] &
            (0x80 >> (x % 8))) {
            colour = static_cast<uint8_t>(colour | (1 << plane));
        }
    }
    return colour;
}

// Copies the entries from the head of the list to its tail. The tests index the result by picture
// number, so they depend on the list being in that order.
std::vector<PictureEntry> Entries(const AppContext* ctx) {
    std::vector<PictureEntry> entries;
    for (const ListNode* n = ctx->pictureList; n != nullptr; n = n->next) {
        entries.push_back(*static_cast<const PictureEntry*>(n->data));
    }
    return entries;
}

// Starts the program on the directory's files, then replaces the picture
// file and loads it again.
int Reload(test::TestMachine& t, const DataDir& dir, const std::vector<uint8_t>& file) {
    // EXPECT is used because ASSERT cannot stand in a function that returns a value. The load's
    // own result goes back to the caller, as some tests want it to fail.
    EXPECT_TRUE(t.StartProgram());
    dir.Write(PictureFileName, file);
    test::DropPictureStore(appContext);
    return LoadAllGraphics(appContext);
}

TEST(LoadAllGraphics, EndRecordAloneGivesAnEmptyStore) {
    DataDir dir;
    test::TestMachine t(dir.Config());
    EXPECT_EQ(Reload(t, dir, EndRecord()), 0);
    EXPECT_EQ(appContext->pictureList, nullptr);
    // Even with no pictures the store owns a block of extended memory; only the list is empty.
    EXPECT_NE(appContext->pictureStoreHandle, 0);
    for (uint16_t n : {uint16_t{0}, uint16_t{1}, uint16_t{24}}) {
        EXPECT_EQ(DisplayBMP(appContext, n, 0, 0), -1);
    }
    EXPECT_TRUE(t.Events("box").empty());
}

TEST(LoadAllGraphics, PicturesLieBackToBackAndComeBackByNumber) {
    DataDir dir;
    test::TestMachine t(dir.Config());
    // The records take 20 and 64 bytes with their headers, so the second one starts at offset 20.
    ASSERT_EQ(Reload(t, dir, Join({Record(10, 2), Record(17, 5), EndRecord()})), 0);
    const auto entries = Entries(appContext);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].number, 0);
    EXPECT_EQ(entries[0].size, 20) << "4 + 4 x 2 x 2";
    EXPECT_EQ(entries[0].offset, 0u);
    EXPECT_EQ(entries[1].number, 1);
    EXPECT_EQ(entries[1].size, 4 + 4 * 3 * 5);
    EXPECT_EQ(entries[1].offset, 20u);

    // Picture 1 at an x inside a byte: exactly its pixels change.
    FillRect(90, 90, 140, 120, 7);
    // 101 is bit 5 of byte 12, so every row has to be shifted. The 17 pixels fill three bytes of
    // the record with 7 spare bits, and those must not reach the screen: x = 118 still has to be
    // 7.
    ASSERT_EQ(DisplayBMP(appContext, 1, 101, 100), 0);
    const auto source = Record(17, 5);
    // The loops go one pixel beyond the picture on each side to catch drawing outside it.
    for (int y = 99; y <= 105; ++y) {
        for (int x = 100; x <= 118; ++x) {
            const bool inside = x >= 101 && x < 118 && y >= 100 && y < 105;
            const uint8_t expected = inside ? ImagePixel(source.data(), x - 101, y - 100) : 7;
            ASSERT_EQ(t.Pixel(x, y), expected) << x << "," << y;
        }
    }
    // The end record gets no number of its own, so the numbers stop at 1.
    EXPECT_EQ(DisplayBMP(appContext, 2, 0, 0), -1);
}

TEST(LoadAllGraphics, UnknownNumberDrawsNothing) {
    test::TestMachine t;
    ASSERT_TRUE(t.StartProgram());
    std::array<std::array<uint8_t, 65536>, 4> before;
    for (int p = 0; p < 4; ++p) {
        before[p] = t.machine.Video().Plane(p);
    }
    // The build file holds numbers 0 to 24, which makes 25 the first unknown one.
    EXPECT_EQ(DisplayBMP(appContext, 25, 0, 0), -1);
    EXPECT_EQ(DisplayBMP(appContext, 0xFFFF, 0, 0), -1);
    for (int p = 0; p < 4; ++p) {
        EXPECT_EQ(t.machine.Video().Plane(p), before[p]);
    }
}

TEST(LoadAllGraphics, DamagedFilesAreReported) {
    std::vector<uint8_t> oversized(4);
    StoreU16(oversized.data(), 0, 640);
    StoreU16(oversized.data(), 2, 300);  // 4 + 4 x 80 x 300 = 96,004 bytes
    // Cut to 16 bits, 96,004 would become 30,468, and the file has that much data. The record can
    // therefore be refused only by looking at the full size, not because the file runs out.
    oversized.resize(200000, 0x55);      // more than enough data behind it
    const auto truncated = Join({Record(10, 2), Record(17, 5)});
    struct Case {
        const char* what;
        std::vector<uint8_t> file;
        uint16_t reason;
        const char* format;
        // For reason 2 this is the number of the picture whose header failed, counted from 0; for
        // reason 3 it is the full size of the record. The file that is cut short has 57 of the
        // second picture's 64 bytes.
        int value;
        size_t pictures;  // pictures loaded before the failure
    } cases[] = {
        {"no end record", Join({Record(10, 2), Record(17, 5)}), 2, "Could not read %s header for ID %d.", 2, 2},
        {"half a header", Join({Record(10, 2), {8, 0}}), 2, "Could not read %s header for ID %d.", 1, 1},
        {"data cut short", std::vector<uint8_t>(truncated.begin(), truncated.end() - 7), 3,
         "Could not read %s header for file size of %d.", 64, 1},
        {"record over 65,535 bytes", oversized, 2, "Could not read %s header for ID %d.", 0, 0},
    };
    for (const auto& c : cases) {
        const auto expected = test::ExpectedReport("LoadAllGraphics", c.reason, c.format, {PictureFileName, c.value});
        DataDir dir;
        ScreenAtWait t(dir.Config());
        t.Key(KeyEnter);  // closes the report
        EXPECT_EQ(Reload(t, dir, c.file), -1) << c.what;
        EXPECT_TRUE(test::ShowsReport(t, expected)) << c.what;
        // A failed load does not empty the list: the pictures read before the damage are still in
        // it.
        EXPECT_EQ(Entries(appContext).size(), c.pictures) << c.what;
        EXPECT_EQ(t.InputLeft(), 0u) << c.what;
        EXPECT_TRUE(t.Events("box").empty()) << c.what;
    }
}

TEST(LoadAllGraphics, MissingFileIsReported) {
    const auto expected = test::ExpectedReport("LoadAllGraphics", 1, "Could not open %s.", {PictureFileName});
    DataDir dir;
    ScreenAtWait t(dir.Config());
    ASSERT_TRUE(t.StartProgram());
    // The file goes only after the program has started, because the start itself fails without it,
    // as the next test shows.
    dir.Remove(PictureFileName);
    test::DropPictureStore(appContext);
    t.Key(KeyEnter);
    EXPECT_EQ(LoadAllGraphics(appContext), -1);
    EXPECT_TRUE(test::ShowsReport(t, expected));
    EXPECT_EQ(appContext->pictureStoreHandle, 0) << "nothing allocated before the file is open";
}

TEST(LoadAllGraphics, StartUpStopsWithoutThePictureFile) {
    DataDir dir;
    // Removed before the program runs, so the failure comes from the start itself and ends in its
    // exit status.
    dir.Remove(PictureFileName);
    test::TestMachine t(dir.Config());
    t.Key(KeyEnter);
    EXPECT_EQ(t.RunProgram(), StartFailedStatus);
    EXPECT_NE(t.Console().find("Could not initialize application\n"), std::string::npos) << t.Console();
}

TEST(LoadAllGraphics, BuildFileHoldsEveryPictureTheScreensDraw) {
    test::TestMachine t;
    ASSERT_TRUE(t.StartProgram());
    const auto entries = Entries(appContext);
    ASSERT_EQ(entries.size(), 25u);
    uint32_t offset = 0;
    for (const auto& e : entries) {
        // Each picture must begin where the one before it ended, with no gap. The sum is then also
        // the file's length without the end record.
        EXPECT_EQ(e.offset, offset);
        offset += e.size;
    }
    const auto file = test::ReadDataFile(PictureFileName);
    ASSERT_EQ(file.size(), offset + 4) << "25 pictures and the end record";
    // Offsets in the store serve as offsets in the file here, because the records are kept whole,
    // headers included, and in the same order.
    auto size = [&](size_t n) {
        const uint8_t* r = file.data() + entries[n].offset;
        return std::pair<int, int>{LoadU16(r, 0), LoadU16(r, 2)};
    };
    for (size_t n : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 13}) {
        EXPECT_EQ(size(n), (std::pair<int, int>{82, 81})) << "step button " << n;
    }
    for (size_t n : {16, 17, 20, 21, 22, 23}) {
        EXPECT_EQ(size(n), (std::pair<int, int>{44, 42})) << "STEP 2 button " << n;
    }
    EXPECT_EQ(size(24), (std::pair<int, int>{480, 136}));

    // The background as the main screen shows it, and a pressed button
    // that differs from its normal picture.
    ASSERT_EQ(DisplayBMP(appContext, 24, 80, 50), 0);
    const uint8_t* background = file.data() + entries[24].offset;
    // Steps of 5 rows and 3 columns test 28 x 160 = 4,480 of the 65,280 pixels.
    for (int y = 0; y < 136; y += 5) {
        for (int x = 0; x < 480; x += 3) {
            ASSERT_EQ(t.Pixel(80 + x, 50 + y), ImagePixel(background, x, y)) << x << "," << y;
        }
    }
    // A normal picture has an even number and its pressed form the next one. The comparison reads
    // as many bytes from both, which holds because the checks above gave the two the same
    // dimensions.
    for (size_t n : {0, 2, 4, 6, 8, 12, 16, 20, 22}) {
        const uint8_t* normal = file.data() + entries[n].offset;
        const uint8_t* pressed = file.data() + entries[n + 1].offset;
        EXPECT_FALSE(std::equal(normal, normal + entries[n].size, pressed)) << "picture " << n;
    }
}

TEST(SaveScreenArea, SavesOnePixelNarrowerAndRestoresExactly) {
    test::TestMachine t;
    ASSERT_TRUE(t.StartProgram());
    // Neighbouring columns get different colours, so an area saved or put back one pixel to the
    // side would be noticed.
    for (int x = 95; x < 130; ++x) {
        FillRect(static_cast<int16_t>(x), 95, static_cast<int16_t>(x), 115, static_cast<uint8_t>(x % 16));
    }
    const uint32_t before = t.machine.LowMemory().BytesInUse();
    uint8_t* image = SaveScreenArea(100, 100, 120, 110);
    ASSERT_NE(image, nullptr);
    // The right and bottom coordinates are not part of the area, and one more column is lost: 120
    // - 100 - 1 = 19 wide, but 110 - 100 = 10 high.
    EXPECT_EQ(LoadU16(image, 0), 19);
    EXPECT_EQ(LoadU16(image, 2), 10);
    EXPECT_EQ(PlanarImageSize(19, 10), 124u) << "10 x 3 x 4 + 4";
    for (int x = 0; x < 19; ++x) {
        EXPECT_EQ(ImagePixel(image, x, 9), (100 + x) % 16);
    }
    // Painting over more than the saved area shows where the restored image ends. Column 119 and
    // row 110 lie within the coordinates given above but stay 3, since they were not saved.
    FillRect(90, 90, 140, 120, 3);
    RestoreScreenArea(100, 100, image);
    for (int y = 99; y <= 110; ++y) {
        for (int x = 99; x <= 120; ++x) {
            const bool inside = x >= 100 && x <= 118 && y >= 100 && y <= 109;
            ASSERT_EQ(t.Pixel(x, y), inside ? x % 16 : 3) << x << "," << y;
        }
    }
    EXPECT_EQ(t.machine.LowMemory().BytesInUse(), before) << "the image is freed";
}

TEST(SaveScreenArea, AreaLargerThanABlockIsRefused) {
    test::TestMachine t;
    ASSERT_TRUE(t.StartProgram());
    const uint32_t before = t.machine.LowMemory().BytesInUse();
    // 639 pixels take 80 bytes a row, so the image would need 4 x 80 x 480 + 4 = 153,604 bytes.
    // The refusal must not leave anything allocated.
    EXPECT_EQ(SaveScreenArea(0, 0, 640, 480), nullptr);
    EXPECT_EQ(t.machine.LowMemory().BytesInUse(), before);
    RestoreScreenArea(0, 0, nullptr);  // nothing saved, nothing restored
}

}  // namespace
