// The directory tree in extended memory: the entry validator and accessors,
// both builders on volumes of every FAT kind (order, grouping, filters),
// and the guard that stops walks over looping or self-referring directories.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "rebuild/tree.h"
#include "tests/support/params.h"
#include "tests/volume/fat_fixture.h"
#include "ui/text.h"
#include "volume/fat_image.h"

namespace {

using diskimage::FatBits;
using fattest::FatMachine;
using test::MakeFatDisk;

// ---- entries ----

std::array<uint8_t, 32> Entry(const char* name11, uint8_t attributes, uint32_t cluster, uint32_t size) {
    std::array<uint8_t, 32> e{};
    // Copies exactly 11 bytes, so the literal must hold 8 name and 3 extension characters with
    // their blanks. A null byte among them is copied like the others.
    std::memcpy(e.data(), name11, 11);
    e[EntryAttributes] = attributes;
    // The stamp is a sound one, 15 June 1998 at 12:30:20, so a case that changes something else
    // gets no date or time flag. Seconds are stored halved: 10 stands for 20.
    StoreU16(e.data(), EntryTime, static_cast<uint16_t>((12 << 11) | (30 << 5) | 10));
    StoreU16(e.data(), EntryDate, static_cast<uint16_t>(((1998 - 1980) << 9) | (6 << 5) | 15));
    SetEntryCluster(e.data(), cluster);
    StoreU32(e.data(), EntrySize, size);
    return e;
}

// Replaces the whole date word and checks no range, so day 0 or month 13 can be stored. Month 13
// still fits its four bits; a month above 15 would spill into the year.
void SetDate(std::array<uint8_t, 32>& e, int year, int month, int day) {
    StoreU16(e.data(), EntryDate, static_cast<uint16_t>(((year - 1980) << 9) | (month << 5) | day));
}

// The last argument is the stored count of two-second steps, not seconds: 31 stands for 62. Hour
// 24 and minute 60 also fit their fields of five and six bits, so out-of-range times can be
// written without disturbing their neighbours.
void SetTime(std::array<uint8_t, 32>& e, int hours, int minutes, int seconds2) {
    StoreU16(e.data(), EntryTime, static_cast<uint16_t>((hours << 11) | (minutes << 5) | seconds2));
}

// Holds two expected flag words for one entry, because the FAT95 validator takes a 16-bit cluster
// number and the FAT32 one takes both words.
struct FlagCase {
    const char* what;
    std::array<uint8_t, 32> entry;
    uint32_t flags95;
    uint32_t flags32;
};

// Starts from sound entries and changes little in each case, so that the expected word can be
// exact: a flag too many fails as surely as a missing one.
std::vector<FlagCase> FlagCases() {
    std::vector<FlagCase> cases;
    // The entry is taken by value, so the shared variable e can be changed again after each call
    // without touching the cases already stored.
    const auto add = [&](const char* what, std::array<uint8_t, 32> e, uint32_t f95, uint32_t f32) {
        cases.push_back({what, e, f95, f32});
    };
    const auto file = Entry("FILE    TXT", 0x20, 5, 100);
    add("sound file", file, 0, 0);
    add("sound directory", Entry("DIR        ", 0x10, 7, 0), 0, 0);
    add("empty file without a cluster", Entry("EMPTY      ", 0x20, 0, 0), 0, 0);
    // Data clusters are numbered from 2, so cluster 1 with 100 bytes of content is a fault. The
    // empty file above has cluster 0 and no flag, as it needs no cluster.
    add("size without a cluster", Entry("FILE    TXT", 0x20, 1, 100), EntryFlagNoCluster, EntryFlagNoCluster);
    // FAT32 takes the high word too: 80000005h is below 2 as a signed
    // number; the FAT16 form sees cluster 5.
    add("cluster with bit 31", Entry("FILE    TXT", 0x20, 0x80000005, 100), 0, EntryFlagNoCluster);
    // The reverse of the case before: the low word is 0, so the FAT16 form finds no cluster, while
    // FAT32 reads 10000h, a number above 2.
    add("high word only", Entry("FILE    TXT", 0x20, 0x00010000, 100), EntryFlagNoCluster, 0);
    add("label with a size", Entry("MY LABEL   ", 0x08, 0, 100), EntryFlagSizedNonFile, EntryFlagSizedNonFile);
    add("directory with a size", Entry("DIR        ", 0x10, 7, 100), EntryFlagSizedNonFile, EntryFlagSizedNonFile);
    add("size of 2 GB", Entry("FILE    TXT", 0x20, 5, 0x80000000), EntryFlagHugeSize, EntryFlagHugeSize);
    add("blank first character", Entry(" ILE    TXT", 0x20, 5, 1), EntryFlagBadName, EntryFlagBadName);
    // Blanks may pad the end of the name but not stand before a further character; the next case
    // has the same four places filled and passes.
    add("embedded blank", Entry("AB CD   TXT", 0x20, 5, 1), EntryFlagBadName, EntryFlagBadName);
    add("four letters padded", Entry("ABCD    TXT", 0x20, 5, 1), 0, 0);
    add("05h first",
        Entry("\x05"
              "BCD    TXT",
              0x20, 5, 1),
        0, 0);
    add("E5h inside the name",
        Entry("A\xE5"
              "CD    TXT",
              0x20, 5, 1),
        0, 0);
    // The same byte that passes inside the name is refused in the extension, so the two parts
    // cannot share one check unchanged.
    add("E5h in the extension", Entry("ABCD    T\xE5X", 0x20, 5, 1), EntryFlagBadName, EntryFlagBadName);
    add("character 80h",
        Entry("AB\x80"
              "D    TXT",
              0x20, 5, 1),
        EntryFlagBadName, EntryFlagBadName);
    add("star", Entry("AB*D    TXT", 0x20, 5, 1), EntryFlagBadName, EntryFlagBadName);
    add("point", Entry("AB.D    TXT", 0x20, 5, 1), EntryFlagBadName, EntryFlagBadName);
    add("lower case name", Entry("aBCD    TXT", 0x20, 5, 1), EntryFlagLowerCase, EntryFlagLowerCase);
    add("lower case extension", Entry("ABCD    TxT", 0x20, 5, 1), EntryFlagLowerCase, EntryFlagLowerCase);
    // Only the first offending character counts: a lower-case letter ahead
    // of a bad one.
    add("first offence counts", Entry("aB*D    TXT", 0x20, 5, 1), EntryFlagLowerCase, EntryFlagLowerCase);
    add("blank inside the extension", Entry("ABCD    T X", 0x20, 5, 1), EntryFlagBadName, EntryFlagBadName);
    // A volume label may have a blank between its words; the same pattern in a file name sets
    // EntryFlagBadName.
    add("label with blanks", Entry("MY LABEL   ", 0x08, 0, 0), 0, 0);
    auto e = file;
    SetDate(e, 1998, 6, 0);
    add("day 0", e, EntryFlagDayZero, EntryFlagDayZero);
    SetDate(e, 1998, 0, 0);
    add("month 0 ends the date checks", e, EntryFlagDayZero | EntryFlagMonthZero,
        EntryFlagDayZero | EntryFlagMonthZero);
    // Month 13 has no length to compare day 31 with, so the month flag stands alone.
    SetDate(e, 1998, 13, 31);
    add("month 13", e, EntryFlagMonthHigh, EntryFlagMonthHigh);
    SetDate(e, 1998, 4, 31);
    add("31 April", e, EntryFlagDayHigh, EntryFlagDayHigh);
    // 1997 is no leap year, yet 29 February passes: the day limit for February is 29 whatever the
    // year. Day 30 in the next case is the first one refused.
    SetDate(e, 1997, 2, 29);
    add("29 February", e, 0, 0);
    SetDate(e, 1998, 2, 30);
    add("30 February", e, EntryFlagDayHigh, EntryFlagDayHigh);
    // 2107 is 1980 + 127, the largest year that the seven bits can hold.
    SetDate(e, 2107, 12, 31);
    add("the latest year", e, 0, 0);
    // Goes back to the sound entry so that the time cases start without leftovers from the date
    // cases.
    e = file;
    SetTime(e, 23, 59, 30);
    add("last second", e, 0, 0);
    SetTime(e, 12, 0, 31);
    add("seconds 62", e, EntryFlagSecondsHigh, EntryFlagSecondsHigh);
    SetTime(e, 12, 60, 0);
    add("minute 60", e, EntryFlagMinutesHigh, EntryFlagMinutesHigh);
    SetTime(e, 24, 0, 0);
    add("hour 24", e, EntryFlagHoursHigh, EntryFlagHoursHigh);
    // The name, the size and the date would each set a flag in a short entry. In a long-name entry
    // these bytes hold parts of the name, so the validator must leave before it looks at them.
    auto lfn = Entry("a*b.c      ", AttrLongName, 0, 0x80000000);
    SetDate(lfn, 1998, 0, 0);
    add("long name sets nothing", lfn, 0, 0);
    return cases;
}

TEST(EntryValidator, SetsEachFlagForItsFault) {
    for (const FlagCase& c : FlagCases()) {
        // Both words start at 0 because the validators add bits to what they find there; reusing a
        // word would carry flags from one case to the next.
        uint32_t flags95 = 0;
        uint32_t flags32 = 0;
        ValidateDirEntry95(c.entry.data(), &flags95);
        ValidateDirEntry32(c.entry.data(), &flags32);
        EXPECT_EQ(flags95, c.flags95) << c.what;
        EXPECT_EQ(flags32, c.flags32) << c.what;
    }
}

TEST(EntryValidator, OrsIntoTheCallersWord) {
    auto e = Entry("aBCD    TXT", 0x20, 5, 1);
    // The entry's time is sound, so the hour flag can come from this preset alone. Its survival
    // shows that a caller has to clear the word before a fresh check.
    uint32_t flags = EntryFlagHoursHigh;
    ValidateDirEntry95(e.data(), &flags);
    EXPECT_EQ(flags, EntryFlagHoursHigh | EntryFlagLowerCase);
}

TEST(EntryValidator, DecodesTheStamp) {
    auto e = Entry("NAME    EXT", 0x20, 5, 1);
    SetDate(e, 2001, 9, 11);
    SetTime(e, 8, 46, 20);
    EntryStamp s{};
    DecodeEntryStamp(e.data(), &s);
    EXPECT_STREQ(s.name, "NAME    ");
    EXPECT_STREQ(s.extension, "EXT");
    EXPECT_EQ(s.year, 2001);
    EXPECT_EQ(s.month, 9);
    EXPECT_EQ(s.day, 11);
    EXPECT_EQ(s.hours, 8);
    EXPECT_EQ(s.minutes, 46);
    // Seconds stay in two-second steps: 20 here is 40 seconds on the clock. The year, in contrast,
    // already has 1980 added.
    EXPECT_EQ(s.seconds2, 20);
}

TEST(EntryAccess, ShortNamesClustersAndElementReset) {
    // The first byte 0 would be an end mark in a directory, but the test for a short name goes by
    // the attributes and the low cluster word.
    auto e = Entry("\0BCD    TXT", AttrLongName, 0, 0);
    EXPECT_FALSE(IsShortNameEntry(e.data()));  // whatever its first byte
    // A long-name entry has 0 in the low cluster word. With 5 there the entry counts as a short
    // one in spite of its attributes.
    StoreU16(e.data(), EntryClusterLow, 5);
    EXPECT_TRUE(IsShortNameEntry(e.data()));
    // 0Eh lacks one bit of the long-name value 0Fh, so the entry is short even with cluster 0: the
    // attribute bits have to match together.
    e[EntryAttributes] = 0x0E;
    StoreU16(e.data(), EntryClusterLow, 0);
    EXPECT_TRUE(IsShortNameEntry(e.data()));

    uint8_t element[64];
    // Fills the element with a value other than 0, so that bytes the calls below clear can be told
    // from bytes they leave alone.
    std::memset(element, 0xAA, sizeof element);
    SetEntryCluster(element, 0x12345678);
    EXPECT_EQ(LoadU16(element, EntryClusterHigh), 0x1234);
    EXPECT_EQ(LoadU16(element, EntryClusterLow), 0x5678);
    EXPECT_EQ(GetEntryCluster(element), 0x12345678u);
    ResetTreeElement(element, 3);
    EXPECT_EQ(LoadU32(element, ElementFileGroupOffset), 0u);
    EXPECT_EQ(LoadU32(element, ElementReserved48), 0u);
    EXPECT_EQ(LoadU16(element, ElementFileGroupCount), 0);
    EXPECT_EQ(LoadU16(element, ElementDepth), 3);
    EXPECT_EQ(element[36], 0xAA);  // the other reserved bytes are left alone
}

// ---- trees ----

struct Element {
    // The 11 raw characters with their padding and without a point, as in "A1      TXT".
    std::string name;
    uint8_t attributes;
    uint32_t cluster;
    uint32_t size;
    // Byte offset in the file block of the directory's first file, in steps of 64.
    uint32_t fileGroupOffset;
    // Levels below the root, which has 0. Set for directories; it stays 0 in a file's element.
    uint16_t depth;
    // Files stored directly in this directory, without those of its subdirectories.
    uint16_t fileGroupCount;
};

// Decodes the first count elements of 64 bytes into copies that outlive the block. The handle must
// still be allocated and the block must hold count * 64 bytes. On FAT12 and FAT16 the cluster is
// the low word alone, hence the fat32 switch.
std::vector<Element> Elements(FatMachine& m, XmsHandle handle, uint32_t count, bool fat32) {
    std::vector<Element> out;
    const auto& block = m.Block(handle);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* p = block.data() + i * 64;
        out.push_back(Element{std::string(reinterpret_cast<const char*>(p), 11), p[EntryAttributes],
                              fat32 ? GetEntryCluster(p) : LoadU16(p, EntryClusterLow), LoadU32(p, EntrySize),
                              LoadU32(p, ElementFileGroupOffset), LoadU16(p, ElementDepth),
                              LoadU16(p, ElementFileGroupCount)});
    }
    return out;
}

