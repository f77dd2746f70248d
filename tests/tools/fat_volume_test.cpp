// The FAT volume builder: layout arithmetic, boot records of the three
// styles, files and directories read back, allocation and damage.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "tests/support/params.h"
#include "tools/image/fat_files.h"
#include "tools/image/fat_volume.h"

namespace diskimage {

// The volumes of the FatFiles tests differ by their FAT kind.
void PrintTo(const VolumeOptions& o, std::ostream* os) { *os << test::FatBitsName(o.fat); }

namespace {

// The volume starts 63 sectors into the buffer, so an offset that forgets the start reads the
// wrong bytes.
constexpr uint32_t kStart = 63;

// The volume works on the bytes of `disk` in place: damage done through it shows up in Boot().
// Moving a Built keeps the vector's buffer and so the link; a copy's volume would still work on
// the first one's disk.
struct Built {
    std::vector<uint8_t> disk;
    FatVolume volume;
};

// A disk image holding one volume of `sectors` sectors from sector 63.
Built Make(uint32_t sectors, VolumeOptions options) {
    Built b;
    b.disk.resize((uint64_t{kStart} + sectors) * SectorSize);
    std::string error;
    std::optional<FatVolume> v = FormatFatVolume(b.disk, kStart, sectors, options, error);
    EXPECT_TRUE(v.has_value()) << error;
    if (v)
        b.volume = *v;
    return b;
}

VolumeOptions Options(FatBits fat, BootStyle style) {
    VolumeOptions o;
    o.fat = fat;
    o.style = style;
    return o;
}

const uint8_t* Boot(const Built& b) { return b.disk.data() + kStart * SectorSize; }

// The view's length decides how much is compared, so an expected value with a zero byte in it must
// be built with an explicit length; from a bare literal it would end at that zero.
bool Bytes(const uint8_t* p, size_t at, std::string_view expected) {
    return std::memcmp(p + at, expected.data(), expected.size()) == 0;
}

// i * 13 repeats after 256 bytes, so on its own it would fill all sectors alike. The i / 509 term
// shifts it: byte 0 is seed, byte 512 is seed + 1, and sectors read in the wrong order show up.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(i * 13 + seed + i / 509);
    return bytes;
}

TEST(FatLayout, DefaultClusterSizesFollowTheSizeClasses) {
    struct Case {
        FatBits fat;
        uint32_t sectors;
        uint8_t expected;
    };
    // A class limit itself belongs to the larger class: FAT16 changes from 4 to 8 at 262144
    // sectors (128 MB) and FAT32 from 1 to 8 at 532480 (260 MB). FAT12 goes to 16 where 8 would
    // give 40000 sectors nearly 5000 clusters, over its limit of 4084.
    const Case cases[] = {
        {FatBits::Fat16, 262143, 4},    {FatBits::Fat16, 262144, 8},   {FatBits::Fat16, 1048575, 16},
        {FatBits::Fat16, 2097151, 32},  {FatBits::Fat16, 2097152, 64}, {FatBits::Fat16, 4194304, 64},
        {FatBits::Fat32, 532479, 1},    {FatBits::Fat32, 532480, 8},   {FatBits::Fat32, 16777216, 16},
        {FatBits::Fat32, 67108864, 64}, {FatBits::Fat12, 20000, 8},    {FatBits::Fat12, 32703, 8},
        {FatBits::Fat12, 40000, 16},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DefaultSectorsPerCluster(c.fat, c.sectors), c.expected)
            << static_cast<int>(c.fat) << " " << c.sectors;
    }
}

TEST(FatLayout, FatSizesAreTheFormattersArithmetic) {
    struct Case {
        FatBits fat;
        uint32_t sectors, spc, reserved, rootSectors, expected;
    };
    // FAT16: ceil((n - 33) / spc) clusters, less 2 * (clusters / 256) / spc,
    // 256 entries a sector; FAT12: 341 entries a sector; FAT32: clusters
    // less (clusters / 128) / spc, 128 entries a sector.
    const Case cases[] = {
        {FatBits::Fat16, 300000, 8, 1, 32, 147},
        {FatBits::Fat16, 262144, 8, 1, 32, 128},
        {FatBits::Fat12, 32000, 8, 1, 32, 12},
        {FatBits::Fat32, 140000, 1, 32, 0, 1085},
        {FatBits::Fat32, 1048576, 8, 32, 0, 1023},
        // Here the arithmetic gives 128 sectors, one entry short of the
        // 32767 clusters and two reserved entries.
        {FatBits::Fat16, 262425, 8, 1, 32, 129},
    };
    // The first row by hand: ceil(299967 / 8) = 37496 clusters, less 2 * 146 / 8 = 36, leaves
    // 37460, and at 256 entries a sector that takes 147 sectors. In the last row the extra sector
    // in both copies shrinks the data area to 32766 clusters, so 32768 entries are needed and
    // 33024 are there.
    for (const Case& c : cases) {
        EXPECT_EQ(DefaultFatSectors(c.fat, c.sectors, c.spc, c.reserved, c.rootSectors, 2), c.expected)
            << static_cast<int>(c.fat) << " " << c.sectors;
    }
}

