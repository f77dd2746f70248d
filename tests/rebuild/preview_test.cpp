// The preview lines of the STEP 2 screen.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/bytes.h"
#include "rebuild/preview.h"

namespace {

// Checks the date, time and whole-line texts made from raw 32-byte directory entries. Date and
// Time pack calendar values into FAT words, which the line tests store at offsets 24 and 22 of an
// entry, next to the size at 28. Time halves the seconds, so an odd second would be lost; the
// cases use even ones.
uint16_t Date(int year, int month, int day) { return static_cast<uint16_t>(((year - 1980) << 9) | (month << 5) | day); }
uint16_t Time(int h, int m, int s) { return static_cast<uint16_t>((h << 11) | (m << 5) | (s / 2)); }

TEST(Preview, DatesAndTimes) {
    struct Case {
        uint16_t date, time;
        const char* dateText;
        const char* timeText;
    } cases[] = {
        {Date(2003, 7, 4), Time(13, 45, 30), "07-04-03", "13:45:30"},
        {Date(1999, 12, 31), Time(23, 59, 58), "12-31-99", "23:59:58"},
        {Date(2000, 1, 1), Time(0, 0, 0), "01-01-00", "00:00:00"},
        {Date(2107, 6, 15), Time(12, 0, 2), "06-15-07", "12:00:02"},
    };
    for (const auto& c : cases) {
        char timeText[9], dateText[9];
        // Time comes before date in both pairs; the two words have one type, so swapped arguments
        // would still compile.
        FormatEntryDateTime(c.time, c.date, timeText, dateText);
        EXPECT_STREQ(dateText, c.dateText);
        EXPECT_STREQ(timeText, c.timeText);
    }
}

TEST(Preview, LinesKeepTheNameAsItStandsAndAlignTheSize) {
    uint8_t entry[32] = {};
    // The % must come out as a plain character, which would fail if the name were used as a format
    // string.
    std::memcpy(entry, "REPORT%1DOC", 11);
    StoreU16(entry, 22, Time(13, 45, 30));
    StoreU16(entry, 24, Date(2003, 7, 4));
    StoreU32(entry, 28, 1234);
    char line[PreviewLineSize] = {};
    FormatPreviewLine(entry, line);
    EXPECT_STREQ(line, "REPORT%1  DOC      1234    07-04-03 13:45:30");

}

// A FAT size is an unsigned 32-bit count: files of 2 GB and more are shown
// with their size, never negative.
TEST(Preview, SizesAreShownUnsigned) {
    // The first two sizes lie on either side of the signed limit; read as signed, the last would
    // show as -1.
    const struct Case {
        uint32_t size;
        const char* line;
    } cases[] = {
        {0x7FFFFFFFu, "A             2147483647    07-04-03 13:45:30"},
        {0x80000000u, "A             2147483648    07-04-03 13:45:30"},
        {0xFFFFFFFFu, "A             4294967295    07-04-03 13:45:30"},
    };
    for (const Case& c : cases) {
        uint8_t entry[32] = {};
        std::memcpy(entry, "A          ", 11);
        StoreU16(entry, 22, Time(13, 45, 30));
        StoreU16(entry, 24, Date(2003, 7, 4));
        StoreU32(entry, 28, c.size);
        char line[PreviewLineSize] = {};
        FormatPreviewLine(entry, line);
        EXPECT_STREQ(line, c.line) << c.size;
    }
}

}  // namespace