// Keeps the stored order, so comparing the result with a list checks the sequence as well as the
// names.
std::vector<std::string> Names(const std::vector<Element>& elements) {
    std::vector<std::string> names;
    for (const auto& e : elements) {
        names.push_back(e.name);
    }
    return names;
}

// Builds the tree with the FAT image loaded, as the checks do.
struct BuiltTree {
    DirectoryTree tree{};
    // Differs from 0, the result of a successful build, until the builder has returned.
    int result = -1;
    std::vector<Element> dirs;
    std::vector<Element> files;
};

// Picks loader and builder by the drive's kind, as the two must belong together, and copies the
// elements out for the tests. The tree and the FAT image stay allocated, so each test ends with
// Release, after a failed build too.
BuiltTree Build(FatMachine& m) {
    BuiltTree b;
    const bool fat32 = m.drive.kind == KindFat32;
    EXPECT_EQ(fat32 ? LoadCurrentFAT32(m.ctx(), &m.drive) : LoadCurrentFAT95(m.ctx(), &m.drive), 0);
    b.result = fat32 ? CreateFAT32FileTree(m.ctx(), &m.drive, &b.tree) : Create95FileTree(m.ctx(), &m.drive, &b.tree);
    // Handle 0 means that no block was allocated, so there is nothing to decode. The block offset
    // is the number of bytes filled: 256 / 64 gives 4 elements. It is used instead of the totals
    // because those can count entries that were not stored.
    if (b.tree.dirHandle != 0) {
        b.dirs = Elements(m, b.tree.dirHandle, b.tree.dirBlockOffset / 64, fat32);
    }
    if (b.tree.fleHandle != 0) {
        b.files = Elements(m, b.tree.fleHandle, b.tree.fileBlockOffset / 64, fat32);
    }
    return b;
}