TEST(FatLayout, EveryFatHoldsAnEntryForEveryCluster) {
    const FatBits kinds[] = {FatBits::Fat12, FatBits::Fat16, FatBits::Fat32};
    for (FatBits fat : kinds) {
        const uint32_t reserved = fat == FatBits::Fat32 ? 32 : 1;
        const uint32_t root = fat == FatBits::Fat32 ? 0 : 32;
        for (uint32_t spc : {1u, 4u, 8u, 64u}) {
            for (uint32_t n = 3000; n < 3000000; n = n * 21 / 19 + 7) {
                const uint32_t f = DefaultFatSectors(fat, n, spc, reserved, root, 2);
                const uint64_t system = reserved + root + 2ull * f;
                // Leaves out sizes without room for one cluster, for which n - system could wrap
                // round as an unsigned number.
                if (system + spc > n)
                    continue;
                const uint64_t clusters = (n - system) / spc;
                // The enumerators' values are the bits per entry. Multiplying first counts FAT12
                // entries that cross a sector border: three sectors hold 12288 / 12 = 1024, not 3
                // * 341 = 1023.
                const uint64_t capacity = uint64_t{f} * SectorSize * 8 / static_cast<uint32_t>(fat);
                // The 2 stands for entries 0 and 1, which belong to no cluster: cluster numbers
                // start at 2.
                ASSERT_GE(capacity, clusters + 2) << static_cast<int>(fat) << " n=" << n << " spc=" << spc;
            }
        }
    }
}

TEST(FatLayout, RefusesVolumesThatAreNoSoundVolumeOfTheirKind) {
    struct Case {
        FatBits fat;
        BootStyle style;
        uint32_t sectors;
        uint8_t spc;
        std::string label;
    };
    // 300000 sectors in clusters of 8 make some 37000 clusters, far too many for FAT12, and 60000
    // sectors cannot reach 65525 clusters even at one sector each. The first bad label has 13
    // characters where 11 fit, the second a dot.
    const Case cases[] = {
        {FatBits::Fat16, BootStyle::Win95, 12000, 0, ""},   // under 4085 clusters
        {FatBits::Fat12, BootStyle::Dos5, 300000, 8, ""},   // over 4084 clusters
        {FatBits::Fat32, BootStyle::Fat32, 60000, 1, ""},   // under 65525 clusters
        {FatBits::Fat16, BootStyle::Fat32, 300000, 0, ""},  // FAT32 record on FAT16
        {FatBits::Fat32, BootStyle::Win95, 300000, 0, ""},  // FAT16 sector on FAT32
        {FatBits::Fat16, BootStyle::Win95, 300000, 3, ""},  // no power of two
        {FatBits::Fat16, BootStyle::Win95, 300000, 0, "TOO LONG NAME"},
        {FatBits::Fat16, BootStyle::Win95, 300000, 0, "A.B"},
    };
    for (const Case& c : cases) {
        VolumeOptions o = Options(c.fat, c.style);
        o.sectorsPerCluster = c.spc;
        o.label = c.label;
        // New for each row, so a message from an earlier row cannot stand in for a missing one.
        std::string error;
        EXPECT_FALSE(ComputeFatLayout(c.sectors, o, error)) << c.sectors;
        EXPECT_FALSE(error.empty());
    }
}

TEST(FatVolume, RefusesAVolumeBeyondTheImage) {
    // 20000 sectors suit FAT12 (about 2500 clusters of 8), so the refusal must come from the
    // buffer, which ends after 1000 sectors.
    std::vector<uint8_t> disk(1000 * SectorSize);
    std::string error;
    EXPECT_FALSE(FormatFatVolume(disk, 63, 20000, Options(FatBits::Fat12, BootStyle::Dos5), error));
    EXPECT_FALSE(error.empty());
}

TEST(FatVolume, BootSectorsCarryTheMarksOfTheirStyle) {
    struct Case {
        FatBits fat;
        BootStyle style;
        uint32_t sectors;
        std::string_view jump, oem, type;
        size_t typeAt, ioAt, msdosAt;
        std::string_view mark;  // at 1EEh, empty when inside a name
    };
    // The 11-byte names sit back to back: from 1D8h the second starts at 1E3h and ends before
    // 1EEh, where the mark follows. In the Dos5 rows the first name runs from 1E6h to 1F0h and
    // covers 1EEh, so no mark is checked.
    const Case cases[] = {
        {FatBits::Fat12, BootStyle::Dos5, 30000, "\xEB\x3C\x90", "MSDOS5.0", "FAT12   ", 0x36, 0x1E6, 0x1F1, ""},
        {FatBits::Fat16, BootStyle::Dos5, 300000, "\xEB\x3C\x90", "MSDOS5.0", "FAT16   ", 0x36, 0x1E6, 0x1F1, ""},
        {FatBits::Fat16, BootStyle::Win95, 300000, "\xEB\x3C\x90", "MSWIN4.0", "FAT16   ", 0x36, 0x1D8, 0x1E3,
         std::string_view("\x7F\x01\x00", 3)},
        {FatBits::Fat16, BootStyle::Win95Alt, 300000, "\xEB\x3E\x90", "MSWIN4.0", "FAT16   ", 0x36, 0x1D8, 0x1E3,
         std::string_view("\x80\x01\x00", 3)},
        {FatBits::Fat32, BootStyle::Fat32, 140000, "\xEB\x58\x90", "MSWIN4.1", "FAT32   ", 0x52, 0x1D8, 0x1E3,
         std::string_view("\x7E\x01\x00", 3)},
    };
    for (const Case& c : cases) {
        VolumeOptions o = Options(c.fat, c.style);
        o.heads = 32;
        o.sectorsPerTrack = 63;
        const Built b = Make(c.sectors, o);
        const uint8_t* s = Boot(b);
        SCOPED_TRACE(std::string(c.oem) + " " + std::string(c.type));
        EXPECT_TRUE(Bytes(s, 0, c.jump));
        EXPECT_TRUE(Bytes(s, 3, c.oem));
        EXPECT_TRUE(Bytes(s, c.typeAt, c.type));
        EXPECT_TRUE(Bytes(s, c.ioAt, "IO      SYS"));
        EXPECT_TRUE(Bytes(s, c.msdosAt, "MSDOS   SYS"));
        if (!c.mark.empty()) {
            EXPECT_TRUE(Bytes(s, 0x1EE, c.mark));
        }
        EXPECT_TRUE(Bytes(s, 0x1FC, std::string_view("\0\0\x55\xAA", 4)));
        EXPECT_EQ(LoadU16(s, 0x0B), 512);
        EXPECT_EQ(s[0x0D], b.volume.layout.sectorsPerCluster);
        EXPECT_EQ(s[0x10], 2);
        EXPECT_EQ(s[0x15], 0xF8);
        EXPECT_EQ(LoadU16(s, 0x18), 63);
        EXPECT_EQ(LoadU16(s, 0x1A), 32);
        EXPECT_EQ(LoadU32(s, 0x1C), kStart);
        // The longer FAT32 parameter block pushes the extended fields from 24h to 40h: drive
        // number first, signature 29h two bytes on, the type name at +12h (36h or 52h).
        const size_t ext = c.fat == FatBits::Fat32 ? 0x40 : 0x24;
        EXPECT_EQ(s[ext], 0x80);
        EXPECT_EQ(s[ext + 2], 0x29);
        // The jump lands on boot code.
        EXPECT_NE(s[2 + s[1]], 0);
        // Small volumes count their sectors in the 16-bit field.
        if (c.sectors <= 0xFFFF) {
            EXPECT_EQ(LoadU16(s, 0x13), c.sectors);
            EXPECT_EQ(LoadU32(s, 0x20), 0u);
        } else {
            EXPECT_EQ(LoadU16(s, 0x13), 0);
            EXPECT_EQ(LoadU32(s, 0x20), c.sectors);
        }
        if (c.fat != FatBits::Fat32) {
            EXPECT_EQ(LoadU16(s, 0x0E), 1);
            EXPECT_EQ(LoadU16(s, 0x11), 512);
        }
    }
}