void Release(FatMachine& m, BuiltTree& b) {
    // Freeing must also set the handles to 0, which the checks below rely on. The vectors in b are
    // copies and stay readable.
    ClearTreeXMSMemory(m.ctx(), &b.tree);
    EXPECT_EQ(b.tree.fleHandle, 0);
    EXPECT_EQ(b.tree.dirHandle, 0);
    UnLoadCurrentFAT(m.ctx(), &m.drive);
}

TEST(DirectoryTree, AnEmptyVolumeHasTheRootAlone) {
    for (const FatBits bits : {FatBits::Fat16, FatBits::Fat32}) {
        auto disk = MakeFatDisk(bits);
        FatMachine m(*disk, test::KindOf(bits));
        BuiltTree b = Build(m);
        ASSERT_EQ(b.result, 0);
        EXPECT_EQ(b.tree.fileTotal, 0u);
        EXPECT_EQ(b.tree.dirTotal, 1u);
        // The file block is allocated even when no file goes into it, so a handle other than 0
        // does not mean that there are files.
        EXPECT_EQ(m.Block(b.tree.fleHandle).size(), 1024u);
        ASSERT_EQ(b.dirs.size(), 1u);
        // A FAT root has no directory entry of its own to copy, so the builder has to supply the
        // name, and the two builders supply different ones.
        EXPECT_EQ(b.dirs[0].name, bits == FatBits::Fat32 ? "TORVALITE  " : "\\          ");
        EXPECT_EQ(b.dirs[0].attributes, AttrDirectory);
        // The FAT12 and FAT16 root is a fixed area outside the clusters, shown as cluster 0; on
        // FAT32 it is a cluster chain like any other directory.
        EXPECT_EQ(b.dirs[0].cluster, bits == FatBits::Fat32 ? disk->fat.layout.rootCluster : 0u);
        EXPECT_EQ(b.dirs[0].fileGroupCount, 0);
        EXPECT_EQ(b.tree.lfnHandle, 0);
        EXPECT_EQ(b.tree.dstHandle, 0);
        Release(m, b);
    }
}