TEST(FatVolume, Fat32RecordHasInformationSectorBackupAndFirstFatWhereExpected) {
    const Built b = Make(140000, Options(FatBits::Fat32, BootStyle::Fat32));
    const uint8_t* r = Boot(b);
    const FatLayout& l = b.volume.layout;
    EXPECT_EQ(LoadU16(r, 0x0E), 32);
    // Zero here sends a reader to the 32-bit FAT size at 24h.
    EXPECT_EQ(LoadU16(r, 0x16), 0);
    EXPECT_EQ(LoadU32(r, 0x24), l.fatSectors);
    EXPECT_EQ(LoadU32(r, 0x2C), 2u);
    EXPECT_EQ(LoadU16(r, 0x30), 1);
    EXPECT_EQ(LoadU16(r, 0x32), 6);
    EXPECT_GE(l.fatSectors * 128, 0xFFF6u);
    for (size_t sector = 0; sector < 3; ++sector) {
        EXPECT_TRUE(Bytes(r, sector * 512 + 0x1FC, std::string_view("\0\0\x55\xAA", 4))) << sector;
    }
    EXPECT_TRUE(Bytes(r, 0x200, "RRaA"));
    EXPECT_TRUE(Bytes(r, 0x3E4, "rrAa"));
    EXPECT_EQ(LoadU32(r, 0x3E8), l.clusterCount - 1);  // the root directory takes cluster 2
    // The hint names the cluster taken last, here the root directory's.
    EXPECT_EQ(LoadU32(r, 0x3EC), 2u);
    // The backup: boot sector and third sector alike, counters unknown.
    EXPECT_EQ(std::memcmp(r, r + 6 * 512, 512), 0);
    EXPECT_EQ(std::memcmp(r + 2 * 512, r + 8 * 512, 512), 0);
    EXPECT_EQ(LoadU32(r, 7 * 512 + 0x1E8), 0xFFFFFFFFu);
    // The first sector that begins with F8h is the first FAT sector.
    for (uint32_t s = 0; s < 32; ++s)
        EXPECT_NE(r[s * 512], 0xF8) << s;
    // Stored low byte first, the entry begins with the media byte F8h. Its top four bits are zero,
    // as FAT32 entries use 28.
    EXPECT_EQ(LoadU32(r, 32 * 512), 0x0FFFFFF8u);
    EXPECT_EQ(LoadU32(r, 32 * 512 + 4), 0x0FFFFFFFu);
    EXPECT_EQ(LoadU32(r, (32 + l.fatSectors) * 512), 0x0FFFFFF8u);
    EXPECT_TRUE(IsEndOfChain(l, ReadFatEntry(b.volume, 2, 2)));
}

TEST(FatVolume, FatsBeginWithTheMediaByteAndEndOfChain) {
    struct Case {
        FatBits fat;
        BootStyle style;
        uint32_t sectors;
        std::string_view head;
    };
    // Entries 0 and 1 take three bytes in FAT12 and four in FAT16. The zero after them is the low
    // byte of entry 2, still free because the root directory lies outside the clusters.
    const Case cases[] = {
        {FatBits::Fat12, BootStyle::Dos5, 30000, std::string_view("\xF8\xFF\xFF\0", 4)},
        {FatBits::Fat16, BootStyle::Win95, 300000, std::string_view("\xF8\xFF\xFF\xFF\0", 5)},
    };
    for (const Case& c : cases) {
        const Built b = Make(c.sectors, Options(c.fat, c.style));
        for (uint32_t copy = 1; copy <= 2; ++copy) {
            const uint8_t* fat = Boot(b) + b.volume.layout.FatStart(copy) * SectorSize;
            EXPECT_TRUE(Bytes(fat, 0, c.head)) << copy;
        }
    }
}

TEST(FatVolume, LabelGoesIntoTheBootSectorAndTheRootDirectory) {
    VolumeOptions o = Options(FatBits::Fat16, BootStyle::Win95);
    o.label = "practice";
    const Built b = Make(300000, o);
    EXPECT_TRUE(Bytes(Boot(b), 0x2B, "PRACTICE   "));
    const uint8_t* root = Boot(b) + b.volume.layout.RootStart() * SectorSize;
    EXPECT_TRUE(Bytes(root, 0, "PRACTICE   "));
    EXPECT_EQ(root[11], kAttrLabel);
    const Built unnamed = Make(300000, Options(FatBits::Fat16, BootStyle::Win95));
    EXPECT_TRUE(Bytes(Boot(unnamed), 0x2B, "NO NAME    "));
    // A zero first byte ends a directory, so a volume without a label gets no label entry.
    EXPECT_EQ(Boot(unnamed)[unnamed.volume.layout.RootStart() * SectorSize], 0);
}

TEST(ShortNames, AreUpperCasedOrRefused) {
    struct Case {
        std::string_view name;
        std::string_view stored;  // empty: refused
    };
    // Limits are 8 and 3 characters: LONGNAME1 has 9 and is refused, 12345678.ABC just fits. A
    // first byte of E5h marks a deleted entry in a directory, so a file stored under such a name
    // would vanish.
    const Case cases[] = {
        {"a.txt", "A       TXT"},
        {"README", "README     "},
        {"12345678.ABC", "12345678ABC"},
        {"x~1_$.{}", "X~1_$   {} "},
        {"LONGNAME1.TXT", ""},
        {"A.LONG", ""},
        {"A.B.C", ""},
        {"NO EXT", ""},
        {".", ""},
        {"..", ""},
        {"X.", ""},
        {"", ""},
        {"A*B", ""},
        {"\xE5X", ""},
    };
    for (const Case& c : cases) {
        std::optional<ShortName> n = MakeShortName(c.name);
        if (c.stored.empty()) {
            EXPECT_FALSE(n) << c.name;
        } else {
            ASSERT_TRUE(n) << c.name;
            EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(n->data()), 11), c.stored);
        }
    }
    EXPECT_EQ(ShortNameText(*MakeShortName("a.txt")), "A.TXT");
    EXPECT_EQ(ShortNameText(*MakeShortName("readme")), "README");
}

TEST(DosTimestamps, PackDateAndTime) {
    DosTimestamp t{2001, 12, 31, 23, 59, 58};
    // Years count from 1980 (2001 gives 21) and seconds in twos (58 gives 29), so the words are
    // 2B9Fh and BF7Dh.
    EXPECT_EQ(EncodeDosDate(t), (21 << 9) | (12 << 5) | 31);
    EXPECT_EQ(EncodeDosTime(t), (23 << 11) | (59 << 5) | 29);
}

// The parameterized tests are registered as Styles/FatFiles, so the plain TEST(FatFiles, ...)
// cases further down form a suite of their own and need no parameter.
class FatFiles : public ::testing::TestWithParam<VolumeOptions> {};

// Files of 0 to several clusters, nested directories, and one directory
// with more entries than a cluster holds, read back byte for byte.
TEST_P(FatFiles, FilesAndDirectoriesReadBack) {
    // The sizes keep the cluster count in the range of the kind: 30000 sectors make about 3700
    // clusters of 8 for FAT12, and 140000 give FAT32 well over the 65525 it needs.
    const uint32_t sectors = GetParam().fat == FatBits::Fat12   ? 30000
                             : GetParam().fat == FatBits::Fat16 ? 300000
                                                                : 140000;
    Built b = Make(sectors, GetParam());
    FatVolume& v = b.volume;
    const uint32_t cluster = v.layout.ClusterBytes();
    std::string error;
    const std::vector<uint8_t> big = Pattern(cluster * 3 + 17, 1);
    const std::vector<uint8_t> exact = Pattern(cluster * 2, 2);
    ASSERT_TRUE(AddFile(v, "big.bin", big, error)) << error;
    ASSERT_TRUE(AddFile(v, "A/B/C/exact.dat", exact, error)) << error;
    ASSERT_TRUE(AddFile(v, "A/empty", {}, error)) << error;
    ASSERT_TRUE(AddDirectory(v, "A/B", error)) << error;  // exists already
    // A sector holds 16 entries of 32 bytes, so this is a cluster's worth and 3 more; with "." and
    // ".." the directory needs two clusters. In one-sector clusters that is 19 files and 21
    // entries.
    const uint32_t many = v.layout.sectorsPerCluster * 16 + 3;
    for (uint32_t i = 0; i < many; ++i) {
        const std::string name = "MANY/F" + std::to_string(i) + ".TXT";
        ASSERT_TRUE(AddFile(v, name, Pattern(i % 7 * 100, static_cast<uint8_t>(i)), error)) << error;
    }
    EXPECT_EQ(ReadFile(v, "BIG.BIN"), big);
    EXPECT_EQ(ReadFile(v, "a\\b\\c\\EXACT.DAT"), exact);
    EXPECT_EQ(ReadFile(v, "A/EMPTY"), std::vector<uint8_t>{});
    for (uint32_t i = 0; i < many; ++i) {
        EXPECT_EQ(ReadFile(v, "MANY/F" + std::to_string(i) + ".TXT"), Pattern(i % 7 * 100, static_cast<uint8_t>(i)));
    }
    EXPECT_EQ(ChainOf(v, "BIG.BIN").size(), 4u);
    EXPECT_EQ(ChainOf(v, "MANY").size(), 2u);
    EXPECT_EQ(ListDirectory(v, "MANY")->size(), many);
    EXPECT_EQ(ListDirectory(v, "")->size(), 3u);

    const std::optional<EntryInfo> a = FindEntry(v, "A");
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->IsDirectory());
    EXPECT_EQ(a->size, 0u);
    // ".." of a directory in the root names cluster 0; "." names itself.
    const uint8_t* dots = VolumeSectors(v, v.layout.ClusterSector(a->firstCluster)).data();
    EXPECT_TRUE(Bytes(dots, 0, ".          "));
    // Bytes 26 and 20 of an entry hold the low and the high half of its first cluster. Zero in
    // ".." means the root even on FAT32, where the root has a cluster number of its own.
    EXPECT_EQ(LoadU16(dots, 26), a->firstCluster & 0xFFFF);
    EXPECT_TRUE(Bytes(dots, 32, "..         "));
    EXPECT_EQ(LoadU16(dots, 32 + 26), 0);
    EXPECT_EQ(LoadU16(dots, 32 + 20), 0);

    // Refused in turn: a name already there, a file used as a directory, and a name over 8
    // characters; then reads of a missing path and of a directory.
    EXPECT_FALSE(AddFile(v, "BIG.BIN", big, error));
    EXPECT_FALSE(AddFile(v, "BIG.BIN/X", big, error));
    EXPECT_FALSE(AddFile(v, "longfilename.txt", big, error));
    EXPECT_FALSE(ReadFile(v, "NONE"));
    EXPECT_FALSE(ReadFile(v, "A"));

    // Reopened from its boot sector, the volume is the same.
    std::optional<FatVolume> again = OpenFatVolume(b.disk, kStart, error);
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(again->layout.fat, v.layout.fat);
    EXPECT_EQ(again->layout.clusterCount, v.layout.clusterCount);
    EXPECT_EQ(again->layout.firstDataSector, v.layout.firstDataSector);
    EXPECT_EQ(again->freeClusters, v.freeClusters);
    EXPECT_EQ(ReadFile(*again, "BIG.BIN"), big);
}