class TreeKinds : public ::testing::TestWithParam<FatBits> {};

TEST_P(TreeKinds, DirectoriesInPreOrderWithTheirFilesGrouped) {
    const FatBits bits = GetParam();
    auto disk = MakeFatDisk(bits);
    disk->AddFile("R1.TXT", 10);
    disk->AddDirectory("A");
    disk->AddFile("A/A1.TXT", 5000);
    disk->AddFile("A/B/B1.TXT", 0);
    disk->AddFile("A/B/B2.TXT", 700);
    disk->AddFile("A/A2.TXT", 1);
    disk->AddDirectory("C");
    // R2 is added after A and C, and A2 after B, so files and subdirectories are mixed on the
    // disk. Grouping by directory then has to change the order, which a builder that merely copied
    // entries would not do.
    disk->AddFile("R2.TXT", 20);
    std::string error;
    // The label lies in the root like a file or directory but is neither: the totals below stay at
    // 4 and 6.
    ASSERT_TRUE(diskimage::AddDirectory(disk->fat, "LABEL", error, {{}, diskimage::kAttrLabel})) << error;

    FatMachine m(*disk, test::KindOf(bits));
    BuiltTree b = Build(m);
    ASSERT_EQ(b.result, 0);
    EXPECT_EQ(b.tree.dirTotal, 4u);
    EXPECT_EQ(b.tree.fileTotal, 6u);
    // The root's name depends on the FAT kind, so it is compared with itself here; the test of the
    // empty volume checks it.
    EXPECT_EQ(Names(b.dirs), (std::vector<std::string>{b.dirs[0].name, "A          ", "B          ", "C          "}));
    EXPECT_EQ(Names(b.files), (std::vector<std::string>{"R1      TXT", "R2      TXT", "A1      TXT", "A2      TXT",
                                                        "B1      TXT", "B2      TXT"}));
    // The four columns stand for the root, A, B and C: B follows its parent A at once, before A's
    // sibling C.
    const uint16_t depths[] = {0, 1, 2, 1};
    const uint16_t counts[] = {2, 2, 2, 0};
    // Each offset is 64 times the number of files in the groups before it: two files precede A's,
    // giving 128. C has no files, yet its offset is 384, the end of all six.
    const uint32_t offsets[] = {0, 128, 256, 384};
    for (size_t i = 0; i < b.dirs.size(); ++i) {
        EXPECT_EQ(b.dirs[i].depth, depths[i]) << i;
        EXPECT_EQ(b.dirs[i].fileGroupCount, counts[i]) << i;
        EXPECT_EQ(b.dirs[i].fileGroupOffset, offsets[i]) << i;
    }
    const auto a1 = diskimage::FindEntry(disk->fat, "A/A1.TXT");
    EXPECT_EQ(b.files[2].cluster, a1->firstCluster);
    EXPECT_EQ(b.files[2].size, 5000u);
    // A1 lies one level down, but the depth is kept in the directory elements alone.
    EXPECT_EQ(b.files[2].depth, 0);
    EXPECT_EQ(b.dirs[1].cluster, diskimage::FindEntry(disk->fat, "A")->firstCluster);
    Release(m, b);
}