// Test names come from the FAT kind alone and have to be unique, so a second set of options for
// the same kind needs a different name function.
INSTANTIATE_TEST_SUITE_P(Styles, FatFiles,
                         ::testing::Values(Options(FatBits::Fat12, BootStyle::Dos5),
                                           Options(FatBits::Fat16, BootStyle::Win95),
                                           Options(FatBits::Fat32, BootStyle::Fat32)),
                         [](const ::testing::TestParamInfo<VolumeOptions>& p) {
                             return test::FatBitsName(p.param.fat);
                         });

TEST(FatFiles, FixedRootDirectoryFills) {
    VolumeOptions o = Options(FatBits::Fat16, BootStyle::Win95);
    // Two sectors of root directory. The label takes one of the 32 entries and 31 files the rest;
    // they are empty, so no shortage of clusters can cause the refusal.
    o.rootEntries = 32;
    o.label = "LABEL";
    Built b = Make(300000, o);
    std::string error;
    for (int i = 0; i < 31; ++i)
        ASSERT_TRUE(AddFile(b.volume, "F" + std::to_string(i), {}, error)) << error;
    EXPECT_FALSE(AddFile(b.volume, "ONEMORE", {}, error));
    EXPECT_EQ(error, "the root directory is full");
}

TEST(FatFiles, FullVolumeTakesNothing) {
    Built b = Make(30000, Options(FatBits::Fat12, BootStyle::Dos5));
    FatVolume& v = b.volume;
    std::string error;
    const uint32_t free = v.freeClusters;
    // One cluster too many. The refusal must take no cluster, because the next file needs all that
    // are free. On FAT12 the root directory lies outside the clusters, so that file's entry costs
    // none.
    EXPECT_FALSE(AddFile(v, "HUGE.BIN", std::vector<uint8_t>((free + 1) * v.layout.ClusterBytes()), error));
    EXPECT_EQ(v.freeClusters, free);
    EXPECT_TRUE(AddFile(v, "FITS.BIN", std::vector<uint8_t>(free * v.layout.ClusterBytes()), error)) << error;
    EXPECT_EQ(v.freeClusters, 0u);
}

TEST(FatAllocation, ContiguousRunsAndFragmentedChainsInterleave) {
    Built b = Make(300000, Options(FatBits::Fat16, BootStyle::Win95));
    FatVolume& v = b.volume;
    std::string error;
    const std::vector<uint8_t> four(v.layout.ClusterBytes() * 4, 7);
    ASSERT_TRUE(AddFile(v, "RUN", four, error));
    EXPECT_EQ(ChainOf(v, "RUN"), (std::vector<uint32_t>{2, 3, 4, 5}));
    // From here the clusters of a chain lie two apart: ONE takes 6, 8, 10, 12 and TWO the gaps,
    // then 13. Neither file is contiguous, so reading TWO back has to follow the FAT.
    v.allocation = Allocation::Fragmented;
    ASSERT_TRUE(AddFile(v, "ONE", four, error));
    ASSERT_TRUE(AddFile(v, "TWO", four, error));
    EXPECT_EQ(ChainOf(v, "ONE"), (std::vector<uint32_t>{6, 8, 10, 12}));
    EXPECT_EQ(ChainOf(v, "TWO"), (std::vector<uint32_t>{7, 9, 11, 13}));
    EXPECT_EQ(ReadFile(v, "TWO"), four);
}

TEST(FatAllocation, Fat32InformationSectorFollowsTheFirstFat) {
    Built b = Make(140000, Options(FatBits::Fat32, BootStyle::Fat32));
    FatVolume& v = b.volume;
    std::string error;
    ASSERT_TRUE(AddFile(v, "D/F.BIN", std::vector<uint8_t>(3000, 1), error));  // D, then 6 clusters
    const uint8_t* info = VolumeSectors(v, 1).data();
    // The root has cluster 2, D has 3 and the file 4 to 9 (3000 bytes in clusters of 512): 8 are
    // taken, and the hint is the last of them.
    EXPECT_EQ(LoadU32(info, 0x1E8), v.layout.clusterCount - 8);
    EXPECT_EQ(LoadU32(info, 0x1EC), 9u);
}

TEST(FatDamage, ChainDamageChangesEveryCopy) {
    Built b = Make(300000, Options(FatBits::Fat16, BootStyle::Win95));
    FatVolume& v = b.volume;
    std::string error;
    const uint32_t cb = v.layout.ClusterBytes();
    ASSERT_TRUE(AddFile(v, "A.BIN", std::vector<uint8_t>(cb * 3, 1), error));
    ASSERT_TRUE(AddFile(v, "B.BIN", std::vector<uint8_t>(cb * 2, 2), error));
    ASSERT_TRUE(AddFile(v, "C.BIN", std::vector<uint8_t>(cb * 2, 3), error));
    ASSERT_TRUE(AddFile(v, "ONE.BIN", std::vector<uint8_t>(10, 4), error));
    // Kept from before the damage: afterwards ChainOf would follow the changed links. Allocation
    // from cluster 2 upwards gives A.BIN 2 to 4, B.BIN 5 and 6, C.BIN 7 and 8, ONE.BIN 9.
    const std::vector<uint32_t> a = ChainOf(v, "A.BIN"), bb = ChainOf(v, "B.BIN");

    // A.BIN's second cluster now leads to B.BIN's last (2, 3, 6), and its own last, 4, is freed in
    // both FATs.
    ASSERT_TRUE(CrossLinkLastClusters(v, "A.BIN", "B.BIN", error)) << error;
    for (uint32_t copy = 1; copy <= 2; ++copy) {
        EXPECT_EQ(ClusterChain(v, a[0], copy), (std::vector<uint32_t>{a[0], a[1], bb[1]}));
        EXPECT_EQ(ReadFatEntry(v, a[2], copy), 0u);
    }
    // A file of one cluster has no link in the FAT to redirect, so its directory entry is changed
    // to start at C.BIN's last cluster. A repeat is refused, as both files end there already.
    ASSERT_TRUE(CrossLinkLastClusters(v, "ONE.BIN", "C.BIN", error)) << error;
    EXPECT_EQ(FindEntry(v, "ONE.BIN")->firstCluster, ChainOf(v, "C.BIN").back());
    EXPECT_FALSE(CrossLinkLastClusters(v, "ONE.BIN", "C.BIN", error));

    const std::vector<uint32_t> c = ChainOf(v, "C.BIN");
    ASSERT_TRUE(LengthenChain(v, "C.BIN", error));
    EXPECT_EQ(ClusterChain(v, c[0], 2).size(), 3u);
    ASSERT_TRUE(ShortenChain(v, "C.BIN", error));
    ASSERT_TRUE(ShortenChain(v, "C.BIN", error));
    EXPECT_EQ(ClusterChain(v, c[0], 2), (std::vector<uint32_t>{c[0]}));

    // Zeroes the entry of B.BIN's first cluster. The second keeps its end mark, though B.BIN no
    // longer leads to it.
    ASSERT_TRUE(CutChainLink(v, "B.BIN", 0, error));
    EXPECT_EQ(ReadFatEntry(v, bb[0], 1), 0u);
    EXPECT_EQ(ReadFatEntry(v, bb[0], 2), 0u);
    EXPECT_TRUE(IsEndOfChain(v.layout, ReadFatEntry(v, bb[1], 2)));
    EXPECT_FALSE(CutChainLink(v, "B.BIN", 0, error));  // no link left after cluster 0
    EXPECT_FALSE(LengthenChain(v, "NONE", error));
}

TEST(FatDamage, LengthenAnEmptyFileGivesItAFirstCluster) {
    Built b = Make(300000, Options(FatBits::Fat16, BootStyle::Win95));
    std::string error;
    ASSERT_TRUE(AddFile(b.volume, "EMPTY", {}, error));
    // With no chain to extend, the first cluster number must go into the directory entry. The size
    // stays 0, so the file now has a cluster its size does not account for.
    ASSERT_TRUE(LengthenChain(b.volume, "EMPTY", error));
    EXPECT_EQ(FindEntry(b.volume, "EMPTY")->size, 0u);
    EXPECT_EQ(ChainOf(b.volume, "EMPTY").size(), 1u);
}