INSTANTIATE_TEST_SUITE_P(Kinds, TreeKinds, ::testing::Values(FatBits::Fat12, FatBits::Fat16, FatBits::Fat32),
                         test::FatBitsParamName());

// Writes one byte of the entry `path` on the volume.
void PokeEntry(test::FatDisk& disk, const std::string& path, size_t field, uint8_t value) {
    const auto entry = diskimage::FindEntry(disk.fat, path);
    // A failed ASSERT leaves this helper only, not the calling test, which goes on with the entry
    // unchanged.
    ASSERT_TRUE(entry.has_value()) << path;
    // The entry is located by its sector within the volume and its offset in that sector; field is
    // then added to reach the byte.
    disk.VolumeSector(entry->sector)[entry->offset + field] = value;
}

TEST(DirectoryTree, Fat32CountsStaleEntriesBehindAnEndMarkButStoresNone) {
    auto disk = MakeFatDisk(FatBits::Fat32);
    // With the two dot entries this makes 22 entries, more than the 16 that fit into one cluster
    // here, so the directory needs a second one.
    for (int i = 0; i < 20; ++i) {
        disk->AddFile("D/F" + std::to_string(i) + ".TXT", 1);
    }
    // Entries: ".", "..", F0 ... F13 in the first cluster, F14 ... F19 in the
    // second.  An end mark where F3 was.
    PokeEntry(*disk, "D/F3.TXT", 0, 0x00);
    FatMachine m(*disk, KindFat32);
    BuiltTree b = Build(m);
    ASSERT_EQ(b.result, 0);
    EXPECT_EQ(b.tree.fileTotal, 3u + 6u);  // F0-F2, then F14-F19 of the second cluster
    ASSERT_EQ(b.dirs.size(), 2u);
    // The counting pass skips the rest of the marked cluster but goes on with the next; the
    // storing pass ends the directory at the mark. So the total is 9 while the group count and the
    // file block hold 3, and the total must not be used to step through the block.
    EXPECT_EQ(b.dirs[1].fileGroupCount, 3);
    EXPECT_EQ(Names(b.files), (std::vector<std::string>{"F0      TXT", "F1      TXT", "F2      TXT"}));
    Release(m, b);
}