TEST(FatDamage, WholeStructureDamage) {
    Built b = Make(140000, Options(FatBits::Fat32, BootStyle::Fat32));
    FatVolume& v = b.volume;
    const uint8_t* r = Boot(b);
    const uint32_t fat1 = v.layout.FatStart(1) * SectorSize, fat2 = v.layout.FatStart(2) * SectorSize;

    SetFatFirstByte(v, 2, 0xF0);
    EXPECT_EQ(r[fat2], 0xF0);
    EXPECT_EQ(r[fat1], 0xF8);

    // Copy numbers start at 1, and 0 stands for all: at first the second FAT keeps the root's end
    // mark, then it is cleared too.
    ZeroFatCopy(v, 1);
    EXPECT_EQ(ReadFatEntry(v, 2, 1), 0u);
    EXPECT_TRUE(IsEndOfChain(v.layout, ReadFatEntry(v, 2, 2)));
    ZeroFatCopy(v, 0);
    EXPECT_EQ(ReadFatEntry(v, 2, 2), 0u);

    DamagePrimaryBootSector(v);
    for (size_t i = 0; i < SectorSize; ++i)
        ASSERT_EQ(r[i], 0) << i;
    // The backup boot sector in sector 6 must survive the damage to the primary.
    EXPECT_TRUE(Bytes(r, 6 * 512, "\xEB\x58\x90MSWIN4.1"));
}

TEST(FatVolume, FormatsThePartitionsOfADosLayout) {
    DiskImage image(Geometry{200, 16, 63});
    static const uint8_t kLoader[446] = {0xFA, 0xF4};
    DosLayout layout;
    layout.bootCode = kLoader;
    // A cylinder has 16 * 63 = 1008 sectors. 70 cylinders give FAT32 some 69000 one-sector
    // clusters, enough for its 65525; 60 cylinders in clusters of 4 sectors give FAT16 about
    // 15000.
    layout.primary = VolumeSpec{60, 0x06};
    layout.logical = {VolumeSpec{60, 0x06}, VolumeSpec{70, 0x0B}};
    const BuiltLayout built = BuildDosPartitions(image, layout);
    ASSERT_EQ(built.volumes.size(), 3u);
    std::string error;
    VolumeOptions fat16 = Options(FatBits::Fat16, BootStyle::Dos5);
    fat16.sectorsPerCluster = 4;
    std::optional<FatVolume> primary = FormatFatVolume(image, built.volumes[0], fat16, error);
    ASSERT_TRUE(primary) << error;
    std::optional<FatVolume> logical = FormatFatVolume(image, built.volumes[1], fat16, error);
    ASSERT_TRUE(logical) << error;
    std::optional<FatVolume> fat32 =
        FormatFatVolume(image, built.volumes[2], Options(FatBits::Fat32, BootStyle::Fat32), error);
    ASSERT_TRUE(fat32) << error;
    for (const Volume& vol : built.volumes) {
        const uint8_t* s = image.Sector(vol.firstSector);
        EXPECT_EQ(LoadU16(s, 0x18), 63);
        EXPECT_EQ(LoadU16(s, 0x1A), 16);
        // The hidden-sector field repeats the start in the partition entry. For a logical drive
        // that counts from its own partition sector, so it is 63 again and not the volume's place
        // on the disk.
        EXPECT_EQ(LoadU32(s, 0x1C), LoadEntry(image.Sector(vol.partitionSector), vol.entry).relativeSector);
    }
    EXPECT_EQ(LoadU32(image.Sector(built.volumes[0].firstSector), 0x1C), 63u);
    EXPECT_EQ(LoadU32(image.Sector(built.volumes[1].firstSector), 0x1C), 63u);
    ASSERT_TRUE(AddFile(*logical, "X.TXT", Pattern(5000, 9), error));
    EXPECT_EQ(
        ReadFile(*OpenFatVolume(image.bytes(), static_cast<uint32_t>(built.volumes[1].firstSector), error), "X.TXT"),
        Pattern(5000, 9));
    // The partition sectors are left as they were.
    EXPECT_EQ(LoadEntry(image.Sector(0), 0).type, 0x06);
}

TEST(FatVolume, SampleTreeHasADirectoryOfTwoClusters) {
    for (const VolumeOptions& o :
         {Options(FatBits::Fat12, BootStyle::Dos5), Options(FatBits::Fat32, BootStyle::Fat32)}) {
        Built b = Make(o.fat == FatBits::Fat12 ? 30000 : 140000, o);
        std::string error;
        ASSERT_TRUE(AddSampleTree(b.volume, error)) << error;
        // Both kinds get the same chain lengths though their clusters hold 4096 and 512 bytes, so
        // the tree's sizes go by the cluster size.
        EXPECT_EQ(ChainOf(b.volume, "DOCS").size(), 2u);
        EXPECT_EQ(ChainOf(b.volume, "DATA/BIG.BIN").size(), 6u);
        EXPECT_EQ(ReadFile(b.volume, "DATA/BIG.BIN"), SampleBigFile(b.volume.layout.ClusterBytes()));
        EXPECT_TRUE(FindEntry(b.volume, "DATA/SUB/DEEP.TXT"));
    }
}

}  // namespace
}  // namespace diskimage