TEST(DirectoryTree, Fat95ValidatesSubdirectoryEntriesOnly) {
    for (const FatBits bits : {FatBits::Fat12, FatBits::Fat16}) {
        auto disk = MakeFatDisk(bits);
        diskimage::EntryOptions april;
        april.time.month = 4;
        // 31 April sets EntryFlagDayHigh, an easy way to make an entry that is readable but fails
        // validation.
        april.time.day = 31;
        std::string error;
        ASSERT_TRUE(diskimage::AddDirectory(disk->fat, "OLD", error, april)) << error;
        ASSERT_TRUE(diskimage::AddFile(disk->fat, "OLD.TXT", std::vector<uint8_t>(3, 1), error, april)) << error;
        disk->AddFile("OLD/IN.TXT", 3);
        ASSERT_TRUE(diskimage::AddDirectory(disk->fat, "SUB/OLD", error, april)) << error;
        // This file is sound itself, but its directory fails validation, so it must vanish along
        // with it.
        disk->AddFile("SUB/OLD/IN.TXT", 3);
        ASSERT_TRUE(diskimage::AddFile(disk->fat, "SUB/OLD.TXT", std::vector<uint8_t>(3, 1), error, april)) << error;
        disk->AddFile("SUB/NEW.TXT", 3);

        FatMachine m(*disk, KindStdDos);
        BuiltTree b = Build(m);
        ASSERT_EQ(b.result, 0);
        // The root's OLD and OLD.TXT count, the subdirectory's do not.
        EXPECT_EQ(Names(b.dirs), (std::vector<std::string>{"\\          ", "OLD        ", "SUB        "}));
        // IN appears once, from the root's OLD. Were SUB/OLD entered as well, there would be a
        // second one.
        EXPECT_EQ(Names(b.files), (std::vector<std::string>{"OLD     TXT", "IN      TXT", "NEW     TXT"}));
        EXPECT_EQ(b.tree.fileTotal, 3u);
        EXPECT_EQ(b.tree.dirTotal, 3u);
        Release(m, b);
    }
}

TEST(DirectoryTree, AChainThatLoopsIsWalkedOnce) {
    for (const FatBits bits : {FatBits::Fat16, FatBits::Fat32}) {
        auto disk = MakeFatDisk(bits);
        for (int i = 0; i < 20; ++i) {
            disk->AddFile("D/F" + std::to_string(i) + ".TXT", 1);
        }
        const auto chain = diskimage::ChainOf(disk->fat, "D");
        // The loop needs two clusters: a change of cluster size that let all entries fit into one
        // would otherwise leave chain[1] out of range.
        ASSERT_EQ(chain.size(), 2u);
        diskimage::WriteFatEntry(disk->fat, chain[1], chain[0]);  // the second cluster leads back to the first

        FatMachine m(*disk, test::KindOf(bits));
        BuiltTree b = Build(m);
        ASSERT_EQ(b.result, 0);
        // Total and stored files both have to be 20, so the guard must work in the counting pass
        // and in the storing pass. A second round would count the same names again.
        EXPECT_EQ(b.tree.fileTotal, 20u);
        EXPECT_EQ(b.files.size(), 20u);
        EXPECT_EQ(b.tree.dirTotal, 2u);
        Release(m, b);
    }
}

TEST(DirectoryTree, ASubdirectoryLeadingBackToAnAncestorIsKeptButNotEntered) {
    for (const FatBits bits : {FatBits::Fat16, FatBits::Fat32}) {
        auto disk = MakeFatDisk(bits);
        disk->AddFile("A/A1.TXT", 1);
        disk->AddFile("A/B/B1.TXT", 1);
        disk->AddDirectory("A/B/UP");
        disk->AddDirectory("A/B/ROOT");
        // UP leads to A, ROOT (on FAT32) to the root directory's cluster.
        const uint32_t a = diskimage::FindEntry(disk->fat, "A")->firstCluster;
        // FAT16 has no root cluster to point to, so there ROOT leads to A as well, a second way
        // back to the same ancestor.
        const uint32_t root = bits == FatBits::Fat32 ? disk->fat.layout.rootCluster : a;
        for (const auto& [path, cluster] : {std::pair{"A/B/UP", a}, std::pair{"A/B/ROOT", root}}) {
            // The cluster number goes in byte by byte, lowest first, in two words that are not
            // adjacent. For 0123h the low word gets 23h and 01h, the high word two zeros.
            PokeEntry(*disk, path, EntryClusterLow, static_cast<uint8_t>(cluster));
            PokeEntry(*disk, path, EntryClusterLow + 1, static_cast<uint8_t>(cluster >> 8));
            PokeEntry(*disk, path, EntryClusterHigh, static_cast<uint8_t>(cluster >> 16));
            PokeEntry(*disk, path, EntryClusterHigh + 1, static_cast<uint8_t>(cluster >> 24));
        }

        FatMachine m(*disk, test::KindOf(bits));
        BuiltTree b = Build(m);
        ASSERT_EQ(b.result, 0);
        EXPECT_EQ(Names(b.dirs).size(), 5u);
        // Index 3 follows from the pre-order: root, A, B, then UP and ROOT as children of B.
        EXPECT_EQ(b.dirs[3].name, "UP         ");
        EXPECT_EQ(b.dirs[3].depth, 3);
        EXPECT_EQ(b.dirs[3].fileGroupCount, 0);
        EXPECT_EQ(b.dirs[4].name, "ROOT       ");
        // A1 and B1 appear once each; entering UP would list A's files again and, through B, come
        // back to UP without end.
        EXPECT_EQ(Names(b.files), (std::vector<std::string>{"A1      TXT", "B1      TXT"}));
        EXPECT_EQ(b.tree.dirTotal, 5u);
        EXPECT_EQ(b.tree.fileTotal, 2u);
        Release(m, b);
    }
}

TEST(DirectoryTree, ADirectoryBeyondTheLastClusterIsNotRead) {
    auto disk = MakeFatDisk(FatBits::Fat32);
    disk->AddFile("A/A1.TXT", 1);
    // Changes the top byte of the cluster number. The result is far beyond the volume but below
    // the FAT32 end marks from 0FFFFFF8h, so a check for the end of a chain would not catch it.
    PokeEntry(*disk, "A", EntryClusterHigh + 1, 0x0E);  // cluster 0E00xxxxh
    FatMachine m(*disk, KindFat32);
    BuiltTree b = Build(m);
    ASSERT_EQ(b.result, 0);
    // The root and A: the entry keeps its element although its contents are not read, and no
    // message box appears.
    EXPECT_EQ(b.tree.dirTotal, 2u);
    EXPECT_EQ(b.tree.fileTotal, 0u);
    EXPECT_TRUE(m.Boxes().empty());
    Release(m, b);
}

TEST(DirectoryTree, AnUnreadableRootAreaFailsTheFat95Build) {
    auto disk = MakeFatDisk(FatBits::Fat16);
    FatMachine m(*disk, KindWin95);
    const uint32_t root = disk->Lba(disk->fat.layout.RootStart());
    // The bad sector is the fourth of the root area. The volume is empty, so the failure shows
    // that the root is read beyond its used entries.
    m.disk().AddBadSectors(root + 3, root + 3);
    BuiltTree b = Build(m);
    EXPECT_EQ(b.result, -1);
    Release(m, b);
}

TEST(DirectoryTree, TheCountersShowTheStoringPassTotals) {
    auto disk = MakeFatDisk(FatBits::Fat32);
    disk->AddFile("A/A1.TXT", 1);
    disk->AddFile("A/A2.TXT", 1);
    disk->AddFile("B/B1.TXT", 1);
    FatMachine m(*disk, KindFat32);
    BuiltTree b = Build(m);
    ASSERT_EQ(b.result, 0);
    // The storing pass shows each counter before it increases it: 1, 2 for
    // the directories after the root, 0, 1, 2 for the files.
    const auto snapshot = [&] { return test::ScreenPixels(m.t, 399, 250, 479, 289); };
    const auto shown = snapshot();
    // Draws the expected value over the counter, directories at y 263 and files at 283. If it was
    // already there, no pixel changes, so the comparison reads the number without decoding the
    // screen.
    DrawFormattedText(399, 263, SystemFont, 0, 70, TextFixedWidth, "%ld", {2L});
    DrawFormattedText(399, 283, SystemFont, 0, 70, TextFixedWidth, "%ld", {2L});
    EXPECT_EQ(snapshot(), shown);
    // A wrong number must alter the pixels; otherwise the equality above would also hold if the
    // drawing missed the captured area. It comes last because it spoils the screen.
    DrawFormattedText(399, 283, SystemFont, 0, 70, TextFixedWidth, "%ld", {3L});
    EXPECT_NE(snapshot(), shown);
    Release(m, b);
}

}  // namespace
